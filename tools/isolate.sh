#!/bin/sh
# Runs a command where it can reach nothing but itself.
#
#   isolate.sh COMMAND [ARG...]
#
# Every stream searches for a gateway and may send multicast, so tests and the demo get a network
# namespace with only a loopback interface. Every process in it ends with the command, which has
# KELO_TIME_LIMIT seconds (300 by default). Root is not needed.
#
# Exit status: the command's; 124 on time-out; 125 if the set-up failed.
set -eu
PATH=$PATH:/usr/sbin:/sbin

if [ "${1-}" != --inside ]; then
  isolate="unshare --map-root-user --net --pid --kill-child --mount-proc"
  if ! $isolate true; then
    echo "$0: this machine does not allow user and network namespaces, which Kelo's tests and" \
      "demo need so that nothing they send can leave it. In a container, allow unshare(2);" \
      "elsewhere see the sysctls user.max_user_namespaces and kernel.unprivileged_userns_clone." >&2
    exit 125
  fi
  # unshare ignores SIGTERM, so its life is tied to this shell's instead.
  # shellcheck disable=SC2086
  setpriv --pdeathsig KILL $isolate sh "$0" --inside "$@"
  exit
fi
shift
[ $$ -eq 1 ] || exit 125

# A route for multicast only: a default route would hide a socket that is bound wrongly.
ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 || exit 125
export KELO_ISOLATED=1
timeout --foreground --kill-after=5 "${KELO_TIME_LIMIT:-300}" "$@"
