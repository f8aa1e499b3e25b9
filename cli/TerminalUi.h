// The terminal side of a save operation (IOperationUi): the command line's texts, questions and progress.
#pragma once

#include "cli/Arguments.h"
#include "ops/OperationUi.h"

#include <QString>

#include <chrono>
#include <cstdio>

// Writes text to stream in the code page of the terminal.
void Print(FILE* stream, const QString& text);

// The terminal side of an operation: texts as lines, questions answered by the options or the person, progress
// as one updating line on a terminal or a line per file otherwise.
class TerminalUi : public IOperationUi
{
public:
    explicit TerminalUi(Answer answer);
    ~TerminalUi() override;
    void Tell(const QString& text) override;
    bool Ask(const QString& question) override;
    void Progress(const OperationProgress& progress) override;

    // True once a text was shown.
    bool Told() const { return m_told; }

private:
    static bool ReadAnswer(FILE* from);

    // The controlling terminal for reading and writing, opened once; null when there is none.
    FILE* Terminal();

    void EndLine();

    Answer m_answer;
    bool m_lineMode;
    bool m_askTerminal;
    FILE* m_tty = nullptr;
    bool m_ttyTried = false;
    bool m_lineOpen = false;
    bool m_told = false;
    int m_lastFiles = -1;
    QString m_lastPath;
    std::chrono::steady_clock::time_point m_lastDraw{};
};
