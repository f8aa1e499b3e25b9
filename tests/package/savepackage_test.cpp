/*
 * Checks how a package is found and read inside a program file, using small copies put together
 * from an image, a start marker, a ZIP archive, an end marker and optional trailing bytes. The
 * first tests read such copies from memory and look at the entry table; the ConfigurationTest ones
 * write them to disk and load them into a CPackageHolder. Three failures are kept apart: no
 * package gives no table, an unreadable package an empty one, and an unusable AreaMsg a table
 * without a configuration. The last tests cover whole-file reading and writing and the test
 * program itself.
 */
#include "TestSupport.h"

#include "package/ByteSource.h"
#include "package/FileRoutines.h"
#include "package/SavePackage.h"
#include "package/TextCodec.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

using namespace testsupport;

namespace {

// Holds Chinese text on purpose, so that its UTF-8 and GBK forms differ and the encoding tests
// have something to tell apart.
const QByteArray kAreaMsg =
    QStringLiteral("{\"GAME\":{\"NAME\":\"游戏名称\",\"VERSION\":\"v1.0\",\"ICON\":\"icon.png\","
                   "\"MESSAGE\":\"说明\",\"TANHKS\":\"感谢\",\"CONTACT\":\"QQ\",\"URL\":{"
                   "\"TANHKS\":\"http://x/t\",\"MORE\":\"http://x/m\",\"RAIDERS\":\"http://"
                   "x/r\"}},\"ZIP\":\"com.example.game\",\"APPNUM\":\"42\"}")
        .toUtf8();

// The program image of a copy: holds the marker texts among its constants, as the real one does.
const QByteArray kImage = QByteArray("\x7F"
                                     "ELF image bytes <zip> constant <endzip> constant ",
                                     48);

// Builds a package with the entries kPackagePaths lists, in that order. The last entry is itself a
// ZIP, so an intact copy contains an inner archive with its own end record ahead of the outer one.
// Its name matches the ZIP member of kAreaMsg; other areaMsg values leave it unchanged.
QByteArray Package(const QByteArray& areaMsg = kAreaMsg)
{
    const QByteArray save = ZipOf({{QStringLiteral("Documents/"), ""}, {QStringLiteral("Documents/a.dat"), "a"}});
    return ZipOf({{QStringLiteral("AreaMsg"), areaMsg},
                  {QStringLiteral("icon.png"), "\x89PNG"},
                  {QStringLiteral("com.example.game"), save}});
}

// The layout of a copy: only the marker texts separate the parts and no length is stored, so a
// reader has to work out which markers are the real ones.
QByteArray Copy(const QByteArray& image, const QByteArray& package, const QByteArray& trailing = QByteArray())
{
    return image + "<zip>" + package + "<endzip>" + trailing;
}

// Takes ownership of the returned table; a null result stays null. The source ends with this
// function, and callers often pass a temporary copy, so the table must not depend on either when
// its entries are read later.
std::unique_ptr<CJson> Load(const QByteArray& copy)
{
    CMemorySource source(copy.constData(), copy.size());
    return std::unique_ptr<CJson>(LoadSavePackage(source));
}

// Returns the entry paths in table order, so comparisons with it check the order as well. The
// table must not be null.
QStringList PathsOf(const CJson* table)
{
    QStringList paths;
    for (int i = 0; i < table->GetChildCount(); ++i)
        paths << table->GetChild(i)->value;
    return paths;
}

const QStringList kPackagePaths = {
    QStringLiteral("AreaMsg"), QStringLiteral("icon.png"), QStringLiteral("com.example.game")};

// The text has 14 bytes with markers at offsets 2 and 9. The result is an offset from the start of
// the buffer, not from the start of the search: beginning at 3 gives 9, not 6.
TEST(SavePackage, FindMarker)
{
    const QByteArray text("ab<zip>cd<zip>");
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.constData());
    EXPECT_EQ(FindMarker(0, bytes, text.size(), "<zip>"), 2);
    EXPECT_EQ(FindMarker(3, bytes, text.size(), "<zip>"), 9);
    EXPECT_EQ(FindMarker(10, bytes, text.size(), "<zip>"), -1);
    // With 13 bytes the first marker, at 2 to 6, still fits. The second needs bytes 9 to 13, one
    // more than the limit allows, so the search from 3 finds nothing.
    EXPECT_EQ(FindMarker(0, bytes, 13, "<zip>"), 2) << "a match must lie wholly inside the buffer";
    EXPECT_EQ(FindMarker(3, bytes, 13, "<zip>"), -1);
    EXPECT_EQ(FindMarker(text.size(), bytes, text.size(), "<zip>"), -1);
    // A negative start is refused rather than treated as 0, which would have given 2.
    EXPECT_EQ(FindMarker(-1, bytes, text.size(), "<zip>"), -1);
}

// Only the surroundings and the content of the package vary; the table must list exactly the
// entries of the real one. The image already has a marker pair of its own in most cases, so taking
// the first pair in the file would fail.
TEST(SavePackage, LocatesThePackageWhateverSurroundsIt)
{
    const QByteArray package = Package();
    const QByteArray areaWithMarkers =
        QStringLiteral("{\"GAME\":{\"NAME\":\"<zip>名<endzip>\"},\"ZIP\":\"a.b\"}").toUtf8();
    struct Case
    {
        const char* name;
        QByteArray copy;
        QStringList paths;
    } cases[] = {
        {"after the image", Copy(kImage, package), kPackagePaths},
        {"bytes after the end marker", Copy(kImage, package, "trailing <zip> bytes <endzip> more"), kPackagePaths},
        {"a second package after the end marker",
         Copy(kImage, package, "<zip>" + Package("{}") + "<endzip>"),
         kPackagePaths},
        {"marker texts twice in the image",
         Copy(kImage + "<zip><zip> x <endzip><endzip>" + kImage, package),
         kPackagePaths},
        {"no marker text in the image", Copy("plain image", package), kPackagePaths},
        {"marker texts inside an entry",
         Copy(kImage, ZipOf({{QStringLiteral("AreaMsg"), areaWithMarkers}})),
         {QStringLiteral("AreaMsg")}},
        {"zip64 end record",
         Copy(kImage, ReadBytes(DataPath("zip64_end_record.zip"))),
         {QStringLiteral("AreaMsg"), QStringLiteral("Documents/"), QStringLiteral("Documents/z.dat")}},
    };
    for (const Case& c : cases) {
        auto table = Load(c.copy);
        ASSERT_NE(table, nullptr) << c.name;
        EXPECT_EQ(PathsOf(table.get()), c.paths) << c.name;
        // An entry with damaged content still appears in the table under its path, so matching
        // paths alone do not show that the package was cut at the right places.
        EXPECT_EQ(CountBrokenEntries(table.get()), 0) << c.name;
    }
    // A stored entry holding marker texts keeps all of its bytes.
    const QByteArray storedMarkers = "<endzip>" + package + "<endzip>";
    // The entry begins with an end marker and wraps a complete second archive. A reader that ended
    // the package at the first end marker, or settled on the inner archive, would not return these
    // bytes.
    auto table = Load(Copy(kImage, ZipOf({{QStringLiteral("AreaMsg"), storedMarkers}})));
    EXPECT_EQ(EntryBytes(table->GetChild(0)), storedMarkers);
}

// No table at all means that the file carries no package. The image's own marker pair counts as
// none, and an intact archive does not help when its end marker is absent or stands before the
// start marker.
TEST(SavePackage, MissingPackageGivesNoTable)
{
    const QByteArray package = Package();
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty file", QByteArray()},
        {"image only, with the constant markers", kImage},
        {"no markers at all", QByteArray("plain program bytes")},
        {"start marker without end marker", kImage + "<zip>" + package},
        {"end marker before the start marker", kImage + "<endzip>" + package + "<zip>"},
    };
    for (const auto& [name, copy] : cases)
        EXPECT_EQ(Load(copy), nullptr) << name;
}

// Here a package is present but cannot be read, which gives a table without entries instead of
// null. Callers therefore have to check the child count as well as the pointer.
TEST(SavePackage, UnreadablePackageGivesAnEmptyTableAndNoConfiguration)
{
    // A ZIP keeps its directory at the end, so half an archive has lost it. The end record of an
    // archive without a comment is 22 bytes long, so cutting 22 bytes removes just that record.
    const QByteArray package = Package();
    const std::pair<const char*, QByteArray> cases[] = {
        {"not a ZIP archive", Copy(kImage, "these bytes are no archive")},
        {"truncated archive", Copy(kImage, package.left(package.size() / 2))},
        {"archive without its end record", Copy(kImage, package.left(package.size() - 22))},
    };
    for (const auto& [name, copy] : cases) {
        auto table = Load(copy);
        ASSERT_NE(table, nullptr) << name;
        EXPECT_EQ(table->GetChildCount(), 0) << name;
        CPackageHolder host;
        // This overload takes a table that is already loaded. With release() the test gives up
        // ownership, so the table must not be touched through the unique_ptr afterwards.
        EXPECT_FALSE(LoadConfiguration(&host, table.release())) << name;
        EXPECT_EQ(host.m_pConfig, nullptr) << name;
    }
}

class ConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // The code page set by a test outlasts the fixture object. Tests here count on starting with
    // the default one, and TearDown also runs after a failed assertion, so the reset belongs here
    // and not at the end of a test.
    void TearDown() override { SetAnsiCodePage(QByteArray()); }

    // Writing under a name used before replaces that file, so a test that needs two copies side by
    // side passes different names. It uses EXPECT because a fatal assertion is not allowed in a
    // function that returns a value.
    QString WriteCopy(const QByteArray& copy, const char* name = "game")
    {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(WriteBytes(path, copy));
        return path;
    }

    // Takes AreaMsg bytes through a full copy on disk and returns the resulting configuration as
    // text. A failed load gives an empty string, so two failures would compare equal.
    QString ConfigText(const QByteArray& areaMsg)
    {
        CPackageHolder host;
        EXPECT_TRUE(LoadConfiguration(&host, WriteCopy(Copy(kImage, Package(areaMsg)))));
        return host.m_pConfig ? host.m_pConfig->ToString() : QString();
    }

    QTemporaryDir m_dir;
};

TEST_F(ConfigurationTest, LoadsPackageTableAndConfigurationFromACopy)
{
    CPackageHolder host;
    ASSERT_TRUE(LoadConfiguration(&host, WriteCopy(Copy(kImage, Package(), "trailing"))));
    ASSERT_NE(host.m_pPackage, nullptr);
    ASSERT_NE(host.m_pConfig, nullptr);
    EXPECT_EQ(PathsOf(host.m_pPackage), kPackagePaths);
    CJson* game = host.m_pConfig->FindChild(QStringLiteral("GAME"));
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->FindChild(QStringLiteral("NAME"))->value, QStringLiteral("游戏名称"));
    EXPECT_EQ(game->FindChild(QStringLiteral("URL"))->FindChild(QStringLiteral("RAIDERS"))->value,
              QStringLiteral("http://x/r"));
    EXPECT_EQ(host.m_pConfig->FindChild(QStringLiteral("ZIP"))->value, QStringLiteral("com.example.game"));
    // Nothing is unpacked beside the copy.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"game"});

    // Loading again replaces both trees.
    ASSERT_TRUE(LoadConfiguration(&host, WriteCopy(Copy(kImage, Package()), "second")));
    // A second load that added to the old table would give 6 entries. Pointers into the earlier
    // trees, such as game above, must not be used after such a load.
    EXPECT_EQ(host.m_pPackage->GetChildCount(), 3);
}

TEST_F(ConfigurationTest, GbkAndUtf8AreaMsgGiveTheSameConfiguration)
{
    const QByteArray gbk = QStringEncoder("GBK")(QString::fromUtf8(kAreaMsg));
    // Stops here when the Qt build offers no GBK codec, since the comparisons below would then say
    // nothing.
    ASSERT_FALSE(gbk.isEmpty());
    ASSERT_NE(gbk, kAreaMsg);
    const QString expected = ConfigText(kAreaMsg);
    // Makes sure the reference text is a real configuration before the others are measured against
    // it, as ConfigText returns an empty string on failure.
    EXPECT_TRUE(expected.contains(QStringLiteral("游戏名称")));
    // No code page has been set yet. GB18030 extends GBK, so GBK bytes decode to the same
    // characters.
    EXPECT_EQ(ConfigText(gbk), expected) << "default code page (GB18030 for bytes that are not UTF-8)";
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    EXPECT_EQ(ConfigText(gbk), expected);
    // With GBK set, UTF-8 text is still recognised as UTF-8; the code page serves only for bytes
    // not accepted as such.
    EXPECT_EQ(ConfigText(kAreaMsg), expected);
    // A byte order mark in front of UTF-8 text changes nothing.
    EXPECT_EQ(ConfigText("\xEF\xBB\xBF" + kAreaMsg), expected);
}

TEST_F(ConfigurationTest, FourByteUtf8AreaMsgIsReadFromTheCodePage)
{
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    // The emoji takes four bytes in UTF-8, the two characters before it three each. Text with a
    // four-byte sequence is not taken for UTF-8, so these 10 bytes are read as five two-byte GBK
    // characters. Three-byte text is still read as UTF-8 under the same code page.
    const QByteArray name = QStringLiteral("游戏😀").toUtf8();
    CPackageHolder host;
    ASSERT_TRUE(
        LoadConfiguration(&host, WriteCopy(Copy(kImage, Package("{\"NAME\":\"" + name + "\",\"ZIP\":\"a.b\"}")))));
    const CJson* node = host.m_pConfig->FindChild(QStringLiteral("NAME"));
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->value, QStringLiteral("游戏😀"));
    EXPECT_EQ(node->value, QString(QStringDecoder("GBK")(name)));
}

// Goes from no package to a damaged one and checks what the holder keeps each time: nothing when
// no package was found, but the table when only the AreaMsg entry is missing or broken.
TEST_F(ConfigurationTest, RefusesCopiesWithoutAUsableAreaMsg)
{
    CPackageHolder noPackage;
    EXPECT_FALSE(LoadConfiguration(&noPackage, WriteCopy(kImage, "bare")));
    EXPECT_EQ(noPackage.m_pPackage, nullptr);
    EXPECT_EQ(noPackage.m_pConfig, nullptr);

    CPackageHolder missingFile;
    EXPECT_FALSE(LoadConfiguration(&missingFile, m_dir.filePath(QStringLiteral("no-such-file"))));
    EXPECT_EQ(missingFile.m_pPackage, nullptr);

    CPackageHolder noAreaMsg;
    EXPECT_FALSE(LoadConfiguration(&noAreaMsg, WriteCopy(Copy(kImage, ZipOf({{QStringLiteral("x"), "1"}})), "x")));
    ASSERT_NE(noAreaMsg.m_pPackage, nullptr) << "the package table stays set";
    EXPECT_EQ(noAreaMsg.m_pPackage->GetChildCount(), 1);
    EXPECT_EQ(noAreaMsg.m_pConfig, nullptr);

    // A damaged AreaMsg entry is no configuration.
    QByteArray package = ZipOf({{QStringLiteral("AreaMsg"), QByteArray("{\"ZIP\":\"a.b\"}").repeated(50)}});
    // The first match is the name in the entry's local header, which precedes the directory; its 7
    // characters are skipped to reach the data. XOR with a nonzero value is certain to change the
    // byte, while the directory stays intact, so the entry is still listed but its content fails
    // the check.
    const qsizetype data = package.indexOf("AreaMsg") + 7;
    package[data + 5] = static_cast<char>(package[data + 5] ^ 0x33);
    CPackageHolder damaged;
    EXPECT_FALSE(LoadConfiguration(&damaged, WriteCopy(Copy(kImage, package), "damaged")));
    ASSERT_NE(damaged.m_pPackage, nullptr);
    EXPECT_TRUE(IsBrokenEntry(damaged.m_pPackage->GetChild(0)));

    // The copy is a good one, so the null holder alone causes the refusal.
    EXPECT_FALSE(LoadConfiguration(nullptr, WriteCopy(Copy(kImage, Package()), "null-host")));
}

// The parser is lenient: success means only that an AreaMsg was read, not that it holds any
// member. Code that goes on to use GAME has to check for null first.
TEST_F(ConfigurationTest, AreaMsgThatIsNotJsonStillGivesAConfiguration)
{
    CPackageHolder host;
    EXPECT_TRUE(LoadConfiguration(&host, WriteCopy(Copy(kImage, Package("this is not JSON {")))));
    EXPECT_NE(host.m_pConfig, nullptr);
    EXPECT_EQ(host.m_pConfig->FindChild(QStringLiteral("GAME")), nullptr);
}

TEST(FileRoutines, ReadAndWriteWholeFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("数据.bin"));
    // The zero byte and 0xFF show that content is handled by length and not as text; the explicit
    // 4 keeps the bytes after the zero.
    const QByteArray bytes("a\0b\xFF", 4);
    ASSERT_TRUE(WriteWholeFile(path, bytes.constData(), bytes.size()));
    ASSERT_TRUE(WriteWholeFile(path, bytes.constData(), bytes.size())) << "an existing file is replaced";
    unsigned char* buffer = nullptr;
    ASSERT_EQ(ReadWholeFile(path, buffer), 4);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer), 4), bytes);
    // The buffer has one byte more than the returned length, a terminating zero. That is why the
    // size passed when freeing is 5 and not 4.
    EXPECT_EQ(buffer[4], 0);
    FreeFileBuffer(buffer, 5);
    EXPECT_EQ(buffer, nullptr);

    // A missing file gives -1, which sets it apart from an empty one, and leaves no buffer to
    // free.
    EXPECT_EQ(ReadWholeFile(dir.filePath(QStringLiteral("missing")), buffer), -1);
    EXPECT_EQ(buffer, nullptr);
    // Missing parent folders are not created, and a path that is a folder cannot be written as a
    // file.
    EXPECT_FALSE(WriteWholeFile(dir.filePath(QStringLiteral("no/such/folder")), "x", 1));
    EXPECT_FALSE(WriteWholeFile(dir.path(), "x", 1));

    // The trailing slash lets callers append a file name directly.
    EXPECT_TRUE(ExeDirectory().endsWith(u'/'));
    EXPECT_TRUE(ExePath().startsWith(ExeDirectory()));
    EXPECT_EQ(ExePath(), QCoreApplication::applicationFilePath());
}

TEST(FileRoutines, ThisTestProgramCarriesNoPackage)
{
    // The test binary holds the marker texts among its constants (more than once) but no appended package.
    std::unique_ptr<CJson> table(LoadSavePackage());
    // Which result comes out depends on how the marker constants happen to lie in the built
    // program, so both are accepted. Either way there is no AreaMsg, and loading a configuration
    // must fail.
    EXPECT_TRUE(table == nullptr || table->GetChildCount() == 0);
    CPackageHolder host;
    EXPECT_FALSE(LoadConfiguration(&host));
}

} // namespace
