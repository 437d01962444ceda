#!/usr/bin/env bash
# Builds the Debian package of the tool set from a copy of this checkout,
# checks it with lintian and dpkg-deb, has the package's own brimor-deb-sign
# sign it with the test PKI (timestamped by the local test authority) and its
# own brimor-deb-verify and brimor-batch verify it.
#   --install  also install it on this machine with dpkg -i, run the installed
#              programs, show a manual page, load the completion, then remove
#              it with dpkg -r (root only; skipped when the package is already
#              installed, so that an installation of the user's stays).
# The build happens in a temporary directory (dpkg-buildpackage writes its
# results beside the source tree); the .deb, .buildinfo and .changes end up
# in build/package/. Needs scripts/setup.sh --package first (test PKI, test
# authority, packaging tools).
# Usage: scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
install=false
[ "${1:-}" = --install ] && install=true

. scripts/session.sh
require_built "$fixtures/pki/brimor-demo-pki" "$fixtures/tsa/brimor-test-tsa"
make_work brimor-package
step() { printf '\n== %s\n' "$*"; }
fail() { echo "package.sh: $*" >&2; exit 1; }

step "a copy of the checkout in $work/src"
# Tracked and new files as they are in the working tree; no build trees.
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | tar -C "$top" --null -T - -cf - | tar -C "$work/src" -xf -

step "dpkg-buildpackage -us -uc -b"
(cd "$work/src" && dpkg-checkbuilddeps) || fail "build dependencies missing: run scripts/setup.sh --package"
start=$(date +%s)
(cd "$work/src" && nice dpkg-buildpackage -us -uc -b -j2) > "$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "the package did not build"; }
echo "built in $(( $(date +%s) - start )) s"
version="$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
deb="$work/brimor-sign-tools_${version}_${arch}.deb"
changes="$work/brimor-sign-tools_${version}_${arch}.changes"
[ -f "$deb" ] && [ -f "$changes" ] || fail "no $deb or $changes"
ls -l "$work"/*.deb

step "lintian"
lintian --tag-display-limit 0 "$changes" | tee "$work/lintian.txt" || true
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi

step "contents"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" > "$work/contents.txt"
for path in ./usr/bin/brimor-elf-sign ./usr/bin/brimor-deb-sign ./usr/bin/brimor-deb-verify \
  ./usr/bin/brimor-batch \
  ./usr/share/ca-certificates/brimor/certs/ ./usr/share/ca-certificates/brimor/internal_appstore/ \
  ./etc/brimor-elf-sign-tool/ \
  ./usr/share/man/man1/brimor-elf-sign.1.gz ./usr/share/man/man1/brimor-deb-sign.1.gz \
  ./usr/share/man/man1/brimor-deb-verify.1.gz ./usr/share/man/man1/brimor-batch.1.gz \
  ./usr/share/bash-completion/completions/brimor-elf-sign \
  ./usr/share/bash-completion/completions/brimor-deb-sign \
  ./usr/share/bash-completion/completions/brimor-deb-verify \
  ./usr/share/bash-completion/completions/brimor-batch \
  ./usr/share/doc/brimor-sign-tools/copyright; do
  awk -v p="$path" '$6 == p { found = 1 } END { exit !found }' "$work/contents.txt" || fail "$path is not in the package"
  echo "  $path"
done
grep -E ' \./usr/bin/brimor-' "$work/contents.txt" | awk '$1 !~ /^-rwxr-xr-x$/ { exit 1 }' ||
  fail "a program is not mode 0755"
# One completion file; the other programs' names are links to it.
for name in brimor-deb-sign brimor-deb-verify brimor-batch; do
  awk -v p="./usr/share/bash-completion/completions/$name" '$6 == p && $7 == "->" && $8 == "brimor-elf-sign" { found = 1 }
    END { exit !found }' "$work/contents.txt" || fail "the completion of $name is not a link to brimor-elf-sign's"
done

step "the package's own programs sign and verify it"
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin"
"$fixtures/pki/brimor-demo-pki" "$work/pki" > /dev/null
start_tsa
use_test_pki

signed="$work/signed.deb"
cp "$deb" "$signed"
quiet "$bin/brimor-deb-sign" -f "$signed" -c "$work/pki/signer.crt" -k "$work/pki/signer.key" | tee "$work/sign.out"
grep -q 'Signed successfully!' "$work/sign.out" || fail "brimor-deb-sign did not sign"
ar t "$signed" | tee "$work/members"
[ "$(tail -1 "$work/members")" = sign ] || fail "no sign member at the end"
quiet "$bin/brimor-deb-verify" -f "$signed" 2> "$work/verify.err" || { cat "$work/verify.err" >&2; fail "the signed package did not verify"; }
cat "$work/verify.err"
grep -qx '\[INFO\] signature verified!' "$work/verify.err" || fail "no verdict line"
dpkg-deb --info "$signed" > /dev/null || fail "dpkg-deb no longer reads the signed package"
quiet "$bin/brimor-batch" verify "$signed" > /dev/null ||
  fail "brimor-batch did not verify the signed package"

step "the store-side form, as its manual page shows it, gives a signature that verifies"
store="$work/store.deb"
cp "$deb" "$store"
mkdir "$work/members-dir"
(
  cd "$work/members-dir"
  ar x "$store"
  c=$(sha256sum < control.tar.* | cut -d' ' -f1)
  d=$(sha256sum < data.tar.* | cut -d' ' -f1)
  quiet "$bin/brimor-deb-sign" "$c" "$d" sign "$work/pki/signer.crt" "$work/pki/signer.key" --timeout 30 > /dev/null
  ar r "$store" sign
)
quiet "$bin/brimor-deb-verify" "$store" -d > /dev/null 2> "$work/verify.err" || { cat "$work/verify.err" >&2; fail "the store-side signature did not verify"; }
tail -1 "$work/verify.err"

step "a changed package is refused"
cp "$signed" "$work/changed.deb"
(cd "$work/members-dir" && data=$(ls data.tar.*) && printf 'x' >> "$data" && ar r "$work/changed.deb" "$data")
if quiet "$bin/brimor-deb-verify" -f "$work/changed.deb" 2> "$work/verify.err"; then fail "a changed package verified"; fi
tail -1 "$work/verify.err"
if quiet "$bin/brimor-batch" verify "$work/changed.deb" > /dev/null 2>&1; then fail "brimor-batch verified a changed package"; fi

mkdir -p "$top/build/package"
cp "$deb" "$signed" "$changes" "$work"/*.buildinfo "$work/lintian.txt" "$top/build/package/"
echo "results in build/package/"

if $install; then
  step "dpkg -i, run, dpkg -r"
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  if dpkg-query -W -f='${Status}' brimor-sign-tools 2>/dev/null | grep -q 'install ok installed'; then
    echo "brimor-sign-tools is already installed here: not touching it"
  else
    trap 'dpkg -r brimor-sign-tools > /dev/null 2>&1 || true; cleanup' EXIT
    dpkg -i "$signed"
    ls -ld /usr/share/ca-certificates/brimor/certs /usr/share/ca-certificates/brimor/internal_appstore /etc/brimor-elf-sign-tool
    /usr/bin/brimor-elf-sign -h > "$work/h.out" 2> "$work/h.err"
    cat "$work/h.out" "$work/h.err" | grep -v 'syslog is not available'
    grep -q -- '-wosign-conf string' "$work/h.err" || fail "the installed brimor-elf-sign did not list its options"
    /usr/bin/brimor-batch --help > "$work/batch.out" || fail "the installed brimor-batch --help failed"
    grep -q 'Usage: brimor-batch' "$work/batch.out" || fail "the installed brimor-batch did not print its usage"
    /usr/bin/brimor-deb-verify -f "$signed" 2>&1 | tail -1
    man -w brimor-elf-sign brimor-deb-sign brimor-deb-verify brimor-batch
    for p in brimor-elf-sign brimor-batch; do
      LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings "$p" 2>&1 > /dev/null | { ! grep .; } || fail "man $p warns"
    done
    bash --norc -c 'source /usr/share/bash-completion/bash_completion
      for p in brimor-elf-sign brimor-deb-sign brimor-deb-verify brimor-batch; do _completion_loader "$p"; complete -p "$p"; done'
    dpkg -r brimor-sign-tools
    [ ! -e /usr/bin/brimor-elf-sign ] || fail "dpkg -r left /usr/bin/brimor-elf-sign"
    trap cleanup EXIT
  fi
fi
printf '\nThe package built, signed itself and verified.\n'
