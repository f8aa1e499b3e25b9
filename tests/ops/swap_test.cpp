// Another phone in the middle of an operation. Phone A is unplugged and phone B plugged in (and made ready) while the
// operation waits for the person's answer, or between restore's download and its opening of the game's data. The
// operation belongs to A: it ends with the connection-lost text, and neither phone's save nor backup is touched.
#include "OpsEmulatorFixture.h"

#include "ops/SaveOperations.h"

#include <gtest/gtest.h>

#include <functional>

using namespace opstest;

namespace {

const std::string kOtherUdid = "00008030-00AA11BB22CC33DD";

// Answers Yes, after running swap once at the moment chosen: during a question, or when a download completed.
class SwappingUi : public ScriptedUi
{
public:
    enum class When
    {
        Question,
        DownloadDone,
    };
    SwappingUi(When when, std::function<void()> swap) : m_when(when), m_swap(std::move(swap)) {}

    bool Ask(const QString& question) override
    {
        if (m_when == When::Question) {
            SwapOnce();
        }
        return ScriptedUi::Ask(question);
    }
    void Progress(const OperationProgress& progress) override
    {
        ScriptedUi::Progress(progress);
        if (m_when == When::DownloadDone && progress.filesTotal == 1 && progress.filesDone == 1) {
            SwapOnce();
        }
    }
    bool swapped = false;

private:
    void SwapOnce()
    {
        if (!swapped) {
            swapped = true;
            m_swap();
        }
    }
    When m_when;
    std::function<void()> m_swap;
};

class SwapTest : public OpsEmulatorTest
{
protected:
    void SetUp() override
    {
        OpsEmulatorTest::SetUp();
        ASSERT_TRUE(emu.ok("add-device " + kOtherUdid));
        ASSERT_TRUE(emu.ok("detach " + kOtherUdid));
        ASSERT_TRUE(emu.ok("install " + kOtherUdid + " " + kGame.toStdString() + " name=Game"));
    }

    std::filesystem::path ContainerOf(const std::string& udid) const
    {
        return emu.containerDir(kGame.toStdString(), udid);
    }
    std::filesystem::path BackupOf(const std::string& udid) const { return emu.mediaDir(udid) / kGame.toStdString(); }

    // A leaves, B arrives and is read: when this returns, B is the ready device.
    void SwapToOther()
    {
        ASSERT_TRUE(emu.ok("detach " + Udid()));
        ASSERT_TRUE(WaitReady(false));
        ASSERT_TRUE(emu.ok("attach " + kOtherUdid));
        ASSERT_TRUE(WaitReady(true));
    }
};

TEST_F(SwapTest, AnotherPhoneDuringAQuestionOrAfterTheDownloadIsNeverWorkedOn)
{
    const std::string backupA = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "A backup"}}));
    const std::string backupB = ToStd(MakeArchive({{QStringLiteral("Documents/save.dat"), "B backup"}}));
    const std::string otherBackup = ToStd(MakeArchive({{QStringLiteral("Documents/other.dat"), "other game"}}));
    struct Case
    {
        const char* name;
        OperationResult (*run)(CPackageHolder*, IOperationUi&);
        std::optional<std::string> backupOnA; // what decides the question
        SwappingUi::When when;
        QString expectedQuestion;
    };
    const std::vector<Case> cases = {
        {"backup: replace the backup?", BackupSave, backupA, SwappingUi::When::Question, savetext::AskOverwriteBackup},
        {"install: no backup", InstallSave, std::nullopt, SwappingUi::When::Question, savetext::AskNoBackup},
        {"install: backup of other paths",
         InstallSave,
         otherBackup,
         SwappingUi::When::Question,
         savetext::AskBackupNotCovering},
        {"restore: after the download", RestoreSave, backupA, SwappingUi::When::DownloadDone, QString()},
    };
    auto host = MakeHost(MakeArchive({{QStringLiteral("Documents/save.dat"), "packed save"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A is the selected phone; B is unplugged, with a save and a backup of its own.
        WriteHostFile(ContainerOf(Udid()) / "Documents/save.dat", "A save");
        WriteHostFile(ContainerOf(kOtherUdid) / "Documents/save.dat", "B save");
        std::filesystem::remove(BackupOf(Udid()));
        if (c.backupOnA) {
            WriteHostFile(BackupOf(Udid()), *c.backupOnA);
        }
        WriteHostFile(BackupOf(kOtherUdid), backupB);

        SwappingUi ui(c.when, [this] { SwapToOther(); });
        const OperationResult result = c.run(host.get(), ui);
        ASSERT_TRUE(ui.swapped);
        if (!c.expectedQuestion.isEmpty()) {
            EXPECT_EQ(ui.asked, std::vector<QString>{c.expectedQuestion});
        }
        EXPECT_EQ(result, OperationResult::Failed);
        EXPECT_EQ(ui.Text(),
                  FailureText(c.run == InstallSave  ? SaveOperation::Install
                              : c.run == BackupSave ? SaveOperation::Backup
                                                    : SaveOperation::Restore,
                              SaveFailure::ConnectionLost));
        // Nothing of either phone changed.
        EXPECT_EQ(ReadHostFile(ContainerOf(kOtherUdid) / "Documents/save.dat"), "B save");
        EXPECT_EQ(ReadHostFile(BackupOf(kOtherUdid)), backupB);
        EXPECT_EQ(ReadHostFile(ContainerOf(Udid()) / "Documents/save.dat"), "A save");
        EXPECT_EQ(ReadHostFile(BackupOf(Udid())), c.backupOnA);
        EXPECT_TRUE(TemporaryNames(ContainerOf(kOtherUdid)).empty());
        EXPECT_TRUE(TemporaryNames(emu.mediaDir(kOtherUdid)).empty());

        // B is the phone now: an operation started on it works on it.
        ScriptedUi onB;
        EXPECT_EQ(BackupSave(host.get(), onB), OperationResult::Succeeded) << onB.Text().toStdString();
        EXPECT_NE(ReadHostFile(BackupOf(kOtherUdid)), backupB);

        // Back to A for the next case.
        ASSERT_TRUE(emu.ok("detach " + kOtherUdid));
        ASSERT_TRUE(WaitReady(false));
        ASSERT_TRUE(emu.ok("attach " + Udid()));
        ASSERT_TRUE(WaitReady(true));
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
