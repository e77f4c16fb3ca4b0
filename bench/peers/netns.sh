#!/bin/bash
# Runs a command inside a private network namespace "tarnelbench": a loopback and a TIME_WAIT table
# of its own (tcp_max_tw_buckets=4096 there, so loops of short connections do not fill the
# ephemeral port range), and no route to anything else. Nothing outside the namespace is touched.
# Usage: netns.sh COMMAND [ARGS...]      Remove: ip netns del tarnelbench (after its processes end)
NS=tarnelbench
ip netns list | grep -qw "$NS" || ip netns add "$NS" || exit 1
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" sysctl -q -w net.ipv4.tcp_max_tw_buckets=4096 net.ipv4.tcp_tw_reuse=2
exec ip netns exec "$NS" "$@"
