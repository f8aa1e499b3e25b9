// A locked phone as real phones behave, end to end through a packed copy's command line: the game's save holds a
// file that data protection guards (locked: no open, read, write, rename or remove without the escrow bag) and one
// it does not. Each state of the phone's lock, its pair record and its escrow answers meets install, backup, restore
// and --status: the text, the exit status, the container and the backup old or new, and no write request at all
// where nothing may change.
#include "tests/ops/OpsTestSupport.h"

#include "cli/CommandLine.h"
#include "ops/SaveTexts.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <set>

using namespace opstest;
using corvane::test::PackCopy;
using corvane::test::ProcessResult;
using corvane::test::RunProcess;
namespace fs = std::filesystem;

namespace {

const QByteArray kPng =
    QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c494441"
                        "54789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082");

// The save the copy carries, the container's old one and the backup's: the protected file and the plain one.
const std::string kProtected = "Documents/save.dat";
const std::string kPlain = "Documents/存档/进度.dat";
const std::map<std::string, std::string> kPacked = {{kProtected, "packed save"}, {kPlain, "packed progress"}};
const std::map<std::string, std::string> kOld = {{kProtected, "old save"}, {kPlain, "old progress"}};
const std::map<std::string, std::string> kBackedUp = {{kProtected, "backed-up save"}, {kPlain, "backed-up progress"}};

// Requests that change something on the device.
const std::set<std::string> kWriteRequests = {"FileWrite",
                                              "MakeDir",
                                              "RemovePath",
                                              "RemovePathAndContents",
                                              "RenamePath",
                                              "Truncate",
                                              "FileSetSize",
                                              "SetFileModTime"};

class LockedPhoneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const fs::path dir = m_dir.path().toStdString();
        WriteHostFile(dir / "AreaMsg.json",
                      "{\"GAME\":{\"NAME\":\"游戏\",\"VERSION\":\"v1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"说明\","
                      "\"TANHKS\":\"感谢\",\"CONTACT\":\"QQ 1\",\"URL\":{\"TANHKS\":\"http://x/t\",\"MORE\":"
                      "\"http://x/m\",\"RAIDERS\":\"http://x/r\"}},\"ZIP\":\"" +
                          kGame.toStdString() + "\",\"APPNUM\":\"42\"}");
        WriteHostFile(dir / "icon.png", ToStd(kPng));
        for (const auto& [path, bytes] : kPacked) {
            WriteHostFile(dir / "save" / path, bytes);
        }
        m_copy = (dir / "copy").string();
        const ProcessResult packed = PackCopy(CORVANE_PACK,
                                              CORVANE_EXE,
                                              (dir / "AreaMsg.json").string(),
                                              (dir / "icon.png").string(),
                                              (dir / "save").string(),
                                              m_copy);
        ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " name=Game"));
        ASSERT_TRUE(emu.ok("protect " + emu.udid() + " " + kGame.toStdString() + " " + kProtected + " on"));
        m_record = emu.root() / "usbmuxd" / (emu.udid() + ".plist");
        m_recordXml = ReadHostFile(m_record).value_or("");
        ASSERT_NE(m_recordXml.find("<key>EscrowBag</key>"), std::string::npos);
    }

    ProcessResult Run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), m_copy);
        return RunProcess(args, std::chrono::seconds(120), {"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="}, "");
    }

    fs::path Container() const { return emu.containerDir(kGame.toStdString()); }
    fs::path BackupFile() const { return emu.mediaDir() / kGame.toStdString(); }

    void PutContainer(const std::map<std::string, std::string>& files) const
    {
        for (const auto& [path, bytes] : files) {
            WriteHostFile(Container() / path, bytes);
        }
    }
    std::map<std::string, std::string> ContainerFiles() const
    {
        std::map<std::string, std::string> files;
        for (const auto& [path, bytes] : kPacked) {
            files[path] = ReadHostFile(Container() / path).value_or("<missing>");
        }
        return files;
    }
    static std::string Archive(const std::map<std::string, std::string>& files)
    {
        Entries entries;
        for (const auto& [path, bytes] : files) {
            entries.push_back({QString::fromStdString(path), QByteArray::fromStdString(bytes)});
        }
        return ToStd(MakeArchive(entries));
    }
    // The files a backup archive on the device holds (its folder entries left out).
    std::map<std::string, std::string> BackupFiles() const
    {
        std::map<std::string, std::string> files;
        for (const auto& [path, bytes] :
             ReadEntries(QByteArray::fromStdString(ReadHostFile(BackupFile()).value_or("")))) {
            if (!path.endsWith(u'/')) {
                files[path.toStdString()] = bytes.toStdString(); // the save's folder entries hold nothing
            }
        }
        return files;
    }
    // The pair record without its escrow bag (as a tool that did not keep it leaves it), or the whole one again.
    void KeepEscrowBag(bool keep) const
    {
        std::string xml = m_recordXml;
        if (!keep) {
            const std::size_t key = xml.find("<key>EscrowBag</key>");
            xml.erase(key, xml.find("</data>", key) + 7 - key);
        }
        WriteHostFile(m_record, xml);
    }
    // The write requests the device received since mark.
    std::vector<std::string> WritesSince(std::size_t mark) const
    {
        std::vector<std::string> writes;
        const auto records = emu.log();
        for (std::size_t i = mark; i < records.size(); ++i) {
            if (kWriteRequests.count(records[i].operation) > 0) {
                writes.push_back(records[i].operation + " " + records[i].path);
            }
        }
        return writes;
    }

    QTemporaryDir m_dir;
    std::string m_copy;
    fs::path m_record;
    std::string m_recordXml;
    corvane::test::EmulatorProcess emu;
};

bool Contains(const std::string& text, const QString& part)
{
    return text.find(part.toStdString()) != std::string::npos;
}

// The states of the phone, each with the control commands that make it (after "passcode UDID off", "escrow-fault
// UDID off" and the whole pair record) and what every operation then meets.
struct LockState
{
    const char* name;
    std::vector<std::string> commands; // "{udid}" stands for the device
    bool withoutEscrowBag;             // the pair record holds no escrow bag
    QString refusal;                   // empty: the operations succeed; else the text they all end with
};

const std::vector<LockState> kStates = {
    {"unlocked", {}, false, {}},
    {"locked after its first unlock", {"passcode {udid} on"}, false, {}},
    {"locked after its first unlock, refusing the start without the bag",
     {"passcode {udid} on refuse-start"},
     false,
     {}},
    {"locked since it started", {"passcode {udid} boot"}, false, savetext::DeviceLocked},
    {"locked since it started, refusing the start without the bag",
     {"passcode {udid} boot refuse-start"},
     false,
     savetext::DeviceLocked},
    {"pair record without the escrow bag, unlocked", {}, true, {}},
    {"pair record without the escrow bag, locked", {"passcode {udid} on"}, true, savetext::DeviceLocked},
    {"pair record without the escrow bag, locked, refusing the start without it",
     {"passcode {udid} on refuse-start"},
     true,
     savetext::DeviceLocked},
    {"bag start answering MissingValue although unlocked", {"escrow-fault {udid} MissingValue"}, false, {}},
    {"bag start answering EscrowLocked although unlocked", {"escrow-fault {udid} EscrowLocked"}, false, {}},
    {"refusing although unlocked until restarted", {"escrow-fault {udid} stuck"}, false, savetext::DeviceNeedsRestart},
};

TEST_F(LockedPhoneTest, EachLockStateEndsEveryOperationWellAndChangesNothingWhenItRefuses)
{
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        QString done;
    } operations[] = {
        {"install", {"--install", "--yes"}, savetext::InstallDone},
        {"backup", {"--backup", "--yes"}, savetext::BackupDone},
        {"restore", {"--restore"}, savetext::RestoreDone},
    };
    const std::string udid = emu.udid();
    for (const LockState& state : kStates) {
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(state.name) + ", " + op.name);
            ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
            ASSERT_TRUE(emu.ok("escrow-fault " + udid + " off"));
            KeepEscrowBag(!state.withoutEscrowBag);
            PutContainer(kOld);
            WriteHostFile(BackupFile(), Archive(kBackedUp));
            for (std::string command : state.commands) {
                command.replace(command.find("{udid}"), 6, udid);
                ASSERT_TRUE(emu.ok(command)) << command;
            }
            const std::size_t mark = emu.logMark();
            const ProcessResult r = Run(op.args);
            const std::vector<std::string> writes = WritesSince(mark);
            ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
            if (state.refusal.isEmpty()) {
                EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
                EXPECT_TRUE(Contains(r.out, op.done)) << r.out;
                const std::string verb = op.args[0];
                EXPECT_EQ(ContainerFiles(), verb == "--install" ? kPacked : verb == "--restore" ? kBackedUp : kOld);
                EXPECT_EQ(BackupFiles(), verb == "--backup" ? kOld : kBackedUp);
            } else {
                EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
                EXPECT_TRUE(Contains(r.out, state.refusal)) << r.out;
                EXPECT_FALSE(Contains(r.out, op.done)) << r.out;
                EXPECT_FALSE(Contains(r.out, QStringLiteral("游戏版本"))) << "no advice to update the game: " << r.out;
                EXPECT_EQ(ContainerFiles(), kOld);
                EXPECT_EQ(BackupFiles(), kBackedUp);
                EXPECT_TRUE(writes.empty()) << "write requests although nothing may change: " << writes.front();
            }
        }
    }
    // The states the bag opens were reached with the bag, and the plain start was taken where it gives none.
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "OK+EscrowBag"));
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "MissingValue"));
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "EscrowLocked"));
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "PasswordProtected"));
}

TEST_F(LockedPhoneTest, StatusSaysWhatTheOperationsWouldMeetAndWritesNothing)
{
    const std::string udid = emu.udid();
    for (const LockState& state : kStates) {
        SCOPED_TRACE(state.name);
        ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
        ASSERT_TRUE(emu.ok("escrow-fault " + udid + " off"));
        KeepEscrowBag(!state.withoutEscrowBag);
        PutContainer(kOld);
        WriteHostFile(BackupFile(), Archive(kBackedUp));
        for (std::string command : state.commands) {
            command.replace(command.find("{udid}"), 6, udid);
            ASSERT_TRUE(emu.ok(command)) << command;
        }
        const std::size_t mark = emu.logMark();
        const ProcessResult r = Run({"--status"});
        EXPECT_TRUE(WritesSince(mark).empty());
        ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
        EXPECT_TRUE(Contains(r.out, QStringLiteral("游戏: com.example.game 已安装"))) << r.out;
        if (state.refusal.isEmpty()) {
            EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
            EXPECT_TRUE(Contains(r.out, QStringLiteral("存档读写: 可以 (整个应用数据)\n"))) << r.out;
        } else {
            EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
            EXPECT_TRUE(Contains(r.out, QStringLiteral("存档读写: ") + state.refusal + u'\n')) << r.out;
        }
        EXPECT_EQ(ContainerFiles(), kOld);
        EXPECT_EQ(BackupFiles(), kBackedUp);
    }
}

} // namespace
