#!/usr/bin/python3
"""An independent reader and writer of the key vault file, for the vault's tests to compare against.

Built only on Debian's python3-nacl (libsodium's XChaCha20-Poly1305) and python3-argon2 (the reference
Argon2), so it shares no code with the program. Run it with /usr/bin/python3: those are Debian packages.

    vault_peer.py read VAULT               passphrase on stdin; prints the decrypted entries exactly
    vault_peer.py write VAULT M_KIB T P SALT_BYTES
                                           stdin: the passphrase on the first line, then the entries as a
                                           JSON object; writes a new vault with those parameters

`read` also checks the file's layout: the fields in order, pretty-printed with two spaces, no newline
at the end. Failures go to stderr with exit status 1.
"""
import base64
import json
import os
import sys

import nacl.bindings
from argon2.low_level import Type, hash_secret_raw

FIELDS = ["v", "kdf", "m_kib", "t", "p", "salt", "nonce", "ct"]
AAD_LABEL = "tolvar-vault:"


def aad(header):
    return (f"{AAD_LABEL}v{header['v']}|{header['kdf']}|{header['m_kib']}|{header['t']}|{header['p']}|"
            f"{header['salt']}").encode()


def derive(passphrase, salt, header):
    return hash_secret_raw(passphrase.encode(), salt, time_cost=header["t"], memory_cost=header["m_kib"],
                           parallelism=header["p"], hash_len=32, type=Type.ID, version=19)


def read(path, passphrase):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    header = json.loads(text)
    if list(header) != FIELDS:
        sys.exit(f"fields {list(header)}, want {FIELDS}")
    if json.dumps(header, indent=2) != text:
        sys.exit("not pretty-printed with two spaces and no final newline")
    salt, nonce, ct = (base64.b64decode(header[f], validate=True) for f in ("salt", "nonce", "ct"))
    key = derive(passphrase, salt, header)
    plaintext = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, aad(header), nonce, key)
    sys.stdout.write(plaintext.decode("utf-8"))


def write(path, passphrase, entries, m_kib, t, p, salt_bytes):
    header = {"v": 1, "kdf": "argon2id", "m_kib": m_kib, "t": t, "p": p,
              "salt": base64.b64encode(os.urandom(salt_bytes)).decode()}
    key = derive(passphrase, base64.b64decode(header["salt"]), header)
    nonce = os.urandom(24)
    # ASCII-only JSON, so the program's reader meets \u escapes (surrogate pairs included).
    plaintext = json.dumps(entries, separators=(",", ":"), ensure_ascii=True).encode()
    ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad(header), nonce, key)
    header["nonce"] = base64.b64encode(nonce).decode()
    header["ct"] = base64.b64encode(ct).decode()
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(json.dumps(header, indent=2))


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "read":
        read(path, sys.stdin.read())
    elif command == "write":
        passphrase, _, entries = sys.stdin.read().partition("\n")
        m_kib, t, p, salt_bytes = (int(a) for a in sys.argv[3:7])
        write(path, passphrase, json.loads(entries), m_kib, t, p, salt_bytes)
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
