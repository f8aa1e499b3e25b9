// A packed copy of the real program against the emulator, on an X server of its own (Xvfb), driven from outside
// with xdotool as a person would: the status line follows the device, "安装" installs the save into the
// emulated container through the question and the success box, and unplugging brings back "等待设备接入".
// The bare program refuses to run, and Escape on its box ends it.
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using corvane::test::EmulatorProcess;
using corvane::test::PackCopy;
using corvane::test::ProcessResult;
using corvane::test::RunProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr auto kLimit = 90s; // sanitizer builds start slowly

bool OnPath(const char* program)
{
    return RunProcess({"sh", "-c", std::string("command -v ") + program}, 10s).exitCode == 0;
}

// Starts a program with extra environment entries; its output goes to logFile.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const fs::path& logFile)
{
    // extraEnv replaces variables of the same name (the tests run with QT_QPA_PLATFORM=offscreen, DISPLAY...).
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool overridden = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) {
            return extra.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!overridden) {
            envStore.push_back(entry);
        }
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argStore = args;
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for a child; its exit status, or -1 (signal, or still running at the limit: then it is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An X server for one test, on a display number it picks itself.
class XServer
{
public:
    XServer()
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb",
                     "Xvfb",
                     "-displayfd",
                     fd.c_str(),
                     "-screen",
                     "0",
                     "1024x768x24",
                     "-nolisten",
                     "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        std::string number;
        char c = 0;
        while (::poll(&pfd, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            m_display = ":" + number;
        }
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            WaitExit(m_pid, 10s);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return m_display; }
    std::vector<std::string> env() const { return {"DISPLAY=" + m_display}; }

    // Runs an X client (xdotool, import) on this display.
    ProcessResult Run(const std::vector<std::string>& args) const { return RunProcess(args, 30s, env()); }

    // Visible windows whose name is exactly name (xdotool matches a regular expression, and case-insensitively).
    std::vector<std::string> Windows(const std::string& name) const
    {
        std::vector<std::string> found;
        std::istringstream ids(Run({"xdotool", "search", "--onlyvisible", "--name", "."}).out);
        for (std::string id; std::getline(ids, id);) {
            std::string title = Run({"xdotool", "getwindowname", id}).out;
            if (!title.empty() && title.back() == '\n') {
                title.pop_back();
            }
            if (title == name) {
                found.push_back(id);
            }
        }
        return found;
    }

    // Waits for a visible window named name that is not in seen; empty at the limit.
    std::string WaitForNewWindow(const std::string& name, const std::set<std::string>& seen = {}) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& id : Windows(name)) {
                if (!seen.count(id)) {
                    return id;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    QImage Shot(const std::string& window) const
    {
        const ProcessResult shot = Run({"import", "-window", window, "png:-"});
        QImage image;
        image.loadFromData(QByteArray(shot.out.data(), static_cast<qsizetype>(shot.out.size())), "PNG");
        return image;
    }

    bool Key(const std::string& window, const std::string& key) const
    {
        return Run({"xdotool", "windowfocus", "--sync", window, "key", key}).exitCode == 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The status line's corner of the panel: left of the contact line, below the group boxes (dialog units
// 0..155 x 165..180 of 291 x 180).
QImage StatusArea(const QImage& panel)
{
    return panel.copy(
        0, panel.height() * 165 / 180, panel.width() * 155 / 291, panel.height() - panel.height() * 165 / 180);
}

// Waits until the status area satisfies accept and stays the same over two looks; returns it (null at the limit).
QImage WaitForStatus(const XServer& x, const std::string& panel, const std::function<bool(const QImage&)>& accept)
{
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    QImage previous;
    while (std::chrono::steady_clock::now() < deadline) {
        const QImage now = StatusArea(x.Shot(panel));
        if (!now.isNull() && now == previous && accept(now)) {
            return now;
        }
        previous = now;
        std::this_thread::sleep_for(250ms);
    }
    return {};
}

class XvfbEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "xdotool", "import"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
            }
        }
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        work = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(::getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "runtime");
        fs::permissions(work / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override
    {
        if (!work.empty()) {
            fs::remove_all(work);
        }
    }

    // A small game copy (the "游戏" configuration, a plain icon) of the files in work/save, written to work/name.
    fs::path PackSmallCopy(const std::string& name) const
    {
        std::ofstream(work / "AreaMsg.json", std::ios::binary)
            << R"({"GAME":{"NAME":"游戏","VERSION":"v1","ICON":"icon.png","MESSAGE":"说明","TANHKS":"感谢","CONTACT":"QQ",)"
               R"("URL":{"TANHKS":"https://example.com/t","MORE":"https://example.com/m","RAIDERS":"https://example.com/r"}},)"
               R"("ZIP":"com.example.game","APPNUM":"1"})";
        QImage icon(16, 16, QImage::Format_RGB32);
        icon.fill(Qt::darkCyan);
        EXPECT_TRUE(icon.save(QString::fromStdString((work / "icon.png").string()), "PNG"));
        const fs::path copy = work / name;
        const ProcessResult packed = PackCopy(CORVANE_PACK,
                                              CORVANE_EXE,
                                              (work / "AreaMsg.json").string(),
                                              (work / "icon.png").string(),
                                              (work / "save").string(),
                                              copy.string());
        EXPECT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        return copy;
    }

    std::vector<std::string> AppEnv() const
    {
        std::vector<std::string> env = x.env();
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
        // Sanitizer builds: what the X11 platform's system libraries keep is not the program's leak.
        const char* lsan = std::getenv("LSAN_OPTIONS");
        env.push_back(std::string("LSAN_OPTIONS=") + (lsan != nullptr ? std::string(lsan) + ":" : std::string()) +
                      "suppressions=" + CORVANE_LSAN_SUPPRESSIONS);
        return env;
    }

    XServer x;
    fs::path work;
};

TEST_F(XvfbEndToEndTest, InstallFromTheWindowAndTheStatusLineFollowsTheDevice)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    ASSERT_TRUE(emu.ok("detach " + udid)) << "start with no device plugged in";

    // A copy with Chinese texts, an icon and a save with folders and a "del" entry.
    fs::create_directories(work / "save/Documents/存档");
    fs::create_directories(work / "save/Library/Preferences");
    std::ofstream(work / "save/Documents/存档/进度.sav", std::ios::binary) << "chapter=3;gold=99999";
    std::ofstream(work / "save/Library/Preferences/com.example.game.plist", std::ios::binary) << "<plist/>";
    std::ofstream(work / "save/Documents/旧存档.sav", std::ios::binary) << "del";
    std::ofstream(work / "AreaMsg.json", std::ios::binary)
        << R"({"GAME":{"NAME":"星辰物语","VERSION":"v1.2 演示版","ICON":"icon.png","MESSAGE":"演示存档：第三章开始。",)"
           R"("TANHKS":"感谢测试团队提供","CONTACT":"联系：demo@example.com","URL":{"TANHKS":"https://example.com/t",)"
           R"("MORE":"https://example.com/m","RAIDERS":"https://example.com/r"}},"ZIP":"com.example.game","APPNUM":"1"})";
    QImage icon(48, 48, QImage::Format_RGB32);
    icon.fill(Qt::darkYellow);
    ASSERT_TRUE(icon.save(QString::fromStdString((work / "icon.png").string()), "PNG"));
    const fs::path copy = work / "星辰物语存档";
    const ProcessResult packed = PackCopy(CORVANE_PACK,
                                          CORVANE_EXE,
                                          (work / "AreaMsg.json").string(),
                                          (work / "icon.png").string(),
                                          (work / "save").string(),
                                          copy.string());
    ASSERT_EQ(packed.exitCode, 0) << packed.err;

    // An old file that the "del" entry removes.
    const fs::path container = emu.containerDir("com.example.game");
    std::ofstream(container / "Documents/旧存档.sav", std::ios::binary) << "old";

    const pid_t app = Spawn({copy.string()}, AppEnv(), work / "app.log");
    const std::string panel = x.WaitForNewWindow("Corvane");
    ASSERT_FALSE(panel.empty()) << ReadFile(work / "app.log");

    // No device: the line shows "等待设备接入". Then it follows the device.
    const QImage waiting = WaitForStatus(x, panel, [](const QImage&) { return true; });
    ASSERT_FALSE(waiting.isNull());
    ASSERT_TRUE(emu.ok("attach " + udid));
    const QImage connected = WaitForStatus(x, panel, [&](const QImage& now) { return now != waiting; });
    ASSERT_FALSE(connected.isNull()) << "the status line did not change when the device was plugged in";

    // "安装": the centre of its button, template (166, 26, 50, 14) of 291 x 180.
    const QImage whole = x.Shot(panel);
    const int cx = whole.width() * 191 / 291;
    const int cy = whole.height() * 33 / 180;
    ASSERT_EQ(x.Run({"xdotool", "mousemove", "--window", panel, std::to_string(cx), std::to_string(cy), "click", "1"})
                  .exitCode,
              0);
    const std::string caption = copy.filename().string();
    // The device has no backup yet: the question comes first, answered Yes (its default button).
    const std::string question = x.WaitForNewWindow(caption);
    ASSERT_FALSE(question.empty()) << "no question box; " << ReadFile(work / "app.log");
    ASSERT_TRUE(x.Key(question, "Return"));
    const std::string success = x.WaitForNewWindow(caption, {question});
    ASSERT_FALSE(success.empty()) << "no box after the question; " << ReadFile(work / "app.log");
    // The screenshot once the box has painted (two equal looks at it).
    QImage previous;
    for (int i = 0; i < 40; ++i) {
        const QImage now = x.Shot(success);
        if (!now.isNull() && now == previous) {
            break;
        }
        previous = now;
        std::this_thread::sleep_for(100ms);
    }
    const ProcessResult shot = x.Run({"import", "-window", "root", CORVANE_E2E_SHOT});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;

    // The save is in the container, and the entry marked "del" removed its file.
    EXPECT_EQ(ReadFile(container / "Documents/存档/进度.sav"), "chapter=3;gold=99999");
    EXPECT_EQ(ReadFile(container / "Library/Preferences/com.example.game.plist"), "<plist/>");
    EXPECT_FALSE(fs::exists(container / "Documents/旧存档.sav"));
    ASSERT_TRUE(x.Key(success, "Return"));

    // Unplugged: back to exactly the picture of "等待设备接入".
    ASSERT_TRUE(emu.ok("detach " + udid));
    const QImage after = WaitForStatus(x, panel, [&](const QImage& now) { return now == waiting; });
    EXPECT_FALSE(after.isNull()) << "the status line did not return to 等待设备接入";

    ASSERT_TRUE(x.Key(panel, "Escape"));
    EXPECT_EQ(WaitExit(app, kLimit), 0) << ReadFile(work / "app.log");
}

TEST_F(XvfbEndToEndTest, BareProgramRefusesAndEscapeEndsIt)
{
    const pid_t app = Spawn({CORVANE_EXE}, AppEnv(), work / "bare.log");
    const std::string box = x.WaitForNewWindow(fs::path(CORVANE_EXE).filename().string());
    ASSERT_FALSE(box.empty()) << ReadFile(work / "bare.log");
    EXPECT_TRUE(x.Windows("Corvane").empty()) << "no panel opens";
    ASSERT_TRUE(x.Key(box, "Escape"));
    EXPECT_EQ(WaitExit(app, kLimit), 1) << ReadFile(work / "bare.log");
}

// One window per copy: a second start of the same copy brings the open window to the front and ends. The command
// line beside the window: it runs while the window is idle, and refuses with the busy text while the window's install
// holds the game; the window's install is not disturbed.
TEST_F(XvfbEndToEndTest, ASecondStartRaisesTheOpenWindowAndTheCommandLineWaitsForTheWindowsOperation)
{
    EmulatorProcess emu;
    fs::create_directories(work / "save/Documents");
    std::ofstream(work / "save/Documents/save.dat", std::ios::binary) << "window save";
    const fs::path copy = PackSmallCopy("game-copy");
    ASSERT_FALSE(HasFailure());
    const fs::path container = emu.containerDir("com.example.game");
    // A backup that holds the save's path: the window's install asks nothing.
    std::ofstream(emu.mediaDir() / "com.example.game", std::ios::binary) << ReadFile(work / "save/Documents/save.dat");
    const ProcessResult made = RunProcess({copy.string(), "--backup", "--yes"}, 60s, AppEnv());
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;

    const pid_t app = Spawn({copy.string()}, AppEnv(), work / "first.log");
    const std::string panel = x.WaitForNewWindow("Corvane");
    ASSERT_FALSE(panel.empty()) << ReadFile(work / "first.log");
    const pid_t second = Spawn({copy.string()}, AppEnv(), work / "second.log");
    EXPECT_EQ(WaitExit(second, kLimit), 0) << ReadFile(work / "second.log");
    EXPECT_NE(ReadFile(work / "second.log").find("brought to the front"), std::string::npos)
        << ReadFile(work / "second.log");
    EXPECT_EQ(x.Windows("Corvane").size(), 1u) << "a second window opened";

    // The window idle: the command line runs.
    std::ofstream(container / "Documents/save.dat", std::ios::binary) << "old save";
    ProcessResult cli = RunProcess({copy.string(), "--install", "--yes"}, 60s, AppEnv());
    EXPECT_EQ(cli.exitCode, 0) << cli.out << cli.err;
    EXPECT_EQ(ReadFile(container / "Documents/save.dat"), "window save");

    // The window's install, slowed down (every AFC reply waits), holds the game: the command line refuses.
    std::ofstream(container / "Documents/save.dat", std::ios::binary) << "old save";
    const QImage connected = WaitForStatus(x, panel, [](const QImage&) { return true; });
    ASSERT_FALSE(connected.isNull());
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 300"));
    const std::size_t mark = emu.logMark();
    const QImage whole = x.Shot(panel);
    ASSERT_EQ(x.Run({"xdotool",
                     "mousemove",
                     "--window",
                     panel,
                     std::to_string(whole.width() * 191 / 291),
                     std::to_string(whole.height() * 33 / 180),
                     "click",
                     "1"})
                  .exitCode,
              0);
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    const auto vended = [&] {
        for (const auto& record : emu.requestRecordsSince(mark)) {
            if (record.operation == "VendContainer") {
                return true;
            }
        }
        return false;
    };
    while (!vended() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(vended()) << "the window's install did not open the container";
    cli = RunProcess({copy.string(), "--install", "--yes"}, 60s, AppEnv());
    EXPECT_EQ(cli.exitCode, 1) << cli.out << cli.err;
    EXPECT_NE(cli.out.find("另一个操作正在读写此游戏的存档，请等它完成后再试"), std::string::npos) << cli.out;
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 0"));
    const std::string done = x.WaitForNewWindow(copy.filename().string());
    ASSERT_FALSE(done.empty()) << "no box after the window's install; " << ReadFile(work / "first.log");
    EXPECT_EQ(ReadFile(container / "Documents/save.dat"), "window save");
    ASSERT_TRUE(x.Key(done, "Return"));
    ASSERT_TRUE(x.Key(panel, "Escape"));
    EXPECT_EQ(WaitExit(app, kLimit), 0) << ReadFile(work / "first.log");
}

// SIGTERM (what logout sends) to the window: idle, it closes; during an install it waits for the install, which
// stops at its next safe point with the save as it was and says so, and then closes.
TEST_F(XvfbEndToEndTest, SigtermClosesTheWindowAndStopsItsInstallWithTheSaveUnchanged)
{
    EmulatorProcess emu;
    fs::create_directories(work / "save/Documents");
    std::ofstream(work / "save/Documents/a.dat", std::ios::binary) << "new a";
    std::ofstream(work / "save/Documents/b.dat", std::ios::binary) << "new b";
    const fs::path copy = PackSmallCopy("signal-copy");
    ASSERT_FALSE(HasFailure());
    const fs::path container = emu.containerDir("com.example.game");
    std::ofstream(container / "Documents/a.dat", std::ios::binary) << "old a";
    std::ofstream(container / "Documents/b.dat", std::ios::binary) << "old b";
    ASSERT_EQ(RunProcess({copy.string(), "--backup", "--yes"}, 60s, AppEnv()).exitCode, 0);

    // Idle.
    pid_t app = Spawn({copy.string()}, AppEnv(), work / "idle.log");
    std::string panel = x.WaitForNewWindow("Corvane");
    ASSERT_FALSE(panel.empty()) << ReadFile(work / "idle.log");
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    EXPECT_EQ(WaitExit(app, kLimit), 0) << ReadFile(work / "idle.log");

    // During the install, slowed down so that the signal lands between its files.
    app = Spawn({copy.string()}, AppEnv(), work / "busy.log");
    panel = x.WaitForNewWindow("Corvane");
    ASSERT_FALSE(panel.empty()) << ReadFile(work / "busy.log");
    ASSERT_FALSE(WaitForStatus(x, panel, [](const QImage&) { return true; }).isNull());
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 300"));
    const std::size_t mark = emu.logMark();
    const QImage whole = x.Shot(panel);
    ASSERT_EQ(x.Run({"xdotool",
                     "mousemove",
                     "--window",
                     panel,
                     std::to_string(whole.width() * 191 / 291),
                     std::to_string(whole.height() * 33 / 180),
                     "click",
                     "1"})
                  .exitCode,
              0);
    const auto writing = [&] {
        for (const auto& record : emu.requestRecordsSince(mark)) {
            if (record.operation == "FileWrite") {
                return true;
            }
        }
        return false;
    };
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while (!writing() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(writing()) << "the window's install did not start writing";
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 0"));
    const std::string box = x.WaitForNewWindow(copy.filename().string());
    ASSERT_FALSE(box.empty()) << "no box after the stop; " << ReadFile(work / "busy.log");
    EXPECT_EQ(ReadFile(container / "Documents/a.dat"), "old a");
    EXPECT_EQ(ReadFile(container / "Documents/b.dat"), "old b");
    ASSERT_TRUE(x.Key(box, "Return"));
    EXPECT_EQ(WaitExit(app, kLimit), 0) << ReadFile(work / "busy.log");
    for (const auto& entry : fs::directory_iterator(container / "Documents")) {
        EXPECT_NE(entry.path().filename().string().rfind(".corvane-", 0), 0u) << entry.path() << " is left behind";
    }
}

} // namespace
