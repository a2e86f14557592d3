#!/bin/sh
# Runs a command on a private LAN behind a real UPnP gateway.
#
#   gateway.sh COMMAND [ARG...]
#
#   client                  gateway                      outside
#   eth0 192.168.77.2 ----- lan0 192.168.77.1
#                           wan0 11.0.0.1 -------------- eth0 11.0.0.2
#
# None of the three has a link to the machine's own network. The command runs in "client", and can
# reach the others with `ip netns exec`. The gateway refuses external ports 7000 to 7099.
set -eu
root=$(dirname "$0")/../..
[ -n "${KELO_ISOLATED-}" ] || exec "$root/tools/isolate.sh" "$0" "$@"

# `./run test` unpacks it there.
miniupnpd=$root/build/miniupnpd/usr/sbin/miniupnpd
log=/run/gateway.log
trap 'echo "$0: set-up failed" >&2; cat $log >&2; exit 125' EXIT

# A private /run holds the names of the namespaces.
mount -t tmpfs tmpfs /run
# With no syslog socket to write to, the daemon writes every line to the console as well, which is
# slow and shared by all the gateways on the machine: under a test suite, answers came late.
mount --bind /dev/null /dev/console
for name in client gateway outside; do
  ip netns add $name
  ip -n $name link set lo up
done

bring_up() { # namespace interface address
  ip -n "$1" address add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
}
ip -n gateway link add lan0 type veth peer name eth0 netns client
ip -n gateway link add wan0 type veth peer name eth0 netns outside
bring_up client eth0 192.168.77.2
bring_up gateway lan0 192.168.77.1
# miniupnpd does not forward from a private or documentation address.
bring_up gateway wan0 11.0.0.1
bring_up outside eth0 11.0.0.2
ip -n client route add default via 192.168.77.1

ip netns exec gateway sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
ip netns exec gateway nft -f - <<EOF
table inet filter {
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain prerouting {
    type nat hook prerouting priority -100
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100
    oifname "wan0" masquerade
  }
}
EOF

cat > /run/gateway.conf <<EOF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
ipv6_disable=yes
secure_mode=yes
uuid=00000000-0000-4000-8000-000000000001
deny 7000-7099 0.0.0.0/0 0-65535
EOF
ip netns exec gateway "$miniupnpd" -d -f /run/gateway.conf -P /run/gateway.pid > $log 2>&1 &
daemon=$!

ready() {
  ip netns exec gateway ss -Hlun 'sport = 1900' | grep -q . &&
    ip -n client link show eth0 | grep -q 'state UP' &&
    ip -n gateway link show lan0 | grep -q 'state UP' &&
    ip -n gateway link show wan0 | grep -q 'state UP'
}
until ready; do
  kill -0 $daemon
  sleep 0.02
done

trap - EXIT
ip netns exec client "$@"
