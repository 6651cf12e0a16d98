#!/bin/bash
# Runs a command on a private session bus with its own unlocked keyring daemon.
# Usage: dbus-run-session -- with_keyring.sh <command...>
set -eu
work=$(mktemp -d)
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/home/.local/share
export XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
out=$(echo -n 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets)
eval "$(echo "$out" | grep '^GNOME_KEYRING_PID=' || true)"
daemon_pid=${GNOME_KEYRING_PID:-}
gdbus wait --session --timeout 5 org.freedesktop.secrets
if [ -z "$daemon_pid" ]; then
  daemon_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | awk '{print $2}' | tr -dc '0-9')
fi
"$@"
