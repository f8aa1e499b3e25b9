// lockdownd request frames from memory, handled by one session against a real device folder.
#include "emulator/core/Device.h"
#include "emulator/core/Lockdown.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct Fixture
{
    std::filesystem::path dir;
    std::shared_ptr<emu::Device> device;
    static constexpr const char* kHostId = "0E5AF1C2-1111-4222-8333-944455556666";

    Fixture()
    {
        char pattern[] = "/tmp/emu-lockdown-fuzz-XXXXXX";
        dir = ::mkdtemp(pattern);
        device = emu::Device::Open(dir / "device", "00008030-00000000000000FF");
        // A paired host, so that sessions, services and values inside a session are reachable.
        const std::string record = device->makeHostPairRecord("00000000-0000-0000-0000-000000000000");
        emu::Plist parsed = emu::ParsePlist(record.data(), record.size());
        // The same host under a fixed HostID, which the seeds use.
        emu::DictSetString(parsed.get(), "HostID", kHostId);
        device->rememberHost(parsed.get());
    }
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

int HandleFrames(const uint8_t* data, size_t size);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int result = HandleFrames(data, size);
    // Ports handed out by StartService stay open on a device; close them so that one input's ports do
    // not look like a leak of the next.
    Shared().device->cutConnections();
    return result;
}

namespace {

int HandleFrames(const uint8_t* data, size_t size)
{
    Fixture& fixture = Shared();
    emu::LockdownSession session(*fixture.device, size > 0 && (data[0] & 1), nullptr);
    // Frames as the connection reads them: 4-byte big-endian length, then the plist.
    while (size >= 4) {
        const uint32_t length = emu::DecodeFrameLength(data);
        data += 4;
        size -= 4;
        if (length == 0 || length > emu::kLockdownMaxFrame || length > size) {
            return 0;
        }
        emu::LockdownSession::Outcome outcome = session.handle(data, length);
        if (outcome.reply) {
            const std::string frame = emu::EncodeFrame(outcome.reply.get());
            if (frame.size() < 4 ||
                emu::DecodeFrameLength(reinterpret_cast<const uint8_t*>(frame.data())) + 4 != frame.size()) {
                __builtin_trap();
            }
        }
        if (outcome.action == emu::LockdownSession::Action::Close) {
            return 0;
        }
        data += length;
        size -= length;
    }
    return 0;
}

} // namespace
