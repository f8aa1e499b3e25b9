#include "device/imd/ImdCloseOnExec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace imd {

int MarkSocketsCloseOnExec()
{
    DIR* list = opendir("/proc/self/fd"); // opened close-on-exec itself
    if (list == nullptr) {
        return -1;
    }
    const int listFd = dirfd(list);
    int marked = 0;
    while (const dirent* entry = readdir(list)) {
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || errno != 0 || number <= 2 || number > 0x7fffffff ||
            number == listFd) {
            continue; // ".", "..", the standard streams and the listing itself
        }
        const int fd = static_cast<int>(number);
        // The listing's link names a socket "socket:[inode]". It is read instead of asking the descriptor itself
        // (fstat): other threads open and connect their sockets meanwhile, and only the descriptor flags are ours
        // to touch.
        char link[64] = {};
        const std::string where = "/proc/self/fd/" + std::string(entry->d_name);
        const ssize_t length = readlink(where.c_str(), link, sizeof link - 1);
        if (length <= 0 || std::strncmp(link, "socket:", 7) != 0) {
            continue; // closed meanwhile, or not a socket
        }
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
            continue;
        }
        if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) {
            ++marked;
        }
    }
    closedir(list);
    return marked;
}

} // namespace imd
