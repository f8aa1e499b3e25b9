// End to end: a copy packed with corvane-pack runs "--install", "--backup" and "--restore" against the emulator
// as a separate process with no display, prints the operations' texts and ends with the right status.
#include "OpsTestSupport.h"

#include "ops/CommandLine.h"
#include "ops/SaveTexts.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

using namespace opstest;
using corvane::test::ProcessResult;
using corvane::test::RunProcess;
namespace fs = std::filesystem;

namespace {

const QByteArray kPng =
    QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c494441"
                        "54789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082");

std::string AreaMsg()
{
    return "{\"GAME\":{\"NAME\":\"游戏\",\"VERSION\":\"v1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"说明\",\"TANHKS\":"
           "\"感谢\",\"CONTACT\":\"QQ 1\",\"URL\":{\"TANHKS\":\"http://x/t\",\"MORE\":\"http://x/m\",\"RAIDERS\":"
           "\"http://x/r\"}},\"ZIP\":\"" +
           kGame.toStdString() + "\",\"APPNUM\":\"42\"}";
}

std::string Utf8(const QString& text)
{
    return text.toStdString();
}

class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const fs::path dir = m_dir.path().toStdString();
        WriteHostFile(dir / "AreaMsg.json", AreaMsg());
        WriteHostFile(dir / "icon.png", ToStd(kPng));
        WriteHostFile(dir / "save/Documents/save.dat", "packed save");
        WriteHostFile(dir / "save/Documents/存档/进度.dat", "中文进度");
        m_copy = (dir / "copy").string();
        const ProcessResult packed = RunProcess({CORVANE_PACK,
                                                 "--program",
                                                 CORVANE_EXE,
                                                 "--config",
                                                 (dir / "AreaMsg.json").string(),
                                                 "--icon",
                                                 (dir / "icon.png").string(),
                                                 "--save",
                                                 (dir / "save").string(),
                                                 "-o",
                                                 m_copy});
        ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " name=Game"));
        WriteHostFile(Container() / "Documents/save.dat", "old save");
    }

    // Runs the copy without a terminal (stdin and stdout are pipes) and without a display.
    ProcessResult Run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), m_copy);
        return RunProcess(args, std::chrono::seconds(120), {"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="}, "");
    }

    fs::path Container() const { return emu.containerDir(kGame.toStdString()); }
    fs::path BackupFile() const { return emu.mediaDir() / kGame.toStdString(); }

    QTemporaryDir m_dir;
    std::string m_copy;
    corvane::test::EmulatorProcess emu;
};

bool Contains(const std::string& text, const QString& part)
{
    return text.find(Utf8(part)) != std::string::npos;
}

TEST_F(CommandLineTest, InstallBackupRestoreEndToEnd)
{
    // No backup yet and no terminal to ask on: No, nothing done, a non-zero status.
    ProcessResult r = Run({"--install"});
    EXPECT_EQ(r.exitCode, kExitDeclined) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::AskNoBackup)) << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");

    r = Run({"--install", "--no"});
    EXPECT_EQ(r.exitCode, kExitDeclined) << r.out << r.err;

    r = Run({"--install", "--yes"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::InstallDone)) << r.out;
    EXPECT_TRUE(Contains(r.out, QStringLiteral("Documents/save.dat"))) << "a progress line per file: " << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "packed save");
    EXPECT_EQ(ReadHostFile(Container() / "Documents/存档/进度.dat"), "中文进度");

    WriteHostFile(Container() / "Documents/save.dat", "played on");
    r = Run({"--backup", "--yes"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::BackupDone)) << r.out;
    ASSERT_TRUE(ReadHostFile(BackupFile()));

    // The backup exists now: asked again without an answer, a second backup is declined.
    const auto firstBackup = ReadHostFile(BackupFile());
    WriteHostFile(Container() / "Documents/save.dat", "played more");
    r = Run({"--backup"});
    EXPECT_EQ(r.exitCode, kExitDeclined) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::AskOverwriteBackup)) << r.out;
    EXPECT_EQ(ReadHostFile(BackupFile()), firstBackup);

    r = Run({"--restore"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::RestoreDone)) << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "played on");

    // The game removed: the text says so and the status is a failure.
    ASSERT_TRUE(emu.ok("remove " + emu.udid() + " " + kGame.toStdString()));
    r = Run({"--restore"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::AppMissing)) << r.out;

    // The texts that tell a store game and a locked device apart are the window's texts too.
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " signing=store sharing=off"));
    r = Run({"--install", "--yes"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::AppNoCableAccess)) << r.out;
    ASSERT_TRUE(emu.ok("passcode " + emu.udid() + " on"));
    r = Run({"--restore"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::DeviceLocked)) << r.out;
}

TEST_F(CommandLineTest, NoDeviceHelpAndWrongArguments)
{
    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    ProcessResult r = Run({"--install", "--yes", "--wait", "1"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::NotConnected)) << r.out;
    EXPECT_NE(r.err.find("no ready device"), std::string::npos) << r.err;

    r = Run({"--help"});
    EXPECT_EQ(r.exitCode, kExitSucceeded);
    for (const char* word : {"--install", "--backup", "--restore", "--yes", "--no", "Exit status"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }

    for (const auto& args : std::vector<std::vector<std::string>>{{"--install", "--backup"},
                                                                  {"--install", "--yes", "--no"},
                                                                  {"--restore", "--wait", "soon"},
                                                                  {"--install", "--bogus"}}) {
        r = Run(args);
        EXPECT_EQ(r.exitCode, kExitUsage) << args[1];
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << args[1];
    }
}

TEST_F(CommandLineTest, AStalledLinkEndsTheCopyOnItsOwn)
{
    // The copy's calls give up after 2 s here; it must end by itself within its wait and two of those.
    const auto run = [&](const std::vector<std::string>& args, std::chrono::milliseconds& took) {
        std::vector<std::string> command = {m_copy};
        command.insert(command.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = RunProcess(command,
                                           std::chrono::seconds(120),
                                           {"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY=", "CORVANE_CALL_DEADLINE_MS=2000"},
                                           "");
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return r;
    };
    const auto limit = std::chrono::seconds(3 + 2 * 2 + 6); // --wait 3, two deadlines, room for a slow build

    // A clean run, to find a request inside the operation (after the copy's reading of the device).
    std::chrono::milliseconds took{};
    const std::size_t mark = emu.log().size();
    ProcessResult r = run({"--install", "--yes", "--wait", "10"}, took);
    ASSERT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    const int requests = emu.requestsSince(mark, emu.udid());
    ASSERT_GT(requests, 4);

    // Stalled before the copy starts: it never sees a ready device, says so, and ends.
    WriteHostFile(Container() / "Documents/save.dat", "old save");
    ASSERT_TRUE(emu.ok("link-stall " + emu.udid() + " on"));
    r = run({"--install", "--yes", "--wait", "3"}, took);
    ASSERT_TRUE(emu.ok("faults-clear " + emu.udid()));
    EXPECT_FALSE(r.timedOut);
    EXPECT_LE(took, limit);
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::NotConnected)) << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");

    // Stalled at one of the operation's last requests: the device did not respond, and the copy ends.
    ASSERT_TRUE(emu.ok("stall-at " + emu.udid() + " " + std::to_string(requests - 2)));
    r = run({"--install", "--yes", "--wait", "3"}, took);
    ASSERT_TRUE(emu.ok("faults-clear " + emu.udid()));
    EXPECT_FALSE(r.timedOut);
    EXPECT_LE(took, limit);
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, QStringLiteral("设备没有响应"))) << r.out;
    EXPECT_FALSE(Contains(r.out, QStringLiteral("成功"))) << r.out;
    const auto now = ReadHostFile(Container() / "Documents/save.dat");
    EXPECT_TRUE(now == "old save" || now == "packed save") << "torn: " << now.value_or("<absent>");
}

} // namespace
