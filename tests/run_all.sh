#!/usr/bin/env bash
# Runs every test of an already configured and built tree (scripts/setup.sh test does both).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
ctest --test-dir build --output-on-failure -j "$(nproc)"
