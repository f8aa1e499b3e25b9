// libimobiledevice's own command-line tools (Debian's libimobiledevice-utils) against the emulator.
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

using corvane::test::EmulatorProcess;
using corvane::test::RunProcess;

namespace {

TEST(ToolFidelity, IdeviceIdListsTheDevice)
{
    EmulatorProcess emu;
    const auto result = RunProcess({"idevice_id", "-l"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, emu.udid() + "\n");
}

TEST(ToolFidelity, IdeviceinfoPrintsTheValues)
{
    EmulatorProcess emu;
    const auto result = RunProcess({"ideviceinfo"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* line : {"DeviceName: Corvane Test iPhone\n",
                             "ProductVersion: 14.8\n",
                             "ProductType: iPhone12,1\n",
                             "BasebandVersion: 3.00.00\n",
                             "ActivationState: Activated\n",
                             "UniqueDeviceID: 00008030-001A2D3C4E5F602E\n",
                             "BuildVersion: 18H17\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " missing in\n" << result.out;
    }
    EXPECT_NE(result.out.find("DevicePublicKey: "), std::string::npos);
}
} // namespace
