#!/usr/bin/env bash
# Sets up (installs what is missing, builds) and runs every test.
# Usage: scripts/test.sh [release|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
bash scripts/setup.sh --all "$preset"
dir=build
[ "$preset" = asan ] && dir=build-asan
[ "$preset" = tsan ] && dir=build-tsan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A test that fails once fails the run: none is retried.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
