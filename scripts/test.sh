#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then runs them all again under
# AddressSanitizer and UndefinedBehaviorSanitizer: the non-window unit tests with leak
# detection, the window tests without it (the GUI libraries keep caches until exit).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
scripts/build.sh build
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600)
scripts/build.sh build-asan -DTAVRIX_SANITIZE=ON -DTAVRIX_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600 -L unit)
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 900 -LE unit)
