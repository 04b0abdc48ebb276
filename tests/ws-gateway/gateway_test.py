"""KoWsGateway from the build tree against a real WebSocket client
(python3-websockets), on loopback only.

Each run lives in a network namespace of its own (`unshare -rn`, see
CMakeLists.txt): the gateway serves its fixed port 8666 there without
clashing with other runs, and the socket table read from `ss` holds only
this run's sockets. The host bridge it loads is the build tree's; the
simulated key's stand-in libusb shows an empty bus, which the echo command
(koLongDataTrans) does not need.
"""
import argparse
import asyncio
import json
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time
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


def failure(code):
    return {"StringResult": code, "TabID": "", "Type": ""}


def listeners():
    out = subprocess.run(["ss", "-Hltn"], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.split())


class Gateway:
    """The gateway process of one test class."""

    def __init__(self):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = ARGS.simkey_lib
        env.pop("SIMKEY_SOCKET", None)
        # IPC names and the log ring of this run's own.
        self.runtime = tempfile.TemporaryDirectory(prefix="ko-ws-test-")
        os.chmod(self.runtime.name, 0o700)
        env["XDG_RUNTIME_DIR"] = self.runtime.name
        self.proc = subprocess.Popen([ARGS.gateway], env=env)
        # Ready when both loopback listeners are in the socket table.
        while not {f"127.0.0.1:{PORT}", f"[::1]:{PORT}"} <= set(listeners()):
            if self.proc.poll() is not None:
                raise RuntimeError(f"gateway ended with {self.proc.returncode:#x}")
            time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        # With whatever it started (a prompt server, were a dialog asked for).
        started_processes.stop(self.proc, timeout=30)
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
            except (websockets.exceptions.InvalidHandshake, ConnectionError):
                return False

        for origin, allowed in cases:
            with self.subTest(origin=origin):
                self.assertEqual(self.run_async(attempt(origin)), allowed)
        self.run_async(self.served())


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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--simkey-lib", required=True)
    ARGS, rest = parser.parse_known_args()
    # A private network namespace has its loopback down.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
