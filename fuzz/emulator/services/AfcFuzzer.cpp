// Feeds arbitrary bytes to the AFC service as one client's stream, without a socket. The first two bytes
// choose an injected failure and a drop; the rest is the packet stream. After every input the file
// outside the service's root must be untouched. Every input starts on the same tree: the root is built
// afresh after an input that changed it. The kernel tells which inputs did: every folder of the tree is watched
// with inotify for any change of content, attributes or names, and the files outside are checked after every
// input that changed anything. Where inotify is not at hand, the root is built afresh after an input whose
// requests could have changed it (any but the reading ones) and the files outside are checked after every input.
#include "emulator/ServiceHost.h"
#include "emulator/services/StreamChannels.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fixture
{
    fs::path base;
    fs::path root;
    fs::path secret;
    // The tree's paths as reset() makes it.
    std::string basePath, outsidePath, rootPath, folderD, folderE, fileA, fileF, linkOut, linkRel, linkIn;
    int watch = -1; // the inotify descriptor, or -1 without one

    Fixture()
    {
        // A memory file system keeps the per-input reset cheap where one is at hand.
        std::error_code ec;
        fs::path tmp = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        std::string pattern = (tmp / "corvane-afc-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        base = pattern;
        root = base / "root";
        secret = base / "outside/secret";
        basePath = base.string();
        outsidePath = (base / "outside").string();
        rootPath = root.string();
        folderD = (root / "d").string();
        folderE = (root / "d/e").string();
        fileA = (root / "a.txt").string();
        fileF = (root / "d/f.bin").string();
        linkOut = (root / "out").string();
        linkRel = (root / "d/rel").string();
        linkIn = (root / "in").string();
        fs::create_directories(secret.parent_path());
        std::ofstream(secret) << "secret";
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
        if (watch >= 0) {
            ::close(watch);
        }
    }

    // Builds the root afresh with plain system calls on paths made once (the reset runs after many inputs).
    void reset()
    {
        removeTree(AT_FDCWD, rootPath.c_str(), false);
        ::mkdir(rootPath.c_str(), 0755);
        ::mkdir(folderD.c_str(), 0755);
        ::mkdir(folderE.c_str(), 0755);
        writeFile(fileA.c_str(), "hello world");
        writeFile(fileF.c_str(), std::string(3000, 'x'));
        ::symlink(outsidePath.c_str(), linkOut.c_str());
        ::symlink("../../outside/secret", linkRel.c_str());
        ::symlink("a.txt", linkIn.c_str());
        watchTree();
    }

    // Removes name (relative to the folder at) and, for a folder, everything in it; what cannot be removed stays.
    static void removeTree(int at, const char* name, bool folderKnown)
    {
        if (!folderKnown && (::unlinkat(at, name, 0) == 0 || errno != EISDIR)) {
            return;
        }
        const int folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            return;
        }
        // Entries are removed after the listing, which is not defined to go on over removals. The listing is read
        // with getdents64 into a buffer on the stack (a directory stream allocates one per folder).
        std::vector<std::pair<std::string, bool>> names;
        alignas(8) char listing[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, folder, listing, sizeof listing);
            if (n <= 0) {
                break;
            }
            for (long offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(listing + offset);
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    names.emplace_back(entry->d_name, entry->d_type == DT_DIR);
                }
                offset += entry->d_reclen;
            }
        }
        for (const auto& [child, isFolder] : names) {
            removeTree(folder, child.c_str(), isFolder);
        }
        ::close(folder);
        ::unlinkat(at, name, AT_REMOVEDIR);
    }

    static void writeFile(const char* path, const std::string& content)
    {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                std::abort();
            }
            ::close(fd);
        }
    }

    // Watches every folder of the tree as reset() makes it (a folder made later is seen being made), then drops
    // the events of the reset itself. Without a watch on each, the kernel's word is not used at all.
    void watchTree()
    {
        if (watch < 0) {
            return;
        }
        constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const std::string* folder : {&basePath, &outsidePath, &rootPath, &folderD, &folderE}) {
            if (::inotify_add_watch(watch, folder->c_str(), kChanges | IN_DONT_FOLLOW) < 0) {
                ::close(watch);
                watch = -1;
                return;
            }
        }
        (void)changed();
    }

    // True when the kernel reported a change in the tree since the last call (a lost event counts as one).
    bool changed() const
    {
        bool any = false;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(watch, events, sizeof events);
            if (n > 0) {
                any = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return any;
            }
        }
    }

    bool outsideIntact() const
    {
        char text[16];
        ssize_t n = -1;
        if (const int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            n = ::read(fd, text, sizeof text);
            ::close(fd);
        }
        return n == 6 && std::memcmp(text, "secret", 6) == 0 && countEntries(outsidePath) == 1 &&
               countEntries(basePath) == 2;
    }

    // Entries of a folder other than "." and "..", or -1 when it cannot be listed.
    static int countEntries(const std::string& folder)
    {
        DIR* entries = ::opendir(folder.c_str());
        if (entries == nullptr) {
            return -1;
        }
        int count = 0;
        while (const dirent* entry = ::readdir(entries)) {
            count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
        }
        ::closedir(entries);
        return count;
    }
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

void Cleanup()
{
    std::error_code ec;
    fs::remove_all(TheFixture().base, ec);
}

} // namespace

// Requests that leave the tree as it is (by the operation names the service logs).
bool LeavesTheTree(const std::string& operation)
{
    static const char* const kReading[] = {"Status",
                                           "Data",
                                           "ReadDir",
                                           "GetFileInfo",
                                           "GetDevInfo",
                                           "FileRead",
                                           "FileSeek",
                                           "FileTell",
                                           "FileClose",
                                           "FileLock"};
    for (const char* name : kReading) {
        if (operation == name) {
            return true;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = (std::atexit(Cleanup), true);
    (void)registered;
    static bool fresh = false; // the root is as reset() makes it
    Fixture& fixture = TheFixture();
    if (!fresh) {
        fixture.reset();
        fresh = true;
    }

    emu::ServiceFaults faults;
    if (size >= 2) {
        if (data[0] & 0x80) {
            faults.failAfcOperation(data[0] & 0x0f, data[0] & 0x1f);
        }
        if (data[1] & 0x80) {
            faults.dropAtAfcOperation(data[1] & 0x0f);
        }
        faults.setDiskFull((data[1] & 0x40) != 0);
        data += 2;
        size -= 2;
    }
    emu::ServiceContext context;
    context.udid = "fuzz";
    context.faults = &faults;
    context.diskTotalBytes = 1 << 20;
    size_t logged = 0;
    context.log = [&logged](const std::string&, const std::string& operation, const std::string&, const std::string&) {
        ++logged;
        if (!LeavesTheTree(operation)) {
            fresh = false; // decided by the kernel's word instead where the tree is watched
        }
    };
    {
        emu::MemoryChannel channel(data, size);
        emu::ServeAfc(channel, fixture.root, context, "com.apple.afc");
    }
    if (fixture.watch >= 0) {
        fresh = !fixture.changed();
    }
    if ((fixture.watch < 0 || !fresh) && !fixture.outsideIntact()) {
        std::fprintf(stderr, "the AFC service changed a file outside its root\n");
        std::abort();
    }
    return 0;
}
