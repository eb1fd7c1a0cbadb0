#!/usr/bin/env bash
# Five cold starts of the desktop program's frame under Xvfb on the demo workspace.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
program=$(cd "$build" && pwd)/bench/app/app_first_frame
[ -x "$program" ] || { echo "no $program"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
workspace=$("$build/scripts/demo/corvantile-demo" "$scratch/demo" "$root/resources/Payload/workspace-template")
# Outside a bundle the program takes its payload from Resources in the working directory.
mkdir -p "$scratch/work"
cp -r "$build/Corvantile.app/Contents/Resources/Payload" "$scratch/work/Resources"
for run in 1 2 3 4 5; do
  (cd "$scratch/work" && \
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$program" "$workspace")
done
# The workbench's refresh on the large workspace of the store benchmarks, which
# the program makes itself; offscreen, as it paints nothing.
refresh=$(cd "$build" && pwd)/bench/app/app_workbench_refresh
if [ -x "$refresh" ]; then
  (cd "$scratch" && HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    QT_QPA_PLATFORM=offscreen "$refresh")
fi
# The workbench in the real window on generated workspaces of growing size
# (as many customers as notes); NOTES overrides the sizes.
window=$(cd "$build" && pwd)/bench/app/app_workbench_window
if [ -x "$window" ]; then
  for notes in ${NOTES:-0 500 1000 2000 3000}; do
    (cd "$scratch/work" && rm -rf "$scratch/home" "$scratch/data" && \
      HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
      QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$window" "$notes" "${MEMORY_ROUNDS:-100}")
  done
fi
# The review sheet opening with as many customers as the workbench had notes.
sheet=$(cd "$build" && pwd)/bench/app/app_sheet_open
if [ -x "$sheet" ]; then
  for customers in ${CUSTOMERS:-500 1000 2000 3000}; do
    echo "== sheet, $customers customers"
    (cd "$scratch" && rm -rf "$scratch/home" "$scratch/data" && \
      HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
      QT_QPA_PLATFORM=offscreen "$sheet" "$customers")
  done
fi
# The UI thread while the search index of the ten-year workspace is built.
indexing=$(cd "$build" && pwd)/bench/app/app_search_indexing
if [ -x "$indexing" ] && [ -z "${SKIP_SEARCH:-}" ]; then
  (cd "$scratch" && rm -rf "$scratch/home" "$scratch/data" && \
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$indexing")
fi
