/*
 * Maps a device and game pair to a lock file and holds an exclusive flock on it through one
 * descriptor. Paths are built first, then opened and locked; an unusable folder travels on as an
 * empty path and ends as State::Failed. m_fd is the only state, -1 meaning no lock.
 */
#include "ops/SaveLock.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder that only this user can write to: made when missing; an existing one must be a real folder (no link)
// owned by the user, and nobody else may write to it.
bool UsableFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info = {};
    // lstat does not follow a link, so a symlink fails S_ISDIR; mode 0755 passes, 0775 is refused.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string LockFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const std::string folder = std::string(runtime) + "/corvane";
        if (UsableFolder(folder)) {
            return folder;
        }
    }
    const std::string folder = "/tmp/corvane-" + std::to_string(getuid());
    return UsableFolder(folder) ? folder : std::string();
}

} // namespace

std::string SaveLock::RuntimePath(const std::string& prefix, const std::string& key, const std::string& suffix)
{
    const std::string folder = LockFolder();
    if (folder.empty()) {
        return {};
    }
    // 32 hex digits, 128 bits of the SHA-256, keep the name's length fixed whatever the key holds.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex().left(32);
    return folder + "/" + prefix + digest.toStdString() + suffix;
}

// The newline keeps pairs such as "ab","c" and "a","bc" from giving the same key.
std::string SaveLock::LockFilePath(const std::string& deviceIdentifier, const std::string& bundleIdentifier)
{
    // Any device identifier and game name give a short, plain file name.
    return RuntimePath("save-", deviceIdentifier + '\n' + bundleIdentifier, ".lock");
}

SaveLock::State SaveLock::Acquire(const std::string& deviceIdentifier, const std::string& bundleIdentifier)
{
    return AcquireFile(LockFilePath(deviceIdentifier, bundleIdentifier));
}

SaveLock::State SaveLock::AcquireFile(const std::string& path)
{
    // An earlier lock is given up even when the new attempt then fails.
    Release();
    if (path.empty()) {
        return State::Failed;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return State::Failed;
    }
    int locked = -1;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Read before close, which may overwrite errno.
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? State::Busy : State::Failed;
    }
    m_fd = fd;
    return State::Held;
}

void SaveLock::Release()
{
    if (m_fd >= 0) {
        close(m_fd); // drops the lock
        m_fd = -1;
    }
}

bool SaveLock::IsBusy(const std::string& deviceIdentifier, const std::string& bundleIdentifier)
{
    // flock belongs to the open file, so the probe's own open also meets a lock held elsewhere in
    // this process; its destructor drops whatever it took.
    SaveLock probe;
    return probe.Acquire(deviceIdentifier, bundleIdentifier) == State::Busy;
}
