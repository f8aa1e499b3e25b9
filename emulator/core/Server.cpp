/*
 * Emulates usbmuxd on a Unix or loopback TCP socket, with the devices behind it and an optional
 * text control channel for driving them. start() loads the devices and opens the listening
 * sockets; acceptLoop hands each accepted connection to spawn, which serves it on a thread of its
 * own. serveMux answers mux requests until Connect turns the connection into a lockdownd or
 * service stream, or Listen turns it into an event subscription. Control commands change the same
 * device entries, and attach and detach report to the subscribers. m_mutex guards devices and
 * listeners, m_recordMutex the writing of pair record files, and m_connMutex the connection
 * threads that stop() has to end.
 */
#include "emulator/core/Server.h"

#include "emulator/core/Channels.h"
#include "emulator/core/Lockdown.h"
#include "emulator/core/UsbmuxProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace emu {
namespace fs = std::filesystem;

namespace {

// Log fields are separated by tabs and records by newlines, so those characters are spelled out as
// two. The backslash is doubled as well, so that a field holding a real backslash followed by t
// reads differently from one holding a tab.
std::string Escape(const std::string& field)
{
    std::string out;
    for (char c : field) {
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// The channel exists for this one write; callers go on using fd afterwards and remain responsible
// for it. False means the peer is gone or the write failed, and callers then give up the
// connection or, for events, ignore it.
bool SendAll(int fd, const std::string& data)
{
    FdChannel channel(fd, false);
    return channel.writeAll(data.data(), data.size());
}

// A file that is missing or cannot be opened gives the same empty string as an empty file. Callers
// rely on this and treat empty as "no record".
std::string ReadWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    return text.str();
}

// Writes beside the target and renames over it, so a reader finds either the old content or the
// new, not a half-written file. The temporary name is fixed per target, so two writers of one path
// must not overlap; the callers hold m_recordMutex for that.
void WriteWhole(const fs::path& path, const std::string& data)
{
    const fs::path temp = path.string() + ".tmp";
    {
        // This inner block closes the stream, which flushes its buffer, before the rename makes
        // the file visible under its real name.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // An open that failed also leaves the stream in a failed state, so this one test after the
        // write covers both.
        if (!out) {
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    fs::rename(temp, path);
}

int ListenUnix(const std::string& path)
{
    sockaddr_un addr{};
    // The terminating NUL is copied too, so a path of exactly sizeof(sun_path) bytes is already
    // one too long. With the 108 bytes of Linux, 107 characters still fit.
    if (path.size() >= sizeof(addr.sun_path)) {
        throw std::runtime_error("socket path too long: " + path);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // A socket file left behind by an earlier run would make bind fail with "address in use",
    // hence the unlink before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Binds to loopback, so other machines cannot reach the port. SO_REUSEADDR lets a restarted server
// bind again while connections of the previous run still linger in TIME_WAIT.
int ListenTcp(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

// Splits at spaces and tabs; double quotes (anywhere in a word, as in a shell) keep spaces, and a
// backslash inside them takes the next character as it is.
std::vector<std::string> Tokenize(const std::string& line, bool& ok)
{
    std::vector<std::string> out;
    std::string token;
    // Kept apart from token.empty() so that a pair of quotes with nothing inside still counts as
    // an argument: install UDID "" yields three words, the last of them empty.
    bool inToken = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The line "My \"new\" phone" becomes the one word My "new" phone. Outside quotes a
            // backslash is an ordinary character.
            if (c == '\\' && i + 1 < line.size()) {
                token += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                token += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inToken) {
                out.push_back(token);
                token.clear();
                inToken = false;
            }
        } else {
            inToken = true;
            if (c == '"') {
                quoted = true;
            } else {
                token += c;
            }
        }
    }
    // A quote left open makes the whole line invalid; command() then refuses it without looking at
    // the words collected so far.
    ok = !quoted;
    if (inToken) {
        out.push_back(token);
    }
    return out;
}

// Digits only: stoull by itself would also take leading spaces and a sign. The limit of 19 digits
// keeps it from throwing, since 9999999999999999999 is still below 2^64 (18446744073709551616);
// some valid 20-digit numbers are refused as the price.
std::optional<uint64_t> ParseNumber(const std::string& text)
{
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// Null means the word is neither, which callers report as an error instead of taking it for off.
// The comparison is case-sensitive.
std::optional<bool> ParseSwitch(const std::string& text)
{
    if (text == "on" || text == "1" || text == "true") {
        return true;
    }
    if (text == "off" || text == "0" || text == "false") {
        return false;
    }
    return std::nullopt;
}

// The count in the first line tells the client how many lines to read, because the connection
// stays open and nothing marks the end. Two entries give "OK 2 lines" and then the two lines; no
// entries give "OK 0 lines" alone.
std::string Listing(const std::vector<std::string>& lines)
{
    std::string out = "OK " + std::to_string(lines.size()) + " lines\n";
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

RequestLog::RequestLog(const fs::path& file)
{
    // Opening a file does not create its directory, so that comes first. Append mode keeps the
    // entries of earlier runs in the file, while the list in memory starts empty.
    fs::create_directories(file.parent_path());
    m_file.open(file, std::ios::app);
}

void RequestLog::add(const std::string& device,
                     const std::string& service,
                     const std::string& operation,
                     const std::string& path,
                     const std::string& result)
{
    // The line is put together before the lock is taken, so threads that log at the same time wait
    // for the writing alone. An empty device becomes "-", which keeps the first column filled.
    const std::string line = Escape(device.empty() ? "-" : device) + "\t" + Escape(service) + "\t" + Escape(operation) +
                             "\t" + Escape(path) + "\t" + Escape(result);
    std::lock_guard lock(m_mutex);
    m_file << line << '\n';
    // Flushed per entry so that another process reading the file sees a request as soon as it is
    // logged.
    m_file.flush();
    m_lines.push_back(line);
    // Limits the memory, not the file: the 200001st line pushes out the oldest one in m_lines.
    if (m_lines.size() > 200000) {
        m_lines.pop_front();
    }
}

std::vector<std::string> RequestLog::lines(size_t last) const
{
    std::lock_guard lock(m_mutex);
    const size_t start = last == 0 || last >= m_lines.size() ? 0 : m_lines.size() - last;
    return {m_lines.begin() + static_cast<std::ptrdiff_t>(start), m_lines.end()};
}

// Empties the list that lines() reads; the log file keeps its entries.
void RequestLog::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

// ---------------------------------------------------------------------------------------------------

Server::Server(ServerOptions options) : m_options(std::move(options)), m_log(m_options.root / "requests.log") {}

// Covers an owner that did not call stop() itself. After an earlier stop() this returns at once.
Server::~Server()
{
    stop();
}

// The sockets are opened last, so the first client already finds the devices and the BUID in
// place. Throws when a directory, file or socket cannot be set up.
void Server::start()
{
    fs::create_directories(m_options.root / "devices");
    fs::create_directories(m_options.root / "usbmuxd");
    // The returned value is not needed here; the call creates the SystemBUID file when there is
    // none.
    systemBuid();
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(m_options.root / "devices")) {
        // A directory without a device.plist is not taken for a device and is left alone.
        if (entry.is_directory() && fs::exists(entry.path() / "device.plist")) {
            dirs.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order. Sorting makes the ids handed out below follow the
    // directory names, so the same set of devices gets the same ids on the next start.
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
        std::shared_ptr<Device> device = Device::Open(dir, "");
        std::lock_guard lock(m_mutex);
        // Devices found on disk start out attached. No event is sent, because nobody can have
        // subscribed before the sockets are open.
        m_devices.push_back({device, m_nextDeviceId++, true});
    }
    if (dirs.empty() && m_options.createDefaultDevice) {
        // addDevice leaves the new device detached with id 0; attach then gives it an id, as for a
        // device added by command.
        addDevice(DefaultUdid(), true);
        attach(DefaultUdid());
    }
    if (!m_options.muxSocket.empty()) {
        m_listenFds.push_back(ListenUnix(m_options.muxSocket));
    } else {
        m_listenFds.push_back(ListenTcp(m_options.muxTcpPort));
    }
    // The descriptor is captured by value: m_listenFds may grow below, after which back() names
    // the control socket.
    m_acceptThreads.emplace_back([this, fd = m_listenFds.back()] { acceptLoop(fd, false); });
    if (!m_options.controlSocket.empty()) {
        m_listenFds.push_back(ListenUnix(m_options.controlSocket));
        m_acceptThreads.emplace_back([this, fd = m_listenFds.back()] { acceptLoop(fd, true); });
    }
}

// Ends the accept threads first and the connections after them, so no connection can be added once
// the waiting begins. Returns whether the connection threads ended within ten seconds. It waits
// for those threads, so it must not be called from one of them.
bool Server::stop()
{
    if (m_stopping.exchange(true)) {
        return true;
    }
    // Shutdown wakes a thread blocked in accept4. The descriptors are closed only after the join,
    // since a closed number could be reused by another thread while acceptLoop still passes it to
    // accept4.
    for (int fd : m_listenFds) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : m_acceptThreads) {
        thread.join();
    }
    for (int fd : m_listenFds) {
        ::close(fd);
    }
    m_listenFds.clear();
    {
        std::lock_guard lock(m_mutex);
        for (DeviceEntry& entry : m_devices) {
            entry.device->cutConnections();
        }
    }
    std::unique_lock lock(m_connMutex);
    // Shutdown makes blocked reads and writes return, and each thread then finds its own way out
    // and closes its descriptor. A number in m_connFds is still open here, because threads remove
    // and close theirs under this same lock.
    for (int fd : m_connFds) {
        ::shutdown(fd, SHUT_RDWR);
    }
    // The wait releases m_connMutex while it sleeps; the ending threads need it to count
    // themselves out.
    const bool allEnded = m_connDone.wait_for(lock, std::chrono::seconds(10), [this] { return m_connCount == 0; });
    std::map<uint64_t, std::thread> threads;
    // If a thread is still running after the wait, none are joined, so stop() cannot hang on it.
    if (allEnded) {
        threads.swap(m_threads);
    }
    lock.unlock();
    // Joined, not just counted: a thread's own clean-up (OpenSSL's per-thread state) finishes before exit.
    for (auto& [id, thread] : threads) {
        thread.join();
    }
    if (!m_options.muxSocket.empty()) {
        ::unlink(m_options.muxSocket.c_str());
    }
    if (!m_options.controlSocket.empty()) {
        ::unlink(m_options.controlSocket.c_str());
    }
    return allEnded;
}

// Returns once a client has sent the shutdown command. It stops nothing itself: the thread waiting
// here is the one to call stop() next.
void Server::waitForStopRequest()
{
    std::unique_lock lock(m_stopMutex);
    m_stopCv.wait(lock, [this] { return m_stopRequested.load(); });
}

void Server::acceptLoop(int listenFd, bool control)
{
    while (!m_stopping.load()) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt or a client that has already gone, so the
            // next accept can follow at once.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // stop() sets m_stopping before it shuts the socket down, so the failure caused by
            // that shutdown is recognised here.
            if (m_stopping.load()) {
                break;
            }
            // Other errors, such as having run out of descriptors, tend to last; the pause keeps
            // the loop from spinning at full speed until they pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        spawn(fd, control);
    }
}

void Server::spawn(int fd, bool control)
{
    // Threads that have ended are collected under the lock but joined after it. Without this step
    // m_threads would grow by one entry for each connection ever made.
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_connMutex);
        for (uint64_t id : m_doneThreads) {
            auto it = m_threads.find(id);
            if (it != m_threads.end()) {
                finished.push_back(std::move(it->second));
                m_threads.erase(it);
            }
        }
        m_doneThreads.clear();
        // A connection accepted while the server is stopping is closed unanswered.
        if (m_stopping.load()) {
            ::close(fd);
        } else {
            m_connFds.insert(fd);
            ++m_connCount;
            const uint64_t id = m_nextThreadId++;
            // The new thread needs m_connMutex to report itself done, and this function holds it
            // until the entry is in the map. Even a connection that ends immediately therefore
            // cannot put its id in m_doneThreads before m_threads knows it.
            m_threads.emplace(id, std::thread([this, fd, control, id] {
                                  if (control) {
                                      serveControl(fd);
                                  } else {
                                      serveMux(fd);
                                  }
                                  std::lock_guard lock(m_connMutex);
                                  // Forgetting the number and closing it happen under one lock.
                                  // Once closed, the kernel may give the same number to a new
                                  // connection, and stop() must not find a stale one in the set.
                                  m_connFds.erase(fd);
                                  ::close(fd);
                                  --m_connCount;
                                  m_doneThreads.push_back(id);
                                  m_connDone.notify_all();
                              }));
        }
    }
    for (std::thread& thread : finished) {
        thread.join();
    }
}

LogFn Server::logFor(const std::shared_ptr<Device>& device)
{
    // The function returned holds its own reference to the device, so it stays usable even if the
    // caller drops the device; the server itself has to outlive it.
    return [this, device](const std::string& service,
                          const std::string& operation,
                          const std::string& path,
                          const std::string& result) {
        // Services log a request before they answer it, so a stall set here holds back that answer.
        LinkFaults& link = device->link();
        // Held while the entry is written, so the log order and the request count agree. Code that
        // already holds link.mutex must not log through this function.
        std::lock_guard lock(link.mutex);
        m_log.add(device->udid(), service, operation, path, result);
        ++link.requests;
        // Fires once: the mark is cleared as the stall begins. With 5 requests counted, "stall-at
        // UDID 3" sets the mark to 8, and the third request logged from then on stalls the link.
        if (link.stallAtRequest != 0 && link.requests >= link.stallAtRequest) {
            link.stallAtRequest = 0;
            link.stalled = true;
        }
    };
}

// ---------------------------------------------------------------------------------------------------
// usbmuxd

void Server::serveMux(int fd)
{
    // One pass of the loop handles one request, and the answer carries the request's tag so that
    // the client can match them. Returning ends the connection; the thread made by spawn closes
    // the descriptor.
    FdChannel channel(fd, false);
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t head[kMuxHeaderSize];
        if (!channel.readExact(head, sizeof head)) {
            return;
        }
        const MuxHeader header = DecodeMuxHeader(head);
        if (!MuxHeaderLengthValid(header)) {
            m_log.add("", "usbmuxd", "(bad length)", std::to_string(header.length), "closed");
            return;
        }
        // The header's length counts the header itself. The validity check has to come before this
        // subtraction, because a shorter length would wrap around to an enormous size.
        payload.resize(header.length - kMuxHeaderSize);
        if (!payload.empty() && !channel.readExact(payload.data(), payload.size())) {
            return;
        }
        MuxRequest request = ParseMuxRequest(header, payload.data(), payload.size());
        // A wrong version or an unsupported message is answered and the loop goes on: its payload
        // has been read in full, so the next header follows directly. A malformed message ends the
        // connection instead.
        if (request.kind == MuxRequest::Kind::WrongVersion) {
            m_log.add("", "usbmuxd", "(version " + std::to_string(header.version) + ")", "", "BADVERSION");
            if (!SendAll(fd, EncodeMuxResult(header.tag, kMuxBadVersion))) {
                return;
            }
            continue;
        }
        if (request.kind == MuxRequest::Kind::Unsupported) {
            m_log.add("", "usbmuxd", "(message " + std::to_string(header.message) + ")", "", "BADCOMMAND");
            if (!SendAll(fd, EncodeMuxBinaryResult(header.tag, kMuxBadCommand))) {
                return;
            }
            continue;
        }
        if (request.kind == MuxRequest::Kind::Malformed) {
            m_log.add("", "usbmuxd", "(malformed)", "", "closed");
            return;
        }
        // Borrowed from request, so it is valid until the end of this pass.
        plist_t body = request.body.get();
        const std::string& type = request.type;
        const uint32_t tag = header.tag;

        if (type == "ListDevices") {
            Plist reply(plist_new_dict());
            // The list and the nodes inside it have no owner of their own until the set and append
            // calls hand them to their parent; reply then frees the whole tree.
            plist_t list = plist_new_array();
            {
                std::lock_guard lock(m_mutex);
                for (const DeviceEntry& entry : m_devices) {
                    if (!entry.attached) {
                        continue;
                    }
                    plist_t item = plist_new_dict();
                    plist_dict_set_item(item, "DeviceID", plist_new_uint(entry.id));
                    DictSetString(item, "MessageType", "Attached");
                    plist_t props = plist_new_dict();
                    DictSetString(props, "ConnectionType", "USB");
                    plist_dict_set_item(props, "DeviceID", plist_new_uint(entry.id));
                    // Adding the id gives devices different locations: device 3 reports
                    // 0x14100003. Listings and Attached events must compute the same value for one
                    // device.
                    plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000 + entry.id));
                    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12A8));
                    DictSetString(props, "SerialNumber", entry.device->udid());
                    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
                    DictSetString(props, "USBSerialNumber", entry.device->udid());
                    plist_dict_set_item(item, "Properties", props);
                    plist_array_append_item(list, item);
                }
            }
            plist_dict_set_item(reply.get(), "DeviceList", list);
            m_log.add("", "usbmuxd", type, "", "OK");
            if (!SendAll(fd, EncodeMuxPlist(tag, reply.get()))) {
                return;
            }
        } else if (type == "Listen") {
            m_log.add("", "usbmuxd", type, "", "OK");
            // The result has to go out before serveListen, which starts sending Attached events
            // straight away; the client expects its answer first.
            if (!SendAll(fd, EncodeMuxResult(tag, kMuxOk))) {
                return;
            }
            serveListen(fd);
            return;
        } else if (type == "ReadBUID") {
            Plist reply(plist_new_dict());
            DictSetString(reply.get(), "BUID", systemBuid());
            m_log.add("", "usbmuxd", type, "", "OK");
            if (!SendAll(fd, EncodeMuxPlist(tag, reply.get()))) {
                return;
            }
        } else if (type == "ReadPairRecord" || type == "DeletePairRecord" || type == "SavePairRecord") {
            const std::string id = DictString(body, "PairRecordID").value_or("");
            uint32_t result = kMuxOk;
            Plist reply;
            if (id.empty()) {
                result = kMuxInvalidArgument;
            } else if (!IsSafeRecordId(id)) {
                // Record ids are device identifiers; anything else never names a record.
                result = type == "SavePairRecord" ? kMuxInvalidArgument : kMuxBadDevice;
            } else if (type == "ReadPairRecord") {
                // Read without m_recordMutex: records are replaced by rename, so this gets the old
                // record or the new one whole. Empty stands for "no such record".
                const std::string data = readRecord(id);
                if (data.empty()) {
                    result = kMuxBadDevice;
                } else {
                    reply.reset(plist_new_dict());
                    DictSetData(reply.get(), "PairRecordData", data);
                }
            } else if (type == "DeletePairRecord") {
                std::lock_guard lock(m_recordMutex);
                std::error_code ec;
                // With an error code the call does not throw, and it returns false both when there
                // was no record and when deleting failed; the client gets the same code for both.
                if (!fs::remove(recordPath(id), ec)) {
                    result = kMuxBadDevice;
                }
            } else {
                plist_t data = plist_dict_get_item(body, "PairRecordData");
                std::string bytes = DictData(body, "PairRecordData").value_or("");
                Plist record = ParsePlist(bytes.data(), bytes.size());
                // DictData also accepts a string, so the node type is tested separately and a
                // record sent as a string is refused. The bytes must parse as a dictionary before
                // they replace a stored record.
                if (!data || plist_get_node_type(data) != PLIST_DATA || !IsDict(record.get())) {
                    result = kMuxInvalidArgument;
                } else {
                    {
                        // The inner block releases m_recordMutex before m_mutex is taken, so this
                        // path does not hold both and no lock order between them is needed.
                        std::lock_guard lock(m_recordMutex);
                        WriteWhole(recordPath(id), bytes);
                    }
                    const uint64_t deviceId = DictUint(body, "DeviceID").value_or(0);
                    std::lock_guard lock(m_mutex);
                    for (const DeviceEntry& entry : m_devices) {
                        // Subscribers hear of a pairing only when the DeviceID sent along belongs
                        // to an attached device whose UDID is the record's id. Otherwise the
                        // record is saved without an event.
                        if (entry.attached && entry.id == deviceId && entry.device->udid() == id) {
                            Plist event(plist_new_dict());
                            DictSetString(event.get(), "MessageType", "Paired");
                            plist_dict_set_item(event.get(), "DeviceID", plist_new_uint(entry.id));
                            broadcast(EncodeMuxPlist(0, event.get()));
                        }
                    }
                }
            }
            // An id that failed the check is left out of the log's device column.
            m_log.add(
                IsSafeRecordId(id) ? id : "", "usbmuxd", type, "", result == kMuxOk ? "OK" : std::to_string(result));
            const std::string frame = reply ? EncodeMuxPlist(tag, reply.get()) : EncodeMuxResult(tag, result);
            if (!SendAll(fd, frame)) {
                return;
            }
        } else if (type == "Connect") {
            const std::optional<uint64_t> deviceId = DictUint(body, "DeviceID");
            const std::optional<uint64_t> portNumber = DictUint(body, "PortNumber");
            // Each missing number has its own error code, with the device reported first when both
            // are absent. The connection stays usable for another try.
            if (!deviceId || !portNumber) {
                const uint32_t result = !deviceId ? kMuxBadDevice : kMuxBadCommand;
                m_log.add("", "usbmuxd", type, "", std::to_string(result));
                if (!SendAll(fd, EncodeMuxResult(tag, result))) {
                    return;
                }
                continue;
            }
            const uint16_t port = MuxPortToDevice(*portNumber);
            std::shared_ptr<Device> device = attachedDevice(static_cast<uint32_t>(*deviceId));
            std::optional<Device::ServicePort> service;
            uint32_t result = kMuxOk;
            if (!device) {
                result = kMuxBadDevice;
            } else if (port != kLockdownPort) {
                service = device->takeServicePort(port);
                if (!service) {
                    result = kMuxConnRefused;
                }
            }
            m_log.add(device ? device->udid() : "",
                      "usbmuxd",
                      type,
                      std::to_string(port),
                      result == kMuxOk ? "OK" : std::to_string(result));
            if (result != kMuxOk) {
                if (!SendAll(fd, EncodeMuxResult(tag, result))) {
                    return;
                }
                continue;
            }
            // From here on the stream belongs to the device, and the device can cut it. It is
            // registered before the client learns of the success, so a client that has seen OK is
            // already covered.
            device->addConnection(fd);
            if (SendAll(fd, EncodeMuxResult(tag, kMuxOk))) {
                if (service) {
                    serveService(fd, device, service->service, service->escrowed);
                } else {
                    serveLockdown(fd, device);
                }
            }
            // Must happen before returning: spawn's thread closes the descriptor next, and the
            // device must not keep a number that may soon name another connection.
            device->removeConnection(fd);
            return;
        } else if (type == "ListListeners") {
            Plist reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "ListenerList", plist_new_array());
            if (!SendAll(fd, EncodeMuxPlist(tag, reply.get()))) {
                return;
            }
        } else {
            m_log.add("", "usbmuxd", type, "", "BADCOMMAND");
            if (!SendAll(fd, EncodeMuxResult(tag, kMuxBadCommand))) {
                return;
            }
        }
    }
}

void Server::serveListen(int fd)
{
    // Announcing the devices already attached and joining m_listeners happen under one hold of
    // m_mutex. An attach or detach therefore falls entirely before or after, and the client
    // neither misses a device nor hears of it twice.
    auto listener = std::make_shared<Listener>();
    listener->fd = fd;
    {
        std::lock_guard lock(m_mutex);
        for (const DeviceEntry& entry : m_devices) {
            if (!entry.attached) {
                continue;
            }
            Plist event(plist_new_dict());
            DictSetString(event.get(), "MessageType", "Attached");
            plist_dict_set_item(event.get(), "DeviceID", plist_new_uint(entry.id));
            plist_t props = plist_new_dict();
            DictSetString(props, "ConnectionType", "USB");
            plist_dict_set_item(props, "DeviceID", plist_new_uint(entry.id));
            plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000 + entry.id));
            plist_dict_set_item(props, "ProductID", plist_new_uint(0x12A8));
            DictSetString(props, "SerialNumber", entry.device->udid());
            plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
            DictSetString(props, "USBSerialNumber", entry.device->udid());
            plist_dict_set_item(event.get(), "Properties", props);
            // Sent without writeMutex because no other thread knows this listener until it is in
            // m_listeners. Tag 0 marks an event, which answers no request.
            SendAll(fd, EncodeMuxPlist(0, event.get()));
        }
        m_listeners.push_back(listener);
    }
    // A listening client only waits for events; whatever it sends ends the subscription.
    char byte;
    // Ends on any byte, on a closed connection, and on the shutdown that stop() performs; only an
    // interrupted call is repeated.
    while (::recv(fd, &byte, 1, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(m_mutex);
    // The same order as in a broadcast: m_mutex first, then the listener's own lock. Once the
    // listener is erased no broadcast can write to this descriptor, which is closed right after
    // the return.
    std::lock_guard writeLock(listener->writeMutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

// The caller holds m_mutex, which guards m_listeners; it is not taken here. A failed write is
// ignored, because the listener's own thread notices the lost connection and removes it.
void Server::broadcast(const std::string& frame)
{
    for (const auto& listener : m_listeners) {
        std::lock_guard lock(listener->writeMutex);
        SendAll(listener->fd, frame);
    }
}

// Returns a shared reference so that the device can be used after the lock is released. A detached
// entry keeps its last id, hence the test of both fields.
std::shared_ptr<Device> Server::attachedDevice(uint32_t id)
{
    std::lock_guard lock(m_mutex);
    for (const DeviceEntry& entry : m_devices) {
        if (entry.attached && entry.id == id) {
            return entry.device;
        }
    }
    return nullptr;
}

// The caller holds m_mutex and uses the pointer only while it does, since it points into
// m_devices. To keep the device for longer, copy the entry's shared pointer.
Server::DeviceEntry* Server::findEntry(const std::string& udid)
{
    for (DeviceEntry& entry : m_devices) {
        if (entry.device->udid() == udid) {
            return &entry;
        }
    }
    return nullptr;
}

// Does nothing for an unknown device or one already attached.
void Server::attach(const std::string& udid)
{
    std::lock_guard lock(m_mutex);
    DeviceEntry* entry = findEntry(udid);
    if (!entry || entry->attached) {
        return;
    }
    entry->attached = true;
    // Each attach takes a new id. A device that was 1 may come back as 2, so a client still
    // holding the old id cannot connect to it by mistake.
    entry->id = m_nextDeviceId++;
    Plist event(plist_new_dict());
    DictSetString(event.get(), "MessageType", "Attached");
    plist_dict_set_item(event.get(), "DeviceID", plist_new_uint(entry->id));
    plist_t props = plist_new_dict();
    DictSetString(props, "ConnectionType", "USB");
    plist_dict_set_item(props, "DeviceID", plist_new_uint(entry->id));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000 + entry->id));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12A8));
    DictSetString(props, "SerialNumber", udid);
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    DictSetString(props, "USBSerialNumber", udid);
    plist_dict_set_item(event.get(), "Properties", props);
    // Sent while m_mutex is still held, so subscribers see attach and detach events in the order
    // in which the state changed.
    broadcast(EncodeMuxPlist(0, event.get()));
}

// Runs for the control command and also from the callback given to a connection's LinkChannel.
// Several connections may call it for one device; the first clears attached and the rest return
// early, so a single Detached event goes out.
void Server::detach(const std::string& udid)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(m_mutex);
        DeviceEntry* entry = findEntry(udid);
        if (!entry || !entry->attached) {
            return;
        }
        entry->attached = false;
        device = entry->device;
        Plist event(plist_new_dict());
        DictSetString(event.get(), "MessageType", "Detached");
        // The id the device had while attached; clients know it by that number, and the entry
        // keeps it until the next attach.
        plist_dict_set_item(event.get(), "DeviceID", plist_new_uint(entry->id));
        broadcast(EncodeMuxPlist(0, event.get()));
    }
    // Comes after attached was cleared, so attachedDevice no longer hands the device to a new
    // Connect. The copied pointer keeps it alive outside the lock.
    device->cutConnections();
}

// ---------------------------------------------------------------------------------------------------
// lockdownd and services

void Server::serveLockdown(int fd, const std::shared_ptr<Device>& device)
{
    // Reads and writes go through link, which applies the device's link faults, and link passes
    // them to an inner channel: plain at first, tls after the handshake. Its callback detaches the
    // whole device, not just this connection.
    FdChannel plain(fd, false);
    const std::string udid = device->udid();
    LinkChannel link(plain, device->link(), [this, udid] { detach(udid); });
    std::unique_ptr<TlsChannel> tls;
    const LogFn log = logFor(device);
    LockdownSession session(*device, m_options.sessionTls, log);
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t head[4];
        if (!link.readExact(head, sizeof head)) {
            return;
        }
        const uint32_t length = DecodeFrameLength(head);
        // Checked before the buffer is sized: the 4-byte length could ask for almost 4 GB, while
        // the limit is 1048576 bytes.
        if (length == 0 || length > kLockdownMaxFrame) {
            log("lockdown", "(bad length)", std::to_string(length), "closed");
            return;
        }
        payload.resize(length);
        if (!link.readExact(payload.data(), payload.size())) {
            return;
        }
        LockdownSession::Outcome outcome = session.handle(payload.data(), payload.size());
        // Sent over the channel in use before the action changes it. The other way round, the
        // answer that starts TLS would already be encrypted, and the one that ends it would go out
        // in the clear.
        if (outcome.reply) {
            const std::string frame = EncodeFrame(outcome.reply.get());
            if (!link.writeAll(frame.data(), frame.size())) {
                return;
            }
        }
        switch (outcome.action) {
        case LockdownSession::Action::None:
            break;
        case LockdownSession::Action::StartTls:
            // The handshake runs on the descriptor itself and bypasses link. Link is switched over
            // only after it has succeeded, so a failed handshake ends the connection without a
            // half-open channel in use.
            tls = std::make_unique<TlsChannel>(outcome.tlsContext.get(), fd);
            if (!tls->accept()) {
                log("lockdown", "(TLS handshake)", "", "failed");
                return;
            }
            link.setInner(*tls);
            break;
        case LockdownSession::Action::StopTls:
            if (tls) {
                const bool clear = tls->shutdown();
                // Link has to point back to plain before tls is destroyed, or it would refer to a
                // channel that no longer exists.
                link.setInner(plain);
                tls.reset();
                // Without an orderly end of TLS the next bytes cannot be taken for clear frames,
                // so the connection ends here.
                if (!clear) {
                    return;
                }
            }
            break;
        case LockdownSession::Action::Close:
            return;
        }
    }
}

void Server::serveService(int fd, const std::shared_ptr<Device>& device, const std::string& service, bool escrowed)
{
    // Gathers what a service needs to know of its device, so that the service functions work
    // without the Device class. The functions in the context hold shared references, which keep
    // the device alive for as long as they exist.
    FdChannel plain(fd, false);
    const std::string udid = device->udid();
    LinkChannel link(plain, device->link(), [this, udid] { detach(udid); });
    ServiceContext context;
    context.udid = udid;
    context.deviceDir = device->dir();
    context.mediaDir = device->mediaDir();
    context.systemDir = device->systemDir();
    context.containerOf = [device](const std::string& bundleId) { return device->containerOf(bundleId); };
    context.apps = [device] { return device->apps(); };
    context.faults = &device->faults();
    context.log = logFor(device);
    if (RefusedWhileLocked(service)) {
        // An app's data on this connection: data protection holds it while the device is locked, unless the
        // service was started with the escrow bag.
        context.protectionDenies = [device, escrowed](const fs::path& hostPath) {
            return device->protectionDenies(hostPath, escrowed);
        };
    }
    m_log.add(udid, service, "(connect)", "", "OK");
    // The two AFC services differ in the directory they serve as root: the media directory or the
    // system directory. house_arrest and installation_proxy get no root here and find apps through
    // the context. A name not listed returns at once, which closes the connection.
    if (service == "com.apple.afc") {
        ServeAfc(link, device->mediaDir(), context, service);
    } else if (service == "com.apple.afc2") {
        ServeAfc(link, device->systemDir(), context, service);
    } else if (service == "com.apple.mobile.house_arrest") {
        ServeHouseArrest(link, context);
    } else if (service == "com.apple.mobile.installation_proxy") {
        ServeInstallationProxy(link, context);
    }
}

// ---------------------------------------------------------------------------------------------------
// devices, pair records, trust

fs::path Server::recordPath(const std::string& udid) const
{
    // The id becomes part of a file name as it stands, so it must have passed IsSafeRecordId; a
    // slash in it would lead to another directory.
    return m_options.root / "usbmuxd" / (udid + ".plist");
}

// A refused id, a missing file and an empty one all give an empty string.
std::string Server::readRecord(const std::string& udid) const
{
    if (!IsSafeRecordId(udid)) {
        return {};
    }
    return ReadWhole(recordPath(udid));
}

std::string Server::systemBuid()
{
    // Held from the read to the write, so two first callers cannot each create an id and return
    // different ones. The caller must therefore not hold m_recordMutex already.
    std::lock_guard lock(m_recordMutex);
    const fs::path path = m_options.root / "usbmuxd" / "SystemBUID";
    std::string buid = ReadWhole(path);
    if (buid.empty()) {
        buid = RandomUuid();
        WriteWhole(path, buid);
    }
    return buid;
}

// Leaves the device accepting the host, with a matching record on the host's side. A record whose
// HostID the device still knows is kept, so clients that have read it can go on using it.
void Server::trustHost(Device& device)
{
    const std::string record = readRecord(device.udid());
    // With no record there is nothing to parse, the plist is null, and DictString on null yields
    // nothing. hostId is then empty and a fresh record is made.
    Plist parsed = ParsePlist(record.data(), record.size());
    const std::string hostId = DictString(parsed.get(), "HostID").value_or("");
    device.setPairPolicy(PairPolicy::Accept);
    if (!hostId.empty() && device.knowsHost(hostId)) {
        return;
    }
    // systemBuid() takes m_recordMutex itself, so it has to be called before the lock below.
    const std::string fresh = device.makeHostPairRecord(systemBuid());
    std::lock_guard lock(m_recordMutex);
    WriteWhole(recordPath(device.udid()), fresh);
}

// Compares the host's record with the hosts the device knows. A record the device does not
// recognise, as after distrust, gives "invalid-host"; with no record the pair policy tells why. A
// locked device adds a suffix, as in "trusted,locked-since-boot".
std::string Server::trustState(Device& device)
{
    const std::string record = readRecord(device.udid());
    Plist parsed = ParsePlist(record.data(), record.size());
    const std::string hostId = DictString(parsed.get(), "HostID").value_or("");
    std::string state;
    if (!hostId.empty() && device.knowsHost(hostId)) {
        state = "trusted";
    } else if (!hostId.empty()) {
        state = "invalid-host";
    } else {
        state = std::string("untrusted-") + PairPolicyName(device.pairPolicy());
    }
    if (device.passcodeLocked()) {
        state += device.unlockedSinceBoot() ? ",locked" : ",locked-since-boot";
    }
    return state;
}

// The udid becomes a directory name, so callers check it first. Trust is settled before the device
// joins m_devices, so no client sees it halfway.
std::shared_ptr<Device> Server::addDevice(const std::string& udid, bool trusted)
{
    std::shared_ptr<Device> device = Device::Open(m_options.root / "devices" / udid, udid);
    if (trusted) {
        trustHost(*device);
    } else {
        // As a real phone: the Trust dialog shows and Pair waits for the user's answer (accept / deny).
        device->setPairPolicy(PairPolicy::Pending);
    }
    std::lock_guard lock(m_mutex);
    // Id 0 and detached: clients do not see the device until attach gives it an id and announces
    // it.
    m_devices.push_back({device, 0, false});
    return device;
}

// ---------------------------------------------------------------------------------------------------
// control channel

void Server::serveControl(int fd)
{
    // One line is one command and gets one reply, in order. Carriage returns are dropped wherever
    // they stand, so lines ending in CRLF work too.
    FdChannel channel(fd, false);
    std::string line;
    for (;;) {
        char c;
        if (!channel.readExact(&c, 1)) {
            return;
        }
        if (c == '\r') {
            continue;
        }
        if (c != '\n') {
            // Tested before the character is added, so the longest line accepted has 65537
            // characters. The connection is closed after the error, since the rest of the line
            // would otherwise be read as commands.
            if (line.size() > 65536) {
                SendAll(fd, "ERR line too long\n");
                return;
            }
            line += c;
            continue;
        }
        std::string reply = command(line);
        line.clear();
        // Listings already end in a newline; single-line replies get theirs here.
        if (reply.empty() || reply.back() != '\n') {
            reply += '\n';
        }
        if (!SendAll(fd, reply)) {
            return;
        }
    }
}

// Commands about the server come first; the rest name a device in the second word. The device
// branches also test the number of words, so a known command with the wrong count falls through to
// the error at the end.
std::string Server::command(const std::string& line)
{
    bool ok = true;
    const std::vector<std::string> args = Tokenize(line, ok);
    if (!ok) {
        return "ERR unbalanced quotes";
    }
    if (args.empty()) {
        return "ERR empty command";
    }
    const std::string& cmd = args[0];
    if (cmd == "ping") {
        return "OK pong";
    }
    if (cmd == "devices") {
        // The entries are copied under the lock and described afterwards, because trustState reads
        // a pair record from disk for each device. A line looks like "UDID attached 3 trusted
        // NAME".
        std::vector<std::pair<DeviceEntry, bool>> entries;
        {
            std::lock_guard lock(m_mutex);
            for (const DeviceEntry& entry : m_devices) {
                entries.push_back({entry, entry.attached});
            }
        }
        std::vector<std::string> lines;
        for (auto& [entry, attached] : entries) {
            lines.push_back(entry.device->udid() + " " +
                            (attached ? "attached " + std::to_string(entry.id) : "detached -") + " " +
                            trustState(*entry.device) + " " + entry.device->deviceName());
        }
        return Listing(lines);
    }
    if (cmd == "log") {
        // Without a number last is 0, which lines() takes as the whole list.
        std::optional<uint64_t> last = args.size() > 1 ? ParseNumber(args[1]) : std::optional<uint64_t>(0);
        if (!last) {
            return "ERR usage: log [N]";
        }
        return Listing(m_log.lines(static_cast<size_t>(*last)));
    }
    if (cmd == "log-clear") {
        m_log.clear();
        return "OK";
    }
    if (cmd == "shutdown") {
        {
            std::lock_guard lock(m_stopMutex);
            // Set under the mutex that the waiting thread holds while it tests the flag, so the
            // notification cannot fall between its test and its sleep. This thread cannot call
            // stop() itself, as stop() waits for this very connection to end.
            m_stopRequested = true;
        }
        m_stopCv.notify_all();
        return "OK stopping";
    }
    if (cmd == "add-device") {
        std::string udid =
            args.size() > 1 ? args[1] : "00008030-" + RandomUuid().substr(0, 8) + RandomUuid().substr(0, 8);
        if (!IsSafeRecordId(udid)) {
            return "ERR invalid UDID";
        }
        {
            std::lock_guard lock(m_mutex);
            if (findEntry(udid)) {
                return "ERR device exists";
            }
        }
        // Any third word other than "untrusted", or none, makes a trusted device.
        const bool trusted = !(args.size() > 2 && args[2] == "untrusted");
        try {
            addDevice(udid, trusted);
        } catch (const std::exception& e) {
            return std::string("ERR ") + e.what();
        }
        attach(udid);
        return "OK " + udid;
    }

    // Every other command names a device.
    if (args.size() < 2) {
        return "ERR usage: " + cmd + " UDID ...";
    }
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(m_mutex);
        if (DeviceEntry* entry = findEntry(args[1])) {
            // The pointer is copied so that the command can work on the device without holding
            // m_mutex; attach and detach below take that lock themselves.
            device = entry->device;
        }
    }
    if (!device) {
        // The device is looked up before the command word is known to be valid, so the message has
        // to name both possibilities.
        return "ERR unknown command or device: " + line;
    }
    const std::string& udid = args[1];
    const size_t n = args.size();
    try {
        if (cmd == "attach" && n == 2) {
            attach(udid);
            return "OK";
        }
        if (cmd == "detach" && n == 2) {
            detach(udid);
            return "OK";
        }
        if (cmd == "trust" && n == 2) {
            trustHost(*device);
            return "OK";
        }
        if (cmd == "distrust" && n == 2) {
            // The host's record stays in place, so the host still presents a HostID that the
            // device no longer knows, and the state reads "invalid-host".
            device->forgetAllHosts();
            device->setPairPolicy(PairPolicy::Pending);
            return "OK";
        }
        if ((cmd == "pending" || cmd == "deny") && n == 2) {
            // Unlike distrust this removes the record on the host's side too, so host and device
            // are as if they had never paired. Only the answer to the next Pair differs between
            // the two commands.
            device->forgetAllHosts();
            {
                std::lock_guard lock(m_recordMutex);
                std::error_code ec;
                fs::remove(recordPath(udid), ec);
            }
            device->setPairPolicy(cmd == "pending" ? PairPolicy::Pending : PairPolicy::Denied);
            return "OK";
        }
        if (cmd == "accept" && n == 2) {
            device->setPairPolicy(PairPolicy::Accept);
            return "OK";
        }
        if (cmd == "passcode" && (n == 3 || n == 4) && (args[2] == "boot" || args[2] == "on")) {
            if (n == 4 && args[3] != "refuse-start" && args[3] != "start") {
                return "ERR expected refuse-start or start";
            }
            // boot: started again and not unlocked since. refuse-start: house_arrest without the escrow bag is
            // refused at its start (PasswordProtected) instead of starting with its protected files locked.
            device->setLockedStartRefused(n == 4 && args[3] == "refuse-start");
            // The start behaviour is set anew by each command of this form: "passcode UDID on"
            // after an earlier "on refuse-start" goes back to starting the service.
            device->setPasscodeLocked(true, args[2] == "boot");
            return "OK";
        }
        if (cmd == "protect" && n == 5) {
            const std::optional<bool> on = ParseSwitch(args[4]);
            if (!on) {
                return "ERR expected on or off";
            }
            if (!IsSafeBundleId(args[2]) || args[3].empty()) {
                return "ERR bad bundle id or path";
            }
            device->setProtected(args[2], args[3], *on);
            return "OK";
        }
        if (cmd == "escrow-fault" && n == 3) {
            const std::string& what = args[2];
            // Null means an unknown word, which is different from the None that "off" selects.
            const std::optional<EscrowFault> fault = what == "off"            ? std::optional(EscrowFault::None)
                                                     : what == "MissingValue" ? std::optional(EscrowFault::MissingValue)
                                                     : what == "EscrowLocked" ? std::optional(EscrowFault::EscrowLocked)
                                                     : what == "stuck"        ? std::optional(EscrowFault::Stuck)
                                                                              : std::nullopt;
            if (!fault) {
                return "ERR expected off, MissingValue, EscrowLocked or stuck";
            }
            device->setEscrowFault(*fault);
            return "OK";
        }
        if ((cmd == "passcode" || cmd == "jailbreak" || cmd == "disk-full" || cmd == "rename-replace" ||
             cmd == "link-stall") &&
            n == 3) {
            const std::optional<bool> on = ParseSwitch(args[2]);
            if (!on) {
                return "ERR expected on or off";
            }
            if (cmd == "passcode") {
                // The words "on" and "boot" were taken by the branch above, so what arrives here
                // is "off" or one of the other spellings.
                device->setPasscodeLocked(*on);
            } else if (cmd == "jailbreak") {
                device->setJailbroken(*on);
            } else if (cmd == "disk-full") {
                device->faults().setDiskFull(*on);
            } else if (cmd == "rename-replace") {
                device->faults().setRenameReplaces(*on);
            } else {
                {
                    // Changed under the link's lock, with the waiting threads woken after it is
                    // released so that they can take the lock and look again.
                    std::lock_guard lock(device->link().mutex);
                    device->link().stalled = *on;
                }
                device->link().stallChanged.notify_all();
            }
            return "OK";
        }
        if (cmd == "install" && n >= 3) {
            AppInfo app;
            app.bundleId = args[2];
            // Attributes start at the fourth word, and the last of two equal keys wins. The first
            // error returns before installApp, so a bad attribute installs nothing.
            for (size_t i = 3; i < n; ++i) {
                // Split at the first equals sign, so a value may contain more of them: name=a=b
                // gives the name a=b. A value with spaces needs quotes, as in name="My App".
                const size_t eq = args[i].find('=');
                if (eq == std::string::npos) {
                    return "ERR expected key=value: " + args[i];
                }
                const std::string key = args[i].substr(0, eq);
                const std::string value = args[i].substr(eq + 1);
                if (key == "name") {
                    app.displayName = value;
                } else if (key == "exec") {
                    app.executable = value;
                } else if (key == "version") {
                    app.shortVersion = value;
                } else if (key == "type") {
                    app.type = value;
                } else if (key == "sharing") {
                    const std::optional<bool> on = ParseSwitch(value);
                    if (!on) {
                        return "ERR sharing expects on or off";
                    }
                    app.fileSharing = *on;
                } else if (key == "signing") {
                    if (value != "store" && value != "developer") {
                        return "ERR signing expects store or developer";
                    }
                    app.storeSigned = value == "store";
                } else {
                    return "ERR unknown app attribute: " + key;
                }
            }
            std::string error;
            if (!device->installApp(app, error)) {
                return "ERR " + error;
            }
            // An empty identifier, given as "", can be installed as well, but there is no
            // container whose path could be returned.
            if (app.bundleId.empty()) {
                return "OK (no identifier, no container)";
            }
            return "OK " + device->containerOf(app.bundleId).value_or("").string();
        }
        if (cmd == "remove" && n == 3) {
            return device->removeApp(args[2]) ? "OK" : "ERR no such app";
        }
        if (cmd == "container" && n == 3) {
            const auto container = device->containerOf(args[2]);
            return container ? "OK " + container->string() : "ERR no such app";
        }
        if (cmd == "paths" && n == 2) {
            return Listing({"dir " + device->dir().string(),
                            "media " + device->mediaDir().string(),
                            "system " + device->systemDir().string()});
        }
        if (cmd == "name" && n == 3) {
            Plist value(plist_new_string(args[2].c_str()));
            device->setValue("", "DeviceName", value.get());
            return "OK";
        }
        if (cmd == "set-value" && n == 4) {
            std::string domain;
            std::string key = args[2];
            // The last colon separates domain from key, so "a.b:c:Key" sets Key in the domain
            // "a.b:c". Without a colon the domain is empty, the same one the name command uses.
            if (const size_t colon = key.rfind(':'); colon != std::string::npos) {
                domain = key.substr(0, colon);
                key = key.substr(colon + 1);
            }
            Plist value(plist_new_string(args[3].c_str()));
            return device->setValue(domain, key, value.get()) ? "OK" : "ERR cannot set " + args[2];
        }
        if (cmd == "afc-fail" && n == 4) {
            const auto nth = ParseNumber(args[2]);
            const auto status = ParseNumber(args[3]);
            if (!nth || !status || *nth == 0) {
                return "ERR usage: afc-fail UDID N STATUS";
            }
            device->faults().failAfcOperation(*nth, *status);
            return "OK";
        }
        if (cmd == "afc-drop" && n == 3) {
            const auto nth = ParseNumber(args[2]);
            if (!nth || *nth == 0) {
                return "ERR usage: afc-drop UDID N";
            }
            device->faults().dropAtAfcOperation(*nth);
            return "OK";
        }
        if (cmd == "afc-stall" && n == 3) {
            const auto ms = ParseNumber(args[2]);
            // At most ten minutes; the limit also guarantees that the value fits the 32 bits it is
            // cast to.
            if (!ms || *ms > 600000) {
                return "ERR usage: afc-stall UDID MILLISECONDS";
            }
            device->faults().setStallMs(static_cast<uint32_t>(*ms));
            return "OK";
        }
        if (cmd == "link-drop" && n == 3) {
            const auto bytes = ParseNumber(args[2]);
            // The field is signed because -1 stands for no drop, as faults-clear sets it. The
            // limit keeps a large number from turning negative in the cast.
            if (!bytes || *bytes > static_cast<uint64_t>(INT64_MAX)) {
                return "ERR usage: link-drop UDID BYTES";
            }
            std::lock_guard lock(device->link().mutex);
            device->link().dropAfterBytes = static_cast<int64_t>(*bytes);
            return "OK";
        }
        if (cmd == "requests" && n == 2) {
            std::lock_guard lock(device->link().mutex);
            return "OK " + std::to_string(device->link().requests);
        }
        if (cmd == "stall-at" && n == 3) {
            const auto nth = ParseNumber(args[2]);
            if (!nth) {
                return "ERR usage: stall-at UDID N";
            }
            std::lock_guard lock(device->link().mutex);
            // The client counts from now, while the link counts from its beginning, so the current
            // count is added: 5 requests so far and N = 3 give 8. Zero cancels a stall that has
            // not happened yet.
            device->link().stallAtRequest = *nth == 0 ? 0 : device->link().requests + *nth;
            return "OK";
        }
        if (cmd == "link-throttle" && n == 3) {
            // "off" and a plain 0 mean the same, and "usb2" is a ready-made rate of 37000000 bytes
            // per second.
            std::optional<uint64_t> rate = args[2] == "off" ? 0 : args[2] == "usb2" ? 37000000 : ParseNumber(args[2]);
            if (!rate) {
                return "ERR usage: link-throttle UDID BYTES_PER_SECOND|usb2|off";
            }
            device->link().throttleBytesPerSecond = *rate;
            return "OK";
        }
        if (cmd == "faults-clear" && n == 2) {
            device->faults().clear();
            {
                // The link's fields are reset together under its lock, and the notification after
                // it releases connections held by a stall. The request count is left as it is, so
                // numbers read before stay comparable.
                std::lock_guard lock(device->link().mutex);
                device->link().dropAfterBytes = -1;
                device->link().throttleBytesPerSecond = 0;
                device->link().stalled = false;
                device->link().stallAtRequest = 0;
            }
            device->link().stallChanged.notify_all();
            return "OK";
        }
    } catch (const std::exception& e) {
        // A failure in a device command, such as a file that cannot be written, becomes an error
        // reply, and the control connection stays open for the next command.
        return std::string("ERR ") + e.what();
    }
    return "ERR unknown command or wrong arguments: " + line;
}

} // namespace emu
