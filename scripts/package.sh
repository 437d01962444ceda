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
  ./usr/share/man/man5/brimor.conf.5.gz ./etc/brimor/brimor.conf \
  ./usr/sbin/brimor-dpkg ./usr/share/man/man8/brimor-dpkg.8.gz \
  ./etc/apt/apt.conf.d/70brimor-verify ./etc/brimor/install-policy.conf \
  ./usr/share/man/man5/brimor-install-policy.conf.5.gz \
  ./usr/share/brimor-sign-tools/keep-roots-out-of-tls ./etc/ca-certificates/update.d/brimor-sign-tools \
  ./usr/share/brimor-sign-tools/make-test-authority \
  ./usr/share/doc/brimor-sign-tools/README.Debian.gz \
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

# A root put in the installed package's trust directory is not made a TLS
# root, neither by update-ca-certificates nor by a reconfiguration of
# ca-certificates (which trusts new certificates by default). The machine's
# ca-certificates configuration is restored afterwards.
ca_conf=/etc/ca-certificates.conf
test_roots=(/usr/share/ca-certificates/brimor/certs/brimor-package-test-root.crt
  /usr/share/ca-certificates/brimor/certs/brimor-package-test-root-2.crt)
local_root=/usr/local/share/ca-certificates/brimor-package-test-root.crt
restore_ca() {
  rm -f "${test_roots[@]}" "$local_root"
  if [ -f "$work/ca-certificates.conf" ]; then
    cp "$work/ca-certificates.conf" "$ca_conf"
    BRIMOR_IN_CA_HOOK=1 update-ca-certificates --fresh > /dev/null 2>&1 || true
    rm -f "$work/ca-certificates.conf"
  fi
}
in_tls() {
  openssl verify -CApath /etc/ssl/certs "$1" > /dev/null 2>&1 ||
    openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$1" > /dev/null 2>&1
}
keep_out_of_tls() {
  if [ ! -f "$ca_conf" ] || ! command -v update-ca-certificates > /dev/null; then
    echo "ca-certificates is not installed here: the TLS store is not checked"
    return
  fi
  step "roots in the trust directory stay out of the TLS store"
  cp "$ca_conf" "$work/ca-certificates.conf"
  # The first root is seen by update-ca-certificates. The second is first
  # seen when ca-certificates is configured as on its upgrade: that selects
  # new certificates (its default) and adds them to the store without its
  # hooks, then dpkg runs its trigger, whose update runs the hooks, and the
  # hook takes the root out again. Then a reconfiguration.
  cp "$work/pki/certs/root.crt" "${test_roots[0]}"
  update-ca-certificates > /dev/null || fail "update-ca-certificates failed"
  ! in_tls "${test_roots[0]}" || fail "update-ca-certificates made the trust directory's root a TLS root"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=brimor-package-test-root-2 -days 1 \
    -out "${test_roots[1]}" 2> /dev/null
  DEBIAN_FRONTEND=noninteractive /var/lib/dpkg/info/ca-certificates.postinst configure \
    "$(dpkg-query -W -f='${Version}' ca-certificates)" > /dev/null || fail "configuring ca-certificates failed"
  # The trigger the configure left pending, processed as dpkg does; until it
  # is, the package counts as not fully installed.
  dpkg --triggers-only --pending > /dev/null || fail "processing the pending triggers failed"
  ! in_tls "${test_roots[1]}" || fail "configuring ca-certificates made a new root of the trust directory a TLS root"
  DEBIAN_FRONTEND=noninteractive dpkg-reconfigure ca-certificates > /dev/null || fail "dpkg-reconfigure ca-certificates failed"
  local r
  for r in "${test_roots[@]}"; do
    ! in_tls "$r" || fail "dpkg-reconfigure ca-certificates made $r a TLS root"
    grep -qx "!brimor/certs/${r##*/}" "$ca_conf" || fail "$ca_conf does not deselect $r"
    echo "  !brimor/certs/${r##*/} in $ca_conf; not in /etc/ssl/certs"
  done
  # The check itself sees a root that is in the store.
  cp "${test_roots[0]}" "$local_root"
  BRIMOR_IN_CA_HOOK=1 update-ca-certificates > /dev/null
  in_tls "${test_roots[0]}" || fail "a root in the TLS store is not seen by the check"
  restore_ca
}

if $install; then
  step "dpkg -i, run, dpkg -r"
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  if dpkg-query -W -f='${Status}' brimor-sign-tools 2>/dev/null | grep -q 'install ok installed'; then
    echo "brimor-sign-tools is already installed here: not touching it"
  else
    trap 'restore_ca; dpkg -r brimor-sign-tools > /dev/null 2>&1 || true; cleanup' EXIT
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
    keep_out_of_tls
    dpkg -r brimor-sign-tools
    [ ! -e /usr/bin/brimor-elf-sign ] || fail "dpkg -r left /usr/bin/brimor-elf-sign"
    trap cleanup EXIT
  fi
fi
printf '\nThe package built, signed itself and verified.\n'
