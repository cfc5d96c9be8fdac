#!/usr/bin/env python3
"""A local update service whose package arrives slowly, for closing the window mid-download.

Every check is answered with an update at /slow.zip; that package is announced at
its full size and then sent a kilobyte at a time. Prints the port it listens on
the way http.server does, logs each request to stderr, and ends by itself.
"""
import http.server
import os
import threading
import time

PACKAGE_SIZE = 64 << 20
CHUNK = 1024
PAUSE = 0.05
LIFETIME = 600  # seconds


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.startswith("/clientversion"):
            body = ("<update><result>true</result>"
                    f"<download>http://127.0.0.1:{port}/slow.zip</download></update>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/slow.zip":
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(PACKAGE_SIZE))
            self.end_headers()
            self.close_connection = True
            end = time.monotonic() + LIFETIME
            sent = 0
            while sent < PACKAGE_SIZE and time.monotonic() < end:
                try:
                    self.wfile.write(b"\0" * CHUNK)
                    self.wfile.flush()
                except OSError:  # the client went away
                    return
                sent += CHUNK
                time.sleep(PAUSE)
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"Serving HTTP on 127.0.0.1 port {server.server_address[1]}", flush=True)
threading.Timer(LIFETIME, os._exit, [0]).start()
server.serve_forever()
