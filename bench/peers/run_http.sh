#!/bin/bash
# Plain HTTP forwarding: ApacheBench small GETs (100-byte body from nginx on 127.0.0.1:18080),
# keep-alive off (ab default HTTP/1.0, no -k), direct vs through each HTTP proxy (ab -X).
# Usage: run_http.sh [NAME=http@HOST:PORT ...]   (socks5 and relay targets skipped)
# Env:   RUNS=5  CONCS="1 32"  N1=2000 (requests at c=1)  NC=4000 (requests at c>1)
#        ORIGIN=127.0.0.1:18080 (started via peers.sh start origin if not listening)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-5} CONCS=${CONCS:-"1 32"} N1=${N1:-2000} NC=${NC:-4000} ORIGIN=${ORIGIN:-127.0.0.1:18080}
load_targets http "$@"
port_open "${ORIGIN##*:}" || { echo "no origin (peers.sh start origin)" >&2; exit 1; }
OUT=$RES/http-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tconc\treq_per_s\tmean_ms\tfailed\tnon2xx\tproxy_cpu_us_per_req\n' >"$OUT"
ALL=("direct=direct@-" "${TARGETS[@]}")
for ((r = 1; r <= RUNS; r++)); do
  for c in $CONCS; do
    N=$NC; [ "$c" = 1 ] && N=$N1
    while read -r s; do
      n=$(target_name "$s") ty=$(target_type "$s") ad=$(target_addr "$s")
      X=() port=direct
      [ "$ty" = direct ] || { X=(-X "$ad"); port=$(target_port "$s"); }
      c0=$(cpu_of "$port")
      o=$(timeout 60 ab -q -s 10 "${X[@]}" -n "$N" -c "$c" "http://$ORIGIN/" 2>&1)
      c1=$(cpu_of "$port")
      rps=$(awk '/^Requests per second/{print $4}' <<<"$o")
      ms=$(awk '/^Time per request/{print $4; exit}' <<<"$o")
      fl=$(awk '/^Failed requests/{print $3}' <<<"$o")
      nx=$(awk '/^Non-2xx responses/{print $3}' <<<"$o")
      done_n=$(awk '/^Complete requests/{print $3}' <<<"$o")
      [ -z "$rps" ] && { echo "$n c=$c: ab failed: $(tail -2 <<<"$o")" >&2; rps=NA; ms=NA; }
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$n" "$c" "$rps" "$ms" "${fl:-NA}" "${nx:-0}" \
        "$(awk -v a="$c0" -v b="$c1" -v k="${done_n:-0}" 'BEGIN{if(k>0) printf "%.1f", 1e6*(b-a)/k; else print "NA"}')" >>"$OUT"
      sleep 0.2
    done < <(rotate "$r" "${ALL[@]}")
  done
done
echo "raw: $OUT"
$SUMMARIZE "$OUT" --group conc --ratio req_per_s,mean_ms
