#!/usr/bin/env python3
"""A forward HTTP proxy on 127.0.0.1 for one host name that does not resolve:
proxy.py HOST DIR serves the files of DIR as http://HOST/..., prints its port,
and logs each request line to stderr. Other hosts get 502."""
import http.server, os, sys, urllib.parse

HOST, ROOT = sys.argv[1], sys.argv[2]


class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or url.hostname != HOST:
            self.send_error(502, "not this proxy's host")
            return
        path = os.path.join(ROOT, urllib.parse.unquote(url.path).lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
print("proxy on port %d" % server.server_address[1], flush=True)
server.serve_forever()
