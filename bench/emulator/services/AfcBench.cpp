// AFC throughput and small-file cost.
//  - "Emulator" cases: libimobiledevice against a running corvane-emulator over its usbmuxd socket
//    (lockdown TLS session, house_arrest vend, then AFC on the vended connection), as clients see it.
//  - "InProcess" cases: the AFC service on a thread behind a socket pair and a minimal client, which
//    shows the service's own cost without the transport.
// Throughput cases move a 100 MB file with 1 MiB requests.
#include "emulator/ServiceHost.h"
#include "emulator/services/AfcProtocol.h"
#include "emulator/services/StreamChannels.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#ifdef CORVANE_BENCH_WITH_EMULATOR
#include "tests/support/EmulatorProcess.h"
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#endif

namespace {

// Decimal megabytes against binary requests, so the size is no multiple of kRequest: 100,000,000 /
// 1,048,576 gives 95 full requests and a last one of 385,280 bytes, 96 in all. The transfer loops
// clamp the last write for this reason.
constexpr size_t kFileSize = 100u * 1000 * 1000;
constexpr size_t kRequest = 1u << 20;
constexpr size_t kSmall = 4096;

// Returns the whole 1 MiB block whatever size is asked for; the argument is only checked against
// the block's length. Block(kSmall) therefore hands back 1,048,576 bytes too, and a caller must
// pass its own length along with data().
const std::string& Block(size_t size)
{
    // Built on the first call and shared afterwards, so benchmarks should fetch it before their
    // timed loop, or the first iteration pays for filling it.
    static std::string block = [] {
        std::string b(kRequest, '\0');
        for (size_t i = 0; i < b.size(); ++i) {
            // The factor is odd, so the low byte runs through all 256 values before repeating: 7,
            // 138, 13 (269 - 256), and so on.
            b[i] = static_cast<char>(i * 131 + 7);
        }
        return b;
    }();
    if (size > block.size()) {
        throw std::logic_error("block too small");
    }
    return block;
}

// ---- in-process: service thread + raw client over a socket pair

class InProcessAfc
{
public:
    // When the constructor returns, the service thread has been started and m_fd is the client's
    // end of the pair. Requests can be sent at once, since the socket buffers them until the
    // service reads.
    InProcessAfc()
    {
        // mkdtemp replaces the six X characters in place, which is why the path is a mutable
        // string and is copied to m_dir only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-afc-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp");
        }
        m_dir = pattern;
        // 1 TiB. The ull suffix matters, as shifting a 32-bit int by 40 would be undefined.
        m_context.diskTotalBytes = 1ull << 40;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        m_fd = fds[0];
        int serviceFd = fds[1];
        // Started last because the thread uses m_dir and m_context through this; both must be set
        // before it runs and stay alive until it is joined.
        m_thread = std::thread([this, serviceFd] {
            emu::FdChannel channel(serviceFd);
            emu::ServeAfc(channel, m_dir, m_context, "com.apple.afc");
        });
    }
    // Shutting the socket down gives the service an end of stream, which is what lets a thread
    // blocked in a read move on. Joining without it could wait forever.
    ~InProcessAfc()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        // The join comes before the folder is removed, so the service is no longer working in it,
        // and before the members it uses are destroyed.
        m_thread.join();
        ::close(m_fd);
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Sends one request; returns the reply's payload (DATA) or header data (other replies) and its op.
    uint64_t call(uint64_t op, const std::string& args, const char* payload, size_t payloadSize, std::string* out)
    {
        char header[emu::afc::kHeaderSize];
        // The first length covers the entire packet, the second only header and arguments, so the
        // receiver can tell where the payload starts. For a 1 MiB write with an 8-byte handle they
        // are kHeaderSize + 8 + 1,048,576 and kHeaderSize + 8. The number is incremented first, so
        // packets count from 1.
        emu::afc::EncodeHeader(
            header,
            emu::afc::PacketHeader{
                emu::afc::kHeaderSize + args.size() + payloadSize, emu::afc::kHeaderSize + args.size(), ++m_num, op});
        // Header and arguments leave in one send, while the payload goes out straight from the
        // caller's memory, which spares a 1 MiB copy per write. Without a payload, the null
        // pointer and zero size make the second send do nothing.
        std::string first(header, sizeof header);
        first += args;
        send(first.data(), first.size());
        send(payload, payloadSize);
        recv(header, sizeof header);
        emu::afc::PacketHeader reply;
        emu::afc::ParseHeader(header, reply);
        // The rest of the reply is read even if the caller passes no out; bytes left in the socket
        // would be taken for the next reply's header.
        std::string tail(reply.entireLength - emu::afc::kHeaderSize, '\0');
        recv(tail.data(), tail.size());
        if (out) {
            *out = std::move(tail);
        }
        return reply.operation;
    }
    static std::string Le64(uint64_t v)
    {
        std::string s(8, '\0');
        emu::afc::WriteLe64(s.data(), v);
        return s;
    }
    uint64_t open(const std::string& path, uint64_t mode)
    {
        std::string out;
        // The arguments are the 8-byte mode, then the path with its terminating NUL, which has to
        // be appended explicitly: "/big.bin" makes 8 + 8 + 1 = 17 bytes.
        call(emu::afc::op::FileOpen, Le64(mode) + path + '\0', nullptr, 0, &out);
        return out.size() >= 8 ? emu::afc::ReadLe64(out.data()) : 0;
    }

private:
    void send(const char* data, size_t size)
    {
        while (size > 0) {
            // A stream socket may accept only part of the data, hence the loop. MSG_NOSIGNAL turns
            // a closed peer into an error return, and so an exception, instead of a SIGPIPE that
            // would end the process.
            ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send");
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    void recv(char* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = ::recv(m_fd, data, size, 0);
            // Zero means the peer closed the connection in the middle of a reply, which is as
            // final as an error here. A request for zero bytes skips the loop, so replies with an
            // empty tail work.
            if (n <= 0) {
                throw std::runtime_error("recv");
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    std::filesystem::path m_dir;
    emu::ServiceContext m_context;
    int m_fd = -1;
    uint64_t m_num = 0;
    std::thread m_thread;
};

void BM_AfcWrite100MB_InProcess(benchmark::State& state)
{
    InProcessAfc afc;
    const std::string& block = Block(kRequest);
    for (auto _ : state) {
        uint64_t h = afc.open("/big.bin", emu::afc::mode::WriteOnly);
        for (size_t done = 0; done < kFileSize; done += kRequest) {
            size_t n = std::min(kRequest, kFileSize - done);
            // Each call waits for its reply before the next request goes out, so the figure
            // includes one round trip per request, with no pipelining.
            afc.call(emu::afc::op::FileWrite, InProcessAfc::Le64(h), block.data(), n, nullptr);
        }
        afc.call(emu::afc::op::FileClose, InProcessAfc::Le64(h), nullptr, 0, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_AfcRead100MB_InProcess(benchmark::State& state)
{
    InProcessAfc afc;
    const std::string& block = Block(kRequest);
    // The file is prepared before the loop, so only opening, reading and closing are timed.
    uint64_t w = afc.open("/big.bin", emu::afc::mode::WriteOnly);
    for (size_t done = 0; done < kFileSize; done += kRequest) {
        afc.call(emu::afc::op::FileWrite,
                 InProcessAfc::Le64(w),
                 block.data(),
                 std::min(kRequest, kFileSize - done),
                 nullptr);
    }
    afc.call(emu::afc::op::FileClose, InProcessAfc::Le64(w), nullptr, 0, nullptr);
    std::string data;
    for (auto _ : state) {
        uint64_t h = afc.open("/big.bin", emu::afc::mode::ReadOnly);
        size_t total = 0;
        for (;;) {
            // The arguments are the handle and the wanted length, 16 bytes together. An empty
            // reply marks the end of the file, so a pass makes one read more than the data needs:
            // 97 if each reply is filled as far as the file allows.
            afc.call(emu::afc::op::FileRead, InProcessAfc::Le64(h) + InProcessAfc::Le64(kRequest), nullptr, 0, &data);
            if (data.empty()) {
                break;
            }
            total += data.size();
        }
        afc.call(emu::afc::op::FileClose, InProcessAfc::Le64(h), nullptr, 0, nullptr);
        if (total != kFileSize) {
            state.SkipWithError("short read");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Three round trips per iteration for 4,096 bytes. No byte count is set, so the result reads as
// time per file.
void BM_AfcSmallFile_InProcess(benchmark::State& state)
{
    InProcessAfc afc;
    const std::string& block = Block(kSmall);
    for (auto _ : state) {
        uint64_t h = afc.open("/small.bin", emu::afc::mode::WriteOnly);
        afc.call(emu::afc::op::FileWrite, InProcessAfc::Le64(h), block.data(), kSmall, nullptr);
        afc.call(emu::afc::op::FileClose, InProcessAfc::Le64(h), nullptr, 0, nullptr);
    }
}

// Wall-clock time is needed because the service works on another thread; the default CPU time
// covers the calling thread and would miss that work.
BENCHMARK(BM_AfcWrite100MB_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AfcRead100MB_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AfcSmallFile_InProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef CORVANE_BENCH_WITH_EMULATOR

// ---- libimobiledevice against the emulator

class EmulatorAfc
{
public:
    EmulatorAfc()
    {
        if (idevice_new(&m_device, m_emulator.udid().c_str()) != IDEVICE_E_SUCCESS) {
            throw std::runtime_error("idevice_new");
        }
        // Each step uses the handle produced by the one before it, and || stops the chain at the
        // first failure.
        if (lockdownd_client_new_with_handshake(m_device, &m_lockdown, "corvane-bench") != LOCKDOWN_E_SUCCESS ||
            lockdownd_start_service(m_lockdown, HOUSE_ARREST_SERVICE_NAME, &m_service) != LOCKDOWN_E_SUCCESS ||
            house_arrest_client_new(m_device, m_service, &m_houseArrest) != HOUSE_ARREST_E_SUCCESS ||
            house_arrest_send_command(m_houseArrest, "VendContainer", "com.example.game") != HOUSE_ARREST_E_SUCCESS) {
            throw std::runtime_error("house_arrest");
        }
        plist_t result = nullptr;
        house_arrest_get_result(m_houseArrest, &result);
        // A vend reply carries Status on success, so its absence is treated as a refusal even
        // though the command itself was delivered.
        bool complete = result && plist_dict_get_item(result, "Status");
        plist_free(result);
        if (!complete || afc_client_new_from_house_arrest_client(m_houseArrest, &m_afc) != AFC_E_SUCCESS) {
            throw std::runtime_error("vend");
        }
    }
    ~EmulatorAfc()
    {
        // Released in reverse order of creation. The AFC client runs over the house_arrest
        // connection, so it has to go before the client that owns that connection.
        afc_client_free(m_afc);
        house_arrest_client_free(m_houseArrest);
        lockdownd_service_descriptor_free(m_service);
        lockdownd_client_free(m_lockdown);
        idevice_free(m_device);
    }
    // The handle stays owned by this object; callers must not free it or use it after the object
    // is gone.
    afc_client_t afc() const { return m_afc; }

private:
    // Declared first so that it exists before the constructor body asks for its udid, and is
    // destroyed only after the destructor body has freed the clients connected to it.
    corvane::test::EmulatorProcess m_emulator;
    idevice_t m_device = nullptr;
    lockdownd_client_t m_lockdown = nullptr;
    lockdownd_service_descriptor_t m_service = nullptr;
    house_arrest_client_t m_houseArrest = nullptr;
    afc_client_t m_afc = nullptr;
};

// Serves both as the timed body of the write benchmark and as untimed preparation for the read
// benchmark. Failures are reported through state, not by a return value.
void WriteFile(benchmark::State& state, afc_client_t afc, const char* path)
{
    const std::string& block = Block(kRequest);
    uint64_t h = 0;
    if (afc_file_open(afc, path, AFC_FOPEN_WRONLY, &h) != AFC_E_SUCCESS) {
        state.SkipWithError("open");
        return;
    }
    for (size_t done = 0; done < kFileSize; done += kRequest) {
        uint32_t n = static_cast<uint32_t>(std::min(kRequest, kFileSize - done));
        uint32_t written = 0;
        // A partial write counts as a failure, since the loop advances by whole requests and would
        // otherwise leave a gap in the data. The break still leads to the close below.
        if (afc_file_write(afc, h, block.data(), n, &written) != AFC_E_SUCCESS || written != n) {
            state.SkipWithError("write");
            break;
        }
    }
    afc_file_close(afc, h);
}

void BM_AfcWrite100MB_Emulator(benchmark::State& state)
{
    // Connecting happens outside the timed loop. The library may call this function several times
    // while it settles on an iteration count, and each call sets up its own emulator and session.
    EmulatorAfc emu;
    for (auto _ : state) {
        WriteFile(state, emu.afc(), "/Documents/big.bin");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_AfcRead100MB_Emulator(benchmark::State& state)
{
    EmulatorAfc emu;
    WriteFile(state, emu.afc(), "/Documents/big.bin");
    std::string buffer(kRequest, '\0');
    for (auto _ : state) {
        uint64_t h = 0;
        if (afc_file_open(emu.afc(), "/Documents/big.bin", AFC_FOPEN_RDONLY, &h) != AFC_E_SUCCESS) {
            state.SkipWithError("open");
            break;
        }
        size_t total = 0;
        for (;;) {
            uint32_t got = 0;
            if (afc_file_read(emu.afc(), h, buffer.data(), kRequest, &got) != AFC_E_SUCCESS) {
                state.SkipWithError("read");
                break;
            }
            // A successful read of zero bytes is how AFC reports the end of the file.
            if (got == 0) {
                break;
            }
            total += got;
        }
        afc_file_close(emu.afc(), h);
        if (total != kFileSize) {
            state.SkipWithError("short read");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_AfcSmallFile_Emulator(benchmark::State& state)
{
    EmulatorAfc emu;
    const std::string& block = Block(kSmall);
    for (auto _ : state) {
        uint64_t h = 0;
        uint32_t written = 0;
        // The close is part of the measured cost and runs only if the open and the write
        // succeeded.
        if (afc_file_open(emu.afc(), "/Documents/small.bin", AFC_FOPEN_WRONLY, &h) != AFC_E_SUCCESS ||
            afc_file_write(emu.afc(), h, block.data(), kSmall, &written) != AFC_E_SUCCESS ||
            afc_file_close(emu.afc(), h) != AFC_E_SUCCESS) {
            state.SkipWithError("small file");
            break;
        }
    }
}

BENCHMARK(BM_AfcWrite100MB_Emulator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AfcRead100MB_Emulator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AfcSmallFile_Emulator)->Unit(benchmark::kMicrosecond)->UseRealTime();

#endif

} // namespace

// Runs whatever the BENCHMARK lines registered during static initialization; without
// CORVANE_BENCH_WITH_EMULATOR that is just the in-process cases.
BENCHMARK_MAIN();
