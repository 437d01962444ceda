#!/usr/bin/env bash
# The main job, end to end on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/src/cmd
export BRIMOR_SYSLOG_SOCKET="${BRIMOR_SYSLOG_SOCKET:-/dev/log}"
echo "== brimor-elf-sign -h"
"$bin/brimor-elf-sign/brimor-elf-sign" -h
echo "== brimor-deb-sign -h"
"$bin/brimor-deb-sign/brimor-deb-sign" -h
echo "== brimor-deb-verify -h"
"$bin/brimor-deb-verify/brimor-deb-verify" -h
