#!/usr/bin/env bash
# Times `brimor-elf-sign hash` (whole and chunked digests) on an executable
# with 256 MiB of code data against `openssl dgst -sha256` of the same file,
# in the same run, and prints the ratio and the peak memory.
# Goal: ratio at most 0.85; peak memory under the code size + 64 MiB.
# Usage: bench/hash_bench.sh [build-dir] [runs]
# BENCH_SIZE_MIB sets the size (default 256; 8 or more keeps the chunked digest).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-5}"
tool="$build/src/cmd/brimor-elf-sign/brimor-elf-sign"
[ -x "$tool" ] || { echo "build the tools first: $tool is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
code_mib=${BENCH_SIZE_MIB:-256}
cat > "$work/big.c" <<C
#include <stdio.h>
__asm__(".section .text.big,\"ax\",@progbits\n.globl bigcode\nbigcode:\n.skip $((code_mib * 1048576)), 0x90\nret\n.text\n");
int main(void) { puts("big"); return 0; }
C
gcc -O1 "$work/big.c" -o "$work/big"
cat "$work/big" > /dev/null   # into the page cache for both contenders

now() { date +%s.%N; }
best_tool=999; best_ssl=999; peak_kb=0
for _ in $(seq "$runs"); do
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/sslmem" openssl dgst -sha256 "$work/big" > /dev/null
  t1=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$tool" hash -e "$work/big" -H "$work/h" -C "$work/c" -s "$work/s" > /dev/null 2>&1
  t2=$(now)
  best_ssl=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_ssl" '{print ($1 < b) ? $1 : b}')
  best_tool=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_tool" '{print ($1 < b) ? $1 : b}')
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
done
[ "$code_mib" -lt 4 ] || [ -s "$work/c" ] || { echo "no chunk digest was written" >&2; exit 1; }
ratio=$(echo "$best_tool / $best_ssl" | bc -l)
printf 'code data: %d MiB, best of %d runs\n' "$code_mib" "$runs"
printf 'openssl dgst -sha256: %.3f s\n' "$best_ssl"
printf 'brimor-elf-sign hash -C: %.3f s\n' "$best_tool"
printf 'ratio: %.2f (goal <= 0.85)\n' "$ratio"
printf 'peak memory: %d MiB (limit %d MiB)\n' "$((peak_kb / 1024))" "$((code_mib + 64))"
result "brimor-elf-sign hash -C" "${code_mib} MiB code" "$best_tool" "openssl dgst -sha256" "$best_ssl" "<= 0.85"
