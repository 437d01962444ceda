#!/usr/bin/env bash
# Times `brimor-elf-sign -f F -c C -k K -no-timestamp` (section form) on an
# executable with 256 MiB of code data against `openssl dgst -sha256 F` in
# the same run, and prints the ratio, the peak memory, the bytes the signing
# wrote (write_bytes of /proc/PID/io: what it sent towards the disk) and the
# file's inode number before and after (the signature goes into the file
# itself, which stays the same file).
# Goals: ratio at most 1.0; at most 1 MiB written.
# Each file is flushed to the disk before it is timed: the signing flushes
# what it writes, and with it would flush what copying the file left to
# write.
# Usage: bench/sign_bench.sh [build-dir] [runs]
# BENCH_SIZE_MIB sets the size (default 256; 8 or more keeps the chunked digest).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-5}"
tool="$(pwd)/$build/src/cmd/brimor-elf-sign/brimor-elf-sign"
[ -x "$tool" ] || { echo "build the tools first: $tool is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
code_mib=${BENCH_SIZE_MIB:-256}
cat > "$work/big.c" <<C
#include <stdio.h>
__asm__(".section .text.big,\"ax\",@progbits\n.globl bigcode\nbigcode:\n.skip $((code_mib * 1048576)), 0x90\nret\n.text\n");
int main(void) { puts("big"); return 0; }
C
gcc -O1 "$work/big.c" -o "$work/pristine"

# A signer certificate with the authority's policy qualifier, its key, and
# the policy URL the tool compares the qualifier with.
policy_url="http://ca.brimor.cn/policy/"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 30 \
  -subj "/CN=brimor bench" -addext "certificatePolicies=@pol" \
  -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[pol]\npolicyIdentifier=1.2.156.115230.9.8.2.1\nCPS.1=%s\n' "$policy_url") \
  2>/dev/null
export BRIMOR_POLICY_URL="$policy_url" BRIMOR_SYSLOG_SOCKET="$work/no-syslog"

now() { date +%s.%N; }
# The bytes a command wrote, from the I/O account of a shell that ran it
# (a process's account takes in its children's once they have ended); the
# command's own output goes to the file named first.
written_by() {
  bash -c 'out="$1"; shift; "$@" > "$out" 2>&1 || exit 1; awk "/^write_bytes/ {print \$2}" /proc/$$/io' \
    written_by "$@"
}

best_tool=999; best_ssl=999; peak_kb=0; most_written=0
for _ in $(seq "$runs"); do
  cp "$work/pristine" "$work/big"
  sync "$work/big"
  cat "$work/big" > /dev/null   # into the page cache for both contenders
  inode_before=$(stat -c %i "$work/big")
  t0=$(now)
  openssl dgst -sha256 "$work/big" > /dev/null
  t1=$(now)
  wrote=$(written_by "$work/out" /usr/bin/time -f "%M" -o "$work/mem" "$tool" -f "$work/big" \
    -c "$work/cert.pem" -k "$work/key.pem" -no-timestamp) || { cat "$work/out" >&2; exit 1; }
  t2=$(now)
  inode_after=$(stat -c %i "$work/big")
  [ "$wrote" -gt "$most_written" ] && most_written=$wrote
  best_ssl=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_ssl" '{print ($1 < b) ? $1 : b}')
  best_tool=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_tool" '{print ($1 < b) ? $1 : b}')
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
done
grep -q "Signed successfully!" "$work/out" || { cat "$work/out" >&2; exit 1; }
ratio=$(echo "$best_tool / $best_ssl" | bc -l)
printf 'code data: %d MiB, best of %d runs\n' "$code_mib" "$runs"
printf 'openssl dgst -sha256: %.3f s\n' "$best_ssl"
printf 'brimor-elf-sign sign (section form, no timestamp): %.3f s\n' "$best_tool"
printf 'ratio: %.2f (goal <= 1.00)\n' "$ratio"
printf 'peak memory: %d MiB\n' "$((peak_kb / 1024))"
printf 'bytes written by the signing: %d (%.3f MiB; goal <= 1 MiB)\n' "$most_written" \
  "$(echo "$most_written / 1048576" | bc -l)"
printf 'inode before and after signing: %s %s (%s)\n' "$inode_before" "$inode_after" \
  "$([ "$inode_before" = "$inode_after" ] && echo "the same file" || echo "a new file")"
result "brimor-elf-sign sign, no timestamp" "${code_mib} MiB code" "$best_tool" "openssl dgst -sha256" "$best_ssl" "<= 1.00"
