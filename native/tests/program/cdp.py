"""A small client of the web view's remote debugging protocol: one WebSocket to the page's
target, JSON commands with ids, Runtime.evaluate with promises awaited."""
import base64
import json
import os
import socket
import struct
import time
import urllib.request


class CdpError(Exception):
    pass


class WebSocket:
    def __init__(self, url, timeout=30):
        assert url.startswith("ws://")
        rest = url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise CdpError("connection closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise CdpError(f"handshake refused: {head!r}")

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise CdpError("connection closed")
            data += chunk
        return data

    def send_text(self, text):
        payload = text.encode()
        header = bytes([0x81])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def recv_text(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            opcode, fin = b0 & 0x0F, b0 & 0x80
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            data = self._recv_exact(n)
            if opcode == 0x8:
                raise CdpError("connection closed by the page")
            if opcode == 0x9:
                self.sock.sendall(bytes([0x8A, 0x80 | len(data)]) + b"\0\0\0\0" + data)
                continue
            if opcode in (0x1, 0x0):
                message += data
                if fin:
                    return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def browser_call(port, method, **params):
    """One command to the browser itself (not a page) through the debugging port."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=5) as r:
        ws = WebSocket(json.load(r)["webSocketDebuggerUrl"])
    try:
        ws.send_text(json.dumps({"id": 1, "method": method, "params": params}))
        while True:
            message = json.loads(ws.recv_text())
            if message.get("id") == 1:
                if "error" in message:
                    raise CdpError(message["error"])
                return message["result"]
    finally:
        ws.close()


class Page:
    """The program's page, found through the debugging port."""

    def __init__(self, port, url_prefix="vocalith://localhost/", timeout=60):
        deadline = time.monotonic() + timeout
        target = None
        while target is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                    targets = json.load(r)
                target = next((t for t in targets if t.get("type") == "page"
                               and t.get("url", "").startswith(url_prefix)), None)
            except OSError:
                pass
            if target is None:
                if time.monotonic() > deadline:
                    raise CdpError("the page never appeared on the debugging port")
                time.sleep(0.1)
        self.ws = WebSocket(target["webSocketDebuggerUrl"])
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send_text(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv_text())
            if message.get("id") == my_id:
                if "error" in message:
                    raise CdpError(message["error"])
                return message["result"]

    def evaluate(self, expression):
        """The value of a script expression (a promise is awaited)."""
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise CdpError(result["exceptionDetails"])
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.evaluate(expression):
                    return
            except CdpError:
                pass
            if time.monotonic() > deadline:
                raise CdpError(f"never true: {expression}")
            time.sleep(0.05)

    def close(self):
        self.ws.close()
