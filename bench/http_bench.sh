#!/bin/sh
# Throughput, latency and memory of the hub's HTTP front end.
#
# Builds a Release binary without sanitizers in build-bench/, starts a hub on a
# fresh temporary state directory (port chosen by the system), and drives it
# with wrk over keep-alive connections:
#   health         - administrator call with the fixed reply (full path: admit,
#                    read body, lock, dispatch, revision read, encode)
#   sessions_list  - read method with an unknown consumer token (fails fast
#                    with 401 after one policy lookup)
# at 1, 16 and 256 connections, then reports the hub's peak RSS (VmHWM).
#
# Usage: bench/http_bench.sh [seconds per run, default 10]
# With VANTOREL_BENCH_BIN set, that binary is measured and nothing is built
# (to compare two builds taken one after the other).
set -eu

DURATION=${1:-10}
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$REPO/build-bench
BIN=${VANTOREL_BENCH_BIN:-$BUILD/vantorel}

command -v wrk >/dev/null || { echo "wrk is required (apt-get install wrk)" >&2; exit 1; }

if [ -n "${VANTOREL_BENCH_BIN:-}" ]; then
  [ -x "$BIN" ] || { echo "$BIN is not an executable" >&2; exit 1; }
else
  mkdir -p "$BUILD"
  if ! { cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF \
         -DVANTOREL_SANITIZE=OFF && cmake --build "$BUILD" -j2 --target vantorel; } \
         >"$BUILD/bench-build.log" 2>&1; then
    cat "$BUILD/bench-build.log" >&2
    exit 1
  fi
fi

WORK=$(mktemp -d)
HUB_PID=
cleanup() {
  if [ -n "$HUB_PID" ]; then kill "$HUB_PID" 2>/dev/null || true; wait "$HUB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

"$BIN" init --dir "$WORK/state" >/dev/null
ADMIN=$(cat "$WORK/state/admin.token")
"$BIN" serve --dir "$WORK/state" --listen 127.0.0.1:0 2>"$WORK/serve.err" &
HUB_PID=$!
PORT=
for _ in $(seq 1 100); do
  PORT=$(sed -n 's|^vantorel ready at http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$WORK/serve.err")
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "hub did not start:" >&2; cat "$WORK/serve.err" >&2; exit 1; }

script() {  # script NAME TOKEN
  cat >"$WORK/$1.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Authorization"] = "Bearer $2"
wrk.headers["Content-Type"] = "application/json"
LUA
}
script health "$ADMIN"
script sessions_list "000000000000000000000000000000000000000000000000"

# Check both replies once before measuring.
for m in health sessions_list; do
  t=$ADMIN; [ "$m" = sessions_list ] && t=000000000000000000000000000000000000000000000000
  printf '%s: ' "$m"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "Authorization: Bearer $t" \
    --data '{}' "http://127.0.0.1:$PORT/v1/$m"
done

echo
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)"
echo "run: ${DURATION}s each, wrk keep-alive connections"
printf '%-14s %6s %12s %10s %10s %10s %8s\n' method conns req/s p50 p99 max non2xx
for m in health sessions_list; do
  for c in 1 16 256; do
    t=2; [ "$c" -lt 2 ] && t=1
    out=$(wrk -t"$t" -c"$c" -d"${DURATION}s" --latency -s "$WORK/$m.lua" \
      "http://127.0.0.1:$PORT/v1/$m")
    rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
    p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    max=$(echo "$out" | awk '$1 == "Latency" {print $4}')
    non=$(echo "$out" | awk '/Non-2xx/ {print $5}')
    printf '%-14s %6s %12s %10s %10s %10s %8s\n' "$m" "$c" "$rps" "$p50" "$p99" "$max" "${non:-0}"
  done
done
echo
echo "hub peak RSS: $(awk '/^VmHWM/ {print $2, $3}' /proc/$HUB_PID/status)"
echo "hub RSS now:  $(awk '/^VmRSS/ {print $2, $3}' /proc/$HUB_PID/status)"
