#!/usr/bin/env bash
# Builds Brisonel and runs every test twice: in a plain build, and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Warnings fail the build.
# Usage: tools/run_tests.sh   (from the repository's top folder; build trees go to build/)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# A fresh machine of ours has these; install them where they are missing and we may.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}"
fi

run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build/tests
run build/tests-sanitized -DBRISONEL_SANITIZE=ON
