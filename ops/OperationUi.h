// How a save operation talks to the person who started it. The operations (SaveOperations.h) know nothing of
// windows or terminals; the window answers this interface with message boxes and a progress dialog, the command
// line with terminal prompts and a progress line, the tests with scripted answers.
//
// Threads. An operation calls these members on the thread it runs on. An implementation that shows widgets
// carries the call to its user-interface thread and, for Tell and Ask, waits there for the person's answer.
#pragma once

#include <QString>

#include <cstdint>

// Where a running operation stands. Totals are known before the first file moves. Files are the files of the
// phase (a save's folder entries do not count); bytes count the file contents the device confirmed taking or
// gave. A file that failed does not count as done, and only its confirmed bytes count.
struct OperationProgress
{
    int filesDone = 0;
    int filesTotal = 0;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    QString currentPath; // the entry path being worked on (as the save archive names it), empty between files
};

class IOperationUi
{
public:
    virtual ~IOperationUi() = default;

    // An OK box with the exclamation icon: text is one of the operations' fixed texts or a failure report.
    virtual void Tell(const QString& text) = 0;
    // A Yes/No question with the question icon; true for Yes.
    virtual bool Ask(const QString& question) = 0;
    // Called whenever files or bytes advance; cheap for the operation, so an implementation may drop calls it
    // cannot show in time.
    virtual void Progress(const OperationProgress& progress) = 0;
};
