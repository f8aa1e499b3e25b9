// Feeds arbitrary bytes to the AFC service as one client's stream, without a socket. The first two bytes
// choose an injected failure and a drop; the rest is the packet stream. After every input the file
// outside the service's root must be untouched. Every input starts on the same tree. The kernel tells which inputs
// changed it: every folder of the tree is watched with inotify for any change of content, attributes or names, and
// after an input that changed anything the files outside are checked and the tree is put back by the names the
// kernel reported (what the input made is removed, a fixture entry it touched is made again; anything else
// rebuilds the whole root). Where inotify is not at hand, the root is built afresh after an input whose requests
// could have changed it (any but the reading ones) and the files outside are checked after every input.
// With CORVANE_AFC_FUZZ_VERIFY set, the tree is compared with a fresh one after every input.
#include "emulator/ServiceHost.h"
#include "emulator/services/StreamChannels.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                              IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The folders of the tree, and every other entry with the folder it is in.
enum Folder : int
{
    kRoot,
    kD,
    kE,
    kFolders
};
enum class Kind
{
    Folder,
    File,
    Link
};
struct Entry
{
    Folder in;
    const char* name;
    Kind kind;
    Folder folder; // for a folder: which one it is
};
constexpr Entry kEntries[] = {
    {kRoot, "a.txt", Kind::File, kRoot},
    {kRoot, "d", Kind::Folder, kD},
    {kRoot, "out", Kind::Link, kRoot},
    {kRoot, "in", Kind::Link, kRoot},
    {kD, "e", Kind::Folder, kE},
    {kD, "f.bin", Kind::File, kRoot},
    {kD, "rel", Kind::Link, kRoot},
};

struct Fixture
{
    fs::path base;
    fs::path root;
    fs::path secret;
    std::string basePath, outsidePath, folders[kFolders];
    std::string bigContent = std::string(3000, 'x');
    std::string scratch; // a path being built
    int watch = -1;      // the inotify descriptor, or -1 without one
    int baseWatch = -1, outsideWatch = -1, folderWatch[kFolders] = {-1, -1, -1};
    bool verify = std::getenv("CORVANE_AFC_FUZZ_VERIFY") != nullptr; // compare the tree after every input
    std::string expected;                                            // the tree's description after the first build

    // One change the kernel reported: a name in one of the tree's folders.
    struct Dirty
    {
        Folder in;
        std::string name;
    };
    std::vector<Dirty> dirty;
    size_t dirtyCount = 0;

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
        folders[kRoot] = root.string();
        folders[kD] = (root / "d").string();
        folders[kE] = (root / "d/e").string();
        fs::create_directories(secret.parent_path());
        std::ofstream(secret) << "secret";
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0) {
            baseWatch = ::inotify_add_watch(watch, basePath.c_str(), kChanges | IN_DONT_FOLLOW);
            outsideWatch = ::inotify_add_watch(watch, outsidePath.c_str(), kChanges | IN_DONT_FOLLOW);
            if (baseWatch < 0 || outsideWatch < 0) {
                dropWatch();
            }
        }
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(base, ec);
        if (watch >= 0) {
            ::close(watch);
        }
    }

    // Without a watch on every folder, the kernel's word is not used at all.
    void dropWatch()
    {
        if (watch >= 0) {
            ::close(watch);
            watch = -1;
        }
    }

    // Builds the root afresh with plain system calls on paths made once (the reset runs after many inputs).
    void reset()
    {
        removeTree(AT_FDCWD, folders[kRoot].c_str(), false);
        makeFolder(kRoot);
        (void)changed();
        if (verify && expected.empty()) {
            expected = describe();
        }
    }

    // Makes the folder (its place is free) and what is in it, and watches it.
    void makeFolder(Folder folder)
    {
        ::mkdir(folders[folder].c_str(), 0755);
        if (watch >= 0) {
            folderWatch[folder] = ::inotify_add_watch(watch, folders[folder].c_str(), kChanges | IN_DONT_FOLLOW);
            if (folderWatch[folder] < 0) {
                dropWatch();
            }
        }
        for (const Entry& entry : kEntries) {
            if (entry.in == folder) {
                make(entry);
            }
        }
    }

    // Makes one entry of the tree where nothing is.
    void make(const Entry& entry)
    {
        if (entry.kind == Kind::Folder) {
            makeFolder(entry.folder);
            return;
        }
        pathOf(entry.in, entry.name);
        if (entry.in == kRoot && std::strcmp(entry.name, "a.txt") == 0) {
            writeFile(scratch.c_str(), "hello world");
        } else if (entry.in == kD && std::strcmp(entry.name, "f.bin") == 0) {
            writeFile(scratch.c_str(), bigContent);
        } else if (entry.in == kRoot && std::strcmp(entry.name, "out") == 0) {
            ::symlink(outsidePath.c_str(), scratch.c_str());
        } else if (entry.in == kRoot && std::strcmp(entry.name, "in") == 0) {
            ::symlink("a.txt", scratch.c_str());
        } else {
            ::symlink("../../outside/secret", scratch.c_str());
        }
    }

    const std::string& pathOf(Folder folder, std::string_view name)
    {
        scratch.assign(folders[folder]);
        scratch += '/';
        scratch.append(name);
        return scratch;
    }

    // Puts the tree back as reset() makes it after an input the kernel saw change it, by the names it reported:
    // what an input made is removed, a fixture entry it changed, moved or removed is removed and made again (a
    // folder with all in it). Reports that outside the tree's folders, of the root itself or of a folder no
    // longer known, and a lost event, rebuild the whole root. Returns whether anything had changed.
    bool restore()
    {
        dirtyCount = 0;
        bool any = false;
        bool whole = false;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(watch, events, sizeof events);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            any = true;
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (!whole) {
                    whole = !note(*event);
                }
            }
        }
        if (!any) {
            return false;
        }
        if (whole) {
            reset();
            return true;
        }
        // A folder made again takes what is in it along.
        bool remade[kFolders] = {};
        for (size_t i = 0; i < dirtyCount; ++i) {
            if (dirty[i].in == kRoot && dirty[i].name == "d") {
                remade[kD] = remade[kE] = true;
            } else if (dirty[i].in == kD && dirty[i].name == "e") {
                remade[kE] = true;
            }
        }
        for (size_t i = 0; i < dirtyCount; ++i) {
            const Dirty& change = dirty[i];
            if (remade[change.in]) {
                continue;
            }
            removeTree(AT_FDCWD, pathOf(change.in, change.name).c_str(), false);
            for (const Entry& entry : kEntries) {
                if (entry.in == change.in && change.name == entry.name) {
                    make(entry);
                }
            }
        }
        (void)changed();
        return true;
    }

    // Takes one event into the list of changed names; false when the whole root must be built afresh.
    bool note(const inotify_event& event)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0 || event.wd == baseWatch || event.wd == outsideWatch) {
            return false;
        }
        int folder = kRoot;
        while (folder < kFolders && folderWatch[folder] != event.wd) {
            ++folder;
        }
        if (folder == kFolders) {
            // A folder of an earlier tree being let go of (it is gone); anything else is unexpected.
            return event.mask == IN_IGNORED;
        }
        if (event.len == 0 || event.name[0] == '\0') {
            // The folder itself: its entry in the folder above changed.
            if (folder == kRoot) {
                return false;
            }
            return mark(folder == kD ? kRoot : kD, folder == kD ? "d" : "e");
        }
        return mark(static_cast<Folder>(folder), event.name);
    }

    bool mark(Folder in, std::string_view name)
    {
        for (size_t i = 0; i < dirtyCount; ++i) {
            if (dirty[i].in == in && dirty[i].name == name) {
                return true;
            }
        }
        if (dirtyCount == dirty.size()) {
            dirty.emplace_back();
        }
        dirty[dirtyCount].in = in;
        dirty[dirtyCount].name.assign(name);
        ++dirtyCount;
        return true;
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
        forEachEntry(folder,
                     [&names](const dirent64& entry) { names.emplace_back(entry.d_name, entry.d_type == DT_DIR); });
        for (const auto& [child, isFolder] : names) {
            removeTree(folder, child.c_str(), isFolder);
        }
        ::close(folder);
        ::unlinkat(at, name, AT_REMOVEDIR);
    }

    // Calls each(entry) for the entries of an open folder other than "." and ".."; false when it cannot be listed.
    template <typename Each>
    static bool forEachEntry(int folder, Each each)
    {
        alignas(8) char listing[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, folder, listing, sizeof listing);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return false;
            }
            for (long offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(listing + offset);
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    each(*entry);
                }
                offset += entry->d_reclen;
            }
        }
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
    static int countEntries(const std::string& path)
    {
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            return -1;
        }
        int count = 0;
        const bool listed = forEachEntry(folder, [&count](const dirent64&) { ++count; });
        ::close(folder);
        return listed ? count : -1;
    }

    // The tree under the root as text: every entry's path, type, permissions, size and link count, a file's
    // contents and a link's target (times left out), in name order.
    std::string describe() const
    {
        std::string text;
        describeFolder(folders[kRoot], "", text);
        if (watch >= 0) {
            // Each folder of the tree is watched under the descriptor the restore expects.
            for (int folder = kRoot; folder < kFolders; ++folder) {
                const int wd = ::inotify_add_watch(watch, folders[folder].c_str(), kChanges | IN_DONT_FOLLOW);
                text += "watch " + std::to_string(folder) + (wd == folderWatch[folder] ? " known\n" : " unknown\n");
            }
        }
        return text;
    }

    static void describeFolder(const std::string& path, const std::string& relative, std::string& text)
    {
        std::vector<std::string> names;
        if (const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); folder >= 0) {
            forEachEntry(folder, [&names](const dirent64& entry) { names.emplace_back(entry.d_name); });
            ::close(folder);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string full = path + "/" + name;
            struct stat st
            {};
            if (::lstat(full.c_str(), &st) != 0) {
                text += relative + name + " gone\n";
                continue;
            }
            char line[128];
            std::snprintf(line,
                          sizeof line,
                          " mode %o size %lld links %llu",
                          static_cast<unsigned>(st.st_mode),
                          static_cast<long long>(st.st_size),
                          static_cast<unsigned long long>(st.st_nlink));
            text += relative + name + line;
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
                text += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
            } else if (S_ISREG(st.st_mode)) {
                std::ifstream file(full, std::ios::binary);
                text += " [" + std::string(std::istreambuf_iterator<char>(file), {}) + "]";
            }
            text += '\n';
            if (S_ISDIR(st.st_mode)) {
                describeFolder(full, relative + name + "/", text);
            }
        }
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
    context.log = [&logged,
                   &fixture](const std::string&, const std::string& operation, const std::string&, const std::string&) {
        ++logged;
        if (fixture.watch < 0 && !LeavesTheTree(operation)) {
            fresh = false; // decided by the kernel's word instead where the tree is watched
        }
    };
    {
        emu::MemoryChannel channel(data, size);
        emu::ServeAfc(channel, fixture.root, context, "com.apple.afc");
    }
    if (fixture.watch < 0) {
        if (!fixture.outsideIntact()) {
            std::fprintf(stderr, "the AFC service changed a file outside its root\n");
            std::abort();
        }
        return 0;
    }
    // The files outside are checked after every input that changed anything (putting the tree back leaves them be).
    if (fixture.restore() && !fixture.outsideIntact()) {
        std::fprintf(stderr, "the AFC service changed a file outside its root\n");
        std::abort();
    }
    fresh = fixture.watch >= 0;
    if (fixture.verify && fresh && fixture.describe() != fixture.expected) {
        std::fprintf(stderr,
                     "the tree differs from a fresh one after an input:\n%s\nexpected:\n%s\n",
                     fixture.describe().c_str(),
                     fixture.expected.c_str());
        std::abort();
    }
    return 0;
}
