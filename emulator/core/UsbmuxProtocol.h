// usbmuxd wire format: a 16-byte little-endian header (length, version, message, tag) and, for the plist
// protocol (version 1, message 8), an XML property list. Pure functions over bytes, no sockets.
#pragma once

#include "emulator/core/Plist.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

constexpr size_t kMuxHeaderSize = 16;
// usbmuxd's command buffer: a longer request closes the connection.
constexpr uint32_t kMuxMaxMessage = 0x10000;
constexpr uint32_t kMuxPlistMessage = 8;
constexpr uint32_t kMuxResultMessage = 1;

enum MuxResult : uint32_t
{
    kMuxOk = 0,
    kMuxBadCommand = 1,
    kMuxBadDevice = 2, // also "no such pair record" (ENOENT)
    kMuxConnRefused = 3,
    kMuxBadVersion = 6,
    kMuxInvalidArgument = 22, // EINVAL, for a request that lacks its record id or data
};

struct MuxHeader
{
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t message = 0;
    uint32_t tag = 0;
};

MuxHeader DecodeMuxHeader(const uint8_t* bytes);
// A header whose length does not fit a request (shorter than the header, longer than the limit).
bool MuxHeaderLengthValid(const MuxHeader& header);

// What the server does with a request frame.
struct MuxRequest
{
    enum class Kind
    {
        Plist,        // a dict with a MessageType: see type and body
        WrongVersion, // answer Result BADVERSION and carry on
        Unsupported,  // a binary-protocol message: answer Result BADCOMMAND and carry on
        Malformed,    // not a plist dict or no MessageType: close the connection
    };
    Kind kind = Kind::Malformed;
    std::string type;
    Plist body;
};
MuxRequest ParseMuxRequest(const MuxHeader& header, const uint8_t* payload, size_t size);

// Reply framing (version 1, message 8, XML).
std::string EncodeMuxPlist(uint32_t tag, plist_t dict);
std::string EncodeMuxResult(uint32_t tag, uint32_t number);
// The binary protocol's result message (version 0).
std::string EncodeMuxBinaryResult(uint32_t tag, uint32_t number);

// Connect's PortNumber is the port in network byte order stored as an integer.
uint16_t MuxPortToDevice(uint64_t portNumber);
uint16_t DevicePortToMux(uint16_t port);

} // namespace emu
