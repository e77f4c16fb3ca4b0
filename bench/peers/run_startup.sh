#!/bin/bash
# Start-up latency: from posix_spawn to ready, then SIGTERM + reap; rounds interleave the targets.
# Usage: run_startup.sh "NAME@PORT=COMMAND LINE" | "NAME@line=COMMAND LINE" ...
#   @PORT: ready = the first successful TCP connect to 127.0.0.1:PORT (pbench startup polls every
#          1 ms); the command runs in the foreground and listens there. Its floor: c-listener.
#   @line: ready = the first line on the command's standard output (our proxy prints "OK ports"
#          once it listens). Its floor: c-line (a C program that binds, listens and prints a line).
#   Command lines are split on blanks (no quoting).
# Env: RUNS=10  MAXMS=5000
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS=${RUNS:-10} MAXMS=${MAXMS:-5000}
S=("c-listener@29001=$T serve-sink 29001" "c-line@line=$T listen-line" "$@")
OUT=$RES/startup-$(date +%Y%m%d-%H%M%S).tsv
printf 'run\tname\tms\n' >"$OUT"
for ((r = 1; r <= RUNS; r++)); do
  while read -r s; do
    nm=${s%%@*} rest=${s#*@} port=${rest%%=*} cmdline=${rest#*=}
    if [ "$port" = line ]; then
      ms=$($T startup-line "$MAXMS" -- $cmdline)
    else
      if port_open "$port"; then echo "port $port busy, skipping $nm" >&2; continue; fi
      ms=$($T startup "$port" "$MAXMS" -- $cmdline)
    fi
    printf '%s\t%s\t%s\n' "$r" "$nm" "$ms" >>"$OUT"
    sleep 0.2
  done < <(rotate "$r" "${S[@]}")
done
echo "raw: $OUT"
$SUMMARIZE "$OUT"
