#!/usr/bin/env bash
# Builds the x64 preset and runs `vy3310sim run`, forwarding all arguments (./run.sh --help lists them).
# Setup and build output go to stderr so that stdout is the program's own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

./scripts/setup.sh >&2
cmake --preset x64 >&2
cmake --build --preset x64 >&2

exec build/x64/tools/vy3310sim run "$@"
