/*
 * Runs a service on its own thread at one end of a socket pair, while the test plays the client at
 * the other end with blocking calls that time out. A temporary folder stands for the device, and a
 * context built on it supplies the service's app list and container lookup and gathers its log
 * records under a mutex. On top of the raw bytes, the AFC client sends one numbered packet at a
 * time and reads its reply before the next. Ending a harness shuts the socket down first and then
 * joins the thread.
 */
#include "ServiceHarness.h"

#include "emulator/services/StreamChannels.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace emu::test {

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-svc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // Passing an error_code keeps remove_all from throwing out of the destructor; a failed removal
    // is ignored.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

RecordingContext::RecordingContext(const std::filesystem::path& deviceDir)
{
    context.udid = "00008030-001A2B3C4D5E6F70";
    context.deviceDir = deviceDir;
    context.systemDir = deviceDir / "system";
    context.mediaDir = context.systemDir / "private/var/mobile/Media";
    std::filesystem::create_directories(context.mediaDir);
    // The context points at this object's faults, and its callbacks capture this, so a
    // RecordingContext must stay where it was built for as long as a service uses it.
    context.faults = &faults;
    context.apps = [this] { return apps; };
    // Deliberately naive: any existing folder under containers/ counts, so that the service itself must
    // refuse identifiers that are paths.
    context.containerOf = [deviceDir](const std::string& id) -> std::optional<std::filesystem::path> {
        std::filesystem::path container = deviceDir / "containers" / id;
        if (std::filesystem::is_directory(container)) {
            return container;
        }
        return std::nullopt;
    };
    // Called on the service's thread while the test may be reading, hence the lock here and in
    // records(), which returns a copy for the same reason.
    context.log = [this](const std::string& s, const std::string& o, const std::string& p, const std::string& r) {
        std::lock_guard lock(m_mutex);
        m_records.push_back({s, o, p, r});
    };
}

std::vector<LogRecord> RecordingContext::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

// Keeps one end of the pair and gives the other to the thread. Throws if the pair can't be made,
// before there is a thread to join.
ServiceHarness::ServiceHarness(std::function<void(Channel&)> serve)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    m_fd = fds[0];
    // A service that never answers fails the test instead of hanging it.
    timeval tv{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int serviceFd = fds[1];
    m_thread = std::thread([serve = std::move(serve), serviceFd] {
        // The channel lives exactly as long as the service's run: it is destroyed when serve
        // returns.
        FdChannel channel(serviceFd);
        serve(channel);
    });
}

// The shutdown has to precede the join, because a service waiting for its next request would
// otherwise keep waiting. It then sees the end of the stream and can return. The descriptor is
// closed only after the thread is done.
ServiceHarness::~ServiceHarness()
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
    }
    join();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void ServiceHarness::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Loops because a stream socket may take only part of the data, and retries when a signal
// interrupts. MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE
// that would end the test program.
bool ServiceHarness::send(const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(m_fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns true only with all the bytes; end of stream, an error or the timeout gives false, even
// after part has arrived. A size of 0 succeeds without touching the socket, which suits empty
// reply parts.
bool ServiceHarness::recvExact(void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(m_fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Waits up to five seconds for something to happen on the socket. A waiting data byte gives false
// and is consumed, so replies must be read before this is called.
bool ServiceHarness::peerClosed()
{
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) {
        return false;
    }
    // End of stream, or a reset when the service closed with unread request bytes.
    char byte;
    ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// UINT64_MAX means that the reply is not a status packet or is too short to hold a code.
uint64_t AfcReply::status() const
{
    if (operation != afc::op::Status || headerData.size() < 8) {
        return UINT64_MAX;
    }
    return afc::ReadLe64(headerData.data());
}

std::string Le64(uint64_t v)
{
    std::string s(8, '\0');
    afc::WriteLe64(s.data(), v);
    return s;
}

// The NUL is added as a one-character string because appending the literal "\0" would add nothing.
std::string Path(const std::string& p)
{
    return p + std::string(1, '\0');
}

// The first length covers the whole packet and the second stops before the payload. Writing
// "written" to a handle has 8 bytes of header data and 7 of payload, so the lengths are
// kHeaderSize + 15 and kHeaderSize + 8.
bool AfcTestClient::sendPacket(uint64_t operation, const std::string& headerData, const std::string& payload)
{
    std::string packet(afc::kHeaderSize, '\0');
    afc::EncodeHeader(packet.data(),
                      afc::PacketHeader{afc::kHeaderSize + headerData.size() + payload.size(),
                                        afc::kHeaderSize + headerData.size(),
                                        m_next++,
                                        operation});
    packet += headerData;
    packet += payload;
    return m_h.send(packet);
}

std::optional<AfcReply> AfcTestClient::readReply()
{
    char raw[afc::kHeaderSize];
    if (!m_h.recvExact(raw, sizeof raw)) {
        return std::nullopt;
    }
    afc::PacketHeader header;
    if (afc::ParseHeader(raw, header) != afc::HeaderCheck::Ok) {
        ADD_FAILURE() << "reply with a bad header";
        return std::nullopt;
    }
    AfcReply reply;
    reply.operation = header.operation;
    reply.packetNum = header.packetNum;
    // The subtractions are unsigned, so they need kHeaderSize <= thisLength <= entireLength.
    reply.headerData.resize(header.thisLength - afc::kHeaderSize);
    reply.payload.resize(header.entireLength - header.thisLength);
    if (!m_h.recvExact(reply.headerData.data(), reply.headerData.size()) ||
        !m_h.recvExact(reply.payload.data(), reply.payload.size())) {
        return std::nullopt;
    }
    return reply;
}

AfcReply AfcTestClient::call(uint64_t operation, const std::string& headerData, const std::string& payload)
{
    // Taken before sendPacket advances m_next, so that the reply can be matched to this request.
    // Without a reply, the result has an operation that is no status, and its status() is
    // UINT64_MAX.
    uint64_t number = m_next;
    EXPECT_TRUE(sendPacket(operation, headerData, payload));
    std::optional<AfcReply> reply = readReply();
    if (!reply) {
        ADD_FAILURE() << "no reply to " << afc::OperationName(operation);
        return AfcReply{UINT64_MAX, number, {}, {}};
    }
    EXPECT_EQ(reply->packetNum, number);
    return *reply;
}

uint64_t AfcTestClient::status(uint64_t operation, const std::string& headerData, const std::string& payload)
{
    AfcReply reply = call(operation, headerData, payload);
    EXPECT_EQ(reply.operation, afc::op::Status);
    return reply.status();
}

// The header data is the mode in eight bytes, then the path. Any reply but an eight-byte handle
// gives nullopt, with its status in st if one was asked for.
std::optional<uint64_t> AfcTestClient::open(const std::string& path, uint64_t mode, uint64_t* st)
{
    AfcReply reply = call(afc::op::FileOpen, Le64(mode) + Path(path));
    if (reply.operation == afc::op::FileOpenResult && reply.headerData.size() == 8) {
        if (st) {
            *st = 0;
        }
        return afc::ReadLe64(reply.headerData.data());
    }
    if (st) {
        *st = reply.status();
    }
    return std::nullopt;
}

uint64_t AfcTestClient::write(uint64_t handle, const std::string& data)
{
    return status(afc::op::FileWrite, Le64(handle), data);
}

std::string AfcTestClient::read(uint64_t handle, uint64_t length, uint64_t* st)
{
    AfcReply reply = call(afc::op::FileRead, Le64(handle) + Le64(length));
    if (st) {
        *st = reply.operation == afc::op::Data ? 0 : reply.status();
    }
    // A status reply has its code in the header data, so a refused read normally returns an empty
    // string and st tells it from the end of the file.
    return reply.payload;
}

uint64_t AfcTestClient::close(uint64_t handle)
{
    return status(afc::op::FileClose, Le64(handle));
}

// The payload is a run of NUL-ended strings, names and values in turn. For "st_size", NUL, "4",
// NUL the first item ends at index 7 and the second at 9, which leaves start at 10, the payload's
// size. A refusal gives an empty map.
std::map<std::string, std::string> AfcTestClient::info(const std::string& path, uint64_t* st)
{
    AfcReply reply = call(afc::op::GetFileInfo, Path(path));
    std::map<std::string, std::string> pairs;
    if (st) {
        *st = reply.operation == afc::op::Data ? 0 : reply.status();
    }
    if (reply.operation != afc::op::Data) {
        return pairs;
    }
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i < reply.payload.size(); ++i) {
        if (reply.payload[i] == '\0') {
            items.push_back(reply.payload.substr(start, i - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, reply.payload.size()) << "key/value data must end with a NUL";
    EXPECT_EQ(items.size() % 2, 0u);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        pairs[items[i]] = items[i + 1];
    }
    return pairs;
}

std::vector<std::string> AfcTestClient::list(const std::string& path, uint64_t* st)
{
    AfcReply reply = call(afc::op::ReadDir, Path(path));
    std::vector<std::string> names;
    if (st) {
        *st = reply.operation == afc::op::Data ? 0 : reply.status();
    }
    size_t start = 0;
    // The operation is part of the loop condition so that a refusal yields no names.
    for (size_t i = 0; reply.operation == afc::op::Data && i < reply.payload.size(); ++i) {
        if (reply.payload[i] == '\0') {
            names.push_back(reply.payload.substr(start, i - start));
            start = i + 1;
        }
    }
    return names;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadHostFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so a service can read the file straight away.
void WriteHostFile(const std::filesystem::path& path, const std::string& data)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

} // namespace emu::test
