#!/usr/bin/env bash
# Installs the Debian packages the project needs (non-interactively, only
# what is missing), then configures and builds.
# Usage: scripts/setup.sh [--package|--all] [preset [target...]]
#   (nothing)  what building and running the programs and the main job need;
#              the test suite is not built
#   --package  also what scripts/package.sh needs to build, check and install
#              the Debian package
#   --all      also what the tests, fuzzing and benchmarks need; the test
#              suite is built (scripts/test.sh and CI use this)
# preset is "release" (build/, the default), "asan" (build-asan/:
# AddressSanitizer and UndefinedBehaviorSanitizer) or "tsan" (build-tsan/:
# ThreadSanitizer); with targets, only those are built.
set -euo pipefail
cd "$(dirname "$0")/.."
group=main
case "${1:-}" in
  --package) group=package; shift ;;
  --all) group=all; shift ;;
  -*) echo "usage: scripts/setup.sh [--package|--all] [preset [target...]]" >&2; exit 2 ;;
esac
preset="${1:-release}"
[ $# -gt 0 ] && shift
targets=("$@")

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  libssl-dev libcurl4-openssl-dev libsystemd-dev zlib1g-dev libzstd-dev libp11-kit-dev libpcre2-dev nlohmann-json3-dev
  # the openssl command, which scripts/make-test-authority uses
  openssl
)
if [ "$group" = package ] || [ "$group" = all ]; then
  packages+=(
    # the Debian package, its manual pages and completion (scripts/package.sh);
    # ca-certificates, whose TLS store the package keeps the trust directory's
    # roots out of
    git debhelper lintian man-db groff-base bash-completion ca-certificates
    # a brand-new Debian root for the installation policy's check
    # (scripts/install-enforcement-check)
    mmdebstrap
  )
fi
if [ "$group" = all ]; then
  packages+=(
    # tests and their real peers
    libgtest-dev libgmock-dev dbus binutils dpkg-dev xz-utils zstd file tmux
    # fault injection: system calls stopped by strace, immutable files
    strace e2fsprogs
    # SoftHSM2, a real PKCS#11 token (softhsm2-util makes its tokens and
    # imports keys; the package registers the module with p11-kit)
    softhsm2
    # cross compilers for 32-bit and big-endian ELF files, with their C libraries
    gcc-i686-linux-gnu gcc-powerpc-linux-gnu gcc-s390x-linux-gnu
    libc6-dev-i386-cross libc6-dev-powerpc-cross libc6-dev-s390x-cross
    # Go's linker, whose programs lay out their sections in a way of their own;
    # setpriv (util-linux) runs the signer as another user
    golang-go util-linux
    # fuzzing and benchmarks
    clang libclang-rt-14-dev hyperfine time bc
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Paths below the checkout are hashed relative to it by the compiler cache,
# so that other checkouts and trees share it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}" CCACHE_NOHASHDIR=1
# Only --all builds the test suite (GoogleTest); the demonstration PKI and
# timestamp authority the main job uses are built either way.
testing=OFF
[ "$group" = all ] && testing=ON
cmake --preset "$preset" -DBUILD_TESTING="$testing" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset "$preset" --target "${targets[@]}"
else
  cmake --build --preset "$preset"
fi
