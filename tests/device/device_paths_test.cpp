// Entry paths of save archives as device paths.
#include "device/DevicePaths.h"

#include <gtest/gtest.h>

namespace {

// Each case pins the exact UTF-8 bytes that come out. An entry that is refused gives an empty
// string, not a shortened path.
TEST(DevicePathsTest, EntryPathsBecomeUtf8DevicePaths)
{
    struct Case
    {
        QString entry;
        std::string device;
    };
    // Slashes are normalised: "/Library//Preferences/game.plist" loses the leading one and one of
    // the doubled pair. Only a whole component equal to ".." is refused, so "..hidden" passes, and
    // a backslash is an ordinary character.
    const Case cases[] = {
        {QStringLiteral("Documents/save.dat"), "Documents/save.dat"},
        {QStringLiteral("Documents/存档/数据.bin"), "Documents/\xE5\xAD\x98\xE6\xA1\xA3/\xE6\x95\xB0\xE6\x8D\xAE.bin"},
        {QStringLiteral("/Library//Preferences/game.plist"), "Library/Preferences/game.plist"},
        {QStringLiteral("Documents/folder/"), "Documents/folder"},
        {QStringLiteral("Documents/..hidden"), "Documents/..hidden"},
        {QStringLiteral("back\\slash"), "back\\slash"},
        // Nothing a container may hold: refused with an empty path.
        {QString(), ""},
        {QStringLiteral("/"), ""},
        {QStringLiteral("../outside"), ""},
        {QStringLiteral("Documents/../../outside"), ""},
        {QStringLiteral("Documents/./x"), ""},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DevicePathFromEntry(c.entry), c.device) << c.entry.toStdString();
    }
}

} // namespace
