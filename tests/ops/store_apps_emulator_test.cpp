// Real phones against the emulator: a game installed from the store (its container is not vended; its Documents
// folder is when it enables file sharing), a game without file sharing, a missing game, a locked device and a
// stalled link. The window and the command line show the texts these operations give.
#include "OpsEmulatorFixture.h"

#include "device/imd/ImdTesting.h"
#include "ops/SaveOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

using namespace opstest;
namespace fs = std::filesystem;

namespace {

using Operation = OperationResult (*)(CPackageHolder*, IOperationUi&);

const struct
{
    const char* name;
    Operation run;
    SaveOperation operation;
} kOperations[] = {{"install", InstallSave, SaveOperation::Install},
                   {"backup", BackupSave, SaveOperation::Backup},
                   {"restore", RestoreSave, SaveOperation::Restore}};

// A save that lies in Documents only: what a store game's Documents connection can reach.
Entries DocumentsSave()
{
    return {{QStringLiteral("Documents/"), {}},
            {QStringLiteral("Documents/save.dat"), "new save"},
            {QStringLiteral("Documents/存档/进度.dat"), "中文进度"},
            {QStringLiteral("Documents/old.dat"), "del"}};
}

class StoreAppsTest : public OpsEmulatorTest
{
protected:
    void Install(const std::string& attributes)
    {
        ASSERT_TRUE(emu.ok("install " + Udid() + " " + kGame.toStdString() + " name=Game " + attributes));
    }
    bool VendedSince(std::size_t mark, const std::string& command, const std::string& result) const
    {
        const auto records = emu.log();
        for (std::size_t i = mark; i < records.size(); ++i) {
            if (records[i].operation == command && records[i].result == result) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(StoreAppsTest, DocumentsFallbackInstallsBacksUpAndRestores)
{
    Install("signing=store sharing=on");
    Put("Documents/save.dat", "old save");
    Put("Documents/old.dat", "old file");
    auto host = MakeHost(MakeArchive(DocumentsSave()));

    // Backup first: the container's state before the install comes back on restore.
    const auto before = Snapshot(Container());
    const std::size_t mark = LogMark();
    ScriptedUi backup;
    ASSERT_EQ(BackupSave(host.get(), backup), OperationResult::Succeeded) << backup.Text().toStdString();
    EXPECT_TRUE(VendedSince(mark, "VendContainer", "InstallationLookupFailed"));
    EXPECT_TRUE(VendedSince(mark, "VendDocuments", "Complete"));

    ScriptedUi install;
    ASSERT_EQ(InstallSave(host.get(), install), OperationResult::Succeeded) << install.Text().toStdString();
    EXPECT_EQ(install.Text(), savetext::InstallDone);
    EXPECT_EQ(Get("Documents/save.dat"), "new save");
    EXPECT_EQ(Get("Documents/存档/进度.dat"), "中文进度");
    EXPECT_FALSE(fs::exists(Container() / "Documents/old.dat"));

    ScriptedUi restore;
    ASSERT_EQ(RestoreSave(host.get(), restore), OperationResult::Succeeded) << restore.Text().toStdString();
    auto now = Snapshot(Container());
    EXPECT_EQ(now.erase("Documents/存档/"), 1u) << "the folder install made stays; its file is gone";
    EXPECT_EQ(now, before);
    EXPECT_TRUE(TemporaryNames(Container()).empty());
    EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
}

TEST_F(StoreAppsTest, SaveWithPathsOutsideDocumentsIsRefusedAndNothingIsWritten)
{
    Install("signing=store sharing=on");
    Put("Documents/save.dat", "old save");
    Put("Library/Preferences/game.plist", "prefs");
    auto host = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "new save"},
                                      {QStringLiteral("Library/Preferences/game.plist"), "new prefs"}}));
    // A backup of the same paths, as another copy of the program could have left it.
    const std::string backupBytes = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"},
                                                       {QStringLiteral("Library/Preferences/game.plist"), "b"}}));
    WriteHostFile(BackupFile(), backupBytes);
    const auto before = Snapshot(Container());
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        const std::size_t mark = LogMark();
        ScriptedUi ui;
        EXPECT_EQ(op.run(host.get(), ui), OperationResult::Failed);
        EXPECT_EQ(ui.Text(), savetext::SaveOutsideDocuments(op.operation));
        EXPECT_EQ(Snapshot(Container()), before);
        EXPECT_EQ(ReadHostFile(BackupFile()), backupBytes);
        EXPECT_FALSE(VendedSince(mark, "VendDocuments", "Complete")) << "nothing is opened for writing";
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    }
}

TEST_F(StoreAppsTest, EachRefusalSaysWhatItIs)
{
    auto host = MakeHost(MakeArchive(DocumentsSave()));
    WriteHostFile(BackupFile(), ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"}})));
    const struct
    {
        const char* name;
        std::vector<std::string> commands; // after "<command> <udid>" or "install <udid> <game>"
        QString text;
    } cases[] = {
        {"store game without file sharing", {"install@signing=store sharing=off"}, savetext::AppNoCableAccess},
        {"game not installed", {"remove@"}, savetext::AppMissing},
        {"locked since it started",
         {"install@signing=developer sharing=off", "passcode boot refuse-start"},
         savetext::DeviceLocked},
        {"locked since it started, store game",
         {"install@signing=store sharing=on", "passcode boot refuse-start"},
         savetext::DeviceLocked},
    };
    for (const auto& c : cases) {
        for (const auto& op : kOperations) {
            SCOPED_TRACE(std::string(c.name) + ", " + op.name);
            for (const std::string& command : c.commands) {
                const auto at = command.find('@');
                const std::string line =
                    at == std::string::npos
                        ? command.substr(0, command.find(' ')) + " " + Udid() + command.substr(command.find(' '))
                        : command.substr(0, at) + " " + Udid() + " " + kGame.toStdString() + " " +
                              command.substr(at + 1);
                ASSERT_TRUE(emu.ok(line)) << line;
            }
            const auto before = Snapshot(Container());
            ScriptedUi ui;
            EXPECT_EQ(op.run(host.get(), ui), OperationResult::Failed);
            EXPECT_EQ(ui.Text(), c.text) << ui.Text().toStdString();
            EXPECT_EQ(Snapshot(Container()), before);
            ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
            ASSERT_TRUE(emu.ok("install " + Udid() + " " + kGame.toStdString() + " name=Game"));
        }
    }
    // A game installed with a developer profile keeps working as before, through its whole container.
    const std::size_t mark = LogMark();
    ScriptedUi install;
    EXPECT_EQ(InstallSave(host.get(), install), OperationResult::Succeeded) << install.Text().toStdString();
    EXPECT_TRUE(VendedSince(mark, "VendContainer", "Complete"));
    EXPECT_FALSE(VendedSince(mark, "VendDocuments", "Complete"));
}

TEST_F(StoreAppsTest, ALockedPhoneTakesTheSaveOnceItWasUnlockedSinceItStarted)
{
    // A phone that locked itself in the player's pocket still opens the game's data for this trusted computer (the
    // escrow bag of the pair record goes with the request), once it was unlocked since it was switched on.
    auto host = MakeHost(MakeArchive(DocumentsSave()));
    const std::string backup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"}}));
    const auto run = [&](const char* lock, const auto& op, bool succeeds, const char* trace) {
        SCOPED_TRACE(std::string(trace) + ", " + op.name);
        Put("Documents/save.dat", "current");
        WriteHostFile(BackupFile(), backup);
        ASSERT_TRUE(emu.ok("passcode " + Udid() + " " + lock));
        const auto before = Snapshot(Container());
        ScriptedUi ui;
        const OperationResult result = op.run(host.get(), ui);
        ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
        if (succeeds) {
            EXPECT_EQ(result, OperationResult::Succeeded) << ui.Text().toStdString();
        } else {
            EXPECT_EQ(result, OperationResult::Failed);
            EXPECT_EQ(ui.Text(), savetext::DeviceLocked);
            EXPECT_EQ(Snapshot(Container()), before);
            EXPECT_EQ(ReadHostFile(BackupFile()), backup);
        }
    };
    for (const auto& op : kOperations) {
        run("off", op, true, "unlocked");
        run("on refuse-start", op, true, "locked, unlocked since it started");
        run("boot refuse-start", op, false, "locked and not unlocked since it started");
    }
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "PasswordProtected"));

    // The phone locks while the person answers the question: the operation goes on and says what happened.
    struct LockingUi : ScriptedUi
    {
        std::function<void()> lock;
        bool Ask(const QString& question) override
        {
            lock();
            return ScriptedUi::Ask(question);
        }
    } locking;
    locking.lock = [&] { EXPECT_TRUE(emu.ok("passcode " + Udid() + " on refuse-start")); };
    Put("Documents/save.dat", "played");
    EXPECT_EQ(BackupSave(host.get(), locking), OperationResult::Succeeded) << locking.Text().toStdString();
    EXPECT_EQ(locking.asked, std::vector<QString>{savetext::AskOverwriteBackup});
    const auto stored = ReadHostFile(BackupFile());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(QByteArray::fromStdString(*stored).contains("played"));

    // A pair record without an escrow bag (made by a tool that did not keep it): a locked phone refuses, as before.
    const fs::path record = emu.root() / "usbmuxd" / (Udid() + ".plist");
    std::string xml = ReadHostFile(record).value_or("");
    const std::size_t key = xml.find("<key>EscrowBag</key>");
    ASSERT_NE(key, std::string::npos);
    xml.erase(key, xml.find("</data>", key) + 7 - key);
    WriteHostFile(record, xml);
    ScriptedUi refused;
    EXPECT_EQ(RestoreSave(host.get(), refused), OperationResult::Failed);
    EXPECT_EQ(refused.Text(), savetext::DeviceLocked);
    ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
}

TEST_F(StoreAppsTest, APhoneThatLocksWhileTheQuestionIsOpenStillTakesTheSaveOfProtectedFiles)
{
    // The protected file is held by data protection once the phone locks; the container's start carries the escrow
    // bag, which opens it for this computer. The phone locks while the person answers the question (restore asks
    // none: while the backup is read), in both readings of a locked device.
    ASSERT_TRUE(emu.ok("protect " + Udid() + " " + kGame.toStdString() + " Documents/save.dat on"));
    auto host = MakeHost(MakeArchive(
        {{QStringLiteral("Documents/save.dat"), "new save"}, {QStringLiteral("Documents/plain.dat"), "new plain"}}));
    const std::string backup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"},
                                                  {QStringLiteral("Documents/plain.dat"), "backed up plain"}}));
    struct LockingUi : ScriptedUi
    {
        std::function<void()> lock;
        bool Ask(const QString& question) override
        {
            Lock();
            return ScriptedUi::Ask(question);
        }
        void Progress(const OperationProgress& progress) override
        {
            Lock();
            ScriptedUi::Progress(progress);
        }
        void Lock()
        {
            if (lock) {
                std::exchange(lock, nullptr)();
            }
        }
    };
    for (const char* mode : {"on", "on refuse-start"}) {
        for (const auto& op : kOperations) {
            SCOPED_TRACE(std::string(mode) + ", " + op.name);
            ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
            Put("Documents/save.dat", "current");
            Put("Documents/plain.dat", "current plain");
            if (op.operation == SaveOperation::Install) {
                fs::remove(BackupFile()); // the question: no backup yet
            } else {
                WriteHostFile(BackupFile(), backup);
            }
            LockingUi ui;
            ui.lock = [&] { EXPECT_TRUE(emu.ok("passcode " + Udid() + " " + mode)); };
            const OperationResult result = op.run(host.get(), ui);
            const bool locked = emu.control("devices").find(",locked") != std::string::npos;
            ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
            EXPECT_TRUE(locked) << "the phone locked during the operation";
            ASSERT_EQ(result, OperationResult::Succeeded) << ui.Text().toStdString();
            switch (op.operation) {
            case SaveOperation::Install:
                EXPECT_EQ(ui.Text(), savetext::InstallDone);
                EXPECT_EQ(Get("Documents/save.dat"), "new save");
                EXPECT_EQ(Get("Documents/plain.dat"), "new plain");
                break;
            case SaveOperation::Backup: {
                EXPECT_EQ(ui.Text(), savetext::BackupDone);
                const auto stored = ReadEntries(QByteArray::fromStdString(ReadHostFile(BackupFile()).value_or("")));
                EXPECT_EQ(stored,
                          (Entries{{QStringLiteral("Documents/save.dat"), "current"},
                                   {QStringLiteral("Documents/plain.dat"), "current plain"}}));
                break;
            }
            case SaveOperation::Restore:
                EXPECT_EQ(ui.Text(), savetext::RestoreDone);
                EXPECT_EQ(Get("Documents/save.dat"), "backed up");
                EXPECT_EQ(Get("Documents/plain.dat"), "backed up plain");
                break;
            }
        }
    }
}

TEST_F(StoreAppsTest, ARefusalOnAPhoneThatIsLockedNowIsTheLock)
{
    // A folder where the save has a file: the device refuses the file. Unlocked, that is the save's fault; while
    // the phone says it is locked, any refusal is taken for the lock (the device names no reason of its own), and
    // the advice is to unlock, not to update the game.
    auto host = MakeHost(MakeArchive({{QStringLiteral("Documents/blocked.dat"), "new"}}));
    WriteHostFile(BackupFile(), ToStd(MakeArchive({{QStringLiteral("Documents/blocked.dat"), "backed up"}})));
    Put("Documents/blocked.dat/inside.dat", "a folder in the way");
    for (const char* lock : {"off", "on", "on refuse-start"}) {
        for (const auto& op : kOperations) {
            if (op.operation == SaveOperation::Backup) {
                continue; // a folder is backed up as a folder
            }
            SCOPED_TRACE(std::string(lock) + ", " + op.name);
            ASSERT_TRUE(emu.ok("passcode " + Udid() + " " + lock));
            ScriptedUi ui;
            const OperationResult result = op.run(host.get(), ui);
            ASSERT_TRUE(emu.ok("passcode " + Udid() + " off"));
            EXPECT_EQ(result, OperationResult::Failed);
            const bool locked = std::string(lock) != "off";
            EXPECT_EQ(ui.Text().contains(QStringLiteral("游戏版本")), !locked) << ui.Text().toStdString();
            EXPECT_EQ(ui.Text() == savetext::DeviceLocked, locked) << ui.Text().toStdString();
            EXPECT_EQ(Get("Documents/blocked.dat/inside.dat"), "a folder in the way");
        }
    }
}

TEST_F(StoreAppsTest, StalledLinkEndsTheOperationWithinTheLibraryTimeOut)
{
    // Enough small files that the install is still writing when the link stops.
    Entries save;
    for (int i = 0; i < 400; ++i) {
        save.push_back({QStringLiteral("Documents/many/%1.dat").arg(i), QByteArray(2000, 'x')});
    }
    auto host = MakeHost(MakeArchive(save));
    WriteHostFile(BackupFile(), ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"}})));
    const std::size_t mark = LogMark();
    std::atomic<bool> done{false};
    OperationResult result = OperationResult::Succeeded;
    ScriptedUi ui;
    std::thread worker([&] {
        result = InstallSave(host.get(), ui);
        done = true;
    });
    // Stop the link once the writes are under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (AfcOperationsSince(mark) < 20 && !done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(emu.ok("link-stall " + Udid() + " on"));
    const auto stalled = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - stalled < std::chrono::seconds(150)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool ended = done.load();
    ASSERT_TRUE(emu.ok("link-stall " + Udid() + " off"));
    worker.join();
    ASSERT_TRUE(ended) << "the install did not give up while the link was stalled";
    EXPECT_EQ(result, OperationResult::Failed);
    EXPECT_TRUE(ui.Text().contains(QStringLiteral("请重新连接设备后再试"))) << ui.Text().toStdString();
}

TEST_F(StoreAppsTest, StalledLinkDuringALargeTransferEndsEachOperationWithoutHarm)
{
    // A request of 1 MiB into a stalled link waits in the library's send, which has no time-out of its own; the
    // binding's call deadline (shortened here) ends it. Each operation is stopped in the middle of moving a large
    // file: the install and the restore while writing it into the container, the backup while reading it.
    const imd::ScopedCallDeadline deadline(std::chrono::seconds(3));
    const QByteArray big(6 * 1024 * 1024, 'b');
    const std::string oldBig(100, 'o');
    const std::string oldBackup = ToStd(MakeArchive({{QStringLiteral("Documents/big.dat"), QByteArray(50, 'k')}}));
    // At USB 2.0 speed the large file takes a few seconds, so the stall lands while it moves, also in slow builds.
    ASSERT_TRUE(emu.ok("link-throttle " + Udid() + " 2000000"));
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        Put("Documents/big.dat", op.operation == SaveOperation::Backup ? std::string(big.size(), 'b') : oldBig);
        WriteHostFile(BackupFile(),
                      op.operation == SaveOperation::Restore
                          ? ToStd(MakeArchive({{QStringLiteral("Documents/big.dat"), big}}))
                          : oldBackup);
        auto host = MakeHost(MakeArchive({{QStringLiteral("Documents/big.dat"), big}}));
        const std::size_t mark = LogMark();
        std::atomic<bool> done{false};
        OperationResult result = OperationResult::Succeeded;
        ScriptedUi ui;
        std::thread worker([&] {
            result = op.run(host.get(), ui);
            done = true;
        });
        const std::string moving = op.operation == SaveOperation::Backup ? "FileRead" : "FileWrite";
        auto moved = [&] {
            for (const auto& record : AfcRecordsSince(mark)) {
                // Install and restore write the file under a temporary name of their run in its folder.
                const bool temporary = record.path.find("/.corvane-") != std::string::npos &&
                                       record.path.find("journal") == std::string::npos &&
                                       record.path.find("commit") == std::string::npos;
                if (record.operation == moving && (record.path.find("big.dat") != std::string::npos || temporary)) {
                    return true;
                }
            }
            return false;
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!moved() && !done && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(emu.ok("link-stall " + Udid() + " on"));
        const bool endedBeforeTheStall = done.load();
        const auto stalled = std::chrono::steady_clock::now();
        while (!done && std::chrono::steady_clock::now() - stalled < std::chrono::seconds(150)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool ended = done.load();
        const auto took = std::chrono::steady_clock::now() - stalled;
        ASSERT_TRUE(emu.ok("link-stall " + Udid() + " off"));
        worker.join();
        ASSERT_FALSE(endedBeforeTheStall) << "the large file was moved before the link stalled";
        ASSERT_TRUE(ended) << "the operation did not give up while the link was stalled";
        std::cout << op.name << " gave up " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the stall\n";
        // One call waits out the deadline; nothing after it waits again (no clean-up on a silent device).
        EXPECT_LT(took, std::chrono::seconds(6));
        EXPECT_EQ(result, OperationResult::Failed);
        EXPECT_TRUE(ui.Text().contains(QStringLiteral("设备没有响应"))) << ui.Text().toStdString();
        EXPECT_TRUE(ui.Text().contains(QStringLiteral("请重新连接设备后再试"))) << ui.Text().toStdString();
        EXPECT_FALSE(ui.Text().contains(QStringLiteral("成功"))) << ui.Text().toStdString();
        // Nothing torn: the file in the container is the old one, and the backup is the old one.
        if (op.operation == SaveOperation::Backup) {
            EXPECT_EQ(ReadHostFile(BackupFile()), oldBackup);
        } else {
            EXPECT_EQ(Get("Documents/big.dat"), oldBig);
        }
        ASSERT_TRUE(WaitReady());
    }
}

} // namespace
