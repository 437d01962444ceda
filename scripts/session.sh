# Shared by scripts/demo.sh and scripts/package.sh (sourced, not run): a
# private work directory removed on exit, a local test timestamp authority,
# and the settings that point the programs at the test PKI and authority.
# Expects `top` (the checkout) to be set.

fixtures="$top/build/tests/fixtures"

# Stops with a hint when a program of the build is missing.
require_built() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "missing $program: run scripts/setup.sh first" >&2; exit 1; }
  done
}

# Makes the work directory ($work) from the prefix given; it goes, with the
# timestamp authority, when the script exits.
make_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  tsa_pid=""
  trap cleanup EXIT
}
cleanup() {
  [ -n "$tsa_pid" ] && kill "$tsa_pid" 2>/dev/null && wait "$tsa_pid" 2>/dev/null
  rm -rf "$work"
}

# Starts the test timestamp authority and points the programs at it.
start_tsa() {
  "$fixtures/tsa/brimor-test-tsa" -root "$work/tsa-root.pem" -url "$work/tsa-url" > /dev/null &
  tsa_pid=$!
  for _ in $(seq 100); do [ -s "$work/tsa-url" ] && break; sleep 0.1; done
  [ -s "$work/tsa-url" ] || { echo "the timestamp authority did not start" >&2; exit 1; }
  export BRIMOR_TSA_URL="$(cat "$work/tsa-url")"
  export BRIMOR_TSA_ROOTS="$work/tsa-root.pem"
}

# Trusts the certificates of the PKI made in $work/pki; without a system log
# the programs say so on every run, which quiet() keeps off the screen.
use_test_pki() {
  export BRIMOR_CERT_DIR="$work/pki/certs/"
  [ -S "${BRIMOR_SYSLOG_SOCKET:-/dev/log}" ] || export BRIMOR_SYSLOG_SOCKET="$work/no-system-log"
}
quiet() { "$@" 2> >(grep -v 'syslog is not available' >&2); }
