// The arguments of a game copy's command line: the operation, the answer to its question, the wait for a device.
#pragma once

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

struct Arguments
{
    Command command = Command::None;
    Answer answer = Answer::AskTerminal;
    int waitSeconds = 15;
    std::string error;
};

// The usage text (--help, and after a wrong argument).
extern const char kUsage[];

// Reads the arguments after the program's name; error says what is wrong with them.
Arguments Parse(int argc, char** argv);
