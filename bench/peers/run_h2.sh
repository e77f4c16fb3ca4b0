#!/bin/bash
# HTTP/2 on the proxy port: h2load with prior knowledge through each HTTP proxy given (:authority
# naming the origin), against h2load --h1 through the same proxy (origin-form requests with Host)
# and h2load --h1 straight at the origin (nginx, keep-alive). Every forwarded request takes a
# fresh upstream connection; the direct side reuses its client connections.
# Usage: run_h2.sh NAME=http@HOST:PORT ...
# Env:   RUNS=5  N=5000  C=10  M=10 (streams per connection / pipelined requests)  ORIGIN=127.0.0.1:18080
# Rows: NAME/h2 and NAME/h1; ratio = median of per-round req/s(row) / req/s(direct).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-5} N=${N:-5000} C=${C:-10} M=${M:-10} ORIGIN=${ORIGIN:-127.0.0.1:18080}
load_targets http "$@"
port_open "${ORIGIN##*:}" || { echo "no origin (peers.sh start origin)" >&2; exit 1; }
OUT=$RES/h2-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\treq_per_s\tfailed\tproxy_cpu_us_per_req\n' >"$OUT"
ALL=("direct=h1@-")
for s in "${TARGETS[@]}"; do
  ALL+=("$(target_name "$s")/h2=h2@$(target_addr "$s")" "$(target_name "$s")/h1=h1@$(target_addr "$s")")
done
for ((r = 1; r <= RUNS; r++)); do
  while read -r s; do
    n=$(target_name "$s") proto=$(target_type "$s") ad=$(target_addr "$s")
    args=(-n "$N" -c "$C" -m "$M")
    [ "$proto" = h1 ] && args+=(--h1)
    if [ "$n" = direct ]; then
      url=http://$ORIGIN/ port=direct
    else
      url=http://$ad/ port=$(target_port "$s"); args+=(-H ":authority: $ORIGIN")
    fi
    c0=$(cpu_of "$port")
    o=$(timeout 120 h2load "${args[@]}" "$url" 2>&1)
    c1=$(cpu_of "$port")
    rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$o")
    ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$o")
    fl=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$o")
    [ -z "$rps" ] && { echo "$n: h2load failed: $(tail -3 <<<"$o")" >&2; rps=NA; }
    [ "${ok:-0}" = "$N" ] || { echo "$n: only ${ok:-0} of $N succeeded" >&2; rps=NA; }
    printf '%s\t%s\t%s\t%s\t%s\n' "$r" "$n" "$rps" "${fl:-NA}" \
      "$(awk -v a="$c0" -v b="$c1" -v k="${ok:-0}" 'BEGIN{if(k>0) printf "%.1f", 1e6*(b-a)/k; else print "NA"}')" >>"$OUT"
    sleep 0.2
  done < <(rotate "$r" "${ALL[@]}")
done
echo "raw: $OUT"
$SUMMARIZE "$OUT" --ratio req_per_s
