#!/usr/bin/env bash
# Builds Brisonel for release and runs every benchmark case against its baseline.
# Usage: bench/run.sh [bench.py options, e.g. --runs 3 --cases B1,B2]
# The inputs (about 3 GiB) are generated once into build/bench-data and kept.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRISONEL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
exec python3 bench/bench.py build/release build/bench-data "$@"
