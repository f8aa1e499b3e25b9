#!/usr/bin/env python3
"""Helpers of compare.sh that the shell lacks.

  craft.py control SOCKET COMMAND...          one line to the emulator's control socket; prints the reply
  craft.py lying OUT [ENTRIES]                a small ZIP whose central directory claims each entry holds 1032
                                              times its deflated bytes (deflate's largest ratio); each truly holds
                                              4 KiB of random bytes
  craft.py copy PROGRAM CONFIG ICON SAVE GAME OUT
                                              a game copy whose save archive is the file SAVE as it is (the packer
                                              would refuse a damaged one): PROGRAM, "<zip>", the package, "<endzip>"
"""
import io
import os
import socket
import struct
import sys
import zipfile


def control(path, words):
    line = " ".join('"%s"' % w if " " in w else w for w in words) + "\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    text = reply.decode().strip()
    print(text)
    return 0 if text.startswith("OK") else 1


def lying(out, entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(entries):
            z.writestr("Documents/lie%03d.bin" % i, os.urandom(4096))
    data = bytearray(buf.getvalue())
    # The end record, then every central record: compressed size at +20, uncompressed at +24, local header offset
    # at +42; the local header's uncompressed size at +22 is made to agree.
    end = data.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    at = cd_offset
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        compressed = struct.unpack_from("<I", data, at + 20)[0]
        local = struct.unpack_from("<I", data, at + 42)[0]
        claimed = compressed * 1032
        struct.pack_into("<I", data, at + 24, claimed)
        struct.pack_into("<I", data, local + 22, claimed)
        at += 46 + name_len + extra_len + comment_len
    with open(out, "wb") as f:
        f.write(data)
    return 0


def copy(program, config, icon, save, game, out):
    pkg = io.BytesIO()
    with zipfile.ZipFile(pkg, "w", zipfile.ZIP_STORED) as z:
        z.write(config, "AreaMsg")
        z.write(icon, "icon.png")
        z.write(save, game)
    with open(out, "wb") as f:
        with open(program, "rb") as p:
            f.write(p.read())
        f.write(b"<zip>" + pkg.getvalue() + b"<endzip>")
    os.chmod(out, 0o755)
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "control":
        return control(argv[1], argv[2:])
    if len(argv) in (2, 3) and argv[0] == "lying":
        return lying(argv[1], int(argv[2]) if len(argv) == 3 else 100)
    if len(argv) == 7 and argv[0] == "copy":
        return copy(*argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
