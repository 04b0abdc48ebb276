"""The product as a desktop runs it: the build tree's installed deliverables
(KoWsGateway with libKoHostBridge, libKoTokenCore, KoPromptUI) on a FAT and a
GM simulated key at once, every way in used together.

1. Through the gateway (python3-websockets) each key gets an SM2 key pair and
   a certificate from the test authority, as a bank page enrols.
2. Then, at once: a WebSocket client a key signing with that certificate and
   reading it back, PyKCS11 signing, finding objects and reading the
   certificates on both keys, an SKF client a key (dlopen of the library)
   signing and reading a file, and the key manager's model started over and
   over, listing the keys and their certificates. Every signature is checked
   with OpenSSL, every read compared; the scripted prompt server answers the
   windows the keys ask for.
3. One PIN is typed into the real KoPromptUI on an X server of the test's
   own with xdotool, for a verification through the gateway (the dialog's
   screenshot with the typed PIN is kept under the build tree's
   artifacts/system/).

Every process logs into the suite's log directory (its runtime directory);
the secrets the suite used are listed there for the scan after the suite.
Runs in a network namespace of its own (unshare -rn): the gateway keeps its
fixed port. Prints each client's operations per second."""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import pwd
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time

import websockets
from cryptography import x509

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import started_processes  # noqa: E402

PORT = 8666
URL = f"ws://127.0.0.1:{PORT}"
OK = "00000000---"
PIN = "12345678"  # the simulated keys' initial user PIN
SM3 = "0x80000006"
KEYS = {  # serial: (plug options, kind)
    "KOSYSFAT1": ("pid=c025 ifaces=hid cos=vendor", "FAT"),
    "KOSYSGM2": ("pid=3125 ifaces=ccid cos=gm", "GM"),
}
# The simulated keys' initial device keys, by kind (the scan knows them).
DEVICE_KEYS = {"FAT": "404142434445464748494A4B4C4D4E4F", "GM": b"1234567812345678".hex()}
LISTINGS = 3  # times the manager's model is started during the everyday phase
PRODUCT_ID = "53544444"  # the configuration's product id: it names the prompt session
ARGS = None


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Suite:
    def __init__(self):
        self.dir = ARGS.log_dir
        self.procs = []  # (name, Popen), ended in reverse order
        self.drain = None
        self.env = dict(os.environ)
        self.env.update(XDG_RUNTIME_DIR=self.dir, LD_LIBRARY_PATH=ARGS.simkey_lib,
                        SIMKEY_SOCKET=os.path.join(self.dir, "sk.sock"))
        self.env.pop("DISPLAY", None)
        # The installed library is built with the sanitizers: a client that
        # loads it needs their runtimes first (its own leaks are not ours).
        self.client_env = dict(self.env)
        ldd = subprocess.run(["ldd", ARGS.module], capture_output=True, text=True).stdout
        if "libasan" in ldd:
            libs = [subprocess.run(["gcc", f"-print-file-name={n}"], capture_output=True,
                                   text=True).stdout.strip() for n in ("libasan.so", "libubsan.so")]
            self.client_env["LD_PRELOAD"] = " ".join(libs)
            self.client_env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.secret("user PIN", PIN.encode())

    def secret(self, what, value):
        with open(os.path.join(self.dir, "secrets"), "a", encoding="ascii") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write(f"{what} {value.hex().upper()}\n")

    def start(self, name, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, **kw)
        self.procs.append((name, p))
        return p

    def stop(self, proc):
        # With whatever it started: the gateway's prompt server above all.
        started_processes.stop(proc, timeout=60)

    def stop_all(self):
        for _, p in reversed(self.procs):
            self.stop(p)

    def ctl(self, *words):
        out = subprocess.run([os.path.join(ARGS.simkey_bin, "simkeyctl"), "--socket",
                              self.env["SIMKEY_SOCKET"], *words],
                             capture_output=True, text=True).stdout
        check(out.startswith("ok"), f"simkeyctl {' '.join(words)}: {out.strip()}")

    def start_log_drain(self):
        """The log ring's consumer, first to start and last to stop: every
        record reaches the file the scan reads."""
        self.drain = self.start("log viewer", [ARGS.log_drain], self.env, stdout=subprocess.PIPE,
                                text=True)
        check(self.drain.stdout.readline().strip() == "ready", "the log viewer did not attach")

    def start_keys(self):
        sock = self.env["SIMKEY_SOCKET"]
        daemon = self.start("simkeyd", [os.path.join(ARGS.simkey_bin, "simkeyd"), "--socket",
                                        sock], self.env)
        while not os.path.exists(sock):
            check(daemon.poll() is None, "the simulated key did not start")
            time.sleep(0.02)
        for serial, (plug, kind) in KEYS.items():
            self.ctl("plug", f"serial={serial}", *plug.split())
            if kind == "FAT":
                # The FAT key asks for its button while it makes a key pair.
                self.ctl("button", f"serial={serial}", "mode=press", "after-polls=1")

    def start_scripted_prompt(self):
        # Keeps each window the keys ask for up until the key answers.
        session = PRODUCT_ID + pwd.getpwuid(os.getuid()).pw_name
        self.prompt = self.start("scripted prompt server",
                                 [ARGS.prompt_server, session] + ["hang"] * 400, self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Serving once its session's shared block is there.
        block = os.path.join(self.dir, "com.vorel.ipc", "shm." + session)
        while not os.path.exists(block):
            check(self.prompt.poll() is None, "the scripted prompt server ended")
            time.sleep(0.02)

    def start_xvfb(self):
        r, w = os.pipe()
        self.start("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24"],
                   self.env, pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            check(chunk, "Xvfb did not start")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()

    def start_gateway(self, display=None):
        """The gateway; with a display, the prompt server it starts shows
        its windows there (without, a window the scripted server does not
        take fails at once)."""
        env = dict(self.env, DISPLAY=display) if display else self.env
        self.gateway = gw = self.start("KoWsGateway", [ARGS.gateway], env)
        while True:
            ss = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
            if f"127.0.0.1:{PORT}" in ss:
                return
            check(gw.poll() is None, f"the gateway ended with {gw.returncode}")
            time.sleep(0.02)


async def call(ws, kind, **members):
    await ws.send(json.dumps(dict(Type=kind, **members)))
    return json.loads(await ws.recv())["StringResult"]


def b64(data):
    return base64.b64encode(data).decode()


def der_signature(raw):
    """r || s (32 bytes each) as the DER sequence OpenSSL reads."""
    def integer(value):
        body = value.lstrip(b"\0") or b"\0"
        if body[0] & 0x80:
            body = b"\0" + body
        return bytes([2, len(body)]) + body
    seq = integer(raw[:32]) + integer(raw[32:])
    return bytes([0x30, len(seq)]) + seq


def sm2_spki(point):
    """An SM2 public point (04 || X || Y) as a SubjectPublicKeyInfo."""
    return bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200") + point


def cert_public_key(cert_der):
    """The certificate's SubjectPublicKeyInfo (DER), by OpenSSL."""
    pem = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-pubkey"],
                         input=cert_der, capture_output=True, check=True).stdout.decode()
    return base64.b64decode("".join(l for l in pem.splitlines() if "-----" not in l))


def sm2_verifies(spki, data, sig):
    """OpenSSL (the command) checks an SM3-with-SM2 signature (r || s) under
    a public key (SubjectPublicKeyInfo, DER), with the default identifier."""
    if len(sig) != 64:
        return False
    with tempfile.TemporaryDirectory() as d:
        paths = {n: os.path.join(d, n) for n in ("pub.pem", "data", "sig")}
        pem = base64.encodebytes(spki).decode()
        for name, value in (("pub.pem", f"-----BEGIN PUBLIC KEY-----\n{pem}"
                                        "-----END PUBLIC KEY-----\n".encode()),
                            ("data", data), ("sig", der_signature(sig))):
            with open(paths[name], "wb") as f:
                f.write(value)
        r = subprocess.run(["openssl", "dgst", "-sm3", "-verify", paths["pub.pem"], "-sigopt",
                            "distid:1234567812345678", "-signature", paths["sig"], paths["data"]],
                           capture_output=True, text=True)
        return r.returncode == 0 and "Verified OK" in r.stdout


async def enrol(serial):
    """An SM2 key pair on the key and the test authority's certificate for it,
    as the demo page enrols; the certificate (DER) and its subject."""
    dn = f"CN=System {serial},O=System Suite,C=CN"
    async with websockets.connect(URL, max_size=None) as ws:
        r = await call(ws, "koKeyVerifyPin", KeySn=serial, PinType="1", Pin=PIN)
        check(r == OK, f"{serial}: verify the PIN: {r}")
        r = await call(ws, "koKeyGenKeyPair", KeySn=serial, CertType="2", KeyLimit="1")
        check(r.startswith(OK), f"{serial}: key pair: {r}")
        pub = r[len(OK):].split("||")[0]
        r = await call(ws, "koConstructCertReqInfo", CertType="2", CertDn=dn, PubKeySign=pub,
                       PubKeyWrap="")
        check(r.startswith(OK), f"{serial}: request information: {r}")
        info = r[len(OK):]
        r = await call(ws, "koKeySign", HashAlg=SM3, InputMsg=info)
        check(r.startswith(OK), f"{serial}: sign the request: {r}")
        check(sm2_verifies(sm2_spki(base64.b64decode(pub)), base64.b64decode(info),
                           base64.b64decode(r[len(OK):])),
              f"{serial}: the request's signature fails under the new key")
        r = await call(ws, "koConstructP10", CertReqInfo=info, Signature=r[len(OK):], HashAlg=SM3)
        check(r.startswith(OK), f"{serial}: PKCS#10: {r}")
        r = await call(ws, "koIssueCert", P10=r[len(OK):])
        check(r.startswith(OK), f"{serial}: issue: {r}")
        cert = r[len(OK):].split("||")[0]
        r = await call(ws, "koKeyImportCert", SignCert=cert)
        check(r == OK, f"{serial}: import the certificate: {r}")
    der = base64.b64decode(cert)
    parsed = x509.load_der_x509_certificate(der)
    subject = parsed.subject.rfc4514_string()
    check(f"CN=System {serial}" in subject, f"{serial}: the certificate's subject is {subject}")
    check(cert_public_key(der) == sm2_spki(base64.b64decode(pub)),
          f"{serial}: the certificate is not for the key pair made")
    return der, dn


async def ws_rounds(serial, cert, dn, rounds, stats):
    """Signs with the enrolled certificate and reads it back, round after
    round, on a connection of its own."""
    spki = cert_public_key(cert)
    waited, ops = 0.0, 0  # the time spent waiting for the gateway's replies

    async def timed(ws, kind, **members):
        nonlocal waited, ops
        start = time.monotonic()
        reply = await call(ws, kind, **members)
        waited += time.monotonic() - start
        ops += 1
        return reply
    async with websockets.connect(URL, max_size=None) as ws:
        for r in range(rounds):
            data = f"pay {r}.{secrets.randbelow(100):02d} from {serial}".encode()
            reply = await timed(ws, "koKeySign", CertDn=dn, HashAlg=SM3, InputMsg=b64(data))
            check(reply.startswith(OK), f"{serial} round {r}: sign: {reply}")
            sig = base64.b64decode(reply[len(OK):])
            check(sm2_verifies(spki, data, sig), f"{serial} round {r}: the signature fails")
            # The check itself tells: the same signature over other data fails.
            check(r or not sm2_verifies(spki, data + b"0", sig),
                  f"{serial}: a signature verifies over altered data")
            reply = await timed(ws, "koKeyReadCert", CertDn=dn, CertUsage="1")
            check(reply == OK + b64(cert), f"{serial} round {r}: the certificate reads different")
            reply = await timed(ws, "koKeyEnum")
            check(reply.startswith(OK) and set(KEYS) <= set(reply[len(OK):].split("||")),
                  f"{serial} round {r}: the keys listed: {reply}")
    stats[f"websocket {serial}"] = ops / waited


def run_client(suite, name, argv, results, env=None):
    """A client process; its output is kept, its exit code judged."""
    start = time.monotonic()
    p = subprocess.run(argv, env=env or suite.client_env, capture_output=True, text=True,
                       timeout=1200)
    results[name] = (p.returncode, p.stdout + p.stderr, time.monotonic() - start)


def everyday(suite, enrolled):
    """Every client at once; a list of failures and the clients' figures."""
    rounds = ARGS.rounds
    results, stats, failures = {}, {}, []
    threads = []
    certs = [hashlib.sha256(der).hexdigest() for der, _ in enrolled.values()]
    # A text the PKCS#11 client has the keys decipher: it must reach no log.
    text = f"system suite secret {secrets.token_hex(12)}"
    suite.secret("deciphered text", text.encode())
    threads.append(threading.Thread(target=run_client, args=(
        suite, "pkcs11", ["/usr/bin/python3", ARGS.pkcs11_client, ARGS.module, PIN, str(rounds),
                          text] + certs, results)))
    for serial in KEYS:
        # A session key and a text of its own for each SKF client.
        key, text = secrets.token_bytes(16), f"skf secret {secrets.token_hex(12)}"
        suite.secret("session key", key)
        suite.secret("deciphered text", text.encode())
        threads.append(threading.Thread(target=run_client, args=(
            suite, f"skf {serial}", [ARGS.skf_client, ARGS.module, serial, PIN, str(rounds),
                                     key.hex(), text, KEYS[serial][1],
                                     DEVICE_KEYS[KEYS[serial][1]]], results, suite.env)))
    # The manager's model unloads the library each time it stops: the
    # library's process-wide tables go with it, and a leak fails the client.
    threads.append(threading.Thread(target=run_client, args=(
        suite, "manager", [ARGS.manager_lister, ARGS.module, str(len(KEYS)), str(LISTINGS)],
        results, suite.env)))

    def websocket(serial):
        try:
            der, dn = enrolled[serial]
            asyncio.run(asyncio.wait_for(ws_rounds(serial, der, dn, rounds, stats), 1200))
        except (Failure, OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            failures.append(f"websocket {serial}: {e!r}")
    for serial in KEYS:
        threads.append(threading.Thread(target=websocket, args=(serial,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, (rc, out, took) in sorted(results.items()):
        print(f"--- {name} (exit {rc}, {took:.1f} s)\n{out.rstrip()}", flush=True)
        if rc != 0:
            failures.append(f"{name} ended with {rc}")
    # The manager listed both keys each time, with the enrolled certificates.
    _, out, _ = results.get("manager", (1, "", 0))
    for serial in enrolled:
        if (out.count(f"KEY {serial} ") != LISTINGS or
                out.count(f"CERT {serial} CN=System {serial}(") != LISTINGS):
            failures.append(f"the manager did not list {serial} with its certificate each time")
    for name, value in sorted(stats.items()):
        print(f"figure: {name}: {value:.1f} requests/s (time waiting for replies)", flush=True)
    return failures


async def typed_pin(suite, serial):
    """The PIN dialog of the real KoPromptUI: a verification without a PIN
    through the gateway, the PIN typed with xdotool."""
    env = dict(suite.env, DISPLAY=suite.display)
    async with websockets.connect(URL) as ws:
        await ws.send(json.dumps(dict(Type="koKeyVerifyPin", KeySn=serial, PinType="1", Pin="")))
        # xdotool waits for the window itself (--sync): no timed wait here.
        found = await asyncio.to_thread(
            subprocess.run, ["xdotool", "search", "--sync", "--onlyvisible", "--classname",
                             "KoPromptUI"], env=env, capture_output=True, text=True, timeout=120)
        window = found.stdout.split()[0] if found.stdout.split() else ""
        check(window, "no KoPromptUI window")
        pid = subprocess.run(["xdotool", "getwindowpid", window], env=env, capture_output=True,
                             text=True).stdout.strip()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", PIN], env=env, check=True)
        shot = subprocess.run([ARGS.window_shot, window,
                               os.path.join(ARGS.artifacts, "prompt-ui-typed-pin.ppm")],
                              env=env, capture_output=True, text=True)
        check(shot.returncode == 0, f"no screenshot of the PIN dialog: {shot.stdout.strip()}")
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        reply = json.loads(await ws.recv())["StringResult"]
    return reply, int(pid) if pid.isdigit() else 0


# The subsystems of every front end the suite drives: each must have written
# records into the copied log, or the scan after the suite proves nothing for
# it.
FRONT_ENDS = ("ws-gateway", "host-bridge", "pkcs11", "skf", "manager", "prompt-ui")


def logged_by_every_front_end(drain):
    out = drain.stdout.read()
    if drain.returncode != 0:
        return [f"the log viewer ended with {drain.returncode}"]
    counts = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "source":
            counts[words[1]] = int(words[2])
    print("records copied for the scan: " +
          ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)
    return [f"no log record of {f} to scan" for f in FRONT_ENDS if not counts.get(f)]


def main():
    suite = Suite()
    failures = []
    prompt_ui_pid = 0
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        suite.start_log_drain()
        suite.start_keys()
        suite.start_scripted_prompt()
        suite.start_gateway()
        enrolled = {}
        for serial in KEYS:
            enrolled[serial] = asyncio.run(asyncio.wait_for(enrol(serial), 600))
            print(f"ok: {serial}: enrolled through the gateway", flush=True)
        failures += everyday(suite, enrolled)
        # The real prompt server for the last path: the scripted one goes,
        # and a gateway with a display comes.
        suite.stop(suite.prompt)
        suite.stop(suite.gateway)
        suite.start_xvfb()
        suite.start_gateway(suite.display)
        reply, prompt_ui_pid = asyncio.run(asyncio.wait_for(typed_pin(suite, "KOSYSGM2"), 600))
        if reply != OK:
            failures.append(f"the PIN typed into KoPromptUI: {reply}")
        else:
            print("ok: the PIN typed into KoPromptUI verified through the gateway", flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is reported, the processes ended
        failures.append(repr(e))
    finally:
        if prompt_ui_pid:
            try:
                os.kill(prompt_ui_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        suite.stop_all()
        if suite.drain:
            failures += logged_by_every_front_end(suite.drain)
    for f in failures:
        print(f"FAILED: {f}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    for name in ("gateway", "module", "simkey-bin", "simkey-lib", "prompt-server", "skf-client",
                 "manager-lister", "pkcs11-client", "log-drain", "window-shot", "artifacts",
                 "log-dir"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--rounds", type=int, default=10)
    ARGS = p.parse_args()
    sys.exit(main())
