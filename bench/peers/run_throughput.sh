#!/bin/bash
# Tunnel throughput: bulk download from a local TCP source (pbench serve-stream, zeros from a
# 256 KiB buffer) to a client (pbench thru), direct and through each proxy's CONNECT/SOCKS5 tunnel.
# Usage: run_throughput.sh [NAME=TYPE@HOST:PORT ...]     
#        TYPE http | socks5 | relay (a plain TCP forwarder already pointed at the source)
# Env:   RUNS=5  BYTES=2147483648  MAXSEC=8  SRC_PORT=19000
# Output: raw TSV in results/throughput-<time>.tsv and a markdown summary (medians over runs,
#         ratio = median of per-run GB/s(proxy)/GB/s(direct) in the same run).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-5} BYTES=${BYTES:-2147483648} MAXSEC=${MAXSEC:-8} SRC_PORT=${SRC_PORT:-19000}
load_specs any "$@"
port_open "$SRC_PORT" || { echo "no serve-stream on port $SRC_PORT (peers.sh start)" >&2; exit 1; }
OUT=$RES/throughput-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tGBps\tsecs\tGB\tproxy_cpu_s_per_GB\tproxy_cpu_pct\n' >"$OUT"
ALL=("direct=direct@-" "${SPECS[@]}")
for ((r = 1; r <= RUNS; r++)); do
  while read -r s; do
    n=$(spec_name "$s") ty=$(spec_type "$s") ad=$(spec_addr "$s")
    port=direct; [ "$ty" = direct ] || port=$(spec_port "$s")
    c0=$(cpu_of "$port")
    if [ "$ty" = relay ]; then  # plain TCP relay that forwards to the source: connect to it directly
      res=$($T thru direct - "$ad" "$BYTES" "$MAXSEC")
    else
      res=$($T thru "$ty" "$ad" 127.0.0.1:$SRC_PORT "$BYTES" "$MAXSEC")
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
