"""Local HTTP(S) peers for the remote recognizer tests.

A `LocalServer` listens on 127.0.0.1 in a background thread, records every
request (headers, raw body, client port) and answers through a replaceable
`responder`. HTTPS servers use certificates made with trustme.
"""

from __future__ import annotations

import json
import socket
import ssl
import threading
import time
from collections.abc import Callable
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
    """What the server answers: a JSON-able value, or raw bytes, after an optional delay."""

    status: int = 200
    body: Any = field(default_factory=dict)
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0


Responder = Callable[[Recorded], Reply]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse is visible
    server: _Server

    def do_POST(self) -> None:  # noqa: N802 - name required by http.server
        length = int(self.headers.get("Content-Length", 0))
        recorded = Recorded(
            "POST", self.path, self.headers, self.rfile.read(length), self.client_address[1]
        )
        self.server.owner.requests.append(recorded)
        reply = self.server.owner.responder(recorded)
        if reply.delay:
            time.sleep(reply.delay)
        payload = reply.body if isinstance(reply.body, bytes) else json.dumps(reply.body).encode()
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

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
        for connection in list(self.connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join()


def free_port() -> int:
    """A loopback port that nothing listens on (connections are refused)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
