// The planner half of the dashboard on the page: the course catalog, the plan form, plan
// recovery and the catalog's refresh triggers.
import { callNative, hasNativeMethod } from '../bridge';
import { accountClient } from '../account/client';
import { currentAccount } from '../account';
import { createCatalogStore, type CatalogStore } from '../catalog/store';
import { VIENNA } from '../catalog/vienna-time';
import { currentLanguage, onLanguageChange, translate } from '../i18n';
import { getEnrollmentInProgress, isEnrollmentSupported, selection, setEnrollmentInProgress } from '../portal';
import { createPlanScreen, installLogTable, PLANS_UPDATED_EVENT, type PlanScreen } from './plan-screen';
import { createRecovery } from './recovery';

export const CATALOG_FOCUS_EVERY_MS = 60_000;
export const CATALOG_VISIBLE_STALE_MS = 5 * 60_000;
export const CATALOG_IDLE_STALE_MS = 10 * 60_000;

let catalog: CatalogStore | null = null;
let plan: PlanScreen | null = null;

export function catalogStore(): CatalogStore | null {
  return catalog;
}
export function planScreen(): PlanScreen | null {
  return plan;
}

async function accessToken(): Promise<string> {
  try {
    const { data } = await accountClient().client.auth.getSession();
    return data.session?.access_token ?? '';
  } catch {
    return '';
  }
}

function storedSessionTrue(): boolean {
  try {
    return window.localStorage.getItem('wu_login_success') === 'true';
  } catch {
    return false;
  }
}

function asOfText(iso: string): string {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return '';
  const time = new Intl.DateTimeFormat(currentLanguage() === 'de' ? 'de-AT' : 'en-GB', {
    timeZone: VIENNA,
    dateStyle: 'short',
    timeStyle: 'short',
  }).format(at);
  return translate('catalog_as_of', { time });
}

// Starts the planner once (page start-up).
export function initPlanner(): void {
  if (plan) return;
  installLogTable();
  const refreshButton = () => document.getElementById('btn-refresh-course-catalog') as HTMLButtonElement | null;
  const statusLine = () => document.getElementById('catalog-status');
  let planActive = false;

  const renderCatalog = () => {
    const button = refreshButton();
    if (button) {
      const busy = catalog?.busy() ?? false;
      button.setAttribute('aria-busy', String(busy));
      if (!planActive) button.disabled = busy;
    }
    const line = statusLine();
    const summary = catalog?.summary();
    if (line) {
      line.textContent = summary
        ? [translate(summary.key, summary.params), summary.asOf ? asOfText(summary.asOf) : ''].filter(Boolean).join(' ')
        : '';
    }
  };

  catalog = createCatalogStore({
    call: (name) => (hasNativeMethod(name) ? callNative(name) : null),
    isPlanActive: () => planActive || getEnrollmentInProgress(),
    dispatch: (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })),
    now: () => Date.now(),
    onChange: renderCatalog,
  });
  const ready = () => !!currentAccount() && isEnrollmentSupported() && document.visibilityState === 'visible';

  plan = createPlanScreen({
    courses: () => catalog?.getCourses() ?? [],
    isSupported: () => isEnrollmentSupported(),
    setEnrollmentInProgress,
    accessToken,
    onActiveChange: (active) => {
      planActive = active;
      renderCatalog();
    },
    now: () => Date.now(),
  });

  const recovery = createRecovery({
    recover: (token) => (hasNativeMethod('RecoverPlans') ? callNative('RecoverPlans', token) : null),
    token: async () => (currentAccount() ? (await accessToken()) || null : null),
    plansUpdated: () => window.dispatchEvent(new CustomEvent(PLANS_UPDATED_EVENT)),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  });

  // Account or university changed: empty the catalog, reset the pickers, load again.
  let accountId: string | null = currentAccount()?.id ?? null;
  const reload = () => {
    catalog?.reset();
    plan?.reset();
    if (currentAccount() && isEnrollmentSupported()) void catalog?.loadForAccount();
  };
  window.addEventListener('tavolenda:auth', (event) => {
    const next = (event as CustomEvent<{ accountId?: string | null }>).detail?.accountId ?? null;
    if (next === accountId) return;
    accountId = next;
    if (next) recovery.request();
    else recovery.stop();
    reload();
  });
  selection.subscribeUniversityChange(() => reload());

  window.addEventListener('tavolenda:catalog-updated', () => plan?.catalogChanged());
  refreshButton()?.addEventListener('click', () => void catalog?.refresh({ quiet: false, reuse: false }));
  window.addEventListener('tavolenda:portal-connected', () => {
    catalog?.noteSignIn();
    if (!ready()) return;
    void catalog?.waitForRefresh().then(() => catalog?.refresh({ quiet: false, reuse: true }));
  });

  // Quiet refreshes when the last one failed or the university session is not known to work.
  const focusRule = () => {
    if (!ready() || !catalog) return;
    if (catalog.lastFailed() || !storedSessionTrue()) void catalog.refresh({ quiet: true, reuse: !catalog.lastFailed() });
  };
  const olderThan = (ms: number) => {
    const at = catalog?.lastLoadAt();
    return at === null || at === undefined || Date.now() - at > ms;
  };
  window.addEventListener('focus', focusRule);
  window.addEventListener('online', focusRule);
  window.addEventListener('tavolenda:maintenance-change', focusRule);
  document.addEventListener('visibilitychange', () => {
    if (ready() && !plan?.hasSelection() && olderThan(CATALOG_VISIBLE_STALE_MS)) {
      void catalog?.refresh({ quiet: true, reuse: true });
    }
  });
  setInterval(() => {
    focusRule();
    if (ready() && !plan?.hasSelection() && olderThan(CATALOG_IDLE_STALE_MS)) void catalog?.refresh({ quiet: true, reuse: true });
  }, CATALOG_FOCUS_EVERY_MS);
  onLanguageChange(renderCatalog);

  if (accountId) {
    recovery.request();
    reload();
  }
  void plan.resumeIfActive();
}
