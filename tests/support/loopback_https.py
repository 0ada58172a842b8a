"""The HTTPS server under the loopback test services: TLS 1.2 or later on 127.0.0.1, one thread per
connection, quiet about clients that hang up, and an end of its own after its lifetime."""

import os
import socket
import ssl
import threading
from http.server import ThreadingHTTPServer


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


class _Server(ThreadingHTTPServer):
    address_family = socket.AF_INET
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def serve(handler, port, context, ready, lifetime):
    """Serves until `lifetime` seconds have passed. Binding fails loudly (an exception and a non-zero
    exit) when the port is taken or not allowed; `ready`, when given, receives the process id once
    the socket listens."""
    server = _Server(("127.0.0.1", port), handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    if ready:
        with open(ready, "w", encoding="ascii") as f:
            f.write(str(os.getpid()))
    stopper = threading.Timer(lifetime, server.shutdown)
    stopper.daemon = True
    stopper.start()
    server.serve_forever()
