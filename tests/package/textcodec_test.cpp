#include "package/TextCodec.h"

#include <QStringDecoder>

#include <clocale>
#include <gtest/gtest.h>

namespace {

class TextCodecTest : public ::testing::Test
{
protected:
    // gtest calls this after a failed ASSERT too, so a test that stops early does not hand its
    // code page to the next.
    void TearDown() override { SetAnsiCodePage(QByteArray()); }
};

struct Utf8Case
{
    const char* name;
    // Goes through both overloads, so it must hold no zero byte: the zero-terminated form would
    // stop there.
    QByteArray bytes;
    bool accepted;
};

// The lead byte 0xD3 asks for one continuation byte (0x80 to 0xBF), but 0xCE follows, so detection
// fails at the second byte.
const QByteArray kGbkGameName("\xD3\xCE\xCF\xB7\xC3\xFB\xB3\xC6"); // 游戏名称 in GBK

TEST_F(TextCodecTest, IsUtf8FollowsTheSequenceRules)
{
    const Utf8Case cases[] = {
        {"empty", QByteArray(""), true},
        {"ascii", QByteArray("AreaMsg"), true},
        {"two-byte", QByteArray("\xC3\xA9"), true},
        {"three-byte", QByteArray("\xE6\xB8\xB8\xE6\x88\x8F"), true},
        {"stray continuation", QByteArray("a\x80"), false},
        {"two-byte cut at the end", QByteArray("a\xC3"), true},
        {"three-byte cut after one byte", QByteArray("a\xE6\xB8"), true},
        {"three-byte lead as last byte", QByteArray("a\xE6"), true},
        {"two-byte without continuation", QByteArray("\xC3\x41"), false},
        {"three-byte with a bad second byte", QByteArray("\xE6\x41\x80"), false},
        {"three-byte with a bad third byte", QByteArray("\xE6\x80\x41"), false},
        {"four-byte sequence", QByteArray("a\xF0\x9F\x98\x80"), false},
        {"0xFF", QByteArray("\xFF"), false},
        {"GBK text", kGbkGameName, false},
        {"overlong form is not looked for", QByteArray("\xC0\x80"), true},
        {"surrogate is not looked for", QByteArray("\xED\xA0\x80"), true},
        // The same rules after and across runs of eight ASCII bytes and more.
        {"stray continuation after a long ASCII run", QByteArray("0123456789abcdef\x80"), false},
        {"0xFF after a long ASCII run", QByteArray("0123456789abcdefg\xFF"), false},
        {"sequence across eight bytes",
         QByteArray("1234567\xC3\xA9"
                    "abcdefgh"),
         true},
        {"three-byte cut at the end of a long text", QByteArray("0123456789\xE6\xB8"), true},
        {"bad continuation after a long ASCII run", QByteArray("01234567\xE6\x41\x80"), false},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(IsUtf8(c.bytes.constData(), c.bytes.size()), c.accepted) << c.name;
        EXPECT_EQ(IsUtf8(c.bytes.constData()), c.accepted) << c.name << " (zero-terminated)";
    }
    // The zero-terminated form stops at the first zero byte.
    EXPECT_TRUE(IsUtf8(QByteArray("ok\0\xFF", 4).constData()));
    EXPECT_FALSE(IsUtf8(QByteArray("ok\0\xFF", 4).constData(), 4));
}

TEST_F(TextCodecTest, ToWideReadsUtf8AndFallsBackToTheLegacyCodePage)
{
    const QString name = QStringLiteral("游戏名称");
    EXPECT_EQ(ToWide(name.toUtf8().constData()), name);
    // Under the default code page (UTF-8 here) bytes that are not UTF-8 are read as GB18030, a superset of GBK.
    EXPECT_EQ(ToWide(kGbkGameName.constData()), name);
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    EXPECT_EQ(ToWide(kGbkGameName.constData()), name);
    EXPECT_EQ(ToWide(name.toUtf8().constData()), name);
    EXPECT_EQ(ToWide(nullptr), QString());
    EXPECT_EQ(ToWide("a\0b", 3), QString::fromUtf8("a\0b", 3));
}

TEST_F(TextCodecTest, FourByteUtf8IsReadFromTheCodePageInstead)
{
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    // The emoji takes four bytes, so IsUtf8 refuses the whole string and even the two Chinese
    // characters are decoded as GBK.
    const QByteArray bytes = QStringLiteral("a游戏😀b").toUtf8();
    const QString converted = ToWide(bytes.constData());
    EXPECT_NE(converted, QStringLiteral("a游戏😀b"));
    // ICU's GBK decoder, independent of iconv, reads the same bytes the same way.
    QStringDecoder gbk("GBK");
    ASSERT_TRUE(gbk.isValid());
    EXPECT_EQ(converted, QString(gbk(bytes)));
}

TEST_F(TextCodecTest, UnreadableBytesBecomeReplacementCharacters)
{
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    // Split in two because b is a hex digit and would join the escape \xFF before it.
    const QString text = ToWide("a\xFF\xFF"
                                "b\x81");
    EXPECT_TRUE(text.startsWith(u'a'));
    EXPECT_TRUE(text.contains(u'b'));
    EXPECT_TRUE(text.contains(QChar(0xFFFD)));
}

TEST_F(TextCodecTest, ToAnsiWritesTheCodePageWithQuestionMarksForTheUnmappable)
{
    const QString name = QStringLiteral("游戏名称");
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(AnsiCodePage(), QByteArray("UTF-8")); // the C locale counts as UTF-8
    EXPECT_EQ(ToAnsi(name), name.toUtf8());

    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    const QByteArray gbk = ToAnsi(name);
    EXPECT_EQ(gbk, kGbkGameName);
    EXPECT_EQ(gbk.constData()[gbk.size()], '\0');
    // The emoji is a surrogate pair, two QChars, yet gives one question mark.
    EXPECT_EQ(ToAnsi(QStringLiteral("a😀b")), QByteArray("a?b"));
    EXPECT_EQ(ToAnsi(QStringLiteral("a・b")), QByteArray("a?b"));
    EXPECT_EQ(ToWide(ToAnsi(QStringLiteral("存档/数据.bin")).constData()), QStringLiteral("存档/数据.bin"));
}

TEST_F(TextCodecTest, UnknownCodePageIsRefusedAndChangesNothing)
{
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    EXPECT_FALSE(SetAnsiCodePage("NO-SUCH-CHARSET"));
    EXPECT_EQ(AnsiCodePage(), QByteArray("GBK"));
    EXPECT_EQ(LegacyCodePage(), QByteArray("GBK"));
    ASSERT_TRUE(SetAnsiCodePage("UTF-8"));
    // UTF-8 cannot serve as its own fallback, so GB18030 takes that place.
    EXPECT_EQ(LegacyCodePage(), QByteArray("GB18030"));
}

} // namespace
