/*
 * Starts the emulator as a child process on a fresh temporary folder, sends it commands over a
 * Unix socket and reads its request log from that folder. start() fixes the paths, launch() forks
 * and returns once a ping is answered, and start() changes the environment after that. A positive
 * m_pid means a child still to be reaped; running(), stop() and kill() set it to -1 once they have
 * reaped it. An exit noticed by running() is kept in m_exitedOnItsOwn and m_exitStatus, from which
 * the destructor reports it.
 */
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef CORVANE_EMULATOR_PATH
#error "CORVANE_EMULATOR_PATH must name the corvane-emulator executable"
#endif

extern char** environ;

namespace corvane::test {
namespace fs = std::filesystem;

namespace {

// A backslash takes the next character with it: t, n and r become control characters, and any
// other character stands for itself. Stepping over both at once matters: two backslashes followed
// by t give one backslash and a t, not a tab. A lone backslash at the end is kept.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            const char c = field[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A file that cannot be opened reads as empty text, so a log that does not exist yet simply has no
// lines.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    return text.str();
}

} // namespace

EmulatorProcess::EmulatorProcess() : EmulatorProcess(Options{}) {}

EmulatorProcess::EmulatorProcess(const Options& options)
{
    // The destructor does not run when start() throws, so launch() has to reap or stop its child
    // before it throws.
    start(options);
}

EmulatorProcess::~EmulatorProcess()
{
    // An emulator that crashed, or that a sanitizer stopped with a report, fails the test that ran it.
    if (m_pid > 0 || m_exitedOnItsOwn) {
        // running() has already reaped a child that ended on its own, so the stored status is used
        // and stop() is not called. An exit that running() did not see is collected by stop()
        // here. After kill() or an earlier stop() of a running child, this block is skipped.
        const bool own = m_exitedOnItsOwn;
        const int status = own ? m_exitStatus : stop();
        if (own || status != 0) {
            const std::string output = ReadText(m_root / "emulator.out");
            // At most the last 20000 bytes are shown: 25000 bytes of output start at offset 5000,
            // shorter output is printed whole.
            ADD_FAILURE() << "corvane-emulator " << (own ? "ended during the test" : "did not stop cleanly")
                          << " (exit status " << status << "); its output:\n"
                          << output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // folder goes last because emulator.out is read from it above.
    std::error_code ec;
    fs::remove_all(m_root, ec);
    if (m_setEnv) {
        // A variable that was unset is removed again, not set to an empty string, since getenv
        // tells the two apart.
        if (m_hadEnv) {
            ::setenv("USBMUXD_SOCKET_ADDRESS", m_previousEnv.c_str(), 1);
        } else {
            ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        }
        if (m_hadRuntime) {
            ::setenv("XDG_RUNTIME_DIR", m_previousRuntime.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
}

void EmulatorProcess::start(const Options& options)
{
    // A pulled cable makes a client write to a closed socket: that must be an error, not the end of the
    // test process.
    ::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    // The length limit keeps the socket paths within sun_path, 108 bytes on Linux: at most 59 for
    // TMPDIR, 19 for the folder name and 13 for "/control.sock" make 91. mkdtemp then replaces the
    // X characters in place.
    std::string pattern = std::string(tmp && *tmp && std::strlen(tmp) < 60 ? tmp : "/tmp") + "/corvane-emu-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_root = pattern;
    m_socket = (m_root / "usbmuxd.sock").string();
    m_controlSocket = (m_root / "control.sock").string();
    m_address = "UNIX:" + m_socket;
    m_options = options;
    // This comes before the environment changes: if it throws, no destructor would restore them.
    launch(false);
    if (options.setEnvironment) {
        const char* previous = std::getenv("USBMUXD_SOCKET_ADDRESS");
        m_hadEnv = previous != nullptr;
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        m_previousEnv = previous ? previous : "";
        ::setenv("USBMUXD_SOCKET_ADDRESS", m_address.c_str(), 1);
        // The program's locks (one operation per game and device) are keyed on the device's UDID, which every
        // emulator shares: each test gets a runtime folder of its own, so that tests running at once never meet.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = runtime != nullptr;
        m_previousRuntime = runtime ? runtime : "";
        const fs::path runtimeDir = m_root / "runtime";
        fs::create_directories(runtimeDir);
        // create_directories follows the umask, so the owner-only mode expected of a runtime
        // folder is set explicitly.
        fs::permissions(runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        m_setEnv = true;
    }
}

// With append false emulator.out starts empty; with append true, as restart() uses it, the earlier
// output stays in front of the new.
void EmulatorProcess::launch(bool append)
{
    // Arguments and environment are prepared before fork: the child only calls async-signal-safe code.
    std::vector<std::string> args = {
        CORVANE_EMULATOR_PATH, "--root", m_root.string(), "--socket", m_socket, "--control", m_controlSocket};
    if (m_options.plainSessions) {
        args.push_back("--plain");
    }
    if (!m_options.defaultDevice) {
        args.push_back("--no-default-device");
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // 27 is the length of the name with its "=". The inherited entry is dropped, so the child
        // sees the compiled-in value or none.
        if (std::strncmp(*e, "CORVANE_EMULATOR_KEY_CACHE=", 27) != 0) {
            env.push_back(*e);
        }
    }
#ifdef CORVANE_EMULATOR_KEY_CACHE
    env.push_back(std::string("CORVANE_EMULATOR_KEY_CACHE=") + CORVANE_EMULATOR_KEY_CACHE);
#endif
    // These pointers refer to the strings in args and env, so both vectors must be complete by
    // now: a later push_back could move the strings.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string outPath = (m_root / "emulator.out").string();
    const pid_t parent = ::getpid();

    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that ends after prctl. One that ended before it shows
        // here as a changed parent pid, and the child leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Both output streams share this one open file and its offset, so they do not overwrite
        // each other.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the ping, so that an emulator that dies early, or a failed execve (status
        // 127), is reported at once instead of after 60 seconds.
        if (!running()) {
            const std::string output = ReadText(outPath);
            // The exception reports this exit. After a failed restart() the object lives on, and
            // its destructor would otherwise report it again.
            m_exitedOnItsOwn = false;
            throw std::runtime_error("corvane-emulator exited at start: " + output);
        }
        if (control("ping") == "OK pong") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop ends on an answer or on the deadline; one more ping tells which.
    if (control("ping") != "OK pong") {
        stop();
        throw std::runtime_error("corvane-emulator did not answer within 60 s: " + ReadText(outPath));
    }
}

void EmulatorProcess::kill()
{
    // The guard matters: kill() with pid -1 would signal every process this user may signal.
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_exitedOnItsOwn = false;
}

void EmulatorProcess::restart()
{
    kill();
    m_exitedOnItsOwn = false; // one that ended on its own before has been reported by running()'s caller
    launch(true);
}

bool EmulatorProcess::running() const
{
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended. A child can be reaped
    // once, so its status must be stored now.
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // Reaped here: remember that it is gone, and how it ended.
        auto* self = const_cast<EmulatorProcess*>(this);
        self->m_pid = -1;
        self->m_exitedOnItsOwn = true;
        self->m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return r == 0;
}

int EmulatorProcess::stop()
{
    if (m_pid <= 0) {
        // Nothing is left to stop: the stored status if running() saw the exit, otherwise -1, also
        // on a second call after a clean stop.
        return m_exitedOnItsOwn ? m_exitStatus : -1;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return -1;
}

// Opens one connection per command. Failures come back as "ERR" text, not exceptions, which lets
// launch() poll with ping while the socket is not there yet.
std::string EmulatorProcess::control(const std::string& command) const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "ERR control channel: socket";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is left out of the copy, so the path stays terminated.
    std::strncpy(addr.sun_path, m_controlSocket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "ERR control channel: connect";
    }
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return "ERR control channel: send";
    }
    std::string reply;
    size_t expectedLines = 1;
    size_t lines = 0;
    static const std::regex listingHeader("^OK ([0-9]+) lines$");
    char buffer[4096];
    while (lines < expectedLines) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            reply += buffer[i];
            if (buffer[i] != '\n') {
                continue;
            }
            ++lines;
            // recv may split the reply anywhere, so the header is examined when its newline
            // arrives. "OK 3 lines" raises expectedLines from 1 to 4; "OK pong" leaves it at 1.
            if (lines == 1) {
                std::smatch match;
                const std::string first = reply.substr(0, reply.size() - 1);
                if (std::regex_match(first, match, listingHeader)) {
                    expectedLines += std::stoul(match[1].str());
                }
            }
        }
    }
    ::close(fd);
    // A listing cut short becomes an error, not a shorter list.
    if (lines < expectedLines) {
        return "ERR control channel: closed";
    }
    if (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    return reply;
}

bool EmulatorProcess::ok(const std::string& command) const
{
    // rfind with position 0 tests the start of the reply and nothing further on.
    return control(command).rfind("OK", 0) == 0;
}

std::vector<std::string> EmulatorProcess::listing(const std::string& command) const
{
    const std::string reply = control(command);
    std::vector<std::string> out;
    if (reply.rfind("OK", 0) != 0) {
        return out;
    }
    std::istringstream in(reply);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

fs::path EmulatorProcess::mediaDir(const std::string& udid) const
{
    for (const std::string& line : listing("paths " + (udid.empty() ? DefaultUdid() : udid))) {
        if (line.rfind("media ", 0) == 0) {
            // 6 is the length of "media "; the rest is taken whole, so spaces in the path survive.
            return line.substr(6);
        }
    }
    return {};
}

fs::path EmulatorProcess::systemDir(const std::string& udid) const
{
    for (const std::string& line : listing("paths " + (udid.empty() ? DefaultUdid() : udid))) {
        if (line.rfind("system ", 0) == 0) {
            return line.substr(7);
        }
    }
    return {};
}

fs::path EmulatorProcess::containerDir(const std::string& bundleId, const std::string& udid) const
{
    const std::string reply = control("container " + (udid.empty() ? DefaultUdid() : udid) + " " + bundleId);
    return reply.rfind("OK ", 0) == 0 ? fs::path(reply.substr(3)) : fs::path();
}

// Reads the file, not the control channel, so it works after stop() or kill() too, until the
// destructor removes the folder.
std::vector<std::string> EmulatorProcess::logLines() const
{
    std::vector<std::string> out;
    std::istringstream in(ReadText(m_root / "requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::vector<EmulatorLogRecord> EmulatorProcess::log() const
{
    std::vector<EmulatorLogRecord> out;
    for (const std::string& line : logLines()) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // Splitting comes before unescaping, so an escaped tab inside a path does not start a
            // new field.
            fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        // Short lines are padded with empty fields and extra ones dropped, so the indexes below
        // exist.
        fields.resize(5);
        out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return out;
}

bool EmulatorProcess::logContains(const std::string& service,
                                  const std::string& operation,
                                  const std::string& path,
                                  const std::string& result) const
{
    for (const EmulatorLogRecord& record : log()) {
        // One record must meet all the given conditions, by exact comparison; its device is not
        // looked at.
        if ((service.empty() || record.service == service) && (operation.empty() || record.operation == operation) &&
            (path.empty() || record.path == path) && (result.empty() || record.result == result)) {
            return true;
        }
    }
    return false;
}

std::vector<EmulatorLogRecord> EmulatorProcess::requestRecordsSince(std::size_t mark, const std::string& udid) const
{
    const std::string device = udid.empty() ? DefaultUdid() : udid;
    const std::vector<EmulatorLogRecord> records = log();
    std::vector<EmulatorLogRecord> out;
    // log() yields one record per line, so a line count from logMark() is an index here. A mark
    // past the end gives an empty result.
    for (std::size_t i = mark; i < records.size(); ++i) {
        const EmulatorLogRecord& record = records[i];
        if (record.device == device && record.service != "usbmuxd" && record.operation != "(connect)") {
            out.push_back(record);
        }
    }
    return out;
}

int EmulatorProcess::requestsSince(std::size_t mark, const std::string& udid) const
{
    return static_cast<int>(requestRecordsSince(mark, udid).size());
}

} // namespace corvane::test
