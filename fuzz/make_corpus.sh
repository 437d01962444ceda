#!/usr/bin/env bash
# Makes the seed corpora of the targets whose seeds are derived from the
# other targets' seeds (certificates, signatures, timestamp replies, ELF
# files made from the test fixtures): pem, flagset, optparse, tstoken,
# deb_v1, deb_sign, elf_verify and elf_update. The results are committed; run this
# again after the seeds it reads change. Needs python3, openssl, objcopy.
set -euo pipefail
cd "$(dirname "$0")/corpus"

fresh() { rm -rf "$1"; mkdir -p "$1"; }
pem7() { openssl base64 -in "$1" | { echo "-----BEGIN PKCS7-----"; cat; echo "-----END PKCS7-----"; }; }

# ---- pem: blocks of every label, several in a row, headers, junk around ----
fresh pem
cp certinfo/rsa.pem pem/certificate
cp keyfile/rsa-toy.pem pem/key
cp keyfile/sm2-public-scalar.pem pem/sm2-key
cat certinfo/rsa.pem certinfo/sm2.pem > pem/two-certificates
pem7 verify/rsa > pem/pkcs7
{
    echo "text before the block"
    echo "-----BEGIN RSA PRIVATE KEY-----"
    echo "Proc-Type: 4,ENCRYPTED"
    echo "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF"
    echo
    echo "QUJDRA=="
    echo "-----END RSA PRIVATE KEY-----"
    echo "-----BEGIN X-----"
    echo "bad base64!"
    echo "-----END Y-----"
} > pem/headers-and-broken

# ---- flagset: argument lists of the three programs, split on zero bytes ----
fresh flagset
args() { local out="$1"; shift; printf '%s\0' "$@" | head -c -1 > "flagset/$out"; }
args sign -f /tmp/a.elf -c cert.pem -k key.pem --timeout 30 --force --no-timestamp=false -logLevel=0x1_0
args verify -f a.deb -t 2 -d -- rest -x
args wosign --wosign-conf=conf -c=cert -h
args errors -timeout=9223372036854775808 -force=maybe ---x -=x -logLevel
args positional a.deb -t 1 -d
args store control_hash data_hash info cert key --wosign-conf conf --timeout=0o17 -t -0b1_01

# ---- optparse: the subcommands' argument lists ----
fresh optparse
oargs() { local out="$1"; shift; printf '%s\0' "$@" | head -c -1 > "optparse/$out"; }
oargs hash -e a.elf -H out.hash --outchunkhash=out.chunk -sSIGN
oargs sign --hash-file h -C c -s s -c cert -kkey --wosign-conf=w --no-timestamp --force --timeout 12
oargs attach --elf-file=a.elf -s sig.pem -- -e not-an-option
oargs grouped -ab -n5 -ovalue --number=-3 --bee pos1 pos2
oargs errors --timeout=12x --force=yes -e -H --unknown -q

# ---- tstoken: a token (from a timestamped signature and from a granted
# reply) followed by the signature value it covers ----
fresh tstoken
python3 - <<'EOF'
import sys

def tlv(b, i):
    tag = b[i]; i += 1
    if tag & 0x1f == 0x1f:
        while b[i] & 0x80: i += 1
        i += 1
    n = b[i]; i += 1
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(b[i:i + k], 'big'); i += k
    return tag, i, i + n          # tag, start of contents, end

def children(b, start, end):
    i = start
    while i < end:
        tag, s, e = tlv(b, i)
        yield tag, i, s, e
        i = e

TOKEN_OID = bytes.fromhex('060a2a811c87841e0a010209')   # 1.2.156.115230.10.1.2.9

def signer_infos(b, start, end, depth=0):
    """Every SEQUENCE that holds an OCTET STRING followed by [1] attributes."""
    kids = list(children(b, start, end))
    for n, (tag, i, s, e) in enumerate(kids):
        if tag == 0xa1 and n > 0 and kids[n - 1][0] == 0x04:
            yield kids[n - 1], (tag, i, s, e)
        if tag & 0x20 and depth < 20:
            yield from signer_infos(b, s, e, depth + 1)

made = 0
for name in ('rsa-timestamped', 'nested'):
    b = open('verify/' + name, 'rb').read()
    _, s, e = tlv(b, 0)
    for digest, attrs in signer_infos(b, 0, len(b)):
        encrypted = b[digest[2]:digest[3]]
        for tag, i, cs, ce in children(b, attrs[2], attrs[3]):
            if b[cs:cs + len(TOKEN_OID)] != TOKEN_OID: continue
            _, si, ss, se = list(children(b, cs, ce))[1]          # the SET of values
            _, ti, ts, te = next(children(b, ss, se))             # the token
            made += 1
            open('tstoken/%s-%d' % (name, made), 'wb').write(b[ti:te] + encrypted)
reply = open('tsreply/granted', 'rb').read()
_, s, e = tlv(reply, 0)
kids = list(children(reply, s, e))
if len(kids) > 1:
    _, ti, ts, te = kids[1]
    open('tstoken/granted-token', 'wb').write(reply[ti:te] + bytes(32))
if made == 0:
    sys.exit('no timestamp token found in the verify seeds')
EOF

# ---- deb_v1: first-version records (4620 bytes: a length and the PEM
# certificate at 4, a length and the signature value at 4104) ----
fresh deb_v1
python3 - <<'EOF'
import struct
def record(cert, sig, cert_len=None, sig_len=None):
    r = bytearray(4620)
    struct.pack_into('<i', r, 4, len(cert) if cert_len is None else cert_len)
    r[8:8 + len(cert)] = cert
    struct.pack_into('<i', r, 4104, len(sig) if sig_len is None else sig_len)
    r[4108:4108 + len(sig)] = sig
    return bytes(r)
rsa = open('certinfo/rsa.pem', 'rb').read()
sm2 = open('certinfo/sm2.pem', 'rb').read()
open('deb_v1/rsa', 'wb').write(record(rsa, bytes(range(256))))
open('deb_v1/sm2', 'wb').write(record(sm2, bytes(64)))
open('deb_v1/der-cert', 'wb').write(record(open('certinfo/rsa-dev.der', 'rb').read(), bytes(256)))
open('deb_v1/lengths-out-of-range', 'wb').write(record(rsa, bytes(256), cert_len=4097, sig_len=-1))
EOF

# ---- deb_sign: the "sign" member, a PKCS7 PEM block ----
fresh deb_sign
for s in rsa rsa-timestamped sm2-chunked nested; do pem7 "verify/$s" > "deb_sign/$s"; done
{ echo "junk before"; pem7 verify/rsa; echo "junk after"; } > deb_sign/surrounded

# ---- elf_verify: ELF files carrying each form of signature ----
fresh elf_verify
pem7 verify/rsa > /tmp/brimor-corpus-sig.$$
cp elf_reader/hello-x86_64 elf_verify/unsigned
objcopy --add-section .sig=/tmp/brimor-corpus-sig.$$ elf_reader/hello-x86_64 elf_verify/section-form
cat elf_reader/hello-x86_64 /tmp/brimor-corpus-sig.$$ > elf_verify/appended-form
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)))" > /tmp/brimor-corpus-v1sig.$$
objcopy --add-section .brimor.sig=/tmp/brimor-corpus-v1sig.$$ --add-section .brimor.cert=certinfo/rsa.pem \
    elf_reader/hello-x86_64 elf_verify/first-version
rm -f /tmp/brimor-corpus-sig.$$ /tmp/brimor-corpus-v1sig.$$

# ---- elf_update: files to add a ".sig" section to, or to replace it in ----
fresh elf_update
cp elf_reader/hello-x86_64 elf_update/unsigned-x86_64
cp elf_verify/section-form elf_update/signed-x86_64
cp elf_reader/hello-s390x elf_update/unsigned-s390x
cp elf_reader/hello-ppc32be elf_update/unsigned-ppc32be
# Loadable segments laid out otherwise than a linker does: the last one
# claiming 0x100 bytes more than the file holds, and the first one starting
# after the program header table, so that the table lies in no segment.
python3 - <<'EOF'
import struct
elf = bytearray(open('elf_reader/hello-x86_64', 'rb').read())
phoff, = struct.unpack_from('<Q', elf, 0x20)
phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
loads = [phoff + i * phentsize for i in range(phnum) if struct.unpack_from('<I', elf, phoff + i * phentsize)[0] == 1]
past_end = bytearray(elf)
offset, = struct.unpack_from('<Q', past_end, loads[-1] + 8)
struct.pack_into('<QQ', past_end, loads[-1] + 32, len(elf) - offset + 0x100, len(elf) - offset + 0x100)
open('elf_update/load-past-end', 'wb').write(past_end)
after_table = bytearray(elf)
table_end = phoff + phnum * phentsize
offset, vaddr, paddr, filesz, memsz = struct.unpack_from('<QQQQQ', after_table, loads[0] + 8)
struct.pack_into('<QQQQQ', after_table, loads[0] + 8, table_end, vaddr + table_end, paddr + table_end,
                 filesz - table_end, memsz - table_end)
open('elf_update/table-outside-loads', 'wb').write(after_table)
EOF

du -sh pem flagset optparse tstoken deb_v1 deb_sign elf_verify elf_update
