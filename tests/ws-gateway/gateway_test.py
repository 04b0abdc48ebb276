"""KoWsGateway from the build tree against a real WebSocket client
(python3-websockets), on loopback only.

Each run lives in a network namespace of its own (`unshare -rn`, see
CMakeLists.txt): the gateway serves its fixed port 8666 there without
clashing with other runs, and the socket table read from `ss` or /proc/net
holds only this run's sockets. The host bridge it loads is the build tree's;
the simulated key's stand-in libusb shows an empty bus, which the echo
command (koLongDataTrans) does not need, except in the classes that plug
simulated keys of their own (Departures, Endings). Memory reads the memory
of the gateway it started.
"""
import argparse
import asyncio
import fcntl
import json
import os
import pwd
import secrets
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import types
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import started_processes  # noqa: E402

PORT = 8666
URL = f"ws://127.0.0.1:{PORT}"
LIMIT = 1054720
ARGS = None


def request(msg, tab=None, kind="koLongDataTrans"):
    body = {"Type": kind, "InputMsg": msg}
    if tab is not None:
        body["TabID"] = tab
    return json.dumps(body, separators=(",", ":"))


def echoed(reply, msg, tab=None):
    data = json.loads(reply)
    want = {"StringResult": "00000000---" + msg, "Type": "koLongDataTrans"}
    if tab is not None:
        want["TabID"] = tab
    return data == want


def socket_dir(prefix, name):
    """A private directory for a socket of that name: under TMPDIR, or
    under /tmp when the socket's path there would not fit a socket address
    (108 bytes)."""
    base = tempfile.gettempdir()
    if len(os.path.join(base, prefix + "x" * 8, name).encode()) >= 108:
        base = "/tmp"
    return tempfile.TemporaryDirectory(prefix=prefix, dir=base)


def failure(code):
    return {"StringResult": code, "TabID": "", "Type": ""}


def listeners():
    out = subprocess.run(["ss", "-Hltn"], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.split())


def gateway_has_read(sock):
    """Waits until the gateway has read all this client sent: nothing is in
    flight on the client's side and nothing unread on the gateway's."""
    here = "%s:%d" % sock.getsockname()[:2]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-Htn"], check=True, capture_output=True, text=True).stdout
        rows = [line.split() for line in out.splitlines() if line.split()]
        sent = [r[2] for r in rows if r[3] == here]
        unread = [r[1] for r in rows if r[4] == here]
        if sent == ["0"] and unread == ["0"]:
            return
        time.sleep(0.005)
    raise AssertionError("the gateway did not read what was sent")


SIOCOUTQNSD = 0x894B  # bytes a socket holds that it has not sent yet


def gateway_took(sock):
    """Waits until the gateway has read all this client sent, or holds its
    socket no more: every byte has left the client's socket, and the
    gateway's socket of this client has nothing unread. Unlike
    gateway_has_read it waits for no acknowledgement, so it suits sending
    a byte at a time."""
    port = sock.getsockname()[1]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        unsent = struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQNSD, b"\0" * 4))[0]
        if unsent == 0 and gateway_unread(port) == 0:
            return
        time.sleep(0.0002)
    raise AssertionError("the gateway did not read what was sent")


def gateway_row(port):
    """The kernel's row of the gateway's socket of the client on port:
    (bytes it has not sent, bytes it has not read, inode, TCP state), or
    None."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                w = line.split()
                if int(w[1].rsplit(":", 1)[1], 16) == PORT and \
                        int(w[2].rsplit(":", 1)[1], 16) == port:
                    tx, rx = (int(q, 16) for q in w[4].split(":"))
                    return tx, rx, w[9], int(w[3], 16)
    return None


FIN_WAIT = (0x04, 0x05)  # TCP states of a socket whose sending side is shut


def gateway_shut(sock):
    """Waits until the gateway has shut its side of this client's
    connection (it has written all it will)."""
    port = sock.getsockname()[1]
    deadline = time.monotonic() + 120
    while (gateway_row(port) or (0, 0, 0, 0))[3] not in FIN_WAIT:
        if time.monotonic() > deadline:
            raise AssertionError("the gateway did not shut its side")
        time.sleep(0.001)


def gateway_writing(sock):
    """Waits until the gateway has begun to write to this client: its
    socket holds bytes the client has not taken."""
    port = sock.getsockname()[1]
    deadline = time.monotonic() + 120
    while (gateway_row(port) or (0,))[0] == 0:
        if time.monotonic() > deadline:
            raise AssertionError("the gateway wrote nothing")
        time.sleep(0.001)


def gateway_wrote(sock, count):
    """Waits until the gateway has written count bytes to this client (who
    has read none yet): in the client's socket or still in its own."""
    port = sock.getsockname()[1]
    deadline = time.monotonic() + 120
    while True:
        unread = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        row = gateway_row(port)
        if unread + (row[0] if row else 0) >= count:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the gateway wrote {unread} bytes, not {count}")
        time.sleep(0.001)


def gateway_unread(port):
    """Bytes of the client on port the gateway has not read (0 once its
    socket is gone)."""
    row = gateway_row(port)
    return row[1] if row else 0


# ---- a client written out by hand, for what real clients never send ----
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
OPENING_HEADERS = [("Host", f"127.0.0.1:{PORT}"), ("Upgrade", "websocket"),
                   ("Connection", "Upgrade"), ("Sec-WebSocket-Key", KEY),
                   ("Sec-WebSocket-Version", "13")]


def opening(line="GET / HTTP/1.1", drop=(), change=None, add=()):
    """An opening handshake: the usual headers, some dropped or changed."""
    change = change or {}
    headers = [(k, change.get(k, v)) for k, v in OPENING_HEADERS if k not in drop] + list(add)
    return (line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode()


def frame(payload, opcode=0x1, fin=True, mask=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = secrets.token_bytes(4)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def with_bits(frame_bytes, bits):
    """The frame with bits of its first byte set (reserved bits)."""
    return bytes([frame_bytes[0] | bits]) + frame_bytes[1:]


class RawClient:
    def __init__(self, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", PORT))
        self.sock.settimeout(120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def send_bytewise(self, data):
        """Sends a byte at a time, each read by the gateway before the next
        goes; stops where the gateway has closed the connection."""
        for i in range(len(data)):
            try:
                self.sock.sendall(data[i:i + 1])
            except (BrokenPipeError, ConnectionResetError):
                return
            gateway_took(self.sock)

    def reset(self):
        """Leaves at once: the connection is reset, not closed."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(f"closed after {len(self.pending)} bytes: {self.pending[:200]!r}")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def answer(self):
        """The HTTP answer to the handshake: status code and header block."""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError(f"no answer, got {self.pending!r}")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return int(head.split(b" ")[1]), head.decode()

    def upgrade(self):
        self.sock.sendall(opening())
        self.expect_upgraded()

    def expect_upgraded(self):
        status, head = self.answer()
        if status != 101:
            raise AssertionError(head)

    def next_frame(self):
        """(opcode, payload) of the gateway's next frame (never masked)."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return b0 & 0x0F, self._take(n)

    def frames(self, n):
        """The gateway's next n frames: a text frame as its text, a close
        frame as its status."""
        out = []
        for _ in range(n):
            opcode, payload = self.next_frame()
            if opcode == 0x8:
                out.append(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None)
            else:
                out.append(payload.decode(errors="replace"))
        return out

    def to_close(self):
        """The gateway's frames up to its close: (texts, close status); pongs
        to what the client sent are left out."""
        texts = []
        while True:
            opcode, payload = self.next_frame()
            if opcode == 0x8:
                return texts, struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
            if opcode != 0xA:
                texts.append(payload.decode(errors="replace"))

    def rest(self):
        """Everything else the gateway sends before it closes the connection."""
        out = self.pending
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return out
            out += chunk


KEY_NEW = json.dumps({"Type": "koKeyNew", "KeySn": "u"}, separators=(",", ":")).encode()
KEY_NEW_REPLY = '{"StringResult":"00000000---u","Type":"koKeyNew"}'


# What a client sends after the gateway's close, or after the signal that
# stops it, before it has read what it was sent.
SENT_LATE = {
    "ping": frame(b"still there?", opcode=0x9),
    "request": frame(KEY_NEW),
    "close": frame(b"\x03\xe8", opcode=0x8),
}


class Gateway:
    """The gateway process of one test class; on the keys of a simulated-key
    daemon when given its socket."""

    def __init__(self, simkey_socket=None, runtime=None, stderr=None):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = ARGS.simkey_lib
        env.pop("SIMKEY_SOCKET", None)
        # A dialog is never shown on the caller's screen: the prompt server
        # the gateway starts fails it at once.
        env.pop("DISPLAY", None)
        if simkey_socket:
            env["SIMKEY_SOCKET"] = simkey_socket
        # IPC names and the log ring of this run's own, or of the caller's.
        self.owned = runtime is None
        self.runtime = runtime or tempfile.TemporaryDirectory(prefix="ko-ws-test-")
        os.chmod(self.runtime.name, 0o700)
        env["XDG_RUNTIME_DIR"] = self.runtime.name
        self.proc = subprocess.Popen([ARGS.gateway], env=env, stderr=stderr)
        # Ready when both loopback listeners are in the socket table.
        while not {f"127.0.0.1:{PORT}", f"[::1]:{PORT}"} <= set(listeners()):
            if self.proc.poll() is not None:
                raise RuntimeError(f"gateway ended with {self.proc.returncode:#x}")
            time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        return sorted(int(fd) for fd in os.listdir(f"/proc/{self.proc.pid}/fd"))

    def wait_fds(self, fds):
        """Waits until the gateway holds exactly these descriptors: every
        connection it held beyond them has ended on its side."""
        deadline = time.monotonic() + 60
        while self.fds() != fds:
            if time.monotonic() > deadline:
                raise AssertionError(f"the gateway holds {self.fds()}, not {fds}")
            time.sleep(0.005)

    def stop(self):
        # With whatever it started (a prompt server, were a dialog asked for).
        started_processes.stop(self.proc, timeout=30)
        if self.owned:
            self.runtime.cleanup()


class GatewayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = Gateway()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def tearDown(self):
        self.assertTrue(self.gateway.alive(), "the gateway must survive every case")

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, timeout=240))

    async def served(self):
        """A fresh client still gets its answer."""
        async with websockets.connect(URL) as ws:
            tag = secrets.token_hex(8)
            await ws.send(request(tag, "check"))
            self.assertTrue(echoed(await ws.recv(), tag, "check"))


class Socket(GatewayCase):
    def test_listens_on_loopback_only(self):
        # Only the gateway runs in this namespace: its sockets are all there is.
        self.assertEqual(listeners(), sorted([f"127.0.0.1:{PORT}", f"[::1]:{PORT}"]))

    def test_both_loopback_addresses_answer(self):
        async def body():
            for url in (URL, f"ws://[::1]:{PORT}"):
                async with websockets.connect(url) as ws:
                    await ws.send(request("addr", url))
                    self.assertTrue(echoed(await ws.recv(), "addr", url))

        self.run_async(body())


class Origins(GatewayCase):
    def test_origin_table(self):
        cases = [
            ("http://localhost:8000", True),
            ("http://127.0.0.1", True),
            ("https://localhost:4443", True),
            ("HTTP://LOCALHOST:1", True),
            (None, True),  # a program, not a page: browsers always send one
            ("null", False),
            ("http://evil.example", False),
            ("http://localhost.evil.example:8000", False),
            ("http://127.0.0.2:8000", False),
            ("http://localhost@evil.example", False),
            ("file://", False),
            ("http://[::1]:8000", False),
        ]
        async def attempt(origin):
            try:
                async with websockets.connect(URL, origin=origin) as ws:
                    await ws.send(request("o", origin))
                    return echoed(await ws.recv(), "o", origin)
            except websockets.exceptions.InvalidStatusCode as refused:
                # A page's console says why: the handshake is answered.
                self.assertEqual(refused.status_code, 403)
                return False

        for origin, allowed in cases:
            with self.subTest(origin=origin):
                self.assertEqual(self.run_async(attempt(origin)), allowed)
        self.run_async(self.served())


class Handshake(GatewayCase):
    def test_refused_handshakes(self):
        # (what is wrong, request, status): each answered with its status and
        # closed; the request sent right behind it never runs.
        cases = [
            ("method POST", opening(line="POST / HTTP/1.1"), 400),
            ("HTTP/1.0", opening(line="GET / HTTP/1.0"), 400),
            ("no version", opening(drop=["Sec-WebSocket-Version"]), 400),
            ("version 8", opening(change={"Sec-WebSocket-Version": "8"}), 426),
            ("no Host", opening(drop=["Host"]), 400),
            ("no key", opening(drop=["Sec-WebSocket-Key"]), 400),
            ("key of 3 bytes", opening(change={"Sec-WebSocket-Key": "YWJj"}), 400),
            ("no upgrade in Connection", opening(change={"Connection": "keep-alive"}), 400),
            ("origin not listed", opening(add=[("Origin", "http://evil.example")]), 403),
            ("no Upgrade header", opening(drop=["Upgrade"]), 400),
            # A person who types the address into a browser.
            ("plain GET /", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8666\r\n\r\n", 400),
            ("plain GET /favicon.ico",
             b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8666\r\nConnection: keep-alive\r\n\r\n",
             400),
        ]
        for what, text, status in cases:
            with self.subTest(what):
                client = RawClient()
                try:
                    client.sock.sendall(text + frame(KEY_NEW))
                    got, head = client.answer()
                    self.assertEqual(got, status, head)
                    if status == 426:
                        self.assertIn("\r\nSec-WebSocket-Version: 13", head)
                    self.assertEqual(client.rest(), b"")
                finally:
                    client.close()
        self.run_async(self.served())

    def test_valid_variants_upgraded(self):
        # What the standard allows beside the usual form is served too.
        cases = [
            opening(change={"Upgrade": "WebSocket", "Connection": "keep-alive, Upgrade"}),
            opening(line="GET /any?path HTTP/1.1"),
            opening(add=[("Origin", "http://localhost:8000")]),
            opening().replace(b"\r\n", b"\n"),  # taken by libwebsockets too
        ]
        for text in cases:
            with self.subTest(text):
                client = RawClient()
                try:
                    client.sock.sendall(text + frame(KEY_NEW))
                    client.expect_upgraded()
                    self.assertEqual(client.next_frame(), (0x1, KEY_NEW_REPLY.encode()))
                finally:
                    client.close()

    def test_first_request_right_behind_handshake(self):
        # A native client may send its first request without waiting for the
        # 101. The handshake is 153 bytes; cut after 145 or 152 of them, the
        # second read carries the handshake's end and the frame close to its
        # start, where libwebsockets 4.1 writes its answer.
        text = opening()
        self.assertEqual(len(text), 153)
        for cut in (None, 1, 100, 145, 150, 152, 153):
            with self.subTest(cut=cut):
                client = RawClient()
                try:
                    sent = text + frame(KEY_NEW)
                    if cut is not None:
                        client.sock.sendall(sent[:cut])
                        gateway_has_read(client.sock)
                        sent = sent[cut:]
                    client.sock.sendall(sent)
                    client.expect_upgraded()
                    self.assertEqual(client.next_frame(), (0x1, KEY_NEW_REPLY.encode()))
                finally:
                    client.close()


class Frames(GatewayCase):
    def test_frames_that_fail_the_connection(self):
        # (what, frames sent at once, replies expected, close status): a frame
        # the standard forbids closes the connection with its status, and
        # runs nothing; requests before it are answered first.
        other = json.dumps({"Type": "koKeyNew", "KeySn": "v"}, separators=(",", ":")).encode()
        other_reply = '{"StringResult":"00000000---v","Type":"koKeyNew"}'
        # A reply the socket does not take in one write.
        big = "b" * 300000
        big_reply = '{"StringResult":"00000000---%s","Type":"koLongDataTrans"}' % big
        cases = [
            ("unmasked request", frame(KEY_NEW, mask=False), [], 1002),
            ("unmasked behind a masked one", frame(other) + frame(KEY_NEW, mask=False) +
             frame(other), [other_reply], 1002),
            ("unmasked continuation", frame(KEY_NEW[:9], fin=False) +
             frame(KEY_NEW[9:], opcode=0x0, mask=False), [], 1002),
            ("text not UTF-8", frame(b'{"Type":"koKeyNew","KeySn":"\xff"}'), [], 1007),
            ("text with a surrogate", frame(b'{"Type":"koKeyNew","KeySn":"\xed\xa0\x80"}'), [],
             1007),
            ("text ending inside a character", frame(b'{"Type":"koKeyNew","KeySn":"u"}\xc3'),
             [], 1007),
            ("close reason not UTF-8", frame(b"\x03\xe8\xff\xfe", opcode=0x8), [], 1007),
            ("close reason UTF-8", frame(b"\x03\xe8" + "für".encode(), opcode=0x8), [], 1000),
            ("close body of one byte", frame(b"\x03", opcode=0x8), [], 1002),
            # Codes registered with IANA since RFC 6455 are a client's to send.
            ("close 1012", frame(b"\x03\xf4", opcode=0x8), [], 1012),
            ("close 1013 with a reason", frame(b"\x03\xf5later", opcode=0x8), [], 1013),
            ("close 1014 behind a request", frame(KEY_NEW) + frame(b"\x03\xf6", opcode=0x8),
             [KEY_NEW_REPLY], 1014),
            ("close code 1015", frame(b"\x03\xf7", opcode=0x8), [], 1002),
            # The request runs, and its reply leaves before the close.
            ("request in the close's read", frame(KEY_NEW) + frame(b"\x03\xe8", opcode=0x8),
             [KEY_NEW_REPLY], 1000),
            ("requests before a close of one byte", frame(other) + frame(KEY_NEW) +
             frame(b"\x03", opcode=0x8), [other_reply, KEY_NEW_REPLY], 1002),
            ("large requests in the close's read", 2 * frame(request(big).encode()) +
             frame(b"\x03\xe8", opcode=0x8), [big_reply] * 2, 1000),
        ]
        for what, sent, replies, status in cases:
            with self.subTest(what):
                client = RawClient()
                try:
                    client.upgrade()
                    client.sock.sendall(sent)
                    self.assertEqual(client.frames(len(replies) + 1), replies + [status])
                finally:
                    client.close()
        self.run_async(self.served())

    def test_what_follows_the_close_of_a_failing_frame_is_dropped(self):
        # The reply to the request before the failing frame and the close are
        # in the sockets, unread, and the gateway has shut its side, when the
        # client sends more: that is read and dropped, and the client still
        # reads all. A reset would lose what the sockets hold.
        msg = "f" * 1000000
        for sent, late in SENT_LATE.items():
            with self.subTest(sent=sent):
                client = RawClient()
                try:
                    client.upgrade()
                    client.sock.sendall(frame(request(msg).encode()) + frame(KEY_NEW, mask=False))
                    gateway_shut(client.sock)
                    client.sock.sendall(late)
                    texts, status = client.to_close()
                    self.assertEqual(len(texts), 1)
                    self.assertTrue(echoed(texts[0], msg))
                    self.assertEqual(status, 1002)
                    self.assertEqual(client.rest(), b"")
                finally:
                    client.close()
        self.run_async(self.served())

    def test_text_split_inside_a_character(self):
        # UTF-8 is checked over the message: a character cut between two
        # fragments is whole; binary messages are not text and not checked.
        client = RawClient()
        try:
            client.upgrade()
            text = '{"Type":"koKeyNew","KeySn":"é"}'.encode()
            cut = text.index(b"\xc3") + 1
            client.sock.sendall(frame(text[:cut], fin=False) + frame(text[cut:], opcode=0x0))
            self.assertEqual(json.loads(client.next_frame()[1])["StringResult"],
                             "00000000---é")
            client.sock.sendall(frame(KEY_NEW, opcode=0x2))
            self.assertEqual(client.next_frame(), (0x1, KEY_NEW_REPLY.encode()))
        finally:
            client.close()


class Fragments(GatewayCase):
    def test_message_table(self):
        # (fragments sent, expected reply): one reply per message, only
        # after its last fragment, whatever bytes the fragments hold.
        cases = [
            (['{"Type":"koLongDataTrans",', '"InputMsg":"a}b",', '"TabID":"t1"}'],
             lambda r: echoed(r, "a}b", "t1")),
            (['{"Type":"koLongDataTrans","InputMsg":"', "", 'x"}'], lambda r: echoed(r, "x")),
            ([b'{"Type":"koLongDataTrans",', b'"InputMsg":"bin"}'], lambda r: echoed(r, "bin")),
            ([request("one", "whole")], lambda r: echoed(r, "one", "whole")),
            ([""], lambda r: json.loads(r) == failure("E0600007")),
            (['{"Type":"koLongDataTrans"', ',"InputMsg":"cut"'],
             lambda r: json.loads(r)["StringResult"] == "E0600007"),
        ]

        async def body():
            async with websockets.connect(URL) as ws:
                for fragments, check in cases:
                    with self.subTest(fragments=fragments):
                        await ws.send(fragments)
                        self.assertTrue(check(await ws.recv()))
                # Nothing more was answered than one reply per message.
                await ws.send(request("last", "end"))
                self.assertTrue(echoed(await ws.recv(), "last", "end"))

        self.run_async(body())

    def test_two_connections_interleaved(self):
        async def fragments(parts, turns, mine, ws):
            for i, part in enumerate(parts):
                await turns[mine].wait()
                turns[mine].clear()
                yield part
                if i + 1 < len(parts):
                    # The pong comes after the gateway took the fragment.
                    await ws.ping()
                    await asyncio.sleep(0)
                turns[1 - mine].set()

        async def body():
            a_parts = ['{"Type":"koLongDataTrans",', '"InputMsg":"AAAA}",', '"TabID":"A"}']
            b_parts = ['{"Type":"koLongDataTrans",', '"InputMsg":"{BBBB",', '"TabID":"B"}']
            async with websockets.connect(URL) as a, websockets.connect(URL) as b:
                turns = [asyncio.Event(), asyncio.Event()]
                turns[0].set()
                await asyncio.gather(a.send(fragments(a_parts, turns, 0, a)),
                                     b.send(fragments(b_parts, turns, 1, b)))
                self.assertTrue(echoed(await a.recv(), "AAAA}", "A"))
                self.assertTrue(echoed(await b.recv(), "{BBBB", "B"))

        self.run_async(body())


class Oversize(GatewayCase):
    def test_limit(self):
        async def body():
            async with websockets.connect(URL, max_size=None) as ws, \
                    websockets.connect(URL, max_size=None) as other:
                # Another connection's message in the middle of its fragments.
                started = asyncio.Event()
                finish = asyncio.Event()

                async def others():
                    yield '{"Type":"koLongDataTrans",'
                    started.set()
                    await finish.wait()
                    yield '"InputMsg":"other","TabID":"o"}'

                other_send = asyncio.ensure_future(other.send(others()))
                await started.wait()

                head = '{"Type":"koLongDataTrans","InputMsg":"'
                tail = '"}'
                # Exactly the limit: served whole.
                fill = "z" * (LIMIT - len(head) - len(tail))
                await ws.send([head, fill, tail])
                self.assertTrue(echoed(await ws.recv(), fill))
                # One byte more, in fragments and in one frame: one reply each.
                await ws.send([head, fill + "z", tail])
                self.assertEqual(json.loads(await ws.recv()), failure("E0600005"))
                await ws.send(head + fill + "z" + tail)
                self.assertEqual(json.loads(await ws.recv()), failure("E0600005"))
                # The connection goes on with its next message.
                await ws.send(request("after", "a"))
                self.assertTrue(echoed(await ws.recv(), "after", "a"))

                finish.set()
                await other_send
                self.assertTrue(echoed(await other.recv(), "other", "o"))

        self.run_async(body())


class Load(GatewayCase):
    def test_100_connections_100_requests(self):
        async def client(n):
            async with websockets.connect(URL, max_size=None) as ws:
                for i in range(100):
                    msg = f"{n}-{i}-" + secrets.token_hex(4) * (1 + (n * i) % 7)
                    await ws.send(request(msg, f"{n}.{i}"))
                    reply = await ws.recv()
                    if not echoed(reply, msg, f"{n}.{i}"):
                        return f"connection {n} request {i}: {reply[:120]}"
            return None

        async def body():
            return await asyncio.gather(*(client(n) for n in range(100)))

        results = self.run_async(body())
        self.assertEqual([r for r in results if r], [])

    def test_requests_sent_ahead_answered_in_order(self):
        # One connection sends before it reads: replies queue up, large ones
        # leave the socket in several writes, and each comes back whole, once
        # and in the order of its request.
        sizes = [1, 70000, 5, 300000, 64, 130000] * 10
        msgs = [f"{i}-" + secrets.token_hex(4) * (n // 8 + 1) for i, n in enumerate(sizes)]

        async def body():
            async with websockets.connect(URL, max_size=None) as ws:
                async def sender():
                    for i, msg in enumerate(msgs):
                        await ws.send(request(msg, str(i)))

                async def receiver():
                    return [await ws.recv() for _ in msgs]

                _, replies = await asyncio.gather(sender(), receiver())
                return [i for i, reply in enumerate(replies) if not echoed(reply, msgs[i], str(i))]

        self.assertEqual(self.run_async(body()), [])


class Robustness(GatewayCase):
    def test_client_leaves_with_reply_queued(self):
        async def body():
            big = "q" * 500000
            for _ in range(20):
                ws = await websockets.connect(URL, max_size=None)
                await ws.send(request(big))
                ws.transport.abort()  # gone before the reply is written
            await self.served()

        self.run_async(body())

    def test_reader_that_never_reads(self):
        async def body():
            slow = await websockets.connect(URL, max_size=None)
            big = "s" * 200000
            # Replies pile up unread: the gateway stops reading this peer,
            # it does not stop serving the others.
            sender = asyncio.ensure_future(self._flood(slow, big))
            for _ in range(5):
                await self.served()
            sender.cancel()
            slow.transport.abort()
            await self.served()

        self.run_async(body())

    @staticmethod
    async def _flood(ws, big):
        for _ in range(200):
            await ws.send(request(big))

    def test_half_open_and_flood(self):
        held = []
        try:
            # Connections that never finish a handshake, or stop mid-frame.
            for i in range(300):
                s = socket.create_connection(("127.0.0.1", PORT))
                if i % 3 == 1:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr")
                held.append(s)
            s = socket.create_connection(("127.0.0.1", PORT))
            key = "dGhlIHNhbXBsZSBub25jZQ=="
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(4096)
                self.assertTrue(chunk)
                answer += chunk
            self.assertIn(b" 101 ", answer.split(b"\r\n")[0])
            # A masked text frame announcing 100 bytes, of which 3 arrive.
            s.sendall(bytes([0x81, 0x80 | 100, 1, 2, 3, 4]) + b"abc")
            held.append(s)
            self.run_async(self.served())
        finally:
            for s in held:
                s.close()
        self.run_async(self.served())


KEYS = {"KOWSFAT1": "pid=c025 ifaces=hid cos=vendor", "KOWSGM2": "pid=3125 ifaces=ccid cos=gm"}
KEY_ENUM = frame(json.dumps({"Type": "koKeyEnum"}).encode())


def expect(got, want):
    if got != want:
        raise AssertionError(f"{got!r} != {want!r}")


# Ways a client leaves: each takes a RawClient up to where it closes.
def leave_abruptly(c):
    c.upgrade()


def leave_with_closing_handshake(c):
    c.upgrade()
    c.sock.sendall(frame(b"\x03\xe8", opcode=0x8))
    expect(c.frames(1), [1000])
    c.rest()


def leave_refused(c):
    c.sock.sendall(opening(add=[("Origin", "http://evil.example")]))
    expect(c.answer()[0], 403)
    c.rest()


def leave_after_plain_http(c):
    c.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    expect(c.answer()[0], 400)
    c.rest()


def leave_mid_handshake(c):
    c.sock.sendall(opening()[:40])


def leave_after_failed_frame(c):
    c.upgrade()
    c.sock.sendall(frame(KEY_NEW, mask=False))
    expect(c.frames(1), [1002])
    c.rest()


def leave_when_timed_out(c):
    c.rest()  # the gateway ends a connection that sends nothing (some seconds)


class SimulatedKeys(unittest.TestCase):
    """The keys of KEYS on a simulated-key daemon of the class's own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = socket_dir("ko-ws-keys-", "simkey.sock")
        cls.socket = os.path.join(cls.dir.name, "simkey.sock")
        cls.daemon = subprocess.Popen([os.path.join(ARGS.simkey_bin, "simkeyd"), "--socket",
                                       cls.socket])
        while not os.path.exists(cls.socket):
            if cls.daemon.poll() is not None:
                raise RuntimeError("the simulated key did not start")
            time.sleep(0.02)
        for serial, plug in KEYS.items():
            cls.ctl("plug", f"serial={serial}", *plug.split())

    @classmethod
    def tearDownClass(cls):
        started_processes.stop(cls.daemon)
        cls.dir.cleanup()

    @classmethod
    def ctl(cls, *words):
        out = subprocess.run([os.path.join(ARGS.simkey_bin, "simkeyctl"), "--socket", cls.socket,
                              *words], capture_output=True, text=True).stdout
        if not out.startswith("ok"):
            raise AssertionError(f"simkeyctl {' '.join(words)}: {out.strip()}")


class Departures(SimulatedKeys):
    """Clients that left before the gateway's first request, on the keys of
    a simulated-key daemon: the socket to the key opens inside that request,
    on a number a departed client had, and is read as the key's."""

    LEAVING = 8  # clients leaving each way: numbers enough for what the first request opens
    WAYS = [
        ("abrupt close", leave_abruptly),
        ("closing handshake", leave_with_closing_handshake),
        ("refused handshake", leave_refused),
        ("plain HTTP request", leave_after_plain_http),
        ("never upgraded", leave_mid_handshake),
        ("failed frame", leave_after_failed_frame),
        ("idle, timed out", leave_when_timed_out),
    ]

    def enum(self, c):
        c.sock.sendall(KEY_ENUM)
        _, reply = c.next_frame()
        result = json.loads(reply)["StringResult"]
        self.assertTrue(result.startswith("00000000---"), result)
        return set(result[len("00000000---"):].split("||"))

    def test_departed_clients_leave_no_record(self):
        # (way of leaving, key pulled out before the first request and
        # plugged in again after it): each on a gateway that has served
        # nothing yet.
        for replug in (False, True):
            for way, leave in self.WAYS:
                with self.subTest(way=way, replug=replug):
                    gateway = Gateway(self.socket)
                    clients = []
                    try:
                        staying = RawClient()
                        clients.append(staying)
                        staying.upgrade()
                        held = gateway.fds()
                        leaving = [RawClient() for _ in range(self.LEAVING)]
                        clients += leaving
                        for c in leaving:
                            leave(c)
                            c.close()
                        gateway.wait_fds(held)
                        if replug:
                            self.ctl("unplug", "serial=KOWSFAT1")
                            try:
                                self.assertEqual(self.enum(staying), {"KOWSGM2"})
                            finally:
                                self.ctl("plug", "serial=KOWSFAT1")
                        self.assertEqual(self.enum(staying), set(KEYS))
                        fresh = RawClient()
                        clients.append(fresh)
                        fresh.upgrade()
                        self.assertEqual(self.enum(fresh), set(KEYS))
                        self.assertTrue(gateway.alive())
                    finally:
                        for c in clients:
                            c.close()
                        gateway.stop()


class Log(GatewayCase):
    def test_no_request_or_reply_text_in_log(self):
        marker = "PIN" + secrets.token_hex(12)

        async def body():
            async with websockets.connect(URL) as ws:
                await ws.send([request(marker, "log")[:20], request(marker, "log")[20:]])
                self.assertTrue(echoed(await ws.recv(), marker, "log"))

        self.run_async(body())
        # The log ring the gateway and the bridge write: the runtime
        # directory's, unless the user's shared one existed already. The
        # request is recorded by its size and result, never its text.
        own = os.path.join(self.gateway.runtime.name, "KoShmLog-4b1a")
        shared = f"/dev/shm/KoShmLog-4b1a.{os.geteuid()}"
        with open(own if os.path.exists(own) else shared, "rb") as f:
            ring = f.read()
        self.assertIn(b'type "koLongDataTrans", result 00000000', ring)
        self.assertNotIn(marker.encode(), ring)


SERIAL = "KOWSFAT1"  # a FAT key: 10 tries of its user PIN
USER_PIN = "12345678"  # the simulated keys' initial user PIN


def key_request(kind, **members):
    return json.dumps({"Type": kind, **members}, separators=(",", ":")).encode()


WRONG_PIN = frame(key_request("koKeyVerifyPin", KeySn=SERIAL, PinType="1", Pin="11111111"))
RETRIES = frame(key_request("koKeyGetPinRetry", KeySn=SERIAL, PinType="1"))
# Three requests, the second a wrong PIN, the third the tries then left.
AHEAD = frame(KEY_NEW) + WRONG_PIN + RETRIES
TEXT = b'{"Type":"koKeyNew","KeySn":"\xc3'  # ends inside a character


def outcome(frame_text):
    """A reply as (type, result), a failed PIN check as "failed"; a close
    status as it is."""
    if not isinstance(frame_text, str):
        return frame_text
    reply = json.loads(frame_text)
    result = reply["StringResult"]
    if reply["Type"] == "koKeyVerifyPin" and not result.startswith("00000000"):
        result = "failed"
    return reply["Type"], result


class Endings(SimulatedKeys):
    """Each way a client's frames end its connection, behind requests and
    before a wrong PIN: the requests before the end are answered in order,
    then the close; the key's PIN counter tells that exactly they ran."""

    ENDINGS = [
        # (what, requests ahead, the ending, close status)
        ("reserved bit 1", AHEAD, with_bits(frame(KEY_NEW), 0x40), 1002),
        ("reserved bit 3", AHEAD, with_bits(frame(KEY_NEW), 0x10), 1002),
        ("reserved opcode 3", AHEAD, frame(KEY_NEW, opcode=0x3), 1002),
        ("reserved opcode B", AHEAD, frame(b"", opcode=0xB), 1002),
        ("ping of 126 bytes", AHEAD, frame(b"p" * 126, opcode=0x9), 1002),
        ("ping fragmented", AHEAD, frame(b"p", opcode=0x9, fin=False), 1002),
        ("continuation of nothing", AHEAD, frame(KEY_NEW, opcode=0x0), 1002),
        ("new message inside one", AHEAD, frame(KEY_NEW[:9], fin=False) + frame(KEY_NEW), 1002),
        ("unmasked", AHEAD, frame(KEY_NEW, mask=False), 1002),
        ("length beyond 63 bits", AHEAD, bytes([0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1]), 1002),
        ("text not UTF-8", AHEAD, frame(b'{"Type":"koKeyNew","KeySn":"\xff"}'), 1007),
        ("text not UTF-8 across fragments", AHEAD,
         frame(TEXT, fin=False) + frame(b'("}', opcode=0x0), 1007),
        ("text ending inside a character", AHEAD,
         frame(TEXT, fin=False) + frame(b"", opcode=0x0), 1007),
        ("close reason not UTF-8", AHEAD, frame(b"\x03\xe8\xff", opcode=0x8), 1007),
        ("close code 1005", AHEAD, frame(b"\x03\xed", opcode=0x8), 1002),
        ("close body of one byte", AHEAD, frame(b"\x03", opcode=0x8), 1002),
        ("close", AHEAD, frame(b"\x03\xe8", opcode=0x8), 1000),
        ("close with a reason", AHEAD, frame(b"\x03\xe9bye", opcode=0x8), 1001),
        ("close 1014", AHEAD, frame(b"\x03\xf6", opcode=0x8), 1014),
        # An empty close is answered with an empty one.
        ("close with nothing ahead", b"", frame(b"", opcode=0x8), None),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gateway = Gateway(cls.socket)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        super().tearDownClass()

    def call(self, request):
        c = RawClient()
        try:
            c.upgrade()
            c.sock.sendall(request)
            return json.loads(c.next_frame()[1])["StringResult"]
        finally:
            c.close()

    def tries(self):
        result = self.call(RETRIES)
        self.assertTrue(result.startswith("00000000---"), result)
        return int(result[len("00000000---"):])

    def restore(self):
        right = key_request("koKeyVerifyPin", KeySn=SERIAL, PinType="1", Pin=USER_PIN)
        self.assertEqual(self.call(frame(right)), "00000000---")
        self.assertEqual(self.tries(), 10)

    def test_requests_before_the_end_answered_none_after_run(self):
        ahead_replies = [("koKeyNew", "00000000---u"), ("koKeyVerifyPin", "failed"),
                         ("koKeyGetPinRetry", "00000000---9")]
        for bytewise in (False, True):
            for what, ahead, ending, status in self.ENDINGS:
                with self.subTest(what, bytewise=bytewise):
                    self.restore()
                    replies = ahead_replies if ahead else []
                    c = RawClient()
                    try:
                        c.upgrade()
                        sent = ahead + ending + WRONG_PIN
                        if bytewise:
                            c.send_bytewise(sent)
                        else:
                            c.sock.sendall(sent)
                        got = [outcome(f) for f in c.frames(len(replies) + 1)]
                        self.assertEqual(got, replies + [status])
                        gateway_took(c.sock)
                    finally:
                        c.close()
                    self.assertEqual(self.tries(), 9 if ahead else 10)
        self.assertTrue(self.gateway.alive())


def records_of(pid, runtime):
    """The runtime's per-process registry records of pid in the runtime
    directory the process was given (where it keeps them: /dev/shm only
    serves a process without one)."""
    return [name for name in os.listdir(runtime)
            if name.startswith("ko.") and name.endswith(f".{pid}")]


class Stop(unittest.TestCase):
    """The gateway stopped with SIGTERM or SIGINT while clients are
    connected: each sees its close (1001) after the replies due to it, the
    process ends with status 0 and leaves no registry record behind."""

    def test_replies_due_reach_clients_that_send_after_the_signal(self):
        # (clients, what they send in turn, whether they wait until the
        # gateway has written its reply and close): each has a reply of about
        # 1 MB in the gateway's socket and its own when the signal comes,
        # sends before it reads, then reads the whole reply and the close,
        # answers it and leaves. A reset would drop what the sockets held.
        kinds = list(SENT_LATE)
        cases = [(1, [kind], wait) for wait in (False, True) for kind in kinds]
        cases += [(8, kinds, False), (64, kinds, True)]
        msg = "r" * 1000000
        ask = frame(request(msg).encode())
        # The reply's frame (a 64-bit length) and the close "going away".
        written = 10 + len(json.dumps({"StringResult": "00000000---" + msg,
                                       "Type": "koLongDataTrans"}, separators=(",", ":"))) + 14
        for count, sent, wait in cases:
            with self.subTest(clients=count, sent=sent, after_close_written=wait):
                gateway = Gateway()
                clients = []
                try:
                    for _ in range(count):
                        clients.append(RawClient())
                        clients[-1].upgrade()
                        clients[-1].sock.sendall(ask)
                    for c in clients:
                        gateway_writing(c.sock)
                    os.kill(gateway.proc.pid, signal.SIGTERM)
                    for c in clients if wait else []:
                        gateway_wrote(c.sock, written)
                    for i, c in enumerate(clients):
                        c.sock.sendall(SENT_LATE[sent[i % len(sent)]])
                    for i, c in enumerate(clients):
                        texts, status = c.to_close()
                        self.assertEqual(len(texts), 1, f"client {i}")
                        self.assertTrue(echoed(texts[0], msg), f"client {i}")
                        self.assertEqual(status, 1001, f"client {i}")
                        if sent[i % len(sent)] != "close":
                            c.sock.sendall(frame(b"\x03\xe9", opcode=0x8))
                        self.assertEqual(c.rest(), b"", f"client {i}")
                        c.close()
                    self.assertEqual(gateway.proc.wait(timeout=120), 0)
                finally:
                    for c in clients:
                        c.close()
                    gateway.stop()

    def test_signal_ends_the_gateway_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                gateway = Gateway()
                due = RawClient(rcvbuf=4096)
                try:
                    pid = gateway.proc.pid
                    self.assertEqual(len(records_of(pid, gateway.runtime.name)), 1)
                    self.run_until_closed(gateway, sig, due)
                    self.assertEqual(gateway.proc.wait(timeout=120), 0)
                    # Looked for before any other process of the runtime starts.
                    self.assertEqual(records_of(pid, gateway.runtime.name), [])
                finally:
                    due.close()
                    gateway.stop()

    def test_stopped_gateways_leave_no_records(self):
        # Ten in turn in one runtime directory, each with the key's library
        # loaded by a request: none leaves a record, and the next one starts
        # among none.
        with tempfile.TemporaryDirectory(prefix="ko-ws-test-") as runtime:
            holder = types.SimpleNamespace(name=runtime)
            for round in range(10):
                with self.subTest(round=round):
                    gateway = Gateway(runtime=holder)
                    try:
                        async def enum():
                            async with websockets.connect(URL) as ws:
                                await ws.send(json.dumps({"Type": "koKeyEnum"}))
                                self.assertEqual(json.loads(await ws.recv())["Type"], "koKeyEnum")

                        asyncio.run(asyncio.wait_for(enum(), timeout=240))
                        os.kill(gateway.proc.pid, signal.SIGTERM)
                        self.assertEqual(gateway.proc.wait(timeout=120), 0)
                        self.assertEqual([n for n in os.listdir(runtime) if n.startswith("ko.")],
                                         [])
                    finally:
                        gateway.stop()

    def run_until_closed(self, gateway, sig, due):
        big = "d" * 900000

        async def body():
            async with websockets.connect(URL) as ws:
                await ws.send(request("before", "b"))
                self.assertTrue(echoed(await ws.recv(), "before", "b"))
                # A reply due: written in part, the rest waits for a client
                # that has not read yet.
                due.upgrade()
                due.sock.sendall(frame(request(big).encode()))
                port = due.sock.getsockname()[1]
                while gateway_row(port)[0] == 0:
                    await asyncio.sleep(0.001)
                os.kill(gateway.proc.pid, sig)
                # Then read: the whole reply, then the close; answered.
                opcode, reply = due.next_frame()
                self.assertEqual(opcode, 0x1)
                self.assertTrue(echoed(reply.decode(), big))
                self.assertEqual(due.frames(1), [1001])
                due.sock.sendall(frame(b"\x03\xe9", opcode=0x8))
                self.assertEqual(due.rest(), b"")
                due.close()  # the gateway waits for its clients to leave
                # The client that only waited, python3-websockets.
                await ws.wait_closed()
                self.assertEqual(ws.close_code, 1001)

        asyncio.run(asyncio.wait_for(body(), timeout=240))


PRODUCT_ID = "53544444"  # the configuration's: it names the prompt server's session


class StopInDialog(SimulatedKeys):
    """A request that waits for its user when the signal comes (a PIN
    dialog nobody answers): the gateway, one thread, cannot interrupt the
    host bridge's call. It runs on; 5 seconds after the signal the gateway
    ends at once, killed by the signal, and says why."""

    def test_signal_during_a_dialog_that_is_never_answered(self):
        with tempfile.TemporaryDirectory(prefix="ko-ws-test-") as runtime:
            os.chmod(runtime, 0o700)
            dump = os.path.join(runtime, "dialog-")
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            # The first dialog is cancelled, which tells that this server
            # serves; the second stays open.
            prompt = subprocess.Popen(
                [ARGS.script_server, PRODUCT_ID + pwd.getpwuid(os.getuid()).pw_name,
                 "--dump", dump, "cancel", "hang"], env=env)
            gateway = Gateway(self.socket, runtime=types.SimpleNamespace(name=runtime),
                              stderr=subprocess.PIPE)
            c = RawClient()
            try:
                c.upgrade()
                ask = frame(key_request("koKeyVerifyPin", KeySn=SERIAL, PinType="1", Pin=""))
                # Until the scripted server answers: one that is not serving
                # yet leaves the gateway to start the real one, which has no
                # display and fails the dialog.
                deadline = time.monotonic() + 120
                while True:
                    c.sock.sendall(ask)
                    result = json.loads(c.next_frame()[1])["StringResult"]
                    if result == "E0603007":  # cancelled
                        break
                    self.assertEqual(result, "E060300A")
                    self.assertLess(time.monotonic(), deadline)
                c.sock.sendall(ask)
                while not os.path.exists(dump + "1"):  # the dialog is open
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                gateway.proc.send_signal(signal.SIGTERM)
                _, stderr = gateway.proc.communicate(timeout=120)
                self.assertEqual(gateway.proc.returncode, -signal.SIGTERM)
                self.assertIn(b"KoWsGateway: a request still runs after the stop signal; "
                              b"ending at once", stderr)
                self.assertEqual(c.rest(), b"")  # no reply, no close
            finally:
                c.close()
                gateway.stop()
                started_processes.stop(prompt)


def writable_memory(pid):
    """(mapping, bytes) of each writable mapping of the process, but for
    the sanitizer's shadow of memory (no data of the program's)."""
    out = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            words = line.split()
            start, end = (int(x, 16) for x in words[0].split("-"))
            if "r" not in words[1] or "w" not in words[1]:
                continue
            if 0x7FFF8000 <= start < 0x10007FFF8000:
                continue
            try:
                mem.seek(start)
                out.append((line.strip(), mem.read(end - start)))
            except OSError:
                continue
    return out


class Memory(GatewayCase):
    """What a client sent or was sent, searched for in the gateway's own
    memory once the client has left: a PIN nobody else knows, in a request
    for a key that is not there (it goes no further than the host bridge)."""

    def found(self, secret):
        """Where the secret is in the gateway's memory: each mapping and the
        offset of each copy in it."""
        hits = []
        for mapping, data in writable_memory(self.gateway.proc.pid):
            at = data.find(secret)
            while at >= 0:
                hits.append(f"{mapping} +{at:#x}")
                at = data.find(secret, at + 1)
        return hits

    def leave(self, client):
        """Resets the connection and waits until the gateway has let go of
        its socket."""
        inode = gateway_row(client.sock.getsockname()[1])[2]
        client.reset()
        deadline = time.monotonic() + 60
        while f"socket:[{inode}]" in self.open_files():
            if time.monotonic() > deadline:
                raise AssertionError("the gateway kept the socket")
            time.sleep(0.005)

    def open_files(self):
        fd_dir = f"/proc/{self.gateway.proc.pid}/fd"
        links = set()
        for fd in os.listdir(fd_dir):
            try:
                links.add(os.readlink(f"{fd_dir}/{fd}"))
            except OSError:
                pass  # closed meanwhile
        return links

    @staticmethod
    def pin_request(pin):
        return key_request("koKeyVerifyPin", KeySn="KOWSNONE", PinType="1", Pin=pin.decode())

    def test_pin_gone_once_the_client_left(self):
        def whole_request(c, secret):
            c.sock.sendall(frame(self.pin_request(secret)))
            self.assertEqual(json.loads(c.next_frame()[1])["Type"], "koKeyVerifyPin")

        def first_fragment(c, secret):
            c.sock.sendall(frame(self.pin_request(secret)[:-2], fin=False))
            gateway_took(c.sock)

        def reply_never_read(c, secret):
            # The reply ends with the secret; the client's small window takes
            # little of it, the rest waits in the gateway.
            c.sock.sendall(frame(request("f" * 900000 + secret.decode()).encode()))
            gateway_writing(c.sock)

        for what, send in (("whole request", whole_request),
                           ("first fragment, then a reset", first_fragment),
                           ("reply never read", reply_never_read)):
            with self.subTest(what):
                secret = b"7" + secrets.token_hex(14).encode()
                c = RawClient(rcvbuf=4096)
                try:
                    c.upgrade()
                    send(c, secret)
                    self.leave(c)
                finally:
                    c.close()
                self.assertEqual(self.found(secret), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--simkey-lib", required=True)
    parser.add_argument("--simkey-bin", required=True)
    parser.add_argument("--script-server", required=True)
    ARGS, rest = parser.parse_known_args()
    # A private network namespace has its loopback down.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
