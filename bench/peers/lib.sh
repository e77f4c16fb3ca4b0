# Common helpers of the run_*.sh scripts (sourced).
# A target is written  NAME=TYPE@HOST:PORT  with TYPE http (HTTP proxy with CONNECT), socks5, or
# relay (a plain TCP forwarder already pointed at the stream source).
# The process(es) whose CPU and memory are read are found from the listening port (plus descendants).
D="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$D/../.." && pwd)"
OUTDIR=${PEERS_OUT:-$ROOT/build/peers-bench}   # binaries, configs, pid files, results
BIN=$OUTDIR/bin
T=$BIN/pbench
PSTAT=$D/tools/pstat.py
SUMMARIZE=$D/tools/summarize.py
RES=${PEERS_RESULTS:-$OUTDIR/results}
mkdir -p "$RES"
ulimit -n 20000 2>/dev/null

# fill TARGETS from the arguments; optional filter by type (http|socks5|relay|any)
load_targets() {
  local want=$1; shift
  TARGETS=()
  local s
  for s in "$@"; do
    local ty=${s#*=}; ty=${ty%@*}
    if [ "$want" = any ] || [ "$want" = "$ty" ]; then TARGETS+=("$s"); fi
  done
}
target_name() { echo "${1%%=*}"; }
target_type() { local t=${1#*=}; echo "${t%@*}"; }
target_addr() { echo "${1#*@}"; }
target_port() { echo "${1##*:}"; }

# rotate: print args starting at offset $1 (so the order changes every round)
rotate() {
  local k=$1; shift
  local a=("$@") n=$# i
  for ((i = 0; i < n; i++)); do echo "${a[$(((i + k) % n))]}"; done
}

port_open() { (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; }

# proxy cpu seconds (sum over its processes), or 0 for direct
cpu_of() { [ "$1" = direct ] && { echo 0; return; }; $PSTAT "$1" | cut -d' ' -f1; }
