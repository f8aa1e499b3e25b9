// AFC request sizes: throughput of one 4 MiB file read and written in requests of 1 KiB, 64 KiB and 1 MiB through the
// entry-point table (libimobiledevice binding) on com.apple.afc, against the emulator, with the link unthrottled and
// throttled to USB 2.0. A bare afc_file_read row per size shows what the binding adds on top of libimobiledevice.
// These figures choose kAfcReadRequestSize and kAfcWriteRequestSize.
// Args: request size in bytes, link (0 = unthrottled, 1 = USB 2.0).
#include <benchmark/benchmark.h>

#ifdef CORVANE_BENCH_WITH_EMULATOR

#include "device/AppleApi.h"
#include "tests/support/EmulatorProcess.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFileSize = 4 * 1024 * 1024;

const AppleApi& Api()
{
    return LibimobiledeviceAppleApi();
}

// The setup shared by the benchmarks: one emulator, its test file and the device that arrived from
// it. Get builds it on first use, so a run that stops at its arguments starts nothing; main must
// call Shutdown, since a plain static pointer does not destroy what it points to.
class Rig
{
public:
    static Rig& Get()
    {
        if (s_rig == nullptr) {
            s_rig = new Rig;
        }
        return *s_rig;
    }
    // Ends the subscription and the emulator (its folder goes with it) once the benchmarks are done.
    static void Shutdown()
    {
        delete s_rig;
        s_rig = nullptr;
    }
    // The members are destroyed after this body, so m_emu still exists during these calls. The
    // release pairs with the retain in OnNotification.
    ~Rig()
    {
        Api().AMDeviceNotificationUnsubscribe(m_subscription);
        if (m_device != nullptr) {
            Api().AMDeviceRelease(m_device);
        }
        for (idevice_t device : m_bareDevices) {
            idevice_free(device);
        }
    }

    // Call this before Open or OpenBare. A refused command throws, so no figures are taken under
    // the wrong link setting.
    void Link(bool throttled)
    {
        if (!m_emu.ok("link-throttle " + m_emu.udid() + (throttled ? " usb2" : " off"))) {
            throw std::runtime_error("link-throttle");
        }
    }

    // A new connection, so that it runs at the link's current setting.
    AfcConnection* Open()
    {
        ServiceHandle handle = 0;
        // Each step depends on the one before, and || stops at the first that fails. The session
        // is needed just to start the service: AFC is opened on handle after session and
        // connection are closed.
        if (Api().AMDeviceConnect(m_device) != 0 || Api().AMDeviceStartSession(m_device) != 0 ||
            Api().AMDeviceStartService(
                m_device, Api().__CFStringMakeConstantString("com.apple.afc"), &handle, nullptr) != 0) {
            throw std::runtime_error("start com.apple.afc");
        }
        Api().AMDeviceStopSession(m_device);
        Api().AMDeviceDisconnect(m_device);
        AfcConnection* afc = nullptr;
        if (Api().AFCConnectionOpen(handle, 5, &afc) != 0) {
            throw std::runtime_error("AFCConnectionOpen");
        }
        return afc;
    }

    // A bare libimobiledevice AFC client on the same service.
    afc_client_t OpenBare()
    {
        idevice_t device = nullptr;
        lockdownd_client_t lockdown = nullptr;
        lockdownd_service_descriptor_t service = nullptr;
        afc_client_t afc = nullptr;
        if (idevice_new(&device, m_emu.udid().c_str()) != IDEVICE_E_SUCCESS ||
            lockdownd_client_new_with_handshake(device, &lockdown, "corvane-bench") != LOCKDOWN_E_SUCCESS ||
            lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS ||
            afc_client_new(device, service, &afc) != AFC_E_SUCCESS) {
            throw std::runtime_error("bare afc");
        }
        // The AFC client is open by now, so the descriptor and the lockdown client can go. The
        // device object stays until ~Rig, past the benchmark's afc_client_free.
        lockdownd_service_descriptor_free(service);
        lockdownd_client_free(lockdown);
        m_bareDevices.push_back(device); // the AFC connection refers to it
        return afc;
    }

    const std::vector<std::uint8_t>& Content() const { return m_content; }

private:
    Rig()
    {
        m_content.resize(kFileSize);
        for (std::size_t i = 0; i < kFileSize; ++i) {
            // Without the second term the bytes would repeat every 256; with it each 4096-byte
            // block is shifted by one: byte 0 is 0, byte 4096 is 1, byte 4097 is 132.
            m_content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
        }
        std::ofstream file(m_emu.mediaDir() / "read.bin", std::ios::binary);
        file.write(reinterpret_cast<const char*>(m_content.data()), static_cast<std::streamsize>(m_content.size()));
        file.close();

        // Subscribed without holding m_lock: OnNotification takes it, so a callback made inside
        // this call would deadlock. The predicate below catches a device that arrived before the
        // wait began.
        Api().AMDeviceNotificationSubscribe(OnNotification, 0, 0, this, &m_subscription);
        std::unique_lock lock(m_lock);
        if (!m_arrived.wait_for(lock, std::chrono::seconds(20), [this] { return m_device != nullptr; })) {
            throw std::runtime_error("no device arrived");
        }
    }

    // Keeps the first device that arrives and ignores later ones. It is retained because it is
    // used long after this callback returns.
    static void OnNotification(const DeviceNotificationInfo* info, void* context)
    {
        auto* self = static_cast<Rig*>(context);
        std::lock_guard lock(self->m_lock);
        if (info->message == kDeviceMessageArrived && self->m_device == nullptr) {
            self->m_device = Api().AMDeviceRetain(info->device);
            self->m_arrived.notify_all();
        }
    }

    static inline Rig* s_rig = nullptr;
    corvane::test::EmulatorProcess m_emu;
    std::vector<std::uint8_t> m_content;
    AppleSubscription* m_subscription = nullptr;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    AppleDevice* m_device = nullptr;
    std::vector<idevice_t> m_bareDevices;
};

// Times whole passes over the file: open, read 4 MiB, close. Connecting and allocating the buffer
// stay outside the timed loop.
void BM_AfcRead(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    const auto request = static_cast<std::uint32_t>(state.range(0));
    rig.Link(state.range(1) != 0);
    AfcConnection* afc = rig.Open();
    std::vector<std::uint8_t> buffer(kFileSize);
    for (auto _ : state) {
        AfcFileRef ref = 0;
        if (Api().AFCFileRefOpen(afc, "/read.bin", kAfcModeRead, &ref) != 0) {
            state.SkipWithError("open");
            break;
        }
        std::size_t done = 0;
        while (done < kFileSize) {
            // length goes in as the bytes wanted and comes back as the bytes read. If each request
            // is filled, 1 KiB takes 4096 rounds, 64 KiB takes 64 and 1 MiB takes 4.
            std::uint32_t length = std::min<std::uint32_t>(request, static_cast<std::uint32_t>(kFileSize - done));
            // A read of nothing counts as an error; otherwise done would not advance and the loop
            // would not end.
            if (Api().AFCFileRefRead(afc, ref, buffer.data() + done, &length) != 0 || length == 0) {
                state.SkipWithError("read");
                break;
            }
            done += length;
        }
        Api().AFCFileRefClose(afc, ref);
    }
    Api().AFCConnectionClose(afc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_AfcWrite(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    const auto request = static_cast<std::uint32_t>(state.range(0));
    rig.Link(state.range(1) != 0);
    AfcConnection* afc = rig.Open();
    const auto& content = rig.Content();
    for (auto _ : state) {
        AfcFileRef ref = 0;
        if (Api().AFCFileRefOpen(afc, "/write.bin", kAfcModeWrite, &ref) != 0) {
            state.SkipWithError("open");
            break;
        }
        for (std::size_t done = 0; done < kFileSize;) {
            // Unlike a read, a write hands back no shorter count here, so done moves on by the
            // full request.
            const std::uint32_t length = std::min<std::uint32_t>(request, static_cast<std::uint32_t>(kFileSize - done));
            if (Api().AFCFileRefWrite(afc, ref, content.data() + done, length) != 0) {
                state.SkipWithError("write");
                break;
            }
            done += length;
        }
        Api().AFCFileRefClose(afc, ref);
    }
    Api().AFCConnectionClose(afc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Kept in step with BM_AfcRead: same file, same request sizes, open and close inside the timing. A
// change to one needs the same change in the other, or their rows no longer compare.
void BM_BareAfcRead(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    const auto request = static_cast<std::uint32_t>(state.range(0));
    rig.Link(state.range(1) != 0);
    afc_client_t afc = rig.OpenBare();
    std::vector<char> buffer(kFileSize);
    for (auto _ : state) {
        std::uint64_t handle = 0;
        if (afc_file_open(afc, "/read.bin", AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
            state.SkipWithError("open");
            break;
        }
        std::size_t done = 0;
        while (done < kFileSize) {
            std::uint32_t got = 0;
            const std::uint32_t length = std::min<std::uint32_t>(request, static_cast<std::uint32_t>(kFileSize - done));
            if (afc_file_read(afc, handle, buffer.data() + done, length, &got) != AFC_E_SUCCESS || got == 0) {
                state.SkipWithError("read");
                break;
            }
            done += got;
        }
        afc_file_close(afc, handle);
    }
    afc_client_free(afc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Three sizes on two links give six rows for each benchmark. The order in Args must match what
// range(0) and range(1) read. Real time is used because CPU time would miss the waiting for the
// emulator.
void Sizes(benchmark::internal::Benchmark* b)
{
    for (int link : {0, 1}) {
        for (int size : {1024, 64 * 1024, 1024 * 1024}) {
            b->Args({size, link});
        }
    }
    b->ArgNames({"request", "usb2"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
}

BENCHMARK(BM_AfcRead)->Apply(Sizes);
BENCHMARK(BM_BareAfcRead)->Apply(Sizes);
BENCHMARK(BM_AfcWrite)->Apply(Sizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left is a mistake, and the program
    // ends before the emulator starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Rig::Shutdown();
    return 0;
}

#else

// Stands in when CORVANE_BENCH_WITH_EMULATOR is not defined, so that the run reports an error row
// instead of nothing. After SkipWithError the loop runs zero times.
static void BM_NeedsTheEmulator(benchmark::State& state)
{
    state.SkipWithError("corvane-emulator is not part of this build");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_NeedsTheEmulator);
BENCHMARK_MAIN();

#endif
