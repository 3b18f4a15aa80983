#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then the non-window unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
scripts/build.sh build
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600)
scripts/build.sh build-asan -DTAVRIX_SANITIZE=ON -DTAVRIX_GUI=OFF -DTAVRIX_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600 -L unit)
