// What the sweeps over bad moments share (cuts, stalls, swaps): a small scenario per operation with the container and
// backup before and after, and the checks that must hold after any run - success only when everything was done,
// every file in the container and the device backup either old or new, never torn.
#pragma once

#include "OpsEmulatorFixture.h"

#include "device/AfcFileSystem.h"
#include "ops/SaveJournal.h"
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

    bool ContainerIs(const Scenario& s, bool newState) const
    {
        for (const auto& [path, newContent] : s.after) {
            const auto it = s.before.find(path);
            const std::optional<std::string> oldContent = it != s.before.end() ? it->second : std::nullopt;
            if (Get(path) != (newState ? newContent : oldContent)) {
                return false;
            }
        }
        return true;
    }

    // A run that ended inside its rename phase leaves a committed journal (in the container, or in the media area
    // for the backup), which the next run finishes first.
    bool CommitJournalLeft() const
    {
        return std::filesystem::exists(Container() / ContainerJournalPlace(false).commit) ||
               std::filesystem::exists(emu.mediaDir() / MediaJournalPlace(kGame).commit.substr(1));
    }

    // What the next run does before anything else: settles what an interrupted run left, in the media area and in
    // the container.
    void Settle()
    {
        ScopedDeviceOperation operation;
        DeviceFileError error = DeviceFileError::None;
        EXPECT_TRUE(FinishInterrupted(MediaJournalPlace(kGame), error)) << DeviceFileErrorName(error);
        ASSERT_TRUE(OpenCurrentContainer(kGame.toStdString().c_str(), &error)) << DeviceFileErrorName(error);
        EXPECT_TRUE(FinishInterrupted(ContainerJournalPlace(false), error)) << DeviceFileErrorName(error);
        CloseCurrentContainer();
    }

    // What must hold after any run, cut or not: the container entirely old or entirely new and the backup the old
    // or the complete new one - or, only where a committed journal was left, what settling it makes entirely new.
    // With settle (the device still answers) the next run's settling is done here and must leave no name of the
    // operations behind.
    void CheckOldOrNew(const Scenario& s, OperationResult result, const ScriptedUi& ui, bool settle)
    {
        const bool committed = CommitJournalLeft();
        const auto backup = ReadHostFile(BackupFile());
        const bool backupOld = backup == m_backupBefore;
        if (!committed) {
            EXPECT_TRUE(ContainerIs(s, false) || ContainerIs(s, true)) << "the container is neither old nor new";
            EXPECT_TRUE(backupOld || BackupIsNew(s)) << "the device backup is neither old nor new";
        }
        if (result == OperationResult::Succeeded) {
            EXPECT_FALSE(committed) << "success reported, but the rename phase is not finished";
            EXPECT_EQ(Current(s), s.after) << "success reported, but not everything was done";
            if (s.backupAfter) {
                EXPECT_TRUE(BackupIsNew(s)) << "success reported, but the backup is not the new one";
            }
        } else {
            EXPECT_EQ(result, OperationResult::Failed);
            EXPECT_EQ(ui.told.size(), 1u);
            EXPECT_FALSE(ui.Text().contains(QStringLiteral("成功"))) << ui.Text().toStdString();
        }
        if (!settle) {
            return;
        }
        const bool wasNew = ContainerIs(s, true) && (s.backupAfter ? BackupIsNew(s) : backupOld);
        Settle();
        if (committed || wasNew) {
            EXPECT_TRUE(ContainerIs(s, true)) << "settled, the container is not the new one";
            EXPECT_TRUE(s.backupAfter ? BackupIsNew(s) : ReadHostFile(BackupFile()) == m_backupBefore)
                << "settled, the backup is not what the run makes it";
        } else {
            EXPECT_TRUE(ContainerIs(s, false)) << "settled, the container is not the old one";
            EXPECT_EQ(ReadHostFile(BackupFile()), m_backupBefore) << "settled, the backup is not the old one";
        }
        for (const auto& root : {Container(), emu.mediaDir()}) {
            EXPECT_TRUE(TemporaryNames(root).empty()) << "left behind in " << root;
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
