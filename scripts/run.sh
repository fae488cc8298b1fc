#!/bin/sh
# Builds the programs and runs tempcomp_get once in a private IPC namespace: it creates
# its own zero-filled segments there, and they vanish with the namespace.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tempcomp_get tempcomp_set >/dev/null
exec tests/isolate.sh build/bin/tempcomp_get
