// Separator masking: which segments are masked, and the switch to unmasking.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase
{
    const char16_t* text;
    const char16_t* expected;
};

class ToggleSeparatorMasks : public ::testing::TestWithParam<MaskCase>
{};

TEST_P(ToggleSeparatorMasks, MasksOrUnmasks)
{
    const MaskCase& c = GetParam();
    EXPECT_EQ(CJson::ToggleSeparatorMasks(QString::fromUtf16(c.text)), QString::fromUtf16(c.expected));
}

// C stands for the comma mask, K for the colon mask in the comments.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ToggleSeparatorMasks,
    ::testing::Values(MaskCase{u"", u""},
                      MaskCase{u"\"a\":1,\"b\":2", u"\"a\":1,\"b\":2"},           // nothing bracketed
                      MaskCase{u"x{a,b:c}y", u"x{at%2Cm%2Cpbt%3Am%3Apc}y"},       // x{aCbKc}y
                      MaskCase{u"{a,[b,c]}", u"{at%2Cm%2Cp[bt%2Cm%2Cpc]}"},       // every depth at once
                      MaskCase{u"{a}{b,c}", u"{a}{bt%2Cm%2Cpc}"},                 // one segment after another
                      MaskCase{u"x[a,b]", u"x[at%2Cm%2Cpb]"},                     // "[" after the start
                      MaskCase{u"[a,b]", u"[a,b]"},                               // "[" at the start is passed over
                      MaskCase{u"[a,{b,c}]", u"[a,{bt%2Cm%2Cpc}]"},               // ... in favour of the first "{"
                      MaskCase{u"[a,[b,c]]", u"[a,[b,c]]"},                       // ... even with another "[" before it
                      MaskCase{u"x[a{b,c]d}", u"x[a{bt%2Cm%2Cpc]d}"},             // only "[" and "]" are counted
                      MaskCase{u"x[a,b", u"x[a,b"},                               // unclosed "[": empty segment
                      MaskCase{u"x[a,{b,c}", u"x[a,{bt%2Cm%2Cpc}"},               // ... then passed over
                      MaskCase{u"x{a,{b}", u"x{a,{b}"},                           // unclosed "{": masking stops there
                      MaskCase{u"{a,b}x{c,d", u"{at%2Cm%2Cpb}x{c,d"},             // ... after the segments before it
                      MaskCase{u"\"s\":\"p{q,r}\"", u"\"s\":\"p{qt%2Cm%2Cpr}\""}, // quotes are not looked at
                      MaskCase{u"a t%2Cm%2Cp b{c,d}", u"a , b{c,d}"},             // a mask in the text: unmask instead
                      MaskCase{u"{at%2Cm%2Cpbt%3Am%3Apc}", u"{a,b:c}"},
                      MaskCase{u"t%3Am%3Apt%2Cm%2Cp", u":,"}));

TEST(ToggleSeparatorMasksPair, UnmaskingRestoresTheMaskedText)
{
    const QString texts[] = {
        QStringLiteral("\"a\":{\"b\":1,\"c\":[{\"d\":2,\"e\":\"x\"},{\"d\":3,\"e\":\"y\"}]},\"f\":[1,2]"),
        QStringLiteral("x[a{b,c]d}"),
        QStringLiteral("{\"存档\":\"名称,一\"}"),
    };
    for (const QString& text : texts) {
        const QString masked = CJson::ToggleSeparatorMasks(text);
        EXPECT_NE(masked, text);
        EXPECT_EQ(CJson::ToggleSeparatorMasks(masked), text);
    }
}

TEST(ToggleSeparatorMasksPair, LongTextsWithManyUnclosedBracketsStayLinear)
{
    // Every "[" here opens a segment that never closes; each is chosen once and then passed over.
    QString text;
    for (int i = 0; i < 100000; ++i) {
        text += QStringLiteral("x[{a,b}");
    }
    const QString masked = CJson::ToggleSeparatorMasks(text);
    EXPECT_EQ(masked.count(QStringLiteral("t%2Cm%2Cp")), 100000);
    EXPECT_FALSE(masked.contains(u','));
}

} // namespace
