// One operation at a time on one game's data on one device, across this user's processes: an exclusive flock on a
// lock file named after the device and the game, in the user's runtime folder ($XDG_RUNTIME_DIR/corvane, else a
// private folder of the user's under /tmp). The lock dies with the process that holds it (also when it is killed),
// so a lock file left behind never blocks anyone.
#pragma once

#include <string>

class SaveLock
{
public:
    enum class State
    {
        Held,   // this object holds the lock
        Busy,   // another operation holds it
        Failed, // the lock file could not be made or locked (the folder is not usable)
    };

    SaveLock() = default;
    ~SaveLock() { Release(); }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    // Takes the lock for the device and the game without waiting.
    State Acquire(const std::string& deviceIdentifier, const std::string& bundleIdentifier);
    // Takes the lock on the file at path (made when missing) without waiting.
    State AcquireFile(const std::string& path);
    void Release();
    bool Held() const { return m_fd >= 0; }

    // True while another operation holds the lock of the device and the game (takes and drops it at once).
    static bool IsBusy(const std::string& deviceIdentifier, const std::string& bundleIdentifier);
    // The lock file of the device and the game (its folder made when missing); empty when no usable folder exists.
    static std::string LockFilePath(const std::string& deviceIdentifier, const std::string& bundleIdentifier);
    // A short name in the runtime folder for anything keyed on text: prefix, a digest of key, suffix. Empty when no
    // usable folder exists.
    static std::string RuntimePath(const std::string& prefix, const std::string& key, const std::string& suffix);

private:
    int m_fd = -1;
};
