#!/bin/bash
# Load: N CONNECT tunnels and N SOCKS5 sessions (CONC at a time; connect, handshake, close) and
# N plain GETs (ab, CONC at a time) through one proxy process, then its errors, descriptors and
# resident size before and after (descriptors waited for up to 10 s to come back).
# Usage: run_load.sh NAME=HTTP_PORT:SOCKS_PORT ...
# Env:   N=10000  CONC=200  SINK_PORT=19001  ORIGIN=127.0.0.1:18080
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${N:-10000} CONC=${CONC:-200} SINK_PORT=${SINK_PORT:-19001} ORIGIN=${ORIGIN:-127.0.0.1:18080}
OUT=$RES/load-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tops\terrors\tfds_before\tfds_after\trss_kib_before\trss_kib_after\tsecs\n' >"$OUT"
pid_of() { ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2; }
fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
for a in "$@"; do
  n=${a%%=*} ports=${a#*=} hp=${ports%%:*} sp=${ports##*:}
  pid=$(pid_of "$hp")
  f0=$(fds "$pid") r0=$(rss "$pid") t0=$(date +%s.%N)
  e1=$($T hs http 127.0.0.1:$hp 127.0.0.1:$SINK_PORT "$N" "$CONC" 60 | awk '{print $2 + ('"$N"' - $1 - $2)}')
  e2=$($T hs socks5 127.0.0.1:$sp 127.0.0.1:$SINK_PORT "$N" "$CONC" 60 | awk '{print $2 + ('"$N"' - $1 - $2)}')
  o=$(timeout 120 ab -q -s 10 -X 127.0.0.1:$hp -n "$N" -c "$CONC" "http://$ORIGIN/" 2>&1)
  e3=$(awk '/^Failed requests/{f=$3} /^Complete requests/{c=$3} /^Non-2xx/{x=$3} END{print f + x + ('"$N"' - c)}' <<<"$o")
  t1=$(date +%s.%N)
  for _ in $(seq 200); do [ "$(fds "$pid")" -le "$f0" ] && break; sleep 0.05; done
  printf '1\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$((3 * N))" "$((e1 + e2 + e3))" "$f0" "$(fds "$pid")" "$r0" "$(rss "$pid")" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}')" >>"$OUT"
done
echo "raw: $OUT"
column -t "$OUT"
