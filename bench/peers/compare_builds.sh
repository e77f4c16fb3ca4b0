#!/bin/bash
# Two builds of tarnelsandbox side by side on the rows where a change of the request path shows
# first: tunnel set-up (HTTP and SOCKS5 ports) and plain GETs, with the C floor beside them, and
# one HTTP/2 CONNECT stream down and up; rounds interleaved. Meant to run inside ./netns.sh,
# after bench/peers_bench.sh has installed the peers and built the C tools once.
#   ./netns.sh ./compare_builds.sh NEW/tarnelsandbox OLD/tarnelsandbox      Env: RUNS=5
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
NEW=${1:?path of the new tarnelsandbox} OLD=${2:?path of the old tarnelsandbox}
RUN=$OUTDIR/run
mkdir -p "$RUN"
POLICY='{"allow":["127.0.0.1"]}'
PIDS=()
start() {  # NAME BINARY -> "HTTP_PORT SOCKS_PORT"
  "$2" --run-proxy --policy-json "$POLICY" </dev/null >"$RUN/$1.out" 2>"$RUN/$1.err" &
  PIDS+=($!)
  for _ in $(seq 200); do grep -q '^OK ' "$RUN/$1.out" 2>/dev/null && break; sleep 0.05; done
  read -r ok h s <"$RUN/$1.out"
  [ "$ok" = OK ] || { echo "$1 did not start: $(cat "$RUN/$1.err")" >&2; exit 1; }
  echo "$h $s"
}
cleanup() {
  local p; for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$D/peers.sh" stop origin stream sink floorproxy >/dev/null
}
trap cleanup EXIT
"$D/peers.sh" start origin stream sink floorproxy >/dev/null || exit 1
read -r nh ns < <(start new "$NEW")
read -r oh os < <(start old "$OLD")
mapfile -t FLOOR < <("$D/peers.sh" targets | grep '^floor-')
echo "load average before: $(cat /proc/loadavg)"
echo; echo "## tunnel set-up"
"$D/run_handshake.sh" new-http=http@127.0.0.1:$nh new-socks=socks5@127.0.0.1:$ns \
  old-http=http@127.0.0.1:$oh old-socks=socks5@127.0.0.1:$os "${FLOOR[@]}"
echo; echo "## plain GET (ab, keep-alive off)"
"$D/run_http.sh" new-http=http@127.0.0.1:$nh old-http=http@127.0.0.1:$oh "${FLOOR[@]}"
for dir in down up; do
  echo; echo "## one HTTP/2 CONNECT stream, $dir"
  DIR=$dir "$D/run_throughput.sh" new-h2=h2@127.0.0.1:$nh old-h2=h2@127.0.0.1:$oh
done
echo; echo "load average after: $(cat /proc/loadavg)"
