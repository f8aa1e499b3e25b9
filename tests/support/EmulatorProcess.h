// Runs corvane-emulator for one test: a fresh temporary data folder with its own usbmuxd and control
// sockets, USBMUXD_SOCKET_ADDRESS pointing this process (and the children it starts) at it, and
// everything killed and removed again in the destructor. It also ignores SIGPIPE in this process: a client
// that writes to a connection the emulator cut (detach, link-drop) gets an error instead of dying. With the
// environment set, XDG_RUNTIME_DIR names a folder of its own too (the program keeps its locks there).
//
//     corvane::test::EmulatorProcess emu;                 // default device, trusted, TLS sessions
//     emu.control("install " + emu.udid() + " com.example.other name=Other");
//     ... run libimobiledevice code ...
//     EXPECT_TRUE(emu.logContains("afc", "FileOpen", "/Documents/save.dat"));
//
// Control commands (one line each; arguments with spaces in double quotes; the reply is "OK ..." or
// "ERR ...", and listings are "OK <n> lines" followed by n lines):
//   ping                                 OK pong
//   devices                              listing: <udid> attached <DeviceID>|detached - <trust> <name>
//                                        trust: trusted | invalid-host | untrusted-pending |
//                                        untrusted-denied | untrusted-accept, plus ",locked" with a passcode
//   add-device [UDID] [untrusted]        create and attach another device (trusted; "untrusted":
//                                        unpaired, the Trust dialog pending, as "pending")
//   attach UDID | detach UDID            plug in / pull out (detach cuts every open connection; a new
//                                        attach gets a new DeviceID, as with usbmuxd)
//   trust UDID                           the host is paired: pair records on both sides
//   distrust UDID                        the device forgets the host: StartSession gets InvalidHostID
//   pending UDID                         unpaired, the Trust dialog shows: Pair gets
//                                        PairingDialogResponsePending (until accept or deny)
//   accept UDID                          the user taps "Trust": the next Pair succeeds
//   deny UDID                            unpaired, "Don't Trust" tapped: Pair gets UserDeniedPairing
//   passcode UDID on|off|boot [refuse-start]
//                                        locked with a passcode (on: unlocked once since it started; boot: not
//                                        unlocked since it started): an unpaired host's Pair gets
//                                        PasswordProtected; a paired host still gets its sessions. house_arrest
//                                        starts without the escrow bag, its protected paths refused (AFC 10);
//                                        with the bag of the pair record they are open ("OK+EscrowBag" in the
//                                        log), and the start answers MissingValue (-12) while locked since boot;
//                                        refuse-start: without the bag the start gets PasswordProtected (-17);
//                                        "devices" shows ",locked" or ",locked-since-boot"
//   protect UDID BUNDLE_ID PATH on|off   data protection of a container path (a folder: all inside it)
//   escrow-fault UDID off|MissingValue|EscrowLocked|stuck
//                                        house_arrest with the bag answers that error although unlocked;
//                                        stuck: also PasswordProtected without the bag while unlocked
//   jailbreak UDID on|off                com.apple.afc2 is offered only when on (else InvalidService)
//   install UDID BUNDLE_ID [name=N] [exec=E] [version=V] [type=User|System] [sharing=on|off]
//           [signing=store|developer]    install or replace an app and create its container; BUNDLE_ID ""
//                                        adds an entry without CFBundleIdentifier (listed, no container).
//                                        Defaults: developer, sharing off. house_arrest: VendContainer for a
//                                        store app answers InstallationLookupFailed (as for a missing app);
//                                        VendDocuments (sharing on only) roots AFC at the container with only
//                                        /Documents in reach (other paths: AFC status 10)
//   remove UDID BUNDLE_ID                uninstall an app and delete its container ("" removes the
//                                        entries without identifier)
//   container UDID BUNDLE_ID             OK <host path of the container>
//   paths UDID                           listing: "dir <path>", "media <path>", "system <path>"
//   name UDID NAME                       set DeviceName
//   set-value UDID [DOMAIN:]KEY VALUE    set a lockdown string value (e.g. ActivationState)
//   afc-fail UDID N STATUS               the Nth AFC operation from now answers AFC status STATUS
//   afc-drop UDID N                      the connection closes when the Nth AFC operation arrives
//   afc-stall UDID MS                    every AFC reply waits MS milliseconds (0: off)
//   disk-full UDID on|off                writes that grow a file answer status 18 (no space left)
//   rename-replace UDID on|off           AFC RenamePath onto an existing path replaces it (on, the default,
//                                        as rename(2) does) or answers status 16 (object exists) and changes
//                                        nothing; faults-clear keeps it (a behaviour of the device)
//   link-drop UDID BYTES                 unplug (detach) after BYTES more bytes cross the link
//   link-throttle UDID BPS|usb2|off      limit the link (all connections, both ways) to BPS bytes/s (usb2: 37000000)
//   link-stall UDID on|off               the link stops moving bytes until off (or detach); libimobiledevice
//                                        gives up a reply after 30 s, but a large send blocks until then
//   stall-at UDID N                      the link stalls (as link-stall on: until link-stall off or
//                                        faults-clear; a detach cuts the connections it holds) when the Nth
//                                        request from now arrives: that request is carried out and logged,
//                                        its answer does not cross the link. The
//                                        requests counted are exactly the device's log records whose service
//                                        is not "usbmuxd" and whose operation is not "(connect)" (lockdown
//                                        requests, AFC operations, house_arrest and installation_proxy
//                                        commands): requestsSince() counts them. N = 0 disarms
//   requests UDID                        OK <count>: the requests the device received since the emulator
//                                        started, the counter stall-at uses
//   faults-clear UDID                    remove every AFC and link fault (a pending stall-at too;
//                                        rename-replace stays)
//   log [N]                              listing of the last N request log lines (all without N)
//   log-clear                            forget the log lines kept in memory (the file stays)
//   shutdown                             stop the emulator
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

// One line of the emulator's request log.
struct EmulatorLogRecord
{
    std::string device;  // UDID, or "-" for usbmuxd requests that name no device
    std::string service; // "usbmuxd", "lockdown", "com.apple.afc", "house_arrest", ...
    std::string operation;
    std::string path; // path or argument
    std::string result;
};

class EmulatorProcess
{
public:
    struct Options
    {
        bool plainSessions = false; // --plain: StartSession without TLS
        bool defaultDevice = true;  // false: --no-default-device
        bool setEnvironment = true; // set USBMUXD_SOCKET_ADDRESS in this process
    };

    EmulatorProcess();
    explicit EmulatorProcess(const Options& options);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // The default device's UDID.
    static std::string DefaultUdid() { return "00008030-001A2D3C4E5F602E"; }
    std::string udid() const { return DefaultUdid(); }

    // "UNIX:<socket>", the value of USBMUXD_SOCKET_ADDRESS for clients.
    const std::string& socketAddress() const { return m_address; }
    const std::filesystem::path& root() const { return m_root; }
    pid_t pid() const { return m_pid; }

    // Sends one control command and returns the reply (without the final newline; a listing keeps its
    // lines after the header). A lost control channel gives "ERR control channel: ...".
    std::string control(const std::string& command) const;
    // True when the reply starts with "OK".
    bool ok(const std::string& command) const;
    // The lines of a listing reply (devices, log, paths); empty when the reply is an error.
    std::vector<std::string> listing(const std::string& command) const;

    // Host folders of a device (default device when udid is empty).
    std::filesystem::path mediaDir(const std::string& udid = {}) const;
    std::filesystem::path systemDir(const std::string& udid = {}) const;
    std::filesystem::path containerDir(const std::string& bundleId, const std::string& udid = {}) const;

    // The request log file as it is now.
    std::vector<EmulatorLogRecord> log() const;
    std::vector<std::string> logLines() const;
    // True when a record matches; empty arguments match anything.
    bool logContains(const std::string& service,
                     const std::string& operation,
                     const std::string& path = {},
                     const std::string& result = {}) const;

    // The request log's length now, a mark to count what comes after it.
    std::size_t logMark() const { return logLines().size(); }
    // The requests a device's services received since the mark, as stall-at counts them: its records
    // whose service is not "usbmuxd" and whose operation is not "(connect)" (default device when udid is
    // empty).
    int requestsSince(std::size_t mark, const std::string& udid = {}) const;
    // Those records themselves, in order.
    std::vector<EmulatorLogRecord> requestRecordsSince(std::size_t mark, const std::string& udid = {}) const;

    // Stops the emulator with SIGTERM and waits for it; returns its exit status (-1 when it had to be
    // killed or a signal ended it). The destructor does this too, and adds a test failure (with the
    // emulator's output) when the emulator ended during the test or did not stop cleanly: a crash or a
    // sanitizer report in the emulator fails the test that met it.
    int stop();
    bool running() const;

    // Ends the emulator at once with SIGKILL, as a crash or a power cut would end a device: nothing of it is
    // cleaned up (its sockets stay behind), a request it was carrying out is done or not. The destructor then
    // expects nothing of it.
    void kill();
    // Starts the emulator again (killing it first when it runs) on the same data folder and sockets: the devices
    // come back attached with their files, apps, trust and pair records as they were; faults, stalls and
    // rename-replace are back to their defaults (they are how a running device behaves), and the request counter
    // starts again at 0 (the request log file goes on, so marks taken before stay valid).
    void restart();

private:
    void start(const Options& options);
    void launch(bool append);

    std::filesystem::path m_root;
    std::string m_socket;
    std::string m_controlSocket;
    std::string m_address;
    Options m_options;
    pid_t m_pid = -1;
    bool m_exitedOnItsOwn = false;
    int m_exitStatus = 0;
    bool m_setEnv = false;
    bool m_hadEnv = false;
    std::string m_previousEnv;
    bool m_hadRuntime = false;
    std::string m_previousRuntime;
};

} // namespace corvane::test
