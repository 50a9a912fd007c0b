#!/usr/bin/env bash
# Builds the x64 preset and runs the main program, forwarding all arguments.
# Setup and build output go to stderr so that stdout is the program's own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

./scripts/setup.sh >&2
cmake --preset x64 >&2
cmake --build --preset x64 >&2

if [[ -x build/x64/tools/vy3310sim ]]; then
  exec build/x64/tools/vy3310sim run "$@"
elif [[ -x build/x64/tools/vy3310demo ]]; then
  exec build/x64/tools/vy3310demo "$@"
else
  echo "nothing to run yet"
  exit 0
fi
