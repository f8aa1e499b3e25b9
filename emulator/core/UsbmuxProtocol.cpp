/*
 * Turns usbmuxd requests into typed values and replies into bytes. A caller decodes the 16 header
 * bytes, checks the length, reads the rest of the message and then parses it together with that
 * header. Replies run the other way, through one framing helper that the plist and binary encoders
 * share. Nothing here keeps state between calls.
 */
#include "emulator/core/UsbmuxProtocol.h"

#include <cstring>

namespace emu {
namespace {

uint32_t ReadLe32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a
    // signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AppendLe32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

std::string Frame(uint32_t version, uint32_t message, uint32_t tag, const std::string& payload)
{
    std::string out;
    out.reserve(kMuxHeaderSize + payload.size());
    // The length counts the header too: a binary result carries 4 payload bytes and announces 20.
    AppendLe32(out, static_cast<uint32_t>(kMuxHeaderSize + payload.size()));
    AppendLe32(out, version);
    AppendLe32(out, message);
    AppendLe32(out, tag);
    out += payload;
    return out;
}

} // namespace

MuxHeader DecodeMuxHeader(const uint8_t* bytes)
{
    MuxHeader header;
    header.length = ReadLe32(bytes);
    header.version = ReadLe32(bytes + 4);
    header.message = ReadLe32(bytes + 8);
    header.tag = ReadLe32(bytes + 12);
    return header;
}

bool MuxHeaderLengthValid(const MuxHeader& header)
{
    return header.length >= kMuxHeaderSize && header.length <= kMuxMaxMessage;
}

MuxRequest ParseMuxRequest(const MuxHeader& header, const uint8_t* payload, size_t size)
{
    MuxRequest request;
    if (header.version != 0 && header.version != 1) {
        request.kind = MuxRequest::Kind::WrongVersion;
        return request;
    }
    if (header.message != kMuxPlistMessage) {
        request.kind = MuxRequest::Kind::Unsupported;
        return request;
    }
    // usbmuxd reads the plist protocol as XML only.
    if (size >= 8 && std::memcmp(payload, "bplist00", 8) == 0) {
        // The kind is still Malformed, its default, on this and the next two early returns.
        return request;
    }
    Plist body = ParsePlist(payload, size);
    if (!IsDict(body.get())) {
        return request;
    }
    std::optional<std::string> type = DictString(body.get(), "MessageType");
    if (!type || type->empty()) {
        return request;
    }
    request.kind = MuxRequest::Kind::Plist;
    request.type = *type;
    request.body = std::move(body);
    return request;
}

std::string EncodeMuxPlist(uint32_t tag, plist_t dict)
{
    return Frame(1, kMuxPlistMessage, tag, PlistToXml(dict));
}

std::string EncodeMuxResult(uint32_t tag, uint32_t number)
{
    Plist dict(plist_new_dict());
    DictSetString(dict.get(), "MessageType", "Result");
    plist_dict_set_item(dict.get(), "Number", plist_new_uint(number));
    return EncodeMuxPlist(tag, dict.get());
}

std::string EncodeMuxBinaryResult(uint32_t tag, uint32_t number)
{
    std::string payload;
    AppendLe32(payload, number);
    return Frame(0, kMuxResultMessage, tag, payload);
}

uint16_t MuxPortToDevice(uint64_t portNumber)
{
    // Bits above the low 16 are dropped before the swap: 5632 (0x1600) becomes port 22 (0x0016).
    const auto value = static_cast<uint16_t>(portNumber);
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint16_t DevicePortToMux(uint16_t port)
{
    return static_cast<uint16_t>((port >> 8) | (port << 8));
}

} // namespace emu
