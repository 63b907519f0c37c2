#!/usr/bin/env python3
"""A tiny application for the node to protect.

Answers every request with 200 and a short JSON text naming what it got,
and appends one line per request to the record file (the X-Request-Id
header, the method and the target), so that a run can tell which requests
reached the application.

    app.py PORT [RECORD_FILE]
"""
import http.server
import json
import sys
import threading

RECORD_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_path = None

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        rid = self.headers.get("X-Request-Id", "-")
        if self.record_path:
            with RECORD_LOCK, open(self.record_path, "a") as f:
                f.write(f"{rid}\t{self.command}\t{self.path}\t{len(body)}\n")
        reply = json.dumps({"application": "demo", "method": self.command,
                            "path": self.path, "body_bytes": len(body)}).encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = answer


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: app.py PORT [RECORD_FILE]\n")
        return 2
    Handler.record_path = sys.argv[2] if len(sys.argv) == 3 else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
