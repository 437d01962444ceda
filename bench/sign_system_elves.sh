#!/usr/bin/env bash
# Signs a copy of every ELF file of the system and checks it: the copy must
# verify, keep the bytes of its loadable segments and its program header
# table, and a program must still answer --version as the original does.
# Run by hand; over all of /usr it takes many minutes. The copies live in a
# work directory of their own, each removed once checked.
# Usage: bench/sign_system_elves.sh [--jobs N] [DIR...]
#   DIR...    where to look (default /usr/bin /usr/sbin /usr/lib /usr/local/bin);
#             symbolic links are not followed, hard links are checked once
#   --jobs N  files checked at the same time (default: the number of cores)
# Programs are the executable files found in a directory named bin or sbin.
# Exits 1 when a signed copy does not verify, changes its segment bytes or
# answers --version differently, or when a refusal to sign changes the copy.
set -euo pipefail
export LC_ALL=C
jobs="$(nproc)"
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    /*) dirs+=("$1"); shift ;;
    *) dirs+=("$PWD/$1"); shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=(/usr/bin /usr/sbin /usr/lib /usr/local/bin)
cd "$(dirname "$0")/.."
top="$(pwd)"

signer="$top/build/src/cmd/brimor-elf-sign/brimor-elf-sign"
. scripts/session.sh
require_built "$signer" "$fixtures/pki/brimor-demo-pki"
make_work brimor-elves
"$fixtures/pki/brimor-demo-pki" "$work/pki" > /dev/null
use_test_pki
events="$work/events"
: > "$events"

# Programs that act even when asked for --version, or that are too dangerous
# to start at all.
denied() {
  case "$1" in
    reboot|shutdown|halt|poweroff|init|telinit|runlevel|systemd|systemctl) return 0 ;;
    kill|killall|killall5|pkill|rm|dd|mkfs*|mke2fs|mkswap|fdisk|sfdisk|cfdisk) return 0 ;;
    gdisk|sgdisk|parted|partprobe|wipefs|swapoff|swapon|shred|kexec) return 0 ;;
    passwd|su|sudo|login|agetty|getty|sulogin|newgrp|sg|pivot_root|switch_root) return 0 ;;
  esac
  return 1
}

# One line "KIND<TAB>PATH<TAB>MESSAGE" into the events file; a single short
# write, so the jobs running side by side do not mix their lines.
event() { printf '%s\t%s\t%s\n' "$1" "$2" "$(printf '%s' "${3:-}" | tr '\t\n' '  ' | cut -c1-300)" >> "$events"; }

# What the signer said, without the noise about the missing system log.
said() { grep -v 'syslog is not available' "$1" | grep -v '^[[:space:]]*$' | paste -sd'|' - || true; }

# Runs PROGRAM --version the safe way: no input, no output, a time limit,
# inside the scratch directory. Prints the exit status.
version_status() {
  local status=0
  (cd "$scratch" && timeout -k 1 5 "$1" --version < /dev/null > /dev/null 2>&1) || status=$?
  echo "$status"
}

# Whether bytes START to END (not included) are the same in $file and $copy.
same() { cmp -s -n $(($2 - $1)) -i "$1:$1" "$file" "$copy"; }

# Signs and checks a copy of one file in a scratch directory of its own.
check_one() {
  local file="$1" n="$2" scratch copy status class ehsize phoff phsize off size start end
  scratch="$work/files/$n"
  mkdir -p "$scratch"
  copy="$scratch/$(basename "$file")"
  # An unsigned copy beside it, under the same name: programs that find
  # their helpers from where they lie (Java's launchers, gcc-ar) answer
  # from here as the signed copy does.
  mkdir -p "$scratch/plain"
  if ! cp --preserve=mode "$file" "$copy" || ! cp --preserve=mode "$file" "$scratch/plain/"; then
    event signfail "$file" "could not copy it"; rm -rf "$scratch"; return 0
  fi
  status=0
  "$signer" -f "$copy" -c "$work/pki/signer.crt" -k "$work/pki/signer.key" -no-timestamp \
    > "$scratch/sign.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$status" -eq 1 ] && cmp -s "$file" "$copy"; then
      event refused "$file" "$(said "$scratch/sign.out")"
    else
      event signfail "$file" "exit $status, copy changed: $(said "$scratch/sign.out")"
    fi
    rm -rf "$scratch"; return 0
  fi
  event signed "$file"

  status=0
  "$signer" -f "$copy" > "$scratch/verify.out" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then event verified "$file"
  else event verifyfail "$file" "exit $status: $(said "$scratch/verify.out")"; fi

  # The ELF header, but for the fields saying where the section headers are
  # (e_shoff, e_shnum, e_shstrndx): adding the signature section moves them,
  # and the loader does not read them. Then the loadable segments past the
  # header, and the program header table, byte for byte.
  read -r class ehsize phoff phsize <<< "$(readelf -hW "$file" 2>/dev/null | awk -F: '
    /Class:/ { class = ($2 ~ /ELF64/) ? 64 : 32 } /Size of this header/ { eh = $2 + 0 }
    /Start of program headers/ { off = $2 + 0 } /Size of program headers/ { size = $2 + 0 }
    /Number of program headers/ { n = $2 + 0 } END { print class, eh, off, size * n }')"
  if [ "$class" = 64 ]; then same 0 40 && same 48 60; else same 0 32 && same 36 48; fi ||
    event segchanged "$file" "ELF header, outside the section header fields"
  while read -r off size; do
    start=$((off)) end=$((off + size))
    [ "$start" -ge "$ehsize" ] || start=$ehsize
    [ "$start" -ge "$end" ] || same "$start" "$end" ||
      event segchanged "$file" "PT_LOAD at offset $off, $size bytes"
  done < <(readelf -lW "$file" 2>/dev/null | awk '$1 == "LOAD" { print $2, $5 }')
  same "$phoff" $((phoff + phsize)) ||
    event segchanged "$file" "program header table at offset $phoff, $phsize bytes"

  # A program answers --version as the unsigned copy beside it does, when
  # the original answers it well.
  case "$(dirname "$file")" in */bin|*/sbin) ;; *) rm -rf "$scratch"; return 0 ;; esac
  if [ -x "$file" ] && ! denied "$(basename "$file")" && [ "$(version_status "$file")" -eq 0 ]; then
    local plain
    plain="$(version_status "$scratch/plain/$(basename "$file")")"
    status="$(version_status "$copy")"
    event ran "$file"
    [ "$status" -eq "$plain" ] ||
      event runmismatch "$file" "--version: unsigned copy exit $plain, signed copy exit $status"
  fi
  rm -rf "$scratch"
}

# The ELF files: regular files starting with \x7fELF, each inode once.
declare -A seen
elves=()
while IFS= read -r -d '' record; do
  inode="${record%% *}" path="${record#* }"
  [ -z "${seen[$inode]:-}" ] || continue
  seen[$inode]=1
  magic=""
  { IFS= read -r -N 4 magic < "$path"; } 2> /dev/null || true
  [ "$magic" = $'\x7fELF' ] && elves+=("$path")
done < <(find -H "${dirs[@]}" -type f -printf '%D:%i %p\0')
echo "${#elves[@]} ELF files in ${dirs[*]}; checking them with $jobs jobs" >&2

n=0
for path in "${elves[@]}"; do
  n=$((n + 1))
  check_one "$path" "$n" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  [ $((n % 200)) -eq 0 ] && echo "  $n of ${#elves[@]} started" >&2
done
wait

# The number of files with at least one event of a kind.
count() { awk -F'\t' -v k="$1" '$1 == k && !seen[$2]++' "$events" | wc -l; }
echo
echo "ELF files found:        ${#elves[@]}"
echo "signed:                 $(count signed)"
echo "refused (copy intact):  $(count refused)"
echo "sign failures:          $(count signfail)"
echo "verified:               $(count verified)"
echo "verify failures:        $(count verifyfail)"
echo "segment bytes changed:  $(count segchanged)"
echo "runs compared:          $(count ran)"
echo "run mismatches:         $(count runmismatch)"
if [ "$(count refused)" -gt 0 ]; then
  printf '\nrefusals:\n'
  awk -F'\t' '$1 == "refused" { printf "  %s: %s\n", $2, $3 }' "$events" | sort
fi
failures="$(awk -F'\t' '$1 ~ /^(signfail|verifyfail|segchanged|runmismatch)$/ {
  printf "  %s: %s: %s\n", $2, $1, $3 }' "$events" | sort)"
if [ -n "$failures" ]; then
  printf '\nfailures:\n%s\n' "$failures"
  exit 1
fi
echo
echo "no failures"
