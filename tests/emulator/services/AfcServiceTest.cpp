// The AFC service over an in-process socket pair: framing, every operation and its statuses,
// confinement to the root, streaming of large packets, faults and the request log.
#include "ServiceHarness.h"

#include "emulator/services/AfcSession.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace emu::test {
namespace {

namespace op = afc::op;
namespace st = afc::status;
namespace mode = afc::mode;

// Runs ServeAfc on a harness and talks to it through a client, while tests look at the same folder
// from the host side. Files, faults and log records outlive a connection, so start() can open a
// new one in the middle of a test without losing them.
class AfcTest : public ::testing::Test
{
protected:
    void SetUp() override { start(); }

    void start(uint64_t firstPacket = 1)
    {
        // The client is built on the harness, so it goes first. The old harness is then ended
        // before the new one is made; a plain assignment would build the new service while the old
        // one still existed.
        client.reset();
        harness.reset();
        harness = std::make_unique<ServiceHarness>(
            [this](Channel& channel) { ServeAfc(channel, root, rc.context, "com.apple.afc"); });
        client = std::make_unique<AfcTestClient>(*harness, firstPacket);
    }

    // The order of these members matters: rc needs dir, and root comes from rc. Destruction runs
    // backwards, so the client and the service are gone before the context and the folder they
    // use.
    TempDir dir;
    RecordingContext rc{dir.path()};
    std::filesystem::path root = rc.context.mediaDir;
    std::unique_ptr<ServiceHarness> harness;
    std::unique_ptr<AfcTestClient> client;
};

// ---- framing

TEST_F(AfcTest, RepliesEchoPacketNumbersFromAnyStart)
{
    for (uint64_t first : {0ull, 1ull, 77777ull}) {
        // Each round is a new connection on the same folder, so from the second round on MakeDir
        // meets an existing "/a" and must still succeed.
        start(first);
        EXPECT_EQ(client->status(op::MakeDir, Path("/a")), st::Success);
        AfcReply reply = client->call(op::GetDevInfo, "");
        EXPECT_EQ(reply.operation, op::Data);
        // The status call used the first number, so this reply carries the next one: 77778 after a
        // start at 77777.
        EXPECT_EQ(reply.packetNum, first + 1);
    }
}

TEST_F(AfcTest, PathsWorkWithAndWithoutTrailingNul)
{
    WriteHostFile(root / "dir/file.txt", "abc");
    // A path without a leading slash is taken from the root as well, so both spellings name the
    // same file.
    for (const std::string& path : {std::string("/dir/file.txt"), std::string("dir/file.txt")}) {
        SCOPED_TRACE(path);
        uint64_t status = 99;
        EXPECT_EQ(client->info(path, &status)["st_size"], "3"); // with NUL
        AfcReply reply = client->call(op::GetFileInfo, path);   // without NUL, as appium sends it
        EXPECT_EQ(reply.operation, op::Data);
        EXPECT_NE(reply.payload.find("st_size"), std::string::npos);
    }
    auto handle = client->open("dir/file.txt", mode::ReadOnly);
    ASSERT_TRUE(handle);
    // Here the path follows the 8-byte mode and ends with the header data instead of a NUL.
    AfcReply opened = client->call(op::FileOpen, Le64(mode::ReadOnly) + "/dir/file.txt");
    EXPECT_EQ(opened.operation, op::FileOpenResult);
}

TEST_F(AfcTest, BadMagicClosesTheConnection)
{
    // A full header's worth of bytes, so the service can judge the magic at once instead of
    // waiting for more input.
    std::string garbage(afc::kHeaderSize, 'x');
    ASSERT_TRUE(harness->send(garbage));
    EXPECT_TRUE(harness->peerClosed());
    // Waits until the service has ended, so its last record is in the log before the log is read.
    harness->join();
    auto records = rc.records();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().result.find("bad magic"), std::string::npos);
}

TEST_F(AfcTest, BadLengthsAnswerHeaderInvalidThenClose)
{
    struct Case
    {
        const char* name;
        // entire covers the whole packet and thisLength the header with its arguments, so a valid
        // pair has header size <= thisLength <= entire. Three cases break that order. The large
        // one keeps it but asks for one byte more header data than the limit.
        uint64_t entire, thisLength;
    } cases[] = {
        {"this below header size", 48, 39},
        {"entire below this", 40, 48},
        {"header data too large", 1ull << 40, 40 + afc::AfcSession::kMaxHeaderData + 1},
        {"zero lengths", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service closes after each bad header, so every case needs a new connection.
        start();
        std::string header(afc::kHeaderSize, '\0');
        afc::EncodeHeader(header.data(), afc::PacketHeader{c.entire, c.thisLength, 5, op::GetDevInfo});
        ASSERT_TRUE(harness->send(header));
        auto reply = client->readReply();
        ASSERT_TRUE(reply);
        // The number 5 comes back although the lengths are refused, so a client can still match
        // the error to its request.
        EXPECT_EQ(reply->packetNum, 5u);
        EXPECT_EQ(reply->status(), st::OpHeaderInvalid);
        EXPECT_TRUE(harness->peerClosed());
    }
}

TEST_F(AfcTest, TruncatedPacketEndsTheServiceQuietly)
{
    std::string header(afc::kHeaderSize, '\0');
    // The header announces 100 - 40 = 60 bytes of arguments, but only the 10 bytes of "/only-part"
    // follow. The service is left waiting for the other 50 when the sending side is shut down.
    afc::EncodeHeader(header.data(), afc::PacketHeader{200, 100, 1, op::GetFileInfo});
    ASSERT_TRUE(harness->send(header + "/only-part"));
    ::shutdown(harness->fd(), SHUT_WR);
    harness->join(); // returns: the service saw the end of the stream
    // Quietly: no reply at all (the first read on the test's end is the end of the stream), and the cut request was
    // neither carried out nor answered in the log.
    char byte = 0;
    // Only the sending direction was shut, so a reply would still be readable here. recv gives 1
    // if a reply is waiting, 0 at the end of the stream and -1 if the service had left the
    // connection open.
    EXPECT_EQ(::recv(harness->fd(), &byte, 1, MSG_DONTWAIT), 0) << "a reply to a request that never arrived whole";
    for (const LogRecord& record : rc.records()) {
        EXPECT_NE(record.operation, "GetFileInfo") << record.subject << " " << record.result;
    }
}

TEST_F(AfcTest, OperationsWithoutServiceAnswerNotSupported)
{
    for (uint64_t code : {0x00ull, 0x01ull, 0x02ull, 0x04ull, 0x05ull, 0x06ull, 0x0Cull, 0x0Eull, 0x13ull,
                          0x16ull, 0x17ull, 0x19ull, 0x1Aull, 0x1Cull, 0x1Dull, 0x1Full, 0x20ull, 0x21ull,
                          0x23ull, 0x25ull, 0x26ull, 0x27ull, 0x28ull, 0x99ull, ~0ull}) {
        SCOPED_TRACE(code);
        // Each request carries arguments and a payload. Both have to be consumed even though the
        // operation is refused, or the next header would be read out of their bytes.
        EXPECT_EQ(client->status(code, Path("/x"), "payload"), st::OpNotSupported);
    }
    // The stream is still in step.
    EXPECT_EQ(client->call(op::GetDevInfo, "").operation, op::Data);
}

TEST_F(AfcTest, PayloadOfNonWriteRequestIsSkipped)
{
    // More than 3 MiB that MakeDir has no use for. The second MakeDir below succeeds only when
    // exactly that many bytes were skipped.
    EXPECT_EQ(client->status(op::MakeDir, Path("/d"), std::string(3 * 1024 * 1024 + 5, 'p')), st::Success);
    EXPECT_TRUE(std::filesystem::is_directory(root / "d"));
    EXPECT_EQ(client->status(op::MakeDir, Path("/e")), st::Success);
}

TEST_F(AfcTest, ShortArgumentsAnswerInvalidArg)
{
    // The arguments of these operations begin with an 8-byte number, so three bytes cannot hold
    // even the first field.
    for (uint64_t code : {op::FileOpen,
                          op::FileRead,
                          op::FileWrite,
                          op::FileSeek,
                          op::FileTell,
                          op::FileClose,
                          op::FileSetSize,
                          op::FileLock,
                          op::Truncate,
                          op::SetFileModTime}) {
        SCOPED_TRACE(afc::OperationName(code));
        EXPECT_EQ(client->status(code, "abc"), st::InvalidArg);
    }
}

// ---- file and device information, listing

TEST_F(AfcTest, FileInfoReportsTypeSizeLinksAndTimes)
{
    WriteHostFile(root / "f.bin", std::string(5000, 'z'));
    std::filesystem::create_directory(root / "sub");
    // The target is written relative to the link, and LinkTarget must give back that text and not
    // a resolved path.
    std::filesystem::create_symlink("f.bin", root / "link");

    auto file = client->info("/f.bin");
    EXPECT_EQ(file["st_ifmt"], "S_IFREG");
    EXPECT_EQ(file["st_size"], "5000");
    EXPECT_EQ(file["st_nlink"], "1");
    // 5000 bytes fill ten blocks of 512 bytes when rounded up; the bound of 8 leaves some room
    // below that.
    EXPECT_GE(std::stoull(file["st_blocks"]), 8u); // 512-byte blocks
    struct stat hs
    {};
    ASSERT_EQ(::stat((root / "f.bin").c_str(), &hs), 0);
    // Times are reported in nanoseconds, so seconds and the rest are joined into one number and
    // compared exactly.
    uint64_t mtime = uint64_t(hs.st_mtim.tv_sec) * 1000000000ull + uint64_t(hs.st_mtim.tv_nsec);
    EXPECT_EQ(file["st_mtime"], std::to_string(mtime));
    // The bound is 10^18 ns, which is 10^9 seconds and falls in 2001. A creation time given in
    // seconds or milliseconds would stay far below it.
    EXPECT_GT(std::stoull(file["st_birthtime"]), 1000000000ull * 1000000000ull);
    EXPECT_EQ(file.count("LinkTarget"), 0u);

    auto folder = client->info("/sub");
    EXPECT_EQ(folder["st_ifmt"], "S_IFDIR");
    EXPECT_EQ(folder["st_nlink"], "2");

    // The link itself is described: following it would report S_IFREG.
    auto link = client->info("/link");
    EXPECT_EQ(link["st_ifmt"], "S_IFLNK");
    EXPECT_EQ(link["LinkTarget"], "f.bin");

    EXPECT_EQ(client->info("/")["st_ifmt"], "S_IFDIR");
    uint64_t status = 0;
    client->info("/missing", &status);
    EXPECT_EQ(status, st::ObjectNotFound);
    // A path that goes on below a plain file gets the same status as a missing one, not an error
    // of its own.
    client->info("/f.bin/below", &status);
    EXPECT_EQ(status, st::ObjectNotFound);
}

TEST_F(AfcTest, DeviceInfoReportsModelAndSpace)
{
    // The service has been running since SetUp, so these values show up only if the context is
    // read when the request is served.
    rc.context.diskTotalBytes = 32ull << 30;
    rc.context.productType = "iPhone12,8";
    AfcReply reply = client->call(op::GetDevInfo, "");
    ASSERT_EQ(reply.operation, op::Data);
    // The payload is a run of NUL-ended strings, a key and then its value: "Model", "iPhone12,8"
    // and so on. The first loop cuts it at each NUL, the second pairs neighbours up and drops a
    // key that has no value after it.
    auto pairs = [&] {
        std::map<std::string, std::string> m;
        std::vector<std::string> items;
        size_t start = 0;
        for (size_t i = 0; i < reply.payload.size(); ++i) {
            if (reply.payload[i] == '\0') {
                items.push_back(reply.payload.substr(start, i - start));
                start = i + 1;
            }
        }
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            m[items[i]] = items[i + 1];
        }
        return m;
    }();
    EXPECT_EQ(pairs["Model"], "iPhone12,8");
    EXPECT_EQ(pairs["FSTotalBytes"], std::to_string(32ull << 30));
    EXPECT_EQ(pairs["FSBlockSize"], "4096");
    ASSERT_TRUE(pairs.count("FSFreeBytes"));
    EXPECT_LE(std::stoull(pairs["FSFreeBytes"]), 32ull << 30);

    rc.faults.setDiskFull(true);
    reply = client->call(op::GetDevInfo, "");
    // The length is given because the text contains NULs: 11 + 1 for the name and 1 + 1 for "0"
    // make 14. The literal is split because "\00" in one piece would be read as a single escape.
    EXPECT_NE(reply.payload.find(std::string("FSFreeBytes\0"
                                             "0\0",
                                             14)),
              std::string::npos);
}

TEST_F(AfcTest, ReadDirListsDotEntriesAndNames)
{
    WriteHostFile(root / "b.txt", "1");
    WriteHostFile(root / "a.txt", "2");
    std::filesystem::create_directory(root / "中文目录");
    // The lists are compared in order: the dot entries lead and the names follow sorted by their
    // bytes, which puts the UTF-8 name after the ASCII ones.
    EXPECT_EQ(client->list("/"), (std::vector<std::string>{".", "..", "a.txt", "b.txt", "中文目录"}));
    EXPECT_EQ(client->list("/中文目录"), (std::vector<std::string>{".", ".."}));
    uint64_t status = 0;
    client->list("/nope", &status);
    EXPECT_EQ(status, st::ObjectNotFound);
    // Listing a plain file answers as if nothing were there, unlike opening a folder, which has
    // its own status.
    client->list("/a.txt", &status);
    EXPECT_EQ(status, st::ObjectNotFound);
}

// ---- path operations

TEST_F(AfcTest, MakeDirCreatesParentsAndAcceptsRepeats)
{
    EXPECT_EQ(client->status(op::MakeDir, Path("/a/b/c")), st::Success);
    EXPECT_TRUE(std::filesystem::is_directory(root / "a/b/c"));
    EXPECT_EQ(client->status(op::MakeDir, Path("/a/b/c")), st::Success);
    // The root exists already and counts as a repeat, so it succeeds.
    EXPECT_EQ(client->status(op::MakeDir, Path("/")), st::Success);
    WriteHostFile(root / "plain", "x");
    // A file in the way gives the same status whether it holds the last name of the path or one of
    // the parents.
    EXPECT_EQ(client->status(op::MakeDir, Path("/plain")), st::ObjectExists);
    EXPECT_EQ(client->status(op::MakeDir, Path("/plain/sub")), st::ObjectExists);
}

TEST_F(AfcTest, RemovePathStatuses)
{
    WriteHostFile(root / "file", "x");
    std::filesystem::create_directory(root / "empty");
    WriteHostFile(root / "full/inner", "x");
    struct Case
    {
        const char* path;
        uint64_t status;
        // Says whether the path is absent on the host afterwards, so "/missing" has true although
        // nothing was removed.
        bool gone;
    } cases[] = {
        {"/file", st::Success, true},
        {"/empty", st::Success, true},
        {"/full", st::UnknownError, false}, // a folder that is not empty: status 1, as on a device
        {"/missing", st::ObjectNotFound, true},
        {"/", st::PermDenied, false},
        {"", st::PermDenied, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(client->status(op::RemovePath, Path(c.path)), c.status);
        // The leading slash is cut off because joining an absolute path would replace root and
        // look at the host's own "/file". The two spellings of the root have no name left to
        // check; the test after the loop covers them.
        if (*c.path && std::string(c.path) != "/") {
            EXPECT_EQ(!std::filesystem::exists(root / (c.path + 1)), c.gone);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(root));
}

TEST_F(AfcTest, RemovePathAndContentsRemovesTreesButNotLinkTargets)
{
    WriteHostFile(dir.path() / "outside/keep.txt", "keep");
    WriteHostFile(root / "tree/a/b/c.txt", "x");
    WriteHostFile(root / "tree/d.txt", "y");
    // The link sits in the middle of the tree and leads to a folder outside the root. Removing the
    // tree must delete the link without walking into it, which keep.txt shows.
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "tree/a/escape");
    EXPECT_EQ(client->status(op::RemovePathAndContents, Path("/tree")), st::Success);
    EXPECT_FALSE(std::filesystem::exists(root / "tree"));
    EXPECT_EQ(ReadHostFile(dir.path() / "outside/keep.txt"), "keep");

    WriteHostFile(root / "single.txt", "z");
    // Works on a single file too, while the root stays refused as it is for RemovePath.
    EXPECT_EQ(client->status(op::RemovePathAndContents, Path("/single.txt")), st::Success);
    EXPECT_FALSE(std::filesystem::exists(root / "single.txt"));
    EXPECT_EQ(client->status(op::RemovePathAndContents, Path("/missing")), st::ObjectNotFound);
    EXPECT_EQ(client->status(op::RemovePathAndContents, Path("/")), st::PermDenied);
    EXPECT_TRUE(std::filesystem::is_directory(root));
}

TEST_F(AfcTest, RenamePathStatuses)
{
    WriteHostFile(root / "from.txt", "data");
    // The arguments are two NUL-ended paths in a row, source first. The NUL is what separates
    // them, so a request holding one path is refused further down.
    EXPECT_EQ(client->status(op::RenamePath, Path("/from.txt") + Path("/to.txt")), st::Success);
    EXPECT_EQ(ReadHostFile(root / "to.txt"), "data");
    EXPECT_FALSE(std::filesystem::exists(root / "from.txt"));

    EXPECT_EQ(client->status(op::RenamePath, Path("/missing") + Path("/x")), st::ObjectNotFound);
    // A rename does not create missing parent folders, as MakeDir does.
    EXPECT_EQ(client->status(op::RenamePath, Path("/to.txt") + Path("/nodir/x")), st::ObjectNotFound);
    WriteHostFile(root / "full/inner", "x");
    std::filesystem::create_directory(root / "dir");
    // A folder cannot take the place of one that still has entries. The answer is the same general
    // status that RemovePath gives for such a folder.
    EXPECT_EQ(client->status(op::RenamePath, Path("/dir") + Path("/full")), st::UnknownError);
    EXPECT_EQ(client->status(op::RenamePath, std::string("/to.txt")), st::InvalidArg); // no second path
    EXPECT_EQ(client->status(op::RenamePath, Path("/") + Path("/moved-root")), st::PermDenied);
    // The refused renames in between have left the source file where it was.
    EXPECT_TRUE(std::filesystem::exists(root / "to.txt"));
}

TEST_F(AfcTest, RenameReplacesAnExistingTargetUnlessSwitchedOff)
{
    struct Case
    {
        const char* name;
        bool replaces;
        const char* target; // "" when the target is free
        uint64_t status;
        bool moved; // the source now lies at the target
    };
    const Case cases[] = {
        {"replacing, onto a file", true, "file", st::Success, true},
        {"replacing, onto a free name", true, "", st::Success, true},
        {"keeping, onto a file", false, "file", st::ObjectExists, false},
        {"keeping, onto an empty folder", false, "folder", st::ObjectExists, false},
        {"keeping, onto a free name", false, "", st::Success, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A round that moves the file leaves save.dat behind, so each case starts from an empty
        // folder and adds only the target it names.
        std::filesystem::remove_all(root / "r");
        WriteHostFile(root / "r/save.tmp", "new");
        // Compared as text: two plain char pointers would compare addresses.
        if (std::string_view(c.target) == "file") {
            WriteHostFile(root / "r/save.dat", "old");
        } else if (std::string_view(c.target) == "folder") {
            std::filesystem::create_directory(root / "r/save.dat");
        }
        rc.faults.setRenameReplaces(c.replaces);
        EXPECT_EQ(client->status(op::RenamePath, Path("/r/save.tmp") + Path("/r/save.dat")), c.status);
        if (c.moved) {
            EXPECT_EQ(ReadHostFile(root / "r/save.dat"), "new");
            EXPECT_FALSE(std::filesystem::exists(root / "r/save.tmp"));
        } else {
            // A refusal must leave both sides as they were, so the source still reads "new" and
            // the target keeps its old content or stays a folder.
            EXPECT_EQ(ReadHostFile(root / "r/save.tmp"), "new");
            if (std::string_view(c.target) == "file") {
                EXPECT_EQ(ReadHostFile(root / "r/save.dat"), "old");
            } else {
                EXPECT_TRUE(std::filesystem::is_directory(root / "r/save.dat"));
            }
        }
    }
    // A missing source is still "not found" while keeping; clearing the faults keeps it (it is how the device
    // behaves), switching it on replaces again.
    EXPECT_EQ(client->status(op::RenamePath, Path("/r/missing") + Path("/r/save.dat")), st::ObjectNotFound);
    rc.faults.clear();
    EXPECT_FALSE(rc.faults.renameReplaces());
    rc.faults.setRenameReplaces(true);
    EXPECT_TRUE(rc.faults.renameReplaces());
}

TEST_F(AfcTest, TruncateAndSetModTime)
{
    WriteHostFile(root / "t.txt", "0123456789");
    // The new size comes first as 8 bytes, then the path. Cutting ten bytes to 4 leaves "0123".
    EXPECT_EQ(client->status(op::Truncate, Le64(4) + Path("/t.txt")), st::Success);
    EXPECT_EQ(ReadHostFile(root / "t.txt"), "0123");
    EXPECT_EQ(client->status(op::Truncate, Le64(6) + Path("/t.txt")), st::Success);
    // Growing fills the gap with zero bytes. The expected string needs its length of 6, or it
    // would end at the first NUL.
    EXPECT_EQ(ReadHostFile(root / "t.txt"), std::string("0123\0\0", 6));
    EXPECT_EQ(client->status(op::Truncate, Le64(1) + Path("/missing")), st::ObjectNotFound);
    std::filesystem::create_directory(root / "d");
    EXPECT_EQ(client->status(op::Truncate, Le64(1) + Path("/d")), st::ObjectIsDir);

    // Nanoseconds again, with every decimal place in use, so a time rounded to microseconds or
    // seconds on its way to the file would differ.
    const uint64_t when = 1500000000123456789ull;
    EXPECT_EQ(client->status(op::SetFileModTime, Le64(when) + Path("/t.txt")), st::Success);
    EXPECT_EQ(client->info("/t.txt")["st_mtime"], std::to_string(when));
    EXPECT_EQ(client->status(op::SetFileModTime, Le64(when) + Path("/missing")), st::ObjectNotFound);
}

// ---- files and handles

TEST_F(AfcTest, OpenModesHaveTheirSemantics)
{
    struct Case
    {
        uint64_t mode;
        const char* name;
        bool createsMissing;
        bool readable;
        const char* afterWrite; // content after writing "XY" at the start position; null: write refused
    } cases[] = {
        {mode::ReadOnly, "r", false, true, nullptr},
        {mode::ReadWrite, "r+", true, true, "XYllo"},
        {mode::WriteOnly, "w", true, false, "XY"},
        {mode::WriteRead, "w+", true, true, "XY"},
        {mode::Append, "a", true, false, "helloXY"},
        {mode::ReadAppend, "a+", true, true, "helloXY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for every mode, since the writes change it. From "hello", "XY" at the start
        // gives "XYllo" with r+, plain "XY" where opening empties the file, and "helloXY" where
        // writes go to the end.
        WriteHostFile(root / "f.txt", "hello");
        auto handle = client->open("/f.txt", c.mode);
        ASSERT_TRUE(handle);
        // Handles begin at 1, which leaves 0 free as a number that is never valid.
        EXPECT_GE(*handle, 1u);
        EXPECT_EQ(client->write(*handle, "XY"), c.afterWrite ? st::Success : st::InvalidArg);
        std::string expected = c.afterWrite ? c.afterWrite : "hello";
        EXPECT_EQ(ReadHostFile(root / "f.txt"), expected);
        // The write has moved the position, so reading the whole content needs a return to the
        // start. Seeking works in every mode, even those that cannot read.
        EXPECT_EQ(client->status(op::FileSeek, Le64(*handle) + Le64(0) + Le64(0)), st::Success);
        // Starts at a value that is none of the expected ones, so a status that was never filled
        // in cannot pass.
        uint64_t status = 99;
        std::string data = client->read(*handle, 100, &status);
        if (c.readable) {
            EXPECT_EQ(status, st::Success);
            EXPECT_EQ(data, expected);
        } else {
            EXPECT_EQ(status, st::InvalidArg);
        }
        EXPECT_EQ(client->close(*handle), st::Success);

        // The previous mode may have created it; the second half of the round needs the name to be
        // free.
        std::filesystem::remove(root / "new.txt");
        uint64_t openStatus = 99;
        auto created = client->open("/new.txt", c.mode, &openStatus);
        EXPECT_EQ(created.has_value(), c.createsMissing);
        EXPECT_EQ(openStatus, c.createsMissing ? st::Success : st::ObjectNotFound);
        EXPECT_EQ(std::filesystem::exists(root / "new.txt"), c.createsMissing);
        if (created) {
            EXPECT_EQ(client->close(*created), st::Success);
        }
    }
}

TEST_F(AfcTest, OpenRefusesFoldersMissingParentsAndBadModes)
{
    std::filesystem::create_directory(root / "d");
    uint64_t status = 0;
    EXPECT_FALSE(client->open("/d", mode::ReadOnly, &status));
    EXPECT_EQ(status, st::ObjectIsDir);
    EXPECT_FALSE(client->open("/d", mode::WriteOnly, &status));
    EXPECT_EQ(status, st::ObjectIsDir);
    EXPECT_FALSE(client->open("/", mode::ReadOnly, &status));
    EXPECT_EQ(status, st::ObjectIsDir);
    // Opening for writing creates the file but not the folders above it.
    EXPECT_FALSE(client->open("/no/such/file", mode::WriteOnly, &status));
    EXPECT_EQ(status, st::ObjectNotFound);
    // Values on both sides of the valid modes, and one that would turn into 0 if cut to 32 bits.
    for (uint64_t bad : {0ull, 7ull, 1ull << 40}) {
        EXPECT_FALSE(client->open("/x", bad, &status));
        EXPECT_EQ(status, st::InvalidArg);
    }
    // The mode is judged before anything is created, so the refused opens left no file behind.
    EXPECT_FALSE(std::filesystem::exists(root / "x"));
}

TEST_F(AfcTest, SeekTellSetSizeAndEndOfFile)
{
    auto h = client->open("/s.txt", mode::WriteRead);
    ASSERT_TRUE(h);
    EXPECT_EQ(client->write(*h, "0123456789"), st::Success);
    // The position comes back as 8 bytes of header data. A reply of another size gives UINT64_MAX,
    // which matches no expected position.
    auto tell = [&] {
        AfcReply r = client->call(op::FileTell, Le64(*h));
        EXPECT_EQ(r.operation, op::FileTellResult);
        return r.headerData.size() == 8 ? afc::ReadLe64(r.headerData.data()) : UINT64_MAX;
    };
    // whence 0 counts from the start, 1 from the current position and 2 from the end. The signed
    // offset travels as its 64-bit pattern, so -1 is sent as all ones.
    auto seek = [&](uint64_t whence, int64_t offset) {
        return client->status(op::FileSeek, Le64(*h) + Le64(whence) + Le64(static_cast<uint64_t>(offset)));
    };
    EXPECT_EQ(tell(), 10u);
    EXPECT_EQ(seek(0, 2), st::Success);
    EXPECT_EQ(tell(), 2u);
    EXPECT_EQ(seek(1, 3), st::Success);
    EXPECT_EQ(tell(), 5u);
    // One before the end of ten bytes is position 9, so a read of up to 100 bytes returns just "9"
    // and leaves the position at the end.
    EXPECT_EQ(seek(2, -1), st::Success);
    EXPECT_EQ(client->read(*h, 100), "9");
    uint64_t status = 99;
    EXPECT_EQ(client->read(*h, 100, &status), ""); // end of file: an empty DATA reply
    EXPECT_EQ(status, st::Success);
    // A position before the start is refused, and so is a whence that does not exist.
    EXPECT_EQ(seek(0, -5), st::InvalidArg);
    EXPECT_EQ(seek(3, 0), st::InvalidArg);
    EXPECT_EQ(client->status(op::FileSetSize, Le64(*h) + Le64(4)), st::Success);
    EXPECT_EQ(ReadHostFile(root / "s.txt"), "0123");
    // A size may also be set beyond the current end, and the file grows to it.
    EXPECT_EQ(client->status(op::FileSetSize, Le64(*h) + Le64(100)), st::Success);
    EXPECT_EQ(std::filesystem::file_size(root / "s.txt"), 100u);
    EXPECT_EQ(client->close(*h), st::Success);

    auto r = client->open("/s.txt", mode::ReadOnly);
    ASSERT_TRUE(r);
    // Changing the size counts as writing, so a handle opened for reading is refused.
    EXPECT_EQ(client->status(op::FileSetSize, Le64(*r) + Le64(1)), st::InvalidArg);
}

TEST_F(AfcTest, UnknownOrClosedHandlesAnswerInvalidArg)
{
    auto h = client->open("/h.txt", mode::WriteRead);
    ASSERT_TRUE(h);
    EXPECT_EQ(client->close(*h), st::Success);
    // A handle just closed, the never used 0 and a number that was not given out must all be
    // refused alike. The element type is spelled out because the list mixes uint64_t and int.
    for (uint64_t handle : std::vector<uint64_t>{*h, 0, 999}) {
        SCOPED_TRACE(handle);
        uint64_t status = 0;
        client->read(handle, 10, &status);
        EXPECT_EQ(status, st::InvalidArg);
        EXPECT_EQ(client->write(handle, "x"), st::InvalidArg);
        EXPECT_EQ(client->status(op::FileSeek, Le64(handle) + Le64(0) + Le64(0)), st::InvalidArg);
        EXPECT_EQ(client->status(op::FileTell, Le64(handle)), st::InvalidArg);
        EXPECT_EQ(client->status(op::FileSetSize, Le64(handle) + Le64(0)), st::InvalidArg);
        EXPECT_EQ(client->status(op::FileLock, Le64(handle) + Le64(afc::lock::Exclusive)), st::InvalidArg);
        EXPECT_EQ(client->close(handle), st::InvalidArg);
    }
}

TEST_F(AfcTest, LocksConflictBetweenHandles)
{
    // Both handles are on one connection, so a conflict shows that a lock belongs to the handle
    // and not to the connection or the process.
    auto a = client->open("/l.txt", mode::ReadWrite);
    auto b = client->open("/l.txt", mode::ReadWrite);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto lockOp = [&](uint64_t h, uint64_t how) { return client->status(op::FileLock, Le64(h) + Le64(how)); };
    EXPECT_EQ(lockOp(*a, afc::lock::Exclusive), st::Success);
    // The answer comes at once. Waiting for the lock would hang the connection, and with it the
    // unlock that has to arrive on it.
    EXPECT_EQ(lockOp(*b, afc::lock::Exclusive), st::OpWouldBlock);
    EXPECT_EQ(lockOp(*b, afc::lock::Shared), st::OpWouldBlock);
    EXPECT_EQ(lockOp(*a, afc::lock::Unlock), st::Success);
    // Once the exclusive lock is gone both handles can hold a shared one at the same time.
    EXPECT_EQ(lockOp(*b, afc::lock::Shared), st::Success);
    EXPECT_EQ(lockOp(*a, afc::lock::Shared), st::Success);
    EXPECT_EQ(lockOp(*a, 3), st::InvalidArg);
}

TEST_F(AfcTest, HandlesPerConnectionAreLimited)
{
    WriteHostFile(root / "many.txt", "x");
    for (size_t i = 0; i < afc::AfcSession::kMaxHandles; ++i) {
        // The handles are not closed, so exactly kMaxHandles are open when the loop ends and the
        // next open is one too many.
        ASSERT_TRUE(client->open("/many.txt", mode::ReadOnly)) << i;
    }
    uint64_t status = 0;
    EXPECT_FALSE(client->open("/many.txt", mode::ReadOnly, &status));
    EXPECT_EQ(status, st::NoResources);
}

TEST_F(AfcTest, SpecialFilesNeverBlockTheService)
{
    // Nothing has the other end of the pipe open, so an ordinary blocking open would wait for a
    // partner and the connection would never answer.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(client->info("/fifo")["st_ifmt"], "S_IFIFO");
    for (uint64_t m : {mode::ReadOnly, mode::ReadWrite, mode::WriteOnly, mode::Append}) {
        SCOPED_TRACE(m);
        uint64_t status = 0;
        EXPECT_FALSE(client->open("/fifo", m, &status));
        // Only success is ruled out; which error comes back is left open.
        EXPECT_NE(status, st::Success);
    }
    EXPECT_NE(client->status(op::Truncate, Le64(0) + Path("/fifo")), st::Success);
    EXPECT_EQ(client->status(op::RemovePath, Path("/fifo")), st::Success);
}

// ---- confinement

TEST_F(AfcTest, NothingReachesOutsideTheRoot)
{
    const auto outside = dir.path() / "outside";
    WriteHostFile(outside / "secret", "secret");
    WriteHostFile(root / "sub/file", "inside");
    std::filesystem::create_directory_symlink(outside, root / "abs-out");
    std::filesystem::create_directory_symlink("../../../../../outside", root / "rel-out");
    std::filesystem::create_directory_symlink("sub", root / "in");
    // The root is compared as its canonical host path, so the link names it that way (TMPDIR may be a link).
    std::filesystem::create_symlink(std::filesystem::canonical(root) / "sub/file", root / "abs-in");
    // Followed from root/sub, the link goes up to the root, into sub, back to the root and then
    // one level above it, to x. A check that only looked at how the target begins would miss the
    // last step.
    std::filesystem::create_symlink("../sub/../../x", root / "sub/climb");

    struct Case
    {
        const char* name;
        uint64_t operation;
        // Already encoded, because the operations differ in what comes before the path and in how
        // many paths they take.
        std::string args;
    } refused[] = {
        {"info dot-dot", op::GetFileInfo, Path("../outside/secret")},
        {"info climb", op::GetFileInfo, Path("/../../../../../../outside/secret")},
        {"info climb within", op::GetFileInfo, Path("sub/../../outside")},
        {"list abs link", op::ReadDir, Path("/abs-out")},
        {"list rel link", op::ReadDir, Path("/rel-out")},
        {"open abs link", op::FileOpen, Le64(mode::ReadOnly) + Path("/abs-out/secret")},
        {"open rel link", op::FileOpen, Le64(mode::ReadOnly) + Path("/rel-out/secret")},
        {"write through link", op::FileOpen, Le64(mode::WriteOnly) + Path("/abs-out/new")},
        {"link climbing out", op::FileOpen, Le64(mode::WriteOnly) + Path("/sub/climb")},
        {"mkdir through link", op::MakeDir, Path("/abs-out/newdir")},
        {"remove through link", op::RemovePath, Path("/rel-out/secret")},
        {"remove tree outside", op::RemovePathAndContents, Path("/../outside")},
        {"rename out", op::RenamePath, Path("/sub/file") + Path("/../outside/stolen")},
        {"rename in", op::RenamePath, Path("/abs-out/secret") + Path("/stolen")},
        {"truncate through link", op::Truncate, Le64(0) + Path("/abs-out/secret")},
        {"mod time through link", op::SetFileModTime, Le64(0) + Path("/abs-out/secret")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        AfcReply reply = client->call(c.operation, c.args);
        // The status is the same for all, whether the path climbs out by itself or through a link,
        // and whether it is read, written, moved or removed.
        EXPECT_EQ(reply.status(), st::PermDenied);
    }
    EXPECT_EQ(ReadHostFile(outside / "secret"), "secret");
    // One entry, the original secret, so no refused request left a new file or folder out there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    // Opening through the climbing link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));

    // Inside the root the same forms work: absolute paths, ".." that stays inside, links inside.
    auto h = client->open("/in/file", mode::ReadOnly);
    ASSERT_TRUE(h);
    EXPECT_EQ(client->read(*h, 100), "inside");
    auto h2 = client->open("/abs-in", mode::ReadOnly);
    ASSERT_TRUE(h2);
    EXPECT_EQ(client->read(*h2, 100), "inside");
    // Steps up and single dots are fine as long as the path stays inside; 6 is the length of
    // "inside".
    EXPECT_EQ(client->info("/sub/../sub/./file")["st_size"], "6");
    EXPECT_EQ(client->info("/abs-out")["st_ifmt"], "S_IFLNK");                // the link itself lies inside
    EXPECT_EQ(client->status(op::RemovePath, Path("/abs-out")), st::Success); // removes the link only
    EXPECT_EQ(ReadHostFile(outside / "secret"), "secret");
}

// ---- streaming

std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // i * 7 modulo 251 repeats every 251 bytes, and i / 4099 shifts the values by one every
        // 4099 bytes, so data that was moved or repeated is likely to differ. At i = 4099 the sum
        // is 28694 and the byte 80; without the shift it would be 79.
        s[i] = static_cast<char>((i * 7 + i / 4099) % 251);
    }
    return s;
}

TEST_F(AfcTest, HugeWriteIsStreamedToTheFileAndReadBackInOnePacket)
{
    // One byte over 64 MiB, so the data does not divide evenly into buffers and a lost last byte
    // would show.
    const size_t size = (64u << 20) + 1;
    const std::string data = Pattern(size);
    auto h = client->open("/big.bin", mode::WriteRead);
    ASSERT_TRUE(h);

    // Send the header and the first 8 MiB only: the file must grow before the packet is complete.
    std::string header(afc::kHeaderSize, '\0');
    // The header is built by hand because the client sends a packet whole. The 48 bytes of header
    // and handle are followed by size bytes of payload, and 100 is a number of the test's own
    // choosing.
    afc::EncodeHeader(header.data(),
                      afc::PacketHeader{afc::kHeaderSize + 8 + size, afc::kHeaderSize + 8, 100, op::FileWrite});
    ASSERT_TRUE(harness->send(header + Le64(*h)));
    ASSERT_TRUE(harness->send(data.data(), 8u << 20));
    bool grew = false;
    // Waits up to 5 s in steps of 10 ms. The growth seen here cannot come from a finished packet,
    // since 56 MiB and a byte have not been sent yet.
    for (int i = 0; i < 500 && !grew; ++i) {
        grew = std::filesystem::file_size(root / "big.bin") > 0;
        if (!grew) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(grew) << "the payload was held back until the packet ended";
    ASSERT_TRUE(harness->send(data.data() + (8u << 20), size - (8u << 20)));
    auto reply = client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetNum, 100u);
    EXPECT_EQ(reply->status(), st::Success);
    EXPECT_EQ(std::filesystem::file_size(root / "big.bin"), size);

    EXPECT_EQ(client->status(op::FileSeek, Le64(*h) + Le64(0) + Le64(0)), st::Success);
    uint64_t status = 99;
    // Asks for 1000 bytes more than there are; the reply stops at the end of the file and still
    // counts as a success.
    std::string back = client->read(*h, size + 1000, &status);
    EXPECT_EQ(status, st::Success);
    EXPECT_EQ(back.size(), size);
    // A plain comparison keeps gtest from printing two strings of 64 MiB when they differ.
    EXPECT_TRUE(back == data);
}

// ---- faults and the log

TEST_F(AfcTest, InjectedFailureAnswersItsStatusOnce)
{
    auto h = client->open("/f.txt", mode::WriteRead);
    ASSERT_TRUE(h);
    // Counting starts here, so the open before it is left out: the first write passes, the second
    // fails and the third passes again.
    rc.faults.failAfcOperation(2, st::IoError);
    EXPECT_EQ(client->write(*h, "first"), st::Success);
    EXPECT_EQ(client->write(*h, std::string(2u << 20, 'w')), st::IoError); // payload consumed, not written
    EXPECT_EQ(client->write(*h, "third"), st::Success);
    // The failed write moved nothing, so "third" follows directly after the five bytes of "first".
    EXPECT_EQ(ReadHostFile(root / "f.txt"), "firstthird");
    rc.faults.failAfcOperation(1, st::ObjectBusy);
    EXPECT_EQ(client->status(op::MakeDir, Path("/d")), st::ObjectBusy);
    EXPECT_FALSE(std::filesystem::exists(root / "d"));
}

TEST_F(AfcTest, DropClosesTheConnectionAtTheNthOperation)
{
    // Unlike an injected failure this ends the connection without a reply, and the operation it
    // hits is not carried out.
    rc.faults.dropAtAfcOperation(2);
    EXPECT_EQ(client->status(op::MakeDir, Path("/one")), st::Success);
    // Only sends. status() would wait for a reply that does not come.
    ASSERT_TRUE(client->sendPacket(op::MakeDir, Path("/two")));
    EXPECT_TRUE(harness->peerClosed());
    EXPECT_FALSE(std::filesystem::exists(root / "two"));
    harness->join();
    auto records = rc.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().result, "dropped");
}

TEST_F(AfcTest, FullDiskRefusesGrowthOnly)
{
    WriteHostFile(root / "f.txt", "0123456789");
    auto h = client->open("/f.txt", mode::ReadWrite);
    ASSERT_TRUE(h);
    rc.faults.setDiskFull(true);
    // Two bytes within the existing ten need no new space, so a full disk does not stop them.
    EXPECT_EQ(client->write(*h, "ab"), st::Success); // overwrites in place
    // Offset 0 from the end puts the position at 10, where any further byte makes the file longer.
    EXPECT_EQ(client->status(op::FileSeek, Le64(*h) + Le64(2) + Le64(0)), st::Success);
    EXPECT_EQ(client->write(*h, "grow"), st::NoSpaceLeft);
    EXPECT_EQ(ReadHostFile(root / "f.txt"), "ab23456789");
    EXPECT_EQ(client->status(op::FileSetSize, Le64(*h) + Le64(20)), st::NoSpaceLeft);
    EXPECT_EQ(client->status(op::Truncate, Le64(20) + Path("/f.txt")), st::NoSpaceLeft);
    // Shrinking stays possible on a full disk, for the same reason that overwriting does.
    EXPECT_EQ(client->status(op::FileSetSize, Le64(*h) + Le64(5)), st::Success);
    EXPECT_EQ(ReadHostFile(root / "f.txt"), "ab234");
    uint64_t status = 0;
    auto n = client->open("/new.txt", mode::WriteOnly, &status);
    ASSERT_TRUE(n); // an empty file takes no space
    EXPECT_EQ(client->write(*n, "x"), st::NoSpaceLeft);
    rc.faults.setDiskFull(false);
    EXPECT_EQ(client->write(*n, "x"), st::Success);

    // Growth beyond the device's capacity is refused the same way.
    rc.context.diskTotalBytes = 1u << 20;
    // The file already holds one byte, so another 1 MiB would end one byte over the capacity. The
    // write is refused as a whole, and the size stays 1.
    EXPECT_EQ(client->write(*n, std::string(1u << 20, 'c')), st::NoSpaceLeft);
    EXPECT_EQ(std::filesystem::file_size(root / "new.txt"), 1u);
}

TEST_F(AfcTest, StallDelaysReplies)
{
    rc.faults.setStallMs(200);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client->status(op::MakeDir, Path("/slow")), st::Success);
    // Only the lower bound is checked, because a busy machine may take longer. The clock is a
    // steady one, so a change of the system time cannot upset the result.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    rc.faults.clear();
}

TEST_F(AfcTest, EveryRequestIsLogged)
{
    WriteHostFile(root / "doc.txt", "x");
    client->status(op::MakeDir, Path("/made"));
    client->info("/absent");
    auto h = client->open("/doc.txt", mode::ReadOnly);
    ASSERT_TRUE(h);
    // The handle is read-only, so this write fails, and the log must show failed requests too.
    client->write(*h, "no");
    client->status(op::RenamePath, Path("/made") + Path("/renamed"));
    client->status(0x1C, Path("/x"));
    // The service is still running, so this relies on a request's record being there by the time
    // its reply has arrived.
    auto records = rc.records();
    ASSERT_EQ(records.size(), 6u);
    for (const auto& r : records) {
        EXPECT_EQ(r.service, "com.apple.afc");
    }
    auto expect = [&](size_t i, const char* operation, const char* subject, const char* result) {
        EXPECT_EQ(records[i].operation, operation);
        EXPECT_EQ(records[i].subject, subject);
        EXPECT_EQ(records[i].result, result);
    };
    expect(0, "MakeDir", "/made", "0");
    // Results are logged as status numbers: 8 is the status for a missing object, 7 the one for a
    // bad argument and 15 the one for an unsupported operation.
    expect(1, "GetFileInfo", "/absent", "8");
    expect(2, "FileOpen", "/doc.txt", "0");
    // The write itself carries only a handle; the log names the path that the handle was opened
    // with.
    expect(3, "FileWrite", "/doc.txt", "7");
    expect(4, "RenamePath", "/made -> /renamed", "0");
    // An operation without a service is logged by its number in hex, and its arguments are not
    // taken for a path, so the subject stays empty.
    expect(5, "op 0x1c", "", "15");
}

} // namespace
} // namespace emu::test
