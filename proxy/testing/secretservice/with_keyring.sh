#!/bin/sh
# Runs a program against a real Secret Service of its own: a private session
# bus (dbus-run-session) with gnome-keyring's secrets component, in a fresh
# home directory that is removed afterwards. The login collection is created
# and unlocked with a non-empty password, so the "default" alias resolves.
#
# usage: with_keyring.sh <program> [args...]
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/.local/share"
HOME=$home XDG_DATA_HOME=$home/.local/share \
  dbus-run-session -- sh -c '
    printf %s qv-test-password |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    # Wait (up to 10 s) until the daemon owns the service name.
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
      i=$((i + 1))
      if [ "$i" -ge 100 ]; then echo "with_keyring: no Secret Service" >&2; kill "$keyring"; exit 1; fi
      sleep 0.1
    done
    "$@"
    rc=$?
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    exit $rc
  ' sh "$@"
