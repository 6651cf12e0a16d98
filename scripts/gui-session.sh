#!/usr/bin/env bash
# Runs a command in the session the GUI tests need: a virtual display, a private session bus that
# inherits it, and the desktop portal already started. Usage: scripts/gui-session.sh COMMAND [ARG...]
# e.g. scripts/gui-session.sh ctest --test-dir build -L gui --output-on-failure
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
# Without a GPU, WebKit composites through Mesa's software GL, whose shader compiler crashes the
# web process now and then when several of its threads compile at once; the pages then render on
# the CPU, which is all a virtual display offers anyway.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# The session bus inherits the display, so services it starts for the GUI tests can use it.
# The desktop portal is started before the command: GTK asks for it when an application starts,
# and a portal still starting then can hold that start for D-Bus's 25-second time-out.
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  dbus-send --session --print-reply --reply-timeout=60000 --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true
  exec "$@"' warm-portal "$@"
