// usbmuxd request frames from memory: header checks, plist parsing and the fields the server reads.
#include "emulator/core/Plist.h"
#include "emulator/core/UsbmuxProtocol.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input is a stream of frames, as one client connection sends them.
    while (size >= emu::kMuxHeaderSize) {
        const emu::MuxHeader header = emu::DecodeMuxHeader(data);
        if (!emu::MuxHeaderLengthValid(header)) {
            return 0;
        }
        const size_t payloadSize = header.length - emu::kMuxHeaderSize;
        if (size - emu::kMuxHeaderSize < payloadSize) {
            return 0;
        }
        emu::MuxRequest request = emu::ParseMuxRequest(header, data + emu::kMuxHeaderSize, payloadSize);
        if (request.kind == emu::MuxRequest::Kind::Plist) {
            plist_t body = request.body.get();
            (void)emu::DictString(body, "PairRecordID");
            (void)emu::DictUint(body, "DeviceID");
            if (auto port = emu::DictUint(body, "PortNumber")) {
                (void)emu::MuxPortToDevice(*port);
            }
            if (auto record = emu::DictData(body, "PairRecordData")) {
                emu::Plist parsed = emu::ParsePlist(record->data(), record->size());
                (void)emu::DictString(parsed.get(), "HostID");
            }
        }
        data += header.length;
        size -= header.length;
    }
    return 0;
}
