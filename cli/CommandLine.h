// The command line of a game copy: "corvane --install | --backup | --restore" runs one save operation without a
// window (no display needed), prints the operation's texts and its progress, and ends with status 0 only when
// the operation succeeded. Questions are answered by --yes / --no, else on the terminal (even when the output is
// redirected), else No. "--version" prints the program's version and the save package the copy carries;
// "--status" what the program finds of usbmuxd, the device, the game and its backup, writing nothing.
#pragma once

#include <QString>

// Why no device became ready, each on its own line (the command line shows them; the window keeps its status line).
namespace commandtext {
// usbmuxd does not answer at the socket address (which follows in brackets), then this hint.
inline const QString UsbmuxdNotAnswering = QStringLiteral("usbmuxd 没有响应");
inline const QString UsbmuxdHint =
    QStringLiteral("是否已安装 usbmuxd 软件包？请接入 iPhone：Debian 在接入 iPhone 时启动 usbmuxd");
inline const QString NoDevice = QStringLiteral("没有找到设备，请用数据线接入 iPhone 并解锁");
// The phone may show its Trust prompt after usbmuxd stopped waiting for it: then it stays untrusted until it is
// plugged in again.
inline const QString NotTrusted = QStringLiteral("设备未信任此电脑，请在 iPhone 上点“信任”，然后拔下设备再重新接入");
inline const QString NotRead = QStringLiteral("未能读取设备信息，请重新连接设备");
// --udid names a device usbmuxd does not list (its UDID follows).
inline const QString NoSuchDevice = QStringLiteral("没有找到指定设备, UDID: ");
} // namespace commandtext

// True when the copy was started with any argument: the program then runs RunOperationCommandLine instead of its
// window (which takes no arguments), and a word the command line does not know is a usage error there.
bool IsOperationCommandLine(int argc, char** argv);

// Exit statuses of RunOperationCommandLine.
inline constexpr int kExitSucceeded = 0; // --status: the device is ready for the operations
inline constexpr int kExitFailed = 1;    // the operation failed (its text says why), or the copy is damaged
inline constexpr int kExitUsage = 2;     // the arguments are wrong
inline constexpr int kExitDeclined = 3;  // a question was answered No: nothing was done

// Loads this copy's save package, starts the device monitor (on the device --udid names, else the first attached
// one), waits (15 s unless --wait says otherwise) for a ready device, runs the operation with answers and progress on
// the terminal, and stops the monitor.
int RunOperationCommandLine(int argc, char** argv);
