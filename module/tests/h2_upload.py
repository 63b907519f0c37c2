"""An HTTP/2 upload client over python3-h2's framing packages (hyperframe,
hpack), run by the module's tests with Debian's /usr/bin/python3:

    h2_upload.py PORT PATH SIZE

It sends one POST of SIZE bytes on stream 1 in 16 KB DATA frames, within
the flow-control windows, and goes on sending after a GOAWAY (the stream
stays allowed while its id is not above the frame's last stream id).  It
prints one JSON object: the GOAWAY frames got ([last stream id, error
code]), the RST_STREAM codes, the response status, the bytes sent, and
whether the server dropped the connection."""
import json
import socket
import sys
import threading
import time

from hpack import Encoder
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def main():
    port, path, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    out = {"goaway": [], "rst": [], "status": None, "sent": 0, "dropped": False}
    lock = threading.Condition()
    windows = {"conn": 65535, "stream": 65535}
    done = threading.Event()

    def send(frame):
        s.sendall(frame.serialize())

    def reader():
        buf = b""
        headers_seen = False
        try:
            while True:
                while len(buf) < 9:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionResetError
                    buf += chunk
                frame, length = Frame.parse_frame_header(memoryview(buf[:9]))
                while len(buf) < 9 + length:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionResetError
                    buf += chunk
                frame.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                with lock:
                    if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                        if SettingsFrame.INITIAL_WINDOW_SIZE in frame.settings:
                            windows["stream"] += frame.settings[SettingsFrame.INITIAL_WINDOW_SIZE] - 65535
                        send(SettingsFrame(0, flags=["ACK"]))
                    elif isinstance(frame, WindowUpdateFrame):
                        windows["conn" if frame.stream_id == 0 else "stream"] += frame.window_increment
                    elif isinstance(frame, GoAwayFrame):
                        out["goaway"].append([frame.last_stream_id, frame.error_code])
                    elif isinstance(frame, RstStreamFrame):
                        out["rst"].append(frame.error_code)
                    elif isinstance(frame, HeadersFrame) and not headers_seen:
                        headers_seen = True
                        from hpack import Decoder
                        out["status"] = dict(Decoder().decode(frame.data)).get(":status")
                    if frame.stream_id == 1 and "END_STREAM" in getattr(frame, "flags", ()):
                        done.set()
                    if isinstance(frame, RstStreamFrame):
                        done.set()
                    lock.notify_all()
        except (OSError, ConnectionResetError):
            with lock:
                out["dropped"] = True
                lock.notify_all()
        done.set()

    s.sendall(PREFACE + SettingsFrame(0).serialize())
    threading.Thread(target=reader, daemon=True).start()
    enc = Encoder()
    h = HeadersFrame(1, enc.encode([(":method", "POST"), (":scheme", "http"), (":path", path),
                                    (":authority", "localhost"), ("content-type", "application/octet-stream"),
                                    ("content-length", str(size))]), flags=["END_HEADERS"])
    send(h)
    deadline = time.monotonic() + 20
    try:
        while out["sent"] < size and not out["dropped"] and not out["rst"] and time.monotonic() < deadline:
            with lock:
                room = min(windows["conn"], windows["stream"], 16384, size - out["sent"])
                if room <= 0:
                    lock.wait(0.2)
                    continue
                windows["conn"] -= room
                windows["stream"] -= room
            last = out["sent"] + room >= size
            send(DataFrame(1, b"a" * room, flags=["END_STREAM"] if last else []))
            out["sent"] += room
            time.sleep(0.002)
    except OSError:
        out["dropped"] = True
    done.wait(5)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
