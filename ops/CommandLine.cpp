/*
 * Runs a save operation or prints a report from command-line arguments, without a window.
 * IsOperationCommandLine recognises such a command line; RunOperationCommandLine parses it,
 * answers help, version and status requests directly, and otherwise loads the configuration,
 * starts the device monitor and polls it until a device is ready or the wait is over. The chosen
 * operation then talks to the person through a TerminalUi, and its result becomes the exit status.
 * The monitor runs only between its start and stop calls, and its callback leaves the latest
 * status text in a global guarded by a mutex.
 */
#include "ops/CommandLine.h"

#include "device/CServiceHelper.h"
#include "device/DeviceMonitor.h"
#include "ops/SaveArchive.h"
#include "ops/SaveOperations.h"
#include "ops/SaveTexts.h"
#include "package/SavePackage.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Goes to stdout for --help and to stderr after an argument error. The default of 15 seconds
// repeats Arguments::waitSeconds, so the two must change together.
const char kHelp[] =
    "Usage: corvane --install | --backup | --restore [--yes | --no] [--wait SECONDS]\n"
    "       corvane --status [--wait SECONDS]\n"
    "       corvane --version\n"
    "       corvane --help | -h\n"
    "\n"
    "Runs one save operation of this game copy without a window, on the first iOS device that is connected and\n"
    "trusts this computer:\n"
    "  --install        write the save this copy carries into the game's data on the device\n"
    "  --backup         store the game's current save in the device's media area (replacing the last backup)\n"
    "  --restore        put the stored backup back into the game's data\n"
    "  --status         what the program finds, one fact a line, writing nothing: usbmuxd and its socket\n"
    "                   address, the devices and the one used (its name, iOS version, trust), the game (how it\n"
    "                   is installed, file sharing, whether its data can be reached) and the backup (size and\n"
    "                   entries, checked as --restore checks it). Status 0 when the operations can run now.\n"
    "                   It waits only while a device usbmuxd lists is not yet read (at most --wait): not\n"
    "                   when usbmuxd does not answer or lists no device\n"
    "\n"
    "  --yes, --no      the answer to the operation's question (\"no backup yet, go on?\" on install,\n"
    "                   \"replace the backup?\" on backup). Without them the question is asked on the terminal\n"
    "                   (also when the output goes to a file); with no terminal the answer is No.\n"
    "  --wait SECONDS   how long to wait for a ready device (default 15); when none becomes ready a line\n"
    "                   says why (usbmuxd not answering, no device, not trusted, not read)\n"
    "  --version        the program's version and the save package this copy carries (game, version, bundle\n"
    "                   identifier); status 1 when the package is missing or damaged\n"
    "  --help, -h       this text\n"
    "\n"
    "The operation's messages are printed as the window shows them; progress goes to the same output (one\n"
    "updating line on a terminal, a line per file otherwise).\n"
    "Exit status: 0 the operation succeeded, 1 it failed (the message says why), 2 wrong arguments,\n"
    "3 a question was answered No and nothing was done. --status: 0 ready, 1 not ready, 2 wrong arguments.\n";

enum class Command
{
    None,
    Install,
    Backup,
    Restore,
    Status,
    Version,
    Help,
};

// AskTerminal is the state without --yes or --no; TerminalUi::Ask then looks for a terminal to put
// the question to.
enum class Answer
{
    AskTerminal,
    Yes,
    No,
};

// A non-empty error makes the arguments unusable, except that Help and Version are served
// regardless of it. When several arguments are wrong, the last problem found is the one kept.
struct Arguments
{
    Command command = Command::None;
    Answer answer = Answer::AskTerminal;
    int waitSeconds = 15;
    std::string error;
};

// Reads all arguments even after an error, so that a later --help still counts: "--install
// --backup --help" records an error, yet the caller prints the help.
Arguments Parse(int argc, char** argv)
{
    Arguments args;
    // --help wins over everything, --version over the operations; neither runs an operation.
    const auto setCommand = [&args](Command command, const char* word) {
        // An operation after --help or --version is ignored without an error. In the other order,
        // the branches for those two words overwrite the operation directly.
        if (args.command == Command::Help || args.command == Command::Version) {
            return;
        }
        // Giving the same operation twice is an error too, since only the presence of an earlier
        // one is tested.
        if (args.command != Command::None) {
            args.error = std::string("only one operation at a time: ") + word;
        }
        args.command = command;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--install") {
            setCommand(Command::Install, argv[i]);
        } else if (word == "--backup") {
            setCommand(Command::Backup, argv[i]);
        } else if (word == "--restore") {
            setCommand(Command::Restore, argv[i]);
        } else if (word == "--status") {
            setCommand(Command::Status, argv[i]);
        } else if (word == "--help" || word == "-h") {
            args.command = Command::Help;
        } else if (word == "--version") {
            if (args.command != Command::Help) {
                args.command = Command::Version;
            }
        } else if (word == "--yes" || word == "--no") {
            const Answer answer = word == "--yes" ? Answer::Yes : Answer::No;
            // Repeating the same answer is accepted; only a contradiction is an error.
            if (args.answer != Answer::AskTerminal && args.answer != answer) {
                args.error = "--yes and --no together";
            }
            args.answer = answer;
        } else if (word == "--wait") {
            if (i + 1 >= argc) {
                args.error = "--wait needs a value: a number of seconds (0 to 3600)";
                continue;
            }
            char* end = nullptr;
            // The next argument is consumed whatever it looks like, so "--wait --yes" reports
            // "--yes" as a bad number. An end still at the start means no digits were found, and a
            // character left at end refuses "10s". A number too large for long is clamped by
            // strtol and then fails the range test.
            const long seconds = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || seconds < 0 || seconds > 3600) {
                args.error = std::string("--wait needs a number of seconds (0 to 3600): ") + argv[i];
            } else {
                args.waitSeconds = static_cast<int>(seconds);
            }
        } else {
            args.error = "unknown argument: " + word;
        }
    }
    // Reported only when nothing else went wrong, so that a more exact message is not overwritten.
    if (args.error.empty() && args.command == Command::None) {
        args.error = "no operation given";
    }
    return args;
}

// Adds neither a line end nor a flush; callers do both where the text must appear at once.
void Print(FILE* stream, const QString& text)
{
    std::fputs(ToAnsi(text).constData(), stream);
}

// The terminal side of an operation: texts as lines, questions answered by the options or the person, progress
// as one updating line on a terminal or a line per file otherwise.
class TerminalUi : public IOperationUi
{
public:
    // Output and input are tested separately because either can be redirected. With stdout in a
    // file and stdin still a terminal, progress is written line by line while questions can still
    // reach the person through /dev/tty.
    explicit TerminalUi(Answer answer)
        : m_answer(answer), m_lineMode(isatty(STDOUT_FILENO) == 1), m_askTerminal(isatty(STDIN_FILENO) == 1)
    {}
    // Ends a progress line still open, so that whatever is printed next starts on a line of its
    // own.
    ~TerminalUi() override
    {
        EndLine();
        if (m_tty != nullptr) {
            std::fclose(m_tty);
        }
    }

    void Tell(const QString& text) override
    {
        // Lets the caller tell a failure that was explained from one that ended without a word.
        m_told = true;
        EndLine();
        Print(stdout, text + u'\n');
        std::fflush(stdout);
    }

    bool Ask(const QString& question) override
    {
        EndLine();
        Print(stdout, question);
        bool yes = false;
        // An answer from the options wins even when a terminal is present. It is printed after the
        // question, so the output records what was decided.
        if (m_answer != Answer::AskTerminal) {
            yes = m_answer == Answer::Yes;
            Print(stdout, yes ? QStringLiteral(" 是\n") : QStringLiteral(" 否\n"));
        } else if (m_askTerminal && m_lineMode) {
            // The prompt has no line end, so it is flushed before the read blocks. The answer is
            // not printed again here, as the person's typing is already on the same terminal.
            Print(stdout, QStringLiteral(" [y/n] "));
            std::fflush(stdout);
            yes = ReadAnswer(stdin);
        } else if (FILE* tty = m_askTerminal ? Terminal() : nullptr) {
            // The output goes elsewhere (a file, a pipe): the person at the terminal sees the question there, and
            // the output keeps the question with its answer.
            Print(tty, question + QStringLiteral(" [y/n] "));
            std::fflush(tty);
            yes = ReadAnswer(tty);
            Print(stdout, yes ? QStringLiteral(" 是\n") : QStringLiteral(" 否\n"));
        } else {
            Print(stdout, QStringLiteral(" 否 (no terminal to ask on)\n"));
        }
        std::fflush(stdout);
        return yes;
    }

    void Progress(const OperationProgress& progress) override
    {
        if (m_lineMode) {
            const auto now = std::chrono::steady_clock::now();
            const bool fileChanged = progress.filesDone != m_lastFiles || progress.currentPath != m_lastPath;
            // Redraws within one file are at least 100 ms apart: of updates at 0, 40 and 120 ms,
            // those at 0 and 120 are drawn. A new file or a changed count is drawn at once.
            if (!fileChanged && now - m_lastDraw < std::chrono::milliseconds(100)) {
                return;
            }
            m_lastDraw = now;
            m_lastFiles = progress.filesDone;
            m_lastPath = progress.currentPath;
            // The path is filled in last, because a "%1" in a file name would otherwise be taken
            // as a placeholder by a later arg call. The division drops the remainder, so 1536
            // bytes show as 1 KiB.
            const QString line = QStringLiteral("[%1/%2] %3 / %4 KiB %5")
                                     .arg(progress.filesDone)
                                     .arg(progress.filesTotal)
                                     .arg(progress.bytesDone / 1024)
                                     .arg(progress.bytesTotal / 1024)
                                     .arg(progress.currentPath);
            // Returns to the start of the line and erases it to its end, so a shorter text leaves
            // nothing of a longer one behind.
            Print(stdout, QStringLiteral("\r\033[K") + line);
            std::fflush(stdout);
            m_lineOpen = true;
            return;
        }
        // A line per file as it starts.
        if (progress.currentPath.isEmpty() || progress.currentPath == m_lastPath) {
            return;
        }
        m_lastPath = progress.currentPath;
        // filesDone does not yet include the file just starting, hence the plus one: the first of
        // five files prints as "[1/5]".
        Print(stdout,
              QStringLiteral("[%1/%2] %3\n").arg(progress.filesDone + 1).arg(progress.filesTotal).arg(m_lastPath));
        std::fflush(stdout);
    }

    // True once a text was shown.
    bool Told() const { return m_told; }

private:
    static bool ReadAnswer(FILE* from)
    {
        char line[64] = {};
        // End of input or a read error counts as No. So does a bare Enter, which leaves an empty
        // text that matches none of the accepted words.
        if (std::fgets(line, sizeof line, from) == nullptr) {
            return false;
        }
        const QString reply = QString::fromLocal8Bit(line).trimmed().toLower();
        return reply == u"y" || reply == u"yes" || reply == u"是";
    }

    // The controlling terminal for reading and writing, opened once; null when there is none.
    FILE* Terminal()
    {
        if (m_tty == nullptr && !m_ttyTried) {
            // Remembers the attempt, not its success, so a failed open is not repeated at each
            // question.
            m_ttyTried = true;
            const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                // On success the stream owns the descriptor and fclose in the destructor closes
                // both. Only when fdopen fails must the descriptor be closed here.
                m_tty = fdopen(fd, "r+");
                if (m_tty == nullptr) {
                    close(fd);
                }
            }
        }
        return m_tty;
    }

    void EndLine()
    {
        if (m_lineOpen) {
            std::fputs("\n", stdout);
            m_lineOpen = false;
            // Forgets the file last drawn, so the next progress report with a path counts as a
            // change and is drawn at once below the text that interrupted it.
            m_lastPath.clear();
        }
    }

    Answer m_answer;
    bool m_lineMode;
    bool m_askTerminal;
    FILE* m_tty = nullptr;
    bool m_ttyTried = false;
    bool m_lineOpen = false;
    bool m_told = false;
    // Differs from a count of 0, so the first report is drawn even when it has no path yet.
    int m_lastFiles = -1;
    QString m_lastPath;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// The last status text of the device monitor (the notification thread writes it).
std::mutex g_statusLock;
std::string g_status;

void OnStatus(std::int32_t, const char* text, std::int32_t length, void*)
{
    std::lock_guard lock(g_statusLock);
    // Copies exactly length bytes, so the text need not end in a NUL. A null text or a length of
    // zero or less stores an empty status.
    g_status.assign(text != nullptr ? text : "", text != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// OnStatus replaces it.
std::string LastStatus()
{
    std::lock_guard lock(g_statusLock);
    return g_status;
}

// A missing "GAME" or key gives an empty text, but config itself must not be null.
QString GameValue(const CJson* config, const char* key)
{
    const CJson* game = config->FindChild(QStringLiteral("GAME"));
    const CJson* value = game != nullptr ? game->FindChild(QString::fromLatin1(key)) : nullptr;
    return value != nullptr ? value->GetValue() : QString();
}

// The program's version, then the package this copy carries, as far as the operations would accept it: a
// configuration, a save archive of a usable name, and a table that passes the operations' checks.
int PrintVersion()
{
    std::printf("corvane %s\n", CORVANE_VERSION);
    CPackageHolder host;
    SaveArchive archive;
    // Starts as a failure, so when an earlier step of the chain below stops, the check that was
    // never made is reported as a damaged package.
    TableCheck check = TableCheck::NotAnArchive;
    if (LoadConfiguration(&host) && ExtractSaveArchive(&host, archive) && IsPlainBundleIdentifier(archive.name)) {
        // The table is taken only so that it gets freed; the verdict arrives in check.
        const std::unique_ptr<CJson> table(ReadCheckedTable(archive.bytes, archive.size, check));
    }
    if (check != TableCheck::Good) {
        Print(stdout, QStringLiteral("save package: missing or damaged (") + savetext::PackageDamaged + u')' + u'\n');
        return kExitFailed;
    }
    Print(stdout,
          QStringLiteral("game: %1\nversion: %2\nbundle identifier: %3\n")
              .arg(GameValue(host.m_pConfig, "NAME"), GameValue(host.m_pConfig, "VERSION"), archive.name));
    return kExitSucceeded;
}

QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// "usbmuxd 没有响应 (address): hint".
QString UsbmuxdProblem(const UsbmuxdAddress& address)
{
    return commandtext::UsbmuxdNotAnswering + QStringLiteral(" (%1): ").arg(FromLocal(address.text)) +
           commandtext::UsbmuxdHint;
}

// Why the monitor has no ready device: usbmuxd does not answer, no device is attached, the selected one does not
// trust this computer, or its information was not (yet) read. Empty when a device is ready.
QString NotReadyReason()
{
    // The order of the tests matters. A missing answer from usbmuxd is looked for before the
    // device count, because a count of zero would otherwise be explained as no device attached.
    // Trust is considered only once a device is there.
    if (IsDeviceReady()) {
        return {};
    }
    if (UsbmuxdDeviceCount() < 0) {
        return UsbmuxdProblem(CurrentUsbmuxdAddress());
    }
    if (AttachedDeviceCount() == 0) {
        return commandtext::NoDevice;
    }
    return CopyDeviceMonitor().reading == DeviceReading::NotTrusted ? commandtext::NotTrusted : commandtext::NotRead;
}

// Waits for the monitor to settle for a status report, when usbmuxd lists a device: until the monitor lists one
// and it is ready, or it could not be read (it is not read again until it is plugged in anew), or the wait is over.
void WaitForStatus(int waitSeconds)
{
    // A steady clock keeps the limit right when the system time is changed. The state is tested
    // before the deadline, so a wait of 0 still makes one full check and then returns without
    // sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        const DeviceReading reading = CopyDeviceMonitor().reading;
        const bool settled = AttachedDeviceCount() > 0 && (IsDeviceReady() || reading == DeviceReading::NotTrusted ||
                                                           reading == DeviceReading::Failed);
        if (settled || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PrintLine(const QString& text)
{
    Print(stdout, text + u'\n');
}

// What the program finds, one fact a line; status 0 when the operations can run now. Writes nothing anywhere.
int PrintStatus(int waitSeconds)
{
    CPackageHolder host;
    // The result is kept rather than acted on at once, so that the state of usbmuxd is reported
    // first and a damaged package does not hide it.
    const bool packaged = LoadConfiguration(&host);
    const UsbmuxdAddress address = CurrentUsbmuxdAddress();
    const QString where =
        FromLocal(address.text) +
        (address.fromEnvironment ? QStringLiteral(", USBMUXD_SOCKET_ADDRESS") : QStringLiteral(", 系统默认"));
    const int listed = UsbmuxdDeviceCount();
    if (listed < 0) {
        PrintLine(QStringLiteral("usbmuxd: 没有响应 (%1)").arg(where));
        PrintLine(UsbmuxdProblem(address));
        if (!packaged) {
            PrintLine(QStringLiteral("存档包: ") + savetext::PackageDamaged);
        }
        PrintLine(QStringLiteral("就绪: 否"));
        return kExitFailed;
    }
    PrintLine(QStringLiteral("usbmuxd: 正常 (%1)").arg(where));
    if (!packaged) {
        PrintLine(QStringLiteral("存档包: ") + savetext::PackageDamaged);
        PrintLine(QStringLiteral("就绪: 否"));
        return kExitFailed;
    }

    // Started only after the early returns above, which therefore have nothing to stop. No
    // callback is passed, because this report polls the monitor instead.
    StartDeviceMonitor(nullptr, nullptr);
    if (listed > 0) {
        WaitForStatus(waitSeconds);
    }
    const int attached = AttachedDeviceCount();
    // The lines below work from this one copy, so the name, the version, the trust and the ready
    // flag are not gathered by separate calls while the monitor goes on running.
    const CDeviceMonitorSnapshot device = CopyDeviceMonitor();
    bool ready = false;
    if (attached == 0) {
        PrintLine(QStringLiteral("设备: 没有"));
        PrintLine(commandtext::NoDevice);
    } else {
        PrintLine(attached == 1 ? QStringLiteral("设备: 1 台")
                                : QStringLiteral("设备: %1 台, 使用最先接入的一台").arg(attached));
        switch (device.reading) {
        case DeviceReading::Read:
            PrintLine(QStringLiteral("设备名称: ") + device.deviceName);
            PrintLine(QStringLiteral("iOS 版本: ") + device.productVersion);
            PrintLine(QStringLiteral("信任: 已信任此电脑"));
            break;
        case DeviceReading::NotTrusted:
            PrintLine(QStringLiteral("信任: 未信任此电脑"));
            PrintLine(commandtext::NotTrusted);
            break;
        case DeviceReading::NotRead:
        case DeviceReading::Failed:
            PrintLine(QStringLiteral("设备信息: 未读取"));
            PrintLine(commandtext::NotRead);
            break;
        }
    }
    // The game and the backup are inspected only with a ready device. Otherwise ready keeps its
    // initial false and the report ends with No.
    if (device.ready != 0) {
        const SaveStatus save = InspectSaveStatus(&host);
        if (!save.prepared) {
            // The operations' own text (the package is damaged, the device went meanwhile), or the package's state.
            PrintLine(save.preparedProblem.isEmpty() ? QStringLiteral("存档包: ") + savetext::PackageDamaged
                                                     : save.preparedProblem);
        } else if (save.operationRunning) {
            // Nothing of the game was read under a running operation.
            PrintLine(QStringLiteral("游戏: ") + save.bundleIdentifier);
            PrintLine(QStringLiteral("操作: ") + savetext::OperationBusy);
        } else {
            QString how = QStringLiteral("未安装");
            // Goes from the most specific finding to the least: when wholeContainer and installed
            // are both set, the developer installation is shown.
            if (save.wholeContainer) {
                how = QStringLiteral("已安装 (开发者安装)");
            } else if (save.storeInstall) {
                how = QStringLiteral("已安装 (App Store 安装)");
            } else if (save.installed) {
                how = QStringLiteral("已安装"); // how cannot be told (a locked device opens no container)
            }
            PrintLine(QStringLiteral("游戏: %1 %2").arg(save.bundleIdentifier, how));
            if (save.installed || save.wholeContainer) {
                PrintLine(save.fileSharing ? QStringLiteral("文件共享: 开启") : QStringLiteral("文件共享: 关闭"));
            }
            if (save.wholeContainer) {
                PrintLine(QStringLiteral("存档读写: 可以 (整个应用数据)"));
            } else if (save.documentsOnly) {
                PrintLine(QStringLiteral("存档读写: 可以 (仅 Documents 文件夹)"));
            } else {
                PrintLine(QStringLiteral("存档读写: ") + save.containerProblem);
            }
            if (save.interrupted) {
                PrintLine(QStringLiteral("上次操作: ") + savetext::InterruptedLeft);
            }
            switch (save.backup) {
            case SaveStatus::Backup::Read:
                PrintLine(QStringLiteral("备份: %1 字节, %2 个条目").arg(save.backupBytes).arg(save.backupEntries));
                break;
            case SaveStatus::Backup::None:
            case SaveStatus::Backup::Damaged:
            case SaveStatus::Backup::TooLarge:
            case SaveStatus::Backup::NotRead:
                PrintLine(QStringLiteral("备份: ") + save.backupProblem);
                break;
            }
            // The only place where ready can become true. An unprepared package or a running
            // operation does not reach it and so gives exit status 1.
            ready = save.Ready();
        }
    }
    // No return lies between the monitor's start and this call, so each path that started it also
    // stops it.
    StopDeviceMonitor();
    PrintLine(ready ? QStringLiteral("就绪: 是") : QStringLiteral("就绪: 否"));
    return ready ? kExitSucceeded : kExitFailed;
}

} // namespace

// Looks for an exact match at any position. --yes, --no and --wait are not in the list, so "--wait
// 5" alone returns false. A new operation word has to be added both here and in Parse.
bool IsOperationCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "--install") == 0 || std::strcmp(word, "--backup") == 0 ||
            std::strcmp(word, "--restore") == 0 || std::strcmp(word, "--status") == 0 ||
            std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 || std::strcmp(word, "--version") == 0) {
            return true;
        }
    }
    return false;
}

int RunOperationCommandLine(int argc, char** argv)
{
    const Arguments args = Parse(argc, argv);
    // Help and version are handled before the error test, which is what lets them win over wrong
    // arguments.
    if (args.command == Command::Help) {
        std::fputs(kHelp, stdout);
        return kExitSucceeded;
    }
    if (args.command == Command::Version) {
        return PrintVersion();
    }
    if (!args.error.empty()) {
        std::fprintf(stderr, "corvane: %s\n\n%s", args.error.c_str(), kHelp);
        return kExitUsage;
    }
    if (args.command == Command::Status) {
        return PrintStatus(args.waitSeconds);
    }

    CPackageHolder host;
    // Loaded before the monitor starts, so a damaged package is reported without waiting for a
    // device.
    if (!LoadConfiguration(&host)) {
        Print(stdout, savetext::PackageDamaged + u'\n');
        return kExitFailed;
    }

    StartDeviceMonitor(OnStatus, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.waitSeconds);
    // Ends as soon as a device is ready, and with a wait of 0 it does not sleep at all.
    while (!IsDeviceReady() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Running out of time does not end the run: the reason is printed, and the operation below is
    // still called and decides the result. The waiting time and the monitor's last status go to
    // stderr, the reason to stdout.
    if (!IsDeviceReady()) {
        const std::string status = LastStatus();
        std::fprintf(stderr,
                     "corvane: no ready device after %d s%s%s\n",
                     args.waitSeconds,
                     status.empty() ? "" : "; device status: ",
                     status.c_str());
        const QString reason = NotReadyReason(); // empty when a device became ready meanwhile
        if (!reason.isEmpty()) {
            Print(stdout, reason + u'\n');
            std::fflush(stdout);
        }
    }

    // Stays Failed for the commands that do no work in the switch below.
    OperationResult result = OperationResult::Failed;
    {
        // Lives in its own block, so its destructor ends an open progress line and closes the
        // terminal before the monitor is stopped.
        TerminalUi ui(args.answer);
        switch (args.command) {
        case Command::Install:
            result = InstallSave(&host, ui);
            break;
        case Command::Backup:
            result = BackupSave(&host, ui);
            break;
        case Command::Restore:
            result = RestoreSave(&host, ui);
            break;
        case Command::None:
        case Command::Status:
        case Command::Version:
        case Command::Help:
            break;
        }
        if (result == OperationResult::Failed && !ui.Told()) {
            // The window shows nothing here; a script deserves a reason.
            std::fputs("corvane: this copy carries no usable save archive (no \"ZIP\" entry of that name)\n", stderr);
        }
    }
    StopDeviceMonitor();
    switch (result) {
    case OperationResult::Succeeded:
        return kExitSucceeded;
    // Declined has a status of its own, so a script can tell a question answered No from an
    // operation that failed.
    case OperationResult::Declined:
        return kExitDeclined;
    case OperationResult::Failed:
        break;
    }
    return kExitFailed;
}
