#!/bin/sh
# Runs a command inside a private D-Bus session whose secret service is a fresh
# gnome-keyring with a throw-away login keyring, so tests never touch the
# keyring of whoever runs them. Works without a desktop, as root and without a
# terminal: there is no display (an unlock prompt fails at once) and the keyring
# is created unlocked from a fixed password.
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 command [argument...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is missing (scripts/install-deps installs it)" >&2
        exit 1
    fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/corvantile-keyring-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/data" "$dir/runtime"
chmod 700 "$dir/runtime"
export XDG_DATA_HOME="$dir/data"
export XDG_RUNTIME_DIR="$dir/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- sh -c '
    printf %s corvantile-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 10 org.freedesktop.secrets || { echo "secret service did not start" >&2; exit 1; }
    "$@"
' sh "$@"
