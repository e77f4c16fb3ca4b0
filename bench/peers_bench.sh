#!/bin/bash
# Our proxy-only mode beside the Debian peers (tinyproxy, squid, microsocks, dante, a socat relay)
# and minimal C floors, in one run, in a private network namespace. Needs root (apt-get, ip netns).
#
#   bench/peers_bench.sh [--old PATH] [PATH/TO/tarnelsandbox]     (default build/linux/sandbox/tarnelsandbox)
#
# Installs what is missing (apt-get; the packages' own services are kept stopped and disabled:
# every peer runs as a private copy on the namespace's loopback), builds the C tools into
# build/peers-bench/bin, and runs bench/peers/run_all.sh in the namespace. QUICK=1: one round,
# small counts (for trying the scripts). The report (the table at its end) and the raw TSVs go
# to build/peers-bench/results/<time>/. About 15 minutes on 2 shared cores.
set -eu
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
OLD=
[ "${1:-}" = --old ] && { OLD=$(realpath "$2"); shift 2; }
SANDBOX=$(realpath "${1:-$ROOT/build/linux/sandbox/tarnelsandbox}")
[ -x "$SANDBOX" ] || { echo "no binary at $SANDBOX" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (apt-get, ip netns)" >&2; exit 1; }

PKGS="tinyproxy squid microsocks dante-server nginx-light apache2-utils nghttp2-client libnghttp2-dev socat gcc libc6-dev iproute2 python3"
SERVICES="tinyproxy squid danted nginx"
missing=$(for p in $PKGS; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || echo "$p"; done)
if [ -n "$missing" ]; then
  # Keep the packages' services from starting during the install.
  guard=
  [ -e /usr/sbin/policy-rc.d ] || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; guard=1; }
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
  [ -n "$guard" ] && rm -f /usr/sbin/policy-rc.d
fi
# The system copies stay down: stopped and kept from starting at boot.
for s in $SERVICES; do
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$s" >/dev/null 2>&1 || true
  elif command -v service >/dev/null && service "$s" status >/dev/null 2>&1; then
    service "$s" stop >/dev/null 2>&1 || true
  fi
done

OUT=$ROOT/build/peers-bench
mkdir -p "$OUT/bin"
for t in pbench relay floorproxy; do
  gcc -O2 -Wall -pthread -o "$OUT/bin/$t" "$HERE/peers/tools/$t.c"
done
gcc -O2 -Wall -o "$OUT/bin/h2tunnel" "$HERE/peers/tools/h2tunnel.c" -lnghttp2
export PEERS_OUT=$OUT PEERS_RESULTS=$OUT/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$PEERS_RESULTS"
OLD=$OLD "$HERE/peers/netns.sh" "$HERE/peers/run_all.sh" "$SANDBOX"
ip netns del tarnelbench 2>/dev/null || true
echo "report: $PEERS_RESULTS/report.md"
