#!/bin/bash
# Tunnel throughput, one stream, direct and through each tunnel in turns.
#   DIR=down: bulk download from a TCP source (pbench serve-stream, zeros from a 256 KiB buffer)
#             to the client (pbench thru, h2tunnel down).
#   DIR=up:   bulk upload from the client (pbench up, h2tunnel up) into a sink (pbench serve-sink,
#             1 MiB reads), timed until the sink's close comes back.
# Usage: run_throughput.sh [NAME=TYPE@HOST:PORT ...]
#        TYPE http | socks5 | h2 (a CONNECT stream over HTTP/2 with prior knowledge, tools/h2tunnel)
#             | relay (a plain TCP forwarder already pointed at the source; DIR=down only)
# Env:   DIR=down  RUNS=5  BYTES=1073741824  MAXSEC=3  SRC_PORT=19000  SINK_PORT=19001
# Output: raw TSV throughput-DIR-<time>.tsv and a markdown summary (medians over runs,
#         ratio = median of per-run GB/s(proxy)/GB/s(direct) in the same run).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DIR=${DIR:-down} RUNS=${RUNS:-5} BYTES=${BYTES:-1073741824} MAXSEC=${MAXSEC:-3}
SRC_PORT=${SRC_PORT:-19000} SINK_PORT=${SINK_PORT:-19001}
load_targets any "$@"
if [ "$DIR" = up ]; then
  TGT=127.0.0.1:$SINK_PORT
  S=(); for s in "${TARGETS[@]}"; do [ "$(target_type "$s")" = relay ] || S+=("$s"); done; TARGETS=("${S[@]}")
else
  TGT=127.0.0.1:$SRC_PORT
fi
port_open "${TGT##*:}" || { echo "nothing listens on $TGT (peers.sh start)" >&2; exit 1; }
OUT=$RES/throughput-$DIR-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tGBps\tsecs\tGB\tproxy_cpu_s_per_GB\tproxy_cpu_pct\n' >"$OUT"
ALL=("direct=direct@-" "${TARGETS[@]}")
for ((r = 1; r <= RUNS; r++)); do
  while read -r s; do
    n=$(target_name "$s") ty=$(target_type "$s") ad=$(target_addr "$s")
    port=direct; [ "$ty" = direct ] || port=$(target_port "$s")
    c0=$(cpu_of "$port")
    if [ "$ty" = relay ]; then  # plain TCP relay that forwards to the source: connect to it directly
      res=$($T thru direct - "$ad" "$BYTES" "$MAXSEC")
    elif [ "$ty" = h2 ]; then
      res=$(timeout $((MAXSEC + 20)) "$BIN/h2tunnel" "$DIR" "$ad" "$TGT" "$BYTES" "$MAXSEC")
    elif [ "$DIR" = up ]; then
      res=$(timeout $((MAXSEC + 20)) "$T" up "$ty" "$ad" "$TGT" "$BYTES" "$MAXSEC")
    else
      res=$(timeout $((MAXSEC + 20)) "$T" thru "$ty" "$ad" "$TGT" "$BYTES" "$MAXSEC")
    fi || { echo "$n: FAILED" >&2; continue; }
    c1=$(cpu_of "$port")
    read -r bytes secs gbps <<<"$res"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$n" "$gbps" "$secs" \
      "$(awk -v b="$bytes" 'BEGIN{printf "%.3f", b/1e9}')" \
      "$(awk -v a="$c0" -v b="$c1" -v x="$bytes" 'BEGIN{printf "%.3f", (b-a)/(x/1e9)}')" \
      "$(awk -v a="$c0" -v b="$c1" -v t="$secs" 'BEGIN{printf "%.0f", 100*(b-a)/t}')" >>"$OUT"
    sleep 0.2
  done < <(rotate "$r" "${ALL[@]}")
done
echo "raw: $OUT"
$SUMMARIZE "$OUT" --ratio GBps
