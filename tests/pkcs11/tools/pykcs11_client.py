"""PyKCS11 against the installed module on every token present: login, key
pairs (RSA with the templates of PyKCS11's own sample, SM2 by the vendor
mechanism), objects found, signatures made and checked (RSA and SM2), RSA
encryption and decryption, digests, random data, and AES and DES3 in parts
against one call.

Usage: /usr/bin/python3 pykcs11_client.py <module> <PIN> <deviation table>
Prints one line a step; ends with 1 when a step failed."""
import hashlib
import sys

import PyKCS11
from PyKCS11 import ckbytelist
from PyKCS11.LowLevel import (
    CKA_CLASS, CKA_DECRYPT, CKA_ENCRYPT, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_MODULUS_BITS,
    CKA_PRIVATE, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_SIGN, CKA_SIGN_RECOVER, CKA_TOKEN,
    CKA_UNWRAP, CKA_VALUE_LEN, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKF_RW_SESSION,
    CKF_SERIAL_SESSION, CKK_AES, CKK_DES3, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_AES_ECB,
    CKM_AES_KEY_GEN, CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKM_DES3_ECB, CKM_DES3_KEY_GEN,
    CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256, CKM_SHA256_RSA_PKCS, CKM_SHA_1,
    CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY)

CKM_SM2_KEY_PAIR_GEN, CKM_SM2_SM3 = 0x10009, 0x10004  # the module's vendor mechanisms

module, pin, table = sys.argv[1], sys.argv[2], sys.argv[3]
failed = False


def rows(step):
    """The texts of the deviation table's rows for a PyKCS11 step."""
    out = []
    for line in open(table, encoding="utf-8"):
        if line.startswith("#") or "|" not in line:
            continue
        cols = [c.strip() for c in line.split("|")]
        if cols[0] == "PyKCS11" and cols[1] == step:
            out.append(cols[2])
    return out


def step(what, fn, *args):
    """Runs a step; a PyKCS11 error or a failed check counts."""
    global failed
    try:
        result = fn(*args)
    except (PyKCS11.PyKCS11Error, AssertionError) as e:
        print(f"FAILED: {what}: {e!r}")
        failed = True
        return None
    print(f"ok: {what}")
    return result


def deviation(what, fn, *args):
    """A step the table says fails, with the text it shows."""
    global failed
    texts = rows(what)
    try:
        fn(*args)
    except PyKCS11.PyKCS11Error as e:
        if texts and all(t in str(e) for t in texts):
            print(f"ok (expected deviation): PyKCS11 | {what}: {e}")
            return
        print(f"FAILED: {what}: {e}")
    else:
        print(f"FAILED: PyKCS11 | {what} passes now: its row goes")
    failed = True


def parts(session, init, update, final, mech, key, data, cuts):
    """A cipher in parts through the low-level calls, each part with an
    output buffer large enough for it."""
    rv = init(session.session, mech.to_native(), key)
    assert rv == 0, f"init {rv:#x}"
    out, start = b"", 0
    for cut in cuts + [len(data)]:
        chunk = ckbytelist(bytes(cut - start + 32))
        rv = update(session.session, ckbytelist(data[start:cut]), chunk)
        assert rv == 0, f"update {rv:#x}"
        out += bytes(chunk)
        start = cut
    last = ckbytelist(bytes(32))
    rv = final(session.session, last)
    assert rv == 0, f"final {rv:#x}"
    return out + bytes(last)


def ciphers(session):
    ll = session.lib
    data = bytes(range(256)) * 2 + b"tail"
    for key_type, gen, size, mechs in (
            (CKK_AES, CKM_AES_KEY_GEN, 16, ((CKM_AES_ECB, None), (CKM_AES_CBC, bytes(range(16))),
                                          (CKM_AES_CBC_PAD, bytes(range(16))))),
            (CKK_DES3, CKM_DES3_KEY_GEN, 24, ((CKM_DES3_ECB, None), (CKM_DES3_CBC, bytes(8)),
                                            (CKM_DES3_CBC_PAD, bytes(range(8)))))):
        tmpl = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_ENCRYPT, True),
                (CKA_DECRYPT, True)]
        if key_type == CKK_AES:
            tmpl.append((CKA_VALUE_LEN, size))
        key = session.generateKey(tmpl, PyKCS11.Mechanism(gen))
        for mech_type, iv in mechs:
            padded = mech_type in (CKM_AES_CBC_PAD, CKM_DES3_CBC_PAD)
            plain = data if padded else data[:512]
            mech = PyKCS11.Mechanism(mech_type, iv)
            one = bytes(session.encrypt(key, plain, mech))
            for cuts in ([1], [7, 8, 9], [16, 100, 511], [len(plain) - 1]):
                enc = parts(session, ll.C_EncryptInit, ll.C_EncryptUpdate, ll.C_EncryptFinal, mech,
                            key, plain, cuts)
                assert enc == one, f"{mech_type:#x} encryption in parts {cuts}"
                dec = parts(session, ll.C_DecryptInit, ll.C_DecryptUpdate, ll.C_DecryptFinal, mech,
                            key, one, cuts)
                assert dec == plain, f"{mech_type:#x} decryption in parts {cuts}"
            assert bytes(session.decrypt(key, one, mech)) == plain


def token(lib, slot, index):
    s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    step("login", s.login, pin)
    label = f"Py{index}"
    # The templates of PyKCS11's key-pair sample: an id of its own.
    sample_pub = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, False),
                  (CKA_MODULUS_BITS, 0x0400), (CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01)),
                  (CKA_ENCRYPT, True), (CKA_VERIFY, True), (CKA_VERIFY_RECOVER, True),
                  (CKA_WRAP, True), (CKA_LABEL, "My Public Key"), (CKA_ID, (0x22,))]
    sample_pri = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, True), (CKA_PRIVATE, True),
                  (CKA_SENSITIVE, True), (CKA_DECRYPT, True), (CKA_SIGN, True),
                  (CKA_SIGN_RECOVER, True), (CKA_UNWRAP, True), (CKA_ID, (0x22,))]
    deviation("key pair with a CKA_ID of its own", s.generateKeyPair, sample_pub, sample_pri)
    # The same templates with the label as the only name.
    pub_t = [a for a in sample_pub if a[0] not in (CKA_ID, CKA_LABEL)] + [(CKA_LABEL, label)]
    pri_t = [a for a in sample_pri if a[0] != CKA_ID]
    pair = step("RSA key pair, the sample's templates without the id", s.generateKeyPair, pub_t,
                pri_t)
    sm2 = step("SM2 key pair (vendor mechanism)", s.generateKeyPair,
               [(CKA_TOKEN, True), (CKA_LABEL, label + "S")],
               [(CKA_TOKEN, True), (CKA_LABEL, label + "S"), (CKA_SIGN, True)],
               PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None))

    def find():
        found = s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_LABEL, label)])
        assert len(found) == 1, f"{len(found)} private keys labelled {label}"
        pub = s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_ID, (label + "#1").encode())])
        assert len(pub) == 1, f"{len(pub)} public keys with the id {label}#1"
        assert not s.findObjects([(CKA_CLASS, CKO_CERTIFICATE), (CKA_LABEL, label)])
        return found[0], pub[0]
    found = step("find the key pair by label and id", find)
    data = b"statement signed through PyKCS11"

    def sign_verify(pri, pub, mech):
        sig = bytes(s.sign(pri, data, mech))
        assert s.verify(pub, data, sig, mech), "the token's signature does not verify"
        bad = bytearray(sig)
        bad[-1] ^= 1
        assert not s.verify(pub, data, bytes(bad), mech), "an altered signature verifies"
        return sig
    if pair and found:
        pub, pri = pair
        step("sign and verify SHA256-RSA-PKCS", sign_verify, pri, pub,
             PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS, None))

        def crypt():
            secret = b"a secret of the application"
            sealed = bytes(s.encrypt(pub, secret, PyKCS11.Mechanism(CKM_RSA_PKCS, None)))
            assert len(sealed) == 128
            opened = bytes(s.decrypt(pri, sealed, PyKCS11.Mechanism(CKM_RSA_PKCS, None)))
            assert opened == secret, "decrypted bytes differ"
        step("encrypt and decrypt RSA-PKCS", crypt)
    if sm2:
        pub, pri = sm2
        step("sign and verify SM2 (vendor mechanism)", sign_verify, pri, pub,
             PyKCS11.Mechanism(CKM_SM2_SM3, None))

    def digests():
        msg = bytes(range(256)) * 4
        for mech, name in ((CKM_SHA256, "sha256"), (CKM_SHA_1, "sha1")):
            for size in (1, 64, 1000):
                got = bytes(s.digest(msg[:size], PyKCS11.Mechanism(mech, None)))
                assert got == hashlib.new(name, msg[:size]).digest(), f"{name} of {size} bytes"
    step("digest SHA-256 and SHA-1 equal hashlib", digests)

    def random():
        a, b = bytes(s.generateRandom(32)), bytes(s.generateRandom(32))
        assert len(a) == 32 and a != b, "random data repeats"
    step("random data", random)
    step("AES and DES3 in parts equal one call", ciphers, s)
    s.logout()
    s.closeSession()


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slots = lib.getSlotList(tokenPresent=True)
if len(slots) != 2:
    print(f"FAILED: two tokens expected, {len(slots)} present")
    sys.exit(1)
for i, slot in enumerate(slots):
    print(f"=== {lib.getTokenInfo(slot).label.strip()}")
    token(lib, slot, i)
sys.exit(1 if failed else 0)
