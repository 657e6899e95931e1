/*
 * Checks how text from XML becomes numbers, flags, colours, bytes and enum codes, and where
 * libxml2's messages end up. Tables pair each text with its expected result, and the number and
 * colour tables sit in helpers so that one test can run them again under a locale with a decimal
 * comma. Plain unsigned numbers and colours are also compared with the C library's own reading.
 * The trace tests install the handler with XmlUseTrace, parse small documents from memory and read
 * the outcome back through TraceLines, which has to exist before the parse it observes.
 */
#include "c/xmlutil.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using bytes_test::TraceLines;
using locale_test::CommaLocaleScope;

// Quotes keep an empty text, printed as '', apart from a null one, printed as NULL; a std::string
// can't be built from a null pointer.
std::string shown(const char* text)
{
    return text != nullptr ? "'" + std::string(text) + "'" : "NULL";
}

// The C library's own strtoull in the C locale, as an independent reading of the plain cases.
uint64_t referenceUnsigned(const char* text)
{
    // Base 0 takes the base from the prefix: 0x for hexadecimal, a leading 0 for octal, otherwise
    // decimal.
    return strtoull(text, nullptr, 0);
}

// Run under both the default and the comma locale, so no row may depend on locale settings.
void expectIntegers()
{
    const struct {
        const char* text;
        int64_t value;
        // The 32-bit reading clamps instead of cutting off high bits: 0xFFFFFFFF gives INT32_MAX,
        // where truncation would give -1.
        int32_t value32;
    } cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"-7", -7, -7},
        {"  +12", 12, 12},
        {"0x1F", 31, 31},
        {"0X1f", 31, 31},
        {"017", 15, 15},
        {"08", 0, 0}, // octal stops at the 8
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        {"unlimited", -1, -1},
        {"Unlimited", 0, 0},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"2147483648", INT64_C(2147483648), INT32_MAX},
        {"0xFFFFFFFF", INT64_C(0xFFFFFFFF), INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"-2147483649", INT64_C(-2147483649), INT32_MIN},
        {"9223372036854775807", INT64_MAX, INT32_MAX},
        {"9223372036854775808", INT64_MAX, INT32_MAX}, // saturates as strtoll does
        {"0xFFFFFFFFFFFFFFFF", INT64_MAX, INT32_MAX},
        {"-9223372036854775809", INT64_MIN, INT32_MIN},
        {nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlParseInteger(c.text), c.value) << shown(c.text);
        EXPECT_EQ(XmlParseInteger32(c.text), c.value32) << shown(c.text);
    }
}

// A minus sign wraps modulo 2^64 here, so "-0x10" becomes 2^64 - 16, whereas a value too large
// saturates at UINT64_MAX. For "0x" and "0xg" just the leading zero counts as a number.
void expectUnsigned()
{
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"0", 0},
        {"255", 255},
        {"0xff", 255},
        {"0377", 255},
        {"  +5", 5},
        {"-1", UINT64_MAX},
        {"-0x10", UINT64_C(0xFFFFFFFFFFFFFFF0)},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0x8000000000000000", UINT64_C(0x8000000000000000)},
        {"01777777777777777777777", UINT64_MAX},
        {"02000000000000000000000", UINT64_MAX},
        {"0x", 0},
        {"0xg", 0},
        {"09", 0},
        {"7z", 7},
        {"abc", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlParseUnsigned(c.text), c.value) << shown(c.text);
        EXPECT_EQ(XmlParseUnsigned(c.text), referenceUnsigned(c.text)) << shown(c.text);
    }
    // These two stay out of the table because the reference can't judge them: strtoull reads
    // "unlimited" as 0 and must not be given a null pointer.
    EXPECT_EQ(XmlParseUnsigned("unlimited"), UINT64_MAX);
    EXPECT_EQ(XmlParseUnsigned(nullptr), 0u);
}

// "1,5" must stop at the comma and give 1.0 even where the locale's separator is a comma. The
// expected values are exact in binary, so plain equality is enough.
void expectFloats()
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"1.5", 1.5}, {"-2.25e3", -2250.0}, {".5", 0.5},    {"1,5", 1.0},
        {"  7", 7.0}, {"abc", 0.0},         {nullptr, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlParseFloat(c.text), c.value) << shown(c.text);
}

// Colours that read, compared with what sscanf makes of them, and texts that do not.
void expectColours()
{
    // The texts cover what two-digit fields tolerate: blanks before a pair, single digits ended by
    // a blank, and trailing characters. "1234567" reads as 12, 34, 56 and the 7 is ignored.
    for (const char* text : {"FF8000", "ff8000", "000000", "12 34 56", "0a0B0cXYZ", "1234567", " 1 2 3"}) {
        unsigned red = 0, green = 0, blue = 0;
        // Fewer than three fields would leave zeros to compare against. A failed ASSERT returns
        // from this helper alone; the calling test continues.
        ASSERT_EQ(sscanf(text, "%02x%02x%02x", &red, &green, &blue), 3) << text;
        // Starting outside the 0 to 1 range exposes a component that was reported as read but not
        // written.
        RGBCOLOR color = {-1.0f, -1.0f, -1.0f};
        EXPECT_TRUE(XmlParseColor(text, &color)) << text;
        EXPECT_EQ(color.red, static_cast<float>(red) / 255.0f) << text;
        EXPECT_EQ(color.green, static_cast<float>(green) / 255.0f) << text;
        EXPECT_EQ(color.blue, static_cast<float>(blue) / 255.0f) << text;
    }
    // A fixed expectation that doesn't lean on sscanf: FF, 80 and 00 are 255, 128 and 0, each
    // divided by 255.
    RGBCOLOR orange = {};
    ASSERT_TRUE(XmlParseColor("FF8000", &orange));
    EXPECT_EQ(orange.red, 1.0f);
    EXPECT_EQ(orange.green, 128.0f / 255.0f);
    EXPECT_EQ(orange.blue, 0.0f);
}

TEST(XmlValues, ReadsIntegersWithAutomaticBaseAndSaturation)
{
    expectIntegers();
}

TEST(XmlValues, ReadsUnsignedIntegersOverTheFull64Bits)
{
    expectUnsigned();
}

TEST(XmlValues, ReadsFloatsAndColours)
{
    expectFloats();
    expectColours();
}

TEST(XmlValues, NumbersReadTheSameUnderACommaLocale)
{
    // The scope has to live until the last helper returns, since its destructor puts the earlier
    // locale back, also when the ASSERT below leaves early.
    CommaLocaleScope scope;
    ASSERT_TRUE(scope.active()) << scope.problem();
    expectIntegers();
    expectUnsigned();
    expectFloats();
    expectColours();
}

TEST(XmlValues, ColourWithFewerThanThreePairsIsLeftUnsetAndTraced)
{
    TraceLines trace;
    // "FFF" holds one full pair and a single digit, which is not enough. "12-456" is where the
    // parser is stricter than sscanf, whose %02x would accept "-4" as a signed number and find
    // three fields.
    for (const char* text : {"FFF", "FF80", "GG0000", "12-456", ""}) {
        // Three different values, all exact as floats, so that equality afterwards proves each
        // component was left untouched.
        RGBCOLOR color = {0.25f, 0.5f, 0.75f};
        EXPECT_FALSE(XmlParseColor(text, &color)) << text;
        EXPECT_EQ(color.red, 0.25f) << text;
        EXPECT_EQ(color.green, 0.5f) << text;
        EXPECT_EQ(color.blue, 0.75f) << text;
        EXPECT_TRUE(trace.contains("Can't convert '" + std::string(text) + "' to an RGB color")) << text;
    }
}

TEST(XmlValues, ReadsBooleansAndSignedFlags)
{
    const struct {
        const char* text;
        bool value;
        // The signed flag also accepts the all-capitals words, which the plain boolean reads as
        // false. Mixed case, "1" and a trailing blank are false for both.
        bool signedFlag;
    } cases[] = {
        {"yes", true, true},    {"true", true, true},   {"YES", false, true},    {"TRUE", false, true},
        {"Yes", false, false},  {"True", false, false}, {"1", false, false},     {"no", false, false},
        {"yes ", false, false}, {"", false, false},     {nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlParseBool(c.text), c.value) << shown(c.text);
        EXPECT_EQ(XmlParseSignedFlag(c.text), c.signedFlag) << shown(c.text);
    }
}

TEST(XmlValues, ReadsHexBytesSkippingOtherCharacters)
{
    const struct {
        const char* text;
        // Digits pair up across skipped characters, and an odd count leaves the first digit alone
        // in its byte: "x1y23z" has the digits 1, 2, 3 and gives 01 23.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"ABC", {0x0A, 0xBC}},
        {"0102", {0x01, 0x02}},
        {"01 02-0a:FF", {0x01, 0x02, 0x0A, 0xFF}},
        {"F", {0x0F}},
        {"x1y23z", {0x01, 0x23}},
        {"", {}},
        {"zz", {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        GrowArray<uint8_t> bytes;
        // A byte already in the array shows whether parsing appends or overwrites.
        ASSERT_EQ(bytes.append(0xEE), RC_SUCCESS);
        EXPECT_EQ(XmlParseHexBytes(c.text, &bytes), RC_SUCCESS) << shown(c.text);
        std::vector<uint8_t> expected = {0xEE}; // appended after what was there
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected) << shown(c.text);
    }
    TraceLines trace; // takes the failure line
    // A missing target array is an error, unlike a null text, which succeeds with no bytes.
    EXPECT_EQ(XmlParseHexBytes("00", nullptr), RC_INVALID_PARAMETER);
}

TEST(XmlValues, ReadsEndiannessDisplayAndSeverity)
{
    const struct {
        const char* text;
        ENDIAN_TYPE endian;
        // An unrecognised or empty word falls back to decimal; only a null text, meaning no word
        // at all, gives NUMBER_DISPLAY_NOT_SET.
        NUMBER_DISPLAY_TYPE display;
    } cases[] = {
        {"big", ENDIAN_BIG, NUMBER_DISPLAY_DECIMAL},
        {"little", ENDIAN_LITTLE, NUMBER_DISPLAY_DECIMAL},
        {"dynamic", ENDIAN_DYNAMIC, NUMBER_DISPLAY_DECIMAL},
        {"Big", ENDIAN_UNDEFINED, NUMBER_DISPLAY_DECIMAL},
        {"hex", ENDIAN_UNDEFINED, NUMBER_DISPLAY_HEX},
        {"octal", ENDIAN_UNDEFINED, NUMBER_DISPLAY_OCTAL},
        {"binary", ENDIAN_UNDEFINED, NUMBER_DISPLAY_BINARY},
        {"decimal", ENDIAN_UNDEFINED, NUMBER_DISPLAY_DECIMAL},
        {"exponent", ENDIAN_UNDEFINED, NUMBER_DISPLAY_DECIMAL},
        {"", ENDIAN_UNDEFINED, NUMBER_DISPLAY_DECIMAL},
        {nullptr, ENDIAN_UNDEFINED, NUMBER_DISPLAY_NOT_SET},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlParseEndian(c.text), c.endian) << shown(c.text);
        EXPECT_EQ(XmlParseDisplay(c.text), c.display) << shown(c.text);
    }
    EXPECT_EQ(XmlSeverityFromLevel(XML_ERR_FATAL), SEVERITY_FATAL);
    EXPECT_EQ(XmlSeverityFromLevel(XML_ERR_ERROR), SEVERITY_ERROR);
    EXPECT_EQ(XmlSeverityFromLevel(XML_ERR_WARNING), SEVERITY_WARNING);
    EXPECT_EQ(XmlSeverityFromLevel(XML_ERR_NONE), SEVERITY_INFO);
    // 17 is none of libxml2's error levels, so it checks the fallback to SEVERITY_INFO.
    EXPECT_EQ(XmlSeverityFromLevel(17), SEVERITY_INFO);
}

// The words written for byte orders and displays read back as the same codes, but for those reading has no
// code of their own for ("unknown", "exponent").
TEST(XmlValues, WrittenNamesReadBack)
{
    for (ENDIAN_TYPE endian : {ENDIAN_BIG, ENDIAN_LITTLE, ENDIAN_DYNAMIC})
        EXPECT_EQ(XmlParseEndian(XmlEndianName(endian)), endian) << endian;
    EXPECT_EQ(XmlParseEndian(XmlEndianName(ENDIAN_UNKNOWN)), ENDIAN_UNDEFINED);
    // The unset code has no word, and a null text reads as ENDIAN_UNDEFINED, so this round trip
    // closes too.
    EXPECT_EQ(XmlEndianName(ENDIAN_UNDEFINED), nullptr);
    for (NUMBER_DISPLAY_TYPE display :
         {NUMBER_DISPLAY_DECIMAL, NUMBER_DISPLAY_HEX, NUMBER_DISPLAY_OCTAL, NUMBER_DISPLAY_BINARY})
        EXPECT_EQ(XmlParseDisplay(XmlDisplayName(display)), display) << display;
    EXPECT_EQ(XmlParseDisplay(XmlDisplayName(NUMBER_DISPLAY_EXPONENT)), NUMBER_DISPLAY_DECIMAL);
    EXPECT_EQ(XmlDisplayName(NUMBER_DISPLAY_NOT_SET), nullptr);
}

// Parses a broken document and tells whether one of the trace lines names libxml2's complaint.
bool brokenDocumentIsTraced(const TraceLines& trace)
{
    static const char kBroken[] = "<a><b></a>";
    // The size leaves out the terminating NUL. "broken.xml" is no file to open but the name
    // libxml2 puts in front of its messages, which the search below relies on.
    xmlDocPtr document = xmlReadMemory(kBroken, sizeof(kBroken) - 1, "broken.xml", nullptr, 0);
    if (document != nullptr)
        xmlFreeDoc(document);
    for (const std::string& line : trace.lines())
        if (line.find("broken.xml:1: parser error : Opening and ending tag mismatch") != std::string::npos)
            return true;
    return false;
}

TEST(XmlTrace, LibxmlMessagesGoToTheTraceNotToStderr)
{
    TraceLines trace;
    ASSERT_EQ(XmlUseTrace(), RC_SUCCESS);
    // Capturing starts before the parse, and GetCapturedStderr ends it, which lets the second
    // capture further down begin.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(brokenDocumentIsTraced(trace));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // libxml2 sends a message in pieces; each line arrives whole, none empty.
    for (const std::string& line : trace.lines()) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }

    // A thread started later inherits the handler without calling anything itself.
    trace.clear();
    testing::internal::CaptureStderr();
    bool traced = false;
    std::thread other([&] { traced = brokenDocumentIsTraced(trace); });
    // Joining first makes the thread's write to traced visible here. The trace was cleared before
    // it started, as the first parse's identical line would otherwise satisfy the search.
    other.join();
    EXPECT_TRUE(traced);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(XmlTrace, ExternalEntitiesAreNeverLoaded)
{
    const bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string secret = folder.write("secret.txt", bytes_test::bytesOf("SECRET"));
    const std::string text = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>";
    TraceLines trace;
    ASSERT_EQ(XmlUseTrace(), RC_SUCCESS);
    // These options ask libxml2 to substitute entities and load external DTDs, so the file's text
    // would appear in the content if loading were allowed.
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "entity.xml", nullptr,
                                       XML_PARSE_NOENT | XML_PARSE_DTDLOAD);
    // Either outcome of the parse is accepted; if a document comes back, its content must not hold
    // the file's text.
    if (document != nullptr) {
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(document));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)).find("SECRET"), std::string::npos);
        xmlFree(content);
        xmlFreeDoc(document);
    }
    // Shows that the load was attempted and refused, so the missing text isn't merely due to an
    // entity nobody tried to resolve.
    EXPECT_TRUE(trace.contains("External XML resource refused: 'file://" + secret + "'"));
}

} // namespace
