// The front end's environment profiles: both carried frozen, the build selects one.

export interface TelemetrySettings {
  posthogEnabled?: boolean;
  posthogPublicKey?: string;
  posthogSharedTestProject?: boolean;
  desktopHeatmapsEnabled?: boolean;
  desktopReplayEnabled?: boolean;
  websiteReplayEnabled?: boolean;
  sentryDesktopDsn?: string;
  sentryWebsiteDsn?: string;
  sentryNativeDsn?: string;
  sentryEdgeDsn?: string;
}

export interface FrontendProfile {
  readonly name: string;
  readonly maintenanceUrl: string;
  // Origin of the university portal for automatic registration (WU's LPIS).
  readonly lpisOrigin: string;
  readonly supabaseRef: string;
  readonly supabaseUrl: string;
  readonly supabaseKey: string;
  readonly siteOrigin: string;
  readonly appOrigin: string;
  readonly appName: string;
  readonly dataDirectory: string;
  readonly bundleId: string;
  readonly executable: string;
  readonly sentryEnvironment: string;
  // Address of the support mailbox (help and data access requests); rows are hidden without it.
  readonly supportEmail?: string;
  readonly telemetry: Readonly<TelemetrySettings>;
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value as Record<string, unknown>)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

const PROFILES: Readonly<Record<string, FrontendProfile>> = deepFreeze(
  (typeof __TAVOLENDA_CONFIG__ !== 'undefined' ? __TAVOLENDA_CONFIG__ : {}) as Record<string, FrontendProfile>,
);

const BUILD_ENVIRONMENT: string =
  typeof __TAVOLENDA_ENVIRONMENT__ !== 'undefined' ? __TAVOLENDA_ENVIRONMENT__ : 'production';

export function lookupProfile(name: string, profiles: Readonly<Record<string, FrontendProfile>> = PROFILES): FrontendProfile {
  const p = Object.prototype.hasOwnProperty.call(profiles, name) ? profiles[name] : undefined;
  if (!p || p.name !== name) throw new Error(`unknown Tavolenda environment "${name}"`);
  return p;
}

// The profile this front end was built for.
export function frontendProfile(): FrontendProfile {
  return lookupProfile(BUILD_ENVIRONMENT);
}

export function isStaging(profile: FrontendProfile = frontendProfile()): boolean {
  return profile.name !== 'production';
}

// Browser storage keys owned by the shell: as written in production, prefixed in staging.
export function storageKey(key: string, profile: FrontendProfile = frontendProfile()): string {
  return isStaging(profile) ? `tavolenda:staging:${key}` : key;
}

// "[Staging] " before the page title in staging.
export function pageTitle(title: string, profile: FrontendProfile = frontendProfile()): string {
  const prefix = '[Staging] ';
  if (!isStaging(profile) || title.startsWith(prefix)) return title;
  return prefix + title;
}
