#include "emulator/services/AfcPaths.h"

#include "emulator/services/AfcProtocol.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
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

// Puts the components of text (split at '/', empty ones and "." dropped) on top of pending, the last component
// of pending being the next to resolve: text's first component ends up last.
void PushComponents(std::string_view text, std::vector<std::string_view>& pending)
{
    size_t end = text.size();
    for (;;) {
        const size_t slash = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
        const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            pending.push_back(part);
        }
        if (slash == std::string_view::npos) {
            return;
        }
        end = slash;
    }
}

// Appends "/" and a component as path's operator/ does for a relative one (no second "/" after one that ends it).
void AppendComponent(std::string& path, std::string_view component)
{
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path.append(component);
}

// Whether text is an absolute path none of whose components is "." or "..".
bool PlainAbsolute(std::string_view text)
{
    if (text.empty() || text.front() != '/') {
        return false;
    }
    for (size_t start = 1; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(start, end - start);
        if (part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

PathResolver::PathResolver(const std::filesystem::path& root, std::string confinedTo)
    : m_confinedTo(std::move(confinedTo))
{
    // canonical() makes the path lexically normal and absolute before it asks realpath(); for an absolute path
    // without "." or ".." that changes nothing, so realpath() alone gives the same (without the path objects
    // made on the way). Any failure is left to canonical().
    if (PlainAbsolute(root.native())) {
        char resolved[PATH_MAX];
        if (::realpath(root.c_str(), resolved) != nullptr) {
            m_root = resolved;
            return;
        }
    }
    std::error_code ec;
    m_root = std::filesystem::canonical(root, ec);
    if (ec) {
        m_root.clear();
    }
}

uint64_t PathResolver::resolve(std::string_view clientPath, bool followLast, std::string& out, bool& atRoot) const
{
    if (m_root.empty()) {
        return status::ObjectNotFound;
    }
    if (clientPath.size() > kMaxPathBytes) {
        return status::InvalidArg;
    }
    // The components still to resolve, the next one last: views into clientPath and into the link targets met.
    std::vector<std::string_view> pending;
    PushComponents(clientPath, pending);
    std::list<std::string> targets; // the link targets met, kept while their components are pending
    // The host path resolved so far (the root and the components below it), and where each component starts
    // (the length of the path before it).
    const std::string& rootText = m_root.native();
    std::string& resolved = out;
    resolved.assign(rootText);
    std::vector<size_t> starts;
    // Components down to this many could not be looked up (0: none). Any path below them cannot be either, so
    // names below are kept without a look-up until ".." climbs above them.
    size_t failedDepth = 0;
    int links = 0;
    while (!pending.empty()) {
        const std::string_view name = pending.back();
        pending.pop_back();
        if (name == "..") {
            if (starts.empty()) {
                return status::PermDenied;
            }
            resolved.resize(starts.back());
            starts.pop_back();
            if (starts.size() < failedDepth) {
                failedDepth = 0;
            }
            continue;
        }
        if (name.size() > kMaxNameBytes) {
            return status::InvalidArg;
        }
        const bool last = pending.empty();
        const size_t before = resolved.size();
        AppendComponent(resolved, name);
        starts.push_back(before);
        if (last && !followLast) {
            break;
        }
        if (failedDepth != 0) {
            continue;
        }
        struct stat st
        {};
        if (::lstat(resolved.c_str(), &st) != 0) {
            // A missing name is kept: the operation itself reports it (or creates it).
            failedDepth = starts.size();
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        if (++links > kMaxLinks) {
            return status::ObjectNotFound;
        }
        char link[PATH_MAX];
        ssize_t n = ::readlink(resolved.c_str(), link, sizeof link);
        if (n <= 0) {
            return status::ObjectNotFound;
        }
        // The link is replaced by its target's components.
        resolved.resize(before);
        starts.pop_back();
        const std::string_view target(link, static_cast<size_t>(n));
        if (target.front() == '/') {
            // An absolute target counts only when it points into the root as a host path.
            std::filesystem::path rel = std::filesystem::path(target).lexically_normal().lexically_relative(m_root);
            if (rel.empty() || *rel.begin() == "..") {
                return status::PermDenied;
            }
            resolved.assign(rootText);
            starts.clear();
            std::string& relText = targets.emplace_back(rel.string());
            if (relText == ".") {
                relText.clear();
            }
            PushComponents(relText, pending);
        } else {
            PushComponents(targets.emplace_back(target), pending);
        }
    }
    if (!m_confinedTo.empty()) {
        // The first component follows the root's text and, unless that ends in "/", one "/".
        const size_t first = rootText.size() + (rootText.back() == '/' ? 0 : 1);
        const size_t end = starts.size() > 1 ? starts[1] : resolved.size();
        if (starts.empty() || std::string_view(resolved).substr(first, end - first) != m_confinedTo) {
            return status::PermDenied;
        }
        atRoot = starts.size() == 1;
        return status::Success;
    }
    atRoot = starts.empty();
    return status::Success;
}

uint64_t StatusFromErrno(int error)
{
    switch (error) {
    case 0:
        return status::Success;
    case ENOENT:
    case ENOTDIR:
    // open with O_NOFOLLOW reports ELOOP when the last component is a symbolic link.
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
