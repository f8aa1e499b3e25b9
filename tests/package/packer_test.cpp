// corvane-pack against the real corvane program: the copies it writes run and load back as written, and every
// refusal stops before anything is written.
#include "TestSupport.h"

#include "ops/SaveArchive.h"
#include "package/SavePackage.h"
#include "package/SavePath.h"
#include "package/ZipOprate.h"
#include "tests/support/TinyElf.h"
#include "json/CJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace testsupport;

namespace {

// Serves both as the icon file handed to the packer and as the expected bytes of the icon entry in
// the copy. It has to pass the packer's picture check, which a file that merely begins with
// "GIF89a" does not.
const QByteArray kPng =
    QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c494441"
                        "54789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082");

// Builds the configuration with one part varied at a time. The text stays open after the ZIP
// member so that APPNUM can still be appended; the last line closes the outer object, so both
// variants are valid JSON. The icon fills %1 and the zip %2, the reverse of the parameter order.
// Both go in through a single arg call, which does not expand placeholders inside the inserted
// values.
QByteArray AreaMsg(const QString& zip = QStringLiteral("com.example.game"),
                   const QString& icon = QStringLiteral("icon.png"),
                   bool withAppNum = true)
{
    QString text = QStringLiteral("{\"GAME\":{\"NAME\":\"游戏名称\",\"VERSION\":\"v1.0\",\"ICON\":\"%1\",\"MESSAGE\":"
                                  "\"说明\",\"TANHKS\":\"感谢\",\"CONTACT\":\"QQ 123\",\"URL\":{\"TANHKS\":\"http://"
                                  "x/t\",\"MORE\":\"http://x/m\",\"RAIDERS\":\"http://x/r\"}},\"ZIP\":\"%2\"")
                       .arg(icon, zip);
    // Leaving this member out gives a configuration that parses but is incomplete, which must be
    // refused with a different message than broken JSON.
    if (withAppNum)
        text += QStringLiteral(",\"APPNUM\":\"42\"");
    return (text + u'}').toUtf8();
}

void AddEntry(CJson* table, const QString& path, const QByteArray& bytes)
{
    auto* copy = new unsigned char[static_cast<size_t>(bytes.size()) + 1];
    std::copy(bytes.cbegin(), bytes.cend(), copy);
    copy[bytes.size()] = 0;
    table->AddChild(QStringLiteral("PATCH"), path)->SetBytes(copy, static_cast<int>(bytes.size()));
}

// Outcome of one child process. An exitCode of -1 means that there was no normal exit, so a test
// that expects 1 or 2 cannot mistake a crash, a timeout or a program that failed to start for a
// refusal.
struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

Result RunProgram(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    Result result;
    // The wait also fails when the program could not be started. After 60 seconds a hanging child
    // is killed and waited for, because destroying a QProcess whose child still runs makes Qt
    // complain. The result then keeps -1 and empty texts.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // QProcess defines exitCode only for a normal exit, so a crash is mapped to -1 here.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Gives each test its own temporary folder with a complete set of valid inputs and no output file
// yet. A test spoils or swaps one input and leaves the others good, so the outcome can be traced
// to that one change. The folder is removed with the fixture object.
class PackerTest : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running, so the tests need not check the
    // inputs again.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(WriteBytes(Path("AreaMsg.json"), AreaMsg()));
        ASSERT_TRUE(WriteBytes(Path("icon.png"), kPng));
        const QDir dir(m_dir.path());
        ASSERT_TRUE(dir.mkpath(QStringLiteral("save/Documents/存档")));
        ASSERT_TRUE(dir.mkpath(QStringLiteral("save/Library/Preferences")));
        // No file is ever written here, so the folder can reach the archive only through an entry
        // of its own.
        ASSERT_TRUE(dir.mkpath(QStringLiteral("save/Documents/empty")));
        // The length 9 is explicit because the text starts with a zero byte: eight characters plus
        // the literal's terminator. Repeated 300 times this makes 2700 bytes, the size that the
        // listing test looks for.
        m_saveFiles = {{QStringLiteral("Documents/存档/数据.bin"), QByteArray("\0\1\2 save", 9).repeated(300)},
                       {QStringLiteral("Library/Preferences/com.example.game.plist"), "<plist/>"},
                       {QStringLiteral("Documents/.hidden"), "h"}};
        for (const auto& [path, bytes] : m_saveFiles)
            ASSERT_TRUE(WriteBytes(Path("save/") + path, bytes));
    }

    QString Path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    // A valid command line made of option and value pairs. Tests rely on this layout: they find an
    // option and replace the element after it, and taking the first 8 of the 10 elements drops
    // just "-o" and its value. Keep "-o" last and each value directly behind its option.
    QStringList PackArgs(const QString& program = QStringLiteral(CORVANE_EXE)) const
    {
        return {QStringLiteral("--program"),
                program,
                QStringLiteral("--config"),
                Path("AreaMsg.json"),
                QStringLiteral("--icon"),
                Path("icon.png"),
                QStringLiteral("--save"),
                Path("save"),
                QStringLiteral("-o"),
                Path("copy")};
    }

    Result Pack(const QStringList& args) const { return RunProgram(QStringLiteral(CORVANE_PACK), args); }

    QTemporaryDir m_dir;
    Entries m_saveFiles;
};

// The program opens a window, so the copy is checked the way the program starts: by loading its own file.
TEST_F(PackerTest, PackedCopyOfTheRealProgramLoadsAndTheBareProgramRefuses)
{
    const Result packed = Pack(PackArgs());
    ASSERT_EQ(packed.exitCode, 0) << qPrintable(packed.err);
    // The copy has to be runnable as it is, so the packer must set the execute permission on the
    // file it writes.
    EXPECT_TRUE(QFileInfo(Path("copy")).isExecutable());

    CPackageHolder copy;
    ASSERT_TRUE(LoadConfiguration(&copy, Path("copy")));
    const CJson* game = copy.m_pConfig->FindChild(QStringLiteral("GAME"));
    // A fatal check, because the next lines dereference the node.
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->FindChild(QStringLiteral("NAME"))->GetValue(), QStringLiteral("游戏名称"));
    EXPECT_EQ(game->FindChild(QStringLiteral("VERSION"))->GetValue(), QStringLiteral("v1.0"));

    // The counterpart to the load above: the program without a package yields no configuration, so
    // the values just read must have come from what the packer added.
    CPackageHolder bare;
    EXPECT_FALSE(LoadConfiguration(&bare, QStringLiteral(CORVANE_EXE)));
}

// Follows the inputs through both layers: the outer package with its three entries, then the save
// archive nested in one of them. The configuration is compared with the same bytes parsed directly
// in this process, so packing and loading may not alter it.
TEST_F(PackerTest, CopyLoadsIntoTheSameConfigurationAndEntries)
{
    ASSERT_EQ(Pack(PackArgs()).exitCode, 0);
    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, Path("copy")));
    std::unique_ptr<CJson> expected(ParseAreaMsg(AreaMsg().constData(), AreaMsg().size()));
    EXPECT_EQ(host.m_pConfig->ToString(), expected->ToString());

    ASSERT_EQ(host.m_pPackage->GetChildCount(), 3);
    EXPECT_EQ(EntryBytes(host.m_pPackage->FindNode(QString(), QStringLiteral("AreaMsg"), false)), AreaMsg());
    EXPECT_EQ(EntryBytes(host.m_pPackage->FindNode(QString(), QStringLiteral("icon.png"), false)), kPng);
    // The save is stored under the ZIP value of the configuration, not under the name of the
    // folder it was read from, which is "save".
    const CJson* save = host.m_pPackage->FindNode(QString(), QStringLiteral("com.example.game"), false);
    ASSERT_NE(save, nullptr);
    // The entry's content is itself a ZIP archive and is read with the same reader. The table is
    // declared after host, so it is destroyed before the package whose bytes it was read from.
    std::unique_ptr<CJson> saveTable(CZipOprate().ReadArchive(save->bytes, save->byteCount));
    // Folder entries included, "/" separators, sorted by path (a folder comes before what it holds).
    const Entries expectedSave = {
        {QStringLiteral("Documents/"), ""},
        {QStringLiteral("Documents/.hidden"), "h"},
        {QStringLiteral("Documents/empty/"), ""},
        {QStringLiteral("Documents/存档/"), ""},
        {QStringLiteral("Documents/存档/数据.bin"), m_saveFiles[0].second},
        {QStringLiteral("Library/"), ""},
        {QStringLiteral("Library/Preferences/"), ""},
        {QStringLiteral("Library/Preferences/com.example.game.plist"), "<plist/>"},
    };
    // The order counts too. Within Documents, "." (0x2E) sorts before "e" (0x65), and 存 (U+5B58)
    // comes last, although SetUp creates that folder first.
    EXPECT_EQ(EntriesOf(saveTable.get()), expectedSave);

    // The size shown is that of the unpacked file, 9 * 300 = 2700 bytes, whatever it takes up in
    // the archive. A program without a package has nothing to list, so the same option must fail
    // on it.
    const Result list = Pack({QStringLiteral("--list"), Path("copy")});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.out.contains(QStringLiteral("GAME.NAME = 游戏名称"))) << qPrintable(list.out);
    EXPECT_TRUE(list.out.contains(QStringLiteral("2700  Documents/存档/数据.bin"))) << qPrintable(list.out);
    EXPECT_NE(Pack({QStringLiteral("--list"), QStringLiteral(CORVANE_EXE)}).exitCode, 0);
}

// Puts misleading markers on both sides of the real package, so neither the first start marker nor
// the last end marker in the file is the right one.
TEST_F(PackerTest, MarkerTextsInTheProgramAndBytesAfterTheCopyChangeNothing)
{
    // A build whose image holds the marker texts more than once (appended to the ELF file, which still runs).
    QByteArray program = ReadBytes(QStringLiteral(CORVANE_EXE));
    ASSERT_FALSE(program.isEmpty());
    // Three start markers and one end marker, deliberately unpaired, so that counting or matching
    // markers from the front does not lead to the package.
    program += "<zip> <zip> <endzip> <zip>";
    ASSERT_TRUE(WriteBytes(Path("program"), program));
    QFile::setPermissions(Path("program"), QFileInfo(QStringLiteral(CORVANE_EXE)).permissions());
    ASSERT_EQ(Pack(PackArgs(Path("program"))).exitCode, 0);
    QFile copy(Path("copy"));
    ASSERT_TRUE(copy.open(QIODevice::Append));
    // PK\x05\x06 is the signature that opens a ZIP end record. A reader that searched backwards
    // from the end of the file for a record or an end marker would meet these bytes before the
    // real ones.
    copy.write("trailing bytes <endzip> <zip>PK\x05\x06 <endzip>");
    // Closing flushes the buffered bytes, so the load below sees the file with its tail.
    copy.close();

    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, Path("copy")));
    const CJson* name = host.m_pConfig->FindChild(QStringLiteral("GAME"))->FindChild(QStringLiteral("NAME"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->GetValue(), QStringLiteral("游戏名称"));
}

// The --save option takes a finished archive as well as a folder. An archive is not unpacked and
// packed again: the entry must equal the file byte for byte.
TEST_F(PackerTest, SaveArchiveIsStoredUnchanged)
{
    const QByteArray archive = ReadBytes(DataPath("folders_and_files.zip"));
    QStringList args = PackArgs();
    args[args.indexOf(QStringLiteral("--save")) + 1] = DataPath("folders_and_files.zip");
    ASSERT_EQ(Pack(args).exitCode, 0);
    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, Path("copy")));
    EXPECT_EQ(EntryBytes(host.m_pPackage->FindNode(QString(), QStringLiteral("com.example.game"), false)), archive);
}

// Packing an already packed program takes an explicit --replace. Without it the run ends with code
// 1 and leaves no output; with it the new package takes the place of the old one.
TEST_F(PackerTest, ReplaceSwapsThePackageOfAPackedProgram)
{
    ASSERT_EQ(Pack(PackArgs()).exitCode, 0);
    // The baseline for the size check at the end. A copy that kept the first package and gained a
    // second would exceed it by about a whole package, far more than the 64 bytes of slack.
    const qint64 firstSize = QFileInfo(Path("copy")).size();
    // Moves the first result out of the way: it becomes the input program, and the output path is
    // free again, so the check for a missing copy after the refusal means something.
    ASSERT_TRUE(QFile::rename(Path("copy"), Path("packed")));
    ASSERT_TRUE(WriteBytes(Path("AreaMsg.json"), AreaMsg(QStringLiteral("com.example.other"))));

    const Result refused = Pack(PackArgs(Path("packed")));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("already carries"))) << qPrintable(refused.err);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("--replace")));
    EXPECT_FALSE(QFile::exists(Path("copy")));

    ASSERT_EQ(Pack(PackArgs(Path("packed")) << QStringLiteral("--replace")).exitCode, 0);
    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, Path("copy")));
    EXPECT_EQ(host.m_pConfig->FindChild(QStringLiteral("ZIP"))->value, QStringLiteral("com.example.other"));
    // The old package is gone, not nested: the copy is as large as a fresh one (the ZIP name is 1 byte longer,
    // stored twice in the package and once in AreaMsg, which is stored as given).
    EXPECT_LT(QFileInfo(Path("copy")).size(), firstSize + 64);
}

TEST_F(PackerTest, RefusesBadInputAndWritesNothing)
{
    const QDir dir(m_dir.path());
    ASSERT_TRUE(WriteBytes(Path("bad.json"), "{\"GAME\":{\"NAME\":\"x\""));
    ASSERT_TRUE(WriteBytes(Path("noappnum.json"),
                           AreaMsg(QStringLiteral("com.example.game"), QStringLiteral("icon.png"), false)));
    ASSERT_TRUE(WriteBytes(Path("badzip.json"), AreaMsg(QStringLiteral("../../etc"))));
    ASSERT_TRUE(WriteBytes(Path("onepart.json"), AreaMsg(QStringLiteral("game"))));
    ASSERT_TRUE(
        WriteBytes(Path("badicon.json"), AreaMsg(QStringLiteral("com.example.game"), QStringLiteral("../i.png"))));
    ASSERT_TRUE(WriteBytes(Path("notpicture.png"), "GIF89a but not really a picture"));
    ASSERT_TRUE(WriteBytes(Path("notzip.zip"), "not a zip"));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("emptysave")));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("linksave/Documents")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), Path("linksave/Documents/link")));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("clashsave/Documents")));
    ASSERT_TRUE(WriteBytes(Path("clashsave/Documents/save.dat"), "save"));
    ASSERT_TRUE(WriteBytes(Path("clashsave/Documents/.corvane-journal"), "lost on install"));
    const QStringList before = dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries);

    struct Case
    {
        const char* name;
        const char* option;
        QString value;
        const char* message;
    } cases[] = {
        {"configuration that is not JSON", "--config", Path("bad.json"), "not valid JSON"},
        {"configuration without APPNUM", "--config", Path("noappnum.json"), "lacks the member APPNUM"},
        {"missing configuration file", "--config", Path("none.json"), "cannot read the configuration"},
        {"ZIP that is a path", "--config", Path("badzip.json"), "not a usable bundle identifier"},
        {"ZIP with one part", "--config", Path("onepart.json"), "not a usable bundle identifier"},
        {"GAME.ICON with ..", "--config", Path("badicon.json"), "GAME.ICON"},
        {"icon that is no picture", "--icon", Path("notpicture.png"), "not a picture"},
        {"save with ..",
         "--save",
         DataPath("escaping_paths.zip"),
         "\"../escape.txt\", which the program refuses: a \"..\" segment"},
        {"save with an absolute path",
         "--save",
         DataPath("absolute_path.zip"),
         "\"/etc/absolute.txt\", which the program refuses: an absolute path"},
        {"save that is no archive", "--save", Path("notzip.zip"), "not a ZIP archive"},
        {"damaged save archive", "--save", DataPath("crc_corrupt.zip"), "damaged"},
        {"empty save folder", "--save", Path("emptysave"), "empty"},
        {"symbolic link in the save folder", "--save", Path("linksave"), "symbolic link"},
        {"entry named like the program's own files on the device",
         "--save",
         Path("clashsave"),
         "named like the files the program keeps on the device while it installs, which the install would lose: "
         "Documents/.corvane-journal"},
        {"program that is missing", "--program", Path("no-program"), "not a file"},
    };
    for (const Case& c : cases) {
        QStringList args = PackArgs();
        args[args.indexOf(QString::fromLatin1(c.option)) + 1] = c.value;
        const Result result = Pack(args);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.message))) << c.name << ": " << qPrintable(result.err);
        EXPECT_EQ(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before) << c.name << " wrote something";
    }

    const Result noOutput = Pack(PackArgs().mid(0, 8));
    EXPECT_EQ(noOutput.exitCode, 2);
    EXPECT_TRUE(noOutput.err.contains(QStringLiteral("--output is missing"))) << qPrintable(noOutput.err);
    EXPECT_EQ(dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
}

// The packer and the program (the check every table passes before it is applied or read back) take the same names:
// each name below goes into a save archive, and, where a file system can hold it, into a save folder too. The packer
// refuses exactly what the program refuses, naming the path and why; what it packs, the copy accepts.
TEST_F(PackerTest, PackerAndProgramRefuseTheSameSavePaths)
{
    struct Case
    {
        QString path;
        bool refused;
        bool inFolder; // a file of that name can be made in a save folder
    };
    const Case cases[] = {
        {QStringLiteral("Documents/./a.sav"), true, false},
        {QStringLiteral("Documents/a\tb.sav"), true, true},
        {QStringLiteral("Documents/a\nb.sav"), true, true},
        {QStringLiteral("Documents\\a.sav"), true, true},
        {QStringLiteral("Documents/a") + QChar(0x7f) + QStringLiteral(".sav"), true, true},
        {QStringLiteral("Documents/a") + QChar(0x85) + QStringLiteral(".sav"), true, true},
        {QStringLiteral("Documents/a") + QChar(0x1b) + QStringLiteral(".sav"), true, true},
        {QStringLiteral("Documents//a.sav"), true, false},
        {QStringLiteral("Documents/../a.sav"), true, false},
        {QStringLiteral("../a.sav"), true, false},
        {QStringLiteral("/Documents/a.sav"), true, false},
        {QStringLiteral("C:/a.sav"), true, false},
        {QStringLiteral("Documents/a.sav"), false, true},
        {QStringLiteral("Documents/存档/进度 1.sav"), false, true},
        {QStringLiteral("Documents/.hidden"), false, true},
        {QStringLiteral("Documents/a..b.sav"), false, true},
        {QStringLiteral("Documents/é🎮.sav"), false, true},
        {QStringLiteral("Library/Preferences/"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The program's side.
        CJson table;
        AddEntry(&table, QStringLiteral("Documents/keep.dat"), "keep");
        AddEntry(&table, c.path, c.path.endsWith(u'/') ? QByteArray() : QByteArray("bytes"));
        QByteArray archive;
        ASSERT_TRUE(CZipOprate().WriteArchive(&table, archive));
        TableCheck check = TableCheck::NotAnArchive;
        delete ReadCheckedTable(reinterpret_cast<const unsigned char*>(archive.constData()), archive.size(), check);
        EXPECT_EQ(check, c.refused ? TableCheck::UnsafePath : TableCheck::Good);
        EXPECT_EQ(SavePathProblem(c.path).isEmpty(), !c.refused) << SavePathProblem(c.path).toStdString();

        // The packer's side: the archive, and a folder holding that file.
        std::vector<QString> saves;
        ASSERT_TRUE(WriteBytes(Path("names.zip"), archive));
        saves.push_back(Path("names.zip"));
        if (c.inFolder) {
            const QString folder = Path("names-folder");
            QDir(folder).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/Documents")));
            const QString file = folder + u'/' + c.path;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
            ASSERT_TRUE(WriteBytes(file, "bytes"));
            saves.push_back(folder);
        }
        for (const QString& save : saves) {
            QStringList args = PackArgs();
            args[args.indexOf(QStringLiteral("--save")) + 1] = save;
            const Result result = Pack(args);
            if (c.refused) {
                EXPECT_EQ(result.exitCode, 1) << qPrintable(save);
                EXPECT_TRUE(result.err.contains(
                    QuotedSavePath(c.path) + QStringLiteral(", which the program refuses: ") + SavePathProblem(c.path)))
                    << qPrintable(result.err);
                EXPECT_FALSE(QFileInfo::exists(Path("copy")));
            } else {
                ASSERT_EQ(result.exitCode, 0) << qPrintable(result.err);
                const Result version = RunProgram(Path("copy"), {QStringLiteral("--version")});
                EXPECT_EQ(version.exitCode, 0) << qPrintable(version.out);
                ASSERT_TRUE(QFile::remove(Path("copy")));
            }
        }
    }

    // A name that is not UTF-8 is refused with the name, not left out.
    const QString folder = Path("latin1");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/Documents")));
    ASSERT_TRUE(WriteBytes(folder + QStringLiteral("/Documents/keep.dat"), "keep"));
    const std::string raw = QFile::encodeName(folder).toStdString() + "/Documents/caf\xe9.sav";
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    QStringList args = PackArgs();
    args[args.indexOf(QStringLiteral("--save")) + 1] = folder;
    const Result result = Pack(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("not UTF-8"))) << qPrintable(result.err);
    EXPECT_TRUE(result.err.contains(QStringLiteral("Documents/caf\\xe9.sav"))) << qPrintable(result.err);
    EXPECT_FALSE(QFileInfo::exists(Path("copy")));
}

TEST_F(PackerTest, WarnsAboutMembersTheProgramReadsDifferently)
{
    // The program's reader keeps escape sequences as written; a standard reader would not.
    QByteArray areaMsg = AreaMsg();
    // The search text includes the quotes, so it matches the whole MESSAGE value. The new value
    // holds JSON-escaped quotes: the program would show the backslashes, a standard reader would
    // drop them. The packer warns about that difference but still packs.
    areaMsg.replace("\"说明\"", "\"说明 \\\"引号\\\"\"");
    ASSERT_TRUE(WriteBytes(Path("AreaMsg.json"), areaMsg));
    const Result packed = Pack(PackArgs());
    EXPECT_EQ(packed.exitCode, 0) << qPrintable(packed.err);
    EXPECT_TRUE(packed.err.contains(QStringLiteral("warning: GAME.MESSAGE"))) << qPrintable(packed.err);
    // Only the member that differs is named; one without escapes, like NAME, must not be reported.
    EXPECT_FALSE(packed.err.contains(QStringLiteral("GAME.NAME")));

    ASSERT_TRUE(WriteBytes(Path("AreaMsg.json"), AreaMsg()));
    EXPECT_FALSE(Pack(PackArgs()).err.contains(QStringLiteral("warning: GAME.")));
}

// A copy carries the whole program: one with debugging information is packed, with a warning; a stripped one
// without.
TEST_F(PackerTest, WarnsAboutAProgramWithDebuggingInformationAndStillPacks)
{
    // The .gnu_debuglink section only points to a separate file with debugging information, so it
    // must not trigger the warning despite its name. The shell script shows that a program need
    // not be an ELF file to be packed.
    const struct
    {
        const char* what;
        std::string program;
        bool warns;
    } cases[] = {
        {"with debugging information", TinyElf64({".text", ".debug_info", ".debug_line"}), true},
        {"stripped", TinyElf64({".text", ".data", ".gnu_debuglink"}), false},
        {"not an ELF file", std::string("#!/bin/sh\nexit 0\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the copy of the previous case would still be there, and the load at the end
        // could succeed on it.
        QFile::remove(Path("copy"));
        ASSERT_TRUE(WriteBytes(Path("program"), QByteArray::fromStdString(c.program)));
        const Result packed = Pack(PackArgs(Path("program")));
        EXPECT_EQ(packed.exitCode, 0) << qPrintable(packed.err);
        // Both fragments must be present to count as the warning. The comparison with warns works
        // both ways: a missing warning fails, and so does an unwanted one.
        EXPECT_EQ(packed.err.contains(QStringLiteral("warning: the program ")) &&
                      packed.err.contains(QStringLiteral("debugging information")),
                  c.warns)
            << qPrintable(packed.err);
        CPackageHolder copy;
        EXPECT_TRUE(LoadConfiguration(&copy, Path("copy")));
    }
}

TEST_F(PackerTest, HelpExplainsTheTool)
{
    const Result help = Pack({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"--program", "--config", "--icon", "--save", "--replace", "--list", "--version", "GAME.ICON", "APPNUM"})
        EXPECT_TRUE(help.out.contains(QLatin1String(word))) << word;
    // An unknown option is a usage error and ends with code 2, like a missing output.
    EXPECT_EQ(Pack({QStringLiteral("--bogus")}).exitCode, 2);
    const Result version = Pack({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    // Compares the whole output, so nothing may be printed around the name, the version and the
    // line break.
    EXPECT_EQ(version.out, QStringLiteral("corvane-pack " CORVANE_VERSION "\n"));
}

} // namespace
