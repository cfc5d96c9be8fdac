#!/usr/bin/env python3
"""A static HTTP server whose downloads share one line of a given speed, as a
user's connection would: throttle.py DIR [--mbit 20] [--lifetime SECONDS].

Serves DIR like python3 -m http.server (Content-Length, no listings needed),
prints the port it listens on the way http.server does, logs each request to
stderr, and ends by itself after its lifetime.
"""
import argparse
import functools
import http.server
import os
import threading
import time

CHUNK = 16 << 10


class Line:
    """One bucket for every download: the rate is the line's, not each connection's."""

    def __init__(self, bits_per_second):
        self.seconds_per_byte = 8.0 / bits_per_second
        self.free_at = time.monotonic()
        self.lock = threading.Lock()

    def wait_to_send(self, size):
        with self.lock:
            start = max(time.monotonic(), self.free_at)
            self.free_at = start + size * self.seconds_per_byte
        delay = start - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, line, **kwargs):
        self.line = line
        super().__init__(*args, **kwargs)

    def end_headers(self):
        if self.path.split("?", 1)[0].endswith("/clientversion"):
            self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def guess_type(self, path):
        return "application/xml" if os.path.basename(path) == "clientversion" else super().guess_type(path)

    def copyfile(self, source, outputfile):
        for chunk in iter(lambda: source.read(CHUNK), b""):
            self.line.wait_to_send(len(chunk))
            outputfile.write(chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--mbit", type=float, default=20.0, help="the line's speed in Mbit/s (default 20)")
    parser.add_argument("--lifetime", type=float, default=3600.0)
    args = parser.parse_args()
    handler = functools.partial(Handler, line=Line(args.mbit * 1e6), directory=os.path.abspath(args.folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print("Serving HTTP on 127.0.0.1 port %d at %g Mbit/s" % (server.server_address[1], args.mbit), flush=True)
    threading.Timer(args.lifetime, os._exit, [0]).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
