#!/usr/bin/env bash
# Times brimor-batch against what it replaces, in the same run:
#  1. signing 1000 copies of a small program (about 20 KB; key file, no
#     timestamp) against a shell loop of `brimor-elf-sign -f` over copies
#     of the same files, both covering the whole program (brimor-batch's
#     default, BRIMOR_COVER_IMAGE=1 for the loop). Goal: at least 20 times
#     faster (ratio <= 0.05).
#  2. verifying a signed copy of every ELF file of /usr/bin against
#     `find DIR -type f -exec openssl dgst -sha256 {} +` over the same
#     copies. Goal: ratio <= 1.0.
#  3. the peak memory of both runs. Goal: <= 64 MiB + 8 MiB per job.
#  4. the logins of signing the 1000 files with the PKCS#11 test token.
#     Goal: exactly one C_Login.
# Usage: bench/batch_bench.sh [build-dir] [runs]
# BENCH_FILES sets the number of copies (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-3}"
files=${BENCH_FILES:-1000}
batch="$(pwd)/$build/src/cmd/brimor-batch/brimor-batch"
single="$(pwd)/$build/src/cmd/brimor-elf-sign/brimor-elf-sign"
token_module="$(pwd)/$build/tests/fixtures/token/libbrimor-test-token.so"
for program in "$batch" "$single"; do
  [ -x "$program" ] || { echo "build the tools first: $program is missing" >&2; exit 1; }
done
jobs=$(nproc)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A root authority in a trust directory of its own and an app-store signer
# it issued, with the authority's policy qualifier.
policy_url="http://ca.brimor.cn/policy/"
mkdir -p "$work/certs" "$work/internal"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/certs/root.crt" -days 30 \
  -subj "/CN=brimor bench root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl req -new -key "$work/key.pem" -out "$work/signer.csr" -subj "/CN=brimor bench" 2>/dev/null
printf 'certificatePolicies=@pol\n[pol]\npolicyIdentifier=1.2.156.115230.9.8.2.1\nCPS.1=%s\n' "$policy_url" > "$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/certs/root.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 30 -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
export BRIMOR_POLICY_URL="$policy_url" BRIMOR_SYSLOG_SOCKET="$work/no-syslog" \
  BRIMOR_CERT_DIR="$work/certs" BRIMOR_INTERNAL_APPSTORE_DIR="$work/internal"

# The small program: about 20 KB.
cat > "$work/small.c" <<'C'
#include <stdio.h>
static const char pad[4096] = "brimor";
int main(int argc, char **argv) { (void)argv; puts(pad + argc); return 0; }
C
gcc -O1 "$work/small.c" -o "$work/small"
copies() {
  rm -rf "$1"
  mkdir -p "$1"
  for i in $(seq "$files"); do cp "$work/small" "$1/small-$i"; done
  cat "$1"/* > /dev/null
}

now() { date +%s.%N; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
best_batch=999; best_loop=999; sign_kb=0
for _ in $(seq "$runs"); do
  copies "$work/loop"
  t0=$(now)
  # brimor-batch covers the whole program by default; brimor-elf-sign does
  # with this setting, so that both sign the same way.
  for f in "$work"/loop/*; do
    BRIMOR_COVER_IMAGE=1 "$single" -f "$f" -c "$work/cert.pem" -k "$work/key.pem" -no-timestamp > /dev/null 2>&1 ||
      { echo "brimor-elf-sign failed on $f" >&2; exit 1; }
  done
  t1=$(now)
  copies "$work/tree"
  t2=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$batch" sign --cert "$work/cert.pem" --key "$work/key.pem" --no-timestamp \
    "$work/tree" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  t3=$(now)
  best_loop=$(best "$(echo "$t1 - $t0" | bc -l)" "$best_loop")
  best_batch=$(best "$(echo "$t3 - $t2" | bc -l)" "$best_batch")
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$sign_kb" ] && sign_kb=$kb
done
cmp -s "$work/loop/small-1" "$work/tree/small-1" || { echo "the batch and the loop signed differently" >&2; exit 1; }
speedup=$(echo "$best_loop / $best_batch" | bc -l)
printf 'signing %d copies of a %d-byte program, %d jobs, best of %d runs\n' "$files" "$(stat -c %s "$work/small")" "$jobs" "$runs"
printf 'shell loop of brimor-elf-sign -f: %.3f s\n' "$best_loop"
printf 'brimor-batch sign: %.3f s\n' "$best_batch"
printf 'speed-up: %.1f times (goal >= 20)\n' "$speedup"
result "brimor-batch sign, ${files} small files" "${files} files" "$best_batch" "loop of brimor-elf-sign -f" "$best_loop" "<= 0.05"
rm -rf "$work/loop"

# Every ELF file of /usr/bin (regular files only), signed.
mkdir -p "$work/usrbin"
find /usr/bin -maxdepth 1 -type f -print0 | while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && cp "$f" "$work/usrbin/"
done
"$batch" sign --cert "$work/cert.pem" --key "$work/key.pem" --no-timestamp "$work/usrbin" > "$work/out" 2>&1 ||
  { cat "$work/out" >&2; exit 1; }
count=$(find "$work/usrbin" -type f | wc -l)
bytes=$(du -sb "$work/usrbin" | cut -f1)
best_verify=999; best_ssl=999; verify_kb=0
for _ in $(seq "$runs"); do
  cat "$work"/usrbin/* > /dev/null
  t0=$(now)
  find "$work/usrbin" -type f -exec openssl dgst -sha256 {} + > /dev/null
  t1=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$batch" verify "$work/usrbin" > "$work/out" 2>&1 ||
    { cat "$work/out" >&2; exit 1; }
  t2=$(now)
  best_ssl=$(best "$(echo "$t1 - $t0" | bc -l)" "$best_ssl")
  best_verify=$(best "$(echo "$t2 - $t1" | bc -l)" "$best_verify")
  kb=$(tail -1 "$work/mem"); [ "$kb" -gt "$verify_kb" ] && verify_kb=$kb
done
printf 'verifying %d signed ELF files of /usr/bin (%d MiB), best of %d runs\n' "$count" "$((bytes / 1048576))" "$runs"
printf 'find -exec openssl dgst -sha256 {} +: %.3f s\n' "$best_ssl"
printf 'brimor-batch verify: %.3f s\n' "$best_verify"
printf 'ratio: %.2f (goal <= 1.00)\n' "$(echo "$best_verify / $best_ssl" | bc -l)"
result "brimor-batch verify, /usr/bin" "${count} files" "$best_verify" "find -exec openssl dgst" "$best_ssl" "<= 1.00"

limit_kb=$(( (64 + 8 * jobs) * 1024 ))
printf 'peak memory: sign %d MiB, verify %d MiB (goal <= %d MiB for %d jobs)\n' \
  "$((sign_kb / 1024))" "$((verify_kb / 1024))" "$((limit_kb / 1024))" "$jobs"
[ "$sign_kb" -le "$limit_kb" ] && [ "$verify_kb" -le "$limit_kb" ] || { echo "peak memory over the goal" >&2; exit 1; }

# The PKCS#11 test token: its configuration names its keys and the file
# it traces its calls into.
if [ -f "$token_module" ]; then
  openssl req -new -key "$work/key.pem" -out "$work/token.csr" -subj "/CN=brimor bench token" 2>/dev/null
  openssl x509 -req -in "$work/token.csr" -CA "$work/certs/root.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days 30 -extfile "$work/ext" -out "$work/token.pem" 2>/dev/null
  openssl genpkey -algorithm SM2 -out "$work/sm2.pem" 2>/dev/null
  printf 'pin=12345678\nlocked=0\ntokens=1\nrsa_key=%s\nrsa_id=rsa-key-1\nrsa_container=rsa-container\nsm2_key=%s\nsm2_id=sm2-key-1\nsm2_container=sm2-container\ntrace=%s\n' \
    "$work/key.pem" "$work/sm2.pem" "$work/trace" > "$work/token.conf"
  printf 'pin:12345678\ncontainer:rsa-container\nid:rsa-key-1\nalgorithm:40\n' > "$work/wosign.conf"
  : > "$work/trace"
  copies "$work/tree"
  BRIMOR_PKCS11_MODULE="$token_module" BRIMOR_TEST_TOKEN_CONFIG="$work/token.conf" \
    "$batch" sign --cert "$work/token.pem" --wosign-conf "$work/wosign.conf" --no-timestamp "$work/tree" \
    > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  logins=$(grep -c '^C_Login ' "$work/trace" || true)
  printf 'token logins for %d files: %d (goal: 1)\n' "$files" "$logins"
  [ "$logins" -eq 1 ] || { echo "more than one login" >&2; exit 1; }
else
  echo "no test token module at $token_module: the login count is skipped"
fi
