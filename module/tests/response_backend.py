"""A loopback backend of response bodies for the module's end-to-end tests,
run as its own process (started and stopped by pid).  The path chooses the
answer:

    /page/<encoding>/<framing>[/leak]
        an HTML page in identity, gzip or deflate, sent with a length or
        chunked, written in small pieces; with /leak the page holds a
        database error text that is cut across two writes
    /big/<mib>      that many MiB of text with the error text at the end
    /bomb/<mib>     gzip of that many MiB of zeros
    /inject         a text body that is an SQL injection

A location prefix before these and a query are left out.

Every answer also carries the headers Server, Serv, X-Replace and X-Keep.

    python3 response_backend.py PORT_FILE
"""
import http.server
import os
import sys
import zlib

from peer_process import PeerProcess

ERROR_TEXT = b"You have an error in your SQL syntax; check the manual"
PIECE = 7
INJECTION = b"1' union select 1,2-- -"


def page(leak):
    body = b"<html><body><p>" + b"row of the report; " * 40
    if leak:
        body += b"<pre>" + ERROR_TEXT + b"</pre>"
    return body + b"<p>" + b"trailing text " * 30 + b"</p></body></html>"


def encode(data, encoding):
    if encoding == "gzip":
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        return c.compress(data) + c.flush()
    if encoding == "deflate":
        return zlib.compress(data)
    return data


def bomb(mib):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    out = [c.compress(zeros) for _ in range(mib)]
    return b"".join(out) + c.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, ctype, encoding=None, length=None):
        self.send_response(200)
        self.send_header("Server", "backend/1")
        self.send_header("Serv", "short")
        self.send_header("X-Replace", "old")
        self.send_header("X-Keep", "kept")
        self.send_header("Content-Type", ctype)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def write(self, data, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)
        self.wfile.flush()

    def send_pieces(self, data, chunked, cut=None):
        cuts = sorted(set(list(range(0, len(data), PIECE * 50)) + ([cut] if cut else [])))
        cuts.append(len(data))
        for a, b in zip(cuts, cuts[1:]):
            if b > a:
                self.write(data[a:b], chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        # a location prefix before the kind and the query are left out
        parts = self.path.split("?")[0].strip("/").split("/")
        while parts and parts[0] not in ("page", "big", "bomb", "inject"):
            parts.pop(0)
        if not parts:
            parts = ["none"]
        if parts[0] == "page":
            encoding, framing = parts[1], parts[2]
            plain = page(len(parts) > 3 and parts[3] == "leak")
            data = encode(plain, encoding)
            chunked = framing == "chunked"
            self.head("text/html", None if encoding == "identity" else encoding,
                      None if chunked else len(data))
            # for identity the error text itself is cut; compressed bodies
            # are cut in their middle
            at = plain.find(ERROR_TEXT)
            cut = at + 10 if encoding == "identity" and at >= 0 else len(data) // 2
            self.send_pieces(data, chunked, cut)
        elif parts[0] == "big":
            size = int(parts[1]) << 20
            line = b"x" * 1023 + b"\n"
            self.head("text/plain", length=size)
            tail = b"<pre>" + ERROR_TEXT + b"</pre>\n"
            sent = 0
            block = line * 1024
            while sent + len(block) <= size - len(tail):
                self.wfile.write(block)
                sent += len(block)
            self.wfile.write(b"y" * (size - len(tail) - sent) + tail)
        elif parts[0] == "bomb":
            data = bomb(int(parts[1]))
            self.head("text/plain", "gzip", len(data))
            self.wfile.write(data)
        elif parts[0] == "inject":
            data = INJECTION
            self.head("text/plain", length=len(data))
            self.wfile.write(data)
        else:
            self.send_error(404)


def serve(port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def Backend():
    """The backend started on a free port (.port), stopped by .stop()."""
    return PeerProcess([sys.executable, os.path.abspath(__file__)], with_log=False)


if __name__ == "__main__":
    serve(sys.argv[1])
