// Property-list objects of the libimobiledevice binding: reference counting, dictionaries, strings and the XML
// property-list form.
#include "compat/PlistCompat.h"
#include "device/AppleApi.h"
#include "device/imd/ImdTesting.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the property-list half of the entry-point table, with no device involved. The tests
// call through the table that Api returns, make strings with Str and read them back with Text,
// while XmlOf turns libplist trees into text that can be compared. The fixture counts the
// binding's live objects before and after each test, so a test has to release every object it
// creates. Constant strings are not released for good by anyone, so the check holds only while the
// live count leaves them out. The last test also changes the process-wide table and resets it when
// done.
const AppleApi& Api()
{
    return LibimobiledeviceAppleApi();
}

// Returns a new reference that the caller releases, or null when text is not valid UTF-8; the
// UTF-8 test below relies on that null.
AppleObject* Str(const char* text)
{
    return Api().CFStringCreateWithCString(nullptr, text, kAppleEncodingUtf8);
}

// Null and objects of another type give a marker text, so a failed lookup shows up as a readable
// mismatch in the caller's comparison. The string is borrowed: no reference is taken or dropped.
std::string Text(AppleObject* string)
{
    if (string == nullptr || Api().CFGetTypeID(string) != Api().CFStringGetTypeID()) {
        return "<not a string>";
    }
    // The length is in UTF-16 units, and one unit needs at most 3 bytes in UTF-8 (a surrogate pair
    // is 2 units and 4 bytes). For 我的iPhone that is 8 * 3 + 1 = 25 bytes, where 12 and the
    // terminator are used.
    std::vector<char> buffer(static_cast<std::size_t>(Api().CFStringGetLength(string)) * 3 + 1);
    EXPECT_TRUE(
        Api().CFStringGetCString(string, buffer.data(), static_cast<AppleIndex>(buffer.size()), kAppleEncodingUtf8));
    return buffer.data();
}

// Gives a libplist tree as text, so that two trees can be compared with ==. The node stays the
// caller's.
std::string XmlOf(plist_t node)
{
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    // The text is copied out before the buffer is freed on the next line. A null xml is replaced
    // because std::string must not be built from a null pointer.
    std::string text(xml != nullptr ? xml : "", length);
    corvane::FreePlistBuffer(xml);
    return text;
}

class AppleObjectsTest : public ::testing::Test
{
protected:
    void SetUp() override { m_baseline = imd::LiveObjects(); }
    // Compares with the count from SetUp, not with zero, so objects that were alive earlier do not
    // count against this test. It also runs after a failed ASSERT has left the test early, so one
    // real failure may bring a second one about objects left alive.
    void TearDown() override { EXPECT_EQ(imd::LiveObjects(), m_baseline) << "objects left alive"; }

private:
    std::int64_t m_baseline = 0;
};

TEST_F(AppleObjectsTest, TableIsComplete)
{
    EXPECT_TRUE(AllAppleEntryPointsResolved(Api()));
    // A copy of the function pointers, so clearing one entry leaves the shared table whole. One
    // missing entry out of all is enough for the answer to be false.
    AppleApi partial = Api();
    partial.AFCRemovePath = nullptr;
    EXPECT_FALSE(AllAppleEntryPointsResolved(partial));
}

TEST_F(AppleObjectsTest, DictionaryKeepsItsOwnReferences)
{
    AppleObject* dict = Api().CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    AppleObject* key = Str("Identifier");
    AppleObject* value = Str("com.example.game");
    Api().CFDictionaryAddValue(dict, key, value);
    // The caller's references end here; the dictionary's keep both alive.
    Api().CFRelease(key);
    Api().CFRelease(value);
    AppleObject* lookup = Api().__CFStringMakeConstantString("Identifier");
    // The lookup object is not the key that was added, so the match is by text. The value found is
    // borrowed from the dictionary, which is why it is retained below before the dictionary is
    // released.
    AppleObject* found = Api().CFDictionaryGetValue(dict, lookup);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Text(found), "com.example.game");

    // A value retained by its user outlives the dictionary.
    Api().CFRetain(found);
    Api().CFRelease(dict);
    EXPECT_EQ(Text(found), "com.example.game");
    // Balances the CFRetain above and is the last reference to the value; without it TearDown
    // finds one object too many.
    Api().CFRelease(found);
}

TEST_F(AppleObjectsTest, ConstantStringsAreInternedAndImmortal)
{
    AppleObject* first = Api().__CFStringMakeConstantString("Status");
    AppleObject* second = Api().__CFStringMakeConstantString("Status");
    EXPECT_EQ(first, second);
    // Two releases without a retain would destroy a counted object. first and second are the same
    // pointer, so reading second afterwards shows that the constant is still there.
    Api().CFRelease(first);
    Api().CFRelease(first);
    EXPECT_EQ(Text(second), "Status");
    EXPECT_NE(Api().__CFStringMakeConstantString("Complete"), first);
}

TEST_F(AppleObjectsTest, DictionaryLooksUpByContentKeepsFirstValueAndOrder)
{
    // The capacity of 2 is no limit: three keys go in below and the count must come out as 3.
    AppleObject* dict = Api().CFDictionaryCreateMutable(nullptr, 2, nullptr, nullptr);
    const char* keys[] = {"st_size", "st_ifmt", "st_nlink"};
    const char* values[] = {"42", "S_IFREG", "1"};
    for (int i = 0; i < 3; ++i) {
        Api().CFDictionaryAddValue(
            dict, Api().__CFStringMakeConstantString(keys[i]), Api().__CFStringMakeConstantString(values[i]));
    }
    // Adding a present key changes nothing.
    AppleObject* other = Str("99");
    Api().CFDictionaryAddValue(dict, Api().__CFStringMakeConstantString("st_size"), other);
    // The dictionary refused this value, so this release must be its last. Had the refused add
    // kept a reference, the live count in TearDown would be off by one.
    Api().CFRelease(other);
    ASSERT_EQ(Api().CFDictionaryGetCount(dict), 3);

    AppleObject* key = Str("st_size"); // a different object with the same text
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(dict, key)), "42");
    Api().CFRelease(key);
    AppleObject* missing = Str("st_mtime");
    EXPECT_EQ(Api().CFDictionaryGetValue(dict, missing), nullptr);
    Api().CFRelease(missing);

    std::vector<AppleObject*> gotKeys(3), gotValues(3);
    // Both arrays need room for as many entries as the dictionary holds, here the 3 asserted
    // above. The pointers written are borrowed, so none of them is released.
    Api().CFDictionaryGetKeysAndValues(dict, gotKeys.data(), gotValues.data());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(gotKeys[i]), keys[i]);
        EXPECT_EQ(Text(gotValues[i]), values[i]);
    }
    std::vector<AppleObject*> onlyValues(3);
    // A null key array skips the keys. The values must be the same objects in the same order as
    // before, since the vectors compare pointers.
    Api().CFDictionaryGetKeysAndValues(dict, nullptr, onlyValues.data());
    EXPECT_EQ(onlyValues, gotValues);
    Api().CFRelease(dict);
}

TEST_F(AppleObjectsTest, StringCopyNeedsRoomForTheTerminator)
{
    AppleObject* s = Str("12345");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Api().CFStringGetLength(s), 5);
    char buffer[8];
    // Filled with 'x' so that the terminator seen by the string comparison must have been written
    // by the call. Five characters need 6 bytes: a size of 5 is refused and 6 is just enough.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(Api().CFStringGetCString(s, buffer, 5, kAppleEncodingUtf8));
    EXPECT_TRUE(Api().CFStringGetCString(s, buffer, 6, kAppleEncodingUtf8));
    EXPECT_STREQ(buffer, "12345");
    EXPECT_FALSE(Api().CFStringGetCString(s, buffer, sizeof buffer, 0x0600 /* another encoding */));
    AppleObject* data = Api().CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>("12"), 2);
    // A data object is refused for its type, even though its two bytes would pass as text and the
    // buffer has room.
    EXPECT_FALSE(Api().CFStringGetCString(data, buffer, sizeof buffer, kAppleEncodingUtf8));
    Api().CFRelease(data);
    Api().CFRelease(s);
}

TEST_F(AppleObjectsTest, StringLengthCountsUtf16UnitsAndRejectsInvalidUtf8)
{
    struct Case
    {
        const char* text;
        AppleIndex units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xE6\x88\x91\xE7\x9A\x84iPhone", 8}, // 我的iPhone
        {"\xF0\x9F\x98\x80", 2},               // one emoji: a surrogate pair
    };
    for (const Case& c : cases) {
        // Each text goes in and comes back unchanged while the length counts units, not bytes:
        // 我的iPhone is 12 bytes but 2 + 6 = 8 units, and the emoji is 4 bytes but 2 units.
        AppleObject* s = Str(c.text);
        ASSERT_NE(s, nullptr) << c.text;
        EXPECT_EQ(Api().CFStringGetLength(s), c.units) << c.text;
        EXPECT_EQ(Text(s), c.text);
        Api().CFRelease(s);
    }
    EXPECT_EQ(Str("\xC3"), nullptr); // cut sequence
    // The literal is in two parts because a hex escape takes every hex digit after it: written as
    // one, the b would become part of the escape.
    EXPECT_EQ(Str("a\xFF"
                  "b"),
              nullptr); // not UTF-8 at all
}

TEST_F(AppleObjectsTest, CompareHonoursCaseOption)
{
    struct Case
    {
        const char* a;
        const char* b;
        std::uint32_t options;
        int expected;
    } cases[] = {
        {"Complete", "Complete", 0, 0},
        {"complete", "Complete", 0, 1},
        {"complete", "Complete", kAppleCompareCaseInsensitive, 0},
        {"COMPLETE", "Complete", kAppleCompareCaseInsensitive, 0},
        {"Completed", "Complete", kAppleCompareCaseInsensitive, 1},
        {"Busy", "Complete", kAppleCompareCaseInsensitive, -1},
        {"", "Complete", 0, -1},
    };
    for (const Case& c : cases) {
        AppleObject* a = Str(c.a);
        AppleObject* b = Str(c.b);
        // The result must be exactly -1, 0 or 1, not just a sign. "Completed" against "Complete"
        // gives 1 because the common part is equal and the first is longer.
        EXPECT_EQ(Api().CFStringCompare(a, b, c.options), c.expected) << c.a << " vs " << c.b;
        Api().CFRelease(a);
        Api().CFRelease(b);
    }
}

TEST_F(AppleObjectsTest, XmlRoundTripKeepsEveryValue)
{
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Status</key><string>Complete</string>
<key>Name</key><string>我的iPhone</string>
<key>Count</key><integer>42</integer>
<key>Ratio</key><real>0.5</real>
<key>Flag</key><true/>
<key>Blob</key><data>AAEC</data>
<key>List</key><array><string>a</string><dict><key>x</key><string>y</string></dict></array>
</dict></plist>)";
    AppleObject* data = Api().CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(xml), std::strlen(xml));
    AppleObject* parsed = Api().CFPropertyListCreateFromXMLData(nullptr, data, kApplePlistMutableContainers, nullptr);
    // The XML data goes away before the tree is used, so the parsed objects must not depend on its
    // bytes.
    Api().CFRelease(data);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(Api().CFGetTypeID(parsed), Api().CFDictionaryGetTypeID());
    EXPECT_EQ(Api().CFDictionaryGetCount(parsed), 7);
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(parsed, Api().__CFStringMakeConstantString("Name"))), "我的iPhone");
    AppleObject* blob = Api().CFDictionaryGetValue(parsed, Api().__CFStringMakeConstantString("Blob"));
    ASSERT_EQ(Api().CFGetTypeID(blob), Api().CFDataGetTypeID());
    ASSERT_EQ(Api().CFDataGetLength(blob), 3);
    // Compared as memory with an explicit length, because the first byte is zero and a string
    // comparison would stop there.
    EXPECT_EQ(std::memcmp(Api().CFDataGetBytePtr(blob), "\x00\x01\x02", 3), 0);

    // Our XML, read back by libplist, holds the same tree.
    AppleObject* ours = Api().CFPropertyListCreateXMLData(nullptr, parsed);
    ASSERT_NE(ours, nullptr);
    plist_t expected = nullptr;
    plist_from_xml(xml, static_cast<std::uint32_t>(std::strlen(xml)), &expected);
    plist_t actual = corvane::PlistFromXmlOrBinary(reinterpret_cast<const char*>(Api().CFDataGetBytePtr(ours)),
                                                   static_cast<std::uint32_t>(Api().CFDataGetLength(ours)));
    ASSERT_NE(expected, nullptr);
    ASSERT_NE(actual, nullptr);
    // Both trees are written by the same libplist writer before they are compared, so differences
    // in layout between the source text and our own XML do not matter.
    EXPECT_EQ(XmlOf(actual), XmlOf(expected));
    plist_free(expected);
    plist_free(actual);
    Api().CFRelease(ours);
    Api().CFRelease(parsed);
}

TEST_F(AppleObjectsTest, UnparsableDataGivesNull)
{
    const std::vector<std::string> inputs = {
        "",
        "not a property list",
        "<plist version=\"1.0\"><dict><key>a</key>",
        std::string("\0\0\0\0", 4),
    };
    for (const std::string& input : inputs) {
        // The explicit size keeps the input of four zero bytes whole, and the empty input still
        // gives a data object, so the null expected below comes from the parser.
        AppleObject* data = Api().CFDataCreate(
            nullptr, reinterpret_cast<const std::uint8_t*>(input.data()), static_cast<AppleIndex>(input.size()));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(Api().CFPropertyListCreateFromXMLData(nullptr, data, kApplePlistMutableContainers, nullptr), nullptr)
            << input;
        Api().CFRelease(data);
    }
    EXPECT_EQ(Api().CFPropertyListCreateFromXMLData(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(AppleObjectsTest, ProcessTableIsFilledByLoadAndReplaceableByTests)
{
    ResetAppleApi();
    EXPECT_EQ(Apple().CFRelease, nullptr);
    ASSERT_TRUE(LoadAppleLibraries());
    EXPECT_TRUE(AllAppleEntryPointsResolved(Apple()));
    EXPECT_EQ(Apple().AFCFileRefWrite, Api().AFCFileRefWrite);

    AppleApi fake = Api();
    // A lambda without captures converts to the plain function pointer that the table holds. The
    // value 5 is just a result the test can recognise.
    fake.AFCFileRefWrite = [](AfcConnection*, AfcFileRef, const void*, std::uint32_t) -> AppleStatus { return 5; };
    InstallAppleApi(&fake);
    ASSERT_TRUE(LoadAppleLibraries());
    EXPECT_EQ(Apple().AFCFileRefWrite(nullptr, 1, "x", 1), 5);
    // The fake is a local variable, so it is uninstalled before it goes out of scope; the next
    // load brings the binding's own function back.
    InstallAppleApi(nullptr);
    ASSERT_TRUE(LoadAppleLibraries());
    EXPECT_EQ(Apple().AFCFileRefWrite, Api().AFCFileRefWrite);
    // Leaves the process-wide table empty again, the state in which this test began its own
    // checks.
    ResetAppleApi();
}

} // namespace
