// End to end: a copy packed with corvane-pack runs "--install", "--backup" and "--restore" against the emulator
// as a separate process with no display, prints the operations' texts and ends with the right status.
#include "tests/ops/OpsTestSupport.h"

#include "cli/Arguments.h"
#include "cli/ChineseFont.h"
#include "cli/CommandLine.h"
#include "ops/SaveArchive.h"
#include "ops/SaveJournal.h"
#include "ops/SaveLock.h"
#include "ops/SaveTexts.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace opstest;
using corvane::test::ChildEnvironment;
using corvane::test::ExecArray;
using corvane::test::PackCopy;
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
        const ProcessResult packed = PackCopy(CORVANE_PACK,
                                              CORVANE_EXE,
                                              (dir / "AreaMsg.json").string(),
                                              (dir / "icon.png").string(),
                                              (dir / "save").string(),
                                              m_copy);
        ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " name=Game"));
        WriteHostFile(Container() / "Documents/save.dat", "old save");
    }

    // Runs the copy without a terminal (stdin and stdout are pipes) and without a display; extraEnv adds to (or
    // replaces) the environment.
    ProcessResult Run(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) const
    {
        args.insert(args.begin(), m_copy);
        std::vector<std::string> env = {"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return RunProcess(args, std::chrono::seconds(120), env, "");
    }

    // USBMUXD_SOCKET_ADDRESS naming a socket nothing listens on.
    std::string NoUsbmuxd() const
    {
        return "USBMUXD_SOCKET_ADDRESS=UNIX:" + (fs::path(m_dir.path().toStdString()) / "no-usbmuxd").string();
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

// Where part begins in text (npos when it is not there).
std::size_t Find(const std::string& text, const QString& part)
{
    return text.find(Utf8(part));
}

// A run of the copy with standard input on a pseudo-terminal and standard output and error in files.
struct TerminalRun
{
    int exitCode = -1; // -1: killed at the time limit
    std::string terminal;
    std::string out;
    std::string err;
};

// Runs program with args on a new pseudo-terminal as its standard input. With controllingTerminal it is also the
// session's controlling terminal (what /dev/tty opens); without, /dev/tty cannot be opened. Once the terminal
// shows "[y/n]", typed is written to it.
TerminalRun
RunOnTerminal(std::vector<std::string> args, bool controllingTerminal, const std::string& typed, const fs::path& dir)
{
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const std::string slaveName = ptsname(master);
    // Held open here too, so that the master never reads end-of-file before the child has its side open.
    const int heldSlave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const fs::path outPath = dir / "terminal-run.out";
    const fs::path errPath = dir / "terminal-run.err";
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    std::vector<std::string> envStore = ChildEnvironment({"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="});
    const std::vector<char*> argv = ExecArray(args);
    const std::vector<char*> envp = ExecArray(envStore);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid(); // no controlling terminal until the one below
        const int slave = open(slaveName.c_str(), controllingTerminal ? O_RDWR : (O_RDWR | O_NOCTTY));
        if (slave < 0 || (controllingTerminal && ioctl(slave, TIOCSCTTY, 0) != 0)) {
            _exit(126);
        }
        dup2(slave, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);

    bool answered = typed.empty();
    bool exited = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (pid > 0 && !exited && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 100) > 0 && (watch.revents & POLLIN) != 0) {
            char buffer[1024];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.terminal.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (!answered && run.terminal.find("[y/n]") != std::string::npos) {
            answered = write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (pid > 0 && !exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (exited && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    close(heldSlave);
    close(master);
    run.out = ReadHostFile(outPath).value_or("");
    run.err = ReadHostFile(errPath).value_or("");
    return run;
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
    // The save's two files are counted, its folders (Documents/, Documents/存档/) neither counted nor listed.
    EXPECT_TRUE(Contains(r.out, QStringLiteral("[2/2] Documents/"))) << r.out;
    EXPECT_FALSE(Contains(r.out, QStringLiteral("/\n"))) << r.out;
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
    ASSERT_TRUE(emu.ok("passcode " + emu.udid() + " boot refuse-start"));
    r = Run({"--restore"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::DeviceLocked)) << r.out;
}

// What one run of the copy asked of usbmuxd and of the device's lockdown service, from the emulator's request log.
// libusbmuxd opens a connection of its own for every request it sends.
struct RequestCounts
{
    int sessions = 0;            // lockdown StartSession
    int lockdownConnections = 0; // usbmuxd Connect to the lockdown port
    int serviceConnections = 0;  // usbmuxd Connect to a started service
    int pairRecordReads = 0;     // usbmuxd ReadPairRecord
    int usbmuxdRequests = 0;     // every usbmuxd request (each its own connection)
    int afc2Probes = 0;          // lockdown StartService com.apple.afc2
};

RequestCounts CountRequests(const std::vector<corvane::test::EmulatorLogRecord>& records, std::size_t from)
{
    RequestCounts counts;
    for (std::size_t i = from; i < records.size(); ++i) {
        const corvane::test::EmulatorLogRecord& r = records[i];
        if (r.service == "usbmuxd") {
            ++counts.usbmuxdRequests;
            if (r.operation == "Connect") {
                ++(r.path == "62078" ? counts.lockdownConnections : counts.serviceConnections);
            }
            counts.pairRecordReads += r.operation == "ReadPairRecord" ? 1 : 0;
        } else if (r.service == "lockdown") {
            counts.sessions += r.operation == "StartSession" ? 1 : 0;
            counts.afc2Probes += r.operation == "StartService" && r.path == "com.apple.afc2" ? 1 : 0;
        }
    }
    return counts;
}

// A whole run of each operation - the monitor's reading of the device included - does its lockdown work in one
// session on one lockdown connection, probes the full file system once, reads the pair record for that session only
// (once itself, once in the library's TLS handshake, once for the escrow bag that the container's start carries) and
// connects to the services the work needs: the media area,
// the application lookups (system, user) and the game's container. The media area's connection that the monitor
// opened serves the operation's backup file too.
TEST_F(CommandLineTest, EachOperationUsesOneLockdownSessionAndOnlyTheConnectionsItNeeds)
{
    constexpr int kMaxSessions = 2;
    constexpr int kServiceConnections = 4;
    constexpr int kPairRecordReads = 3;
    // Listen, the device lists of the subscription and of the device handle, the lockdown connection, the pair
    // record three times, the host's identifier for the session, and the services.
    constexpr int kUsbmuxdRequests = 8 + kServiceConnections;
    struct Case
    {
        std::vector<std::string> args;
        const char* what;
    };
    const Case cases[] = {
        {{"--install", "--yes"}, "install, no backup yet"},
        {{"--backup", "--yes"}, "backup"},
        {{"--install", "--yes"}, "install over the backup it reads"},
        {{"--restore"}, "restore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = emu.logMark();
        const ProcessResult r = Run(c.args);
        ASSERT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
        const RequestCounts n = CountRequests(emu.log(), mark);
        EXPECT_GE(n.sessions, 1);
        EXPECT_LE(n.sessions, kMaxSessions);
        EXPECT_EQ(n.lockdownConnections, 1) << "one lockdown connection carries the run";
        EXPECT_EQ(n.afc2Probes, 1) << "the full file system is probed once";
        EXPECT_LE(n.serviceConnections, kServiceConnections);
        EXPECT_LE(n.pairRecordReads, kPairRecordReads);
        EXPECT_LE(n.usbmuxdRequests, kUsbmuxdRequests);
    }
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
        const ProcessResult r =
            RunProcess(command,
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
    EXPECT_TRUE(Contains(r.out, commandtext::NotRead)) << "the reason, on its own line: " << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");

    // Stalled at one of the operation's last requests: the device did not respond, and the copy ends. (The
    // container as the clean run found it, so that the requests are the same.)
    fs::remove_all(Container() / "Documents/存档");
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

TEST_F(CommandLineTest, HelpShortOptionVersionAndWaitWithoutValue)
{
    // -h is --help everywhere: it never opens the window (which would abort here, with no display).
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--install", "-h"}, {"--version", "-h"}}) {
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, kExitSucceeded) << args[0] << r.err;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[0];
        EXPECT_NE(r.out.find("--version"), std::string::npos) << args[0];
    }

    ProcessResult r = Run({"--install", "--wait"});
    EXPECT_EQ(r.exitCode, kExitUsage);
    EXPECT_NE(r.err.find("--wait needs a value"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown argument"), std::string::npos) << r.err;

    // The version and the package this copy carries; --version wins over an operation and touches no device.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--install", "--version"}}) {
        r = Run(args);
        EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
        EXPECT_NE(r.out.find("corvane " CORVANE_VERSION "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(Contains(r.out, QStringLiteral("游戏"))) << r.out;
        EXPECT_NE(r.out.find("v1.0"), std::string::npos) << r.out;
        EXPECT_TRUE(Contains(r.out, kGame)) << r.out;
    }
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");

    // The bare program carries no package: its version, the package missing, status 1.
    r = RunProcess({CORVANE_EXE, "--version"}, std::chrono::seconds(60), {"LC_ALL=C.UTF-8", "DISPLAY="});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_NE(r.out.find("corvane " CORVANE_VERSION "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("missing or damaged"), std::string::npos) << r.out;
}

// With the output redirected but a person at the terminal, the question is asked on the terminal and the output
// keeps it with its answer; a terminal that cannot be opened as /dev/tty answers No.
TEST_F(CommandLineTest, QuestionGoesToTheTerminalWhenTheOutputIsRedirected)
{
    const fs::path dir = m_dir.path().toStdString();
    TerminalRun run = RunOnTerminal({m_copy, "--install"}, true, "y\n", dir);
    EXPECT_EQ(run.exitCode, kExitSucceeded) << run.terminal << run.out << run.err;
    EXPECT_TRUE(Contains(run.terminal, savetext::AskNoBackup)) << run.terminal;
    EXPECT_NE(run.terminal.find("[y/n]"), std::string::npos) << run.terminal;
    EXPECT_TRUE(Contains(run.out, savetext::AskNoBackup + QStringLiteral(" 是"))) << run.out;
    EXPECT_EQ(run.out.find("[y/n]"), std::string::npos) << "the prompt stays on the terminal: " << run.out;
    EXPECT_TRUE(Contains(run.out, savetext::InstallDone)) << run.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "packed save");

    WriteHostFile(Container() / "Documents/save.dat", "old save"); // still no backup: the same question
    run = RunOnTerminal({m_copy, "--install"}, false, "", dir);
    EXPECT_EQ(run.exitCode, kExitDeclined) << run.terminal << run.out << run.err;
    EXPECT_NE(run.out.find("no terminal"), std::string::npos) << run.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");
}

// Ctrl-C while the question waits on the terminal ends the operation there: it says it was interrupted, exits as a
// failure and changes nothing (the answer is not waited for).
TEST_F(CommandLineTest, CtrlCAtTheQuestionInterruptsTheOperationWithNothingChanged)
{
    const fs::path dir = m_dir.path().toStdString();
    const TerminalRun run = RunOnTerminal({m_copy, "--install"}, true, "\x03", dir);
    EXPECT_EQ(run.exitCode, kExitFailed) << run.terminal << run.out << run.err;
    EXPECT_TRUE(Contains(run.terminal, savetext::AskNoBackup)) << run.terminal;
    EXPECT_TRUE(Contains(run.out, InterruptedText(SaveOperation::Install))) << run.out;
    EXPECT_FALSE(Contains(run.out, savetext::InstallDone)) << run.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");
}

// A wait for a device in vain says why in a line of its own, before the operation's own text: usbmuxd does not
// answer, no device is attached, or the device does not trust this computer.
TEST_F(CommandLineTest, AWaitInVainSaysWhy)
{
    struct Case
    {
        const char* what;
        std::string command; // control command first (cumulative), or ""
        bool noUsbmuxd;
        QString reason; // how the line begins
        QString detail; // what it holds
    };
    const std::vector<Case> cases = {
        {"usbmuxd not answering",
         "",
         true,
         commandtext::UsbmuxdNotAnswering + QStringLiteral(" (UNIX:"),
         QStringLiteral("no-usbmuxd): ") + commandtext::UsbmuxdHint + u'\n'},
        {"not trusted", "pending " + emu.udid(), false, commandtext::NotTrusted, commandtext::NotTrusted + u'\n'},
        {"no device", "detach " + emu.udid(), false, commandtext::NoDevice, commandtext::NoDevice + u'\n'},
    };
    const std::vector<QString> reasons = {
        commandtext::UsbmuxdHint, commandtext::NotTrusted, commandtext::NoDevice, commandtext::NotRead};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.command.empty()) {
            ASSERT_TRUE(emu.ok(c.command));
        }
        std::vector<std::string> env;
        if (c.noUsbmuxd) {
            env.push_back(NoUsbmuxd());
        }
        const ProcessResult r = Run({"--install", "--yes", "--wait", "1"}, env);
        EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
        EXPECT_NE(r.err.find("no ready device"), std::string::npos) << r.err;
        const std::size_t reason = Find(r.out, c.reason);
        const std::size_t told = Find(r.out, savetext::NotConnected);
        ASSERT_NE(reason, std::string::npos) << r.out;
        ASSERT_NE(told, std::string::npos) << r.out;
        EXPECT_LT(reason, told) << r.out;
        EXPECT_TRUE(reason == 0 || r.out[reason - 1] == '\n') << "a line of its own: " << r.out;
        const std::string line = r.out.substr(reason, r.out.find('\n', reason) + 1 - reason);
        EXPECT_TRUE(Contains(line, c.detail)) << line;
        for (const QString& other : reasons) {
            if (!Contains(line, other)) {
                EXPECT_FALSE(Contains(r.out, other)) << r.out;
            }
        }
    }
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");
}

// ---- --status -------------------------------------------------------------------------------------------------

// The state of the emulator before a status run.
struct StatusCase
{
    const char* name;
    std::vector<std::string> commands; // control commands; "{udid}" stands for the default device
    enum Backup
    {
        NoBackup,
        BackupMade,   // a backup made with --backup first
        BackupParked, // that backup only under its temporary name, as a cut replacement leaves it
        BackupDamaged,
    } backup = NoBackup;
    bool noUsbmuxd = false;
    int exitCode = kExitSucceeded;
    std::vector<QString> shown;    // texts the output holds
    std::vector<QString> notShown; // and texts it must not hold
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class StatusTest : public CommandLineTest, public ::testing::WithParamInterface<StatusCase>
{};

// AFC operations that change something, and the lockdown requests that would.
bool Writes(const corvane::test::EmulatorLogRecord& record)
{
    static const std::vector<std::string> kChanging = {"FileWrite",
                                                       "MakeDir",
                                                       "RemovePath",
                                                       "RemovePathAndContents",
                                                       "RenamePath",
                                                       "Truncate",
                                                       "FileSetSize",
                                                       "SetFileModTime",
                                                       "Pair",
                                                       "SetValue",
                                                       "RemoveValue"};
    return std::find(kChanging.begin(), kChanging.end(), record.operation) != kChanging.end();
}

TEST_P(StatusTest, TellsWhatItFindsAndWritesNothing)
{
    const StatusCase& c = GetParam();
    ASSERT_TRUE(emu.ok("name " + emu.udid() + " 测试机"));
    ASSERT_TRUE(emu.ok("set-value " + emu.udid() + " ProductVersion 17.5"));
    std::vector<QString> shown = c.shown;
    if (c.backup == StatusCase::BackupMade || c.backup == StatusCase::BackupParked) {
        const ProcessResult made = Run({"--backup", "--yes"});
        ASSERT_EQ(made.exitCode, kExitSucceeded) << made.out << made.err;
        const auto archive = ReadHostFile(BackupFile());
        ASSERT_TRUE(archive);
        const Entries entries = ReadEntries(QByteArray::fromStdString(*archive));
        ASSERT_FALSE(entries.empty());
        ASSERT_NE(entries.front().first, QStringLiteral("<not an archive>"));
        shown.push_back(QStringLiteral("备份: %1 字节, %2 个条目\n").arg(archive->size()).arg(entries.size()));
        if (c.backup == StatusCase::BackupParked) {
            // A replacement on a device that does not rename over a file, cut after the old backup was removed: the
            // new one waits under its temporary name, and the committed journal names it.
            ChangeJournal journal;
            journal.run = "1a2b3c4d";
            const std::string backupPath = DeviceBackupPath(kGame);
            journal.puts.push_back({TemporaryDevicePath(backupPath, journal.run, 0), backupPath});
            const JournalPlace place = MediaJournalPlace(kGame);
            fs::rename(BackupFile(), emu.mediaDir() / journal.puts[0].temporary.substr(1));
            WriteHostFile(emu.mediaDir() / place.pending.substr(1), journal.Text());
            WriteHostFile(emu.mediaDir() / place.commit.substr(1), journal.Text());
            shown.push_back(QStringLiteral("上次操作: ") + savetext::InterruptedLeft);
        }
    } else if (c.backup == StatusCase::BackupDamaged) {
        WriteHostFile(BackupFile(), "PK\x03\x04 not a whole archive");
    }
    for (std::string command : c.commands) {
        const std::size_t at = command.find("{udid}");
        if (at != std::string::npos) {
            command.replace(at, 6, emu.udid());
        }
        ASSERT_TRUE(emu.ok(command)) << command;
    }

    const auto media = Snapshot(emu.mediaDir());
    const auto container = Snapshot(Container());
    const std::size_t mark = emu.logMark();
    std::vector<std::string> env;
    if (c.noUsbmuxd) {
        env.push_back(NoUsbmuxd());
    }
    const ProcessResult r = Run({"--status", "--wait", "30"}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const QString& text : shown) {
        EXPECT_TRUE(Contains(r.out, text)) << Utf8(text) << " in:\n" << r.out;
    }
    for (const QString& text : c.notShown) {
        EXPECT_FALSE(Contains(r.out, text)) << Utf8(text) << " in:\n" << r.out;
    }
    EXPECT_TRUE(
        Contains(r.out, c.exitCode == kExitSucceeded ? QStringLiteral("就绪: 是\n") : QStringLiteral("就绪: 否\n")))
        << r.out;

    // Nothing written: no changing request reached the device, and its files are as they were. A backup there was
    // read whole, as restore reads it.
    bool backupRead = false;
    for (const auto& record : emu.requestRecordsSince(mark)) {
        EXPECT_FALSE(Writes(record)) << record.service << " " << record.operation << " " << record.path;
        backupRead = backupRead || (record.operation == "FileRead" && record.service == "com.apple.afc");
    }
    EXPECT_EQ(backupRead, c.backup != StatusCase::NoBackup);
    EXPECT_EQ(Snapshot(emu.mediaDir()), media);
    EXPECT_EQ(Snapshot(Container()), container);
}

const QString kDeveloper = QStringLiteral("游戏: com.example.game 已安装 (开发者安装)\n");
const QString kStore = QStringLiteral("游戏: com.example.game 已安装 (App Store 安装)\n");
const QString kWhole = QStringLiteral("存档读写: 可以 (整个应用数据)\n");
const QString kDeviceRead = QStringLiteral("设备名称: 测试机\niOS 版本: 17.5\n信任: 已信任此电脑\n");

INSTANTIATE_TEST_SUITE_P(
    Cases,
    StatusTest,
    ::testing::Values(
        StatusCase{"NoUsbmuxd",
                   {},
                   StatusCase::NoBackup,
                   true,
                   kExitFailed,
                   {QStringLiteral("usbmuxd: 没有响应 ("),
                    QStringLiteral("no-usbmuxd, USBMUXD_SOCKET_ADDRESS)\n"),
                    commandtext::UsbmuxdHint},
                   {QStringLiteral("设备")}},
        StatusCase{"NoDevice",
                   {"detach {udid}"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   {QStringLiteral("usbmuxd: 正常 (UNIX:"), QStringLiteral("设备: 没有\n"), commandtext::NoDevice},
                   {QStringLiteral("游戏"), commandtext::UsbmuxdHint}},
        StatusCase{"UntrustedPending",
                   {"pending {udid}"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   // A phone that shows its Trust prompt late is trusted only once it is plugged in again.
                   {QStringLiteral("设备: 1 台\n"),
                    QStringLiteral("信任: 未信任此电脑\n"),
                    commandtext::NotTrusted,
                    QStringLiteral("点“信任”，然后拔下设备再重新接入")},
                   {QStringLiteral("设备名称"), QStringLiteral("游戏")}},
        StatusCase{"HostForgotten",
                   {"distrust {udid}"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   {QStringLiteral("信任: 未信任此电脑\n"), commandtext::NotTrusted},
                   {QStringLiteral("设备名称")}},
        StatusCase{"ReadyNoBackup",
                   {},
                   StatusCase::NoBackup,
                   false,
                   kExitSucceeded,
                   {kDeviceRead,
                    kDeveloper,
                    QStringLiteral("文件共享: 关闭\n"),
                    kWhole,
                    QStringLiteral("备份: ") + savetext::NoBackup + u'\n'},
                   {commandtext::NotTrusted}},
        StatusCase{"ReadyWithBackup",
                   {},
                   StatusCase::BackupMade,
                   false,
                   kExitSucceeded,
                   {kDeviceRead, kDeveloper, kWhole},
                   {savetext::NoBackup}},
        StatusCase{"BackupUnderItsTemporaryName",
                   {},
                   StatusCase::BackupParked,
                   false,
                   kExitSucceeded,
                   {kDeveloper, kWhole},
                   {savetext::NoBackup}},
        StatusCase{"DamagedBackup",
                   {},
                   StatusCase::BackupDamaged,
                   false,
                   kExitSucceeded,
                   {kDeveloper,
                    QStringLiteral("备份: ") + FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged) + u'\n'},
                   {QStringLiteral("字节")}},
        StatusCase{
            "StoreAppSharingFiles",
            {"install {udid} com.example.game signing=store sharing=on"},
            StatusCase::NoBackup,
            false,
            kExitSucceeded,
            {kStore, QStringLiteral("文件共享: 开启\n"), QStringLiteral("存档读写: 可以 (仅 Documents 文件夹)\n")},
            {kDeveloper}},
        StatusCase{"StoreAppNotSharing",
                   {"install {udid} com.example.game signing=store sharing=off"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   {kStore,
                    QStringLiteral("文件共享: 关闭\n"),
                    QStringLiteral("存档读写: ") + savetext::AppNoCableAccess + u'\n'},
                   {}},
        StatusCase{"AppNotInstalled",
                   {"remove {udid} com.example.game"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   {kDeviceRead,
                    QStringLiteral("游戏: com.example.game 未安装\n"),
                    QStringLiteral("存档读写: ") + savetext::AppMissing + u'\n'},
                   {QStringLiteral("文件共享")}},
        StatusCase{"LockedSinceStart",
                   {"passcode {udid} boot refuse-start"},
                   StatusCase::NoBackup,
                   false,
                   kExitFailed,
                   {QStringLiteral("游戏: com.example.game 已安装\n"),
                    QStringLiteral("存档读写: ") + savetext::DeviceLocked + u'\n'},
                   {}},
        StatusCase{"SecondDeviceUntrusted",
                   {"add-device 00008030-0000000000000002 untrusted"},
                   StatusCase::NoBackup,
                   false,
                   kExitSucceeded,
                   {QStringLiteral("设备: 2 台, 使用最先接入的一台\n"),
                    QStringLiteral("  UDID: 00008030-001A2D3C4E5F602E  名称: 测试机  信任: 已信任此电脑  (使用中)\n"),
                    QStringLiteral("  UDID: 00008030-0000000000000002  名称: -  信任: 未信任此电脑\n"),
                    kDeviceRead,
                    kWhole},
                   {commandtext::NotTrusted}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// An argument the command line does not know is a usage error, never the window (which would abort here, with no
// display); every word of the command line's table is in its usage text.
TEST_F(CommandLineTest, UnknownArgumentsAreUsageErrors)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"--instal"},
                                                                  {"--frobnicate"},
                                                                  {"-x"},
                                                                  {"--install", "now"},
                                                                  {"--install", "--udid"},
                                                                  {"--status", "--udid", "a b"}}) {
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, kExitUsage) << args[0] << r.out << r.err;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
        if (args.size() == 1 || args[1] == "now") {
            EXPECT_NE(r.err.find("unknown argument: " + args.back()), std::string::npos) << r.err;
        }
    }
    const ProcessResult help = Run({"--help"});
    for (const CommandWord& word : CommandWords()) {
        EXPECT_NE(help.out.find(word.word), std::string::npos) << word.word << " missing from:\n" << help.out;
    }
}

// With two devices attached, --udid picks the one an operation and the status report belong to; a UDID no device
// has is said so, and nothing is written.
TEST_F(CommandLineTest, UdidChoosesTheDevice)
{
    const std::string second = "00008030-0000000000000002";
    ASSERT_TRUE(emu.ok("name " + emu.udid() + " 测试机"));
    ASSERT_TRUE(emu.ok("add-device " + second));
    ASSERT_TRUE(emu.ok("name " + second + " 第二台"));
    ASSERT_TRUE(emu.ok("install " + second + " " + kGame.toStdString() + " name=Game"));
    WriteHostFile(emu.containerDir(kGame.toStdString(), second) / "Documents/save.dat", "second's save");

    ProcessResult r = Run({"--status", "--udid", second, "--wait", "30"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, QStringLiteral("设备: 2 台, 使用 UDID ") + QString::fromStdString(second) + u'\n'))
        << r.out;
    EXPECT_TRUE(Contains(
        r.out,
        QStringLiteral("  UDID: %1  名称: 第二台  信任: 已信任此电脑  (使用中)\n").arg(QString::fromStdString(second))))
        << r.out;
    EXPECT_TRUE(Contains(
        r.out,
        QStringLiteral("  UDID: %1  名称: 测试机  信任: 已信任此电脑\n").arg(QString::fromStdString(emu.udid()))))
        << r.out;
    EXPECT_TRUE(Contains(r.out, QStringLiteral("设备名称: 第二台\n"))) << r.out;

    r = Run({"--install", "--yes", "--udid", second});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_EQ(ReadHostFile(emu.containerDir(kGame.toStdString(), second) / "Documents/save.dat"), "packed save");
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save") << "the first device is not touched";

    const std::string nobody = "00008030-00000000000000FF";
    r = Run({"--status", "--udid", nobody, "--wait", "30"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, commandtext::NoSuchDevice + QString::fromStdString(nobody) + u'\n')) << r.out;
    EXPECT_FALSE(Contains(r.out, QStringLiteral("(使用中)"))) << r.out;
    r = Run({"--restore", "--udid", nobody, "--wait", "1"});
    EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, commandtext::NoSuchDevice + QString::fromStdString(nobody) + u'\n')) << r.out;
    EXPECT_TRUE(Contains(r.out, savetext::NotConnected)) << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "old save");
}

TEST_F(CommandLineTest, StatusRefusesOtherOperationsAndABadWait)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--status", "--install"}, {"--backup", "--status"}, {"--status", "--wait", "soon"}}) {
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, kExitUsage) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
    const ProcessResult help = Run({"--help"});
    EXPECT_NE(help.out.find("--status"), std::string::npos) << help.out;
}

// While another process runs an operation on the game and the device (it holds their lock), every operation refuses
// at once with the busy text and touches nothing, --status says so instead of reading the backup, and the lock of
// another game or another device is no obstacle.
TEST_F(CommandLineTest, AnOperationRunningOnTheGameElsewhereMakesTheOthersRefuseAndStatusSayIt)
{
    const std::string backup = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "backed up"}}));
    WriteHostFile(BackupFile(), backup);
    const auto before = Snapshot(Container());
    {
        SaveLock other;
        ASSERT_EQ(other.Acquire(emu.udid(), kGame.toStdString()), SaveLock::State::Held);
        for (const char* operation : {"--install", "--backup", "--restore"}) {
            const std::size_t mark = emu.logMark();
            const ProcessResult r = Run({operation, "--yes"});
            EXPECT_EQ(r.exitCode, kExitFailed) << operation << r.out << r.err;
            EXPECT_TRUE(Contains(r.out, savetext::OperationBusy)) << operation << r.out;
            // Only the connect's reading of the device: no file and no container was asked for.
            for (const auto& record : emu.requestRecordsSince(mark)) {
                EXPECT_TRUE(record.service == "lockdown" || record.service == "com.apple.mobile.installation_proxy")
                    << operation << ": " << record.service << " " << record.operation << " " << record.path;
            }
        }
        const ProcessResult status = Run({"--status"});
        EXPECT_TRUE(Contains(status.out, QStringLiteral("操作: ") + savetext::OperationBusy)) << status.out;
        EXPECT_FALSE(Contains(status.out, QStringLiteral("备份: "))) << status.out;
        EXPECT_EQ(status.exitCode, kExitFailed);
    }
    EXPECT_EQ(Snapshot(Container()), before);
    EXPECT_EQ(ReadHostFile(BackupFile()), backup);
    {
        SaveLock otherGame;
        SaveLock otherDevice;
        ASSERT_EQ(otherGame.Acquire(emu.udid(), "com.example.other"), SaveLock::State::Held);
        ASSERT_EQ(otherDevice.Acquire("00008030-0000000000000001", kGame.toStdString()), SaveLock::State::Held);
        const ProcessResult r = Run({"--install", "--yes"});
        EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
        EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "packed save");
    }
}

} // namespace

namespace {

// A fontconfig configuration that offers only the fonts of dir (its cache in cacheDir).
std::string FontConfig(const fs::path& file, const std::string& dir, const fs::path& cacheDir)
{
    WriteHostFile(file,
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" + dir +
                      "</dir><cachedir>" + cacheDir.string() + "</cachedir></fontconfig>\n");
    return "FONTCONFIG_FILE=" + file.string();
}

} // namespace

// Without a font that covers Chinese every text would be boxes: --status and each operation say so in one line
// that names the package, and nothing is said while such a font is there.
TEST_F(CommandLineTest, AMissingChineseFontIsToldInOneLine)
{
    const fs::path dir = m_dir.path().toStdString();
    const std::string latinOnly =
        FontConfig(dir / "latin.conf", "/usr/share/fonts/truetype/dejavu", dir / "font-cache");
    const std::string withChinese = FontConfig(dir / "chinese.conf", "/usr/share/fonts/truetype", dir / "font-cache");
    const std::string line = Utf8(NoChineseFontText());
    ASSERT_NE(line.find("fonts-wqy-microhei"), std::string::npos);
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    const struct
    {
        std::vector<std::string> args;
        std::string fonts;
        std::size_t lines;
    } cases[] = {
        {{"--status"}, latinOnly, 1},
        {{"--status"}, withChinese, 0},
        {{"--install", "--yes"}, latinOnly, 1},
        {{"--backup", "--yes"}, withChinese, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.fonts);
        const ProcessResult r = Run(c.args, {c.fonts});
        EXPECT_EQ(count(r.out, line), c.lines) << r.out << r.err;
        EXPECT_EQ(r.exitCode, kExitSucceeded) << "the operations run all the same: " << r.out << r.err;
    }
}

TEST(ChineseFontTest, FollowsTheInstalledFonts)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const char* before = std::getenv("FONTCONFIG_FILE");
    const std::string saved = before != nullptr ? before : "";
    const struct
    {
        const char* fonts;
        bool chinese;
    } cases[] = {
        {"/usr/share/fonts/truetype/dejavu", false},
        {"/usr/share/fonts/truetype/wqy", true},
        {"/nonexistent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fonts);
        const std::string setting = FontConfig(root / "fonts.conf", c.fonts, root / "cache");
        ::setenv("FONTCONFIG_FILE", setting.substr(setting.find('=') + 1).c_str(), 1);
        EXPECT_EQ(HasChineseFont(), c.chinese);
    }
    if (before != nullptr) {
        ::setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    } else {
        ::unsetenv("FONTCONFIG_FILE");
    }
}

// The installed program given a downloaded copy's path (no executable bit, as a browser saves it) runs that
// copy's operations as the copy itself would; a path that is no copy is refused with status 1.
TEST_F(CommandLineTest, TheProgramRunsACopyGivenByItsPath)
{
    const fs::path downloaded = fs::path(m_dir.path().toStdString()) / "星辰物语.corvane";
    fs::copy_file(m_copy, downloaded);
    fs::permissions(downloaded, fs::perms::owner_read | fs::perms::owner_write);
    const auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), CORVANE_EXE);
        return RunProcess(args, std::chrono::seconds(120), {"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="}, "");
    };
    ProcessResult r = run({downloaded.string(), "--version"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, QStringLiteral("game: 游戏"))) << r.out;

    r = run({downloaded.string(), "--install", "--yes"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, savetext::InstallDone)) << r.out;
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), "packed save");

    r = run({downloaded.string(), "--status"});
    EXPECT_EQ(r.exitCode, kExitSucceeded) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kGame)) << r.out;

    const fs::path text = fs::path(m_dir.path().toStdString()) / "readme.txt";
    WriteHostFile(text, "not a copy <zip>");
    for (const fs::path& path : {text, fs::path(m_dir.path().toStdString()) / "missing.corvane"}) {
        SCOPED_TRACE(path.string());
        r = run({path.string(), "--install", "--yes"});
        EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, savetext::PackageDamaged)) << r.out;
        r = run({path.string(), "--version"});
        EXPECT_EQ(r.exitCode, kExitFailed) << r.out << r.err;
    }
}
