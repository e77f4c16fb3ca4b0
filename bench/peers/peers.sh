#!/bin/bash
# Start/stop the peer proxies, the floors and the helper servers of the bench, each with a private
# configuration listening on 127.0.0.1 only (run inside ./netns.sh: a loopback of its own).
#   peers.sh start NAME...   (default: all)   start in background (own session), pid in run/NAME.pid
#   peers.sh stop  NAME...   (default: all)   SIGTERM the recorded pid (by pid only), SIGKILL after 3 s
#   peers.sh cmd   NAME PORT                  print the foreground command line for NAME on PORT
#   peers.sh targets                          print the targets of the proxies and floors
# NAMEs: origin (nginx 18080), stream (19000), sink (19001),
#        tinyproxy (18888), squid (13128), microsocks (11080), danted (11081),
#        socatrelay (19100: plain TCP relay to the stream source, one userspace hop),
#        relay (19200: C copy relay), splicerelay (19201: C splice relay),
#        floorproxy (19202: C epoll CONNECT/SOCKS5 acceptor and GET forwarder)
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
R=$OUTDIR/run
C=$OUTDIR/conf
mkdir -p "$R" "$C"
chmod 1777 "$R"

declare -A PORT=([origin]=18080 [stream]=19000 [sink]=19001 [tinyproxy]=18888 [squid]=13128
                 [microsocks]=11080 [danted]=11081 [socatrelay]=19100 [relay]=19200
                 [splicerelay]=19201 [floorproxy]=19202)
HELPERS="origin stream sink"
PROXIES="tinyproxy squid microsocks danted socatrelay relay splicerelay floorproxy"
ALL="$HELPERS $PROXIES"

gen_conf() { # NAME PORT -> writes config
  local n=$1 p=$2
  case $n in
  tinyproxy) cat >"$C/tinyproxy-$p.conf" <<EOT
User nobody
Group nogroup
Port $p
Listen 127.0.0.1
Timeout 600
LogFile "/dev/null"
LogLevel Critical
MaxClients 4000
Allow 127.0.0.1
EOT
  ;;
  squid) cat >"$C/squid-$p.conf" <<EOT
http_port 127.0.0.1:$p
acl lo src 127.0.0.0/8
http_access allow lo
http_access deny all
cache deny all
access_log none
cache_store_log none
cache_log $R/squid-cache-$p.log
logfile_rotate 0
pid_filename none
pinger_enable off
netdb_filename none
icp_port 0
htcp_port 0
max_filedescriptors 8192
workers 1
shutdown_lifetime 0 seconds
cache_effective_user proxy
coredump_dir $R
EOT
  ;;
  # external 127.0.0.2: danted binds its outgoing socket to <external>:0 before connect; a source
  # address of its own keeps it to its own TIME_WAITs in set-up loops.
  danted) cat >"$C/danted-$p.conf" <<EOT
logoutput: stderr
internal: 127.0.0.1 port = $p
external: 127.0.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
EOT
  ;;
  origin) local body; body=$(printf 'x%.0s' $(seq 100))
    cat >"$C/nginx-$p.conf" <<EOT
worker_processes 1;
pid $R/nginx-$p.pid;
error_log $R/nginx-error-$p.log crit;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$p;
    location / { default_type text/plain; return 200 "$body"; }
  }
}
EOT
  ;;
  esac
}

cmd() { # NAME PORT -> foreground command line
  local n=$1 p=$2
  gen_conf "$n" "$p"
  case $n in
  tinyproxy)   echo "/usr/bin/tinyproxy -d -c $C/tinyproxy-$p.conf" ;;
  squid)       echo "/usr/sbin/squid -N -f $C/squid-$p.conf" ;;
  microsocks)  echo "/usr/bin/microsocks -i 127.0.0.1 -p $p" ;;
  danted)      echo "/usr/sbin/danted -f $C/danted-$p.conf" ;;
  origin)      echo "/usr/sbin/nginx -c $C/nginx-$p.conf" ;;
  stream)      echo "$T serve-stream $p" ;;
  sink)        echo "$T serve-sink $p" ;;
  socatrelay)  echo "/usr/bin/socat -b 65536 TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr,fork,backlog=4096 TCP:127.0.0.1:${PORT[stream]}" ;;
  relay)       echo "$BIN/relay copy $p" ;;
  splicerelay) echo "$BIN/relay splice $p" ;;
  floorproxy)  echo "$BIN/floorproxy $p" ;;
  *) echo "unknown peer $n" >&2; return 1 ;;
  esac
}

wait_port() { # PORT: wait up to 10 s for a listener
  for _ in $(seq 1000); do port_open "$1" && return 0; sleep 0.01; done
  return 1
}

start() {
  local n=$1 p=${PORT[$1]}
  if [ -f "$R/$n.pid" ] && kill -0 "$(cat "$R/$n.pid")" 2>/dev/null; then echo "$n already running"; return 0; fi
  local c; c=$(cmd "$n" "$p") || return 1
  # own session so that forked workers can be found; no output kept
  setsid $c </dev/null >/dev/null 2>&1 &
  echo $! >"$R/$n.pid"
  if wait_port "$p"; then echo "$n started pid $(cat "$R/$n.pid") port $p"; else echo "$n FAILED to listen on $p" >&2; return 1; fi
}

stop() {
  local n=$1 f=$R/$1.pid
  [ -f "$f" ] || return 0
  local pid; pid=$(cat "$f")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    echo "$n stopped (pid $pid)"
  fi
  rm -f "$f"
}

sub=${1:-}; shift || true
case $sub in
  start) for n in ${@:-$ALL}; do start "$n"; done ;;
  stop)  for n in ${@:-$ALL}; do stop "$n"; done ;;
  cmd)   cmd "$1" "$2" ;;
  targets) cat <<EOT
tinyproxy=http@127.0.0.1:${PORT[tinyproxy]}
squid=http@127.0.0.1:${PORT[squid]}
microsocks=socks5@127.0.0.1:${PORT[microsocks]}
dante=socks5@127.0.0.1:${PORT[danted]}
socat=relay@127.0.0.1:${PORT[socatrelay]}
relay-http=http@127.0.0.1:${PORT[relay]}
relay-socks=socks5@127.0.0.1:${PORT[relay]}
splice-http=http@127.0.0.1:${PORT[splicerelay]}
splice-socks=socks5@127.0.0.1:${PORT[splicerelay]}
floor-http=http@127.0.0.1:${PORT[floorproxy]}
floor-socks=socks5@127.0.0.1:${PORT[floorproxy]}
EOT
  ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
