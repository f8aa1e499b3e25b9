// libimobiledevice's own command-line tools (Debian's libimobiledevice-utils) against the emulator.
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

using corvane::test::EmulatorProcess;
using corvane::test::RunProcess;

namespace {

TEST(ToolFidelity, IdeviceIdListsTheDevice)
{
    // The emulator has to be up before the tool starts and stay up until it ends.
    EmulatorProcess emu;
    const auto result = RunProcess({"idevice_id", "-l"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Comparing the whole output also shows that no second device is listed.
    EXPECT_EQ(result.out, emu.udid() + "\n");
}

TEST(ToolFidelity, IdeviceinfoPrintsTheValues)
{
    EmulatorProcess emu;
    const auto result = RunProcess({"ideviceinfo"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The newline at the end of each line pins the whole value: "14.8\n" would not match 14.8.1.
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

TEST(ToolFidelity, IdeviceinfoAsksForOneKeyAndADomain)
{
    EmulatorProcess emu;
    auto result = RunProcess({"ideviceinfo", "-k", "ProductVersion"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "14.8\n");
    // 68719476736 bytes are 64 GiB (64 × 2^30).
    result = RunProcess({"ideviceinfo", "-q", "com.apple.disk_usage", "-k", "TotalDiskCapacity"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "68719476736\n");
}

TEST(ToolFidelity, IdevicenameGetsAndSetsTheName)
{
    EmulatorProcess emu;
    auto result = RunProcess({"idevicename"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Corvane Test iPhone\n");
    result = RunProcess({"idevicename", "小明的 iPhone"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A new process asks again, so the name has to be kept by the device and not by the tool.
    result = RunProcess({"idevicename"});
    EXPECT_EQ(result.out, "小明的 iPhone\n");
    const auto devices = emu.listing("devices");
    ASSERT_EQ(devices.size(), 1u);
    // The emulator's own listing has to carry the same UTF-8 name; the space in front shows that
    // the name starts there.
    EXPECT_NE(devices[0].find(" 小明的 iPhone"), std::string::npos) << devices[0];
}

TEST(ToolFidelity, IdeviceinfoFailsOnAnUntrustedDeviceAsOnARealOne)
{
    EmulatorProcess emu;
    struct Case
    {
        std::vector<std::string> commands;
        const char* message;
    };
    const std::string udid = emu.udid();
    // State carries over from case to case on the one emulator: the third switches the passcode
    // on, and the fourth has to switch it off before it can trust and distrust.
    const Case cases[] = {
        {{"pending " + udid}, "Pairing dialog response pending (-19)"},
        {{"deny " + udid}, "User denied pairing (-18)"},
        {{"pending " + udid, "passcode " + udid + " on"}, "Password protected (-17)"},
        {{"passcode " + udid + " off", "trust " + udid, "distrust " + udid}, "Invalid HostID (-21)"},
    };
    for (const Case& c : cases) {
        for (const std::string& command : c.commands) {
            ASSERT_TRUE(emu.ok(command)) << command;
        }
        const auto result = RunProcess({"ideviceinfo"});
        // An exit status keeps the low 8 bits, so -1 arrives as 255.
        EXPECT_EQ(result.exitCode, 255) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("ProductVersion"), std::string::npos);
    }
    // Runs in the distrusted state the last case left. Both streams are searched, so it does not
    // matter which one the tool writes to.
    const auto validate = RunProcess({"idevicepair", "validate"});
    EXPECT_NE(validate.exitCode, 0);
    EXPECT_NE((validate.out + validate.err).find("is not paired with this host"), std::string::npos) << validate.out;
}

TEST(EmulatorProcessSupport, ACrashedEmulatorFailsTheTestAndNothingStays)
{
    std::filesystem::path root;
    // The emulator is destroyed at the end of the inner block, still inside the macro, so the
    // failure its destructor reports is caught here. The macro accepts exactly one non-fatal
    // failure containing the given text.
    EXPECT_NONFATAL_FAILURE(
        {
            EmulatorProcess emu;
            root = emu.root();
            ::kill(emu.pid(), SIGKILL);
        },
        "corvane-emulator");
    // Without this check an empty path would pass the next line, since it does not exist either.
    EXPECT_FALSE(root.empty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
