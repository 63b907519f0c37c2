"""JA4 fingerprints computed apart from the module: a ClientHello builder
and a reference fingerprint over handshake bytes, for the parser's table
(ja4_cases.txt, written by running this file) and for real TLS clients.

The fingerprint follows the module's rules: repeated cipher and extension
values are written once in the texts but counted, ALPN characters are taken
as sent, five version codes are known, the version is the highest of the
legacy and the supported versions, and "d" needs a host name of non-zero
length.

    python3 ja4_reference.py > ja4_cases.txt
"""
import hashlib
import struct
import sys

VERSIONS = {0x0300: "s3", 0x0301: "10", 0x0302: "11", 0x0303: "12", 0x0304: "13"}
GREASE = 0x2A2A


def is_grease(v):
    return v & 0x0F0F == 0x0A0A


def u16(v):
    return struct.pack(">H", v)


def vec16(body):
    return u16(len(body)) + body


# -- builder -----------------------------------------------------------------

def ext(etype, body):
    return u16(etype) + vec16(body)


def ext_sni(host):
    name = host.encode()
    return ext(0, vec16(b"\x00" + vec16(name)))


def ext_alpn(*protos):
    return ext(16, vec16(b"".join(bytes([len(p)]) + p.encode("latin-1") for p in protos)))


def ext_sigalgs(algs):
    return ext(13, vec16(b"".join(u16(a) for a in algs)))


def ext_versions(versions):
    body = b"".join(u16(v) for v in versions)
    return ext(43, bytes([len(body)]) + body)


def client_hello(ciphers, extensions, legacy=0x0303, msg_type=1):
    body = u16(legacy) + bytes(range(32)) + b"\x20" + bytes(32)
    body += vec16(b"".join(u16(c) for c in ciphers)) + b"\x01\x00"
    if extensions is not None:
        body += vec16(b"".join(extensions))
    return bytes([msg_type]) + struct.pack(">I", len(body))[1:] + body


# -- reference -----------------------------------------------------------------

def hash12(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12] if text else "0" * 12


def hexlist(values, unique_sorted=True):
    if unique_sorted:
        values = sorted(set(values))
    return ",".join("%04x" % v for v in values)


def ja4(msg):
    """(ja4, raw) of a ClientHello handshake message, None when it is not one."""
    if len(msg) < 4 or msg[0] != 1:
        return None
    length = int.from_bytes(msg[1:4], "big")
    if length < 34 or len(msg) < 4 + length:
        return None
    b = msg[4:4 + length]
    version = struct.unpack(">H", b[0:2])[0]
    i = 34
    i += 1 + b[i]
    n = struct.unpack(">H", b[i:i + 2])[0]
    ciphers = [c for (c,) in struct.iter_unpack(">H", b[i + 2:i + 2 + n]) if not is_grease(c)]
    i += 2 + n
    i += 1 + b[i]
    exts, count, sni, alpn, sigalgs = [], 0, "i", "00", None
    if i < len(b):
        end = i + 2 + struct.unpack(">H", b[i:i + 2])[0]
        i += 2
        while i + 4 <= end:
            etype, elen = struct.unpack(">HH", b[i:i + 4])
            body = b[i + 4:i + 4 + elen]
            i += 4 + elen
            if is_grease(etype):
                continue
            count += 1
            if etype not in (0, 16):
                exts.append(etype)
            if etype == 0:
                j = 2
                while j + 3 <= len(body):
                    ntype, nlen = body[j], struct.unpack(">H", body[j + 1:j + 3])[0]
                    if ntype == 0 and nlen:
                        sni = "d"
                        break
                    j += 3 + nlen
            elif etype == 16 and len(body) >= 3 and body[2]:
                proto = body[3:3 + body[2]]
                alpn = chr(proto[0]) + chr(proto[-1])
            elif etype == 13:
                n = struct.unpack(">H", body[0:2])[0]
                if n % 2 == 0:
                    sigalgs = [a for (a,) in struct.iter_unpack(">H", body[2:2 + n]) if not is_grease(a)]
            elif etype == 43:
                for (v,) in struct.iter_unpack(">H", body[1:1 + body[0]]):
                    if not is_grease(v):
                        version = max(version, v)
    cipher_text = hexlist(ciphers)
    ext_text = hexlist(exts)
    if sigalgs is not None:
        ext_text += "_" + hexlist(sigalgs, unique_sorted=False)
    prefix = "t%s%s%02d%02d%s" % (VERSIONS.get(version, "00"), sni, min(len(ciphers), 99), min(count, 99), alpn)
    return prefix + "_" + hash12(cipher_text) + "_" + hash12(ext_text), prefix + "_" + cipher_text + "_" + ext_text


def handshake_from_records(data):
    """The first handshake message inside TLS records (a client's first bytes)."""
    hs, i = b"", 0
    while i + 5 <= len(data):
        ctype, _, rlen = struct.unpack(">BHH", data[i:i + 5])
        if ctype == 22:
            hs += data[i + 5:i + 5 + rlen]
        i += 5 + rlen
        if len(hs) >= 4 and len(hs) >= 4 + int.from_bytes(hs[1:4], "big"):
            return hs[:4 + int.from_bytes(hs[1:4], "big")]
    return None


# -- the parser's table ------------------------------------------------------------

CIPHERS15 = [0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C,
             0x009D, 0x002F, 0x0035]
SIGALGS = [0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601]
PLAIN_EXTS = [ext(t, b"\x00\x01\x00") for t in (10, 11, 23, 35, 51, 45, 27, 17513, 5, 18, 65281, 21)]


def chrome_like(sni=True, alpn=("h2", "http/1.1"), ciphers=None, sigalgs=True):
    exts = [ext(GREASE, b"")]
    if sni:
        exts.append(ext_sni("example.test"))
    if alpn is not None:
        exts.append(ext_alpn(*alpn))
    exts.append(ext_versions([GREASE, 0x0304, 0x0303]))
    exts.append(ext_sigalgs(SIGALGS) if sigalgs else ext(13, b"\x00\x03\x04\x03\x08"))
    exts += PLAIN_EXTS
    return client_hello([GREASE] + (CIPHERS15 if ciphers is None else ciphers), exts)


CASES = [
    ("tls13_sni_h2", chrome_like()),
    ("no_sni", chrome_like(sni=False)),
    ("no_alpn", chrome_like(alpn=None)),
    ("alpn_one_char", chrome_like(alpn=("x",))),
    ("ciphers_120", chrome_like(ciphers=list(range(0x0100, 0x0100 + 120)))),
    ("duplicate_cipher", chrome_like(ciphers=CIPHERS15[:-1] + [0x1301])),
    ("odd_sigalg_length", chrome_like(sigalgs=False)),
    ("tls12_no_extensions", client_hello([0xC02F, 0x009C], None)),
    ("not_client_hello", client_hello(CIPHERS15, [], msg_type=2)),
]

if __name__ == "__main__":
    for name, msg in CASES:
        ref = ja4(msg)
        sys.stdout.write("%s %s %s %s\n" % (name, msg.hex(), ref[0] if ref else "-", ref[1] if ref else "-"))
