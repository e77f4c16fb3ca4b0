#!/bin/bash
# Memory: RSS and PSS (summed over the proxy process and its descendants) idle, and with N
# concurrent idle tunnels open (pbench hold: N sequential CONNECT/SOCKS5 tunnels to
# pbench serve-sink on 127.0.0.1:19001, which keeps them open), and after they are closed.
# Usage: run_memory.sh [NAME=TYPE@HOST:PORT ...]   
# Env:   RUNS=1  N=1000  SINK_PORT=19001
# Processes are measured as found: run this first for an idle figure of a fresh process.
# Per-tunnel growth = (held - idle) / N, in KiB.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-1} N=${N:-1000} SINK_PORT=${SINK_PORT:-19001}
load_targets any "$@"
port_open "$SINK_PORT" || { echo "no serve-sink on port $SINK_PORT (peers.sh start)" >&2; exit 1; }
OUT=$RES/memory-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\topened\tidle_rss_kib\tidle_pss_kib\theld_rss_kib\theld_pss_kib\tafter_rss_kib\tprocs_held\tthreads_held\trss_kib_per_tunnel\tpss_kib_per_tunnel\n' >"$OUT"
for ((r = 1; r <= RUNS; r++)); do
  for s in "${TARGETS[@]}"; do
    n=$(target_name "$s") ty=$(target_type "$s") ad=$(target_addr "$s") port=$(target_port "$s")
    read -r _ irss ipss _ _ < <($PSTAT "$port")
    fifo=$(mktemp -u); mkfifo "$fifo"
    $T hold "$ty" "$ad" 127.0.0.1:$SINK_PORT "$N" 55 <"$fifo" >"$fifo.out" 2>/dev/null &
    hp=$!
    exec 7>"$fifo"            # keeps hold's stdin open until we close fd 7
    for _ in $(seq 600); do grep -q ready "$fifo.out" && break; sleep 0.1; done
    opened=$(awk '/ready/{print $2}' "$fifo.out")
    sleep 1
    read -r _ hrss hpss hprocs hthr < <($PSTAT "$port")
    exec 7>&-                 # EOF on hold's stdin -> it closes all tunnels
    wait "$hp"; rm -f "$fifo" "$fifo.out"
    sleep 1
    read -r _ arss _ _ _ < <($PSTAT "$port")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$n" "${opened:-0}" "$irss" "$ipss" "$hrss" "$hpss" "$arss" \
      "$hprocs" "$hthr" \
      "$(awk -v a="$irss" -v b="$hrss" -v k="$N" 'BEGIN{printf "%.1f", (b-a)/k}')" \
      "$(awk -v a="$ipss" -v b="$hpss" -v k="$N" 'BEGIN{printf "%.1f", (b-a)/k}')" >>"$OUT"
  done
done
echo "raw: $OUT"
$SUMMARIZE "$OUT"
