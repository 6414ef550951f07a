#!/bin/sh
# Runs a command in private network and IPC namespaces when the machine allows
# it, so that system tests can use the fixed ports (8888, 9000, ...) and the
# event queue key 1234 side by side without colliding with each other or with
# anything on the host. Falls back to running the command as it is.
if [ "${APPLIANCE_NO_UNSHARE:-}" != 1 ] && unshare --net --ipc true 2>/dev/null; then
  exec unshare --net --ipc sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
fi
exec "$@"
