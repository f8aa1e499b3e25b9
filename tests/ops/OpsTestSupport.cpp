#include "OpsTestSupport.h"

#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace opstest {

namespace fs = std::filesystem;

// Uses up the scripted answers in order, then repeats the default; each question is recorded
// either way.
bool ScriptedUi::Ask(const QString& question)
{
    asked.push_back(question);
    if (m_answers.empty()) {
        return m_default;
    }
    const bool answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

void ScriptedUi::Progress(const OperationProgress& progress)
{
    ++progressCalls;
    // progressSane is only ever cleared, so one bad report marks the whole run. Going from 3 of 5
    // files to 2 of 5 clears it below, while 0 of 9 after 5 of 5 counts as a new phase.
    if (progress.filesDone < 0 || progress.filesDone > progress.filesTotal || progress.bytesDone < 0 ||
        progress.bytesDone > progress.bytesTotal) {
        progressSane = false;
    }
    // Within one phase (same totals) the counts only grow.
    if (progress.filesTotal == last.filesTotal && progress.bytesTotal == last.bytesTotal &&
        (progress.filesDone < last.filesDone || progress.bytesDone < last.bytesDone)) {
        progressSane = false;
    }
    last = progress;
}

// Several texts are joined as "<several: a b>", so a test expecting one message fails and shows
// them all.
QString ScriptedUi::Text() const
{
    if (told.empty()) {
        return {};
    }
    if (told.size() == 1) {
        return told.front();
    }
    QString all = QStringLiteral("<several:");
    for (const QString& text : told) {
        all += u' ' + text;
    }
    return all + u'>';
}

QByteArray MakeArchive(const Entries& entries)
{
    CJson table;
    for (const auto& [path, content] : entries) {
        // The extra zero byte gives empty content a real buffer too; it is left out of the count
        // passed to SetBytes.
        auto* bytes = new unsigned char[static_cast<std::size_t>(content.size()) + 1]();
        std::memcpy(bytes, content.constData(), static_cast<std::size_t>(content.size()));
        table.AddChild(QStringLiteral("PATCH"), path)->SetBytes(bytes, static_cast<int>(content.size()));
    }
    QByteArray archive;
    CZipOprate zip;
    if (!zip.WriteArchive(&table, archive)) {
        return {};
    }
    return archive;
}

Entries ReadEntries(const QByteArray& archive)
{
    CZipOprate zip;
    CArchiveReadStatus status;
    std::unique_ptr<CJson> table(zip.ReadArchive(archive, &status));
    // The status has to be checked before table is used.
    if (!status.Complete()) {
        return {{QStringLiteral("<not an archive>"), {}}};
    }
    Entries entries;
    for (int i = 0; i < table->GetChildCount(); ++i) {
        const CJson* entry = table->GetChild(i);
        entries.emplace_back(entry->GetValue(),
                             QByteArray(reinterpret_cast<const char*>(entry->bytes), entry->byteCount));
    }
    return entries;
}

std::unique_ptr<CPackageHolder> MakeHost(const QByteArray& saveArchive, const QString& zipName, const QString& saveName)
{
    auto host = std::make_unique<CPackageHolder>();
    host->m_pConfig = new CJson();
    host->m_pConfig->AddChild(QStringLiteral("ZIP"), zipName);
    host->m_pPackage = new CJson();
    // Two bytes of JSON and a terminator that is not counted.
    host->m_pPackage->AddChild(QStringLiteral("PATCH"), QStringLiteral("AreaMsg"))
        ->SetBytes(new unsigned char[3]{'{', '}', 0}, 2);
    auto* bytes = new unsigned char[static_cast<std::size_t>(saveArchive.size()) + 1]();
    std::memcpy(bytes, saveArchive.constData(), static_cast<std::size_t>(saveArchive.size()));
    host->m_pPackage->AddChild(QStringLiteral("PATCH"), saveName.isEmpty() ? zipName : saveName)
        ->SetBytes(bytes, static_cast<int>(saveArchive.size()));
    return host;
}

std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    // Errors end the walk instead of throwing, so a root that does not exist gives an empty map.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            // The trailing slash keeps an empty folder distinct from an empty file of the same
            // name.
            files[relative + "/"] = "";
        } else {
            files[relative] = ReadHostFile(it->path()).value_or("<unreadable>");
        }
    }
    return files;
}

std::vector<std::string> TemporaryNames(const fs::path& root)
{
    std::vector<std::string> names;
    for (const auto& [path, content] : Snapshot(root)) {
        const std::size_t slash = path.rfind('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, 9, ".corvane-") == 0) {
            names.push_back(path);
        }
    }
    return names;
}

std::string ToStd(const QByteArray& bytes)
{
    return bytes.toStdString();
}

} // namespace opstest
