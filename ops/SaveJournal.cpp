#include "ops/SaveJournal.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr char kHeader[] = "corvane journal 1";
// Far above the journal of any save (a line per file).
constexpr std::uint64_t kMaxJournalBytes = 16 * 1024 * 1024;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix, std::string& rest)
{
    const std::size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0) {
        return false;
    }
    rest = text.substr(length);
    return true;
}

bool RemoveIfThere(const std::string& path, DeviceFileError& error)
{
    if (RemoveDevicePath(path.c_str(), &error) || error == DeviceFileError::NoSuchPath) {
        error = DeviceFileError::None;
        return true;
    }
    return false;
}

} // namespace

std::string NewRunIdentifier()
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", QRandomGenerator::system()->generate());
    return text;
}

std::string TemporaryDevicePath(const std::string& devicePath, const std::string& run, int index)
{
    const std::size_t slash = devicePath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : devicePath.substr(0, slash + 1);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%04x", static_cast<unsigned>(index) & 0xFFFFu);
    return folder + kReservedNamePrefix + run + suffix;
}

bool IsReservedName(const QString& segment)
{
    return segment.startsWith(QLatin1String(kReservedNamePrefix));
}

std::string ChangeJournal::Text() const
{
    std::string text = std::string(kHeader) + "\nrun " + run + "\n";
    for (const Put& put : puts) {
        text += "put " + put.temporary + "\t" + put.target + "\n";
    }
    for (const std::string& removal : removals) {
        text += "remove " + removal + "\n";
    }
    text += "end " + std::to_string(puts.size() + removals.size()) + "\n";
    return text;
}

bool ChangeJournal::Parse(const std::string& text, ChangeJournal& journal)
{
    journal = ChangeJournal{};
    if (text.empty() || text.back() != '\n') {
        return false; // cut short
    }
    const std::vector<std::string> lines = Lines(text); // header, run, the changes, end
    if (lines.size() < 3 || lines[0] != kHeader || !StartsWith(lines[1], "run ", journal.run) || journal.run.empty()) {
        return false;
    }
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::string rest;
        if (StartsWith(lines[i], "put ", rest)) {
            const std::size_t tab = rest.find('\t');
            if (tab == std::string::npos || tab == 0 || tab + 1 == rest.size()) {
                return false;
            }
            journal.puts.push_back({rest.substr(0, tab), rest.substr(tab + 1)});
        } else if (StartsWith(lines[i], "remove ", rest) && !rest.empty()) {
            journal.removals.push_back(rest);
        } else if (StartsWith(lines[i], "end ", rest)) {
            return rest == std::to_string(journal.puts.size() + journal.removals.size()) && i + 1 == lines.size();
        } else {
            return false;
        }
    }
    return false;
}

JournalPlace ContainerJournalPlace(bool documentsOnly)
{
    const std::string folder = documentsOnly ? "Documents/" : "";
    return {folder + kReservedNamePrefix + "journal", folder + kReservedNamePrefix + "commit"};
}

JournalPlace MediaJournalPlace(const QString& bundleIdentifier)
{
    // Games share the media area's root: each has a journal of its own, under a short name whatever its identifier.
    const std::string game =
        QCryptographicHash::hash(bundleIdentifier.toUtf8(), QCryptographicHash::Sha256).toHex().left(16).toStdString();
    return {"/" + std::string(kReservedNamePrefix) + game + ".journal",
            "/" + std::string(kReservedNamePrefix) + game + ".commit"};
}

bool WriteJournal(const std::string& path, const ChangeJournal& journal, DeviceFileError& error)
{
    const std::string text = journal.Text();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto length = static_cast<std::uint32_t>(text.size());
    error = DeviceFileError::None;
    if (!PutDeviceFile(path.c_str(), bytes, length, &error)) {
        return false;
    }
    std::string back(text.size(), '\0');
    if (!ReadWholeDeviceFile(path.c_str(), reinterpret_cast<unsigned char*>(back.data()), length, &error)) {
        return false;
    }
    if (back != text) {
        error = DeviceFileError::SizeChanged; // the device holds other bytes than were sent
        return false;
    }
    return true;
}

JournalFound ReadJournal(const std::string& path, ChangeJournal& journal, DeviceFileError& error)
{
    error = DeviceFileError::None;
    DevicePathInfo info;
    if (!StatDevicePath(path.c_str(), info, &error)) {
        if (error == DeviceFileError::NoSuchPath) {
            error = DeviceFileError::None;
            return JournalFound::Absent;
        }
        return JournalFound::Failed;
    }
    if (info.isFolder || info.size == 0 || info.size > kMaxJournalBytes) {
        return JournalFound::Torn;
    }
    std::string text(static_cast<std::size_t>(info.size), '\0');
    if (!ReadWholeDeviceFile(path.c_str(),
                             reinterpret_cast<unsigned char*>(text.data()),
                             static_cast<std::uint32_t>(info.size),
                             &error)) {
        return JournalFound::Failed;
    }
    return ChangeJournal::Parse(text, journal) ? JournalFound::Complete : JournalFound::Torn;
}

bool RenameIntoPlace(const std::string& temporary, const std::string& target, DeviceFileError& error)
{
    error = DeviceFileError::None;
    if (RenameDevicePath(temporary.c_str(), target.c_str(), &error)) {
        return true;
    }
    if (error != DeviceFileError::Refused) {
        return false;
    }
    // The device does not rename over an existing file: make room, then rename again. Until then the new bytes are
    // whole under the temporary name, and the journal names them.
    DevicePathInfo info;
    DeviceFileError found = DeviceFileError::None;
    if (!StatDevicePath(target.c_str(), info, &found)) {
        if (found != DeviceFileError::NoSuchPath) {
            error = found;
        }
        return false; // nothing in the way, and still refused
    }
    if (info.isFolder) {
        return false; // a folder where the file belongs stays
    }
    if (!RemoveIfThere(target, error)) {
        return false;
    }
    return RenameDevicePath(temporary.c_str(), target.c_str(), &error);
}

Interrupted FindInterrupted(const JournalPlace& place, ChangeJournal* commit)
{
    ChangeJournal journal;
    DeviceFileError error = DeviceFileError::None;
    switch (ReadJournal(place.commit, journal, error)) {
    case JournalFound::Complete:
        if (commit != nullptr) {
            *commit = journal;
        }
        return Interrupted::Commit;
    case JournalFound::Failed:
        return Interrupted::Unknown;
    case JournalFound::Torn:
        return Interrupted::Pending;
    case JournalFound::Absent:
        break;
    }
    switch (ReadJournal(place.pending, journal, error)) {
    case JournalFound::Absent:
        return Interrupted::None;
    case JournalFound::Failed:
        return Interrupted::Unknown;
    case JournalFound::Complete:
    case JournalFound::Torn:
        break;
    }
    return Interrupted::Pending;
}

namespace {

// True (error None) when path is a folder now; false with None when it is a file or missing, else with the reason.
bool IsFolderNow(const std::string& path, DeviceFileError& error)
{
    DevicePathInfo info;
    if (!StatDevicePath(path.c_str(), info, &error)) {
        if (error == DeviceFileError::NoSuchPath) {
            error = DeviceFileError::None;
        }
        return false;
    }
    error = DeviceFileError::None;
    return info.isFolder;
}

} // namespace

bool FinishInterrupted(const JournalPlace& place, DeviceFileError& error, std::string* folder)
{
    ChangeJournal journal;
    const JournalFound commit = ReadJournal(place.commit, journal, error);
    if (commit == JournalFound::Failed) {
        return false;
    }
    // A target that became a folder: nothing more is done (the journal stays), and the caller learns which one.
    const auto blockedBy = [&](const std::string& target) {
        if (IsFolderNow(target, error)) {
            error = DeviceFileError::Refused;
            if (folder != nullptr) {
                *folder = target;
            }
            return true;
        }
        return error != DeviceFileError::None; // the device could not say
    };
    if (commit == JournalFound::Complete) {
        // Every new file was whole before the first rename: finish them. A temporary name that is gone was renamed.
        std::vector<const ChangeJournal::Put*> left;
        for (const ChangeJournal::Put& put : journal.puts) {
            DevicePathInfo info;
            if (!StatDevicePath(put.temporary.c_str(), info, &error)) {
                if (error == DeviceFileError::NoSuchPath) {
                    continue;
                }
                return false;
            }
            left.push_back(&put);
        }
        // Every target is looked at before anything changes: a blocked journal is left exactly as it was.
        for (const ChangeJournal::Put* put : left) {
            if (blockedBy(put->target)) {
                return false;
            }
        }
        for (const std::string& removal : journal.removals) {
            if (blockedBy(removal)) {
                return false;
            }
        }
        for (const ChangeJournal::Put* put : left) {
            if (!RenameIntoPlace(put->temporary, put->target, error)) {
                return false;
            }
        }
        for (const std::string& removal : journal.removals) {
            if (!RemoveIfThere(removal, error)) {
                return false;
            }
        }
        return RemoveIfThere(place.commit, error) && RemoveIfThere(place.pending, error);
    }
    // Never committed: nothing was renamed. The temporary files the first copy names go (a first copy cut short was
    // written before any of them).
    ChangeJournal pending;
    const JournalFound found = ReadJournal(place.pending, pending, error);
    if (found == JournalFound::Failed) {
        return false;
    }
    for (const ChangeJournal::Put& put : pending.puts) {
        if (!RemoveIfThere(put.temporary, error) && error != DeviceFileError::Refused) {
            return false;
        }
    }
    error = DeviceFileError::None;
    if (commit == JournalFound::Torn && !RemoveIfThere(place.commit, error)) {
        return false;
    }
    return found == JournalFound::Absent || RemoveIfThere(place.pending, error);
}

CommitResult CommitChanges(const JournalPlace& place, const ChangeJournal& journal, DeviceFileError& error)
{
    if (!WriteJournal(place.commit, journal, error)) {
        return CommitResult::NotCommitted;
    }
    for (const ChangeJournal::Put& put : journal.puts) {
        if (!RenameIntoPlace(put.temporary, put.target, error)) {
            return CommitResult::Interrupted;
        }
    }
    for (const std::string& removal : journal.removals) {
        if (!RemoveIfThere(removal, error)) {
            return CommitResult::Interrupted;
        }
    }
    // The commit copy goes first: a first copy left alone only names temporary files, which are gone by now.
    if (!RemoveIfThere(place.commit, error)) {
        return CommitResult::Interrupted;
    }
    DeviceFileError ignored = DeviceFileError::None;
    RemoveIfThere(place.pending, ignored);
    return CommitResult::Done;
}

void RollBackChanges(const JournalPlace& place, const ChangeJournal& journal)
{
    DeviceFileError error = DeviceFileError::None;
    for (const ChangeJournal::Put& put : journal.puts) {
        // One the device refuses to remove is left (it is no file of the game's); any other failure means the device
        // went or stopped answering: the journal stays for the next run.
        if (!RemoveIfThere(put.temporary, error) && error != DeviceFileError::Refused) {
            return;
        }
    }
    if (RemoveIfThere(place.commit, error)) {
        RemoveIfThere(place.pending, error);
    }
}
