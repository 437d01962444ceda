#!/usr/bin/env bash
# Times `brimor-elf-sign -f F` (verification) on executables with 256 MiB of
# code data against `openssl dgst -sha256 F` in the same run, and prints the
# ratios and the peak memory:
#   - section form with a chunk signer information (only the chunked digest
#     is needed; its chunks are hashed on all cores): goal ratio <= 0.45;
#   - appended form (whole digest only): goal ratio <= 0.78.
# Usage: bench/verify_bench.sh [build-dir] [runs]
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
gcc -O1 "$work/big.c" -o "$work/section"
# A ".sig_key" section makes the signer append its signature instead.
printf 'key' > "$work/marker"
objcopy --add-section .sig_key="$work/marker" "$work/section" "$work/appended"

# A root authority installed in a trust directory of its own, and an app
# store signer it issued, with the authority's policy qualifier.
policy_url="http://ca.brimor.cn/policy/"
mkdir -p "$work/certs" "$work/internal"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/certs/root.crt" -days 30 \
  -subj "/CN=brimor bench root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/signer.csr" -subj "/CN=brimor bench" 2>/dev/null
printf 'certificatePolicies=@pol\n[pol]\npolicyIdentifier=1.2.156.115230.9.8.2.1\nCPS.1=%s\n' "$policy_url" > "$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/certs/root.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 30 -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
export BRIMOR_POLICY_URL="$policy_url" BRIMOR_SYSLOG_SOCKET="$work/no-syslog" \
  BRIMOR_CERT_DIR="$work/certs" BRIMOR_INTERNAL_APPSTORE_DIR="$work/internal"

for form in section appended; do
  "$tool" -f "$work/$form" -c "$work/cert.pem" -k "$work/key.pem" -no-timestamp > "$work/out" 2>&1 ||
    { cat "$work/out" >&2; exit 1; }
done

now() { date +%s.%N; }
bench() {  # file -> "best_ssl best_tool peak_kb"
  local f="$1" best_tool=999 best_ssl=999 peak_kb=0 t0 t1 t2 kb
  for _ in $(seq "$runs"); do
    cat "$f" > /dev/null   # into the page cache for both contenders
    t0=$(now)
    openssl dgst -sha256 "$f" > /dev/null
    t1=$(now)
    /usr/bin/time -f "%M" -o "$work/mem" "$tool" -f "$f" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    t2=$(now)
    grep -q "Verified successfully!" "$work/out" || { cat "$work/out" >&2; exit 1; }
    best_ssl=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_ssl" '{print ($1 < b) ? $1 : b}')
    best_tool=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_tool" '{print ($1 < b) ? $1 : b}')
    kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  done
  echo "$best_ssl $best_tool $peak_kb"
}

# How much a second core gives right now (the machine may be shared): two
# digests at once against one, best of the runs.
best_one=999; best_two=999
for _ in $(seq "$runs"); do
  t0=$(now); openssl dgst -sha256 "$work/section" > /dev/null; t1=$(now)
  openssl dgst -sha256 "$work/section" > /dev/null & openssl dgst -sha256 "$work/appended" > /dev/null; wait; t2=$(now)
  best_one=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_one" '{print ($1 < b) ? $1 : b}')
  best_two=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_two" '{print ($1 < b) ? $1 : b}')
done

printf 'code data: %d MiB, best of %d runs, %d cores; two digests at once run %.2f times as fast as one\n' \
  "$code_mib" "$runs" "$(nproc)" "$(echo "2 * $best_one / $best_two" | bc -l)"
for form in section appended; do
  read -r ssl tool_s kb < <(bench "$work/$form")
  if [ "$form" = section ]; then goal=0.45; what="section form, chunk signer information"; else goal=0.78; what="appended form, whole digest"; fi
  printf '%s:\n  openssl dgst -sha256: %.3f s\n  brimor-elf-sign verify: %.3f s\n  ratio: %.2f (goal <= %s)\n  peak memory: %d MiB\n' \
    "$what" "$ssl" "$tool_s" "$(echo "$tool_s / $ssl" | bc -l)" "$goal" "$((kb / 1024))"
  result "brimor-elf-sign verify, $form form" "${code_mib} MiB code" "$tool_s" "openssl dgst -sha256" "$ssl" "<= $goal"
done
