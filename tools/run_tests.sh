#!/usr/bin/env bash
# Builds Brisonel and runs every test: in a plain build, in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the end-to-end tests again under valgrind, a short fuzz run and
# a formatting check. Warnings fail the build. Each part that can't run here says so, and the
# last line says whether everything passed, on every path.
# Usage: tools/run_tests.sh   (from the repository's top folder; build trees go to build/)
# Run as root on Debian, it installs what is missing (BRISONEL_NO_INSTALL=1: never).
set -Eeuo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
skipped=()

trap 'echo "run_tests: FAILED (see above)"' ERR

# Installs Debian packages where that is allowed: as root, with apt-get, and without
# BRISONEL_NO_INSTALL=1.
may_install() { [ "${BRISONEL_NO_INSTALL:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; }

# What the tests need, each as "check:package": a command, or a header under /usr/include.
required=(cmake:cmake g++:g++ python3:python3 /usr/include/gtest/gtest.h:libgtest-dev
  /usr/include/zlib.h:zlib1g-dev /usr/include/bzlib.h:libbz2-dev /usr/include/lzma.h:liblzma-dev
  /usr/include/expat.h:libexpat1-dev groff:groff-base dpkg-shlibdeps:dpkg-dev)
have() { case $1 in /*) [ -e "$1" ] ;; *) command -v "$1" >/dev/null ;; esac; }
missing() {
  local item
  for item in "$@"; do have "${item%%:*}" || echo "${item##*:}"; done
}
need=($(missing "${required[@]}" lintian:lintian))
if [ ${#need[@]} -gt 0 ] && may_install; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}"
fi
# Checked before anything is built: each tool still missing is named, with what installs it.
still=()
for item in "${required[@]}"; do
  if ! have "${item%%:*}"; then
    echo "run_tests: ${item%%:*} is missing (Debian: apt-get install ${item##*:})"
    still+=("${item##*:}")
  fi
done
if [ ${#still[@]} -gt 0 ]; then
  echo "run_tests: FAILED: the tests need ${still[*]}"
  trap - ERR
  exit 1
fi
if ! have lintian; then
  echo "run_tests: the package's lintian checks are skipped: lintian is not installed"
  skipped+=(lintian)
fi
# Independent oracles: ffmpeg decodes the same codec data, hfsutils writes HFS images,
# sndfile-info reads the loops of WAV files back. Without
# them those comparisons are skipped.
for oracle in ffmpeg:ffmpeg hformat:hfsutils fls:sleuthkit dmg2img:dmg2img sndfile-info:sndfile-programs; do
  cmd=${oracle%%:*} package=${oracle##*:}
  if ! command -v "$cmd" >/dev/null && may_install; then
    apt-get install -y -qq "$package" >/dev/null 2>&1 || echo "run_tests: could not install $package"
  fi
  if ! command -v "$cmd" >/dev/null; then
    echo "run_tests: the comparisons with $package are skipped: $package is not installed"
    skipped+=("$package")
  fi
done

run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build/tests
run build/tests-sanitized -DBRISONEL_SANITIZE=ON

# Once more as a 32-bit program, where long and pointers are 32 bits wide: the tool and all its
# tests, with GoogleTest built for it from Debian's packaged sources and the i386 zlib,
# libbz2, liblzma and libexpat.
m32_works() {
  printf '#include <bzlib.h>\n#include <expat.h>\n#include <lzma.h>\n#include <zlib.h>\nint main() { return !zlibVersion() || !BZ2_bzlibVersion() || !XML_ExpatVersion() || !lzma_version_string(); }\n' |
    g++ -m32 -x c++ - -lz -lbz2 -lexpat -llzma -o /dev/null 2>/dev/null
}
if [ "$(uname -m)" = x86_64 ] && ! m32_works && may_install; then
  { dpkg --add-architecture i386 && apt-get update -qq &&
    apt-get install -y -qq g++-multilib zlib1g-dev:i386 libbz2-dev:i386 liblzma-dev:i386 \
      libexpat1-dev:i386; } >/dev/null 2>&1 ||
    echo "run_tests: could not install g++-multilib and the i386 zlib, libbz2, liblzma and libexpat"
fi
if m32_works && [ -f /usr/src/googletest/CMakeLists.txt ]; then
  gtest32=$PWD/build/gtest32
  cmake -S /usr/src/googletest -B "$gtest32" -DCMAKE_CXX_FLAGS=-m32 -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$gtest32/install" >/dev/null
  cmake --build "$gtest32" -j "$jobs" >/dev/null
  cmake --install "$gtest32" >/dev/null
  # pkg-config, which CMake's search for libexpat asks first, must name the i386 libraries.
  PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig \
    run build/tests-32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_PREFIX_PATH="$gtest32/install" \
    -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu -DBRISONEL_PACKAGE_TEST=OFF
else
  echo "run_tests: skipped the 32-bit build: g++ -m32 (g++-multilib, i386 zlib, libbz2, liblzma and libexpat) or GoogleTest's sources are missing"
  skipped+=(32-bit)
fi

# The end-to-end tests once more with the tool under valgrind's memcheck, each test a process
# of its own, in parallel.
if command -v valgrind >/dev/null; then
  BRISONEL_VALGRIND=1 ctest --test-dir build/tests --output-on-failure -j "$jobs" \
    -R 'EndToEnd|^Faults\.|^Containers\.'
else
  echo "run_tests: skipped the valgrind run: valgrind is not installed"
  skipped+=(valgrind)
fi

# A short fuzz run of each target (clang's libFuzzer), from seeds made by the fixture kit.
if command -v clang++ >/dev/null; then
  CXX=clang++ cmake -S . -B build/fuzz -DBRISONEL_FUZZ=ON -DBRISONEL_TESTS=OFF \
    -DBRISONEL_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build build/fuzz -j "$jobs"
  fuzz=$PWD/build/fuzz
  rm -rf "$fuzz/corpus" "$fuzz/artifacts"
  mkdir -p "$fuzz/corpus/fork" "$fuzz/corpus/names" "$fuzz/corpus/image" "$fuzz/artifacts"
  "$fuzz/make_seeds" "$fuzz/corpus/fork" "$fuzz/corpus/names" "$fuzz/corpus/image"
  # Every input in bounded memory: no allocation above 64 MiB (for the fork target 80: a
  # compressed resource may declare up to 64 MiB, held with its pad byte), and the whole
  # process (the sanitizer's shadow and quarantine, kept small, and the fuzzer's own corpus
  # included) within 64 MiB for the name target, 192 for the fork target (its corpus holds
  # disk images, and a resource may decompress to 64 MiB) and 128 for the image target
  # (images of up to 2 MiB, as large as the hostile ones that once took gigabytes).
  export ASAN_OPTIONS=quarantine_size_mb=4:thread_local_quarantine_size_kb=64
  # The three targets run at once; each is then checked in turn.
  pids=()
  for target in fork names image; do
    max_len=262144 rss=64 malloc=64
    [ "$target" = fork ] && rss=192 malloc=80
    [ "$target" = image ] && max_len=2097152 rss=128
    "$fuzz/fuzz_$target" -max_total_time="${FUZZ_SECONDS:-60}" -runs="${FUZZ_RUNS:-200000}" \
      -timeout=30 -rss_limit_mb="$rss" -malloc_limit_mb="$malloc" -max_len="$max_len" \
      -artifact_prefix="$fuzz/artifacts/$target-" \
      -print_final_stats=1 "$fuzz/corpus/$target" tests/fuzz_regressions 2>"$fuzz/fuzz_$target.log" &
    pids+=($!)
  done
  k=0
  for target in fork names image; do
    wait "${pids[$k]}" || { tail -40 "$fuzz/fuzz_$target.log"; false; }
    k=$((k + 1))
    grep -E '^stat::number_of_executed_units' "$fuzz/fuzz_$target.log" | sed "s/^/fuzz_$target: /"
  done
else
  echo "run_tests: skipped the fuzz run: clang++ (libFuzzer) is not installed"
  skipped+=(fuzz)
fi

# The sources stay as clang-format lays them out.
if command -v clang-format >/dev/null; then
  clang-format --dry-run -Werror src/*.cpp src/*.h tests/*.cpp tests/*.h testkit/*.cpp \
    testkit/*.h fuzz/*.cpp bench/*.cpp tools/*.cpp
  echo "run_tests: formatting checked"
else
  echo "run_tests: skipped the formatting check: clang-format is not installed"
  skipped+=(format)
fi

if [ ${#skipped[@]} -eq 0 ]; then
  echo "run_tests: PASSED, every part ran"
else
  echo "run_tests: PASSED, except the parts skipped above (${skipped[*]})"
fi
