// No AFC path reaches outside the device's folder, whatever a client sends.
#include "AfcClient.h"
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using corvane::test::AfcClient;
using corvane::test::EmulatorProcess;

namespace {

TEST(Confinement, AfcPathsStayInsideTheirRoot)
{
    EmulatorProcess emu;
    const std::filesystem::path media = emu.mediaDir();
    ASSERT_FALSE(media.empty());
    // A secret beside the media area, and a link inside it that points out.
    {
        std::ofstream(media.parent_path() / "secret.txt") << "not for clients";
    }
    std::filesystem::create_symlink(media.parent_path(), media / "out-link");

    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    std::string data;
    for (const char* path : {"/../secret.txt",
                             "../secret.txt",
                             "/DCIM/../../secret.txt",
                             "/out-link/secret.txt",
                             "/../../../../../../device.plist"}) {
        EXPECT_NE(afc.readFile(path, data), AFC_E_SUCCESS) << path;
        EXPECT_EQ(data.find("not for clients"), std::string::npos) << path;
    }
    for (const char* path : {"/../escaped-dir", "/out-link/escaped-dir", "/../../../../../../../tmp/escaped-dir"}) {
        afc_make_directory(afc.get(), path);
    }
    // "/.." may stay at the root (as in a chroot) or be refused; either way nothing lands outside.
    afc.writeFile("/../escaped.txt", "x");
    EXPECT_NE(afc.writeFile("/out-link/escaped.txt", "x"), AFC_E_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(media.parent_path() / "escaped-dir"));
    EXPECT_FALSE(std::filesystem::exists(media.parent_path() / "escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped-dir"));
    EXPECT_TRUE(std::filesystem::exists(media.parent_path() / "secret.txt"));
    afc_remove_path_and_contents(afc.get(), "/out-link/..");
    EXPECT_TRUE(std::filesystem::exists(media.parent_path() / "secret.txt"));
    // Inside the root everything works.
    EXPECT_EQ(afc.writeFile("/DCIM/inside.txt", "fine"), AFC_E_SUCCESS);
    EXPECT_EQ(afc.readFile("/DCIM/inside.txt", data), AFC_E_SUCCESS);
    EXPECT_EQ(data, "fine");
    EXPECT_TRUE(std::filesystem::exists(media / "DCIM/inside.txt"));
}

TEST(Confinement, Afc2ReachesTheSystemRootButNotTheDeviceFolder)
{
    EmulatorProcess emu;
    {
        AfcClient afc(emu.udid(), "com.apple.afc2");
        EXPECT_EQ(afc.error(), LOCKDOWN_E_INVALID_SERVICE);
    }
    ASSERT_TRUE(emu.ok("jailbreak " + emu.udid() + " on"));
    AfcClient afc(emu.udid(), "com.apple.afc2");
    ASSERT_EQ(afc.error(), 0);
    EXPECT_EQ(afc.writeFile("/private/var/mobile/Media/DCIM/from-afc2.txt", "root"), AFC_E_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(emu.mediaDir() / "DCIM/from-afc2.txt"));
    std::string data;
    // The device's settings and key sit beside the system root, never inside what a client sees.
    for (const char* path : {"/../device.plist", "/../device-key.pem", "/private/../../device-key.pem"}) {
        EXPECT_NE(afc.readFile(path, data), AFC_E_SUCCESS) << path;
        EXPECT_EQ(data.find("PRIVATE KEY"), std::string::npos) << path;
    }
}

} // namespace
