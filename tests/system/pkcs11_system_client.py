"""The system suite's PKCS#11 client: PyKCS11 (Debian's) against the installed
module, on every token present, while the other front ends use the same keys.
On each token it logs in and makes an RSA key pair, then for a number of
rounds signs with it (every signature checked by OpenSSL, through
python3-cryptography, under the modulus the token gives), has it decipher a
secret text OpenSSL enciphered to that modulus, signs with an RSA key
OpenSSL made and the client wrote to the token (C_CreateObject; its private
numbers are listed for the log scan), finds the objects
and reads the certificates: each certificate the suite enrolled through the
gateway must read back with the same bytes.

Usage: /usr/bin/python3 pkcs11_system_client.py <module> <PIN> <rounds> <secret text>
       <certificate SHA-256>...
Prints one line a token and a closing line with the operations per second;
ends with 1 at the first wrong result."""
import hashlib
import os
import sys
import time

import PyKCS11
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from PyKCS11.LowLevel import (
    CKA_CLASS, CKA_COEFFICIENT, CKA_DECRYPT, CKA_ENCRYPT, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_ID,
    CKA_KEY_TYPE, CKA_LABEL, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PRIME_1, CKA_PRIME_2, CKA_PRIVATE,
    CKA_PRIVATE_EXPONENT, CKA_PUBLIC_EXPONENT, CKA_SIGN, CKA_TOKEN, CKA_VALUE, CKA_VERIFY, CKK_RSA,
    CKF_RW_SESSION, CKF_SERIAL_SESSION,
    CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

module, pin, rounds, text = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
enrolled = set(sys.argv[5:])


def fail(text):
    print(f"FAILED: {text}", flush=True)
    sys.exit(1)


def secret(what, value):
    """Lists a secret for the scan after the suite (beside the logs)."""
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "secrets")
    with open(path, "a", encoding="ascii") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(f"{what} {value.hex().upper()}\n")


def imported_key(s, index):
    """An RSA key OpenSSL made, written to the token as the signature key of
    the container its label names (the module's "<container>#1" id); its
    handle and OpenSSL's public half."""
    private = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    n = private.private_numbers()
    size = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")
    parts = {CKA_PRIVATE_EXPONENT: n.d, CKA_PRIME_1: n.p, CKA_PRIME_2: n.q, CKA_EXPONENT_1: n.dmp1,
             CKA_EXPONENT_2: n.dmq1, CKA_COEFFICIENT: n.iqmp}
    for value in parts.values():
        secret("written private key part", size(value))
    handle = s.createObject(
        [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
         (CKA_PRIVATE, True), (CKA_SIGN, True), (CKA_ID, f"SysImp{index}#1".encode()),
         (CKA_LABEL, f"SysImp{index}"), (CKA_MODULUS, size(n.public_numbers.n)),
         (CKA_PUBLIC_EXPONENT, size(n.public_numbers.e))]
        + [(k, size(v)) for k, v in parts.items()])
    return handle, private.public_key()


def token(lib, slot, index):
    """Returns the operations done on the token and the certificates read."""
    s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    s.login(pin)
    label = f"Sys{index}"
    pub, pri = s.generateKeyPair(
        [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, False),
         (CKA_MODULUS_BITS, 1024), (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_VERIFY, True),
         (CKA_ENCRYPT, True), (CKA_LABEL, label)],
        [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True), (CKA_SIGN, True),
         (CKA_DECRYPT, True), (CKA_LABEL, label)])
    modulus, exponent = s.getAttributeValue(pub, [CKA_MODULUS, CKA_PUBLIC_EXPONENT])
    key = rsa.RSAPublicNumbers(int.from_bytes(bytes(exponent), "big"),
                               int.from_bytes(bytes(modulus), "big")).public_key()
    written, written_pub = imported_key(s, index)
    ops, certs = 0, set()
    for r in range(rounds):
        data = os.urandom(48) + f"round {r}".encode()
        for signer, checker, which in ((pri, key, "made"), (written, written_pub, "written")):
            sig = bytes(s.sign(signer, data, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None)))
            try:
                checker.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
            except InvalidSignature:
                fail(f"token {index} round {r}: the {which} key's signature does not verify")
        sealed = key.encrypt(text, padding.PKCS1v15())
        opened = bytes(s.decrypt(pri, sealed, PyKCS11.Mechanism(CKM_RSA_PKCS, None)))
        if opened != text:
            fail(f"token {index} round {r}: the deciphered text differs")
        found = s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_LABEL, label)])
        if len(found) != 1:
            fail(f"token {index} round {r}: {len(found)} private keys labelled {label}")
        for cert in s.findObjects([(CKA_CLASS, CKO_CERTIFICATE)]):
            value = bytes(s.getAttributeValue(cert, [CKA_VALUE])[0])
            certs.add(hashlib.sha256(value).hexdigest())
        ops += 5
    s.destroyObject(written)
    s.destroyObject(pri)
    # A GM key's card keeps a key pair whole: there the private key took its
    # public key along; a FAT key's public key goes on its own.
    for left in s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_LABEL, label)]):
        s.destroyObject(left)
    s.logout()
    s.closeSession()
    return ops, certs


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slots = lib.getSlotList(tokenPresent=True)
if len(slots) != 2:
    fail(f"two tokens expected, {len(slots)} present")
start, ops, seen = time.monotonic(), 0, set()
for i, slot in enumerate(slots):
    try:
        n, certs = token(lib, slot, i)
    except PyKCS11.PyKCS11Error as e:
        fail(f"token {i}: {e}")
    print(f"ok: token {i}: {n} operations, {len(certs)} certificates read", flush=True)
    ops += n
    seen |= certs
missing = enrolled - seen
if missing:
    fail(f"{len(missing)} enrolled certificates not read back with the same bytes")
took = time.monotonic() - start
print(f"ok: pkcs11: {ops} operations, {ops / took:.1f} operations/s", flush=True)
