#!/usr/bin/python3
"""Canned HTTP answers for the relay client tests. The first line on standard output is
"listening http://127.0.0.1:PORT". The path's first element picks the answer:

  /empty/...     200 "{}"
  /ok/...        200 {"ok": true, "n": 7}
  /echo/...      200 {"ok": true, "path", "raw" (request body), "ua", "content_type"}
  /redirect/...  302 to /lumaro/api/signal/poll.php on this server
  /big/...       200 with 5 MiB of valid JSON
  /html500/...   500 with an HTML page
  /ok500/...     500 {"ok": true}
  /hang/...      no answer for 60 s
  /stats         {"connections": N, "paths": [every path requested]}
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
connections = 0
paths = []


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up early (a cancelled or cut-off request) reset the connection;
        # that is routine here, not worth a traceback.
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1

    def log_message(self, *args):
        pass

    def send(self, status, data, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.handle_path(raw)

    def do_GET(self):
        self.handle_path(b"")

    def handle_path(self, raw):
        with lock:
            paths.append(self.path)
        kind = self.path.strip("/").split("/")[0]
        if kind == "empty":
            self.send(200, b"{}")
        elif kind == "ok":
            self.send(200, b'{"ok": true, "n": 7}')
        elif kind == "echo":
            self.send(200, json.dumps({
                "ok": True, "path": self.path, "raw": raw.decode(),
                "ua": self.headers.get("User-Agent"),
                "content_type": self.headers.get("Content-Type")}).encode())
        elif kind == "redirect":
            self.send(302, b"", "text/html", [("Location", "/lumaro/api/signal/poll.php")])
        elif kind == "big":
            pad = b"x" * (5 * 1024 * 1024)
            self.send(200, b'{"ok": true, "pad": "' + pad + b'"}')
        elif kind == "html500":
            self.send(500, b"<html><body>Internal Server Error</body></html>", "text/html")
        elif kind == "ok500":
            self.send(500, b'{"ok": true}')
        elif kind == "hang":
            time.sleep(60)
        elif kind == "stats":
            with lock:
                self.send(200, json.dumps({"connections": connections,
                                           "paths": list(paths)}).encode())
        else:
            self.send(404, b"not found", "text/plain")


def main():
    httpd = QuietServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    print("listening http://127.0.0.1:%d" % httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
