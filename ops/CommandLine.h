// The command line of a game copy: "corvane --install | --backup | --restore" runs one save operation without a
// window (no display needed), prints the operation's texts and its progress, and ends with status 0 only when
// the operation succeeded. Questions are answered by --yes / --no, else on the terminal (even when the output is
// redirected), else No. "--version" prints the program's version and the save package the copy carries.
#pragma once

// True when the arguments ask for the command line (--install, --backup, --restore, --version, --help or -h among
// them): the program then runs RunOperationCommandLine instead of its window.
bool IsOperationCommandLine(int argc, char** argv);

// Exit statuses of RunOperationCommandLine.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitFailed = 1;   // the operation failed (its text says why), or the copy is damaged
inline constexpr int kExitUsage = 2;    // the arguments are wrong
inline constexpr int kExitDeclined = 3; // a question was answered No: nothing was done

// Loads this copy's save package, starts the device monitor, waits (15 s unless --wait says otherwise) for a
// ready device, runs the operation with answers and progress on the terminal, and stops the monitor.
int RunOperationCommandLine(int argc, char** argv);
