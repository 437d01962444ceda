#!/usr/bin/env bash
# Times `brimor-deb-sign -f P -c C -k K -no-timestamp` and `brimor-deb-verify
# -f P` on a package with a 256 MiB data member against `openssl dgst
# -sha256 P` in the same run, and prints the ratios and the peak memory.
# Goals: signing at most 1.4 times the digest, verifying at most 0.9 times;
# peak memory at most 32 MiB for each.
# Usage: bench/deb_bench.sh [build-dir] [runs]
# BENCH_SIZE_MIB sets the size of the data member (default 256).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/result.sh
build="${1:-build}"
runs="${2:-5}"
signer="$(pwd)/$build/src/cmd/brimor-deb-sign/brimor-deb-sign"
verifier="$(pwd)/$build/src/cmd/brimor-deb-verify/brimor-deb-verify"
for tool in "$signer" "$verifier"; do
  [ -x "$tool" ] || { echo "build the tools first: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
data_mib=${BENCH_SIZE_MIB:-256}

# A package whose data member is 256 MiB of incompressible bytes, stored
# without compression.
mkdir -p "$work/root/DEBIAN" "$work/root/usr/share/brimor-bench"
printf 'Package: brimor-bench\nVersion: 1.0\nArchitecture: all\nMaintainer: Bench <bench@example.invalid>\nDescription: benchmark package\n' \
  > "$work/root/DEBIAN/control"
openssl rand -out "$work/root/usr/share/brimor-bench/payload" $((data_mib * 1048576))
dpkg-deb --root-owner-group -Znone --build "$work/root" "$work/pristine.deb" > /dev/null
rm -rf "$work/root"

# A root authority installed in a trust directory of its own, and an app
# store signer it issued, with the authority's policy qualifier.
policy_url="http://ca.brimor.cn/policy/"
mkdir -p "$work/certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/certs/root.crt" -days 30 \
  -subj "/CN=brimor bench root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/signer.csr" -subj "/CN=brimor bench" 2>/dev/null
printf 'certificatePolicies=@pol\n[pol]\npolicyIdentifier=1.2.156.115230.9.8.2.1\nCPS.1=%s\n' "$policy_url" > "$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/certs/root.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 30 -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
export BRIMOR_POLICY_URL="$policy_url" BRIMOR_SYSLOG_SOCKET="$work/no-syslog" BRIMOR_CERT_DIR="$work/certs/"
export TMPDIR="$work"

now() { date +%s.%N; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
best_sign=999; best_verify=999; best_ssl=999; peak_sign=0; peak_verify=0
for _ in $(seq "$runs"); do
  cp "$work/pristine.deb" "$work/pkg.deb"
  sync   # the copy's own write-back must not land in anyone's time
  cat "$work/pkg.deb" > /dev/null   # into the page cache for every contender
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/sslmem" openssl dgst -sha256 "$work/pkg.deb" > /dev/null
  t1=$(now)
  /usr/bin/time -f "%M" -o "$work/signmem" \
    "$signer" -f "$work/pkg.deb" -c "$work/cert.pem" -k "$work/key.pem" -no-timestamp > "$work/out" 2>&1 \
    || { cat "$work/out" >&2; exit 1; }
  t2=$(now)
  /usr/bin/time -f "%M" -o "$work/verifymem" "$verifier" -f "$work/pkg.deb" > "$work/vout" 2>&1 \
    || { cat "$work/vout" >&2; exit 1; }
  t3=$(now)
  best_ssl=$(less "$(echo "$t1 - $t0" | bc -l)" "$best_ssl")
  best_sign=$(less "$(echo "$t2 - $t1" | bc -l)" "$best_sign")
  best_verify=$(less "$(echo "$t3 - $t2" | bc -l)" "$best_verify")
  kb=$(tail -1 "$work/signmem"); [ "$kb" -gt "$peak_sign" ] && peak_sign=$kb
  kb=$(tail -1 "$work/verifymem"); [ "$kb" -gt "$peak_verify" ] && peak_verify=$kb
done
grep -q "Signed successfully!" "$work/out" || { cat "$work/out" >&2; exit 1; }
grep -q "signature verified!" "$work/vout" || { cat "$work/vout" >&2; exit 1; }
printf 'package: %d MiB, data member %d MiB, best of %d runs\n' \
  "$(( $(stat -c %s "$work/pristine.deb") / 1048576 ))" "$data_mib" "$runs"
printf 'openssl dgst -sha256: %.3f s\n' "$best_ssl"
printf 'brimor-deb-sign (no timestamp): %.3f s, ratio %.2f (goal <= 1.40)\n' "$best_sign" "$(echo "$best_sign / $best_ssl" | bc -l)"
printf 'brimor-deb-verify: %.3f s, ratio %.2f (goal <= 0.90)\n' "$best_verify" "$(echo "$best_verify / $best_ssl" | bc -l)"
printf 'peak memory: signing %d MiB, verifying %d MiB (limit 32 MiB each)\n' \
  "$((peak_sign / 1024))" "$((peak_verify / 1024))"
package_mib=$(( $(stat -c %s "$work/pristine.deb") / 1048576 ))
result "brimor-deb-sign, no timestamp" "${package_mib} MiB package" "$best_sign" "openssl dgst -sha256" "$best_ssl" "<= 1.40"
result "brimor-deb-verify" "${package_mib} MiB package" "$best_verify" "openssl dgst -sha256" "$best_ssl" "<= 0.90"
