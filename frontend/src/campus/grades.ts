// Grade records: de-duplication by course name, averages, completed ECTS, and the merge of an
// import into the stored list with its conflicts.

export interface GradeRecord {
  name: string;
  grade: number; // 1..5 are grades, 0 means "in progress"
  ects?: number;
  sst?: number;
  type?: string;
  grade_text?: string;
  date?: string; // DD.MM.YYYY
  key?: string;
  semester?: string;
}

// Course name as compared: blanks collapsed, trimmed, lower case.
export function gradeNameKey(name: unknown): string {
  return typeof name === 'string' ? name.replace(/\s+/g, ' ').trim().toLowerCase() : '';
}

// DD.MM.YYYY as a sortable number (YYYYMMDD), or null when absent or not a real date.
export function gradeDateValue(date: unknown): number | null {
  if (typeof date !== 'string') return null;
  const m = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(date.trim());
  if (!m) return null;
  const day = Number(m[1]);
  const month = Number(m[2]);
  const year = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > new Date(Date.UTC(year, month, 0)).getUTCDate()) return null;
  return year * 10_000 + month * 100 + day;
}

export function isGrade(grade: unknown): grade is number {
  return Number.isInteger(grade) && (grade as number) >= 1 && (grade as number) <= 5;
}

function positiveEcts(r: GradeRecord): number | null {
  return typeof r.ects === 'number' && Number.isFinite(r.ects) && r.ects > 0 ? r.ects : null;
}

// One record per course name: the later date wins, a dated record beats an undated one, and on
// equal dates (or both undated) the later record in the list wins. Nameless records all stay.
// Each name keeps the place of its first record.
export function dedupeGrades(records: readonly GradeRecord[]): GradeRecord[] {
  const out: GradeRecord[] = [];
  const at = new Map<string, number>();
  for (const r of records) {
    const key = gradeNameKey(r.name);
    if (key === '') {
      out.push(r);
      continue;
    }
    const index = at.get(key);
    if (index === undefined) {
      at.set(key, out.length);
      out.push(r);
      continue;
    }
    const held = gradeDateValue(out[index].date);
    const next = gradeDateValue(r.date);
    const wins = next === null ? held === null : held === null || next >= held;
    if (wins) out[index] = r;
  }
  return out;
}

export interface GradeAverages {
  weighted: number | null;
  arithmetic: number | null;
  weightedPositive: number | null;
  arithmeticPositive: number | null;
}

function weightedMean(records: readonly GradeRecord[]): number | null {
  let sum = 0;
  let weight = 0;
  for (const r of records) {
    const e = positiveEcts(r);
    if (e === null) continue;
    sum += r.grade * e;
    weight += e;
  }
  return weight > 0 ? sum / weight : null;
}

function plainMean(records: readonly GradeRecord[]): number | null {
  return records.length > 0 ? records.reduce((s, r) => s + r.grade, 0) / records.length : null;
}

// Averages over the de-duplicated records with a grade; the positive variants leave out 5.
export function gradeAverages(records: readonly GradeRecord[]): GradeAverages {
  const graded = dedupeGrades(records).filter((r) => isGrade(r.grade));
  const positive = graded.filter((r) => r.grade !== 5);
  return {
    weighted: weightedMean(graded),
    arithmetic: plainMean(graded),
    weightedPositive: weightedMean(positive),
    arithmeticPositive: plainMean(positive),
  };
}

// The card's figure: the positive weighted average, else the positive plain mean, else null.
export function cardAverage(averages: GradeAverages): number | null {
  return averages.weightedPositive ?? averages.arithmeticPositive;
}

// Two decimals with the language's decimal sign; "—" for none.
export function formatAverage(value: number | null, lang: 'de' | 'en'): string {
  if (value === null) return '—';
  return new Intl.NumberFormat(lang === 'de' ? 'de-AT' : 'en-GB', {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  }).format(value);
}

// ECTS with one decimal only when needed.
export function formatEcts(value: number, lang: 'de' | 'en'): string {
  return new Intl.NumberFormat(lang === 'de' ? 'de-AT' : 'en-GB', { maximumFractionDigits: 1 }).format(value);
}

function roundSum(value: number): number {
  return Math.round(value * 1000) / 1000;
}

// Per course name the largest ECTS among its passed records (grade 1..4), summed. Nameless
// records count each on their own.
export function completedEcts(records: readonly GradeRecord[]): number {
  const best = new Map<string, number>();
  let nameless = 0;
  for (const r of records) {
    if (!isGrade(r.grade) || r.grade === 5) continue;
    const e = positiveEcts(r);
    if (e === null) continue;
    const key = gradeNameKey(r.name);
    if (key === '') nameless += e;
    else best.set(key, Math.max(best.get(key) ?? 0, e));
  }
  let sum = nameless;
  for (const e of best.values()) sum += e;
  return roundSum(sum);
}

// The list footer: ECTS of the de-duplicated passed records.
export function passedEctsSum(records: readonly GradeRecord[]): number {
  return roundSum(
    dedupeGrades(records)
      .filter((r) => isGrade(r.grade) && r.grade !== 5)
      .reduce((s, r) => s + (positiveEcts(r) ?? 0), 0),
  );
}

// The list as shown: failed grades last, otherwise in stored order.
export function gradeListOrder(records: readonly GradeRecord[]): GradeRecord[] {
  return records
    .map((r, i) => ({ r, i }))
    .sort((a, b) => Number(a.r.grade === 5) - Number(b.r.grade === 5) || a.i - b.i)
    .map((x) => x.r);
}

export interface GradeConflict {
  importedIndex: number;
  storedIndex: number;
  name: string;
  date: string;
  current: number;
  campus: number;
}

// For each imported record the stored record it matches, or -1: the same name and date, else
// (when exactly one stored record has that name and one of the two has no date) that record.
// A stored record is matched at most once.
export function matchImported(stored: readonly GradeRecord[], imported: readonly GradeRecord[]): number[] {
  const used = new Set<number>();
  return imported.map((imp) => {
    const key = gradeNameKey(imp.name);
    if (key === '') return -1;
    const sameName: number[] = [];
    stored.forEach((s, i) => {
      if (gradeNameKey(s.name) === key) sameName.push(i);
    });
    const impDate = gradeDateValue(imp.date);
    let hit = sameName.find((i) => !used.has(i) && gradeDateValue(stored[i].date) === impDate);
    if (hit === undefined && sameName.length === 1 && !used.has(sameName[0])) {
      if (impDate === null || gradeDateValue(stored[sameName[0]].date) === null) hit = sameName[0];
    }
    if (hit === undefined) return -1;
    used.add(hit);
    return hit;
  });
}

// Matched pairs in which both carry a grade 1..5 and the grades differ, in import order.
export function gradeConflicts(stored: readonly GradeRecord[], imported: readonly GradeRecord[]): GradeConflict[] {
  const matches = matchImported(stored, imported);
  const out: GradeConflict[] = [];
  imported.forEach((imp, i) => {
    const s = matches[i] >= 0 ? stored[matches[i]] : undefined;
    if (!s || !isGrade(imp.grade) || !isGrade(s.grade) || imp.grade === s.grade) return;
    out.push({
      importedIndex: i,
      storedIndex: matches[i],
      name: s.name,
      date: imp.date || s.date || '',
      current: s.grade,
      campus: imp.grade,
    });
  });
  return out;
}

// The stored list after an import. `takeCampus` holds the imported indexes whose conflict was
// answered with the portal's grade; every other conflict keeps the stored record as it is.
// Other matched records take the imported grade (when above 0), ECTS (when above 0), and type,
// date and SSt where present; unmatched imported records are appended.
export function mergeGrades(
  stored: readonly GradeRecord[],
  imported: readonly GradeRecord[],
  takeCampus: ReadonlySet<number> = new Set(),
): GradeRecord[] {
  const matches = matchImported(stored, imported);
  const conflicts = new Set(gradeConflicts(stored, imported).map((c) => c.importedIndex));
  const out = stored.map((r) => ({ ...r }));
  const appended: GradeRecord[] = [];
  imported.forEach((imp, i) => {
    const at = matches[i];
    if (at < 0) {
      appended.push({ ...imp });
      return;
    }
    if (conflicts.has(i)) {
      if (takeCampus.has(i)) out[at] = { ...imp };
      return;
    }
    const r = out[at];
    if (isGrade(imp.grade)) {
      r.grade = imp.grade;
      if (imp.grade_text !== undefined) r.grade_text = imp.grade_text;
    }
    if (positiveEcts(imp) !== null) r.ects = imp.ects;
    if (imp.type) r.type = imp.type;
    if (imp.date) r.date = imp.date;
    if (typeof imp.sst === 'number' && imp.sst > 0) r.sst = imp.sst;
    if (imp.key) r.key = imp.key;
  });
  return [...out, ...appended];
}

function optionalText(v: Record<string, unknown>, key: string, max: number): string | undefined | null {
  if (v[key] === undefined) return undefined;
  return typeof v[key] === 'string' && (v[key] as string).length <= max ? (v[key] as string) : null;
}

// The grade import's answer as records the store accepts, or null when it is not such a list
// (then nothing is stored).
export function readGradeAnswer(answer: unknown): GradeRecord[] | null {
  if (!Array.isArray(answer) || answer.length > 500) return null;
  const out: GradeRecord[] = [];
  for (const item of answer) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) return null;
    const v = item as Record<string, unknown>;
    if (typeof v.name !== 'string' || v.name.trim() === '' || v.name.length > 500) return null;
    if (!Number.isInteger(v.grade) || (v.grade as number) < 0 || (v.grade as number) > 5) return null;
    const r: GradeRecord = { name: v.name, grade: v.grade as number };
    for (const [key, max] of [['ects', 60], ['sst', 100]] as const) {
      if (v[key] === undefined) continue;
      if (typeof v[key] !== 'number' || !Number.isFinite(v[key]) || (v[key] as number) < 0 || (v[key] as number) > max) return null;
      r[key] = v[key] as number;
    }
    for (const [key, max] of [['type', 100], ['grade_text', 100], ['date', 100], ['key', 600]] as const) {
      const text = optionalText(v, key, max);
      if (text === null) return null;
      if (text !== undefined && text !== '') r[key] = text;
    }
    out.push(r);
  }
  return out;
}
