/*
 * Turns argv into an Arguments value without printing or exiting, and holds the help text. Parse
 * looks words up in one fixed table through FindWord, and the role found there decides whether a
 * word sets the operation, sets the answer or takes the next argument as its value. Trouble is
 * recorded in the error field and parsing goes on to the end, so a caller gets a command and an
 * error side by side and has to look at both.
 */
#include "cli/Arguments.h"

#include <cstdlib>
#include <cstring>

// The extern declaration in the header gives this const array external linkage; without that
// include it would be local to this file and others could not link to it.
const char kUsage[] =
    "Usage: corvane --install | --backup | --restore [--yes | --no] [--wait SECONDS] [--udid UDID]\n"
    "       corvane --status [--wait SECONDS] [--udid UDID]\n"
    "       corvane --version\n"
    "       corvane --help | -h\n"
    "       corvane COPY [any of the above]\n"
    "\n"
    "Runs one save operation of this game copy without a window, on the first iOS device that is connected and\n"
    "trusts this computer (or the one --udid names). Given a copy's path first (COPY, e.g. a downloaded\n"
    "mygame.corvane), the program runs on that copy's save package as the copy would, without running it (no\n"
    "executable bit needed):\n"
    "  --install        write the save this copy carries into the game's data on the device\n"
    "  --backup         store the game's current save in the device's media area (replacing the last backup)\n"
    "  --restore        put the stored backup back into the game's data\n"
    "  --status         what the program finds, one fact a line, writing nothing: usbmuxd and its socket\n"
    "                   address, every device (UDID, name, trust) and the one used (its iOS version), the\n"
    "                   game (how it is installed, file sharing, whether its data can be reached) and the\n"
    "                   backup (size and entries, checked as --restore checks it). Status 0 when the\n"
    "                   operations can run now.\n"
    "                   It waits only while a device usbmuxd lists is not yet read (at most --wait): not\n"
    "                   when usbmuxd does not answer or lists no device\n"
    "\n"
    "  --yes, --no      the answer to the operation's question (\"no backup yet, go on?\" on install,\n"
    "                   \"replace the backup?\" on backup). Without them the question is asked on the terminal\n"
    "                   (also when the output goes to a file); with no terminal the answer is No.\n"
    "  --wait SECONDS   how long to wait for a ready device (default 15); when none becomes ready a line\n"
    "                   says why (usbmuxd not answering, no device, no device of that UDID, not trusted,\n"
    "                   not read)\n"
    "  --udid UDID      the device to use when several are connected (--status lists their UDIDs); without\n"
    "                   it the first one connected. Any other argument is a usage error (status 2)\n"
    "  --version        the program's version and the save package this copy carries (game, version, bundle\n"
    "                   identifier); status 1 when the package is missing or damaged\n"
    "  --help, -h       this text\n"
    "\n"
    "The operation's messages are printed as the window shows them; progress goes to the same output (one\n"
    "updating line on a terminal, a line per file otherwise).\n"
    "Exit status: 0 the operation succeeded, 1 it failed (the message says why), 2 wrong arguments,\n"
    "3 a question was answered No and nothing was done. --status: 0 ready, 1 not ready, 2 wrong arguments.\n";

namespace {

// Rows depend on the member order of CommandWord and on its defaults. An Answer row spells out
// Command::None to reach the fourth member; the Wait and Udid rows stop after the role because
// their values come from argv.
const CommandWord kCommandWords[] = {
    {"--install", WordRole::Command, Command::Install},
    {"--backup", WordRole::Command, Command::Backup},
    {"--restore", WordRole::Command, Command::Restore},
    {"--status", WordRole::Command, Command::Status},
    {"--version", WordRole::Command, Command::Version},
    {"--help", WordRole::Command, Command::Help},
    {"-h", WordRole::Command, Command::Help},
    {"--yes", WordRole::Answer, Command::None, Answer::Yes},
    {"--no", WordRole::Answer, Command::None, Answer::No},
    {"--wait", WordRole::Wait},
    {"--udid", WordRole::Udid},
};

const CommandWord* FindWord(const char* word)
{
    // Only the whole word matches, case included: --wait=5 or --Yes ends in nullptr, which Parse
    // reports as an unknown argument.
    for (const CommandWord& known : kCommandWords) {
        if (std::strcmp(known.word, word) == 0) {
            return &known;
        }
    }
    return nullptr;
}

// A device identifier as usbmuxd reports it: letters, digits and '-', at most 64 of them.
bool IsPlainUdid(const char* text)
{
    const std::size_t length = std::strlen(text);
    // Empty is refused because an empty Arguments::udid means that no device was named; an empty
    // value after --udid would otherwise quietly select the first device.
    if (length == 0 || length > 64) {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        // Explicit ASCII ranges keep the test independent of the locale and of whether char is
        // signed.
        const bool plain =
            (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

} // namespace

std::span<const CommandWord> CommandWords()
{
    // The span refers to the static table, so it stays valid for the whole run.
    return kCommandWords;
}

bool IsCommandLine(int argc)
{
    return argc > 1;
}

Arguments Parse(int argc, char** argv)
{
    // No error ends the loop, so a later --help is still seen: an unknown word followed by --help
    // yields Command::Help with error set as well. When several things are wrong, the last one
    // found is the one reported.
    Arguments args;
    // --help wins over everything, --version over the operations; neither runs an operation.
    const auto setCommand = [&args](Command command, const char* word) {
        if (command == Command::Help) {
            args.command = Command::Help;
            return;
        }
        if (command == Command::Version) {
            if (args.command != Command::Help) {
                args.command = Command::Version;
            }
            return;
        }
        // An operation after --help or --version is dropped without an error: --version --backup
        // --restore parses as a plain --version.
        if (args.command == Command::Help || args.command == Command::Version) {
            return;
        }
        // This asks for any earlier operation, not a different one, so --backup --backup is an
        // error too.
        if (args.command != Command::None) {
            args.error = std::string("only one operation at a time: ") + word;
        }
        args.command = command;
    };
    for (int i = 1; i < argc; ++i) {
        const CommandWord* word = FindWord(argv[i]);
        if (word == nullptr) {
            args.error = std::string("unknown argument: ") + argv[i];
            continue;
        }
        switch (word->role) {
        case WordRole::Command:
            setCommand(word->command, argv[i]);
            break;
        case WordRole::Answer:
            // Repeating the same answer is accepted; only a contradiction is an error, and it
            // stays one for --yes --no --yes because nothing clears error.
            if (args.answer != Answer::AskTerminal && args.answer != word->answer) {
                args.error = "--yes and --no together";
            }
            args.answer = word->answer;
            break;
        case WordRole::Wait: {
            // Checked before i moves on, since argv[argc] is a null pointer that strtol must not
            // get.
            if (i + 1 >= argc) {
                args.error = "--wait needs a value: a number of seconds (0 to 3600)";
                break;
            }
            char* end = nullptr;
            // The increment consumes the value, so the loop does not look it up as a word. In
            // --wait --yes the second word is taken as the number and rejected, and it sets no
            // answer.
            const long seconds = std::strtol(argv[++i], &end, 10);
            // An end equal to the start means no digits were read (empty text, "abc"); a remaining
            // character catches "15s". A number too large for long comes back as LONG_MAX and
            // fails the upper limit, so errno need not be read.
            if (end == argv[i] || *end != '\0' || seconds < 0 || seconds > 3600) {
                args.error = std::string("--wait needs a number of seconds (0 to 3600): ") + argv[i];
            } else {
                args.waitSeconds = static_cast<int>(seconds);
            }
            break;
        }
        case WordRole::Udid:
            if (i + 1 >= argc) {
                args.error = "--udid needs a value: the UDID of a device (--status lists them)";
            } else if (!IsPlainUdid(argv[++i])) {
                // The condition above has already advanced i, so argv[i] is the value here and in
                // the branches below.
                args.error = std::string("--udid needs a device's UDID (letters, digits and '-'): ") + argv[i];
            } else if (!args.udid.empty() && args.udid != argv[i]) {
                args.error = "one --udid at a time";
            } else {
                args.udid = argv[i];
            }
            break;
        }
    }
    // Reported only when nothing else was wrong, so a mistyped operation keeps its more exact
    // message. A lone --yes ends here.
    if (args.error.empty() && args.command == Command::None) {
        args.error = "no operation given";
    }
    return args;
}
