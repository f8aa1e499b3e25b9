// The envelope's Base64 codec: the line-width rule, padding, where CR and LF are skipped, characters outside
// the alphabet, cut-off groups, and the text conversions around it.
#include "net/Base64.h"
#include "package/TextCodec.h"
#include "tests/net/QtPrinters.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& bytes, int lineWidth)
{
    const int count = static_cast<int>(bytes.size());
    std::vector<char> out(static_cast<size_t>(CBase64::EncodedCapacity(count, lineWidth)), '#');
    const int written =
        CBase64::EncodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), count, out.data(), lineWidth);
    EXPECT_LT(static_cast<size_t>(written), out.size());
    EXPECT_EQ(out[static_cast<size_t>(written)], '\0');
    // Nothing after the terminating zero is written.
    EXPECT_EQ(std::count(out.begin() + written + 1, out.end(), '#'), static_cast<long>(out.size()) - written - 1);
    return std::string(out.data(), static_cast<size_t>(written));
}

std::string decode(const std::string& chars)
{
    const int count = static_cast<int>(chars.size());
    std::vector<unsigned char> out(static_cast<size_t>(CBase64::DecodedCapacity(count)), 0xAA);
    const int written = CBase64::DecodeBytes(chars.data(), count, out.data());
    EXPECT_LT(static_cast<size_t>(written), out.size());
    EXPECT_EQ(out[static_cast<size_t>(written)], 0);
    // Nothing after the terminating zero is written.
    EXPECT_EQ(std::count(out.begin() + written + 1, out.end(), 0xAA), static_cast<long>(out.size()) - written - 1);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written));
}

TEST(Base64, EncodeBytesTable)
{
    struct Case
    {
        std::string bytes;
        int lineWidth;
        std::string expected;
    };
    const Case cases[] = {
        {"", 100, ""},
        {"f", 100, "Zg=="},
        {"fo", 100, "Zm8="},
        {"foo", 100, "Zm9v"},
        {"foob", 100, "Zm9vYg=="},
        {"fooba", 100, "Zm9vYmE="},
        {"foobar", 100, "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), 100, "AP/+"},
        // Three bytes make a line of 4 characters: a break follows when 4 > width - 4, i.e. width below 8.
        {"foo", 7, "Zm9v\r\n"},
        {"foo", 8, "Zm9v"},
        {"foo", 0, "Zm9v\r\n"},
        {"foo", -5, "Zm9v\r\n"},
        // The break check follows complete groups only, the last complete one included.
        {"foobar", 8, "Zm9vYmFy\r\n"},
        {"foobar", 12, "Zm9vYmFy"},
        {"foobarf", 8, "Zm9vYmFy\r\nZg=="},
        {"foobarfoobar", 9, "Zm9vYmFy\r\nZm9vYmFy\r\n"},
        {"foobarfo", 4, "Zm9v\r\nYmFy\r\nZm8="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.bytes, c.lineWidth), c.expected) << "bytes \"" << c.bytes << "\" width " << c.lineWidth;
}

TEST(Base64, DecodeBytesTable)
{
    struct Case
    {
        std::string chars;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"AP/+", std::string("\0\xff\xfe", 3)},
        // CR and LF are skipped where a group begins...
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"\r\n\nZm9v\n\rYmFy", "foobar"},
        // ...but inside a group they are characters of value 0: "Zm\n9" gives f ` =, then "v" alone one byte.
        {"Zm\n9v", std::string("f`=\xbc", 4)},
        // Characters outside the alphabet count as 0, so does "=" in the first two positions.
        {"!!!!", std::string(3, '\0')},
        {"====", std::string(1, '\0')},
        {"=Q==", std::string(1, '\x01')},
        {"=QAA", std::string("\x01\0\0", 3)},
        {"Zm9v=m9v", std::string("foo\x02oo", 6)},
        {"Zm9v*A==", std::string("foo\x00", 4)},
        // "=" in the third position ends the group after one byte, whatever the fourth is.
        {"Zm=v", "f"},
        // A group cut short by the end reads as padded.
        {"Zm9", "fo"},
        {"Zm", "f"},
        {"Z", "d"},
        {"Zm9vY", "foo`"},
    };
    for (const Case& c : cases) {
        const std::string got = decode(c.chars);
        EXPECT_EQ(QByteArray::fromStdString(got).toHex(), QByteArray::fromStdString(c.expected).toHex())
            << "chars \"" << c.chars << "\"";
    }
}

TEST(Base64, RoundTripOfEveryLengthAndWidth)
{
    std::string bytes;
    for (int length = 0; length < 40; ++length) {
        for (int width : {-1, 0, 4, 7, 8, 9, 12, 76, 2 * length}) {
            const std::string text = encode(bytes, width);
            EXPECT_EQ(decode(text), bytes) << "length " << length << " width " << width;
            EXPECT_EQ(QByteArray::fromStdString(text).replace("\r\n", ""), QByteArray::fromStdString(bytes).toBase64());
        }
        bytes.push_back(static_cast<char>(length * 37 + 11));
    }
}

TEST(Base64, TextsGoThroughTheAnsiCodePage)
{
    // EncodeText uses a width of twice the byte count: a 3-byte text ends in CR LF, longer ones have no break.
    EXPECT_EQ(CBase64::EncodeText(QStringLiteral("abc")), QStringLiteral("YWJj\r\n"));
    EXPECT_EQ(CBase64::EncodeText(QStringLiteral("abcd")), QStringLiteral("YWJjZA=="));
    EXPECT_EQ(CBase64::EncodeText(QString()), QString());
    const QString request = QStringLiteral("{\"SoftID\":1234}");
    EXPECT_EQ(CBase64::EncodeText(request), QString::fromLatin1(request.toUtf8().toBase64()));

    // Decoded bytes that are UTF-8 read as UTF-8; others from the code page (GB18030 under a UTF-8 one).
    const QString game = QStringLiteral("游戏名称");
    EXPECT_EQ(CBase64::DecodeText(QString::fromLatin1(game.toUtf8().toBase64())), game);
    const QString gbkBase64 = QString::fromLatin1(QByteArray::fromHex("d3cecfb7c3fbb3c6").toBase64()); // GBK bytes
    EXPECT_EQ(CBase64::DecodeText(gbkBase64), game);
    // Decoding stops at the first zero byte, and empty input gives empty text.
    EXPECT_EQ(CBase64::DecodeText(QString::fromLatin1(QByteArray("ab\0cd", 5).toBase64())), QStringLiteral("ab"));
    EXPECT_EQ(CBase64::DecodeText(QString()), QString());

    // Under a GBK code page the request's bytes are GBK, and characters GBK lacks become "?".
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    EXPECT_EQ(CBase64::EncodeText(game), gbkBase64);
    EXPECT_EQ(CBase64::EncodeText(QStringLiteral("a😀b")), QStringLiteral("YT9i\r\n"));
    EXPECT_EQ(CBase64::DecodeText(CBase64::EncodeText(game)), game);
    SetAnsiCodePage(QByteArray());
}

} // namespace
