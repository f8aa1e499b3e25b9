// Install, backup and restore against the emulator through the real libimobiledevice stack: the questions, the
// texts, what lands in the container and in the media area, and the refusals that must stop before the device.
#include "OpsEmulatorFixture.h"

#include "ops/SaveJournal.h"
#include "ops/SaveOperations.h"
#include "ops/StopSignal.h"
#include "json/CJson.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

using namespace opstest;
namespace fs = std::filesystem;

namespace {

using Operation = OperationResult (*)(CPackageHolder*, IOperationUi&);

// The packaged save: a folder entry, a changed file, a new file under missing folders with a Chinese path, two
// removals (exact marker and a text that begins with "del"), an empty folder entry with missing parents and an
// empty file.
Entries PackagedSave()
{
    // The order is part of the contract: the backup test expects its entries in this same sequence
    // and reads save.dat back by index 1. Progress counts all seven entries, but only contents
    // that get written add bytes: 8 for "new save" and 12 for the four Chinese characters in
    // UTF-8, 20 in total. The texts beginning with "del" add none.
    return {{QStringLiteral("Documents/"), {}},
            {QStringLiteral("Documents/save.dat"), "new save"},
            {QStringLiteral("Documents/存档/进度.dat"), "中文进度"},
            {QStringLiteral("Documents/old.dat"), "del"},
            {QStringLiteral("Documents/old2.dat"), "delete me too"},
            {QStringLiteral("Library/Preferences/new/"), {}},
            {QStringLiteral("Documents/empty.dat"), {}}};
}

// Fixture shared by the tests below. Each test gets a fresh object from gtest, so the holder is
// built anew and a change made by one test cannot leak into the next through it.
class OperationsTest : public OpsEmulatorTest
{
protected:
    void SetUp() override
    {
        OpsEmulatorTest::SetUp();
        host = MakeHost(MakeArchive(PackagedSave()));
    }

    // The container before the operation.
    void PutStartState()
    {
        // Clearing both trees also drops temporary files and folders that an earlier loop pass
        // left there. The Chinese path and Library stay missing on purpose, so that an install has
        // parents to make and a backup has an absent file to record. Removing a path that does not
        // exist is no error for these calls, so this also works on an empty container.
        fs::remove_all(Container() / "Documents");
        fs::remove_all(Container() / "Library");
        Put("Documents/save.dat", "old save");
        Put("Documents/old.dat", "old file");
        Put("Documents/old2.dat", "old2");
        fs::remove(BackupFile());
    }

    // Owned here; the operations only get the raw pointer through host.get(), so the holder must
    // live until the call has returned.
    std::unique_ptr<CPackageHolder> host;
};

TEST_F(OperationsTest, InstallAsksOnlyWithoutBackupAndWritesRemovesAndCreatesAsTheSaveSays)
{
    // A backup that brings back every path the install changes, and one made for other paths (by another copy).
    const std::string covering = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "kept"},
                                                    {QStringLiteral("Documents/存档/进度.dat"), "del"},
                                                    {QStringLiteral("Documents/old.dat"), "kept old"},
                                                    {QStringLiteral("Documents/old2.dat/"), {}}}));
    const std::string otherPaths = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "kept"}}));
    const struct
    {
        const char* name;
        std::optional<std::string> backup;
        std::vector<bool> answers;
        OperationResult result;
        std::vector<QString> asked;
        QString told;
    } cases[] = {
        {"no backup, No", std::nullopt, {false}, OperationResult::Declined, {savetext::AskNoBackup}, {}},
        {"no backup, Yes",
         std::nullopt,
         {true},
         OperationResult::Succeeded,
         {savetext::AskNoBackup},
         savetext::InstallDone},
        {"a backup of every path", covering, {}, OperationResult::Succeeded, {}, savetext::InstallDone},
        {"a backup of other paths, No",
         otherPaths,
         {false},
         OperationResult::Declined,
         {savetext::AskBackupNotCovering},
         {}},
        {"a damaged backup, Yes",
         std::string("not an archive"),
         {true},
         OperationResult::Succeeded,
         {savetext::AskBackupNotCovering},
         savetext::InstallDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutStartState();
        if (c.backup) {
            WriteHostFile(BackupFile(), *c.backup);
        }
        const auto before = Snapshot(Container());
        const std::size_t mark = LogMark();
        ScriptedUi ui = c.answers.empty() ? ScriptedUi(false) : ScriptedUi({c.answers[0]}, false);
        EXPECT_EQ(InstallSave(host.get(), ui), c.result);
        EXPECT_EQ(ui.asked, c.asked);
        EXPECT_EQ(ui.Text(), c.told);
        if (c.result == OperationResult::Declined) {
            EXPECT_EQ(Snapshot(Container()), before);
            EXPECT_FALSE(ContainerOpenedSince(mark)) << "nothing was opened after No";
            continue;
        }
        EXPECT_EQ(Get("Documents/save.dat"), "new save");
        EXPECT_EQ(Get("Documents/存档/进度.dat"), "中文进度") << "missing parent folders are made";
        EXPECT_FALSE(fs::exists(Container() / "Documents/old.dat")) << "\"del\" removes";
        EXPECT_FALSE(fs::exists(Container() / "Documents/old2.dat")) << "content beginning with \"del\" removes";
        EXPECT_FALSE(fs::exists(Container() / "Library/Preferences")) << "folder entries create nothing";
        EXPECT_FALSE(fs::exists(Container() / "Documents/empty.dat")) << "an empty entry writes nothing";
        EXPECT_TRUE(TemporaryNames(Container()).empty());
        EXPECT_EQ(ReadHostFile(BackupFile()), c.backup) << "install never touches the backup";
        EXPECT_TRUE(ui.progressSane);
        EXPECT_EQ(ui.last.filesDone, ui.last.filesTotal);
        EXPECT_EQ(ui.last.filesTotal, 5) << "the five files of the save, not its two folder entries";
        EXPECT_EQ(ui.last.bytesDone, ui.last.bytesTotal);
        EXPECT_EQ(ui.last.bytesTotal, 8 + QByteArray("中文进度").size());
    }
    // Installing again over the result: removing paths that are already gone is no failure.
    ScriptedUi again;
    EXPECT_EQ(InstallSave(host.get(), again), OperationResult::Succeeded);
    EXPECT_EQ(again.Text(), savetext::InstallDone);
}

// The covering check reads the backup's end record and central directory only (seeking to them), however large the
// backup; a directory that cannot be read there counts as not covering.
TEST_F(OperationsTest, InstallReadsOnlyTheEndOfTheBackupToKnowWhetherItCovers)
{
    QByteArray noise(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    const QByteArray covering = MakeArchive({{QStringLiteral("Documents/big.bin"), noise},
                                             {QStringLiteral("Documents/save.dat"), "kept"},
                                             {QStringLiteral("Documents/存档/进度.dat"), "del"},
                                             {QStringLiteral("Documents/old.dat"), "kept old"},
                                             {QStringLiteral("Documents/old2.dat/"), {}}});
    QByteArray cut = covering;
    cut.chop(10); // the end record cut short
    QByteArray pointsAway = covering;
    pointsAway[pointsAway.size() - 3] = static_cast<char>(0x7F); // the directory's offset beyond the archive
    const struct
    {
        const char* name;
        QByteArray backup;
        std::vector<QString> asked;
    } cases[] = {
        {"a large covering backup", covering, {}},
        {"its end record cut short", cut, {savetext::AskBackupNotCovering}},
        {"its directory offset beyond its end", pointsAway, {savetext::AskBackupNotCovering}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutStartState();
        WriteHostFile(BackupFile(), ToStd(c.backup));
        const std::size_t mark = LogMark();
        ScriptedUi ui(true);
        EXPECT_EQ(InstallSave(host.get(), ui), OperationResult::Succeeded);
        EXPECT_EQ(ui.asked, c.asked);
        int reads = 0;
        bool sought = false;
        const auto log = emu.log();
        for (std::size_t i = mark; i < log.size(); ++i) {
            if (log[i].service == "com.apple.afc" && log[i].path.find(kGame.toStdString()) != std::string::npos) {
                reads += log[i].operation == "FileRead" ? 1 : 0;
                sought = sought || log[i].operation == "FileSeek";
            }
        }
        EXPECT_TRUE(sought);
        EXPECT_LE(reads, 2) << "the 3 MiB backup would take at least 3 read requests";
        EXPECT_EQ(Get("Documents/save.dat"), "new save");
    }
}

// Covers the states a path can have at backup time: a file with bytes, an empty file, a missing
// file and a folder where the save has a file. It then runs the backup twice more, with No and
// with Yes, to check that the stored archive changes only after a Yes.
TEST_F(OperationsTest, BackupStoresCurrentBytesMarkersFoldersAndAsksBeforeReplacing)
{
    PutStartState();
    // An existing empty file has to be told apart from a missing one: this one gets an entry
    // without content, while the missing Chinese path gets the marker "del". Without this line
    // empty.dat would be missing too.
    Put("Documents/empty.dat", "");
    fs::remove(Container() / "Documents/old2.dat");
    fs::create_directories(Container() / "Documents/old2.dat"); // a folder where the save has a file

    ScriptedUi first(false);
    EXPECT_EQ(BackupSave(host.get(), first), OperationResult::Succeeded);
    EXPECT_TRUE(first.asked.empty()) << "no backup yet: no question";
    EXPECT_EQ(first.Text(), savetext::BackupDone);
    const auto stored = ReadHostFile(BackupFile());
    ASSERT_TRUE(stored);
    // One entry per entry of the packaged save, in its order. The missing file becomes "del" and
    // the folder at old2.dat gets a trailing slash. Library/Preferences/new/ is listed although
    // the start state has no Library, so folder entries are carried over without regard to the
    // device.
    const Entries expected = {{QStringLiteral("Documents/"), {}},
                              {QStringLiteral("Documents/save.dat"), "old save"},
                              {QStringLiteral("Documents/存档/进度.dat"), "del"},
                              {QStringLiteral("Documents/old.dat"), "old file"},
                              {QStringLiteral("Documents/old2.dat/"), {}},
                              {QStringLiteral("Library/Preferences/new/"), {}},
                              {QStringLiteral("Documents/empty.dat"), {}}};
    EXPECT_EQ(ReadEntries(QByteArray::fromStdString(*stored)), expected);
    EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    EXPECT_TRUE(first.progressSane);
    EXPECT_EQ(first.last.filesDone, first.last.filesTotal);

    // Changed so that an archive written in spite of the No would differ from the stored one. With
    // the old content the comparison could pass by accident.
    Put("Documents/save.dat", "later save");
    ScriptedUi declined({false});
    EXPECT_EQ(BackupSave(host.get(), declined), OperationResult::Declined);
    EXPECT_EQ(declined.asked, std::vector<QString>{savetext::AskOverwriteBackup});
    EXPECT_TRUE(declined.told.empty());
    EXPECT_EQ(ReadHostFile(BackupFile()), stored) << "No keeps the old backup";

    ScriptedUi replaced({true});
    EXPECT_EQ(BackupSave(host.get(), replaced), OperationResult::Succeeded);
    EXPECT_EQ(replaced.asked, std::vector<QString>{savetext::AskOverwriteBackup});
    const auto newer = ReadHostFile(BackupFile());
    ASSERT_TRUE(newer);
    EXPECT_EQ(ReadEntries(QByteArray::fromStdString(*newer))[1].second, "later save");
}

// Takes the container through backup, install and a later write by the game, then restores it
// twice. The first three steps use ASSERT because a restore after a failed one would prove
// nothing.
TEST_F(OperationsTest, BackupThenRestoreReturnsTheContainerAndRestoringTwiceIsRestoringOnce)
{
    PutStartState();
    // An install treats content beginning with "del" as a removal, as "delete me too" shows. A
    // backup that kept these bytes in a form read the same way would make the restore delete a
    // real file, and the comparison with atBackup catches that.
    Put("Documents/old2.dat", "delicious"); // a real file that begins with "del"
    Put("Documents/empty.dat", "");
    const auto atBackup = Snapshot(Container());

    ScriptedUi backup;
    ASSERT_EQ(BackupSave(host.get(), backup), OperationResult::Succeeded) << backup.Text().toStdString();
    ScriptedUi install;
    ASSERT_EQ(InstallSave(host.get(), install), OperationResult::Succeeded) << install.Text().toStdString();
    // The install leaves empty.dat alone, so the file is changed here by hand. The restore has to
    // make it empty again, which means an empty entry does not have the same effect in a restore
    // as in an install.
    Put("Documents/empty.dat", "written later");
    ASSERT_TRUE(fs::exists(Container() / "Documents/存档/进度.dat"));

    // The second round starts from the restored state, where the Chinese file is already gone. Its
    // removal marker must then count as done and not as a failure.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ScriptedUi restore;
        EXPECT_EQ(RestoreSave(host.get(), restore), OperationResult::Succeeded);
        EXPECT_EQ(restore.Text(), savetext::RestoreDone);
        EXPECT_TRUE(restore.asked.empty());
        auto now = Snapshot(Container());
        // The erase checks and adjusts at once: a result of 1 proves that the folder is there, and
        // taking its key out lets the rest be compared with a snapshot from before the install
        // made it.
        EXPECT_EQ(now.erase("Documents/存档/"), 1u) << "the folder install made stays; its file is gone";
        EXPECT_EQ(now, atBackup);
        EXPECT_TRUE(TemporaryNames(Container()).empty());
        EXPECT_TRUE(restore.progressSane);
    }
}

TEST_F(OperationsTest, RestoreWithoutBackupSaysSoAndOpensNoContainer)
{
    PutStartState();
    // The order matters: the first pass relies on PutStartState having removed the backup, and the
    // second then writes an empty one that stays until the end.
    for (bool emptyFile : {false, true}) {
        SCOPED_TRACE(emptyFile ? "backup of size 0" : "no backup");
        if (emptyFile) {
            WriteHostFile(BackupFile(), "");
        }
        const std::size_t mark = LogMark();
        ScriptedUi ui;
        EXPECT_EQ(RestoreSave(host.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), savetext::NoBackup);
        EXPECT_FALSE(ContainerOpenedSince(mark));
    }
}

TEST_F(OperationsTest, RestoreRefusesADamagedOrEscapingBackupAndChangesNothing)
{
    PutStartState();
    const QByteArray good = MakeArchive({{QStringLiteral("Documents/save.dat"), QByteArray(5000, 'r')}});
    // The escaping row puts a harmless save.dat before the bad path. A restore that checked paths
    // while writing would already have replaced save.dat by then, so the unchanged container shows
    // that the whole archive is checked first.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not an archive", std::string(3000, 'z')},
        {"cut short", ToStd(good.left(good.size() / 2))},
        {"escaping path", ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "x"}, {"../../outside", "x"}}))},
        {"absolute path", ToStd(MakeArchive({{QStringLiteral("/Documents/save.dat"), "x"}}))},
    };
    const auto before = Snapshot(Container());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHostFile(BackupFile(), c.bytes);
        const std::size_t mark = LogMark();
        ScriptedUi ui;
        EXPECT_EQ(RestoreSave(host.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged));
        EXPECT_FALSE(ContainerOpenedSince(mark));
        EXPECT_EQ(Snapshot(Container()), before);
        EXPECT_EQ(ReadHostFile(BackupFile()), c.bytes) << "the backup is left as it is";
    }
}

TEST_F(OperationsTest, GameNotInstalledLeavesTheBackupAndSaysSo)
{
    const std::string backupBytes = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "kept"}}));
    WriteHostFile(BackupFile(), backupBytes);
    ASSERT_TRUE(emu.ok("remove " + Udid() + " " + kGame.toStdString()));
    const struct
    {
        const char* name;
        Operation run;
    } cases[] = {{"install", InstallSave}, {"backup", BackupSave}, {"restore", RestoreSave}};
    // All three operations have to notice the missing game and give the same text. The backup is
    // compared after each of them, because a later one would otherwise run on a file that an
    // earlier one had spoiled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUi ui;
        EXPECT_EQ(c.run(host.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), savetext::AppMissing);
        EXPECT_EQ(ReadHostFile(BackupFile()), backupBytes);
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    }
    // The media area is the active file system again afterwards: a backup query still finds the backup.
    ASSERT_TRUE(emu.ok("install " + Udid() + " " + kGame.toStdString() + " name=Game"));
    ScriptedUi install;
    EXPECT_EQ(InstallSave(host.get(), install), OperationResult::Succeeded);
    // Found and read: the question is about what the backup holds (only save.dat), not a missing backup.
    EXPECT_EQ(install.asked, std::vector<QString>{savetext::AskBackupNotCovering});
}

TEST_F(OperationsTest, RefusalsStopBeforeTheDevice)
{
    PutStartState();
    const QByteArray save = MakeArchive(PackagedSave());
    const struct
    {
        const char* name;
        std::function<std::unique_ptr<CPackageHolder>()> make;
        QString told; // empty: refused without a text, like a missing entry
    } cases[] = {
        {"no entry named by ZIP", [&] { return MakeHost(save, kGame, QStringLiteral("other")); }, {}},
        {"ZIP empty", [&] { return MakeHost(save, QString(), QStringLiteral("x")); }, {}},
        {"ZIP \"/\"", [&] { return MakeHost(save, QStringLiteral("/")); }, {}},
        {"ZIP \"..\"", [&] { return MakeHost(save, QStringLiteral("..")); }, {}},
        {"ZIP with a backslash", [&] { return MakeHost(save, QStringLiteral("a\\b")); }, {}},
        {"ZIP with a control character", [&] { return MakeHost(save, QStringLiteral("com.example\x01")); }, {}},
        {"broken package entry",
         [&] {
             auto host = MakeHost(save);
             CJson* other = host->m_pPackage->AddChild(QStringLiteral("PATCH"), QStringLiteral("icon.png"));
             other->byteCount = -1;
             return host;
         },
         savetext::PackageDamaged},
        {"save archive unreadable", [&] { return MakeHost(QByteArray(100, 'q')); }, savetext::PackageDamaged},
        {"save archive with \"..\"",
         [&] {
             return MakeHost(MakeArchive({{QStringLiteral("Documents/../../x"), "x"}}));
         },
         savetext::PackageDamaged},
        {"save archive with an absolute path",
         [&] {
             return MakeHost(MakeArchive({{QStringLiteral("/x"), "x"}}));
         },
         savetext::PackageDamaged},
        {"save archive with an entry named like the operations' own files",
         [&] {
             return MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "x"},
                                          {QStringLiteral("Documents/.corvane-journal"), "lost"}}));
         },
         savetext::PackageDamaged},
    };
    const auto before = Snapshot(Container());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = c.make();
        for (Operation run : {InstallSave, BackupSave, RestoreSave}) {
            const std::size_t mark = LogMark();
            ScriptedUi ui;
            EXPECT_EQ(run(refused.get(), ui), OperationResult::Failed);
            EXPECT_EQ(ui.Text(), c.told);
            EXPECT_TRUE(ui.asked.empty());
            EXPECT_EQ(AfcOperationsSince(mark), 0) << "nothing reached the device";
        }
    }
    EXPECT_EQ(Snapshot(Container()), before);
    EXPECT_FALSE(fs::exists(BackupFile()));
}

TEST_F(OperationsTest, NoReadyDeviceSaysNotConnected)
{
    StopDeviceMonitor();
    for (Operation run : {InstallSave, BackupSave, RestoreSave}) {
        ScriptedUi ui;
        EXPECT_EQ(run(host.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), savetext::NotConnected);
    }
}

// Records a clean backup, finds the positions of two AFC operations in its log and then makes
// exactly those fail. This works only while each run issues the same sequence, so the same old
// backup is written back before every run and the container is left alone.
TEST_F(OperationsTest, BackupFailsWhenAPathCannotBeAskedAboutOrRead)
{
    PutStartState();
    const std::string oldBackup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "older"}}));
    // Find, in a clean run, the AFC operation that asks about save.dat and the one that reads it.
    WriteHostFile(BackupFile(), oldBackup);
    std::size_t mark = LogMark();
    ScriptedUi clean;
    ASSERT_EQ(BackupSave(host.get(), clean), OperationResult::Succeeded);
    const auto records = AfcRecordsSince(mark);
    // Positions count from 1, so 0 is free to mean "not found": a record at index 4 becomes
    // position 5. The two assertions after the loop stop the test if either operation never showed
    // up.
    int infoAt = 0;
    int readAt = 0;
    bool opened = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool savePath = records[i].path.find("Documents/save.dat") != std::string::npos;
        if (savePath && records[i].operation == "GetFileInfo" && infoAt == 0) {
            infoAt = static_cast<int>(i) + 1;
        }
        // The flag stays set once save.dat has been opened, and the next FileRead is taken
        // whatever its path. Reads logged before that open, for example of another file, are
        // thereby passed over.
        opened = opened || (savePath && records[i].operation == "FileOpen");
        if (opened && records[i].operation == "FileRead" && readAt == 0) {
            readAt = static_cast<int>(i) + 1;
        }
    }
    ASSERT_GT(infoAt, 0);
    ASSERT_GT(readAt, infoAt);
    for (const auto& [name, at] : {std::pair{"file information refused", infoAt}, std::pair{"read refused", readAt}}) {
        SCOPED_TRACE(name);
        WriteHostFile(BackupFile(), oldBackup);
        ASSERT_TRUE(emu.ok("afc-fail " + Udid() + " " + std::to_string(at) + " 10")); // permission denied
        ScriptedUi ui;
        EXPECT_EQ(BackupSave(host.get(), ui), OperationResult::Failed);
        EXPECT_TRUE(ui.Text().startsWith(QStringLiteral("备份失败"))) << ui.Text().toStdString();
        EXPECT_EQ(ReadHostFile(BackupFile()), oldBackup) << "the old backup stays";
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
        ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
    }
}

// Calls hook with every progress report, then records it.
class HookedUi : public ScriptedUi
{
public:
    explicit HookedUi(std::function<void(const OperationProgress&)> hook) : m_hook(std::move(hook)) {}
    // The hook runs first and inside the call, so the caller that reports progress goes on only
    // after the file has been rewritten. That makes the moment of the change repeatable without a
    // second thread or a wait.
    void Progress(const OperationProgress& progress) override
    {
        m_hook(progress);
        ScriptedUi::Progress(progress);
    }

private:
    // Must not be empty, as calling an empty std::function throws. The test's hook refers to
    // locals of one loop pass, so the object must not outlive that pass.
    std::function<void(const OperationProgress&)> m_hook;
};

TEST_F(OperationsTest, BackupOfAFileTheGameRewritesStoresOneWholeVersionOrFails)
{
    // The backup learns each file's size first and reads the bytes after: a game that rewrites its save in between
    // must never leave a backup entry cut off at the old size or padded to it.
    const std::string big(3 * 1024 * 1024, 'b'); // read in several requests
    const std::string oldBackup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "older"}}));
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "packed"}}));
    const struct
    {
        const char* name;
        std::string before;
        // Gets the number of the matching report, counted from 0, and returns the new content, or
        // nullopt to leave the file alone.
        std::function<std::optional<std::string>(int)> rewrite; // by progress report while save.dat is read
        bool succeeds;
        std::string stored;
    } cases[] = {
        {"grown between the passes",
         "short",
         [](int n) { return n == 0 ? std::optional<std::string>("grown longer") : std::nullopt; },
         true,
         "grown longer"},
        {"shrunk between the passes",
         "a much longer save",
         [](int n) { return n == 0 ? std::optional<std::string>("tiny") : std::nullopt; },
         true,
         "tiny"},
        {"rewritten while every read is under way",
         big,
         [&big](int n) {
             // The length grows with every report: 3,146,728 bytes at n = 1 and 3,147,728 at n =
             // 2. No two versions have the same size, so a repeated attempt never finds the file
             // settled and the backup has to give up.
             return n > 0 ? std::optional<std::string>(big + std::string(static_cast<std::size_t>(n) * 1000, 'x'))
                          : std::nullopt;
         },
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Container() / "Documents");
        Put("Documents/save.dat", c.before);
        WriteHostFile(BackupFile(), oldBackup);
        // Starts again at 0 for each row and counts only reports that pass the filter in the hook:
        // a known byte total and save.dat not yet done. Reports from the size pass or after the
        // file is finished would shift the numbering.
        int reports = 0;
        HookedUi ui([&](const OperationProgress& progress) {
            // The first report of the reading pass comes after every size is known; later ones during the reads.
            if (progress.filesTotal == 1 && progress.bytesTotal > 0 && progress.filesDone == 0) {
                // Counted even when the row returns nothing. In the first row report 0 swaps the 5
                // bytes of "short" for the 12 of "grown longer", and the later reports leave the
                // file alone, so reading can settle on the new version.
                if (const auto content = c.rewrite(reports++)) {
                    Put("Documents/save.dat", *content);
                }
            }
        });
        const OperationResult result = BackupSave(single.get(), ui);
        if (c.succeeds) {
            EXPECT_EQ(result, OperationResult::Succeeded) << ui.Text().toStdString();
            const auto stored = ReadHostFile(BackupFile());
            ASSERT_TRUE(stored);
            EXPECT_EQ(ReadEntries(QByteArray::fromStdString(*stored)),
                      (Entries{{QStringLiteral("Documents/save.dat"), QByteArray::fromStdString(c.stored)}}));
        } else {
            EXPECT_EQ(result, OperationResult::Failed);
            EXPECT_EQ(ui.Text(), FailureText(SaveOperation::Backup, SaveFailure::FilesNotDone, 1));
            EXPECT_EQ(ReadHostFile(BackupFile()), oldBackup) << "the old backup stays";
        }
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    }
}

TEST_F(OperationsTest, ADeviceThatRenamesOnlyOntoFreeNamesStillGetsEveryFileAndASecondRefusalKeepsTheNewBytes)
{
    ASSERT_TRUE(emu.ok("rename-replace " + Udid() + " off"));
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "new save"}}));
    Put("Documents/save.dat", "old save");
    WriteHostFile(BackupFile(), ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "kept"}})));
    std::size_t mark = LogMark();
    ScriptedUi ui;
    ASSERT_EQ(InstallSave(single.get(), ui), OperationResult::Succeeded) << ui.Text().toStdString();
    EXPECT_EQ(Get("Documents/save.dat"), "new save");
    EXPECT_TRUE(TemporaryNames(Container()).empty());
    // The refused rename, the removal of the old file, the rename again.
    const auto records = AfcRecordsSince(mark);
    int secondRename = 0;
    int renames = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].operation == "RenamePath" && ++renames == 2) {
            secondRename = static_cast<int>(i) + 1;
        }
    }
    ASSERT_GT(secondRename, 0) << "the device refused the first rename, and it was tried again";

    // The second rename refused as well, inside the rename phase: the install says it is not finished, the old
    // file is gone and the new bytes wait whole under their temporary name, which the journal names. The next
    // operation of the game (a backup here) finishes the rename before anything else, so it backs up the new save.
    Put("Documents/save.dat", "old save");
    ASSERT_TRUE(emu.ok("afc-fail " + Udid() + " " + std::to_string(secondRename) + " 10"));
    ScriptedUi refused;
    EXPECT_EQ(InstallSave(single.get(), refused), OperationResult::Failed);
    EXPECT_EQ(refused.Text(), FailureText(SaveOperation::Install, SaveFailure::FinishPending));
    EXPECT_FALSE(Get("Documents/save.dat"));
    bool parked = false;
    for (const std::string& name : TemporaryNames(Container())) {
        parked = parked || Get(name) == "new save";
    }
    EXPECT_TRUE(parked) << "the new bytes wait under their temporary name";
    EXPECT_TRUE(Get(".corvane-commit")) << "the committed journal stays";
    ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
    ScriptedUi next;
    EXPECT_EQ(BackupSave(single.get(), next), OperationResult::Succeeded) << next.Text().toStdString();
    EXPECT_EQ(Get("Documents/save.dat"), "new save");
    EXPECT_TRUE(TemporaryNames(Container()).empty());
    const auto backup = ReadHostFile(BackupFile());
    ASSERT_TRUE(backup);
    EXPECT_EQ(ReadEntries(QByteArray::fromStdString(*backup)),
              (Entries{{QStringLiteral("Documents/save.dat"), "new save"}}));
}

TEST_F(OperationsTest, ARefusalThatReconnectingCannotCureSaysWhatToDoInstead)
{
    // The device has a folder where the save has a file (another version of the game): the install cannot put the
    // file there however often the phone is plugged in again.
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "new save"}}));
    // The folder entry covers save.dat, so the install goes straight on to the device and its
    // refusal is what the test sees.
    WriteHostFile(BackupFile(), ToStd(MakeArchive({{QStringLiteral("Documents/save.dat/"), {}}})));
    fs::remove_all(Container() / "Documents");
    fs::create_directories(Container() / "Documents/save.dat");
    ScriptedUi ui;
    EXPECT_EQ(InstallSave(single.get(), ui), OperationResult::Failed);
    EXPECT_EQ(ui.Text(), FailureText(SaveOperation::Install, SaveFailure::Refused, 1));
    EXPECT_FALSE(ui.Text().contains(QStringLiteral("重新连接"))) << ui.Text().toStdString();
    EXPECT_TRUE(ui.Text().contains(QStringLiteral("游戏版本"))) << ui.Text().toStdString();
    EXPECT_TRUE(fs::is_directory(Container() / "Documents/save.dat")) << "the folder stays";
    EXPECT_TRUE(TemporaryNames(Container()).empty());
}

TEST_F(OperationsTest, RestoreFinishesABackupReplacementThatCommittedAndDropsOneThatDidNot)
{
    // A device that does not rename over a file, cut between removing the old backup and renaming the new one: the
    // new backup waits, whole, under its temporary name, and the committed journal names it. An upload cut on its
    // way leaves only part of one there, named by the first journal copy alone.
    const std::string whole = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "parked backup"}}));
    ChangeJournal journal;
    journal.run = "1a2b3c4d";
    const std::string backupPath = DeviceBackupPath(kGame);
    journal.puts.push_back({TemporaryDevicePath(backupPath, journal.run, 0), backupPath});
    const JournalPlace place = MediaJournalPlace(kGame);
    const fs::path parked = emu.mediaDir() / journal.puts[0].temporary.substr(1);
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "packed"}}));
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "committed" : "cut on its way");
        fs::remove(BackupFile());
        Put("Documents/save.dat", "current");
        WriteHostFile(parked, committed ? whole : whole.substr(0, whole.size() / 2));
        WriteHostFile(emu.mediaDir() / place.pending.substr(1), journal.Text());
        if (committed) {
            WriteHostFile(emu.mediaDir() / place.commit.substr(1), journal.Text());
        }
        ScriptedUi ui;
        const OperationResult result = RestoreSave(single.get(), ui);
        if (committed) {
            EXPECT_EQ(result, OperationResult::Succeeded) << ui.Text().toStdString();
            EXPECT_EQ(Get("Documents/save.dat"), "parked backup");
            EXPECT_EQ(ReadHostFile(BackupFile()), whole) << "the backup is in its place";
        } else {
            EXPECT_EQ(result, OperationResult::Failed);
            EXPECT_EQ(ui.Text(), savetext::NoBackup);
            EXPECT_EQ(Get("Documents/save.dat"), "current");
        }
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty()) << "the journal and the temporary file are gone";
    }
}

// A committed journal whose target has become a folder since (the game made one there) cannot be finished: every
// operation says so in words, naming the file, instead of blaming the connection, and changes nothing; once the
// folder is gone the next run finishes the journal and does its own work.
TEST_F(OperationsTest, ACommittedJournalBlockedByAFolderSaysSoAndIsFinishedOnceItIsGone)
{
    auto single = MakeHost(MakeArchive(
        {{QStringLiteral("Documents/a.dat"), "packed a"}, {QStringLiteral("Documents/b.dat"), "packed b"}}));
    const std::string backup = ToStd(MakeArchive(
        {{QStringLiteral("Documents/a.dat"), "backed up a"}, {QStringLiteral("Documents/b.dat"), "backed up b"}}));
    ChangeJournal journal;
    journal.run = "0badf01d";
    journal.puts.push_back({TemporaryDevicePath("Documents/a.dat", journal.run, 0), "Documents/a.dat"});
    journal.puts.push_back({TemporaryDevicePath("Documents/b.dat", journal.run, 1), "Documents/b.dat"});
    const JournalPlace place = ContainerJournalPlace(false);
    const auto leave = [&] {
        fs::remove_all(Container() / "Documents");
        Put("Documents/a.dat", "old a");
        Put("Documents/b.dat/made by the game", "x"); // a folder where the journal puts a file
        Put(journal.puts[0].temporary, "journal a");
        Put(journal.puts[1].temporary, "journal b");
        Put(place.pending, journal.Text());
        Put(place.commit, journal.Text());
        WriteHostFile(BackupFile(), backup);
    };
    for (const auto& [operation, run] : {std::pair<SaveOperation, Operation>{SaveOperation::Install, InstallSave},
                                         std::pair<SaveOperation, Operation>{SaveOperation::Backup, BackupSave},
                                         std::pair<SaveOperation, Operation>{SaveOperation::Restore, RestoreSave}}) {
        SCOPED_TRACE(static_cast<int>(operation));
        leave();
        const auto container = Snapshot(Container());
        ScriptedUi ui;
        EXPECT_EQ(run(single.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), FinishBlockedText(operation, QStringLiteral("Documents/b.dat"), false));
        EXPECT_TRUE(ui.Text().contains(QStringLiteral("“Documents/b.dat”的位置现在是一个文件夹")))
            << ui.Text().toStdString();
        EXPECT_FALSE(ui.Text().contains(QStringLiteral("连接"))) << ui.Text().toStdString();
        EXPECT_EQ(Snapshot(Container()), container) << "nothing of the journal was done";
        EXPECT_EQ(ReadHostFile(BackupFile()), backup);

        fs::remove_all(Container() / "Documents/b.dat");
        ScriptedUi next;
        EXPECT_EQ(run(single.get(), next), OperationResult::Succeeded) << next.Text().toStdString();
        EXPECT_TRUE(TemporaryNames(Container()).empty()) << "the journal was finished and dropped";
        if (operation == SaveOperation::Backup) {
            EXPECT_EQ(Get("Documents/a.dat"), "journal a");
            EXPECT_EQ(Get("Documents/b.dat"), "journal b");
            const auto stored = ReadHostFile(BackupFile());
            ASSERT_TRUE(stored);
            EXPECT_EQ(ReadEntries(QByteArray::fromStdString(*stored)),
                      (Entries{{QStringLiteral("Documents/a.dat"), "journal a"},
                               {QStringLiteral("Documents/b.dat"), "journal b"}}))
                << "the backup holds the finished save";
        }
    }
    // The backup's journal in the media area, its target a folder now: the backup is named as such.
    fs::remove_all(Container() / "Documents");
    Put("Documents/a.dat", "old a");
    fs::remove(BackupFile());
    fs::create_directories(BackupFile() / "inside");
    ChangeJournal media;
    media.run = "0badf01e";
    const std::string backupPath = DeviceBackupPath(kGame);
    media.puts.push_back({TemporaryDevicePath(backupPath, media.run, 0), backupPath});
    const JournalPlace mediaPlace = MediaJournalPlace(kGame);
    WriteHostFile(emu.mediaDir() / media.puts[0].temporary.substr(1), backup);
    WriteHostFile(emu.mediaDir() / mediaPlace.pending.substr(1), media.Text());
    WriteHostFile(emu.mediaDir() / mediaPlace.commit.substr(1), media.Text());
    ScriptedUi restore;
    EXPECT_EQ(RestoreSave(single.get(), restore), OperationResult::Failed);
    EXPECT_EQ(restore.Text(), FinishBlockedText(SaveOperation::Restore, QString::fromStdString(backupPath), true));
    EXPECT_TRUE(restore.Text().contains(QStringLiteral("设备上备份的位置现在是一个文件夹")))
        << restore.Text().toStdString();
    fs::remove_all(BackupFile());
    ScriptedUi again;
    EXPECT_EQ(RestoreSave(single.get(), again), OperationResult::Succeeded) << again.Text().toStdString();
    EXPECT_EQ(Get("Documents/b.dat"), "backed up b");
    EXPECT_EQ(ReadHostFile(BackupFile()), backup);
}

// One set of limits: backup stores nothing restore would refuse, and says which limit was passed (the sizes come from
// sparse files: nothing that large is read).
TEST_F(OperationsTest, SavesBeyondTheSharedLimitsAreRefusedInWordsAndTheOldBackupStays)
{
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "packed"},
                                        {QStringLiteral("Documents/more.dat"), "packed more"},
                                        {QStringLiteral("Documents/third.dat"), "packed third"}}));
    const std::string oldBackup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"}}));
    const auto sparse = [](const fs::path& file, std::uintmax_t size) {
        fs::create_directories(file.parent_path());
        WriteHostFile(file, "");
        fs::resize_file(file, size);
    };
    constexpr std::uintmax_t kMiB = 1024 * 1024;
    // The file limit (4096 MiB) lies past the 32 bits of a classic ZIP record; the save limit is twice as much.
    const struct
    {
        const char* name;
        std::uintmax_t save;
        std::uintmax_t more;
        std::uintmax_t third;
        QString text;
        QString figure;
    } cases[] = {
        {"one file over the file limit",
         4096 * kMiB + 1,
         1,
         1,
         SaveTooLargeText(SaveOperation::Backup, QStringLiteral("Documents/save.dat")),
         QStringLiteral("超过4096 MB")},
        {"files of the file limit over the save limit together",
         4096 * kMiB,
         4096 * kMiB,
         1,
         SaveTooLargeText(SaveOperation::Backup),
         QStringLiteral("超过8192 MB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHostFile(BackupFile(), oldBackup);
        sparse(Container() / "Documents/save.dat", c.save);
        sparse(Container() / "Documents/more.dat", c.more);
        sparse(Container() / "Documents/third.dat", c.third);
        ScriptedUi ui;
        EXPECT_EQ(BackupSave(single.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), c.text);
        EXPECT_TRUE(ui.Text().contains(c.figure)) << ui.Text().toStdString();
        EXPECT_EQ(ReadHostFile(BackupFile()), oldBackup) << "the old backup stays";
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    }
    // A backup larger than any backup made here: restore says so, and the container stays as it is.
    fs::remove_all(Container() / "Documents");
    Put("Documents/save.dat", "current");
    sparse(BackupFile(), 8300 * kMiB);
    const std::size_t mark = LogMark();
    ScriptedUi restore;
    EXPECT_EQ(RestoreSave(single.get(), restore), OperationResult::Failed);
    EXPECT_EQ(restore.Text(), SaveTooLargeText(SaveOperation::Restore));
    EXPECT_TRUE(restore.Text().contains(QStringLiteral("超过8192 MB"))) << restore.Text().toStdString();
    EXPECT_FALSE(ContainerOpenedSince(mark));
    EXPECT_EQ(Get("Documents/save.dat"), "current");
}

// A stop request (what SIGTERM, SIGINT and SIGHUP make) in the middle of the files: each operation ends at its next
// safe point, says it was interrupted, and leaves the container and the backup as they were, with nothing of its own
// behind. The next run does the whole job.
TEST_F(OperationsTest, AStopRequestBetweenTheFilesEndsEachOperationWithNothingChanged)
{
    const Entries save = {{QStringLiteral("Documents/a.dat"), "new a"},
                          {QStringLiteral("Documents/b.dat"), "new b"},
                          {QStringLiteral("Documents/c.dat"), "del"}};
    auto single = MakeHost(MakeArchive(save));
    const std::string backup = ToStd(MakeArchive({{QStringLiteral("Documents/a.dat"), "backed up a"},
                                                  {QStringLiteral("Documents/b.dat"), "backed up b"},
                                                  {QStringLiteral("Documents/c.dat"), "backed up c"}}));
    for (const auto& [operation, run] : {std::pair<SaveOperation, Operation>{SaveOperation::Install, InstallSave},
                                         std::pair<SaveOperation, Operation>{SaveOperation::Backup, BackupSave},
                                         std::pair<SaveOperation, Operation>{SaveOperation::Restore, RestoreSave}}) {
        SCOPED_TRACE(static_cast<int>(operation));
        fs::remove_all(Container() / "Documents");
        Put("Documents/a.dat", "old a");
        Put("Documents/b.dat", "old b");
        Put("Documents/c.dat", "old c");
        WriteHostFile(BackupFile(), backup);
        const auto container = Snapshot(Container());
        HookedUi ui([](const OperationProgress& progress) {
            if (progress.filesDone == 1) {
                RequestStop(); // after the first file, as a signal would
            }
        });
        EXPECT_EQ(run(single.get(), ui), OperationResult::Failed);
        ClearStopRequest();
        EXPECT_EQ(ui.Text(), InterruptedText(operation));
        EXPECT_EQ(Snapshot(Container()), container);
        EXPECT_EQ(ReadHostFile(BackupFile()), backup);
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
        ScriptedUi next;
        EXPECT_EQ(run(single.get(), next), OperationResult::Succeeded) << next.Text().toStdString();
    }
    EXPECT_EQ(Get("Documents/a.dat"), "backed up a");
    EXPECT_FALSE(Get("Documents/c.dat") == std::optional<std::string>("old c"));
}

// A stop request in the middle of one long file ends its transfer at the next request (each at most 1 MiB, bounded
// by the call deadline), not at the file's end: the operation says it was interrupted, the container and the backup
// are as they were, and the part of the file already sent is removed with the rest of the run.
TEST_F(OperationsTest, AStopRequestInTheMiddleOfALongFileEndsItsTransferThere)
{
    std::string big(4 * 1024 * 1024 + 100, '\0'); // bytes deflate cannot shrink: the backup keeps its size too
    std::uint32_t x = 2463534242u;
    for (char& byte : big) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    const QString bigPath = QStringLiteral("Documents/big.dat");
    auto single = MakeHost(
        MakeArchive({{bigPath, QByteArray::fromStdString(big)}, {QStringLiteral("Documents/a.dat"), "new a"}}));
    const std::string backup = ToStd(
        MakeArchive({{bigPath, QByteArray::fromStdString(big)}, {QStringLiteral("Documents/a.dat"), "backed up a"}}));
    struct Case
    {
        SaveOperation operation;
        Operation run;
        const char* request; // the requests that carry the long file
        std::string path;    // a part of their path
    };
    const Case cases[] = {
        {SaveOperation::Install, InstallSave, "FileWrite", "/.corvane-"},
        {SaveOperation::Backup, BackupSave, "FileRead", "Documents/big.dat"},
        {SaveOperation::Restore, RestoreSave, "FileRead", kGame.toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        fs::remove_all(Container() / "Documents");
        Put("Documents/big.dat", "old big");
        Put("Documents/a.dat", "old a");
        if (c.operation == SaveOperation::Backup) {
            Put("Documents/big.dat", big); // what the backup reads
        }
        WriteHostFile(BackupFile(), backup);
        const auto container = Snapshot(Container());
        const std::size_t mark = LogMark();
        HookedUi ui([&](const OperationProgress& progress) {
            if (progress.bytesDone > 0 && !progress.currentPath.isEmpty() && progress.bytesDone < progress.bytesTotal) {
                RequestStop(); // the first request of the long file is confirmed, as a signal would come
            }
        });
        EXPECT_EQ(c.run(single.get(), ui), OperationResult::Failed);
        ClearStopRequest();
        EXPECT_EQ(ui.Text(), InterruptedText(c.operation));
        int carried = 0;
        for (const auto& record : AfcRecordsSince(mark)) {
            carried += record.operation == c.request && record.path.find(c.path) != std::string::npos &&
                               record.path.find("journal") == std::string::npos
                           ? 1
                           : 0;
        }
        EXPECT_GE(carried, 1);
        EXPECT_LE(carried, 2) << "the transfer went on after the stop request (a whole file takes 5)";
        EXPECT_EQ(Snapshot(Container()), container);
        EXPECT_EQ(ReadHostFile(BackupFile()), backup);
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
        ScriptedUi next;
        EXPECT_EQ(c.run(single.get(), next), OperationResult::Succeeded) << next.Text().toStdString();
    }
    EXPECT_EQ(Get("Documents/a.dat"), "backed up a");
    EXPECT_EQ(Get("Documents/big.dat"), big);
}

// Restore reads the backup from the device once into a copy of its own in the temporary folder, checks it there and
// writes each file from it: the copy never has a name there (not while the files are written, not afterwards, on
// success or failure), and a folder it cannot be made in fails the restore before anything changes.
TEST_F(OperationsTest, RestoreWorksFromANamelessLocalCopyOfTheBackup)
{
    std::string stored(40 * 1024, '\0'); // bytes deflate cannot shrink: stored in the backup
    std::uint32_t x = 88172645u;
    for (char& byte : stored) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    const std::string backup =
        ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), QByteArray(5000, 'r')},
                           {QStringLiteral("Documents/stored.dat"), QByteArray::fromStdString(stored)},
                           {QStringLiteral("Documents/old.dat"), "del"},
                           {QStringLiteral("Documents/deleted.dat"), "delicate"},
                           {QStringLiteral("Documents/empty.dat"), {}}}));
    const QByteArray savedTmp = qgetenv("TMPDIR");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto namesIn = [](const QString& path) {
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    const struct
    {
        const char* name;
        QString tmp;
        OperationResult result;
    } cases[] = {
        {"a folder that cannot hold the copy", folder.path() + QStringLiteral("/missing"), OperationResult::Failed},
        {"the temporary folder", folder.path(), OperationResult::Succeeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutStartState();
        WriteHostFile(BackupFile(), backup);
        const auto before = Snapshot(Container());
        qputenv("TMPDIR", QFile::encodeName(c.tmp));
        QStringList seen;
        int looks = 0;
        HookedUi ui([&](const OperationProgress&) {
            seen += namesIn(folder.path());
            ++looks;
        });
        const OperationResult result = RestoreSave(host.get(), ui);
        qputenv("TMPDIR", savedTmp);
        EXPECT_EQ(result, c.result) << ui.Text().toStdString();
        EXPECT_GT(looks, 0);
        EXPECT_TRUE(seen.isEmpty()) << seen.join(u' ').toStdString();
        EXPECT_TRUE(namesIn(folder.path()).isEmpty());
        EXPECT_EQ(ReadHostFile(BackupFile()), backup);
        if (c.result == OperationResult::Failed) {
            EXPECT_EQ(ui.Text(), FailureText(SaveOperation::Restore, SaveFailure::DownloadFailed));
            EXPECT_TRUE(Snapshot(Container()) == before) << "the container changed";
            continue;
        }
        EXPECT_EQ(ui.Text(), savetext::RestoreDone);
        EXPECT_EQ(Get("Documents/save.dat"), std::string(5000, 'r'));
        EXPECT_TRUE(Get("Documents/stored.dat") == stored);
        EXPECT_FALSE(fs::exists(Container() / "Documents/old.dat"));
        EXPECT_EQ(Get("Documents/deleted.dat"), "delicate");
        EXPECT_TRUE(fs::exists(Container() / "Documents/empty.dat"));
        EXPECT_EQ(Get("Documents/empty.dat"), "");
    }
    if (savedTmp.isNull()) {
        qunsetenv("TMPDIR");
    }
}

// Install (as restore) sends each file a block at a time from the archive and checks its CRC once all of it has gone:
// bytes of the save archive that change while a file of several blocks is on its way fail the install, and the
// temporary file (written in part or whole) is removed: the container stays as it was.
TEST_F(OperationsTest, ASaveArchiveThatChangesWhileAFileIsSentChangesNothing)
{
    std::string big(9 * 1024 * 1024 + 11, '\0'); // bytes deflate cannot shrink: stored, sent in three blocks
    std::uint32_t x = 1181783497u;
    for (char& byte : big) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    auto single = MakeHost(MakeArchive({{QStringLiteral("Documents/a.dat"), "new a"},
                                        {QStringLiteral("Documents/big.dat"), QByteArray::fromStdString(big)}}));
    CJson* saveEntry = single->m_pPackage->GetChild(1);
    ASSERT_NE(saveEntry, nullptr);
    const QByteArray packed(reinterpret_cast<const char*>(saveEntry->bytes), saveEntry->byteCount);
    const qsizetype at = packed.indexOf(QByteArray::fromStdString(big.substr(0, 64)));
    ASSERT_GT(at, 0);
    unsigned char* late = saveEntry->bytes + at + 6 * 1024 * 1024; // in the file's second block
    fs::remove_all(Container() / "Documents");
    Put("Documents/a.dat", "old a");
    Put("Documents/big.dat", "old big");
    const std::string backup = ToStd(
        MakeArchive({{QStringLiteral("Documents/a.dat"), "old a"}, {QStringLiteral("Documents/big.dat"), "old big"}}));
    WriteHostFile(BackupFile(), backup);
    const auto before = Snapshot(Container());
    bool changed = false;
    HookedUi ui([&](const OperationProgress& progress) {
        if (!changed && progress.currentPath == QStringLiteral("Documents/big.dat")) {
            *late ^= 0x5A; // the file's first block is checked by nobody before it goes
            changed = true;
        }
    });
    EXPECT_EQ(InstallSave(single.get(), ui), OperationResult::Failed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(ui.Text(), FailureText(SaveOperation::Install, SaveFailure::Refused, 1));
    EXPECT_TRUE(Snapshot(Container()) == before) << "the container changed";
    EXPECT_TRUE(TemporaryNames(Container()).empty());
    *late ^= 0x5A;
    ScriptedUi again;
    EXPECT_EQ(InstallSave(single.get(), again), OperationResult::Succeeded) << again.Text().toStdString();
    EXPECT_TRUE(Get("Documents/big.dat") == big);
}

// Names as long as the device allows (255 bytes), ASCII and Chinese: the temporary names have one short length
// whatever the file is called, so every such file installs, backs up and restores.
TEST_F(OperationsTest, NamesOfUpTo255BytesInstallBackUpAndRestore)
{
    Entries save;
    std::vector<std::string> names;
    for (int length = 250; length <= 255; ++length) {
        names.push_back(std::string(static_cast<std::size_t>(length - 4), 'n') + ".dat");
    }
    QString chinese;
    for (int i = 0; i < 83; ++i) {
        chinese += QStringLiteral("存");
    }
    names.push_back((chinese + QStringLiteral("档")).toStdString() + "abc"); // 84 characters of 3 bytes, and 3
    names.push_back((chinese + QStringLiteral("a")).toStdString());          // 250 bytes
    for (const std::string& name : names) {
        ASSERT_LE(name.size(), 255u);
        ASSERT_GE(name.size(), 250u);
        save.emplace_back(QString::fromStdString("Documents/" + name), QByteArray::fromStdString("new " + name));
    }
    auto single = MakeHost(MakeArchive(save));
    fs::remove_all(Container() / "Documents");
    for (const std::string& name : names) {
        Put("Documents/" + name, "old " + name);
    }
    ScriptedUi backup;
    ASSERT_EQ(BackupSave(single.get(), backup), OperationResult::Succeeded) << backup.Text().toStdString();
    ScriptedUi install;
    ASSERT_EQ(InstallSave(single.get(), install), OperationResult::Succeeded) << install.Text().toStdString();
    for (const std::string& name : names) {
        EXPECT_EQ(Get("Documents/" + name), "new " + name) << name.size() << " bytes";
    }
    ScriptedUi restore;
    ASSERT_EQ(RestoreSave(single.get(), restore), OperationResult::Succeeded) << restore.Text().toStdString();
    for (const std::string& name : names) {
        EXPECT_EQ(Get("Documents/" + name), "old " + name) << name.size() << " bytes";
    }
    EXPECT_TRUE(TemporaryNames(Container()).empty());
}

} // namespace

namespace {

// Every progress report of an operation.
class RecordingUi : public ScriptedUi
{
public:
    void Progress(const OperationProgress& progress) override
    {
        reports.push_back(progress);
        ScriptedUi::Progress(progress);
    }
    std::vector<OperationProgress> reports;
};

// The progress counts the save's files, never its folder entries, and names no folder as the file being worked
// on; a clean run ends with every file and byte done. When the cable is pulled in the middle of a file, the
// figures keep only the bytes the device confirmed: neither the files nor the bytes reach their totals.
TEST_F(OperationsTest, ProgressCountsTheSaveFilesAndOnlyConfirmedBytes)
{
    const QByteArray big(2 << 20, 'z');
    auto withFolders = MakeHost(MakeArchive({{QStringLiteral("Documents/"), {}},
                                             {QStringLiteral("Documents/sub/"), {}},
                                             {QStringLiteral("Documents/a.dat"), big},
                                             {QStringLiteral("Documents/sub/c.dat"), "new c"},
                                             {QStringLiteral("Documents/gone.dat"), "del"}}));
    Put("Documents/a.dat", "old a");
    Put("Documents/gone.dat", "old gone");
    const struct
    {
        const char* name;
        OperationResult (*run)(CPackageHolder*, IOperationUi&);
    } operations[] = {{"install", InstallSave}, {"backup", BackupSave}, {"restore", RestoreSave}};
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        RecordingUi ui;
        ASSERT_EQ(operation.run(withFolders.get(), ui), OperationResult::Succeeded) << ui.Text().toStdString();
        ASSERT_FALSE(ui.reports.empty());
        for (const OperationProgress& report : ui.reports) {
            // The save's three files, or the backup archive alone.
            EXPECT_TRUE(report.filesTotal == 3 || report.filesTotal == 1) << report.filesTotal;
            EXPECT_FALSE(report.currentPath.endsWith(u'/')) << report.currentPath.toStdString();
        }
        EXPECT_EQ(ui.last.filesDone, ui.last.filesTotal);
        EXPECT_EQ(ui.last.bytesDone, ui.last.bytesTotal);
        EXPECT_TRUE(ui.progressSane);
    }

    // Every file written under its temporary name, then the connection cut at the first rename: the files are not
    // (all) in place, and the last file does not count as done.
    {
        RecordingUi learn;
        std::size_t mark = LogMark();
        ASSERT_EQ(InstallSave(withFolders.get(), learn), OperationResult::Succeeded) << learn.Text().toStdString();
        const auto records = AfcRecordsSince(mark);
        int rename = 0;
        for (std::size_t i = 0; i < records.size() && rename == 0; ++i) {
            if (records[i].operation == "RenamePath") {
                rename = static_cast<int>(i) + 1;
            }
        }
        ASSERT_GT(rename, 0);
        ASSERT_TRUE(emu.ok("afc-drop " + Udid() + " " + std::to_string(rename)));
        RecordingUi ui;
        EXPECT_EQ(InstallSave(withFolders.get(), ui), OperationResult::Failed);
        ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
        EXPECT_EQ(ui.last.filesTotal, 3);
        EXPECT_LT(ui.last.filesDone, ui.last.filesTotal) << "no file was put in place";
        EXPECT_TRUE(ui.progressSane);
    }

    for (const auto& operation : operations) {
        SCOPED_TRACE(std::string("unplugged during ") + operation.name);
        ASSERT_TRUE(WaitReady(true));
        ASSERT_TRUE(emu.ok("link-drop " + Udid() + " 1000000")); // in the middle of the 2 MiB file
        RecordingUi ui;
        EXPECT_EQ(operation.run(withFolders.get(), ui), OperationResult::Failed);
        EXPECT_LT(ui.last.filesDone, ui.last.filesTotal);
        EXPECT_LT(ui.last.bytesDone, ui.last.bytesTotal);
        EXPECT_LT(ui.last.bytesDone, big.size()) << "the cut file counts only its confirmed part";
        EXPECT_TRUE(ui.progressSane);
        ASSERT_TRUE(WaitReady(false));
        ASSERT_TRUE(emu.ok("attach " + Udid()));
    }
}

} // namespace
