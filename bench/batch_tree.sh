#!/usr/bin/env bash
# Signs a copy of real system trees with brimor-batch, timestamps on (the
# local test authority), at several numbers of jobs, then verifies each
# copy: every run must finish, every ELF file and package found must be
# signed, passed by with a reason, or reported as a hard link of one that
# was, and every signed file must verify.
# Run by hand; over /usr/bin and /usr/lib it takes many minutes.
# Usage: bench/batch_tree.sh [--jobs "1 2 4"] [DIR...]
#   DIR...     the trees to copy (default /usr/bin /usr/lib); each is copied
#              with `cp -a`, so that its hard links stay hard links
#   --jobs L   the numbers of jobs to run with, one run each (default "1 2 4")
# Prints, for each run, the files found, signed, skipped, failed and hard
# links, the seconds signing and verifying took, and the verdicts.
set -euo pipefail
export LC_ALL=C
jobs_list="1 2 4"
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs_list="${2:?--jobs needs a list}"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    /*) dirs+=("$1"); shift ;;
    *) dirs+=("$PWD/$1"); shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=(/usr/bin /usr/lib)
cd "$(dirname "$0")/.."
top="$(pwd)"
batch="$top/build/src/cmd/brimor-batch/brimor-batch"
. scripts/session.sh
require_built "$batch" "$fixtures/pki/brimor-demo-pki" "$fixtures/tsa/brimor-test-tsa"
make_work brimor-batch-tree
"$fixtures/pki/brimor-demo-pki" "$work/pki" > /dev/null
start_tsa
use_test_pki

# The count of one outcome in a report's summary line.
count() { grep -o "\"$1\":[0-9]*" "$2" | tail -1 | cut -d: -f2; }

status=0
for jobs in $jobs_list; do
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  for dir in "${dirs[@]}"; do cp -a "$dir" "$tree/"; done
  start=$(date +%s.%N)
  "$batch" sign --cert "$work/pki/signer.crt" --key "$work/pki/signer.key" --jobs "$jobs" --no-progress \
    --report "$work/sign.jsonl" "$tree" > /dev/null 2> "$work/sign.err" || true
  signed_at=$(date +%s.%N)
  "$batch" verify --jobs "$jobs" --no-progress --report "$work/verify.jsonl" "$tree" > /dev/null 2> "$work/verify.err" || true
  verified_at=$(date +%s.%N)
  links=$(grep -c '"link_of":"' "$work/sign.jsonl" || true)
  printf 'jobs %s: %s files: %s signed (%s of them hard links), %s skipped, %s failed; sign %.1f s, verify %.1f s: %s verified, %s unsigned, %s failed\n' \
    "$jobs" "$(count files "$work/sign.jsonl")" "$(count signed "$work/sign.jsonl")" "$links" \
    "$(count skipped "$work/sign.jsonl")" "$(count failed "$work/sign.jsonl")" \
    "$(awk "BEGIN { print $signed_at - $start }")" "$(awk "BEGIN { print $verified_at - $signed_at }")" \
    "$(count verified "$work/verify.jsonl")" "$(count unsigned "$work/verify.jsonl")" "$(count failed "$work/verify.jsonl")"
  # Why files were passed by, most common first.
  grep '"outcome":"skipped"' "$work/sign.jsonl" | grep -o '"kind":"[a-z]*","outcome":"skipped","reason":"[^"]*"' |
    sort | uniq -c | sort -rn | sed 's/^/  skipped: /'
  # Every failure of either run, with its reason, for the record.
  sed 's/^/  sign: /' "$work/sign.err" | head -20
  sed 's/^/  verify: /' "$work/verify.err" | head -20
  [ "$(count failed "$work/verify.jsonl")" = 0 ] || status=1
  [ "$(count unsigned "$work/verify.jsonl")" = 0 ] || status=1
done
rm -rf "$work/tree"
exit $status
