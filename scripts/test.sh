#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: every test under ASan+UBSan (fuzz corpora
# replayed as regression tests), then every native test under TSan (the front end's own tests,
# which have no native threads, run once, in the ASan pass).
# TAVOLENDA_TEST_PRESETS picks other presets (space separated): "fuzz" runs the libFuzzer
# targets briefly (clang), "dev" a plain debug build. Extra arguments go to ctest
# (for example: scripts/test.sh -L unit). TAVOLENDA_TEST_FLAVOURS (default "staging release")
# names the flavours whose executables are built at the end; "" builds none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Formatting first: every tracked C++ source as .clang-format says, before anything is built.
echo "=== format check (clang-format)"
mapfile -d '' cxx_sources < <(git ls-files -z -- \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'testbed/*.cpp' 'testbed/*.h' \
  'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'bench/*.h')
if (( ${#cxx_sources[@]} == 0 )); then
  echo "test: no tracked C++ sources found for the format check" >&2
  exit 1
fi
if ! format_report=$(clang-format --dry-run --Werror "${cxx_sources[@]}" 2>&1); then
  unformatted=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$format_report" | cut -d: -f1 | sort -u || true)
  if [[ -n "$unformatted" ]]; then
    echo "test: these files are not formatted (run clang-format -i on them):"
    sed 's/^/  /' <<<"$unformatted"
  else
    echo "$format_report"
  fi
  exit 1
fi

presets=${TAVOLENDA_TEST_PRESETS:-"asan tsan"}
jobs=$(nproc)

# Tests labelled "browser" and "e2e" need a display; start a private Xvfb when none exists.
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_private_xvfb
  if [[ -n "$xvfb_pid" ]]; then echo "test: no display, started Xvfb on $DISPLAY"; fi
fi

status=0
naming_checked=0
# The flavours the README names: their executables (and the testbed program) must build with
# warnings as errors, though their tests are not run here.
flavours=${TAVOLENDA_TEST_FLAVOURS-"staging release"}
for preset in $presets; do
  echo "=== preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  if [[ "$preset" == fuzz ]]; then
    cmake --build --preset "$preset" -j "$jobs" --target fuzz_all
    echo "=== preset $preset: fuzz targets"
    if ! ctest --preset "$preset" "$@"; then status=1; fi
    continue
  fi
  cmake --build --preset "$preset" -j "$jobs"
  if [[ "$naming_checked" == 0 ]]; then
    # The naming style (clang-tidy), on the sources of the modules the recent commits touched;
    # TAVOLENDA_NAMING_ALL=1 checks the whole tree.
    echo "=== naming check (clang-tidy readability-identifier-naming)"
    naming_args=()
    if [[ "${TAVOLENDA_NAMING_ALL:-0}" == 1 ]]; then naming_args=(--all); fi
    if ! bash scripts/naming.sh "build/$preset" "${naming_args[@]}"; then status=1; fi
    naming_checked=1
  fi
  echo "=== preset $preset: tests"
  exclude=()
  if [[ "$preset" == tsan ]]; then exclude=(--label-exclude frontend); fi
  if ! ctest --preset "$preset" -j "$jobs" "${exclude[@]}" "$@"; then status=1; fi
done
for preset in $flavours; do
  echo "=== flavour $preset: configure and build the executables"
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j "$jobs" --target tavolenda_exe tavolenda-testbed; then
    echo "=== flavour $preset: build FAILED"
    status=1
  fi
done
exit $status
