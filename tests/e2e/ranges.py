#!/usr/bin/env python3
"""A local update service that serves a folder with ranges, for resuming a cut download.

ranges.py FOLDER [--cut-first FRACTION]: every check gets FOLDER/clientversion; any other
path the file of that name, with a strong ETag and Last-Modified. "Range: bytes=N-" gets a
206 of the rest when If-Range (if any) names the file as it is, else the whole file.
--cut-first: the first download announces the whole length and closes after that fraction
of it. Prints the port it listens on the way http.server does, logs each request with its
Range, If-Range, status and the body bytes it sent to stderr, and ends by itself.
"""
import email.utils
import http.server
import os
import sys
import threading

LIFETIME = 600  # seconds
FOLDER = os.path.realpath(sys.argv[1])
CUT = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--cut-first" else None
cut_pending = [CUT is not None]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def note(self, status, sent):
        sys.stderr.write('"GET %s HTTP/1.1" %d range=%s if-range=%s sent=%d\n' % (
            self.path, status, self.headers.get("Range", ""), self.headers.get("If-Range", ""), sent))
        sys.stderr.flush()

    def do_GET(self):
        name = "clientversion" if self.path.startswith("/clientversion") else self.path.lstrip("/")
        path = os.path.realpath(os.path.join(FOLDER, name))
        if os.path.dirname(path) != FOLDER or not os.path.isfile(path):
            self.send_error(404)
            self.note(404, 0)
            return
        info = os.stat(path)
        etag = '"%x-%x"' % (info.st_size, info.st_mtime_ns)
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        asked = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit() \
                and (if_range is None or if_range in (etag, modified)) and int(asked[6:-1]) < len(data):
            start = int(asked[6:-1])
        self.send_response(206 if start else 200)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Content-Length", str(len(data) - start))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        body = data[start:]
        with lock:
            cut = name != "clientversion" and cut_pending[0]
            if cut:
                cut_pending[0] = False
        if cut:
            body = body[:int(len(body) * CUT)]
            self.close_connection = True
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:  # the client went away
            pass
        self.note(206 if start else 200, len(body))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"Serving HTTP on 127.0.0.1 port {server.server_address[1]}", flush=True)
threading.Timer(LIFETIME, os._exit, [0]).start()
server.serve_forever()
