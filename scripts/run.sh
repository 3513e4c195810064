#!/usr/bin/env bash
# Sets up, builds and starts the application (staging flavour) beside the testbed's demo world:
# the simulated portal with its sign-on service, the reference clocks, the account backend and the
# maintenance status service, all on 127.0.0.1 at the staging profile's ports. When the
# application exits (or on Ctrl-C) the testbed stops too. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/run.sh [-- APP-ARGUMENTS...]
Builds the staging application and the testbed, starts the demo world and then the application.
Arguments after "--" go to the application (for example --inspector).
EOF
}

app_args=()
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --) shift; app_args=("$@"); break ;;
    *) echo "run: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
cmake --preset staging >/dev/null
# Only what runs: the application and the testbed program (not the tests).
cmake --build --preset staging -j "$(nproc)" --target tavolenda_exe tavolenda-testbed

exe=build/staging/src/app/tavolenda-staging
testbed=build/staging/testbed/tavolenda-testbed
scenario=testbed/scenarios/demo.json

# The demo world's fixed ports: portal, sign-on, control, then the staging profile's services.
declare -A port_names=([18480]=portal [18481]=sign-on [18482]="testbed control" [18472]="account backend"
  [18473]="maintenance status" [18475]="PTB clock" [18476]="Paris clock" [18477]="error reports")
for port in 18480 18481 18482 18472 18473 18475 18476 18477; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run: port $port on 127.0.0.1 (the demo's ${port_names[$port]}) is already in use." >&2
    echo "run: stop the program that holds it (perhaps an earlier testbed: pkill -f tavolenda-testbed) and try again." >&2
    exit 1
  fi
done

run_dir=$(mktemp -d)  # private (0700) folder for the testbed's output
testbed_pid=""
xvfb_pid=""
cleanup() {
  if [[ -n "$testbed_pid" ]] && kill -0 "$testbed_pid" 2>/dev/null; then
    kill -TERM "$testbed_pid" 2>/dev/null || true
    wait "$testbed_pid" 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$testbed" --scenario "$scenario" >"$run_dir/addresses" 2>"$run_dir/testbed.log" &
testbed_pid=$!
for _ in $(seq 100); do
  if [[ $(wc -l <"$run_dir/addresses") -ge 7 ]]; then break; fi
  if ! kill -0 "$testbed_pid" 2>/dev/null; then
    echo "run: the testbed did not start:" >&2
    cat "$run_dir/testbed.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ $(wc -l <"$run_dir/addresses") -lt 7 ]]; then
  echo "run: the testbed did not report its services within 10 s" >&2
  exit 1
fi

if [[ -z "${DISPLAY:-}" ]]; then
  source scripts/xvfb.sh
  start_private_xvfb
  if [[ -z "$xvfb_pid" ]]; then
    echo "run: no display and no free X display number for Xvfb" >&2
    exit 1
  fi
  echo "run: no display found: the application runs under Xvfb on $DISPLAY, where nobody can see its window."
fi

cat <<EOF
run: the demo world is up (simulated portal and services on 127.0.0.1):
$(sed 's/^/       /' "$run_dir/addresses")
run: starting $exe
     University portal login (in the application's portal window): h12345678 / demo-anna (Anna Berger)
     Account: anna.berger@s.wu.ac.at, access token demo-access-token-anna
     Course 5141 (backup 5142) opens two to three minutes from now; to move the portal's clock:
       curl -d '{"move":"+2m"}' http://127.0.0.1:18482/clock
     Close the window or press Ctrl-C to stop the application and the testbed.
EOF

status=0
"$exe" "${app_args[@]+"${app_args[@]}"}" || status=$?
exit "$status"
