#!/usr/bin/env python3
"""Writes the ZIP fixtures of the package tests with Python's zipfile, a producer independent of ours.
Run it in this folder; the outputs are committed."""
import struct
import zipfile


def write(path, entries, flag_utf8=True):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=zipfile.ZIP_DEFLATED)


# Folders and files in an order that is not sorted: the table must keep it.
write("folders_and_files.zip", [
    ("b.txt", b"bee"),
    ("Documents/", b""),
    ("Documents/z.dat", b"zed" * 100),
    ("Documents/a.dat", b""),
    ("Library/Preferences/", b""),
    ("Library/Preferences/com.example.plist", b"<plist/>"),
])

# The middle entry's deflated data is damaged (the CRC check fails); its neighbours are intact.
write("crc_corrupt.zip", [("first.txt", b"first"), ("middle.bin", b"M" * 4000), ("last.txt", b"last")])
data = bytearray(open("crc_corrupt.zip", "rb").read())
with zipfile.ZipFile("crc_corrupt.zip") as z:
    info = z.getinfo("middle.bin")
header = info.header_offset
name_len, extra_len = struct.unpack("<HH", data[header + 26:header + 30])
start = header + 30 + name_len + extra_len
data[start + info.compress_size // 2] ^= 0x55
open("crc_corrupt.zip", "wb").write(bytes(data))

# A name in GBK without the UTF-8 flag, as Windows tools write it.
with zipfile.ZipFile("gbk_names.zip", "w") as z:
    z.writestr("ascii.txt", b"a")
    z.writestr("ABCDEFGHI.bin", b"gbk")
data = open("gbk_names.zip", "rb").read()
gbk = "存档/数据.bin".encode("gbk")
old = b"ABCDEFGHI.bin"
assert len(gbk) == len(old)  # same length, so every offset stays right
open("gbk_names.zip", "wb").write(data.replace(old, gbk))

# An entry that claims 2,000,000,000 bytes uncompressed from a few bytes of data.
write("forged_size.zip", [("small.txt", b"small"), ("huge.bin", b"x" * 10)])
data = bytearray(open("forged_size.zip", "rb").read())
with zipfile.ZipFile("forged_size.zip") as z:
    info = z.getinfo("huge.bin")
struct.pack_into("<I", data, info.header_offset + 22, 2000000000)
central = data.rfind(b"PK\x01\x02")
struct.pack_into("<I", data, central + 24, 2000000000)
open("forged_size.zip", "wb").write(bytes(data))

# Entries that would leave the folder they are unpacked into.
write("escaping_paths.zip", [("Documents/ok.txt", b"ok"), ("../escape.txt", b"x")])
write("absolute_path.zip", [("/etc/absolute.txt", b"x")])

# An archive whose end record is the zip64 form, as large archives have it: the classic end record's fields
# say "see zip64", and the zip64 end record and its locator come before it.
write("zip64_end_record.zip", [("AreaMsg", b'{"ZIP":"com.example.zip64"}'), ("Documents/", b""), ("Documents/z.dat", b"z" * 50)])
data = open("zip64_end_record.zip", "rb").read()
end = data.rfind(b"PK\x05\x06")
count, cd_size, cd_offset = struct.unpack("<HII", data[end + 10:end + 20])
zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
locator = struct.pack("<IIQI", 0x07064B50, 0, end, 1)
classic = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
open("zip64_end_record.zip", "wb").write(data[:end] + zip64_end + locator + classic)
