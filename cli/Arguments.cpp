#include "cli/Arguments.h"

#include <cstdlib>

const char kUsage[] =
    "Usage: corvane --install | --backup | --restore [--yes | --no] [--wait SECONDS]\n"
    "       corvane --status [--wait SECONDS]\n"
    "       corvane --version\n"
    "       corvane --help | -h\n"
    "       corvane COPY [any of the above]\n"
    "\n"
    "Runs one save operation of this game copy without a window, on the first iOS device that is connected and\n"
    "trusts this computer. Given a copy's path first (COPY, e.g. a downloaded mygame.corvane), the program\n"
    "runs on that copy's save package as the copy would, without running it (no executable bit needed):\n"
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

Arguments Parse(int argc, char** argv)
{
    Arguments args;
    // --help wins over everything, --version over the operations; neither runs an operation.
    const auto setCommand = [&args](Command command, const char* word) {
        if (args.command == Command::Help || args.command == Command::Version) {
            return;
        }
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
    if (args.error.empty() && args.command == Command::None) {
        args.error = "no operation given";
    }
    return args;
}
