// Whole-file operations against the emulator, next to a bare libimobiledevice client.
//
// Workload: 1,000 files, 50 MiB in all, in an app container (house_arrest + AFC over a TLS lockdown session).
//   Ours: WriteDeviceFile for each file (open to write, 1 MiB write requests, close; the folder exists), then
//         LoadDeviceFile for each (file information for the size, open to read, 1 MiB read requests, close).
//   Bare, the same AFC work: one afc_client_t from house_arrest; afc_file_open / afc_file_write in 1 MiB chunks /
//         afc_file_close; then afc_get_file_info, afc_file_open read-only, afc_file_read in 1 MiB chunks up to the
//         size, afc_file_close. The ratio measures what our layer costs on top of libimobiledevice.
//   Bare, the least work (LoadDeviceFileVsLeastBareReader): afc_file_open read-only, afc_file_read in 1 MiB chunks
//         until it returns 0, afc_file_close. The ratio adds the cost of asking the size first, which the load
//         keeps on purpose.
// Arg: 0 = unthrottled link, 1 = link throttled to USB 2.0 speed (37 MB/s).
// Counters: seconds per pass of each side and ratio = bare time / our time (the target is >= 0.9).
#include <benchmark/benchmark.h>

#ifdef CORVANE_BENCH_WITH_EMULATOR

#include "device/AfcFileSystem.h"
#include "device/AppContainer.h"
#include "device/DeviceMonitor.h"
#include "tests/support/EmulatorProcess.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 1000;
constexpr std::size_t kTotal = 50u * 1024 * 1024;
constexpr std::size_t kFileSize = kTotal / kFiles;
constexpr std::uint32_t kBareChunk = 1024 * 1024;
const char* const kBundle = "com.example.bench";

std::atomic<int> g_connected{0};

void OnStatus(std::int32_t code, const char*, std::int32_t, void*)
{
    if (code == 1) {
        g_connected = 1;
    }
}

std::string PathOf(const char* folder, int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s/f%04d.bin", folder, i);
    return name;
}

// One emulator for the whole run, the monitor connected to its device and a bare client on the same container.
class Rig
{
public:
    static Rig& Get()
    {
        if (!s_rig) {
            s_rig.reset(new Rig);
        }
        return *s_rig;
    }

    // Stops the monitor and the emulator, removing its folder; called once the benchmarks have run.
    static void Release()
    {
        if (s_rig) {
            s_rig->CloseBare();
            StopDeviceMonitor();
            s_rig.reset();
        }
    }

    void Throttle(bool on)
    {
        const std::string command = "link-throttle " + m_emu.udid() + (on ? " usb2" : " off");
        if (!m_emu.ok(command)) {
            throw std::runtime_error(command);
        }
    }

    // Our side: a fresh container (its connections pick up the link setting) for each run.
    void OpenOurs()
    {
        if (!OpenCurrentContainer(kBundle)) {
            throw std::runtime_error("OpenCurrentContainer");
        }
    }

    // The bare client: a new lockdown session, house_arrest, VendContainer, AFC on the vended connection.
    afc_client_t OpenBare()
    {
        CloseBare();
        if (idevice_new(&m_device, m_emu.udid().c_str()) != IDEVICE_E_SUCCESS ||
            lockdownd_client_new_with_handshake(m_device, &m_lockdown, "corvane-bench") != LOCKDOWN_E_SUCCESS ||
            lockdownd_start_service(m_lockdown, HOUSE_ARREST_SERVICE_NAME, &m_service) != LOCKDOWN_E_SUCCESS ||
            house_arrest_client_new(m_device, m_service, &m_houseArrest) != HOUSE_ARREST_E_SUCCESS ||
            house_arrest_send_command(m_houseArrest, "VendContainer", kBundle) != HOUSE_ARREST_E_SUCCESS) {
            throw std::runtime_error("bare house_arrest");
        }
        plist_t result = nullptr;
        house_arrest_get_result(m_houseArrest, &result);
        plist_free(result);
        if (afc_client_new_from_house_arrest_client(m_houseArrest, &m_afc) != AFC_E_SUCCESS) {
            throw std::runtime_error("bare afc");
        }
        afc_make_directory(m_afc, "/Documents/bare");
        return m_afc;
    }

    void CloseBare()
    {
        if (m_afc != nullptr) {
            afc_client_free(m_afc);
        }
        if (m_houseArrest != nullptr) {
            house_arrest_client_free(m_houseArrest);
        }
        if (m_service != nullptr) {
            lockdownd_service_descriptor_free(m_service);
        }
        if (m_lockdown != nullptr) {
            lockdownd_client_free(m_lockdown);
        }
        if (m_device != nullptr) {
            idevice_free(m_device);
        }
        m_afc = nullptr;
        m_houseArrest = nullptr;
        m_service = nullptr;
        m_lockdown = nullptr;
        m_device = nullptr;
    }

    const std::vector<unsigned char>& Content() const { return m_content; }

private:
    Rig()
    {
        if (!m_emu.ok("install " + m_emu.udid() + " " + kBundle + " name=Bench")) {
            throw std::runtime_error("install");
        }
        StartDeviceMonitor(OnStatus, nullptr);
        for (int i = 0; i < 600 && g_connected == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!IsDeviceReady()) {
            throw std::runtime_error("the device did not connect");
        }
        m_content.resize(kFileSize);
        for (std::size_t i = 0; i < kFileSize; ++i) {
            m_content[i] = static_cast<unsigned char>(i * 31 + (i >> 11));
        }
    }

    static inline std::unique_ptr<Rig> s_rig;

    corvane::test::EmulatorProcess m_emu;
    std::vector<unsigned char> m_content;
    idevice_t m_device = nullptr;
    lockdownd_client_t m_lockdown = nullptr;
    lockdownd_service_descriptor_t m_service = nullptr;
    house_arrest_client_t m_houseArrest = nullptr;
    afc_client_t m_afc = nullptr;
};

// One pass of each side over the 1,000 files; false on the first failure.
bool OursWrite(const std::vector<unsigned char>& content)
{
    for (int i = 0; i < kFiles; ++i) {
        if (!WriteDeviceFile(
                PathOf("Documents/ours", i).c_str(), content.data(), static_cast<std::int32_t>(content.size()))) {
            return false;
        }
    }
    return true;
}

bool OursLoad(std::vector<unsigned char>& buffer)
{
    for (int i = 0; i < kFiles; ++i) {
        if (LoadDeviceFile(PathOf("Documents/ours", i).c_str(),
                           buffer.data(),
                           static_cast<std::int32_t>(buffer.size())) != static_cast<std::int32_t>(kFileSize)) {
            return false;
        }
    }
    return true;
}

bool BareWrite(afc_client_t afc, const std::vector<unsigned char>& content)
{
    for (int i = 0; i < kFiles; ++i) {
        std::uint64_t handle = 0;
        if (afc_file_open(afc, PathOf("/Documents/bare", i).c_str(), AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS) {
            return false;
        }
        for (std::size_t done = 0; done < content.size();) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBareChunk, content.size() - done));
            std::uint32_t written = 0;
            if (afc_file_write(afc, handle, reinterpret_cast<const char*>(content.data() + done), n, &written) !=
                    AFC_E_SUCCESS ||
                written != n) {
                return false;
            }
            done += n;
        }
        if (afc_file_close(afc, handle) != AFC_E_SUCCESS) {
            return false;
        }
    }
    return true;
}

// The least a reader needs: read until the device has nothing more.
bool BareReadLeast(afc_client_t afc, std::vector<char>& buffer)
{
    for (int i = 0; i < kFiles; ++i) {
        std::uint64_t handle = 0;
        if (afc_file_open(afc, PathOf("/Documents/bare", i).c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
            return false;
        }
        std::size_t total = 0;
        for (;;) {
            std::uint32_t got = 0;
            if (afc_file_read(afc, handle, buffer.data(), kBareChunk, &got) != AFC_E_SUCCESS) {
                return false;
            }
            if (got == 0) {
                break;
            }
            total += got;
        }
        if (afc_file_close(afc, handle) != AFC_E_SUCCESS || total != kFileSize) {
            return false;
        }
    }
    return true;
}

// The requests LoadDeviceFile makes: the size from the file information, then exactly that many bytes.
bool BareReadSameWork(afc_client_t afc, std::vector<char>& buffer)
{
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = PathOf("/Documents/bare", i);
        char** info = nullptr;
        if (afc_get_file_info(afc, path.c_str(), &info) != AFC_E_SUCCESS || info == nullptr) {
            return false;
        }
        std::size_t size = 0;
        for (char** pair = info; pair[0] != nullptr && pair[1] != nullptr; pair += 2) {
            if (std::strcmp(pair[0], "st_size") == 0) {
                size = std::strtoull(pair[1], nullptr, 10);
            }
        }
        afc_dictionary_free(info);
        std::uint64_t handle = 0;
        if (size != kFileSize || afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
            return false;
        }
        for (std::size_t done = 0; done < size;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBareChunk, size - done));
            std::uint32_t got = 0;
            if (afc_file_read(afc, handle, buffer.data(), n, &got) != AFC_E_SUCCESS || got == 0) {
                return false;
            }
            done += got;
        }
        if (afc_file_close(afc, handle) != AFC_E_SUCCESS) {
            return false;
        }
    }
    return true;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each iteration runs one pass of ours and one of the bare client, alternating which goes first, so that the
// load of a shared machine weighs on both alike. Reported time: both passes; counters: each side's seconds per
// pass and ratio = bare / ours.
enum class Work
{
    Write,
    Load,
    LoadAgainstLeast
};

void RunPaired(benchmark::State& state, Work work)
{
    Rig& rig = Rig::Get();
    rig.Throttle(state.range(0) != 0);
    rig.OpenOurs();
    afc_client_t afc = rig.OpenBare();
    const auto& content = rig.Content();
    std::vector<unsigned char> buffer(kFileSize);
    std::vector<char> chunk(kBareChunk);
    const bool write = work == Work::Write;
    if (!write && !(OursWrite(content) && BareWrite(afc, content))) { // the files to read
        state.SkipWithError("preparing the files failed");
        return;
    }
    double ours = 0;
    double bare = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = runOurs ? (write ? OursWrite(content) : OursLoad(buffer))
                                    : (write                ? BareWrite(afc, content)
                                       : work == Work::Load ? BareReadSameWork(afc, chunk)
                                                            : BareReadLeast(afc, chunk));
            (runOurs ? ours : bare) += Seconds(start);
            if (!ok) {
                state.SkipWithError(runOurs ? "our pass failed" : "bare pass failed");
                return;
            }
        }
        oursFirst = !oursFirst;
    }
    CloseCurrentContainer();
    rig.CloseBare();
    const auto passes = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / passes;
    state.counters["bare_s"] = bare / passes;
    state.counters["ratio"] = ours > 0 ? bare / ours : 0;
    state.counters["ours_MBps"] = ours > 0 ? passes * kTotal / ours / 1e6 : 0;
    state.counters["bare_MBps"] = bare > 0 ? passes * kTotal / bare / 1e6 : 0;
}

void BM_WriteDeviceFileVsBareClient(benchmark::State& state)
{
    RunPaired(state, Work::Write);
}

void BM_LoadDeviceFileVsBareClient(benchmark::State& state)
{
    RunPaired(state, Work::Load);
}

void BM_LoadDeviceFileVsLeastBareReader(benchmark::State& state)
{
    RunPaired(state, Work::LoadAgainstLeast);
}

BENCHMARK(BM_WriteDeviceFileVsBareClient)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDeviceFileVsBareClient)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDeviceFileVsLeastBareReader)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

static void ReleaseBenchmarkRig()
{
    Rig::Release();
}

#else

static void BM_NeedsTheEmulator(benchmark::State& state)
{
    state.SkipWithError("corvane-emulator is not part of this build");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_NeedsTheEmulator);

static void ReleaseBenchmarkRig() {}

#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseBenchmarkRig();
    return 0;
}
