#!/usr/bin/env bash
# The main job on this machine: a demonstration PKI and a local RFC 3161
# timestamp authority, then a copy of a system executable and a Debian
# package signed (the executable by two signers) and verified, and changed
# copies refused. Everything lives in a directory of its own, removed at the
# end. Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
bin="$top/build/src/cmd"
. scripts/session.sh
require_built "$bin/brimor-elf-sign/brimor-elf-sign" "$bin/brimor-batch/brimor-batch" "$fixtures/pki/brimor-demo-pki" "$fixtures/tsa/brimor-test-tsa"
make_work brimor-demo
step() { printf '\n== %s\n' "$*"; }

step "a demonstration PKI in $work/pki"
"$fixtures/pki/brimor-demo-pki" "$work/pki"
ls "$work/pki/certs"

step "a local timestamp authority"
start_tsa
echo "$BRIMOR_TSA_URL"
use_test_pki

batch="$bin/brimor-batch/brimor-batch"
elf_sign="$bin/brimor-elf-sign/brimor-elf-sign"
deb_sign="$bin/brimor-deb-sign/brimor-deb-sign"
deb_verify="$bin/brimor-deb-verify/brimor-deb-verify"

step "a copy of /usr/bin/ls, signed with a timestamp, then by a second signer"
cp /usr/bin/ls "$work/ls"
quiet "$elf_sign" -f "$work/ls" -c "$work/pki/signer.crt" -k "$work/pki/signer.key"
quiet "$elf_sign" -f "$work/ls" -c "$work/pki/second.crt" -k "$work/pki/second.key" -no-timestamp
"$work/ls" --version | head -1
readelf -S -W "$work/ls" | grep -F '.sig'

step "verifying the executable"
quiet "$elf_sign" -f "$work/ls"

step "one byte of its code changed: refused"
text_offset=$((16#$(readelf -S -W "$work/ls" | awk '$2 == ".text" { print $5 }')))
printf '\xcc' | dd of="$work/ls" bs=1 seek=$((text_offset + 64)) conv=notrunc status=none
if quiet "$elf_sign" -f "$work/ls"; then
  echo "a changed executable verified" >&2
  exit 1
fi

step "a Debian package, signed and verified"
mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/share/brimor-demo"
printf 'Package: brimor-demo\nVersion: 1.0\nArchitecture: all\nMaintainer: Demo <demo@example.invalid>\nDescription: demonstration package\n' > "$work/pkg/DEBIAN/control"
echo "demo" > "$work/pkg/usr/share/brimor-demo/README"
dpkg-deb --root-owner-group --build "$work/pkg" "$work/demo.deb" > /dev/null
quiet "$deb_sign" -f "$work/demo.deb" -c "$work/pki/signer.crt" -k "$work/pki/signer.key"
ar t "$work/demo.deb"
quiet "$deb_verify" -f "$work/demo.deb"

step "a changed package is refused"
cp "$work/demo.deb" "$work/changed.deb"
echo "tampered" > "$work/pkg/usr/share/brimor-demo/README"
dpkg-deb --root-owner-group --build "$work/pkg" "$work/other.deb" > /dev/null
(cd "$work" && ar x other.deb data.tar.xz && ar r changed.deb data.tar.xz 2>/dev/null)
if quiet "$deb_verify" -f "$work/changed.deb"; then
  echo "a changed package verified" >&2
  exit 1
fi
step "a small tree signed by brimor-batch in one run, with timestamps, then verified"
mkdir -p "$work/tree/bin" "$work/tree/pool"
cp /usr/bin/true /usr/bin/false "$work/tree/bin/"
dpkg-deb --root-owner-group --build "$work/pkg" "$work/tree/pool/demo-2.deb" > /dev/null
cp "$work/pkg/DEBIAN/control" "$work/tree/control.txt"
quiet "$batch" sign --cert "$work/pki/signer.crt" --key "$work/pki/signer.key" --report "$work/sign.jsonl" "$work/tree"
cat "$work/sign.jsonl"
cp /usr/bin/echo "$work/tree/bin/echo-unsigned"
printf '\xcc' | dd of="$work/tree/bin/false" bs=1 seek=$((16#$(readelf -S -W "$work/tree/bin/false" | awk '$2 == ".text" { print $5 }') + 64)) \
  conv=notrunc status=none
if quiet "$batch" verify --report "$work/verify.jsonl" "$work/tree"; then
  echo "a changed executable verified" >&2
  exit 1
fi
cat "$work/verify.jsonl"

printf '\nThe main job ran to the end.\n'
