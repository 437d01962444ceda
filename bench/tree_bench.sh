#!/usr/bin/env bash
# Times `brimor-batch sign --no-timestamp` over a copy of every ELF file of
# /usr (regular files that begin with the ELF magic; some thousands of
# files, several GiB) against `openssl dgst -sha256` over the same files on
# two processes, in the same run, and prints both times, the ratio and the
# peak memory. Each run signs a fresh copy, flushed to the disk first (the
# signer flushes what it writes, and would otherwise flush the copying too);
# both contenders read it from the page cache.
# Goal: ratio at most 2.0.
# Usage: bench/tree_bench.sh [build-dir] [runs]
#   BENCH_TREE_FROM  the tree whose ELF files are copied (default /usr)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-3}"
from="${BENCH_TREE_FROM:-/usr}"
batch="$(pwd)/$build/src/cmd/brimor-batch/brimor-batch"
[ -x "$batch" ] || { echo "build the tools first: $batch is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A signer certificate with the authority's policy qualifier, its key, and
# the policy URL the tool compares the qualifier with.
policy_url="http://ca.brimor.cn/policy/"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=brimor bench" -addext "certificatePolicies=@pol" \
  -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[pol]\npolicyIdentifier=1.2.156.115230.9.8.2.1\nCPS.1=%s\n' "$policy_url") \
  2>/dev/null
export BRIMOR_POLICY_URL="$policy_url" BRIMOR_SYSLOG_SOCKET="$work/no-syslog"

# The ELF files of the tree, by their first four bytes, as paths relative
# to it (NUL-separated).
(cd "$from" && find . -type f -print0 |
  perl -0 -ne 'chomp; open(my $f, "<", $_) or next; my $m; print "$_\0" if read($f, $m, 4) == 4 && $m eq "\x7fELF"') \
  > "$work/elves"
count=$(tr -cd '\0' < "$work/elves" | wc -c)
[ "$count" -gt 0 ] || { echo "no ELF file found under $from" >&2; exit 1; }

tree="$work/tree"
copy() {
  rm -rf "$tree"
  mkdir -p "$tree"
  (cd "$from" && xargs -0 -n 200 cp --parents -t "$tree" < "$work/elves")
  sync
  find "$tree" -type f -exec cat {} + > /dev/null   # into the page cache for both contenders
}

# The count of one outcome in the report's summary line.
outcome() { grep -o "\"$1\":[0-9]*" "$work/report" | tail -1 | cut -d: -f2; }

now() { date +%s.%N; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
best_batch=999; best_ssl=999; peak_kb=0
for _ in $(seq "$runs"); do
  copy
  t0=$(now)
  find "$tree" -type f -print0 | xargs -0 -P2 -n 200 openssl dgst -sha256 > /dev/null
  t1=$(now)
  status=0
  /usr/bin/time -f "%M" -o "$work/mem" "$batch" sign --cert "$work/cert.pem" --key "$work/key.pem" --no-timestamp \
    --no-progress --quiet --report "$work/report" "$tree" > /dev/null 2> "$work/err" || status=$?
  t2=$(now)
  # 1: some file failed, which is counted below; anything else is no run.
  [ "$status" -le 1 ] || { cat "$work/err" >&2; exit 1; }
  best_ssl=$(best "$(echo "$t1 - $t0" | bc -l)" "$best_ssl")
  best_batch=$(best "$(echo "$t2 - $t1" | bc -l)" "$best_batch")
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
done
signed=$(outcome signed); skipped=$(outcome skipped); failed=$(outcome failed)
[ "${signed:-0}" -gt 0 ] || { echo "nothing was signed" >&2; cat "$work/err" >&2; exit 1; }
bytes=$(du -sb "$tree" | cut -f1)
printf 'every ELF file of %s: %d files, %d MiB (signed copy), best of %d runs, %d cores\n' \
  "$from" "$count" "$((bytes / 1048576))" "$runs" "$(nproc)"
printf 'brimor-batch sign: %s signed, %s skipped, %s failed\n' "$signed" "$skipped" "$failed"
# Why files failed or were passed by, most common first.
grep -o '"outcome":"\(failed\|skipped\)","reason":"[^"]*"' "$work/report" | sort | uniq -c | sort -rn | head -5 |
  sed 's/^/  /'
printf 'xargs -P2 openssl dgst -sha256: %.3f s\n' "$best_ssl"
printf 'brimor-batch sign --no-timestamp: %.3f s\n' "$best_batch"
printf 'ratio: %.2f (goal <= 2.00)\n' "$(echo "$best_batch / $best_ssl" | bc -l)"
printf 'peak memory: %d MiB\n' "$((peak_kb / 1024))"
result "brimor-batch sign, ELF files of $from" "${count} files" "$best_batch" "openssl dgst -P2" "$best_ssl" "<= 2.0"
