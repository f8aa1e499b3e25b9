// AFC wire format: the 40-byte packet header, operation codes and status codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace emu::afc {

constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr size_t kHeaderSize = 40;

namespace op {
constexpr uint64_t Status = 0x01;
constexpr uint64_t Data = 0x02;
constexpr uint64_t ReadDir = 0x03;
constexpr uint64_t Truncate = 0x07;
constexpr uint64_t RemovePath = 0x08;
constexpr uint64_t MakeDir = 0x09;
constexpr uint64_t GetFileInfo = 0x0A;
constexpr uint64_t GetDevInfo = 0x0B;
constexpr uint64_t FileOpen = 0x0D;
constexpr uint64_t FileOpenResult = 0x0E;
constexpr uint64_t FileRead = 0x0F;
constexpr uint64_t FileWrite = 0x10;
constexpr uint64_t FileSeek = 0x11;
constexpr uint64_t FileTell = 0x12;
constexpr uint64_t FileTellResult = 0x13;
constexpr uint64_t FileClose = 0x14;
constexpr uint64_t FileSetSize = 0x15;
constexpr uint64_t RenamePath = 0x18;
constexpr uint64_t FileLock = 0x1B;
constexpr uint64_t SetFileModTime = 0x1E;
constexpr uint64_t RemovePathAndContents = 0x22;
} // namespace op

// Status codes carried by a STATUS reply (the client hands them on unchanged).
namespace status {
constexpr uint64_t Success = 0;
constexpr uint64_t UnknownError = 1;
constexpr uint64_t OpHeaderInvalid = 2;
constexpr uint64_t NoResources = 3;
constexpr uint64_t ReadError = 4;
constexpr uint64_t WriteError = 5;
constexpr uint64_t UnknownPacketType = 6;
constexpr uint64_t InvalidArg = 7;
constexpr uint64_t ObjectNotFound = 8;
constexpr uint64_t ObjectIsDir = 9;
constexpr uint64_t PermDenied = 10;
constexpr uint64_t ServiceNotConnected = 11;
constexpr uint64_t OpTimeout = 12;
constexpr uint64_t TooMuchData = 13;
constexpr uint64_t EndOfData = 14;
constexpr uint64_t OpNotSupported = 15;
constexpr uint64_t ObjectExists = 16;
constexpr uint64_t ObjectBusy = 17;
constexpr uint64_t NoSpaceLeft = 18;
constexpr uint64_t OpWouldBlock = 19;
constexpr uint64_t IoError = 20;
constexpr uint64_t OpInterrupted = 21;
constexpr uint64_t OpInProgress = 22;
constexpr uint64_t InternalError = 23;
} // namespace status

// File open modes (FileOpen's first argument).
namespace mode {
constexpr uint64_t ReadOnly = 1;   // r
constexpr uint64_t ReadWrite = 2;  // r+, created when missing
constexpr uint64_t WriteOnly = 3;  // w, created, truncated
constexpr uint64_t WriteRead = 4;  // w+, created, truncated
constexpr uint64_t Append = 5;     // a, created
constexpr uint64_t ReadAppend = 6; // a+, created
} // namespace mode

// FileLock operations (flock flags: shared, exclusive, unlock, each with "no wait").
namespace lock {
constexpr uint64_t Shared = 5;
constexpr uint64_t Exclusive = 6;
constexpr uint64_t Unlock = 12;
} // namespace lock

struct PacketHeader
{
    uint64_t entireLength = 0; // header + header data + payload
    uint64_t thisLength = 0;   // header + header data
    uint64_t packetNum = 0;
    uint64_t operation = 0;
};

inline uint64_t ReadLe64(const void* bytes)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void WriteLe64(void* bytes, uint64_t v)
{
    auto* p = static_cast<uint8_t*>(bytes);
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

enum class HeaderCheck
{
    Ok,
    BadMagic,  // not an AFC packet: the stream cannot be trusted any more
    BadLength, // this_length below the header size, or entire_length below this_length
};

// Decodes the 40 bytes at bytes into header and says whether the lengths make a packet.
inline HeaderCheck ParseHeader(const void* bytes, PacketHeader& header)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        return HeaderCheck::BadMagic;
    }
    header.entireLength = ReadLe64(p + 8);
    header.thisLength = ReadLe64(p + 16);
    header.packetNum = ReadLe64(p + 24);
    header.operation = ReadLe64(p + 32);
    if (header.thisLength < kHeaderSize || header.entireLength < header.thisLength) {
        return HeaderCheck::BadLength;
    }
    return HeaderCheck::Ok;
}

inline void EncodeHeader(void* bytes, const PacketHeader& header)
{
    auto* p = static_cast<uint8_t*>(bytes);
    std::memcpy(p, kMagic, sizeof kMagic);
    WriteLe64(p + 8, header.entireLength);
    WriteLe64(p + 16, header.thisLength);
    WriteLe64(p + 24, header.packetNum);
    WriteLe64(p + 32, header.operation);
}

// Name of an operation for the request log ("FileOpen"; "op 0x27" for codes served as not supported).
std::string OperationName(uint64_t operation);

} // namespace emu::afc
