/*
 * Exercises a string type that holds its text in one current form (code page bytes, UTF-8 or
 * UTF-16) and converts to others when asked. Small helpers build strings in a chosen form and copy
 * text, exports and encoding names back out, so the tests can compare plain standard strings. The
 * early tests fix how forms are chosen, kept and converted; the middle ones cover setters, copies,
 * comparison and appending, including input that lies in the string's own memory. The last ones
 * share strings between threads. Pointers handed out by a string belong to it and are invalidated
 * by a change, so the tests copy from them or read them before the next change.
 */
#include "c/mem.h"
#include "c/strutil.h"

#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives up one reference and drops the return code, so tests that check the result of
// StringDestroy hold a raw pointer instead. A unique_ptr skips its deleter when empty, so a failed
// creation does not lead to StringDestroy(nullptr), which would be an error.
struct StringDeleter {
    void operator()(TarnString* string) const { StringDestroy(string); }
};
using StringPtr = std::unique_ptr<TarnString, StringDeleter>;

// The explicit length lets zero bytes inside or at the end of the input reach the string. The
// check is EXPECT_EQ because the fatal ASSERT forms can't be used in a function that returns a
// value; after a failure the caller may get an empty holder.
StringPtr fromBytes(const char* encoding, const std::string& bytes, StringFactory* factory = nullptr)
{
    TarnString* string = nullptr;
    EXPECT_EQ(
        StringCreateFromCodepageStringWithLength(&string, factory, encoding, bytes.data(), bytes.size()),
        RC_SUCCESS);
    return StringPtr(string);
}

// Creates an empty string and then sets it, so text with embedded zeros and empty text both work.
// If the set fails, the holder still owns the created string and releases it.
StringPtr fromUtf8(const std::string& text, StringFactory* factory = nullptr)
{
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreate(&string, factory), RC_SUCCESS);
    EXPECT_EQ(StringSetUTF8String(string, text.data(), text.size()), RC_SUCCESS);
    return StringPtr(string);
}

StringPtr fromUtf16(const std::u16string& text)
{
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreateFromUtf16String(&string, nullptr, text.data(), static_cast<int64_t>(text.size())),
              RC_SUCCESS);
    return StringPtr(string);
}

// Copies the units, so the result stays usable after the string changes or goes away. The null
// test is needed because constructing a standard string from a null pointer with a length is
// undefined unless that length is zero.
std::u16string utf16Of(const TarnString* string)
{
    const char16_t* units = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(StringQueryUTF16String(string, &units, &length), RC_SUCCESS);
    return units == nullptr ? std::u16string() : std::u16string(units, length);
}

// Copies the export at once and leaves the pointer to the string, which owns it. Tests about the
// lifetime of exports call StringConvertToCodepage themselves, since this copy would hide a
// pointer that has gone stale.
std::string exportOf(const TarnString* string, const char* encoding)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(StringConvertToCodepage(string, encoding, &bytes, &length), RC_SUCCESS);
    return bytes == nullptr ? std::string() : std::string(bytes, length);
}

// The starting value shows whether the query wrote anything: for an empty string it succeeds and
// leaves the variable alone. The result is compared by its characters, so it can't show whether
// two handles are the same pointer.
std::string encodingOf(const TarnString* string)
{
    StringEncoding encoding = "untouched";
    EXPECT_EQ(StringQueryEncoding(string, &encoding), RC_SUCCESS);
    return encoding;
}

// Reduces a comparison result to -1, 0 or 1, for functions whose magnitude is not fixed: 7 gives 1
// - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Six characters above U+FFFF, each a surrogate pair, make twelve units. The byte string below
// needs its explicit length of 9, because its second byte is zero and would end a C string after
// one byte.
const std::u16string kSupplementary = u"\U00010400\U00010401\U00010402\U00010403\U00010404\U00010405";
// SCSU: define window 0 at U+10400 (SDX 00 08), then six bytes of it: nine bytes, twelve units.
const std::string kScsu("\x0B\x00\x08\x80\x81\x82\x83\x84\x85", 9);

} // namespace

TEST(String, NewStringIsEmptyInEverySense)
{
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreate(&string, nullptr), RC_SUCCESS);
    StringPtr holder(string);
    EXPECT_TRUE(StringIsEmpty(string));
    // Starts at the opposite of the expected answer, so a query that succeeds without writing is
    // noticed. The last character below starts as 'x' for the same reason.
    bool empty = false;
    ASSERT_EQ(StringQueryEmpty(string, &empty), RC_SUCCESS);
    EXPECT_TRUE(empty);
    EXPECT_EQ(encodingOf(string), "untouched");
    char16_t last = u'x';
    ASSERT_EQ(StringQueryLastChar(string, &last), RC_SUCCESS);
    EXPECT_EQ(last, 0);
    EXPECT_STREQ(StringGetUTF8String(string), "");
    EXPECT_TRUE(StringIsEmpty(nullptr));
}

TEST(String, RejectsMissingArgumentsAndHugeLengths)
{
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreateFromCodepageString(&string, nullptr, nullptr, "abc"), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringCreate(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringDestroy(nullptr), RC_INVALID_PARAMETER);
    // The failed creations above must leave the caller's pointer as it was.
    EXPECT_EQ(string, nullptr);
    StringPtr held = fromUtf8("kept");
    // Two bytes of real storage stand behind the huge lengths below, so each call must refuse the
    // length before it reads the data.
    const char bytes[] = "x";
    EXPECT_EQ(StringSetUTF8String(held.get(), bytes, uint64_t(INT32_MAX) + 1), RC_OUT_OF_RANGE);
    // The low 32 bits of this length are all zero, so a length cut to 32 bits would look like an
    // empty string. The next one, 4294967297, would be cut to 1 and look entirely valid.
    EXPECT_EQ(StringSetCodepageString(held.get(), "UTF-16LE", bytes, uint64_t(1) << 40), RC_OUT_OF_RANGE);
    EXPECT_EQ(StringAppendCodepageString(held.get(), "ISO_8859-1:1987", bytes, uint64_t(UINT32_MAX) + 2),
              RC_OUT_OF_RANGE);
    EXPECT_STREQ(StringGetUTF8String(held.get()), "kept");
}

TEST(String, StoresEachEncodingClassInItsForm)
{
    // The name table may return a different spelling from the one asked for, so the expected form
    // of the first case is looked up and not written out.
    StringEncoding latin = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(nullptr, &latin, "latin1"), RC_SUCCESS);
    // The form depends on the encoding: ISO-8859-1 and ISO-2022-JP stay as bytes, UTF-8 stays
    // UTF-8, and the others become UTF-16. Trailing zeros survive in UTF-8 but not in UTF-16LE,
    // where six bytes make three units and the last, zero, is dropped. In the ISO-2022-JP case
    // eight bytes, six of them escape sequences, decode to one character.
    const struct {
        const char* encoding;
        std::string bytes;
        std::string form;
        std::u16string text;
    } cases[] = {
        {"ISO-8859-1", std::string("ab\0\0", 4), latin, u"ab"}, // trailing zeros dropped
        {"UTF-8", std::string("ab\0\0", 4), "UTF-8", std::u16string(u"ab\0\0", 4)},
        {"Shift_JIS", "\x93\xfa\x96\x7b", "UTF-16", u"\u65e5\u672c"},
        {"UTF-16LE", std::string("a\0b\0\0\0", 6), "UTF-16", u"ab"},
        {"UTF-32BE", std::string("\0\x01\x04\x00", 4), "UTF-16", u"\U00010400"},
        {"ISO-2022-JP", "\x1b$BF|\x1b(B", "ISO-2022-JP", u"\u65e5"},
    };
    for (const auto& c : cases) {
        StringPtr string = fromBytes(c.encoding, c.bytes);
        EXPECT_EQ(encodingOf(string.get()), c.form) << c.encoding;
        EXPECT_EQ(utf16Of(string.get()), c.text) << c.encoding;
    }
    // A single-byte string keeps the interned handle itself.
    StringPtr string = fromBytes("l1", "x");
    StringEncoding encoding = nullptr;
    ASSERT_EQ(StringQueryEncoding(string.get(), &encoding), RC_SUCCESS);
    // Compares the two pointers and not their characters, so an equal name stored at another
    // address would fail here.
    EXPECT_EQ(encoding, latin);
}

TEST(String, ConvertsBetweenFormsOnDemand)
{
    StringPtr latin = fromBytes("ISO_8859-1:1987", "caf\xe9");
    EXPECT_STREQ(StringGetUTF8String(latin.get()), "caf\xc3\xa9");
    EXPECT_EQ(encodingOf(latin.get()), "ISO_8859-1:1987"); // reading changes no current form
    // The second character needs a surrogate pair: 0x1D11E - 0x10000 = 0xD11E, whose upper ten
    // bits are 0x34 and lower ten 0x11E, giving D834 DD1E. That is why the UTF-16BE export has six
    // bytes for two characters, while the substitutes further down number two and not three.
    StringPtr utf16 = fromUtf16(u"\u20ac\U0001D11E");
    EXPECT_STREQ(StringGetUTF8String(utf16.get()), "\xe2\x82\xac\xf0\x9d\x84\x9e");
    EXPECT_EQ(exportOf(utf16.get(), "UTF-16BE"), std::string("\x20\xac\xd8\x34\xdd\x1e", 6));
    EXPECT_STREQ(StringGetCodepageString(utf16.get()), "\x1a\x1a"); // ICU's substitute when exporting
    StringPtr bad = fromUtf8("a\xff");
    EXPECT_EQ(utf16Of(bad.get()), u"a\ufffd"); // and when decoding
}

TEST(String, ExportFollowsEveryChange)
{
    StringPtr string = fromUtf8("first");
    EXPECT_EQ(exportOf(string.get(), "UTF-16LE"), std::string("f\0i\0r\0s\0t\0", 10));
    // The changes run in this order on the same string, so the text goes from \"first\" to \"xy\",
    // \"xy7\", \"xy7!\" and finally to nothing.
    const std::vector<std::pair<const char*, std::function<RC(TarnString*)>>> changes = {
        {"set", [](TarnString* s) { return StringSetUTF8String(s, "xy", 2); }},
        {"append", [](TarnString* s) { return StringAppendFormat(s, "%d", 7); }},
        {"append bytes", [](TarnString* s) { return StringAppendCodepageString(s, "UTF-8", "!", 1); }},
        {"clear", [](TarnString* s) { return StringClear(s); }},
    };
    for (const auto& change : changes) {
        // Exporting just before the change makes sure there is an earlier export that could
        // wrongly be returned afterwards.
        const std::string before = exportOf(string.get(), "UTF-16LE");
        ASSERT_EQ(change.second(string.get()), RC_SUCCESS) << change.first;
        const std::u16string now = utf16Of(string.get());
        // The expected bytes are the units as they lie in memory, which equal UTF-16LE on a
        // little-endian machine.
        EXPECT_EQ(exportOf(string.get(), "UTF-16LE"),
                  std::string(reinterpret_cast<const char*>(now.data()), now.size() * 2))
            << change.first;
    }
}

TEST(String, ExportsToSeveralEncodingsStayValidTogether)
{
    // Each pointer is read only after every export was made: with one export buffer per string the
    // earlier ones were freed by the later ones.
    const struct {
        const char* encoding;
        std::string bytes;
    } exports[] = {
        {"ISO-8859-1", "caf\xe9 \x1a"},
        {"UTF-16BE", std::string("\0c\0a\0f\0\xe9\0 \x20\xac", 12)},
        {"Shift_JIS", "caf\xfc\xfc \xfc\xfc"}, // no e-acute nor euro: the substitute
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    // Runs the same checks on a default factory and on a pooled one without thread safety, so that
    // both fresh and reused string records are covered.
    for (const uint32_t flags : {0u, unsigned(STRING_FACTORY_POOL | STRING_FACTORY_NOT_THREAD_SAFE)}) {
        StringFactory* factory = nullptr;
        ASSERT_EQ(StringFactoryCreate(&factory, nullptr, flags), RC_SUCCESS);
        // Twice on the same record: a pooled string comes back without the exports of its earlier text.
        for (const char* text : {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}) {
            StringPtr string = fromUtf8(text, factory);
            // Keeps the raw pointers without reading them, so the checks that follow look at
            // memory which later exports had the chance to disturb.
            std::vector<std::pair<const char*, uint32_t>> handedOut;
            for (const auto& e : exports) {
                const char* bytes = nullptr;
                uint32_t length = 0;
                ASSERT_EQ(StringConvertToCodepage(string.get(), e.encoding, &bytes, &length), RC_SUCCESS);
                handedOut.emplace_back(bytes, length);
            }
            for (size_t i = 0; i < handedOut.size(); ++i) {
                EXPECT_EQ(std::string(handedOut[i].first, handedOut[i].second), exports[i].bytes)
                    << exports[i].encoding << " flags " << flags;
                // An export is followed by a zero byte that its length does not count, so
                // single-byte exports can also be used as C strings.
                EXPECT_EQ(handedOut[i].first[handedOut[i].second], '\0');
                // Asked again, by another name of the same encoding or the same one, nothing moves.
                const char* again = nullptr;
                // The length is optional and may be null. Comparing pointers below proves that the
                // second request returned the existing export and did not make an equal one.
                ASSERT_EQ(StringConvertToCodepage(string.get(), exports[i].encoding, &again, nullptr),
                          RC_SUCCESS);
                EXPECT_EQ(again, handedOut[i].first) << exports[i].encoding;
            }
            // A change forgets every export (the leak checker watches the chained ones go).
            ASSERT_EQ(StringAppendFormat(string.get(), "!"), RC_SUCCESS);
            for (const auto& e : exports) {
                const std::u16string now = utf16Of(string.get());
                // A new string with the same text has no earlier exports, so its results serve as
                // the reference. This covers the changed text in every encoding of the table
                // without writing out the bytes again.
                TarnString* expected = nullptr;
                ASSERT_EQ(StringCreateFromUtf16String(&expected, factory, now.data(), int64_t(now.size())),
                          RC_SUCCESS);
                StringPtr expectedHolder(expected);
                EXPECT_EQ(exportOf(string.get(), e.encoding), exportOf(expected, e.encoding)) << e.encoding;
            }
        }
        StringFactoryDestroy(factory);
    }
}

TEST(String, SettersAcceptTheStringsOwnExports)
{
    // The exports go with the change, so a setter must be done reading them first.
    StringPtr string = fromUtf8("\xe2\x82\xac and more");
    const std::string latin = exportOf(string.get(), "windows-1252");
    const char* utf16 = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(StringConvertToCodepage(string.get(), "UTF-16LE", &utf16, &length), RC_SUCCESS);
    // The source is the string's own UTF-16LE export: ten characters, twenty bytes. If the append
    // dropped its exports before it had read them, it would decode freed memory.
    ASSERT_EQ(StringAppendCodepageString(string.get(), "UTF-16LE", utf16, length), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(string.get()), "\xe2\x82\xac and more\xe2\x82\xac and more");
    const char* cp1252 = nullptr;
    ASSERT_EQ(StringConvertToCodepage(string.get(), "windows-1252", &cp1252, &length), RC_SUCCESS);
    // Adds a further export after the windows-1252 one, so the setter's source is not the latest
    // export made. The text was doubled by the append, hence the doubled bytes at the end.
    ASSERT_EQ(StringConvertToCodepage(string.get(), "UTF-16BE", &utf16, nullptr), RC_SUCCESS);
    ASSERT_EQ(StringSetCodepageString(string.get(), "windows-1252", cp1252, length), RC_SUCCESS);
    EXPECT_EQ(exportOf(string.get(), "windows-1252"), latin + latin);
}

TEST(String, StatefulEncodingsDecodeBeyondOneUnitPerByte)
{
    // Kept as bytes (single-byte class), decoded only when read.
    StringPtr scsu = fromBytes("SCSU", kScsu);
    EXPECT_EQ(encodingOf(scsu.get()), "SCSU");
    EXPECT_EQ(utf16Of(scsu.get()), kSupplementary);
    EXPECT_EQ(StringGetUTF8String(scsu.get()),
              std::string("\xf0\x90\x90\x80\xf0\x90\x90\x81\xf0\x90\x90\x82"
                          "\xf0\x90\x90\x83\xf0\x90\x90\x84\xf0\x90\x90\x85"));
    // BOCU-1 encodes neighbouring supplementary characters in one byte each after the first.
    StringPtr original = fromUtf16(kSupplementary + kSupplementary);
    const std::string bocu = exportOf(original.get(), "BOCU-1");
    // Guards the premise of this case: the text has 24 units, and fewer bytes than that are needed
    // for the decoded text to outgrow one unit per byte.
    ASSERT_LT(bocu.size(), 24u);
    StringPtr decoded = fromBytes("BOCU-1", bocu);
    EXPECT_EQ(utf16Of(decoded.get()), kSupplementary + kSupplementary);
    // Appending the same bytes to a UTF-16 text.
    StringPtr target = fromUtf16(u"x");
    // The append must also size its buffer by the decoded text: nine bytes add twelve units to the
    // one already there, thirteen in all.
    ASSERT_EQ(StringAppendCodepageString(target.get(), "SCSU", kScsu.data(), kScsu.size()), RC_SUCCESS);
    EXPECT_EQ(utf16Of(target.get()), u"x" + kSupplementary);
}

TEST(String, CopiesTakeTheBestValidForm)
{
    StringPtr latin = fromBytes("ISO_8859-1:1987", "caf\xe9");
    StringPtr utf8 = fromUtf8("na\xc3\xafve");
    for (TarnString* source : {latin.get(), utf8.get()}) {
        TarnString* copy = nullptr;
        ASSERT_EQ(StringCreateCopy(&copy, source), RC_SUCCESS);
        StringPtr holder(copy);
        EXPECT_EQ(StringCompare(copy, source), 0);
        EXPECT_EQ(utf16Of(copy), utf16Of(source));
    }
    TarnString* empty = nullptr;
    ASSERT_EQ(StringCreate(&empty, nullptr), RC_SUCCESS);
    StringPtr emptyHolder(empty);
    // Succeeds but leaves the target alone, so StringSetString can't be used to empty a string;
    // StringClear does that. The reverse, setting an empty string from a filled one, takes the
    // text over.
    ASSERT_EQ(StringSetString(utf8.get(), empty), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(utf8.get()), "na\xc3\xafve"); // an empty source changes nothing
    ASSERT_EQ(StringSetString(empty, latin.get()), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(empty), "caf\xc3\xa9");
}

TEST(String, CopiesKeepTrailingZeroBytesOfTheCodePageForm)
{
    // Appending bytes in the string's own encoding keeps them as they are, zeros included; a copy must
    // hold the same text, in the source's factory and in another one.
    StringPtr source = fromBytes("ISO-2022-JP", "se");
    // The explicit length of 2 includes the zero byte, so the source holds the four bytes
    // \"see\\0\". A copy that measured the text as a C string would lose the last one.
    ASSERT_EQ(StringAppendCodepageString(source.get(), "ISO-2022-JP", "e\0", 2), RC_SUCCESS);
    ASSERT_EQ(encodingOf(source.get()), "ISO-2022-JP");
    StringFactory* other = nullptr;
    ASSERT_EQ(StringFactoryCreate(&other, nullptr, STRING_FACTORY_NOT_THREAD_SAFE), RC_SUCCESS);
    TarnString* copy = nullptr;
    ASSERT_EQ(StringCreateCopy(&copy, source.get()), RC_SUCCESS);
    StringPtr copyHolder(copy);
    // Starts with other text in another form and another factory, so the assignment has to replace
    // the characters, the form and the encoding handle.
    StringPtr elsewhere = fromUtf8("old", other);
    ASSERT_EQ(StringSetString(elsewhere.get(), source.get()), RC_SUCCESS);
    for (TarnString* target : {copy, elsewhere.get()}) {
        EXPECT_EQ(exportOf(target, "ISO-2022-JP"), std::string("see\0", 4));
        EXPECT_EQ(StringCompareAsUTF16(target, source.get()), 0);
        EXPECT_EQ(encodingOf(target), "ISO-2022-JP");
    }
    StringEncoding interned = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(other, &interned, "ISO-2022-JP"), RC_SUCCESS);
    StringEncoding held = nullptr;
    ASSERT_EQ(StringQueryEncoding(elsewhere.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, interned); // the other factory's own handle
    elsewhere.reset();
    StringFactoryDestroy(other);
}

TEST(String, SetterAcceptsTextFromItsOwnBuffer)
{
    StringPtr string = fromUtf8(std::string(600, 'a') + "tail");
    const char* text = StringGetUTF8String(string.get());
    // The source points into the buffer that is being replaced, 600 bytes in. The setter must
    // finish with those four bytes before it frees or overwrites the buffer.
    ASSERT_EQ(StringSetUTF8String(string.get(), text + 600, 4), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(string.get()), "tail");
}

TEST(String, ComparesByFormRules)
{
    StringEncoding latin = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(nullptr, &latin, "ISO_8859-1:1987"), RC_SUCCESS);
    // StringCompare uses the reverse of the strcmp sign: a positive result means that the first
    // string sorts first. Code page strings are ordered by length before content, so \"b\"
    // precedes \"aa\" and gives 1, while the same texts in UTF-8 are ordered by bytes and give -1.
    // With equal lengths the bytes decide, even beyond a zero: \"a\\0b\" precedes \"a\\0c\".
    const struct {
        const char* label;
        StringPtr first;
        StringPtr second;
        int expected;
    } cases[] = {
        {"code page: shorter first", fromBytes(latin, "b"), fromBytes(latin, "aa"), 1},
        {"UTF-8: bytes first", fromUtf8("b"), fromUtf8("aa"), -1},
        {"UTF-8: prefix first", fromUtf8("ab"), fromUtf8("abc"), 1},
        {"code page: equal", fromBytes(latin, "same"), fromBytes(latin, "same"), 0},
        {"code page: past an embedded zero", fromBytes(latin, std::string("a\0b", 3)),
         fromBytes(latin, std::string("a\0c", 3)), 1},
        {"mixed forms", fromBytes(latin, "caf\xe9"), fromUtf8("caf\xc3\xa9"), 0},
        {"UTF-16", fromUtf16(u"b"), fromUtf16(u"a"), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(StringCompare(c.first.get(), c.second.get())), c.expected) << c.label;
        // Swapping the arguments must negate the sign, and StringCompareExact has to follow the
        // same order as StringCompare for these cases.
        EXPECT_EQ(sign(StringCompareExact(c.second.get(), c.first.get())), -c.expected) << c.label;
    }
    StringPtr s = fromUtf8("x");
    // Null sorts before a string, which is 1 under the reversed sign. StringCompareUTF8Bytes puts
    // null first as well, but reports it as -1.
    EXPECT_EQ(StringCompare(nullptr, s.get()), 1);
    EXPECT_EQ(StringCompare(s.get(), nullptr), -1);
    EXPECT_EQ(StringCompare(nullptr, nullptr), 0);
    EXPECT_EQ(StringCompare(s.get(), s.get()), 0);
    // As UTF-16 the order no longer depends on the forms held.
    StringPtr b = fromBytes(latin, "b");
    StringPtr aa = fromBytes(latin, "aa");
    // The same two texts gave 1 in the code page case above; here units are compared, 'b' comes
    // after 'a', and the reversed sign makes the result negative.
    EXPECT_LT(StringCompareAsUTF16(b.get(), aa.get()), 0);
    EXPECT_EQ(StringCompareAsUTF16(nullptr, aa.get()), 1);
    // By UTF-8 bytes the sign is the usual one, and the forms do not matter either.
    const struct {
        const char* label;
        StringPtr first;
        StringPtr second;
        int expected;
    } bytes[] = {
        {"code page: by bytes, not length", fromBytes(latin, "b"), fromBytes(latin, "aa"), 1},
        {"prefix first", fromUtf16(u"ab"), fromBytes(latin, "abc"), -1},
        {"beyond ASCII", fromBytes(latin, "\xe4"), fromUtf16(u"z"), 1},
        {"mixed forms", fromBytes(latin, "caf\xe9"), fromUtf16(u"caf\u00e9"), 0},
        {"past an embedded zero", fromBytes(latin, std::string("a\0b", 3)), fromUtf8("a"), 1},
    };
    for (const auto& c : bytes) {
        // Compared without sign(), because this function must return exactly -1, 0 or 1.
        EXPECT_EQ(StringCompareUTF8Bytes(c.first.get(), c.second.get()), c.expected) << c.label;
        EXPECT_EQ(StringCompareUTF8Bytes(c.second.get(), c.first.get()), -c.expected) << c.label;
    }
    EXPECT_EQ(StringCompareUTF8Bytes(nullptr, s.get()), -1);
    EXPECT_EQ(StringCompareUTF8Bytes(s.get(), nullptr), 1);
    EXPECT_EQ(StringCompareUTF8Bytes(nullptr, nullptr), 0);
}

TEST(String, AppendsInTheCommonForm)
{
    StringPtr target = fromUtf16(u"x");
    StringPtr latin = fromBytes("ISO_8859-1:1987", "\xe9");
    // A UTF-16 target keeps its form and the appended text is converted to it: the byte E9 becomes
    // the single unit 00E9.
    ASSERT_EQ(StringAppend(target.get(), latin.get()), RC_SUCCESS);
    EXPECT_EQ(encodingOf(target.get()), "UTF-16");
    EXPECT_EQ(utf16Of(target.get()), u"x\u00e9");

    StringPtr codepage = fromBytes("ISO_8859-1:1987", "ab");
    // This and the direct append below use other names for the target's encoding. They must be
    // recognised as the same one, or the target would needlessly leave its code page form.
    StringPtr more = fromBytes("latin1", "cd");
    ASSERT_EQ(StringAppend(codepage.get(), more.get()), RC_SUCCESS);
    EXPECT_EQ(encodingOf(codepage.get()), "ISO_8859-1:1987");
    ASSERT_EQ(StringAppendCodepageString(codepage.get(), "ISO-8859-1", "\xe9", 1), RC_SUCCESS);
    EXPECT_EQ(encodingOf(codepage.get()), "ISO_8859-1:1987");
    EXPECT_EQ(exportOf(codepage.get(), "ISO_8859-1:1987"), "abcd\xe9");
    // Another encoding moves the text to UTF-16.
    ASSERT_EQ(StringAppendCodepageString(codepage.get(), "Shift_JIS", "\x93\xfa", 2), RC_SUCCESS);
    EXPECT_EQ(encodingOf(codepage.get()), "UTF-16");
    EXPECT_EQ(utf16Of(codepage.get()), u"abcd\u00e9\u65e5");

    StringPtr utf8 = fromUtf8("12");
    StringPtr utf8More = fromUtf8("34");
    ASSERT_EQ(StringAppend(utf8.get(), utf8More.get()), RC_SUCCESS);
    EXPECT_EQ(encodingOf(utf8.get()), "UTF-8");
    EXPECT_STREQ(StringGetUTF8String(utf8.get()), "1234");
    // An unknown encoding must fail before the target is touched, so the text is checked again
    // afterwards.
    EXPECT_EQ(StringAppendCodepageString(utf8.get(), "x-no-such-encoding", "z", 1), RC_OPEN_ICU_CONVERTER);
    EXPECT_STREQ(StringGetUTF8String(utf8.get()), "1234");
}

TEST(String, AppendsAStringToItself)
{
    // Long enough that the buffer must move while the append reads it.
    const std::string text(700, 'q');
    // Filled by push_back inside a lambda because the holders can't be copied, and a braced
    // initializer list would have to copy its elements. One string is made for each of the three
    // forms.
    const std::vector<StringPtr> strings = [&] {
        std::vector<StringPtr> made;
        made.push_back(fromBytes("ISO_8859-1:1987", text));
        made.push_back(fromUtf8(text));
        made.push_back(fromUtf16(std::u16string(text.begin(), text.end())));
        return made;
    }();
    for (const StringPtr& string : strings) {
        const std::string form = encodingOf(string.get());
        ASSERT_EQ(StringAppend(string.get(), string.get()), RC_SUCCESS) << form;
        EXPECT_EQ(StringGetUTF8String(string.get()), text + text) << form;
        EXPECT_EQ(encodingOf(string.get()), form);
    }
}

TEST(String, AppendsFormattedTextIndependentOfLocale)
{
    {
        locale_test::CommaLocaleScope scope;
        // Stops the test if the locale could not be set, since the check of the decimal point
        // would then pass without proving anything.
        ASSERT_TRUE(scope.active()) << scope.problem();
        StringPtr string = fromUtf8("v=");
        ASSERT_EQ(StringAppendFormat(string.get(), "%d/%.1f/%s", 42, 1.5, "ok"), RC_SUCCESS);
        EXPECT_STREQ(StringGetUTF8String(string.get()), "v=42/1.5/ok");
    }
    StringPtr longText = fromUtf8("");
    // Formatted text is cut to 1023 characters, and the call still reports success, so a caller
    // can't tell from the return code that the rest of the 2000 is gone.
    ASSERT_EQ(StringAppendFormat(longText.get(), "%s", std::string(2000, 'z').c_str()), RC_SUCCESS);
    EXPECT_EQ(strlen(StringGetUTF8String(longText.get())), 1023u);
}

TEST(String, ReportsTheLastUnitOfTheCurrentForm)
{
    // The result is a raw unit of the current form, not a decoded character. Byte E9 is -23 as a
    // signed value and widens to FFE9; in UTF-8 the last byte of C3 A9 gives FFA9. Comparing the
    // result with an ASCII character such as a backslash works in any of these forms.
    const struct {
        StringPtr string;
        char16_t expected;
    } cases[] = {
        {fromBytes("ISO_8859-1:1987", "C:\\dir\\"), u'\\'},
        {fromBytes("ISO_8859-1:1987", "caf\xe9"), 0xFFE9}, // bytes are sign-extended
        {fromUtf8("\xc3\xa9"), 0xFFA9},
        {fromUtf16(u"\u65e5"), 0x65E5},
        {fromUtf16(u""), 0},
    };
    for (const auto& c : cases) {
        char16_t last = 1;
        ASSERT_EQ(StringQueryLastChar(c.string.get(), &last), RC_SUCCESS);
        EXPECT_EQ(last, c.expected);
    }
}

TEST(String, TestsPrefixesAndHexDigits)
{
    StringPtr path = fromUtf16(u"C:\\dir\u00e9");
    EXPECT_TRUE(StringStartsWithCString(path.get(), "C:\\"));
    // Each byte of the C string is matched against one unit by value, so E9 matches U+00E9
    // although the text is held as UTF-16. The next check shows that a prefix longer than the text
    // does not match.
    EXPECT_TRUE(StringStartsWithCString(path.get(), "C:\\dir\xe9"));
    EXPECT_FALSE(StringStartsWithCString(path.get(), "C:\\dir\xe9x"));
    EXPECT_FALSE(StringStartsWithCString(path.get(), "D"));
    const struct {
        const char* text;
        // Empty text counts as hex, so callers that need at least one digit have to test for that
        // themselves. A \"0x\" prefix and spaces are refused.
        bool hex;
    } cases[] = {{"", true}, {"0123456789abcdefABCDEF", true}, {"0x12", false}, {"12 ", false}, {"g", false}};
    for (const auto& c : cases) {
        StringPtr string = fromUtf8(c.text);
        EXPECT_EQ(StringIsHex(string.get()), c.hex) << c.text;
    }
    EXPECT_TRUE(StringIsHex(nullptr)); // no export: traced, and treated as hex
}

TEST(String, CopiesUTF8WithUnderscores)
{
    StringPtr string = fromBytes("ISO_8859-1:1987", " a b\xe9 ");
    char* text = nullptr;
    ASSERT_EQ(StringQueryUTF8WithUnderscores(string.get(), &text), RC_SUCCESS);
    EXPECT_STREQ(text, "_a_b\xc3\xa9_");
    // The text is a separate allocation that belongs to the caller, unlike the pointers from the
    // other queries, which stay with the string.
    MemFree(text);
}

TEST(String, TestsPlainBytes)
{
    // The words match wholly in upper or wholly in lower case; mixed case, longer words, \"1\" and
    // null are false.
    for (const char* word : {"TRUE", "true", "YES", "yes"})
        EXPECT_TRUE(StringIsTrueWord(word)) << word;
    for (const char* word : {"True", "tRUE", "Yes", "yES", "1", "", "truex"})
        EXPECT_FALSE(StringIsTrueWord(word)) << word;
    EXPECT_FALSE(StringIsTrueWord(nullptr));
    EXPECT_STREQ(BoolQueryYesNoText(true), "yes");
    EXPECT_STREQ(BoolQueryYesNoText(false), "no");
    // The checks sit on both sides of each limit. Bytes 192 and 193 could start only overlong
    // sequences, and those above 244 would lead beyond U+10FFFF, so lead bytes run from 194 to
    // 244.
    EXPECT_FALSE(StringIsUTF8LeadByte(193));
    EXPECT_TRUE(StringIsUTF8LeadByte(194));
    EXPECT_TRUE(StringIsUTF8LeadByte(244));
    EXPECT_FALSE(StringIsUTF8LeadByte(245));
    EXPECT_TRUE(StringIsASCIIByte(127));
    EXPECT_FALSE(StringIsASCIIByte(128));
    EXPECT_FALSE(StringIsUTF8ContinuationByte(127));
    EXPECT_TRUE(StringIsUTF8ContinuationByte(128));
    EXPECT_TRUE(StringIsUTF8ContinuationByte(191));
    EXPECT_FALSE(StringIsUTF8ContinuationByte(192));
    // Counts units and not characters: two for the surrogate pair and one for each letter.
    EXPECT_EQ(UTF16Length(u"\U0001D11Eab"), 4u);
    EXPECT_EQ(UTF16Length(u""), 0u);
}

TEST(String, FormatsBinary)
{
    // Width 0 uses as many whole bytes as the value needs, at least one: 0x0102 takes 16 digits
    // and 0 takes 8. A smaller width keeps the low digits, so 0xFF at width 1 is \"1\". Widths of
    // 70 and -1 both end up as 64 digits.
    const struct {
        int32_t width;
        uint64_t value;
        std::string expected;
    } cases[] = {
        {0, 0x0102, "0000000100000010"},
        {0, 0, "00000000"},
        {0, 0x8000000000000000ull, "1" + std::string(63, '0')},
        {4, 5, "0101"},
        {1, 0xFF, "1"},
        {64, 1, std::string(63, '0') + "1"},
        {70, 3, std::string(62, '0') + "11"},
        {-1, 2, std::string(62, '0') + "10"},
    };
    for (const auto& c : cases) {
        char buffer[80];
        // Filling the buffer keeps leftover zeros from passing as the terminator that the function
        // has to write.
        memset(buffer, '#', sizeof(buffer));
        ASSERT_EQ(StringFormatBinary(buffer, sizeof(buffer), c.width, c.value), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), c.expected) << c.width << " " << c.value;
    }
    char small[4];
    // Four digits need a fifth byte for the terminating zero.
    EXPECT_EQ(StringFormatBinary(small, sizeof(small), 4, 5), RC_BUFFER_TOO_SMALL);
}

TEST(String, ReferenceCountsSurviveThreads)
{
    StringPtr string = fromUtf8("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each retain is paired with a destroy, so the count must come back to the holder's
            // single reference. An update lost between threads could free the string early, while
            // others still use it.
            for (int i = 0; i < 20000; ++i) {
                TarnString* reference = nullptr;
                StringRetain(&reference, string.get());
                StringDestroy(reference);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_STREQ(StringGetUTF8String(string.get()), "shared");
}

TEST(String, LastReleaseUnderItsOwnLockKeepsTheString)
{
#ifndef __SANITIZE_THREAD__ // the thread sanitizer reports the refused destroy of a held mutex itself
    // Freeing a string whose lock the caller still holds would leave the unlock on freed memory: the
    // release fails, the string stays with the caller's reference, and a destroy after the unlock frees it.
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&string, nullptr, "held"), RC_SUCCESS);
    ASSERT_EQ(StringLock(string), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(string), RC_DESTROY_SEMAPHORE);
    EXPECT_EQ(StringUnlock(string), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
#endif
}

TEST(String, StringsOfAThreadSafeFactoryConvertInParallel)
{
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    StringPtr shared = fromBytes("windows-1252", "\x80 \xe9", factory);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Each thread
        // writes its own element of the counters, so they need no lock, and they are read after
        // the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                TarnString* own = nullptr;
                // Failures are counted because a fatal assertion would leave just this lambda and
                // not the test. Skipping the round also skips the destroy, as there is no new
                // string to release.
                if (StringCreateFromCodepageString(&own, factory, "Shift_JIS", "\x93\xfa") != RC_SUCCESS) {
                    ++failures[t];
                    continue;
                }
                if (StringCompare(own, shared.get()) == 0 || exportOf(own, "EUC-JP") != "\xc6\xfc")
                    ++failures[t];
                if (exportOf(shared.get(), "UTF-8") != "\xe2\x82\xac \xc3\xa9")
                    ++failures[t];
                StringDestroy(own);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    StringFactoryDestroy(factory);
    for (int count : failures)
        EXPECT_EQ(count, 0);
}

TEST(String, SharedStringExportsToManyEncodingsFromManyThreads)
{
    // Threads ask one unchanged string of a thread-safe factory for different encodings at once; every
    // pointer handed out stays right while the others add their exports.
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    StringPtr shared = fromUtf8("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", factory);
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"UTF-16LE", std::string("\xe9\0t\0\xe9\0 \0\xe5\x65", 10)},
        {"UTF-16BE", std::string("\0\xe9\0t\0\xe9\0 \x65\xe5", 10)},
        {"EUC-JP", "\x8f\xab\xb1t\x8f\xab\xb1 \xc6\xfc"},
        {"Shift_JIS", "\xfc\xfct\xfc\xfc \x93\xfa"},
        {"ISO-8859-1", "\xe9t\xe9 \x1a"},
        {"UTF-8", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5"},
        {"UTF-32BE", std::string("\0\0\0\xe9\0\0\0t\0\0\0\xe9\0\0\0 \0\0\x65\xe5", 20)},
    };
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<const char*, uint32_t>> seen;
            // Each thread starts at its own place in the table, so different encodings are
            // requested at the same time; with eight threads and seven entries, the last one
            // starts where the first does.
            for (int i = 0; i < 200; ++i) {
                const auto& e = expected[(t + i) % expected.size()];
                const char* bytes = nullptr;
                uint32_t length = 0;
                if (StringConvertToCodepage(shared.get(), e.first, &bytes, &length) != RC_SUCCESS) {
                    ++failures[t];
                    continue;
                }
                seen.emplace_back(bytes, length);
                // Reads the first seven pointers again after each new export. As long as no call
                // has failed, entry k came from round k, so its text is found at (t + k) % 7: for
                // thread 3 and k = 5 that is index 1, UTF-16BE.
                for (size_t k = 0; k < seen.size() && k < expected.size(); ++k) {
                    const auto& was = expected[(t + k) % expected.size()];
                    if (std::string(seen[k].first, seen[k].second) != was.second)
                        ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int count : failures)
        EXPECT_EQ(count, 0);
    shared.reset();
    StringFactoryDestroy(factory);
}

TEST(String, Utf8FormMadeByOneReaderIsSeenWholeByTheOthers)
{
    // The UTF-8 form of a string made from UTF-16 is made by the first reader; the others read it without
    // the string's lock once it is there, and must never see it half made.
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    const std::u16string units = u"\u00e9t\u00e9 \u65e5 long enough to take a while to convert";
    const std::string expected = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 long enough to take a while to convert";
    // The UTF-8 form is made once per string, so each round needs a fresh string to give the
    // threads another chance to meet during the conversion.
    for (int round = 0; round < 50; ++round) {
        TarnString* shared = nullptr;
        ASSERT_EQ(
            StringCreateFromUtf16String(&shared, factory, units.c_str(), static_cast<int64_t>(units.size())),
            RC_SUCCESS);
        std::vector<std::thread> threads;
        std::vector<int> failures(4, 0);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const char* text = nullptr;
                uint32_t length = 0;
                // Both calls must return the same pointer. A second conversion would give equal
                // text at another address, and could take away the buffer that another thread is
                // reading.
                if (StringQueryUTF8Bytes(shared, &text, &length) != RC_SUCCESS ||
                    std::string(text, length) != expected || StringGetUTF8String(shared) != text)
                    ++failures[t];
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (int count : failures)
            EXPECT_EQ(count, 0);
        StringDestroy(shared);
    }
    StringFactoryDestroy(factory);
}
