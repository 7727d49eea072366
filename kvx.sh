#!/usr/bin/env bash
# The one command a new machine needs: installs the Debian packages the build
# uses (make among them, which a minimal image lacks), then runs the make
# target named, for example `./kvx.sh test`. With make present, `make test`
# does the same.
set -euo pipefail
cd "$(dirname "$0")"
if [ $# -eq 0 ]; then
  echo "usage: $0 <make target>...   (test, tsan, release, run, bench, fuzz, setup, clean)" >&2
  exit 2
fi
./scripts/setup.sh
exec make "$@"
