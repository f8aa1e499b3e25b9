#include "emulator/services/AfcPaths.h"

#include "emulator/services/AfcProtocol.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace emu::afc {

namespace {

constexpr size_t kMaxPathBytes = 4096; // PATH_MAX of the host; a device allows less
constexpr size_t kMaxNameBytes = 255;
constexpr int kMaxLinks = 32; // links followed in one resolution before it counts as a loop

// Splits text at '/' into components, dropping empty ones and ".".
void Split(std::string_view text, std::deque<std::string>& into, bool atFront)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    if (atFront) {
        into.insert(into.begin(), parts.begin(), parts.end());
    } else {
        into.insert(into.end(), parts.begin(), parts.end());
    }
}

// Appends "/" and a component as path's operator/ does for a relative one (no second "/" after one that ends it).
void appendComponent(std::string& path, const std::string& component)
{
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += component;
}

std::filesystem::path Join(const std::filesystem::path& root, const std::vector<std::string>& parts)
{
    std::filesystem::path p = root;
    for (const auto& part : parts) {
        p /= part;
    }
    return p;
}

} // namespace

PathResolver::PathResolver(const std::filesystem::path& root, std::string confinedTo)
    : m_confinedTo(std::move(confinedTo))
{
    std::error_code ec;
    m_root = std::filesystem::canonical(root, ec);
    if (ec) {
        m_root.clear();
    }
}

uint64_t
PathResolver::resolve(std::string_view clientPath, bool followLast, std::filesystem::path& out, bool& atRoot) const
{
    if (m_root.empty()) {
        return status::ObjectNotFound;
    }
    if (clientPath.size() > kMaxPathBytes) {
        return status::InvalidArg;
    }
    std::deque<std::string> pending;
    Split(clientPath, pending, false);
    std::vector<std::string> done; // resolved components below the root
    const std::string& rootText = m_root.native();
    std::string candidate;
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (done.empty()) {
                return status::PermDenied;
            }
            done.pop_back();
            continue;
        }
        if (name.size() > kMaxNameBytes) {
            return status::InvalidArg;
        }
        const bool last = pending.empty();
        struct stat st
        {};
        if (last && !followLast) {
            done.push_back(std::move(name));
            break;
        }
        // The host path of root/done.../name, written into one buffer (what Join(m_root, done) / name names).
        candidate.assign(rootText);
        for (const std::string& part : done) {
            appendComponent(candidate, part);
        }
        appendComponent(candidate, name);
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            // A missing name is kept: the operation itself reports it (or creates it).
            done.push_back(std::move(name));
            continue;
        }
        if (++links > kMaxLinks) {
            return status::ObjectNotFound;
        }
        char link[PATH_MAX];
        ssize_t n = ::readlink(candidate.c_str(), link, sizeof link);
        if (n <= 0) {
            return status::ObjectNotFound;
        }
        const std::string target(link, static_cast<size_t>(n));
        if (target.front() == '/') {
            // An absolute target counts only when it points into the root as a host path.
            std::filesystem::path rel = std::filesystem::path(target).lexically_normal().lexically_relative(m_root);
            if (rel.empty() || *rel.begin() == "..") {
                return status::PermDenied;
            }
            done.clear();
            std::string relText = rel.string();
            if (relText == ".") {
                relText.clear();
            }
            Split(relText, pending, true);
        } else {
            Split(target, pending, true);
        }
    }
    if (!m_confinedTo.empty()) {
        if (done.empty() || done.front() != m_confinedTo) {
            return status::PermDenied;
        }
        atRoot = done.size() == 1;
        out = Join(m_root, done);
        return status::Success;
    }
    atRoot = done.empty();
    out = Join(m_root, done);
    return status::Success;
}

uint64_t StatusFromErrno(int error)
{
    switch (error) {
    case 0:
        return status::Success;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return status::ObjectNotFound;
    case EISDIR:
        return status::ObjectIsDir;
    case EACCES:
    case EPERM:
    case EROFS:
    case EXDEV:
        return status::PermDenied;
    case EEXIST:
        return status::ObjectExists;
    case ENOTEMPTY:
        return status::UnknownError; // what a device answers for removing a folder that is not empty
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return status::NoSpaceLeft;
    case EBADF:
    case EINVAL:
    case ENAMETOOLONG:
        return status::InvalidArg;
    case EWOULDBLOCK:
        return status::OpWouldBlock;
    case EINTR:
        return status::OpInterrupted;
    case EBUSY:
        return status::ObjectBusy;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return status::NoResources;
    case EIO:
        return status::IoError;
    default:
        return status::UnknownError;
    }
}

} // namespace emu::afc
