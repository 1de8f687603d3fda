#!/usr/bin/env python3
"""A key from the vendor's issuer (libsodium), read by a reader written here from the format's
description in src/key/key_format.h and its signature checked with python3-cryptography's
Ed25519: the issuer's bytes are the documented ones, and its signatures are standard Ed25519.

Usage: independent_check.py KV_KEY_FIXTURE"""
import base64
import struct
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

FAILURES = []


def check(ok, what, got=None, want=None):
    if not ok:
        FAILURES.append(what)
        print(f"FAIL {what}\n  got  {got!r}\n  want {want!r}")


def check_equal(got, want, what):
    check(got == want, what, got, want)


def read_text(text):
    """The payload and signature of a key text: the lines between the first and last line, the
    "Name: text" notes left out, Base64url without padding."""
    lines = [line.strip() for line in text.splitlines()]
    begin = lines.index("-----BEGIN PRODUCT KEY-----")
    end = lines.index("-----END PRODUCT KEY-----")
    body = "".join(line for line in lines[begin + 1:end] if ": " not in line)
    blob = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))
    return blob[:-64], blob[-64:], lines[begin + 1:end]


def fields_of(payload):
    magic, version, length, kind = struct.unpack_from(">3sBHB", payload, 0)
    out = {"magic": magic, "version": version, "length": length, "kind": kind,
           "key_id": payload[7:23].hex(), "issued": struct.unpack_from(">HBB", payload, 23),
           "last_day": struct.unpack_from(">HBB", payload, 27), "digest": payload[31:63].hex()}
    at = 63

    def item():
        nonlocal at
        n = payload[at]
        value = payload[at + 1:at + 1 + n].decode("utf-8")
        at += 1 + n
        return value

    out["product"], out["edition"], out["address"] = item(), item(), item()
    count = payload[at]
    at += 1
    out["features"] = [item() for _ in range(count)]
    count = payload[at]
    at += 1
    out["identifiers"] = {}
    for _ in range(count):
        field = payload[at]
        at += 1
        out["identifiers"][field] = item()
    out["rest"] = len(payload) - at
    return out


def main():
    fixture = sys.argv[1]
    seed = bytes(range(101, 133)).hex()
    digest = "0123456789abcdef" * 4
    record = ("KESTRAVONIX/C#" + digest + "#KESTRA/VONIX#x64-based PC#Box&"
              "4C4C4544-0042-3510-8051-B2C04F395A31#CPU&BFEBFBFF000906E9#17179869184#"
              "Maker&Gr\u00fcn-42#Maker&Default string#")
    public = subprocess.run([fixture, "public", seed], capture_output=True, text=True, check=True)
    r = subprocess.run([fixture, "issue", seed, "product", "2026-12-01", "-",
                        "anna.berg@example.com", "designer", "export.pdf"],
                       input=record.encode("utf-8"), capture_output=True, check=True)
    text = r.stdout.decode("ascii")
    print(text, end="")
    payload, signature, inner = read_text(text)

    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(public.stdout.strip()))
    try:
        key.verify(signature, payload)
    except InvalidSignature:
        check(False, "the issuer's signature verifies with python3-cryptography")
    altered = bytearray(payload)
    altered[-1] ^= 1
    try:
        key.verify(signature, bytes(altered))
        check(False, "an altered payload fails python3-cryptography's verification")
    except InvalidSignature:
        pass

    f = fields_of(payload)
    check_equal(f["magic"], b"KVK", "magic")
    check_equal(f["version"], 1, "format version")
    check_equal(f["length"], len(payload), "payload length")
    check_equal(f["kind"], 1, "kind: product key")
    check_equal(f["issued"], (2026, 12, 1), "issue date")
    check_equal(f["last_day"], (0, 0, 0), "no last day")
    check_equal(f["digest"], digest, "hardware digest")
    check_equal((f["product"], f["edition"]), ("KESTRAVONIX", "TALIX9"), "product and edition")
    check_equal(f["address"], "anna.berg@example.com", "address")
    check_equal(f["features"], ["designer", "export.pdf"], "features")
    # The firmware serial is a placeholder: left out.
    check_equal(f["identifiers"], {1: "4C4C4544-0042-3510-8051-B2C04F395A31", 2: "Gr\u00fcn-42"},
                "identifiers")
    check_equal(f["rest"], 0, "nothing after the identifiers")
    check_equal(inner[0], "Key: " + f["key_id"], "the key id note")
    check(all(len(line) <= 64 for line in text.splitlines()), "lines of at most 64 characters")
    print(f"independent check: {len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
