// Shared by the save-operation tests: a scripted IOperationUi, package holders built in memory, and (with the
// emulator) a fixture that starts an emulator with the game installed and the device monitor connected to it.
#pragma once

#include "ops/OperationUi.h"
#include "package/SavePackage.h"
#include "tests/support/HostFiles.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opstest {

inline const QString kGame = QStringLiteral("com.example.game");

// Answers questions from a script (then a default) and records what the operation showed.
class ScriptedUi : public IOperationUi
{
public:
    explicit ScriptedUi(bool defaultAnswer = true) : m_default(defaultAnswer) {}
    ScriptedUi(std::initializer_list<bool> answers, bool defaultAnswer = true)
        : m_answers(answers), m_default(defaultAnswer)
    {}

    void Tell(const QString& text) override { told.push_back(text); }
    bool Ask(const QString& question) override;
    void Progress(const OperationProgress& progress) override;

    // The one text shown, or "" / "<several: ...>".
    QString Text() const;

    std::vector<QString> told;
    std::vector<QString> asked;
    int progressCalls = 0;
    OperationProgress last;
    bool progressSane = true; // counts stayed within their totals and never went back within one phase

private:
    std::deque<bool> m_answers;
    bool m_default;
};

// One entry of a save archive: a path ending in "/" is a folder entry.
using Entry = std::pair<QString, QByteArray>;
using Entries = std::vector<Entry>;

// A ZIP archive of the entries (folder entries and empty files included).
QByteArray MakeArchive(const Entries& entries);
// The entries of an archive, in order ("<not an archive>" as the only path when it cannot be read).
Entries ReadEntries(const QByteArray& archive);

// A package holder as LoadConfiguration leaves it: configuration {"ZIP": zipName} and a package table holding
// the save archive under saveName (defaults to zipName).
std::unique_ptr<CPackageHolder>
MakeHost(const QByteArray& saveArchive, const QString& zipName = kGame, const QString& saveName = QString());

// Host files.
using corvane::test::ReadHostFile;
using corvane::test::WriteHostFile;
// Every file and folder under root: relative path -> content (folders as "path/" -> "").
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);
// Files under root named as the operations' own files are (temporary files, journals).
std::vector<std::string> TemporaryNames(const std::filesystem::path& root);

std::string ToStd(const QByteArray& bytes);

} // namespace opstest
