#include "cli/TerminalUi.h"

#include "ops/StopSignal.h"
#include "package/TextCodec.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void Print(FILE* stream, const QString& text)
{
    std::fputs(ToAnsi(text).constData(), stream);
}

TerminalUi::TerminalUi(Answer answer)
    : m_answer(answer), m_lineMode(isatty(STDOUT_FILENO) == 1), m_askTerminal(isatty(STDIN_FILENO) == 1)
{}
TerminalUi::~TerminalUi()
{
    EndLine();
    if (m_tty != nullptr) {
        std::fclose(m_tty);
    }
}

void TerminalUi::Tell(const QString& text)
{
    m_told = true;
    EndLine();
    Print(stdout, text + u'\n');
    std::fflush(stdout);
}

bool TerminalUi::Ask(const QString& question)
{
    EndLine();
    Print(stdout, question);
    bool yes = false;
    if (m_answer != Answer::AskTerminal) {
        yes = m_answer == Answer::Yes;
        Print(stdout, yes ? QStringLiteral(" 是\n") : QStringLiteral(" 否\n"));
    } else if (m_askTerminal && m_lineMode) {
        Print(stdout, QStringLiteral(" [y/n] "));
        std::fflush(stdout);
        yes = ReadAnswer(stdin);
    } else if (FILE* tty = m_askTerminal ? Terminal() : nullptr) {
        // The output goes elsewhere (a file, a pipe): the person at the terminal sees the question there, and
        // the output keeps the question with its answer.
        Print(tty, question + QStringLiteral(" [y/n] "));
        std::fflush(tty);
        yes = ReadAnswer(tty);
        Print(stdout, yes ? QStringLiteral(" 是\n") : QStringLiteral(" 否\n"));
    } else {
        Print(stdout, QStringLiteral(" 否 (no terminal to ask on)\n"));
    }
    std::fflush(stdout);
    return yes;
}

void TerminalUi::Progress(const OperationProgress& progress)
{
    if (m_lineMode) {
        const auto now = std::chrono::steady_clock::now();
        const bool fileChanged = progress.filesDone != m_lastFiles || progress.currentPath != m_lastPath;
        if (!fileChanged && now - m_lastDraw < std::chrono::milliseconds(100)) {
            return;
        }
        m_lastDraw = now;
        m_lastFiles = progress.filesDone;
        m_lastPath = progress.currentPath;
        const QString line = QStringLiteral("[%1/%2] %3 / %4 KiB %5")
                                 .arg(progress.filesDone)
                                 .arg(progress.filesTotal)
                                 .arg(progress.bytesDone / 1024)
                                 .arg(progress.bytesTotal / 1024)
                                 .arg(progress.currentPath);
        Print(stdout, QStringLiteral("\r\033[K") + line);
        std::fflush(stdout);
        m_lineOpen = true;
        return;
    }
    // A line per file as it starts.
    if (progress.currentPath.isEmpty() || progress.currentPath == m_lastPath) {
        return;
    }
    m_lastPath = progress.currentPath;
    Print(stdout, QStringLiteral("[%1/%2] %3\n").arg(progress.filesDone + 1).arg(progress.filesTotal).arg(m_lastPath));
    std::fflush(stdout);
}

bool TerminalUi::ReadAnswer(FILE* from)
{
    // A stop request (Ctrl-C at the question, SIGTERM, SIGHUP) ends the wait for the answer: no, and the operation
    // then says it was interrupted. The handlers restart reads, so the wait watches the stop descriptor too. Only on a
    // terminal: it hands over one line a read, so nothing waits in the stream's buffer that poll cannot see.
    const int stop = StopSignalDescriptor();
    if (stop >= 0 && isatty(fileno(from)) == 1) {
        for (;;) {
            if (StopRequested()) {
                return false;
            }
            pollfd watch[2] = {{fileno(from), POLLIN, 0}, {stop, POLLIN, 0}};
            const int ready = poll(watch, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || watch[0].revents != 0 || !StopRequested()) {
                break; // the answer (or the terminal's end) is there to read
            }
        }
    }
    char line[64] = {};
    if (std::fgets(line, sizeof line, from) == nullptr) {
        return false;
    }
    const QString reply = QString::fromLocal8Bit(line).trimmed().toLower();
    return reply == u"y" || reply == u"yes" || reply == u"是";
}

FILE* TerminalUi::Terminal()
{
    if (m_tty == nullptr && !m_ttyTried) {
        m_ttyTried = true;
        const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            m_tty = fdopen(fd, "r+");
            if (m_tty == nullptr) {
                close(fd);
            }
        }
    }
    return m_tty;
}

void TerminalUi::EndLine()
{
    if (m_lineOpen) {
        std::fputs("\n", stdout);
        m_lineOpen = false;
        m_lastPath.clear();
    }
}
