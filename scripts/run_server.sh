#!/bin/sh
# Prepares the local run root from the templates (existing files kept) and
# runs the release server in the foreground. PORT=n overrides the port.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/release/server/main/kvxAdapaterServer"
root="$top/build/run"
dir="$root/DevSvr"
mkdir -p "$dir/var/errorLog" "$dir/var/pids"
for f in kvxSvr.cfg devSvr.cfg; do
  if [ ! -e "$dir/var/$f" ]; then
    cp "$top/server/runroot/var/$f" "$dir/var/$f"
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
