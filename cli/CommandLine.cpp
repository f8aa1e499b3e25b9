/*
 * Carries a parsed command line through to an exit status. Help, version, wrong arguments and
 * status return early; an operation goes on to load the package, start the device monitor, wait
 * for a device, run with a TerminalUi and stop the monitor. Monitor reports arrive in OnStatus,
 * which stores the latest text under a lock and then wakes the waiting thread, so that the message
 * about a missing device can quote it.
 */
#include "cli/CommandLine.h"

#include "cli/Arguments.h"
#include "cli/ChineseFont.h"
#include "cli/MonitorWait.h"
#include "cli/StatusReport.h"
#include "cli/TerminalUi.h"
#include "device/DeviceMonitor.h"
#include "ops/SaveArchive.h"
#include "ops/SaveOperations.h"
#include "ops/SaveTexts.h"
#include "ops/StopSignal.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The last status text of the device monitor (the notification thread writes it).
std::mutex g_statusLock;
std::string g_status;

void OnStatus(std::int32_t code, const char* text, std::int32_t length, void* context)
{
    {
        std::lock_guard lock(g_statusLock);
        // The length decides how much is copied, not a terminator; a null text or a length of zero
        // or less stores an empty status.
        g_status.assign(text != nullptr ? text : "",
                        text != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    // Called after the text is stored and the lock released, so a waiter woken by it finds the new
    // status and does not block on g_statusLock.
    NoteMonitorEvent(code, text, length, context);
}

std::string LastStatus()
{
    // The copy is made while the lock is held; a reference would let the notification thread
    // change the text during reading.
    std::lock_guard lock(g_statusLock);
    return g_status;
}

QString GameValue(const CJson* config, const char* key)
{
    // A missing GAME section or key gives an empty string, so --version prints an empty field
    // instead of failing. config itself must not be null.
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
    // Starts as a failure: when a step of the condition below fails, the table is never read and
    // this value leads to the damaged message.
    TableCheck check = TableCheck::NotAnArchive;
    if (LoadConfiguration(&host) && ExtractSaveArchive(&host, archive) && IsPlainBundleIdentifier(archive.name)) {
        const std::unique_ptr<CJson> table(ReadCheckedTable(*archive.source, check, TableContents::ListOnly));
    }
    if (check != TableCheck::Good) {
        Print(stdout, QStringLiteral("save package: missing or damaged (") + savetext::PackageDamaged + u')' + u'\n');
        return kExitFailed;
    }
    // The three values go into one arg() call, which replaces all places in a single pass; a "%2"
    // inside a game's name is printed as it is.
    Print(stdout,
          QStringLiteral("game: %1\nversion: %2\nbundle identifier: %3\n")
              .arg(GameValue(host.m_pConfig, "NAME"), GameValue(host.m_pConfig, "VERSION"), archive.name));
    return kExitSucceeded;
}

} // namespace

bool IsOperationCommandLine(int argc, char**)
{
    return IsCommandLine(argc);
}

int RunOperationCommandLine(int argc, char** argv)
{
    const Arguments args = Parse(argc, argv);
    // Help and version come before the error check, so they run even when other arguments were
    // wrong.
    if (args.command == Command::Help) {
        std::fputs(kUsage, stdout);
        return kExitSucceeded;
    }
    if (args.command == Command::Version) {
        return PrintVersion();
    }
    if (!args.error.empty()) {
        std::fprintf(stderr, "corvane: %s\n\n%s", args.error.c_str(), kUsage);
        return kExitUsage;
    }
    if (args.command == Command::Status) {
        return PrintStatus(args.waitSeconds, args.udid);
    }

    if (!HasChineseFont()) {
        Print(stdout, NoChineseFontText() + u'\n'); // the terminal draws the texts with the same fonts
    }
    // Loaded before the monitor starts, so the early return has nothing to stop.
    CPackageHolder host;
    if (!LoadConfiguration(&host)) {
        Print(stdout, savetext::PackageDamaged + u'\n');
        return kExitFailed;
    }

    // From here SIGTERM, SIGINT and SIGHUP stop the operation at its next safe point instead of ending the process.
    InstallStopSignals();
    // Set before the start, so the monitor knows from its first report which device is wanted.
    SetMonitoredDeviceIdentifier(args.udid);
    StartDeviceMonitor(OnStatus, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.waitSeconds);
    // A stop request also ends the wait, so Ctrl+C need not sit out the deadline. With --wait 0
    // the state is still checked.
    WaitForMonitor(deadline, [] { return IsDeviceReady() || StopRequested(); });
    // Not a return: the operation is still called below, and its result decides the exit status.
    if (!IsDeviceReady()) {
        const std::string status = LastStatus();
        std::fprintf(stderr,
                     "corvane: no ready device after %d s%s%s\n",
                     args.waitSeconds,
                     status.empty() ? "" : "; device status: ",
                     status.c_str());
        const QString reason = NotReadyReason(args.udid); // empty when a device became ready meanwhile
        if (!reason.isEmpty()) {
            Print(stdout, reason + u'\n');
            std::fflush(stdout);
        }
    }

    // Failed is the starting value, so a command that runs no operation cannot end with status 0.
    OperationResult result = OperationResult::Failed;
    {
        // The block ends the TerminalUi before the monitor is stopped.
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
    case OperationResult::Declined:
        return kExitDeclined;
    case OperationResult::Failed:
        break;
    }
    return kExitFailed;
}
