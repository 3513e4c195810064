#!/usr/bin/env bash
# Checks (or fixes) the naming style of the C++ sources with clang-tidy's
# readability-identifier-naming, configured in .clang-tidy.
#
#   bash scripts/naming.sh BUILD_DIR                 check the modules changed since .ci/naming-base
#                                                    (else in the last 30 commits)
#   bash scripts/naming.sh BUILD_DIR --all           check every source of the build
#   bash scripts/naming.sh BUILD_DIR --fix [--all]   rename in place (acronyms kept: fooURL -> FooURL)
#   bash scripts/naming.sh BUILD_DIR [--fix] -- FILE.cpp...   only these sources
#
# BUILD_DIR must hold a compile_commands.json (every preset writes one). A header is checked
# through the sources that include it; a changed header brings in its module's sources.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: naming.sh BUILD_DIR [--all] [--fix]}"
shift
all=0
fix=0
only=()
while (($#)); do
  case "$1" in
    --all) all=1 ;;
    --fix) fix=1 ;;
    --) shift; only=("$@"); break ;;
    *) echo "naming.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
build="$(cd "$build" && pwd)"
[[ -f "$build/compile_commands.json" ]] || { echo "naming.sh: no compile_commands.json in $build" >&2; exit 2; }

config="$(printf "Checks: '-*,readability-identifier-naming'\n"; sed -n '/^HeaderFilterRegex/,$p' "$root/.clang-tidy")"

# The sources to run on: every one of ours in the compile database, or those of changed modules.
if ((${#only[@]})); then
  sources=("${only[@]}")
else
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root" "$all" <<'EOF'
import json, os, subprocess, sys
db, root, every = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
ours = ("src/", "testbed/", "tools/", "tests/", "bench/", "cmake/")
files = sorted({os.path.relpath(e["file"], root) for e in json.load(open(db))})
files = [f for f in files if f.startswith(ours) and f.endswith(".cpp")]
if not every:
    def git(*args):
        r = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
        return r.stdout.split() if r.returncode == 0 else []
    # The last commit whose whole tree passed the check is recorded in .ci/naming-base; without
    # it (or when it is not an ancestor), the last 30 commits.
    base = None
    try:
        recorded = open(os.path.join(root, ".ci/naming-base")).read().strip()
        if recorded and subprocess.run(["git", "-C", root, "merge-base", "--is-ancestor", recorded, "HEAD"],
                                       capture_output=True).returncode == 0:
            base = recorded
    except OSError:
        pass
    if base is None:
        count = len(git("rev-list", "--max-count=31", "HEAD"))
        base = f"HEAD~{count - 1}" if count > 1 else None
    changed = set(git("diff", "--name-only", base) if base else git("ls-files"))
    changed |= set(git("diff", "--name-only"))
    dirs = {os.path.dirname(c) for c in changed if c.endswith((".h", ".cpp"))}
    files = [f for f in files if f in changed or os.path.dirname(f) in dirs]
print("\n".join(files))
EOF
)
fi
if ((${#sources[@]} == 0)); then
  echo "naming: no C++ sources to check"
  exit 0
fi
echo "naming: checking ${#sources[@]} sources"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"

if ((fix == 0)); then
  printf '%s\n' "${sources[@]}" | (cd "$root" && xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
    --config="$config" 2>/dev/null) | grep -E "warning: invalid case style" | sort -u > "$work/warnings" || true
  if [[ -s "$work/warnings" ]]; then
    cat "$work/warnings"
    echo "naming: $(wc -l < "$work/warnings") names break the naming style (fix: bash scripts/naming.sh $build --fix)" >&2
    exit 1
  fi
  echo "naming: clean"
  exit 0
fi

# Fix: export every file's replacements, keep acronyms of lowerCamel names that become PascalCase
# (the check would write fooURL as FooUrl), then apply them once, deduplicated.
i=0
for src in "${sources[@]}"; do
  i=$((i + 1))
  echo "$src $work/fix-$i.yaml"
done | (cd "$root" && xargs -P "$jobs" -n 2 sh -c 'clang-tidy -p "$0" --quiet --config="$1" --export-fixes="$3" "$2" >/dev/null 2>&1 || true' "$build" "$config")
python3 - "$work" <<'EOF'
import glob, re, sys, yaml
for path in glob.glob(sys.argv[1] + "/fix-*.yaml"):
    doc = yaml.load(open(path), Loader=yaml.CSafeLoader) or {}
    kept = []
    for d in doc.get("Diagnostics") or []:
        if d.get("DiagnosticName") != "readability-identifier-naming":
            continue
        msg = d["DiagnosticMessage"]
        m = re.search(r"'([^']*)'", msg["Message"])
        reps = msg.get("Replacements") or []
        if m and reps:
            old, new = m.group(1), reps[0]["ReplacementText"]
            if re.fullmatch(r"[a-z][A-Za-z0-9]*", old) and re.fullmatch(r"[A-Z][A-Za-z0-9]*", new) and re.search(r"[A-Z]{2}", old):
                for r in reps:
                    if r["ReplacementText"] == new:
                        r["ReplacementText"] = old[0].upper() + old[1:]
        kept.append(d)
    doc["Diagnostics"] = kept
    yaml.dump(doc, open(path, "w"), Dumper=yaml.CSafeDumper)
EOF
clang-apply-replacements "$work"
echo "naming: renamed; build and run the tests, then check again"
