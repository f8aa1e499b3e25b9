/*
 * Serves one AFC connection against a folder on the host. Each turn of the loop reads a packet
 * header, lets the fault settings drop or fail the request, reads the arguments and hands them to
 * a handler, which sends one reply. Paths pass through the resolver before they reach a system
 * call, and opened files live in a handle table until they are closed or the session ends. The
 * current header, the count of unread payload bytes and the log subject are shared by the
 * handlers. A request's payload must be consumed before its reply, or the next header would be
 * read from the middle of it.
 */
#include "emulator/services/AfcSession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace emu::afc {

namespace {

// Text up to the first NUL (clients may or may not end strings with one) from offset on.
std::string_view StringArg(const std::string& args, size_t offset)
{
    // A missing argument becomes an empty path, which the resolver takes as the root itself.
    if (offset >= args.size()) {
        return {};
    }
    // The result is a view into args, so args has to outlive it. For "a", NUL, "b", offset 0 gives
    // "a" and offset 2 gives "b", with or without a final NUL.
    std::string_view rest(args.data() + offset, args.size() - offset);
    size_t nul = rest.find('\0');
    return nul == std::string_view::npos ? rest : rest.substr(0, nul);
}

// Gives the file type as the text sent for st_ifmt. Anything not listed is reported as a regular
// file.
const char* FormatName(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "S_IFDIR";
    case S_IFLNK:
        return "S_IFLNK";
    case S_IFCHR:
        return "S_IFCHR";
    case S_IFBLK:
        return "S_IFBLK";
    case S_IFIFO:
        return "S_IFIFO";
    case S_IFSOCK:
        return "S_IFSOCK";
    default:
        return "S_IFREG";
    }
}

// Appends key and value, each ended by a NUL, the form in which info replies list their entries.
// "st_size" with "5" adds 7 + 1 + 1 + 1 = 10 bytes.
void AddPair(std::string& out, std::string_view key, const std::string& value)
{
    out.append(key);
    out.push_back('\0');
    out.append(value);
    out.push_back('\0');
}

// Joins both parts into one count: 2 s and 5 ns give 2000000005. handleSetModTime does the reverse
// split.
uint64_t Nanoseconds(int64_t sec, int64_t nsec)
{
    return static_cast<uint64_t>(sec) * 1000000000ull + static_cast<uint64_t>(nsec);
}

// Tests by exclusion, which is enough because handleOpen refuses mode values other than the six it
// knows, so no other value gets into the handle table.
bool Readable(uint64_t m)
{
    return m != mode::WriteOnly && m != mode::Append;
}

bool Writable(uint64_t m)
{
    return m != mode::ReadOnly;
}

// Reads up to size bytes at the file position; fewer only at the end of the file.
ssize_t ReadFull(int fd, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // An error after some bytes is not reported as one: the caller gets the short count.
            // Only an error before the first byte yields -1 with errno set.
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Writes all of data, going on after partial writes and interruptions. Returns 0 or an errno
// value, not -1, so the caller can map it even after other calls have changed errno.
int WriteFull(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing without an error is turned into EIO; repeating it could
            // loop for ever.
            return n < 0 ? errno : EIO;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

std::string OperationName(uint64_t operation)
{
    switch (operation) {
    case op::Status:
        return "Status";
    case op::Data:
        return "Data";
    case op::ReadDir:
        return "ReadDir";
    case op::Truncate:
        return "Truncate";
    case op::RemovePath:
        return "RemovePath";
    case op::MakeDir:
        return "MakeDir";
    case op::GetFileInfo:
        return "GetFileInfo";
    case op::GetDevInfo:
        return "GetDevInfo";
    case op::FileOpen:
        return "FileOpen";
    case op::FileRead:
        return "FileRead";
    case op::FileWrite:
        return "FileWrite";
    case op::FileSeek:
        return "FileSeek";
    case op::FileTell:
        return "FileTell";
    case op::FileClose:
        return "FileClose";
    case op::FileSetSize:
        return "FileSetSize";
    case op::RenamePath:
        return "RenamePath";
    case op::FileLock:
        return "FileLock";
    case op::SetFileModTime:
        return "SetFileModTime";
    case op::RemovePathAndContents:
        return "RemovePathAndContents";
    default: {
        char text[32];
        // The longest result is "op 0x" with 16 hex digits and the NUL, 22 bytes. Codes used only
        // in replies end up here as well: FileOpenResult would read "op 0xe".
        std::snprintf(text, sizeof text, "op 0x%llx", static_cast<unsigned long long>(operation));
        return text;
    }
    }
}

// The resolver makes the root canonical once, at this point. If the folder does not exist yet,
// path requests of this session answer ObjectNotFound even when it is created later.
AfcSession::AfcSession(Channel& channel,
                       const std::filesystem::path& root,
                       ServiceContext& context,
                       std::string service,
                       std::string confinedTo)
    : m_channel(channel), m_paths(root, std::move(confinedTo)), m_context(context), m_service(std::move(service))
{}

// Closes the files the client left open. This also releases the flock locks held through them.
AfcSession::~AfcSession()
{
    for (auto& [handle, file] : m_files) {
        ::close(file.fd);
    }
}

// Requests are carried out strictly one after the other, which is why the handlers can share the
// transfer buffer and the current header.
void AfcSession::run()
{
    while (serveOne()) {
    }
}

// Serves one request. The result tells whether the connection can go on, not whether the operation
// succeeded: a request answered with an error status still returns true.
bool AfcSession::serveOne()
{
    uint8_t raw[kHeaderSize];
    if (!m_channel.readExact(raw, sizeof raw)) {
        return false;
    }
    // Without this, a request that names no path would be logged with the path of the one before.
    m_logSubject.clear();
    HeaderCheck check = ParseHeader(raw, m_request);
    if (check == HeaderCheck::BadMagic) {
        // ParseHeader leaves m_request untouched on a bad magic, so the log line would otherwise
        // name the previous request's operation.
        m_request.operation = 0;
        log("bad magic, connection closed");
        m_channel.close();
        return false;
    }
    // The length check comes first: only when thisLength is at least the header size can the
    // subtraction not wrap. The upper limit keeps an announced length from deciding how much
    // memory args takes.
    if (check == HeaderCheck::BadLength || m_request.thisLength - kHeaderSize > kMaxHeaderData) {
        // The next packet's start is unknown: answer and end the connection.
        replyStatus(status::OpHeaderInvalid);
        m_channel.close();
        return false;
    }
    // ParseHeader has made sure that entireLength is not below thisLength. A packet with
    // entireLength 140 and thisLength 48 has 8 bytes of arguments and 92 of payload.
    m_payload = m_request.entireLength - m_request.thisLength;

    uint64_t injected = 0;
    // Asked once per accepted header, since the fault settings count operations. A context without
    // fault settings lets each request proceed.
    ServiceFaults::Action action =
        m_context.faults ? m_context.faults->nextAfcOperation(injected) : ServiceFaults::Action::Proceed;
    if (action == ServiceFaults::Action::Drop) {
        log("dropped");
        m_channel.close();
        return false;
    }
    std::string args(m_request.thisLength - kHeaderSize, '\0');
    if (!args.empty() && !m_channel.readExact(args.data(), args.size())) {
        return false;
    }
    if (action == ServiceFaults::Action::Fail) {
        // The injected failure takes the place of the operation, but arguments and payload are
        // still read so that the next request starts at its own header.
        return drain(m_payload) && replyStatus(injected);
    }
    return dispatch(args);
}

// Chooses the handler. A write is split off first because it streams its payload to the file
// itself.
bool AfcSession::dispatch(const std::string& args)
{
    if (m_request.operation == op::FileWrite) {
        return handleWrite(args);
    }
    // Only writes carry a payload; any other is read and ignored.
    if (!drain(m_payload)) {
        return false;
    }
    // Arguments and payload are both consumed by now, so a handler can answer at any point, and an
    // unknown operation costs only an error reply.
    switch (m_request.operation) {
    case op::ReadDir:
        return handleReadDir(StringArg(args, 0));
    case op::GetFileInfo:
        return handleFileInfo(StringArg(args, 0));
    case op::GetDevInfo:
        return handleDevInfo();
    case op::MakeDir:
        return handleMakeDir(StringArg(args, 0));
    case op::RemovePath:
        return handleRemove(StringArg(args, 0), false);
    case op::RemovePathAndContents:
        return handleRemove(StringArg(args, 0), true);
    case op::RenamePath:
        return handleRename(args);
    case op::Truncate:
        return handleTruncate(args);
    case op::SetFileModTime:
        return handleSetModTime(args);
    case op::FileOpen:
        return handleOpen(args);
    case op::FileRead:
        return handleRead(args);
    case op::FileSeek:
        return handleSeek(args);
    case op::FileTell:
        return handleTell(args);
    case op::FileSetSize:
        return handleSetSize(args);
    case op::FileLock:
        return handleLock(args);
    case op::FileClose:
        return handleClose(args);
    default:
        return replyStatus(status::OpNotSupported);
    }
}

// Notes the path as the client wrote it before resolving, so that a refused path shows up in the
// log too.
uint64_t AfcSession::resolve(std::string_view clientPath, bool followLast, std::string& out, bool& atRoot)
{
    m_logSubject.assign(clientPath);
    return m_paths.resolve(clientPath, followLast, out, atRoot);
}

// Tells whether growing one file from oldSize to newSize has to be refused. Shrinking or rewriting
// existing bytes passes even with the disk set to full: writing the first 100 bytes of a 4096-byte
// file gives a newSize of 100.
bool AfcSession::wouldExceedDisk(uint64_t oldSize, uint64_t newSize) const
{
    if (newSize <= oldSize) {
        return false;
    }
    return (m_context.faults && m_context.faults->diskFull()) || newSize > m_context.diskTotalBytes;
}

bool AfcSession::handleReadDir(std::string_view clientPath)
{
    std::string path;
    bool atRoot = false;
    if (uint64_t st = resolve(clientPath, true, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    // The resolver has already followed a link in the last component, so O_NOFOLLOW only meets one
    // put there since. A regular file fails with ENOTDIR, which is answered as ObjectNotFound.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    // The listing is read straight into a buffer on the stack (a directory stream allocates a large one).
    std::vector<std::string> names;
    // The entries are read in place through a dirent64 pointer, hence the alignment of the buffer.
    alignas(dirent64) char listing[8192];
    for (;;) {
        const ssize_t n = ::getdents64(fd, listing, sizeof listing);
        if (n <= 0) {
            break; // the end, or a failure that ends the listing as a directory stream's would
        }
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(listing + offset);
            std::string_view name(entry->d_name);
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
            // Records vary in length with the name; d_reclen includes the padding up to the next
            // one.
            offset += entry->d_reclen;
        }
    }
    ::close(fd);
    // The kernel returns names in no useful order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    // The explicit length is needed because the literal contains NULs. The two dot entries were
    // skipped above and are put in front here, as a name such as "!a" would sort before them. A
    // folder holding a and b gives 5 + 2 + 2 = 9 bytes.
    std::string data(".\0..\0", 5);
    for (const auto& name : names) {
        data.append(name);
        data.push_back('\0');
    }
    return replyData(data);
}

bool AfcSession::handleFileInfo(std::string_view clientPath)
{
    std::string path;
    bool atRoot = false;
    // The last component is not followed: a link is described as a link, even when its target is
    // missing.
    if (uint64_t st = resolve(clientPath, false, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    struct statx sx
    {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    uint64_t mtime = Nanoseconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every file system records a creation time. The mask says whether stx_btime was filled
    // in; if not, the modification time stands in for it.
    uint64_t birth = (sx.stx_mask & STATX_BTIME) ? Nanoseconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : mtime;
    std::string data;
    AddPair(data, "st_size", std::to_string(sx.stx_size));
    AddPair(data, "st_blocks", std::to_string(sx.stx_blocks));
    AddPair(data, "st_nlink", std::to_string(sx.stx_nlink));
    AddPair(data, "st_ifmt", FormatName(sx.stx_mode));
    AddPair(data, "st_mtime", std::to_string(mtime));
    AddPair(data, "st_birthtime", std::to_string(birth));
    if (S_ISLNK(sx.stx_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        // readlink adds no NUL, so its return value is the only measure of the text. A failure
        // leaves an empty target rather than failing the whole reply.
        target.resize(n > 0 ? static_cast<size_t>(n) : 0);
        AddPair(data, "LinkTarget", target);
    }
    return replyData(data);
}

bool AfcSession::handleDevInfo()
{
    uint64_t total = m_context.diskTotalBytes;
    uint64_t freeBytes = total;
    uint64_t blockSize = 4096;
    struct statvfs vfs
    {};
    if (!m_paths.root().empty() && ::statvfs(m_paths.root().c_str(), &vfs) == 0) {
        // f_bavail counts units of f_frsize: 1000 units of 4096 are 4096000 bytes. The cap keeps a
        // host disk larger than the emulated one from reporting more free space than the total.
        freeBytes = std::min<uint64_t>(total, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
    }
    // Comes last so that it overrides the host's figure.
    if (m_context.faults && m_context.faults->diskFull()) {
        freeBytes = 0;
    }
    std::string data;
    AddPair(data, "Model", m_context.productType);
    AddPair(data, "FSTotalBytes", std::to_string(total));
    AddPair(data, "FSFreeBytes", std::to_string(freeBytes));
    AddPair(data, "FSBlockSize", std::to_string(blockSize));
    return replyData(data);
}

bool AfcSession::handleMakeDir(std::string_view clientPath)
{
    std::string path;
    bool atRoot = false;
    if (uint64_t st = resolve(clientPath, true, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    // Like "mkdir -p": every missing folder on the way is made; an existing folder is fine. The resolved path is
    // the root followed by its components; each folder's path is the root's text grown one component at a time.
    const std::string& rootText = m_paths.root().native();
    const std::string& full = path;
    std::string current = rootText;
    current.reserve(full.size());
    // With root /r and path /r/a/b this creates /r/a and then /r/a/b. For the root itself the loop
    // body does not run and the answer is Success. Folders made before a failure stay.
    for (size_t start = rootText.size(); start < full.size();) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) {
            end = full.size();
        }
        if (end == start) {
            ++start;
            continue;
        }
        // Only a root that itself ends in a slash, "/", needs no separator here.
        if (current.empty() || current.back() != '/') {
            current += '/';
        }
        current.append(full, start, end - start);
        start = end;
        if (::mkdir(current.c_str(), 0755) == 0) {
            continue;
        }
        // Kept because the lstat below may overwrite errno.
        int error = errno;
        struct stat st
        {};
        // EEXIST alone does not tell a folder from a file. A folder lets the walk go on; anything
        // else in the way ends it. lstat is used so that a link is not mistaken for the folder it
        // points to.
        if (error == EEXIST && ::lstat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                continue;
            }
            return replyStatus(status::ObjectExists);
        }
        return replyStatus(StatusFromErrno(error));
    }
    return replyStatus(status::Success);
}

bool AfcSession::handleRemove(std::string_view clientPath, bool withContents)
{
    std::string path;
    bool atRoot = false;
    // The last component is not followed, so removing a link leaves its target alone.
    if (uint64_t st = resolve(clientPath, false, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    // atRoot is also set for the folder a confined session is limited to, which therefore cannot
    // be removed either.
    if (atRoot || protectionDenies(path)) {
        return replyStatus(status::PermDenied);
    }
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    if (withContents && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        // The error code form reports failures without throwing. Part of the contents may be gone
        // when it fails.
        std::filesystem::remove_all(path, ec); // does not follow links
        return replyStatus(ec ? StatusFromErrno(ec.value()) : status::Success);
    }
    // A folder that still has entries makes rmdir fail with ENOTEMPTY, which is answered as
    // UnknownError.
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return replyStatus(rc == 0 ? status::Success : StatusFromErrno(errno));
}

bool AfcSession::handleRename(const std::string& args)
{
    std::string_view from = StringArg(args, 0);
    // Skips the first path and its NUL. A lone "a" without a NUL gives second = 2 for a size of 1
    // and is refused. With the NUL the size is 2, the target is empty and so names the root, which
    // the check further down refuses.
    size_t second = from.size() + 1;
    if (second > args.size()) {
        m_logSubject.assign(from);
        return replyStatus(status::InvalidArg);
    }
    std::string_view to = StringArg(args, second);
    std::string fromPath, toPath;
    bool fromRoot = false, toRoot = false;
    // Calls the resolver directly because resolve() would log just one path; the subject set below
    // names both.
    uint64_t st = m_paths.resolve(from, false, fromPath, fromRoot);
    if (st == status::Success) {
        st = m_paths.resolve(to, false, toPath, toRoot);
    }
    m_logSubject = std::string(from) + " -> " + std::string(to);
    if (st != status::Success) {
        return replyStatus(st);
    }
    if (fromRoot || toRoot || protectionDenies(fromPath) || protectionDenies(toPath)) {
        return replyStatus(status::PermDenied);
    }
    if (m_context.faults && !m_context.faults->renameReplaces()) {
        // A device that keeps an existing target answers as for EEXIST. The source must exist first, so a
        // missing source still answers ObjectNotFound.
        struct stat st
        {};
        if (::lstat(fromPath.c_str(), &st) != 0) {
            return replyStatus(StatusFromErrno(errno));
        }
        if (::lstat(toPath.c_str(), &st) == 0) {
            return replyStatus(status::ObjectExists);
        }
    }
    if (::rename(fromPath.c_str(), toPath.c_str()) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyStatus(status::Success);
}

bool AfcSession::handleTruncate(const std::string& args)
{
    if (args.size() < 8) {
        return replyStatus(status::InvalidArg);
    }
    // The arguments are an 8-byte little-endian size followed by the path. The file is opened
    // without O_CREAT, so a missing one answers ObjectNotFound.
    uint64_t size = ReadLe64(args.data());
    std::string path;
    bool atRoot = false;
    if (uint64_t st = resolve(StringArg(args, 8), true, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); // a FIFO must not block
    if (fd < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    struct stat st
    {};
    // The outcome is collected instead of returned at once, so that one close serves all branches
    // and cannot disturb errno before it is mapped.
    uint64_t result = status::Success;
    if (::fstat(fd, &st) != 0) {
        result = StatusFromErrno(errno);
    } else if (wouldExceedDisk(static_cast<uint64_t>(st.st_size), size)) {
        result = status::NoSpaceLeft;
    } else if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        result = StatusFromErrno(errno);
    }
    ::close(fd);
    return replyStatus(result);
}

bool AfcSession::handleSetModTime(const std::string& args)
{
    if (args.size() < 8) {
        return replyStatus(status::InvalidArg);
    }
    uint64_t ns = ReadLe64(args.data());
    std::string path;
    bool atRoot = false;
    if (uint64_t st = resolve(StringArg(args, 8), true, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Entry 0 is the access time, which the request does not carry; UTIME_OMIT leaves it as it is.
    times[0].tv_nsec = UTIME_OMIT;
    // 1500000000 splits into 1 s and 500000000 ns. The remainder stays below one second, as
    // utimensat requires.
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000ull);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000ull);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyStatus(status::Success);
}

// Without a callback nothing is denied. It is asked again for each operation rather than
// remembered with the handle, so a file opened earlier can become unreadable when the device
// locks.
bool AfcSession::protectionDenies(const std::string& hostPath) const
{
    return m_context.protectionDenies && m_context.protectionDenies(std::filesystem::path(hostPath));
}

bool AfcSession::handleOpen(const std::string& args)
{
    if (args.size() < 8) {
        return replyStatus(status::InvalidArg);
    }
    uint64_t openMode = ReadLe64(args.data());
    std::string path;
    bool atRoot = false;
    if (uint64_t st = resolve(StringArg(args, 8), true, path, atRoot); st != status::Success) {
        return replyStatus(st);
    }
    int flags = 0;
    switch (openMode) {
    case mode::ReadOnly:
        flags = O_RDONLY;
        break;
    case mode::ReadWrite:
        flags = O_RDWR | O_CREAT;
        break;
    case mode::WriteOnly:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case mode::WriteRead:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    case mode::Append:
        flags = O_WRONLY | O_APPEND | O_CREAT;
        break;
    case mode::ReadAppend:
        flags = O_RDWR | O_APPEND | O_CREAT;
        break;
    default:
        // An unknown mode is refused before open(), so it neither creates nor truncates anything.
        return replyStatus(status::InvalidArg);
    }
    if (m_files.size() >= kMaxHandles) {
        return replyStatus(status::NoResources);
    }
    if (atRoot) {
        return replyStatus(status::ObjectIsDir);
    }
    // Has to precede open(), because O_TRUNC empties the file as part of opening it.
    if (protectionDenies(path)) {
        return replyStatus(status::PermDenied);
    }
    // O_NONBLOCK keeps a FIFO without a peer from hanging the session before its type can be
    // checked.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A folder opened read-only gets this far, since open() succeeds on it. If fstat failed,
        // st is still zeroed and the answer is PermDenied.
        return replyStatus(S_ISDIR(st.st_mode) ? status::ObjectIsDir : status::PermDenied);
    }
    ::fcntl(fd, F_SETFL, flags & O_APPEND); // back to blocking I/O, keeping append
    // Numbers go up and are not given out again after a close, so a stale handle does not reach a
    // newer file.
    uint64_t handle = m_nextHandle++;
    // The client path is kept for the log, the host path for the protection check on later reads
    // and writes.
    m_files[handle] = OpenFile{fd, openMode, std::string(StringArg(args, 8)), path};
    return replyValue(op::FileOpenResult, handle);
}

// Looks up the handle in the first 8 argument bytes and makes its path the log subject. Returns
// null for short arguments or an unknown handle. The pointer refers into m_files and must not be
// used after the entry is erased.
AfcSession::OpenFile* AfcSession::findHandle(const std::string& args)
{
    if (args.size() < 8) {
        return nullptr;
    }
    uint64_t handle = ReadLe64(args.data());
    auto it = m_files.find(handle);
    if (it == m_files.end()) {
        m_logSubject = "handle " + std::to_string(handle);
        return nullptr;
    }
    m_logSubject = it->second.clientPath;
    return &it->second;
}

bool AfcSession::handleRead(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file || args.size() < 16) {
        return replyStatus(status::InvalidArg);
    }
    if (!Readable(file->mode)) {
        return replyStatus(status::InvalidArg);
    }
    if (protectionDenies(file->hostPath)) {
        return replyStatus(status::PermDenied); // the device locked while the file was open
    }
    uint64_t wanted = ReadLe64(args.data() + 8);
    struct stat st
    {};
    off_t pos = ::lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0 || ::fstat(file->fd, &st) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    // A position beyond the end leaves nothing to read. With 10 bytes, position 8 and 100 wanted,
    // the total is 2. At the end of the file the reply is a Data packet without payload, not an
    // error status.
    uint64_t available = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
    uint64_t total = std::min(wanted, available);

    // The first piece is read before the header goes out, so a file that shrank meanwhile still gets an
    // exact reply. Later pieces follow the header as they are read.
    size_t first = static_cast<size_t>(std::min<uint64_t>(total, kChunk));
    // Leaves room for the header in front, so that header and first piece go out in one write.
    char* buf = buffer(kHeaderSize + first);
    ssize_t got = ReadFull(file->fd, buf + kHeaderSize, first);
    if (got < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    if (static_cast<size_t>(got) < first) {
        // No header has been sent yet, so the announced length can still be corrected. It then
        // equals what was read and the loop below does not run.
        total = static_cast<uint64_t>(got);
    }
    stall();
    log("0");
    // The data counts as payload, so thisLength covers the header alone while entireLength
    // includes all pieces still to come.
    EncodeHeader(buf, PacketHeader{kHeaderSize + total, kHeaderSize, m_request.packetNum, op::Data});
    if (!m_channel.writeAll(buf, kHeaderSize + static_cast<size_t>(got))) {
        return false;
    }
    uint64_t left = total - static_cast<uint64_t>(got);
    while (left > 0) {
        // Later pieces start at the front of the buffer. There are any left only when the first
        // piece was a full kChunk, so the buffer is large enough.
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (ReadFull(file->fd, buf, piece) != static_cast<ssize_t>(piece) || !m_channel.writeAll(buf, piece)) {
            // The promised length cannot be kept: the only honest end is to close.
            m_channel.close();
            return false;
        }
        left -= piece;
    }
    return true;
}

bool AfcSession::handleWrite(const std::string& args)
{
    OpenFile* file = findHandle(args);
    uint64_t length = m_payload;
    uint64_t result = status::Success;
    struct stat st
    {};
    // Everything that can be known beforehand is checked before the payload is read, so a refused
    // write changes nothing in the file.
    if (!file) {
        result = status::InvalidArg;
    } else if (!Writable(file->mode)) {
        result = status::InvalidArg;
    } else if (protectionDenies(file->hostPath)) {
        result = status::PermDenied;
    } else if (::fstat(file->fd, &st) != 0) {
        result = StatusFromErrno(errno);
    } else {
        // In the append modes the bytes go to the end of the file wherever the position stands, so
        // the resulting size is counted from there.
        off_t pos = (file->mode == mode::Append || file->mode == mode::ReadAppend) ? st.st_size
                                                                                   : ::lseek(file->fd, 0, SEEK_CUR);
        if (pos < 0) {
            // The first test rules out a wrap of the sum that the second one uses.
            result = StatusFromErrno(errno);
        } else if (length > UINT64_MAX - static_cast<uint64_t>(pos) ||
                   wouldExceedDisk(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(pos) + length)) {
            result = status::NoSpaceLeft;
        }
    }
    // The payload goes to the file piece by piece as it arrives; after a failure the rest is read and
    // dropped so that the connection stays in step.
    if (result != status::Success) {
        return drain(m_payload) && replyStatus(result);
    }
    // A write without payload needs no buffer: the loop is skipped and the reply is Success.
    char* buf = length > 0 ? buffer(static_cast<size_t>(std::min<uint64_t>(length, kChunk))) : nullptr;
    while (m_payload > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(m_payload, kChunk));
        if (!m_channel.readExact(buf, piece)) {
            return false;
        }
        m_payload -= piece;
        // Once a piece has failed, the remaining ones are read but not written. Pieces written
        // before the failure stay in the file.
        if (result == status::Success) {
            if (int error = WriteFull(file->fd, buf, piece); error != 0) {
                result = StatusFromErrno(error);
            }
        }
    }
    return replyStatus(result);
}

bool AfcSession::handleSeek(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file || args.size() < 24) {
        return replyStatus(status::InvalidArg);
    }
    uint64_t whence = ReadLe64(args.data() + 8);
    // The offset is signed although it travels as an unsigned number. With whence 2 and offset -10
    // a 100-byte file ends up at position 90. A result before the start of the file fails with
    // EINVAL, answered as InvalidArg.
    auto offset = static_cast<int64_t>(ReadLe64(args.data() + 16));
    int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (how < 0) {
        return replyStatus(status::InvalidArg);
    }
    if (::lseek(file->fd, static_cast<off_t>(offset), how) < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyStatus(status::Success);
}

bool AfcSession::handleTell(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file) {
        return replyStatus(status::InvalidArg);
    }
    // Moving by 0 from the current position reports it without changing it.
    off_t pos = ::lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyValue(op::FileTellResult, static_cast<uint64_t>(pos));
}

bool AfcSession::handleSetSize(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file || args.size() < 16) {
        return replyStatus(status::InvalidArg);
    }
    uint64_t size = ReadLe64(args.data() + 8);
    struct stat st
    {};
    // Refused here rather than left to ftruncate, so a handle opened for reading answers
    // InvalidArg like other misuse of a handle.
    if (!Writable(file->mode)) {
        return replyStatus(status::InvalidArg);
    }
    if (::fstat(file->fd, &st) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    if (wouldExceedDisk(static_cast<uint64_t>(st.st_size), size)) {
        return replyStatus(status::NoSpaceLeft);
    }
    // The file position does not move. Growing the file fills the new part with zeros.
    if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyStatus(status::Success);
}

bool AfcSession::handleLock(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file || args.size() < 16) {
        return replyStatus(status::InvalidArg);
    }
    uint64_t operation = ReadLe64(args.data() + 8);
    // LOCK_NB is used for each kind, so a lock held elsewhere answers OpWouldBlock instead of
    // holding up the session. The lock belongs to the open file: two handles on the same file
    // conflict even within one session.
    int how = operation == lock::Shared      ? LOCK_SH | LOCK_NB
              : operation == lock::Exclusive ? LOCK_EX | LOCK_NB
              : operation == lock::Unlock    ? LOCK_UN | LOCK_NB
                                             : -1;
    if (how < 0) {
        return replyStatus(status::InvalidArg);
    }
    if (::flock(file->fd, how) != 0) {
        return replyStatus(StatusFromErrno(errno));
    }
    return replyStatus(status::Success);
}

bool AfcSession::handleClose(const std::string& args)
{
    OpenFile* file = findHandle(args);
    if (!file) {
        return replyStatus(status::InvalidArg);
    }
    int rc = ::close(file->fd);
    // Saved before erase, which could change errno.
    int error = errno;
    // The entry goes even when close reports an error, as the descriptor must not be closed a
    // second time by the destructor. The pointer file is dead from here on.
    m_files.erase(ReadLe64(args.data()));
    return replyStatus(rc == 0 ? status::Success : StatusFromErrno(error));
}

bool AfcSession::drain(uint64_t bytes)
{
    // What is drained is dropped: it is read in pieces through the transfer buffer when that is the larger,
    // else through one on the stack (a payload's announced length makes no buffer grow).
    char stackPiece[16 * 1024];
    // The same comparison decides both lines: with m_bufferSize at 1000 the stack piece and its
    // 16384 bytes are used, with a larger transfer buffer that buffer and its full size.
    char* buf = m_bufferSize > sizeof stackPiece ? m_buffer.get() : stackPiece;
    const size_t most = std::max(m_bufferSize, sizeof stackPiece);
    while (bytes > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, most));
        if (!m_channel.readExact(buf, piece)) {
            return false;
        }
        bytes -= piece;
    }
    // The callers pass the whole of m_payload, so nothing of the current packet is left unread.
    m_payload = 0;
    return true;
}

char* AfcSession::buffer(size_t needed)
{
    // Grown to what a request needs (at most kHeaderSize + kChunk), so that short requests stay cheap.
    if (m_bufferSize < needed) {
        // Doubling avoids a new allocation for each slightly larger request: from 100 bytes, a
        // need of 150 gives 200. The old contents are not carried over and earlier pointers become
        // invalid, so a handler asks once, before it fills the buffer.
        m_bufferSize = std::min(std::max(needed, 2 * m_bufferSize), kHeaderSize + kChunk);
        m_buffer = std::make_unique_for_overwrite<char[]>(m_bufferSize);
    }
    return m_buffer.get();
}

// Sleeps on the thread that serves the session, so requests waiting behind this one are delayed
// too.
void AfcSession::stall() const
{
    if (m_context.faults) {
        if (uint32_t ms = m_context.faults->stallMs(); ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
}

// Takes operation and subject from the current request, so a handler has to set the subject before
// it replies.
void AfcSession::log(const std::string& result) const
{
    if (m_context.log) {
        m_context.log(m_service, OperationName(m_request.operation), m_logSubject, result);
    }
}

// Sends a status, error or Success alike. The result only says whether the reply could be written.
bool AfcSession::replyStatus(uint64_t code)
{
    stall();
    // Logged before the write, so the line is already there when the client sees the answer.
    log(std::to_string(code));
    uint8_t out[kHeaderSize + 8];
    // The code counts as header data, so both lengths are 40 + 8 = 48. Repeating the request's
    // packet number lets the client match the reply.
    EncodeHeader(out, PacketHeader{sizeof out, sizeof out, m_request.packetNum, op::Status});
    WriteLe64(out + kHeaderSize, code);
    return m_channel.writeAll(out, sizeof out);
}

// Sends data as payload behind a bare header: 9 bytes give thisLength 40 and entireLength 49.
bool AfcSession::replyData(const std::string& data)
{
    stall();
    log("0");
    std::string out(kHeaderSize, '\0');
    EncodeHeader(out.data(), PacketHeader{kHeaderSize + data.size(), kHeaderSize, m_request.packetNum, op::Data});
    out += data;
    return m_channel.writeAll(out.data(), out.size());
}

// Carries a single number, such as a new handle or a file position, laid out like a status reply
// but under the operation code given.
bool AfcSession::replyValue(uint64_t operation, uint64_t value)
{
    stall();
    log("0");
    uint8_t out[kHeaderSize + 8];
    EncodeHeader(out, PacketHeader{sizeof out, sizeof out, m_request.packetNum, operation});
    WriteLe64(out + kHeaderSize, value);
    return m_channel.writeAll(out, sizeof out);
}

} // namespace emu::afc
