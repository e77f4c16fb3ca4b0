#!/bin/bash
# One run of every measurement: the Debian peers, the C floors, our proxy-only mode (decision log
# off and on) and, given OLD=PATH, another build of it, side by side; rounds interleaved within
# each measurement. Meant to run inside ./netns.sh (bench/peers_bench.sh does both).
# Usage: run_all.sh PATH/TO/tarnelsandbox
# Env:   OLD=PATH (another tarnelsandbox, named "old"); QUICK=1 (one round, small counts)
# Report: $PEERS_RESULTS/report.md (the table) beside the raw TSVs.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BIN_OURS=${1:?path of tarnelsandbox}
OLD=${OLD:-}
if [ "${QUICK:-0}" = 1 ]; then
  export RUNS=1 BYTES=268435456 N1=500 NC=1000 N=1000 GAP=0
fi
RUN=$OUTDIR/run
mkdir -p "$RUN"
POLICY='{"allow":["127.0.0.1"]}'
OURS_PIDS=()
start_ours() {  # NAME BINARY POLICY -> NAME-http / NAME-socks targets, ports in $RUN/NAME.ports
  "$2" --run-proxy --policy-json "$3" </dev/null >"$RUN/$1.out" 2>"$RUN/$1.err" &
  OURS_PIDS+=($!)
  for _ in $(seq 200); do grep -q '^OK ' "$RUN/$1.out" 2>/dev/null && break; sleep 0.05; done
  read -r ok h s <"$RUN/$1.out"
  [ "$ok" = OK ] || { echo "$1 did not start: $(cat "$RUN/$1.err")" >&2; return 1; }
  echo "$h:$s" >"$RUN/$1.ports"
  TARGETS_OURS+=("$1-http=http@127.0.0.1:$h" "$1-socks=socks5@127.0.0.1:$s")
  H2TARGETS+=("$1-h2=h2@127.0.0.1:$h")
  LOADS+=("$1=$h:$s")
  STARTS+=("$1@line=$2 --run-proxy --policy-json $3")
}
cleanup() {
  local p; for p in "${OURS_PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$D/peers.sh" stop >/dev/null
}
trap cleanup EXIT
exec > >(tee "$RES/report.md") 2>&1

  echo "# peers bench $(date -Is)"
  echo; echo "load average before: $(cat /proc/loadavg)"
  echo; "$D/versions.sh" | sed 's/^/    /'
  "$D/peers.sh" stop >/dev/null
  "$D/peers.sh" start >/dev/null || exit 1
  LOG=$RUN/decisions.jsonl; rm -f "$LOG"
  TARGETS_OURS=() H2TARGETS=() LOADS=() STARTS=()
  start_ours ours "$BIN_OURS" "$POLICY" || exit 1
  start_ours ourslog "$BIN_OURS" "{\"allow\":[\"127.0.0.1\"],\"logging\":{\"decisionLogPath\":\"$LOG\"}}" || exit 1
  [ -n "$OLD" ] && { start_ours old "$OLD" "$POLICY" || exit 1; }
  # A process of its own for the memory figures of SOCKS5 tunnels: memory one process has taken
  # for 1000 CONNECT tunnels is reused by the next 1000 tunnels of any kind.
  SAVED=("${TARGETS_OURS[@]}") SAVEDL=("${LOADS[@]}") SAVEDS=("${STARTS[@]}") SAVEDH=("${H2TARGETS[@]}")
  start_ours memsocks "$BIN_OURS" "$POLICY" || exit 1
  MEMSOCKS="ours-socks=socks5@127.0.0.1:${TARGETS_OURS[-1]##*:}"
  TARGETS_OURS=("${SAVED[@]}") LOADS=("${SAVEDL[@]}") STARTS=("${SAVEDS[@]}") H2TARGETS=("${SAVEDH[@]}")
  mapfile -t PEERTARGETS < <("$D/peers.sh" targets)
  ALL=("${TARGETS_OURS[@]}" "${PEERTARGETS[@]}")
  pick() { local s; for s in "${ALL[@]}"; do [[ " $* " == *" ${s%%=*} "* ]] && echo "$s"; done; }
  mapfile -t MEM < <(pick ours-http ourslog-http old-http tinyproxy squid microsocks dante floor-http)
  MEM+=("$MEMSOCKS")
  mapfile -t GET < <(pick ours-http ourslog-http old-http tinyproxy squid floor-http)
  mapfile -t HS < <(pick ours-http ours-socks ourslog-http ourslog-socks old-http old-socks tinyproxy squid microsocks dante floor-http floor-socks)
  mapfile -t H2 < <(pick ours-http ourslog-http old-http)
  # Throughput floors are the two relays; the epoll floor's 64 KiB copies are not one.
  mapfile -t THR < <(pick ours-http ours-socks ourslog-http ourslog-socks old-http old-socks tinyproxy squid microsocks dante socat relay-http relay-socks splice-http splice-socks)
  echo; echo "## memory"; "$D/run_memory.sh" "${MEM[@]}"
  echo; echo "## tunnel throughput, download"; DIR=down "$D/run_throughput.sh" "${THR[@]}" "${H2TARGETS[@]}"
  echo; echo "## tunnel throughput, upload"; DIR=up "$D/run_throughput.sh" "${THR[@]}" "${H2TARGETS[@]}"
  echo; echo "## plain GET (ab, keep-alive off)"; "$D/run_http.sh" "${GET[@]}"
  echo; echo "## tunnel set-up"; "$D/run_handshake.sh" "${HS[@]}"
  echo; echo "## HTTP/2 and HTTP/1.1 GETs (h2load)"; "$D/run_h2.sh" "${H2[@]}"
  echo; echo "## load"; "$D/run_load.sh" "${LOADS[@]}"
  P=29010 PS=()
  for n in tinyproxy squid microsocks danted floorproxy; do PS+=("$n@$P=$("$D/peers.sh" cmd $n $P)"); P=$((P + 1)); done
  echo; echo "## start-up"; "$D/run_startup.sh" "${STARTS[@]}" "${PS[@]}"
  echo; echo "load average after: $(cat /proc/loadavg)"
  echo; echo "## the table"; echo; "$D/tools/table.py" "$RES"
