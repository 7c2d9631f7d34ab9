#!/usr/bin/env python3
"""Computes the device identifier of the known-answer test independently of
the C++ code: SMBIOS walk, hardware part, block, key chain, AES-128-CBC and
Base64. Run it to regenerate the expected values in
device_identifier_test.cpp (KnownAnswer)."""

import base64
import hashlib
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SALT = bytes.fromhex("43ad282c97f79654")
IV = b"644407494708115\x00"

TIME = 1700000000
DOMAIN = b"example-bank.test"
SIBLING = b"MID-0042"


def structure(stype, formatted, strings):
    """One SMBIOS structure: 4-byte header, the rest of the formatted area,
    the strings and the closing zero."""
    head = bytes([stype, 4 + len(formatted), 0x00, 0x01])
    tail = b"".join(s + b"\0" for s in strings) + b"\0" if strings else b"\0\0"
    return head + formatted + tail


def table():
    bios = structure(0, bytes([1, 2, 0, 0xF0, 3]) + bytes(13), [b"Vendor", b"1.2.3", b"01/02/2023"])
    uuid = bytes(range(0x10, 0x20))
    # Manufacturer 1, product 2, version 3, serial 4, UUID, wake-up type, SKU 5, family 6.
    system = structure(1, bytes([1, 2, 3, 4]) + uuid + bytes([6, 5, 6]),
                       [b"Acme", b"Model 7", b"1.0", b"SN-123", b"SKU", b"Family"])
    end = structure(127, b"", [])
    return bios + system + end


def system_uuid(t):
    off = 0
    while off < len(t) - 4:
        if t[off] == 1:
            s = t[off:off + t[off + 1]]
            order = [11, 10, 9, 8, 13, 12, 15, 14] + list(range(16, 24))
            return bytes(s[i] for i in order)
        off = t.index(b"\0\0", off + t[off + 1]) + 2
    raise SystemExit("no type 1")


def key(domain):
    c = 17 * sum(domain[:4])
    h = domain + SALT
    for _ in range(c):
        h = hashlib.sha256(h).digest()
    return h[:16]


def main():
    t = table()
    part = system_uuid(t)
    block = struct.pack(">I", TIME & 0xFFFFFFFF) + hashlib.sha256(part).digest() + b"\x01" + SIBLING
    padder = padding.PKCS7(128).padder()
    plain = padder.update(block) + padder.finalize()
    enc = Cipher(algorithms.AES(key(DOMAIN)), modes.CBC(IV)).encryptor()
    ciphertext = enc.update(plain) + enc.finalize()
    print("table:     ", t.hex())
    print("uuid:      ", part.hex())
    print("key(ab):   ", key(b"ab").hex())
    print("identifier:", base64.b64encode(ciphertext).decode() + "@" + DOMAIN.decode())


if __name__ == "__main__":
    main()
