#!/usr/bin/env bash
# What covering the whole program costs: times `brimor-elf-sign -f F -c C -k
# K -no-timestamp` and `brimor-elf-sign -f F` on an executable with 256 MiB
# of code data with BRIMOR_COVER_IMAGE=1 against the same without it, and
# against `openssl dgst -sha256 F`, all in the same run.
# Goal: the image digest adds at most 5% (ratio at most 1.05) to signing and
# to verifying.
# Usage: bench/image_bench.sh [build-dir] [runs]
# BENCH_SIZE_MIB sets the size (default 256).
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
static const char table[1 << 20] = {1};
int counter = 42;
__asm__(".section .text.big,\"ax\",@progbits\n.globl bigcode\nbigcode:\n.skip $((code_mib * 1048576)), 0x90\nret\n.text\n");
int main(void) { printf("%d %d\n", table[0], counter); return 0; }
C
gcc -O1 "$work/big.c" -o "$work/pristine"

# A root authority in a trust directory of its own, and an app store signer
# it issued, with the authority's policy qualifier.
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

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
best_ssl=999; best_sign_plain=999; best_sign_image=999; best_verify_plain=999; best_verify_image=999
for _ in $(seq "$runs"); do
  for cover in 0 1; do
    cp "$work/pristine" "$work/big-$cover"
    cat "$work/big-$cover" > /dev/null   # into the page cache for every contender
  done
  t0=$(now); openssl dgst -sha256 "$work/big-0" > /dev/null; t1=$(now)
  best_ssl=$(least "$best_ssl" "$(elapsed "$t0" "$t1")")
  for cover in 0 1; do
    t0=$(now)
    BRIMOR_COVER_IMAGE=$cover "$tool" -f "$work/big-$cover" -c "$work/cert.pem" -k "$work/key.pem" -no-timestamp \
      > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    t1=$(now)
    grep -q "Signed successfully!" "$work/out" || { cat "$work/out" >&2; exit 1; }
    "$tool" -f "$work/big-$cover" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    t2=$(now)
    grep -q "Verified successfully!" "$work/out" || { cat "$work/out" >&2; exit 1; }
    if [ "$cover" = 1 ]; then
      best_sign_image=$(least "$best_sign_image" "$(elapsed "$t0" "$t1")")
      best_verify_image=$(least "$best_verify_image" "$(elapsed "$t1" "$t2")")
    else
      best_sign_plain=$(least "$best_sign_plain" "$(elapsed "$t0" "$t1")")
      best_verify_plain=$(least "$best_verify_plain" "$(elapsed "$t1" "$t2")")
    fi
  done
done
printf 'code data: %d MiB, best of %d runs\n' "$code_mib" "$runs"
printf 'openssl dgst -sha256: %.3f s\n' "$best_ssl"
printf 'sign, code only: %.3f s (%.2f of openssl); whole program: %.3f s; ratio %.3f (goal <= 1.05)\n' \
  "$best_sign_plain" "$(echo "$best_sign_plain / $best_ssl" | bc -l)" "$best_sign_image" \
  "$(echo "$best_sign_image / $best_sign_plain" | bc -l)"
printf 'verify, code only: %.3f s (%.2f of openssl); whole program: %.3f s; ratio %.3f (goal <= 1.05)\n' \
  "$best_verify_plain" "$(echo "$best_verify_plain / $best_ssl" | bc -l)" "$best_verify_image" \
  "$(echo "$best_verify_image / $best_verify_plain" | bc -l)"
result "brimor-elf-sign sign, whole program" "${code_mib} MiB code" "$best_sign_image" "the same, code only" \
  "$best_sign_plain" "<= 1.05"
result "brimor-elf-sign verify, whole program" "${code_mib} MiB code" "$best_verify_image" "the same, code only" \
  "$best_verify_plain" "<= 1.05"
