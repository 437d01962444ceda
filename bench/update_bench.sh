#!/usr/bin/env bash
# Times writing a copy of a 256 MiB executable with a ".sig" section added
# against `cp` of the same file to a new name, in the same run, and prints
# the ratio and the peak memory.
# Goal: ratio at most 1.5; peak memory under the file size + 64 MiB.
# Usage: bench/update_bench.sh [build-dir] [runs]
# BENCH_SIZE_MIB sets the size (default 256; 8 or more keeps the chunked digest).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-5}"
tool="$build/tests/fixtures/elfbuild/elf-add-section"
[ -x "$tool" ] || { echo "build the tests first: $tool is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
code_mib=${BENCH_SIZE_MIB:-256}
cat > "$work/big.c" <<C
#include <stdio.h>
__asm__(".section .text.big,\"ax\",@progbits\n.globl bigcode\nbigcode:\n.skip $((code_mib * 1048576)), 0x90\nret\n.text\n");
int main(void) { puts("big"); return 0; }
C
gcc -O1 "$work/big.c" -o "$work/big"
printf -- '-----BEGIN PKCS7-----\nMIIBkQYJKoZIhvcNAQcCoIIBgjCCAX4CAQExDzANBglghkgBZQMEAgEFADAL\n-----END PKCS7-----\n' > "$work/pem"
cat "$work/big" > /dev/null   # into the page cache for both contenders
size_mib=$(( $(stat -c %s "$work/big") / 1048576 ))

now() { date +%s.%N; }
best_tool=999; best_cp=999; peak_kb=0
for _ in $(seq "$runs"); do
  rm -f "$work/copy" "$work/signed"
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/cpmem" cp "$work/big" "$work/copy"
  t1=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$tool" "$work/big" "$work/signed" .sig "$work/pem" 2>/dev/null
  t2=$(now)
  best_cp=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_cp" '{print ($1 < b) ? $1 : b}')
  best_tool=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_tool" '{print ($1 < b) ? $1 : b}')
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
done
readelf -S -W "$work/signed" | grep -q ' \.sig ' || { echo "no .sig section in the output" >&2; exit 1; }
ratio=$(echo "$best_tool / $best_cp" | bc -l)
printf 'file: %d MiB, best of %d runs\n' "$size_mib" "$runs"
printf 'cp: %.3f s\n' "$best_cp"
printf 'add .sig: %.3f s\n' "$best_tool"
printf 'ratio: %.2f (goal <= 1.50)\n' "$ratio"
printf 'peak memory: %d MiB (limit %d MiB)\n' "$((peak_kb / 1024))" "$((size_mib + 64))"
result "write a copy with .sig added" "${size_mib} MiB file" "$best_tool" "cp" "$best_cp" "<= 1.50"
