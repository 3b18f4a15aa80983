#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tavrix (settings go to ./reg.xml).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
exec build/app/tavrix "$@"
