// Application versions: three dot-separated decimal numbers, each at most 4294967295. Written
// here because semver-style packages also accept pre-release and build parts, which these are not.

const MAX_PART = 4294967295;

function parts(version: unknown): number[] | null {
  if (typeof version !== 'string') return null;
  const split = version.split('.');
  if (split.length !== 3) return null;
  const numbers: number[] = [];
  for (const part of split) {
    if (!/^\d{1,20}$/.test(part)) return null;
    const n = Number(part);
    if (n > MAX_PART) return null;
    numbers.push(n);
  }
  return numbers;
}

// -1 when a is lower than b, 1 when higher, 0 when equal (part by part); null when either is not
// a valid version.
export function compareVersions(a: unknown, b: unknown): -1 | 0 | 1 | null {
  const pa = parts(a);
  const pb = parts(b);
  if (!pa || !pb) return null;
  for (let i = 0; i < 3; i++) {
    if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}
