// What the sweeps over bad moments share (cuts, stalls, swaps): a small scenario per operation with the container and
// backup before and after, and the checks that must hold after any run - success only when everything was done,
// every file in the container and the device backup either old or new, never torn.
#pragma once

#include "OpsEmulatorFixture.h"

#include "ops/SaveOperations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace opstest {

using Operation = OperationResult (*)(CPackageHolder*, IOperationUi&);
using State = std::map<std::string, std::optional<std::string>>; // container path -> content (nullopt: absent)

// Bytes that deflate cannot shrink, so that transfers keep their size.
inline std::string Noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

struct Scenario
{
    const char* name;
    Operation run;
    Entries save;
    State before;
    std::optional<Entries> backupBefore;
    State after;                        // the complete new state of the container
    std::optional<Entries> backupAfter; // the complete new backup (backup only)
};

// Small saves for the sweep; big (with a file of 2 MiB) for the unplug in the middle of a transfer.
inline std::vector<Scenario> Scenarios(bool big)
{
    const std::string bigA = big ? Noise(2 << 20, 1) : std::string("new a");
    const std::string oldA = big ? Noise(2 << 20, 2) : std::string("old a");
    const std::string restoredA = big ? Noise(2 << 20, 3) : std::string("restored a");
    const Entries save = {{QStringLiteral("Documents/a.dat"), QByteArray::fromStdString(bigA)},
                          {QStringLiteral("Documents/sub/c.dat"), "new c"},
                          {QStringLiteral("Documents/gone.dat"), "del"}};
    const Entries olderBackup = {{QStringLiteral("Documents/a.dat"), "backup a"}};
    return {
        {"install",
         InstallSave,
         save,
         {{"Documents/a.dat", oldA}, {"Documents/b.dat", "old b"}, {"Documents/gone.dat", "old gone"}},
         olderBackup,
         {{"Documents/a.dat", bigA},
          {"Documents/b.dat", "old b"},
          {"Documents/sub/c.dat", "new c"},
          {"Documents/gone.dat", std::nullopt}},
         std::nullopt},
        {"backup",
         BackupSave,
         save,
         {{"Documents/a.dat", oldA}, {"Documents/b.dat", "old b"}, {"Documents/gone.dat", "old gone"}},
         olderBackup,
         {{"Documents/a.dat", oldA},
          {"Documents/b.dat", "old b"},
          {"Documents/sub/c.dat", std::nullopt},
          {"Documents/gone.dat", "old gone"}},
         Entries{{QStringLiteral("Documents/a.dat"), QByteArray::fromStdString(oldA)},
                 {QStringLiteral("Documents/sub/c.dat"), "del"},
                 {QStringLiteral("Documents/gone.dat"), "old gone"}}},
        {"restore",
         RestoreSave,
         save,
         {{"Documents/a.dat", oldA}, {"Documents/b.dat", "old b"}, {"Documents/sub/c.dat", "stale c"}},
         Entries{{QStringLiteral("Documents/a.dat"), QByteArray::fromStdString(restoredA)},
                 {QStringLiteral("Documents/sub/c.dat"), "del"},
                 {QStringLiteral("Documents/gone.dat"), "restored gone"},
                 {QStringLiteral("Documents/b.dat"), {}}},
         {{"Documents/a.dat", restoredA},
          {"Documents/b.dat", ""},
          {"Documents/sub/c.dat", std::nullopt},
          {"Documents/gone.dat", "restored gone"}},
         std::nullopt},
    };
}

class SweepTest : public OpsEmulatorTest
{
protected:
    void Prepare(const Scenario& s)
    {
        std::filesystem::remove_all(Container() / "Documents");
        std::filesystem::create_directories(Container() / "Documents");
        for (const auto& [path, content] : s.before) {
            if (content) {
                Put(path, *content);
            }
        }
        std::filesystem::remove(BackupFile());
        m_backupBefore.reset();
        if (s.backupBefore) {
            m_backupBefore = ToStd(MakeArchive(*s.backupBefore));
            WriteHostFile(BackupFile(), *m_backupBefore);
        }
    }

    State Current(const Scenario& s) const
    {
        State now;
        for (const auto& [path, content] : s.after) {
            now[path] = Get(path);
        }
        return now;
    }

    bool BackupIsNew(const Scenario& s, const std::filesystem::path& file) const
    {
        const auto bytes = ReadHostFile(file);
        return s.backupAfter && bytes && ReadEntries(QByteArray::fromStdString(*bytes)) == *s.backupAfter;
    }
    bool BackupIsNew(const Scenario& s) const { return BackupIsNew(s, BackupFile()); }

    // A device whose rename does not replace an existing file (the suites run once against one) has a moment in
    // which the old file is removed and the new one not yet renamed into place: a cut there leaves the path missing
    // and the complete new bytes under the temporary name, which the next run replaces (and a restore finds).
    static bool RenameRefusesToReplace()
    {
        const char* replace = std::getenv("CORVANE_TEST_RENAME_REPLACE");
        return replace != nullptr && std::string(replace) == "off";
    }
    static std::filesystem::path Parked(const std::filesystem::path& file)
    {
        return file.parent_path() / ("." + file.filename().string() + ".corvane-part");
    }

    // What must hold after any run, cut or not.
    void CheckOldOrNew(const Scenario& s, OperationResult result, const ScriptedUi& ui, bool temporariesGone)
    {
        std::set<std::filesystem::path> parked;
        for (const auto& [path, newContent] : s.after) {
            const auto it = s.before.find(path);
            const std::optional<std::string> oldContent = it != s.before.end() ? it->second : std::nullopt;
            const auto now = Get(path);
            const bool isParked = !now && newContent && RenameRefusesToReplace() &&
                                  ReadHostFile(Parked(Container() / path)) == newContent;
            if (isParked) {
                parked.insert(Parked(Container() / path));
            }
            EXPECT_TRUE(now == oldContent || now == newContent || isParked)
                << path << " is torn: " << (now ? now->substr(0, 40) : "<absent>");
        }
        const auto backup = ReadHostFile(BackupFile());
        const bool backupParked = !backup && RenameRefusesToReplace() && BackupIsNew(s, Parked(BackupFile()));
        if (backupParked) {
            parked.insert(Parked(BackupFile()));
        }
        EXPECT_TRUE(backup == m_backupBefore || BackupIsNew(s) || backupParked)
            << "the device backup is neither old nor new";
        if (result == OperationResult::Succeeded) {
            EXPECT_EQ(Current(s), s.after) << "success reported, but not everything was done";
            if (s.backupAfter) {
                EXPECT_TRUE(BackupIsNew(s)) << "success reported, but the backup is not the new one";
            }
        } else {
            EXPECT_EQ(result, OperationResult::Failed);
            EXPECT_EQ(ui.told.size(), 1u);
            EXPECT_FALSE(ui.Text().contains(QStringLiteral("成功"))) << ui.Text().toStdString();
        }
        if (temporariesGone) {
            for (const auto& root : {Container(), emu.mediaDir()}) {
                for (const std::string& name : TemporaryNames(root)) {
                    EXPECT_EQ(parked.count(root / name), 1u) << name << " is left behind";
                }
            }
        }
    }

    // Prepares s and runs it without faults; the log's mark before the run, so the caller can count what it asked.
    std::size_t CleanRun(const Scenario& s, CPackageHolder* host)
    {
        Prepare(s);
        const std::size_t mark = LogMark();
        ScriptedUi clean;
        EXPECT_EQ(s.run(host, clean), OperationResult::Succeeded) << clean.Text().toStdString();
        return mark;
    }

    // The next run, without faults, does the whole job and leaves no temporary name.
    void CheckNextRunWorks(const Scenario& s, CPackageHolder* host)
    {
        ScriptedUi ui;
        EXPECT_EQ(s.run(host, ui), OperationResult::Succeeded) << ui.Text().toStdString();
        EXPECT_EQ(Current(s), s.after);
        if (s.backupAfter) {
            EXPECT_TRUE(BackupIsNew(s));
        }
        EXPECT_TRUE(TemporaryNames(Container()).empty());
        EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty());
    }

    std::optional<std::string> m_backupBefore;
};

} // namespace opstest
