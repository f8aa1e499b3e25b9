// The arguments of a game copy's command line: the operation, the answer to its question, the wait for a device
// and the device to use. One table holds every word the command line knows; a copy started with any argument at all
// (after the copy's path that may come first, see app/main.cpp) runs its command line, where an unknown word is a
// usage error; with none it opens its window.
#pragma once

#include <span>
#include <string>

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

enum class Answer
{
    AskTerminal,
    Yes,
    No,
};

// What a word of the command line sets.
enum class WordRole
{
    Command, // the operation (or --help, --version)
    Answer,  // the answer to the operation's question
    Wait,    // takes a value: seconds to wait for a ready device
    Udid,    // takes a value: the device to use
};

struct CommandWord
{
    const char* word;
    WordRole role;
    Command command = Command::None;     // WordRole::Command
    Answer answer = Answer::AskTerminal; // WordRole::Answer
};

// Every word the command line knows.
std::span<const CommandWord> CommandWords();

struct Arguments
{
    Command command = Command::None;
    Answer answer = Answer::AskTerminal;
    int waitSeconds = 15;
    std::string udid; // empty: the first attached device
    std::string error;
};

// True when the copy was started with arguments: they are the command line's (the window takes none).
bool IsCommandLine(int argc);

// The usage text (--help, and after a wrong argument).
extern const char kUsage[];

// Reads the arguments after the program's name; error says what is wrong with them.
Arguments Parse(int argc, char** argv);
