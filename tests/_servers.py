"""Local HTTP(S) peers for the remote recognizer tests.

A `LocalServer` listens on 127.0.0.1 in a background thread, records every
request (headers, raw body, client port) and answers through a replaceable
`responder`. HTTPS servers use certificates made with trustme. A reply can
be dripped one byte at a time (from its status line, or from its body) to
stand in for a peer that is slow but never silent, or sent in chunks
without a length, endlessly if need be. A `RawPeer` answers on a bare socket
with exactly the bytes it is given, and closes the connection after them.
"""

from __future__ import annotations

import json
import socket
import ssl
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Recorded:
    """One request as the server saw it."""

    method: str
    path: str
    headers: Message
    body: bytes
    client_port: int

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Reply:
    """What the server answers: a JSON-able value, or raw bytes, after an optional delay.

    ``drip`` is "", "headers" (the whole answer, status line first, goes out
    one byte per ``drip_interval``) or "body" (headers at once, then the body
    one byte at a time). ``chunks``, when given, replaces ``body``: its pieces
    go out with chunked transfer encoding and no length, as long as the
    iterable lasts and the client reads. ``interim`` is sent as it stands
    before the answer's status line: informational answers such as
    ``b"HTTP/1.1 103 Early Hints\r\n\r\n"``.
    """

    status: int = 200
    body: Any = field(default_factory=dict)
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    drip: str = ""
    drip_interval: float = 0.05
    chunks: Iterable[bytes] | None = None
    interim: bytes = b""
    reason: str | None = None  # the status line's reason phrase; the standard one when None


Responder = Callable[[Recorded], Reply]


class _Stopping(Exception):
    """The server is closing while a handler waits."""


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse is visible
    timeout = 10  # a connection the server never saw cannot hold up its closing for long
    server: _Server

    def _pause(self, seconds: float) -> None:
        if self.server.owner.stopping.wait(seconds):
            raise _Stopping

    def _write(self, data: bytes, interval: float) -> None:
        if not interval:
            self.wfile.write(data)
            return
        for index in range(len(data)):
            self._pause(interval)
            self.wfile.write(data[index : index + 1])
            self.wfile.flush()

    def do_POST(self) -> None:  # noqa: N802 - name required by http.server
        length = int(self.headers.get("Content-Length", 0))
        recorded = Recorded(
            "POST", self.path, self.headers, self.rfile.read(length), self.client_address[1]
        )
        self.server.owner.requests.append(recorded)
        reply = self.server.owner.responder(recorded)
        try:
            self._pause(reply.delay)
            self.wfile.write(reply.interim)
            if reply.chunks is not None:
                self._send_chunked(reply)
                return
            payload = reply.body if isinstance(reply.body, bytes) else json.dumps(reply.body).encode()
            self.send_response(reply.status, reply.reason)
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            head, self._headers_buffer = b"".join(self._headers_buffer) + b"\r\n", []
            self._write(head, reply.drip_interval if reply.drip == "headers" else 0.0)
            self._write(payload, reply.drip_interval if reply.drip else 0.0)
        except _Stopping:
            self.close_connection = True

    def _send_chunked(self, reply: Reply) -> None:
        self.close_connection = True
        self.send_response(reply.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for chunk in reply.chunks:
            if self.server.owner.stopping.is_set():
                return
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = False
    block_on_close = True  # closing joins the handler threads: no test leaves one behind

    def __init__(self, owner: LocalServer) -> None:
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request: socket.socket, client_address: Any) -> None:
        context = self.owner.ssl_context
        if context is not None:
            try:
                request = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.owner.handshake_errors.append(error)
                request.close()
                return
        self.owner.connections.add(request)
        try:
            super().finish_request(request, client_address)
        except OSError:
            pass  # the peer went away (time-out tests)
        finally:
            self.owner.connections.discard(request)
            request.close()

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass


class LocalServer:
    """A recording HTTP or HTTPS server on 127.0.0.1."""

    def __init__(self, ssl_context: ssl.SSLContext | None = None) -> None:
        self.ssl_context = ssl_context
        self.requests: list[Recorded] = []
        self.handshake_errors: list[Exception] = []
        self.connections: set[socket.socket] = set()
        self.stopping = threading.Event()
        self.responder: Responder = lambda request: Reply()
        self._server = _Server(self)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    @property
    def url(self) -> str:
        scheme = "https" if self.ssl_context is not None else "http"
        return f"{scheme}://127.0.0.1:{self._server.server_address[1]}/ner"

    def answer(self, reply: Reply) -> None:
        """Answer every following request with ``reply``."""
        self.responder = lambda request: reply

    def __enter__(self) -> LocalServer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._server.shutdown()
        self.stopping.set()
        for connection in list(self.connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join()


class RawPeer:
    """A peer on 127.0.0.1 that answers each request with bytes of its own making, then closes.

    ``answer`` gets the request's body and returns everything to send back,
    status line included: an answer cut inside a chunk, or a head that no
    HTTP server library would write.
    """

    def __init__(self, answer: Callable[[bytes], bytes]) -> None:
        self.answer = answer
        self.bodies: list[bytes] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}/ner"

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            with connection:
                connection.settimeout(10)
                try:
                    body = self._read_request(connection)
                    self.bodies.append(body)
                    connection.sendall(self.answer(body))
                except OSError:
                    pass  # the client went away

    @staticmethod
    def _read_request(connection: socket.socket) -> bytes:
        received = b""
        while b"\r\n\r\n" not in received:
            piece = connection.recv(65536)
            if not piece:
                return b""
            received += piece
        head, _, body = received.partition(b"\r\n\r\n")
        lengths = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
        length = int(lengths[0].partition(b":")[2]) if lengths else 0
        while len(body) < length:
            piece = connection.recv(65536)
            if not piece:
                break
            body += piece
        return body

    def __enter__(self) -> RawPeer:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stopping.set()
        self._thread.join()
        self._listener.close()


def free_port() -> int:
    """A loopback port that nothing listens on (connections are refused)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
