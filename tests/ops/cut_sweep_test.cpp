// Cuts and full disks against the emulator. For each operation the AFC connection is cut at every AFC operation
// of a clean run in turn (afc-drop), and the device is pulled out once in the middle of a transfer (link-drop).
// In every run: success is reported only when everything was done, the device backup is the old one or the
// complete new one, every file in the container is its old or its new version, no temporary name is left that the
// next run would trip over, and the next operation on the (re-attached) device works.
#include "SweepFixture.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace opstest;
namespace fs = std::filesystem;

namespace {

using CutSweepTest = SweepTest;

TEST_F(CutSweepTest, AfcDropAtEveryOperationOfEachOperation)
{
    int runs = 0;
    for (const Scenario& s : Scenarios(false)) {
        SCOPED_TRACE(s.name);
        auto host = MakeHost(MakeArchive(s.save));
        const std::size_t mark = CleanRun(s, host.get());
        ASSERT_FALSE(HasFailure());
        const int operations = AfcOperationsSince(mark);
        ASSERT_GT(operations, 3);
        std::cout << s.name << ": " << operations << " AFC operations in a clean run" << std::endl;
        for (int n = 1; n <= operations + 1; ++n) {
            SCOPED_TRACE("cut at AFC operation " + std::to_string(n) + " of " + std::to_string(operations));
            Prepare(s);
            ASSERT_TRUE(emu.ok("afc-drop " + Udid() + " " + std::to_string(n)));
            ScriptedUi ui;
            const OperationResult result = s.run(host.get(), ui);
            ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
            ++runs;
            if (n > operations) {
                EXPECT_EQ(result, OperationResult::Succeeded) << "a cut after the last operation changes nothing";
            }
            CheckOldOrNew(s, result, ui, true);
            ASSERT_TRUE(IsDeviceReady()) << "an AFC cut leaves the device attached";
            CheckNextRunWorks(s, host.get());
            if (HasFailure()) {
                return; // one broken cut point is enough to read
            }
        }
    }
    std::cout << "afc-drop sweep: " << runs << " cut runs" << std::endl;
    RecordProperty("cut_runs", runs);
}

TEST_F(CutSweepTest, UnpluggedInTheMiddleOfATransfer)
{
    for (const Scenario& s : Scenarios(true)) {
        SCOPED_TRACE(s.name);
        auto host = MakeHost(MakeArchive(s.save));
        Prepare(s);
        // 2 MiB cross the link in the middle of each operation: cut after 1 MB.
        ASSERT_TRUE(emu.ok("link-drop " + Udid() + " 1000000"));
        ScriptedUi ui;
        const OperationResult result = s.run(host.get(), ui);
        EXPECT_EQ(result, OperationResult::Failed);
        ASSERT_TRUE(WaitReady(false)) << "the device is gone";
        CheckOldOrNew(s, result, ui, false);

        ASSERT_TRUE(emu.ok("attach " + Udid()));
        ASSERT_TRUE(WaitReady(true));
        CheckNextRunWorks(s, host.get());
    }
}

TEST_F(CutSweepTest, FullDiskDuringInstallAndDuringTheBackupUpload)
{
    for (const Scenario& s : Scenarios(false)) {
        if (s.run == RestoreSave) {
            continue;
        }
        SCOPED_TRACE(s.name);
        auto host = MakeHost(MakeArchive(s.save));
        Prepare(s);
        const auto before = Snapshot(Container());
        ASSERT_TRUE(emu.ok("disk-full " + Udid() + " on"));
        ScriptedUi ui;
        EXPECT_EQ(s.run(host.get(), ui), OperationResult::Failed);
        ASSERT_TRUE(emu.ok("disk-full " + Udid() + " off"));
        EXPECT_TRUE(ui.Text().contains(QStringLiteral("空间不足"))) << ui.Text().toStdString();
        EXPECT_EQ(ReadHostFile(BackupFile()), m_backupBefore) << "the old backup stays";
        CheckOldOrNew(s, OperationResult::Failed, ui, true);
        if (s.run == InstallSave) {
            // The first write met the full disk: nothing was replaced and the loop stopped there.
            auto now = Snapshot(Container());
            EXPECT_EQ(now, before);
        }
        CheckNextRunWorks(s, host.get());
    }
}

} // namespace
