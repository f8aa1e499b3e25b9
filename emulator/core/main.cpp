// corvane-emulator: usbmuxd and emulated iOS devices for tests, benchmarks and the demo.
#include "emulator/core/Server.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The text is printed as it stands by --help. It repeats by hand the options that main parses, so
// an option added, renamed or dropped there has to be changed here too. As a raw string it ends at
// the first closing parenthesis followed directly by a double quote; that pair must not occur in
// the text.
const char* const kHelp = R"(Usage: corvane-emulator [options]

Plays usbmuxd and one or more iOS devices behind it, so that libimobiledevice and every client built on
it run unchanged against folders on this machine. Point a client at it with
    USBMUXD_SOCKET_ADDRESS=UNIX:<socket>        (or 127.0.0.1:<port> with --tcp)

Options:
  --root DIR          data folder (default: $CORVANE_EMULATOR_ROOT, else ./corvane-emulator-data)
  --socket PATH       usbmuxd UNIX socket (default: DIR/usbmuxd.sock)
  --tcp PORT          serve usbmuxd on 127.0.0.1:PORT instead of a UNIX socket
  --control PATH      control channel UNIX socket (default: DIR/control.sock)
  --plain             sessions without TLS (EnableSessionSSL false), for protocol debugging only;
                      clients that always switch to TLS (appium-ios-device) fail in this mode
  --no-default-device a fresh DIR starts with no device
  --version           the emulator's version
  --help              this text

The data folder:
  DIR/devices/<UDID>/      one folder per device; a fresh DIR gets the default device
                           00008030-001A2D3C4E5F602E, trusted, with the apps com.example.game (User,
                           file sharing on) and com.apple.mobilesafari (System)
      device.plist         identity values (DeviceName, ProductVersion, ...), trust, passcode lock,
                           jailbreak flag, installed apps
      device-key.pem       the device key (DevicePublicKey is its public half)
      pairings/            hosts the device trusts
      system/              the whole file system (com.apple.afc2, jailbroken devices only)
      system/private/var/mobile/Media      the media area (com.apple.afc)
      system/private/var/mobile/Containers/Data/Application/<bundle id>   app containers
  DIR/usbmuxd/             the host's pair records (<UDID>.plist) and SystemBUID
  DIR/requests.log         every request: device, service, operation, path/argument, result (tab-separated)
No client request reaches outside DIR/devices/<UDID>.

Control channel: connect to the control socket (e.g. `socat - UNIX-CONNECT:DIR/control.sock`) and send
one command per line; arguments with spaces go in double quotes. Replies are one line "OK ..." or
"ERR ...", listings are "OK <n> lines" followed by n lines.
  ping                                 OK pong
  devices                              list: <udid> attached <DeviceID>|detached - <trust> <name>
  add-device [UDID] [untrusted]        create and attach another device (trusted; "untrusted":
                                       unpaired, the Trust dialog pending, as "pending")
  attach UDID | detach UDID            plug in / pull out (detach cuts every open connection)
  trust UDID                           the host is paired (pair records on both sides)
  distrust UDID                        the device forgets the host; sessions fail with InvalidHostID
  pending UDID                         unpaired, the Trust dialog shows: Pair gets PairingDialogResponsePending
  accept UDID                          the user taps "Trust": the next Pair succeeds
  deny UDID                            unpaired, the user tapped "Don't Trust": Pair gets UserDeniedPairing
  passcode UDID on|off|boot [refuse-start]
                                       passcode set and the device locked (on: unlocked once since it started;
                                       boot: not unlocked since it started): an unpaired host's Pair gets
                                       PasswordProtected; a paired host keeps its sessions; house_arrest starts
                                       without the escrow bag with its protected paths locked, with the bag
                                       unlocked (MissingValue while locked since boot); refuse-start: without
                                       the bag its start gets PasswordProtected
  protect UDID BUNDLE_ID PATH on|off   data protection of a path in the app's container: while locked, AFC
                                       open, read, write, rename and remove of it answer permission denied
                                       unless house_arrest was started with the escrow bag since an unlock
  escrow-fault UDID off|MissingValue|EscrowLocked|stuck
                                       house_arrest with the bag answers that error although unlocked (stuck:
                                       MissingValue, and PasswordProtected without the bag)
  jailbreak UDID on|off                com.apple.afc2 is offered only when on
  install UDID BUNDLE_ID [name=N] [exec=E] [version=V] [type=User|System] [sharing=on|off]
          [signing=store|developer]    install or replace an app, creating its container; OK <container>;
                                       a store app's container is not vended (VendContainer:
                                       InstallationLookupFailed), its Documents folder is when sharing=on
                                       (default: developer, sharing off)
                                       BUNDLE_ID "" adds an entry without CFBundleIdentifier (no container)
  remove UDID BUNDLE_ID                uninstall an app and delete its container ("" removes the entries
                                       without identifier)
  container UDID BUNDLE_ID             OK <host path of the app's container>
  paths UDID                           list: dir, media and system host folders
  name UDID NAME                       set DeviceName
  set-value UDID [DOMAIN:]KEY VALUE    set a lockdown string value (e.g. ActivationState)
  afc-fail UDID N STATUS               the Nth AFC operation from now answers STATUS
  afc-drop UDID N                      the connection closes when the Nth AFC operation arrives
  afc-stall UDID MS                    every AFC reply waits MS milliseconds (0: off)
  disk-full UDID on|off                writes that grow a file answer "no space left"
  rename-replace UDID on|off           AFC RenamePath onto an existing path replaces it (on, the default, as
                                       rename(2)) or answers AFC status 16 (object exists) changing nothing
  link-drop UDID BYTES                 unplug the device after BYTES more bytes cross its link
  link-throttle UDID BPS|usb2|off      limit the link (all connections, both ways) to BPS bytes/s (usb2: 37000000)
  link-stall UDID on|off               the link stops moving bytes until off (or detach)
  stall-at UDID N                      the link stalls (as link-stall on: until off or faults-clear, a detach
                                       cuts what it holds) when the Nth request from now arrives: that
                                       request is carried out and logged, its answer does not cross the
                                       link. Requests are the device's request log lines whose service is
                                       not usbmuxd and whose operation is not (connect): lockdown
                                       requests, AFC operations, house_arrest and installation_proxy
                                       commands. 0 disarms
  requests UDID                        OK <count>: the requests the device received since the start, as
                                       stall-at counts them
  faults-clear UDID                    remove every AFC and link fault (a pending stall-at too; rename-replace
                                       stays as it is: it is how the device behaves)
  log [N]                              list the last N request log lines (all without N)
  log-clear                            forget the log lines kept in memory (the file stays)
  shutdown                             stop the emulator (as SIGTERM does)
)";

} // namespace

// Turns the command line into server options, starts the server and then only waits for a reason
// to stop. The exit code tells a calling script what happened: 0 after --help, --version or an
// orderly stop, 1 when the server could not start or a connection outlived the stop, 2 for a bad
// command line.
int main(int argc, char** argv)
{
    emu::ServerOptions options;
    // A variable that is set but empty counts as unset, so the root never becomes an empty path by
    // way of the environment. --root, parsed later, overrides both the variable and the default.
    const char* envRoot = std::getenv("CORVANE_EMULATOR_ROOT");
    options.root = envRoot && *envRoot ? envRoot : "corvane-emulator-data";
    // Both stay empty until their option is seen. The defaults depend on the root, which a later
    // --root may still change, so they are filled in only after the loop.
    std::string socketPath;
    std::string controlPath;
    bool tcp = false;
    // Options are taken from left to right and the first one that ends the program wins: "--help
    // --bogus" prints the help and returns 0, while "--bogus --help" returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the value of the current option and moves i onto it, so that the loop's own ++i
        // then steps to the next option. With "--root /tmp/e --plain", i goes from 1 to 2 here and
        // the loop goes on at 3. A missing value ends the process from inside the lambda, as it
        // has no string to return. The value is not inspected: a following "--plain" would be
        // taken as the folder name.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "corvane-emulator: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (arg == "--version") {
            // The version is joined to the text by the compiler, so CORVANE_VERSION has to be
            // defined as a string literal.
            std::cout << "corvane-emulator " CORVANE_VERSION "\n";
            return 0;
        } else if (arg == "--root") {
            options.root = next();
        } else if (arg == "--socket") {
            socketPath = next();
        } else if (arg == "--tcp") {
            const std::string port = next();
            char* end = nullptr;
            const long value = std::strtol(port.c_str(), &end, 10);
            // strtol stops at the first character that is no digit, so "80x" leaves end on the "x"
            // and is refused. An empty value leaves end on the terminator but yields 0, which the
            // range check refuses. A number too large for long comes back as LONG_MAX and fails
            // the upper limit.
            if (!end || *end || value <= 0 || value > 65535) {
                std::cerr << "corvane-emulator: bad port " << port << "\n";
                return 2;
            }
            // The range check above makes this narrowing exact.
            options.muxTcpPort = static_cast<uint16_t>(value);
            tcp = true;
        } else if (arg == "--control") {
            controlPath = next();
        } else if (arg == "--plain") {
            options.sessionTls = false;
        } else if (arg == "--no-default-device") {
            options.createDefaultDevice = false;
        } else {
            std::cerr << "corvane-emulator: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    // --tcp wins over --socket in whatever order they came, and the socket path is then left
    // empty. Otherwise an empty path means the default under the final root: --root /tmp/e gives
    // /tmp/e/usbmuxd.sock.
    options.muxSocket = tcp ? "" : (socketPath.empty() ? (options.root / "usbmuxd.sock").string() : socketPath);
    options.controlSocket = controlPath.empty() ? (options.root / "control.sock").string() : controlPath;

    // Signals are taken synchronously by the main thread; no other thread sees them.
    sigset_t signals;
    // Blocking has to come before the server is created and started, because a new thread inherits
    // the signal mask of the thread that creates it. With the mask set later, a thread already
    // running could receive SIGTERM and the default action would end the process without stop().
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket whose peer has gone would otherwise kill the whole process. With the
    // signal ignored the write fails with EPIPE and only that connection is affected.
    signal(SIGPIPE, SIG_IGN);

    emu::Server server(options);
    try {
        // A failed start is reported as one line with exit code 1. Only exceptions derived from
        // std::exception are turned into that message.
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "corvane-emulator: " << e.what() << "\n";
        return 1;
    }
    // Printed after start() has returned, so a script may wait for this line before it connects.
    // std::endl flushes it, which matters when the output is a pipe and the process then sits in
    // the loop below.
    std::cout << "corvane-emulator: usbmuxd at "
              << (tcp ? "127.0.0.1:" + std::to_string(options.muxTcpPort) : "UNIX:" + options.muxSocket)
              << ", control at " << options.controlSocket << ", data in " << options.root.string() << std::endl;

    // 200 ms in nanoseconds; tv_nsec has to stay below one second.
    const timespec tick{0, 200 * 1000 * 1000};
    // There are two ways out: a stop requested through the server, noticed within about one tick,
    // or a signal, which ends the wait at once. A timeout makes sigtimedwait return -1, so the
    // loop simply checks the server again.
    while (!server.stopRequested()) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) {
            break;
        }
    }
    if (!server.stop()) {
        // A connection thread still runs and uses the server: leave without tearing it down under it.
        std::cerr << "corvane-emulator: a connection did not end within 10 s of the stop" << std::endl;
        // Returning from main would run the destructor of server while that thread uses it. _Exit
        // skips destructors and exit handlers and leaves the cleanup of memory and descriptors to
        // the system.
        std::_Exit(1);
    }
    return 0;
}
