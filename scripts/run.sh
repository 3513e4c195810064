#!/usr/bin/env bash
# Sets up, builds and starts the application (staging profile; under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset staging >/dev/null
cmake --build --preset staging -j "$(nproc)"
exe=build/staging/src/app/tavolenda-staging
if [[ -z "${DISPLAY:-}" ]]; then
  echo "run: no display found, starting the application under Xvfb (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$@"
fi
exec "$exe" "$@"
