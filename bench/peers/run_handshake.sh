#!/bin/bash
# Tunnel set-up rate/latency: each op = TCP connect to the proxy, CONNECT (read "200 ...\r\n\r\n")
# or SOCKS5 (greeting, no-auth, CONNECT IPv4, read reply), then close. Target = pbench serve-sink
# on 127.0.0.1:19001 (accepts, reads to EOF, closes), so the proxy closes first and holds the
# TIME_WAIT of its outgoing socket. danted binds that socket to 127.0.0.1:0 before connect, which
# tcp_tw_reuse does not cover, so it runs out of ephemeral ports (28k) if >~28k ops hit it within
# 60 s: hence modest counts, a gap between rounds, and a wait for TIME_WAIT to drain at the start.
# (SINK_MODE=serve-close moves TIME_WAIT to the target, but then ~1 in 250 connects at c=32 stalls
# ~1 s on a SYN retransmission, even direct.)
# Direct = plain TCP connect+close to the same target.
# Usage: run_handshake.sh [NAME=TYPE@HOST:PORT ...]   
# Env:   RUNS=5  CONCS="1 32"  N1=2000 (ops at c=1)  NC=4000 (ops at c>1)  MAXSEC=10  GAP=3 (s between rounds)
#        SINK_MODE=serve-sink|serve-close  SINK_PORT=19001 (19002 for serve-close)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-5} CONCS=${CONCS:-"1 32"} N1=${N1:-2000} NC=${NC:-4000} MAXSEC=${MAXSEC:-10} GAP=${GAP:-3}
SINK_MODE=${SINK_MODE:-serve-sink}
SINK_PORT=${SINK_PORT:-$([ "$SINK_MODE" = serve-close ] && echo 19002 || echo 19001)}
load_targets any "$@"
port_open "$SINK_PORT" || { echo "no "$SINK_MODE" on port $SINK_PORT (peers.sh start)" >&2; exit 1; }
tw() { ss -s | sed -n 's/.*timewait \([0-9]*\).*/\1/p'; }
for _ in $(seq 15); do [ "$(tw)" -lt 3000 ] && break; sleep 1; done   # let earlier TIME_WAITs drain (a while)
OUT=$RES/handshake-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tconc\tops_per_s\tp50_us\tp90_us\tp99_us\tmax_us\tslow_ops\terrors\tproxy_cpu_us_per_op\n' >"$OUT"
ALL=("direct=direct@-" "${TARGETS[@]}")
for ((r = 1; r <= RUNS; r++)); do
  for c in $CONCS; do
    N=$NC; [ "$c" = 1 ] && N=$N1
    while read -r s; do
      n=$(target_name "$s") ty=$(target_type "$s") ad=$(target_addr "$s")
      port=direct; [ "$ty" = direct ] || port=$(target_port "$s")
      c0=$(cpu_of "$port")
      res=$($T hs "$ty" "$ad" 127.0.0.1:$SINK_PORT "$N" "$c" "$MAXSEC" 2>/dev/null)
      c1=$(cpu_of "$port")
      read -r ok errs secs rate p50 p90 p99 mx slow <<<"$res"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$n" "$c" "$rate" "$p50" "$p90" "$p99" "$mx" "$slow" "$errs" \
        "$(awk -v a="$c0" -v b="$c1" -v k="$ok" 'BEGIN{if(k>0) printf "%.1f", 1e6*(b-a)/k; else print "NA"}')" >>"$OUT"
      sleep 0.3
    done < <(rotate "$r" "${ALL[@]}")
  done
  [ "$r" -lt "$RUNS" ] && sleep "$GAP"
done
echo "raw: $OUT"
$SUMMARIZE "$OUT" --group conc --ratio ops_per_s,p50_us,p99_us
