// Reply handling without a network: body text decoding, envelope unwrapping, the replacement rules, link
// checks, line-break unescaping and the service address.
#include "net/HttpClient.h"
#include "net/InfoRefresh.h"
#include "package/SavePackage.h"
#include "tests/net/QtPrinters.h"
#include "json/CJson.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Starting configuration for the InfoReply tests. Its "packaged" texts differ from the replies'
// texts, so a replaced value can be told from a kept one. TANHKS occurs twice, as a text under
// GAME and as a link under GAME/URL, so a check has to give the full path.
const QByteArray kAreaMsg =
    "{\"GAME\":{\"NAME\":\"Game\",\"VERSION\":\"1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"packaged description\","
    "\"TANHKS\":\"packaged credits\",\"CONTACT\":\"packaged contact\",\"URL\":{\"TANHKS\":\"http://credits.example/\","
    "\"MORE\":\"http://more.example/\",\"RAIDERS\":\"http://raiders.example/\"}},\"ZIP\":\"com.example.game\","
    "\"APPNUM\":1234}";

std::unique_ptr<CJson> parse(const QString& text)
{
    auto json = std::make_unique<CJson>();
    json->Parse(text);
    return json;
}

// Follows the path one key at a time; once a key is not found, node stays null to the end of the
// loop. The "<missing>" result keeps an absent node apart from one whose value is empty, a
// difference the replacement checks rely on.
QString value(CJson* config, std::initializer_list<const char*> path)
{
    CJson* node = config;
    for (const char* key : path)
        node = node ? node->FindChild(QLatin1String(key)) : nullptr;
    return node ? node->GetValue() : QStringLiteral("<missing>");
}

TEST(ReplyText, CrDroppedAndPiecesDecodedApart)
{
    const QByteArray e = "\xc3\xa9"; // é in UTF-8
    const QString broken = QString(2, QChar::ReplacementCharacter);
    struct Case
    {
        QByteArray body;
        QString expected;
    };
    // Lengths count bytes before decoding, and é takes two. After 2045 x the first byte of é is
    // byte 2046 and closes the piece, so each half becomes its own U+FFFD. After 2044 x the first
    // é fills bytes 2045 and 2046, and the second starts the next piece whole.
    const Case cases[] = {
        {"", ""},
        {"a\r\nb\rc\n\r", "a\nbc\n"},
        {"\r\r\r", ""},
        {"line\n" + e + "\n", "line\n\u00e9\n"},
        // A piece ends after 2046 bytes: a character across that boundary decodes as two broken halves...
        {QByteArray(2045, 'x') + e, QString(2045, u'x') + broken},
        // ...one that ends on it, or one after a LF that started a new piece, stays whole.
        {QByteArray(2044, 'x') + e + e, QString(2044, u'x') + QStringLiteral("\u00e9\u00e9")},
        {QByteArray(2000, 'x') + "\n" + QByteArray(45, 'y') + e,
         QString(2000, u'x') + u'\n' + QString(45, u'y') + QStringLiteral("\u00e9")},
        // CR bytes do not count towards a piece.
        {QByteArray(2044, 'x') + "\r\r" + e, QString(2044, u'x') + QStringLiteral("\u00e9")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadReplyText(c.body), c.expected) << "body of " << c.body.size() << " bytes";
}

TEST(EnvelopeReply, FirstCharacterDroppedRestParsed)
{
    const QByteArray json = "{\"Code\":\"1\",\"Data\":{\"HelpUrl\":\"http://h.example/\"}}";
    // 'x' and '0' are Base64 digits while '{' and '=' are not, so the first character must go by
    // position, whatever it is.
    for (const char prefix : {'x', '0', '{', '='}) {
        std::unique_ptr<CJson> reply(ParseEnvelopeReply(QLatin1Char(prefix) + QString::fromLatin1(json.toBase64())));
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(value(reply.get(), {"Code"}), QStringLiteral("1")) << prefix;
        EXPECT_EQ(value(reply.get(), {"Data", "HelpUrl"}), QStringLiteral("http://h.example/"));
    }
    // Without the prefix the Base64 text is cut and the document holds no Code; empty and one-character
    // replies give an empty document.
    for (const QString& reply : {QString::fromLatin1(json.toBase64()), QString(), QStringLiteral("x")}) {
        // The JSON encodes to text starting with "eyJ". Losing the e shifts the 6-bit groups: y
        // (110010) and J (001001) now yield the byte 0xC8 instead of '{'. The caller still gets a
        // document to delete, not null, and notices the bad reply by the absent Code.
        std::unique_ptr<CJson> document(ParseEnvelopeReply(reply));
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->FindChild(QStringLiteral("Code")), nullptr) << reply.toStdString();
    }
}

TEST(InfoReply, CodeMustBeExactlyOne)
{
    struct Case
    {
        const char* code; // JSON text of the member's value, or null for no member
        bool accepted;
    };
    // The string "1" and the number 1 both pass, but the text has to match exactly: trimming would
    // let " 1" through, and converting to a number would let "01" through.
    const Case cases[] = {
        {"\"1\"", true},
        {"1", true},
        {"\"01\"", false},
        {"\" 1\"", false},
        {"\"1 \"", false},
        {"\"2\"", false},
        {"\"\"", false},
        {"true", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh configuration, because an accepted reply overwrites MESSAGE and
        // the next rejected case would then not find the packaged text.
        std::unique_ptr<CJson> config(ParseAreaMsg(kAreaMsg.constData(), kAreaMsg.size()));
        ASSERT_NE(config, nullptr);
        // The case text goes in with its own quotes, giving {"Code":"01","Data":...}. For null the
        // comma disappears along with the member, so the reply remains valid JSON.
        const QString code = c.code ? QStringLiteral("\"Code\":%1,").arg(QLatin1String(c.code)) : QString();
        const auto reply = parse(QStringLiteral("{%1\"Data\":{\"SaveDesc\":\"new\"}}").arg(code));
        EXPECT_EQ(ApplyInfoReply(config.get(), reply.get()), c.accepted) << (c.code ? c.code : "(none)");
        // Checks the effect as well as the result: a refused reply must leave the configuration
        // untouched even though it carries a usable "Data".
        EXPECT_EQ(value(config.get(), {"GAME", "MESSAGE"}),
                  c.accepted ? QStringLiteral("new") : QStringLiteral("packaged description"));
    }
}

TEST(InfoReply, ReplacementsLinksAndMissingNodes)
{
    // All calls down to the full reply work on this one configuration, so the first MESSAGE check
    // also proves that none of the earlier calls changed it.
    std::unique_ptr<CJson> config(ParseAreaMsg(kAreaMsg.constData(), kAreaMsg.size()));
    ASSERT_NE(config, nullptr);
    // "Code" 1 without "Data": nothing changes and no second fill.
    EXPECT_FALSE(ApplyInfoReply(config.get(), parse(QStringLiteral("{\"Code\":\"1\"}")).get()));
    EXPECT_FALSE(ApplyInfoReply(nullptr, parse(QStringLiteral("{\"Code\":\"1\",\"Data\":{}}")).get()));
    EXPECT_FALSE(ApplyInfoReply(config.get(), nullptr));
    // An empty "Data" changes nothing but still asks for the second fill.
    EXPECT_TRUE(ApplyInfoReply(config.get(), parse(QStringLiteral("{\"Code\":\"1\",\"Data\":{}}")).get()));
    EXPECT_EQ(value(config.get(), {"GAME", "MESSAGE"}), QStringLiteral("packaged description"));

    // Texts and links follow different rules. An empty SaveDesc still replaces MESSAGE, while a
    // link replaces only if it passes as a web link, so the javascript: and empty ones leave the
    // packaged addresses in place. The line break is written as backslash sequences in the JSON
    // and must reach CONTACT as a real CR and LF.
    const auto reply = parse(QStringLiteral("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"\",\"BottomDesc\":\"a\\r\\nb\","
                                            "\"StrategyProvider\":\"who\",\"StrategyUrl\":\"javascript:alert(1)\","
                                            "\"HelpUrl\":\"HTTPS://Mirror.example/saves\",\"IndexUrl\":\"\"}}"));
    EXPECT_TRUE(ApplyInfoReply(config.get(), reply.get()));
    EXPECT_EQ(value(config.get(), {"GAME", "MESSAGE"}), QString());
    EXPECT_EQ(value(config.get(), {"GAME", "CONTACT"}), QStringLiteral("a\r\nb"));
    EXPECT_EQ(value(config.get(), {"GAME", "TANHKS"}), QStringLiteral("who"));
    EXPECT_EQ(value(config.get(), {"GAME", "URL", "TANHKS"}), QStringLiteral("http://credits.example/"));
    // The link is stored as received: the scheme is matched without regard to case, but its
    // capitals are not normalised.
    EXPECT_EQ(value(config.get(), {"GAME", "URL", "MORE"}), QStringLiteral("HTTPS://Mirror.example/saves"));
    EXPECT_EQ(value(config.get(), {"GAME", "URL", "RAIDERS"}), QStringLiteral("http://raiders.example/"));

    // A configuration without "URL" (or without "GAME") skips those replacements and nothing is added.
    const QByteArray bare = "{\"GAME\":{\"MESSAGE\":\"m\"},\"APPNUM\":1}";
    std::unique_ptr<CJson> partial(ParseAreaMsg(bare.constData(), bare.size()));
    // Comparing the whole serialised document, not single values, also catches a CONTACT or URL
    // node that was wrongly added.
    const QString partialBefore = partial->ToString();
    const auto all = parse(QStringLiteral("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\",\"BottomDesc\":\"c\","
                                          "\"HelpUrl\":\"http://h.example/\"}}"));
    EXPECT_TRUE(ApplyInfoReply(partial.get(), all.get()));
    // The quotes in the pattern limit the replacement to the value "m". The copy is needed because
    // replace() edits the string in place.
    EXPECT_EQ(partial->ToString(), QString(partialBefore).replace(QStringLiteral("\"m\""), QStringLiteral("\"n\"")));
    // 12 is the length of the JSON text without its terminating zero.
    std::unique_ptr<CJson> noGame(ParseAreaMsg("{\"APPNUM\":1}", 12));
    const QString noGameBefore = noGame->ToString();
    // The result says that the reply was accepted, not that something changed: it is true here
    // although there is no node to replace.
    EXPECT_TRUE(ApplyInfoReply(noGame.get(), all.get()));
    EXPECT_EQ(noGame->ToString(), noGameBefore);
}

TEST(InfoReply, OnlyWebLinksCount)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"http://a.example/x?y=1#z", true},
        {"https://a.example", true},
        {"HTTP://A.EXAMPLE:8080/", true},
        {"http://127.0.0.1/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://a.example/", false},
        {"mailto:a@b.example", false},
        {"//a.example/x", false},
        {"http:///x", false},
        {"http://", false},
        {"a.example", false},
        {"", false},
        {" http://a.example/", false},
        {"http://a.example/\r\nx", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsWebLink(QString::fromUtf8(c.text)), c.accepted) << c.text;
}

TEST(InfoReply, UnescapeLineBreaks)
{
    struct Case
    {
        QString text;
        QString expected;
    };
    // The C++ literals double each backslash, so "a\\r\\nb" is the six characters a, \, r, \, n,
    // b. In the sixth case the match starts at the second backslash and the first is kept; in the
    // last an extra backslash splits the sequence, so nothing matches.
    const Case cases[] = {
        {"", ""},
        {"a\\r\\nb", "a\r\nb"},
        {"\\r\\n\\r\\n", "\r\n\r\n"},
        {"a\r\nb", "a\r\nb"},     // a real CR LF stays
        {"a\\nb\\r", "a\\nb\\r"}, // only the four-character sequence
        {"\\\\r\\n", "\\\r\n"},   // backslash before it stays
        {"\\r\\\\n", "\\r\\\\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnescapeLineBreaks(c.text), c.expected) << c.text.toStdString();
}

TEST(InfoService, UrlFromAddressAndEnvironment)
{
    // The path is appended after removing trailing slashes, even several, so the result has
    // exactly one slash before "gact". A blank address gives an empty URL instead of a bare path.
    EXPECT_EQ(InfoServiceUrl(QStringLiteral("http://info.example:8080")),
              QStringLiteral("http://info.example:8080/gact/223"));
    EXPECT_EQ(InfoServiceUrl(QStringLiteral("https://info.example//")),
              QStringLiteral("https://info.example/gact/223"));
    EXPECT_EQ(InfoServiceUrl(QString()), QString());
    EXPECT_EQ(InfoServiceUrl(QStringLiteral("  ")), QString());

    // The variable is read on each call, not cached, so the values set one after another here take
    // effect within one process.
    ASSERT_EQ(::setenv("CORVANE_INFO_URL", "http://127.0.0.1:9", 1), 0);
    EXPECT_EQ(InfoServiceUrl(), QStringLiteral("http://127.0.0.1:9/gact/223"));
    // Set but empty turns the service off, whatever the build says.
    ASSERT_EQ(::setenv("CORVANE_INFO_URL", "", 1), 0);
    EXPECT_EQ(InfoServiceUrl(), QString());
    ::unsetenv("CORVANE_INFO_URL");
    // With the variable gone, the built-in default applies. The expected side passes that default
    // through the same function, so the check holds for whatever address the build was given.
    EXPECT_EQ(InfoServiceUrl(), InfoServiceUrl(QStringLiteral(CORVANE_INFO_URL_DEFAULT)));
}

} // namespace
