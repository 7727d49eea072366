#!/bin/sh
# Prepares the local run root from the templates in server/runroot (files
# already there are kept, so local edits survive) and runs the release server
# in the foreground. PORT=n overrides the port.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/release/server/main/kvxAdapaterServer"
root="$top/build/run"
dir="$root/DevSvr"
templates="$top/server/runroot"
mkdir -p "$dir/var/errorLog" "$dir/var/pids"
# Every template file (the settings and the per-family mapping files) that
# the run root lacks; the placeholders that only keep empty folders stay out.
(cd "$templates" && find . -type f ! -name .keep) | while IFS= read -r f; do
  if [ ! -e "$dir/$f" ]; then
    mkdir -p "$dir/$(dirname "$f")"
    cp "$templates/$f" "$dir/$f"
  fi
done
chmod 0600 "$dir/var/devSvr.cfg"
cd "$dir"
export BVROOT="$root"
export __GDB__="${__GDB__-1}"
if [ -n "${PORT:-}" ]; then
  exec "$bin" "$PORT"
fi
exec "$bin"
