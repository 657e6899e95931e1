/*
 * Exercises string factories, the strings and converters made from them, and the conversion
 * between byte encodings and UTF-16. A factory interns encoding names to handles that are compared
 * by pointer. Strings and converters in use hold references on their factory, so the lifetime
 * tests release all three in different orders and from several threads. Decoding character by
 * character runs between a begin and an end call on a converter, and it shares the underlying ICU
 * converter with the string conversions of the same factory. The smart pointers at the top release
 * what a test does not destroy itself.
 */
#include "c/strfactory.h"

#include "tests/c/bytes_fixture.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives back one reference and drops the result code, so tests that check the code call the
// destroy function themselves. The two deleters below work the same way.
struct FactoryDeleter {
    void operator()(StringFactory* factory) const { StringFactoryDestroy(factory); }
};
using FactoryPtr = std::unique_ptr<StringFactory, FactoryDeleter>;

struct StringDeleter {
    void operator()(TarnString* string) const { StringDestroy(string); }
};
using StringPtr = std::unique_ptr<TarnString, StringDeleter>;

struct ConverterDeleter {
    void operator()(StringConverter* converter) const { StringConverterDestroy(converter); }
};
using ConverterPtr = std::unique_ptr<StringConverter, ConverterDeleter>;

// The null stands for the list of initial encoding names, so the factory starts without any given
// by the caller. A failed creation is reported and gives an empty pointer.
FactoryPtr makeFactory(uint32_t flags)
{
    StringFactory* factory = nullptr;
    EXPECT_EQ(StringFactoryCreate(&factory, nullptr, flags), RC_SUCCESS);
    return FactoryPtr(factory);
}

// Creates a converter and selects its encoding, which decoding needs first. Tests declare the
// result after the factory, so it is released before the factory's own reference.
ConverterPtr makeConverter(StringFactory* factory, const char* encoding)
{
    StringConverter* converter = nullptr;
    EXPECT_EQ(StringConverterCreate(&converter, factory), RC_SUCCESS);
    bool changed = false;
    EXPECT_EQ(StringConverterSetEncoding(converter, encoding, &changed), RC_SUCCESS);
    return ConverterPtr(converter);
}

} // namespace

TEST(StringFactory, InternsAliasesToOneHandlePerFactory)
{
    // The two factories differ in their flags as well, so interning is checked with and without
    // thread safety.
    FactoryPtr factory = makeFactory(0);
    FactoryPtr other = makeFactory(STRING_FACTORY_NOT_THREAD_SAFE);
    StringEncoding a = nullptr, b = nullptr, c = nullptr, d = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &a, "ISO-8859-1"), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &b, "latin1"), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &c, "ISO_8859-1:1987"), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryEncodingName(other.get(), &d, "ISO-8859-1"), RC_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    // The handle spells the name in its canonical form, whichever alias was asked for. Equal text
    // does not mean equal handles: d reads the same but belongs to the other factory.
    EXPECT_STREQ(a, "ISO_8859-1:1987");
    EXPECT_NE(a, d);
    EXPECT_STREQ(d, "ISO_8859-1:1987");
    // Asked again, in turn with another encoding and twice in a row (the last name asked is kept beside
    // the lookup): the same handles.
    StringEncoding utf8 = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &utf8, "UTF-8"), RC_SUCCESS);
    for (const char* name : {"latin1", "latin1", "utf8", "ISO-8859-1", "UTF-8", "UTF-8", "latin1"}) {
        StringEncoding handle = nullptr;
        ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &handle, name), RC_SUCCESS);
        // Names containing 8859 and the alias latin1 must give the handle a, the two spellings of
        // UTF-8 the other one.
        EXPECT_EQ(handle, strstr(name, "8859") != nullptr || strcmp(name, "latin1") == 0 ? a : utf8) << name;
    }
}

TEST(StringFactory, HandlesStayValidWhileTheTableGrows)
{
    FactoryPtr factory = makeFactory(0);
    StringEncoding first = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &first, "UTF-8"), RC_SUCCESS);
    // Enough names to make the table reallocate several times, sorting before and after the first.
    for (int i = 0; i < 700; ++i) {
        // Odd numbers give names before "UTF-8" and even ones names after it, such as a-unknown-1
        // and z-unknown-0, so entries are added on both sides of the first handle.
        const std::string name = (i % 2 ? "a-unknown-" : "z-unknown-") + std::to_string(i);
        StringEncoding handle = nullptr;
        ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &handle, name.c_str()), RC_SUCCESS);
        EXPECT_STREQ(handle, name.c_str());
    }
    StringEncoding again = nullptr;
    // Asking by an alias goes through the lookup again and must end at the same pointer, whose
    // text is still readable.
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &again, "utf8"), RC_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_STREQ(first, "UTF-8");
}

TEST(StringFactory, LongNameIsCutAndFoundAgain)
{
    FactoryPtr factory = makeFactory(0);
    const std::string name(1000, 'x');
    StringEncoding first = nullptr, second = nullptr, sameStart = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &first, name.c_str()), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &second, name.c_str()), RC_SUCCESS);
    // This name has 256 characters and differs from the first only in the last one. Names are cut
    // to 255, so the y is lost and both share one handle.
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &sameStart, (name.substr(0, 255) + "y").c_str()),
              RC_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, sameStart);
    EXPECT_EQ(strlen(first), 255u);
}

TEST(StringFactory, UnknownNameInternsButCannotConvert)
{
    FactoryPtr factory = makeFactory(0);
    StringEncoding handle = nullptr;
    // Interning does not need a converter: the name is kept as it was given, and the failure comes
    // only when a conversion or a type query has to open one.
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &handle, "x-no-such-encoding"), RC_SUCCESS);
    EXPECT_STREQ(handle, "x-no-such-encoding");
    TarnString* string = nullptr;
    EXPECT_EQ(StringCreateFromCodepageString(&string, factory.get(), handle, "abc"), RC_OPEN_ICU_CONVERTER);
    EXPECT_EQ(string, nullptr);
    int32_t type = -1;
    EXPECT_EQ(StringFactoryQueryEncodingType(factory.get(), handle, &type), RC_OPEN_ICU_CONVERTER);
    // The output keeps its start value when the query fails.
    EXPECT_EQ(type, -1);
}

TEST(StringFactory, ClassifiesEncodings)
{
    // The type says how a text is stored, not how many bytes a character may take: ISO-2022-JP,
    // SCSU and BOCU-1 count as single byte although they can spend several bytes on one character.
    // UTF-16 and UTF-32 are classified alike with and without a byte order in the name.
    const struct {
        const char* name;
        int32_t type;
    } cases[] = {
        {"UTF-8", STRING_ENCODING_UTF8},
        {"UTF-16LE", STRING_ENCODING_16BIT},
        {"UTF-16", STRING_ENCODING_16BIT},
        {"Shift_JIS", STRING_ENCODING_MULTI_BYTE},
        {"UTF-32", STRING_ENCODING_32BIT},
        {"UTF-32BE", STRING_ENCODING_32BIT},
        {"ISO-2022-JP", STRING_ENCODING_SINGLE_BYTE},
        {"ISO_8859-1:1987", STRING_ENCODING_SINGLE_BYTE},
        {"windows-1252", STRING_ENCODING_SINGLE_BYTE},
        {"SCSU", STRING_ENCODING_SINGLE_BYTE},
        {"BOCU-1", STRING_ENCODING_SINGLE_BYTE},
        {"US-ASCII", STRING_ENCODING_SINGLE_BYTE},
    };
    for (const auto& c : cases) {
        int32_t type = -1;
        // NULL: the default factory.
        EXPECT_EQ(StringFactoryQueryEncodingType(nullptr, c.name, &type), RC_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST(StringFactory, ReportsCharacterSizes)
{
    int32_t size = 0;
    // The sizes are in bytes: UTF-8 takes up to 4 for one character, and UTF-16LE at least 2, the
    // size of one unit.
    ASSERT_EQ(StringFactoryQueryMaxCharSize(nullptr, "UTF-8", &size), RC_SUCCESS);
    EXPECT_EQ(size, 4);
    ASSERT_EQ(StringFactoryQueryMaxCharSize(nullptr, "ISO_8859-1:1987", &size), RC_SUCCESS);
    EXPECT_EQ(size, 1);
    ASSERT_EQ(StringFactoryQueryMinCharSize(nullptr, "UTF-16LE", &size), RC_SUCCESS);
    EXPECT_EQ(size, 2);
}

TEST(StringFactory, TellsWhetherAnEncodingCanRepresentText)
{
    const char16_t eAcute[] = u"\u00e9";
    const char16_t clef[] = u"\U0001D11E"; // one character, two units
    // The count is in UTF-16 units, not characters, so the clef passes 2. Passing 1 would cut its
    // surrogate pair in half.
    const struct {
        const char* encoding;
        const char16_t* units;
        int32_t count;
        bool expected;
    } cases[] = {
        {"ISO_8859-1:1987", eAcute, 1, true}, {"US-ASCII", eAcute, 1, false},    {"UTF-8", clef, 2, true},
        {"ISO_8859-1:1987", clef, 2, false},  {"Shift_JIS", u"\u65e5", 1, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that stores nothing fails the
        // check.
        bool can = !c.expected;
        ASSERT_EQ(StringFactoryCanEncodeUTF16(nullptr, c.encoding, c.units, c.count, &can), RC_SUCCESS);
        EXPECT_EQ(can, c.expected) << c.encoding;
    }
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&string, nullptr, "\xc3\xa9"), RC_SUCCESS);
    StringPtr holder(string);
    bool can = false;
    ASSERT_EQ(StringFactoryCanEncodeString(nullptr, "ISO_8859-1:1987", string, &can), RC_SUCCESS);
    EXPECT_TRUE(can);
    ASSERT_EQ(StringFactoryCanEncodeString(nullptr, "US-ASCII", string, &can), RC_SUCCESS);
    EXPECT_FALSE(can);
}

TEST(StringFactory, DefaultFactoryIsCreatedOnceAcrossThreads)
{
    std::vector<StringFactory*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes to a slot of its own in a vector that no longer grows, so the slots need
    // no lock; they are read after the joins.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { StringFactoryQueryDefault(&seen[i]); });
    for (auto& thread : threads)
        thread.join();
    for (StringFactory* factory : seen) {
        EXPECT_NE(factory, nullptr);
        EXPECT_EQ(factory, seen[0]);
    }
    StringFactory* locked = nullptr;
    // Null means the default factory here too. The lock hands out the factory it took, and the
    // unlock below has to be given the same null.
    ASSERT_EQ(StringFactoryLock(nullptr, &locked), RC_SUCCESS);
    EXPECT_EQ(locked, seen[0]);
    EXPECT_EQ(StringFactoryUnlock(nullptr), RC_SUCCESS);
}

TEST(StringFactory, PoolingFactoryReusesReleasedStringsAndDiesWithThem)
{
    FactoryPtr factory = makeFactory(STRING_FACTORY_POOL | STRING_FACTORY_NOT_THREAD_SAFE);
    TarnString* first = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&first, factory.get(), "held back"), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(first), RC_SUCCESS);
    TarnString* second = nullptr;
    // Creation takes the record from the pool instead of allocating one. It has to come back
    // empty, without the text it held before its release.
    ASSERT_EQ(StringCreate(&second, factory.get()), RC_SUCCESS);
    EXPECT_EQ(second, first); // last released, first reused
    EXPECT_TRUE(StringIsEmpty(second));
    ASSERT_EQ(StringDestroy(second), RC_SUCCESS);
    // The pooled string holds no reference on the factory: releasing the factory's own reference frees
    // it together with the pool (the leak checker of the sanitizer build watches this).
    StringFactoryDestroy(factory.release());
}

TEST(StringFactory, StringKeepsItsFactoryAlive)
{
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreateFromDefaultCodepageString(&string, factory, "caf\xe9"), RC_SUCCESS);
    // Gives up the creator's reference while the string still holds its own. The string must stay
    // readable, and its destruction below is then the last release of the factory.
    StringFactoryDestroy(factory);
    EXPECT_STREQ(StringGetUTF8String(string), "caf\xc3\xa9");
    EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
}

TEST(StringRecords, RetainAndReleaseAcrossThreadsEndWhereTheyStarted)
{
    // Each family's count goes up and down on eight threads; one destroy afterwards must free the record
    // (the leak checker sees a count left too high, the address checker one that went too low).
    FactoryPtr factory = makeFactory(STRING_FACTORY_POOL);
    // A factory of its own for the retain test: the pooling one is also referenced by the
    // converter and the string, so a single destroy could not show that its count had come back to
    // the start.
    StringFactory* counted = nullptr;
    ASSERT_EQ(StringFactoryCreate(&counted, nullptr, 0), RC_SUCCESS);
    StringConverter* converter = nullptr;
    ASSERT_EQ(StringConverterCreate(&converter, factory.get()), RC_SUCCESS);
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&string, factory.get(), "counted"), RC_SUCCESS);
    // Each function takes one reference and gives it back, and returns the first code that is not
    // a success. If the retain fails there is nothing to destroy.
    const std::vector<std::pair<const char*, std::function<RC()>>> families = {
        {"factory",
         [&] {
             StringFactory* reference = nullptr;
             RC rc = StringFactoryRetain(&reference, counted);
             return rc != RC_SUCCESS ? rc : StringFactoryDestroy(reference);
         }},
        {"converter",
         [&] {
             StringConverter* reference = nullptr;
             RC rc = StringConverterRetain(&reference, converter);
             return rc != RC_SUCCESS ? rc : StringConverterDestroy(reference);
         }},
        {"string",
         [&] {
             TarnString* reference = nullptr;
             RC rc = StringRetain(&reference, string);
             return rc != RC_SUCCESS ? rc : StringDestroy(reference);
         }},
    };
    for (const auto& family : families) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                // Eight threads make 800,000 such pairs for each family, all on the same record.
                // Failures are only counted here and checked after the joins.
                for (int i = 0; i < 100000; ++i) {
                    if (family.second() != RC_SUCCESS)
                        failures.fetch_add(1);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0) << family.first;
    }
    EXPECT_STREQ(StringGetUTF8String(string), "counted");
    // The caller's single reference to each record is released here. The string goes first, while
    // its factory is alive and can take it into the pool.
    EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
    EXPECT_EQ(StringConverterDestroy(converter), RC_SUCCESS);
    EXPECT_EQ(StringFactoryDestroy(counted), RC_SUCCESS);
    // The pooled string went back to the factory, which frees it with itself.
    TarnString* reused = nullptr;
    // Getting the same address back shows that the destroy above really was the last release: a
    // count left too high would have kept the string out of the pool.
    ASSERT_EQ(StringCreate(&reused, factory.get()), RC_SUCCESS);
    EXPECT_EQ(reused, string);
    EXPECT_EQ(StringDestroy(reused), RC_SUCCESS);
}

TEST(StringRecords, FailingLastReleaseKeepsFactoryAndConverterForALaterDestroy)
{
#ifndef __SANITIZE_THREAD__ // the thread sanitizer reports the refused destroy of a held mutex itself
    // A pooled string whose lock its last user still holds cannot be freed, so the factory's teardown
    // fails; the factory stays with the reference that was released last, here the converter's, and the
    // converter stays with its caller's. Once the lock is given back, destroying the converter finishes
    // all three (the leak checker watches that nothing stays).
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    StringConverter* converter = nullptr;
    ASSERT_EQ(StringConverterCreate(&converter, factory), RC_SUCCESS);
    TarnString* string = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&string, factory, "still locked"), RC_SUCCESS);
    // The lock stays held across the destroy, so the pool receives a record that cannot be freed
    // yet. The pointer remains good for the unlock because the pool keeps the record.
    ASSERT_EQ(StringLock(string), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(string), RC_SUCCESS); // pooled: the factory has other references
    // Succeeds because the converter still holds a reference, so no teardown is tried yet.
    ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
    // Destroying the converter would release the factory's last reference. The teardown fails on
    // the locked string, and the error is passed up with both records left in place.
    EXPECT_EQ(StringConverterDestroy(converter), RC_DESTROY_SEMAPHORE);
    // Both are still usable.
    bool changed = false;
    // Selecting an encoding uses the converter, and the lookup below uses the factory directly, so
    // both are shown to work after the failed destroy.
    EXPECT_EQ(StringConverterSetEncoding(converter, "UTF-8", &changed), RC_SUCCESS);
    StringEncoding handle = nullptr;
    EXPECT_EQ(StringFactoryQueryEncodingName(factory, &handle, "latin1"), RC_SUCCESS);
    ASSERT_EQ(StringUnlock(string), RC_SUCCESS);
    // The same call again, now with the string unlocked: it frees the converter, the factory and
    // the pooled string.
    EXPECT_EQ(StringConverterDestroy(converter), RC_SUCCESS);

    // The same rule for a factory released directly.
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    // Takes the place of the converter: a second string whose reference keeps the factory alive
    // after the creator's is gone.
    TarnString* keeper = nullptr;
    ASSERT_EQ(StringCreate(&string, factory), RC_SUCCESS);
    ASSERT_EQ(StringCreate(&keeper, factory), RC_SUCCESS);
    ASSERT_EQ(StringLock(string), RC_SUCCESS);
    ASSERT_EQ(StringDestroy(string), RC_SUCCESS);
    // Not the last reference, since keeper has one, so the locked string in the pool does not
    // matter yet.
    ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(keeper), RC_DESTROY_SEMAPHORE); // its release was the factory's last
    ASSERT_EQ(StringUnlock(string), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(keeper), RC_SUCCESS);
#endif
}

TEST(StringFactory, RegistersInitialNames)
{
    // Four places for three names: the null left in the last one ends the list that the factory
    // reads.
    TarnString* names[4] = {};
    ASSERT_EQ(StringCreateFromUtf8String(&names[0], nullptr, "UTF-8"), RC_SUCCESS);
    ASSERT_EQ(StringCreateFromUtf8String(&names[1], nullptr, "Shift_JIS"), RC_SUCCESS);
    ASSERT_EQ(StringCreateFromUtf8String(&names[2], nullptr, "ISO-8859-1"), RC_SUCCESS);
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, names, 0), RC_SUCCESS);
    FactoryPtr holder(factory);
    // The strings are released before the lookups, which therefore must not depend on them. The
    // loop stops before the null at the end.
    for (int i = 0; i < 3; ++i)
        StringDestroy(names[i]);
    StringEncoding latin = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory, &latin, "latin1"), RC_SUCCESS);
    StringEncodingEntry* entry = nullptr;
    // A registered name is not yet an open converter. With false the call only finds an encoding
    // that is already open; with true it opens one.
    ASSERT_EQ(StringFactoryOpenEncoding(factory, "Shift_JIS", false, &entry), RC_NOT_FOUND); // not opened yet
    ASSERT_EQ(StringFactoryOpenEncoding(factory, "Shift_JIS", true, &entry), RC_SUCCESS);
    StringEncoding sjis = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory, &sjis, "Shift_JIS"), RC_SUCCESS);
    // The entry's name is the interned handle itself and not a copy, so the two compare equal as
    // pointers.
    EXPECT_EQ(sjis, entry->name);
}

TEST(StringConverter, DecodesCharacterByCharacter)
{
    FactoryPtr factory = makeFactory(0);
    ConverterPtr converter = makeConverter(factory.get(), "UTF-8");
    // `limit` is how many of the bytes the decoder may look at, and `consumed` how far the cursor
    // has to move. Three bytes cut after two give an error that uses up both. With no bytes left
    // nothing is consumed, so a caller's loop has to compare the cursor with the end itself. A
    // character beyond U+FFFF does not fit into one unit and becomes the substitute, which counts
    // as success and takes all 4 bytes.
    const struct {
        const char* label;
        std::vector<uint8_t> bytes;
        size_t limit;
        bool classify;
        RC rc;
        char16_t unit;
        uint32_t consumed;
    } cases[] = {
        {"letter", {'A'}, 1, true, RC_SUCCESS, u'A', 1},
        {"tab becomes a blank", {'\t'}, 1, true, RC_SUCCESS, u' ', 1},
        {"control becomes the substitute", {0x01}, 1, true, RC_SUCCESS, u'.', 1},
        {"control unclassified", {0x01}, 1, false, RC_SUCCESS, 0x01, 1},
        {"bad byte", {0xFF, 'A'}, 2, true, RC_CONVERT_STRING, u'.', 1},
        {"bad byte unclassified", {0xFF}, 1, false, RC_CONVERT_STRING, 0xFFFF, 1},
        {"two-byte character", {0xC3, 0xA9}, 2, true, RC_SUCCESS, 0x00E9, 2},
        {"limit cuts a character", {0xE2, 0x82, 0xAC}, 2, true, RC_CONVERT_STRING, u'.', 2},
        {"no bytes left", {'A'}, 0, true, RC_CONVERT_STRING, u'.', 0},
        // U+10041: its low 16 bits would read as "A".
        {"supplementary character", {0xF0, 0x90, 0x81, 0x81}, 4, true, RC_SUCCESS, u'.', 4},
        {"supplementary unclassified", {0xF0, 0x90, 0x81, 0x81}, 4, false, RC_SUCCESS, u'.', 4},
    };
    // One run covers all cases, so an error or a cut character in one case must leave nothing
    // behind that changes the next.
    ASSERT_EQ(StringConverterBeginDecoding(converter.get()), RC_SUCCESS);
    for (const auto& c : cases) {
        const uint8_t* cursor = c.bytes.data();
        // The start values of `unit` and `consumed` occur in no case, so an output that is not
        // written shows up.
        char16_t unit = 0x1234;
        uint32_t consumed = 99;
        EXPECT_EQ(StringConverterDecodeChar(converter.get(), &cursor, c.bytes.data() + c.limit, u'.',
                                            c.classify, &unit, &consumed),
                  c.rc)
            << c.label;
        EXPECT_EQ(unit, c.unit) << c.label;
        EXPECT_EQ(consumed, c.consumed) << c.label;
        // The caller's cursor moves by the reported count, also after an error; that is how a loop
        // gets past a bad byte.
        EXPECT_EQ(cursor, c.bytes.data() + c.consumed) << c.label;
    }
    ASSERT_EQ(StringConverterEndDecoding(converter.get()), RC_SUCCESS);
}

TEST(StringConverter, UndecodableBytesWriteNoTraceLines)
{
    // A hex view decodes arbitrary bytes on every repaint: bad bytes are marked, not reported.
    bytes_test::TraceLines trace;
    FactoryPtr factory = makeFactory(0);
    ConverterPtr converter = makeConverter(factory.get(), "UTF-8");
    const uint8_t bytes[] = {0xFF, 0xFE, 0xC3, 'A'};
    // Drops whatever creating the factory and converter wrote, so that only the decoding is
    // judged.
    trace.clear();
    ASSERT_EQ(StringConverterBeginDecoding(converter.get()), RC_SUCCESS);
    int failures = 0;
    // The loop ends because each call moves the cursor on, even when it fails. FF and FE are no
    // UTF-8 at all, and C3 needs a following byte that 'A' is not, which makes three failures. The
    // outputs are not wanted here and may be null.
    for (const uint8_t* cursor = bytes; cursor < bytes + sizeof(bytes);)
        failures += StringConverterDecodeChar(converter.get(), &cursor, bytes + sizeof(bytes), u'.', true,
                                              nullptr, nullptr) == RC_CONVERT_STRING;
    ASSERT_EQ(StringConverterEndDecoding(converter.get()), RC_SUCCESS);
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(trace.lines().size(), 0u);
}

TEST(StringConverter, WalksAMixedBufferToItsEnd)
{
    FactoryPtr factory = makeFactory(0);
    ConverterPtr converter = makeConverter(factory.get(), "Shift_JIS");
    // Six bytes give four units. The second byte of the last pair, 7B, is also the code of an
    // opening brace, so a walk that moved by single bytes would decode it wrongly.
    const uint8_t bytes[] = {'a', 0x93, 0xFA, 0x96, 0x7B, 'b'}; // "a日本b"
    std::u16string decoded;
    ASSERT_EQ(StringConverterBeginDecoding(converter.get()), RC_SUCCESS);
    for (const uint8_t* cursor = bytes; cursor < bytes + sizeof(bytes);) {
        char16_t unit = 0;
        ASSERT_EQ(StringConverterDecodeChar(converter.get(), &cursor, bytes + sizeof(bytes), u'.', true,
                                            &unit, nullptr),
                  RC_SUCCESS);
        decoded += unit;
    }
    ASSERT_EQ(StringConverterEndDecoding(converter.get()), RC_SUCCESS);
    EXPECT_EQ(decoded, u"a\u65e5\u672cb");
}

TEST(StringConverter, EndOfRunRestoresSubstitution)
{
    FactoryPtr factory = makeFactory(0);
    ConverterPtr converter = makeConverter(factory.get(), "UTF-8");
    GrowArray<uint8_t> bytes;
    const uint8_t bad[] = {'a', 0xFF, 'b'};
    ASSERT_EQ(bytes.insertAt(0, bad, 3), RC_SUCCESS);
    GrowArray<char16_t> units;
    ASSERT_EQ(StringConverterBeginDecoding(converter.get()), RC_SUCCESS);
    // While a run is open the converter stops at a malformed byte, so even the conversion of a
    // whole buffer fails at FF.
    EXPECT_EQ(StringConverterDecodeBytes(converter.get(), &bytes, u'.', false, &units), RC_CONVERT_STRING);
    ASSERT_EQ(StringConverterEndDecoding(converter.get()), RC_SUCCESS);
    // The same call succeeds once the run has ended, because ICU's substitution is back: FF
    // becomes U+FFFD. The substitute '.' is not used for it, as classification is off.
    ASSERT_EQ(StringConverterDecodeBytes(converter.get(), &bytes, u'.', false, &units), RC_SUCCESS);
    EXPECT_EQ(std::u16string(units.data, units.count), u"a\ufffdb");
    EXPECT_EQ(StringConverterEndDecoding(converter.get()), RC_INVALID_CONTEXT); // no run open
}

TEST(StringConverter, DecodesBuffersThatGrowWhenDecoded)
{
    FactoryPtr factory = makeFactory(0);
    // The window starts at 0x10000 + 0x08 * 0x80 = 0x10400, and 0x80 to 0x85 are its first six
    // characters. Each needs a surrogate pair, so an output buffer of one unit per byte would be
    // too short.
    ConverterPtr converter = makeConverter(factory.get(), "SCSU");
    // Define window 0 at U+10400 (SDX 00 08), then six bytes of it: nine bytes, twelve units.
    const uint8_t scsu[] = {0x0B, 0x00, 0x08, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
    GrowArray<uint8_t> bytes;
    ASSERT_EQ(bytes.insertAt(0, scsu, sizeof(scsu)), RC_SUCCESS);
    GrowArray<char16_t> units;
    ASSERT_EQ(StringConverterDecodeBytes(converter.get(), &bytes, u'.', false, &units), RC_SUCCESS);
    EXPECT_EQ(std::u16string(units.data, units.count),
              u"\U00010400\U00010401\U00010402\U00010403\U00010404\U00010405");
    // A zero follows the units and is not part of the count, so the data can be passed on as a
    // terminated string.
    EXPECT_EQ(units.data[units.count], 0);
}

TEST(StringConverter, DecodeBytesClassifiesAndHandlesEmptyInput)
{
    FactoryPtr factory = makeFactory(STRING_FACTORY_NOT_THREAD_SAFE);
    ConverterPtr converter = makeConverter(factory.get(), "ISO_8859-1:1987");
    // With classification on, the letter stays, the tab becomes a blank, the controls 00 and 85
    // become the substitute, and E9 is an ordinary letter.
    const uint8_t raw[] = {'a', '\t', 0x00, 0x85, 0xE9};
    GrowArray<uint8_t> bytes;
    ASSERT_EQ(bytes.insertAt(0, raw, sizeof(raw)), RC_SUCCESS);
    GrowArray<char16_t> units;
    ASSERT_EQ(StringConverterDecodeBytes(converter.get(), &bytes, u'.', true, &units), RC_SUCCESS);
    // U+0085 (next line) is a control to ICU, not whitespace.
    EXPECT_EQ(std::u16string(units.data, units.count), u"a ..\u00e9");
    // The output still holds five units from the call before, so a count of 0 shows that empty
    // input resets it.
    bytes.clear();
    ASSERT_EQ(StringConverterDecodeBytes(converter.get(), &bytes, u'.', true, &units), RC_SUCCESS);
    EXPECT_EQ(units.count, 0u);
}

TEST(StringConverter, SelectionChangesOnlyForANewName)
{
    FactoryPtr factory = makeFactory(0);
    // Made by hand because makeConverter selects an encoding, and the first checks need a
    // converter without one: both decoding calls refuse with RC_INVALID_CONTEXT.
    StringConverter* raw = nullptr;
    ASSERT_EQ(StringConverterCreate(&raw, factory.get()), RC_SUCCESS);
    ConverterPtr converter(raw);
    const uint8_t byte = 'A';
    const uint8_t* cursor = &byte;
    EXPECT_EQ(StringConverterDecodeChar(raw, &cursor, &byte + 1, u'.', true, nullptr, nullptr),
              RC_INVALID_CONTEXT);
    EXPECT_EQ(StringConverterBeginDecoding(raw), RC_INVALID_CONTEXT);
    bool changed = false;
    ASSERT_EQ(StringConverterSetEncoding(raw, "UTF-8", &changed), RC_SUCCESS);
    EXPECT_TRUE(changed);
    ASSERT_EQ(StringConverterSetEncoding(raw, "UTF-8", &changed), RC_SUCCESS);
    EXPECT_FALSE(changed);
    // Set to true, since a failing call that wrote false could not be told from one that wrote
    // nothing.
    changed = true;
    EXPECT_EQ(StringConverterSetEncoding(raw, "x-no-such-encoding", &changed), RC_OPEN_ICU_CONVERTER);
    EXPECT_TRUE(changed); // untouched on failure
    ASSERT_EQ(StringConverterSetEncoding(raw, "UTF-8", &changed), RC_SUCCESS);
    EXPECT_FALSE(changed); // the earlier selection stayed
    // `converter` owns the record by now, so `raw` is free to serve as the output of the call
    // without a factory.
    EXPECT_EQ(StringConverterCreate(&raw, nullptr), RC_INVALID_PARAMETER);
}

TEST(StringConverter, ReplacesControlsInPlace)
{
    // Seven units before the terminator: the tab and the wide blank U+3000 become plain blanks,
    // while the control U+0001 and the unassigned U+0378 become the substitute.
    char16_t units[] = u"a\tb\x0001\x0378\u3000z";
    ASSERT_EQ(UTF16ReplaceControls(units, 7, u'?'), RC_SUCCESS);
    EXPECT_EQ(std::u16string(units), u"a b?? z");
}

// A decoding run changes the callback of the converter that string conversions of the same factory
// use; every use of the converter must hold the entry's lock, or the conversions see the stop callback
// or mixed state.
TEST(StringConverter, DecodingRunsAndConversionsShareConvertersSafely)
{
    FactoryPtr factory = makeFactory(0);
    StringEncoding sjis = nullptr;
    ASSERT_EQ(StringFactoryQueryEncodingName(factory.get(), &sjis, "Shift_JIS"), RC_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // This thread has a StringConverter of its own, yet it shares the factory's Shift_JIS entry
    // with the conversions below. Its results are ignored; it is here to keep switching the
    // callback.
    std::thread decoder([&] {
        ConverterPtr converter = makeConverter(factory.get(), sjis);
        // The FF in the middle makes each run meet the stop callback, with valid characters on
        // both sides.
        const uint8_t bytes[] = {0x93, 0xFA, 0xFF, 0x96, 0x7B};
        while (!stop) {
            StringConverterBeginDecoding(converter.get());
            for (const uint8_t* cursor = bytes; cursor < bytes + sizeof(bytes);)
                StringConverterDecodeChar(converter.get(), &cursor, bytes + sizeof(bytes), u'.', true,
                                          nullptr, nullptr);
            StringConverterEndDecoding(converter.get());
        }
    });
    std::vector<std::thread> converters;
    for (int t = 0; t < 3; ++t) {
        converters.emplace_back([&] {
            // FF stands between valid pairs, so both the substitution and what follows it are
            // checked. Under the stop callback the conversion could not get past that byte.
            const char text[] = "\x93\xfa\x96\x7b\xff\x93\xfa"; // an unmapped byte: ICU gives U+001A
            for (int i = 0; i < 300; ++i) {
                TarnString* string = nullptr;
                if (StringCreateFromCodepageString(&string, factory.get(), sjis, text) != RC_SUCCESS) {
                    ++failures;
                    continue;
                }
                const char* utf8 = StringGetUTF8String(string);
                // The whole text is compared, so a wrong substitute, a lost tail or leftover state
                // from a decoding run counts as a failure.
                if (utf8 == nullptr || strcmp(utf8, "\xe6\x97\xa5\xe6\x9c\xac\x1a\xe6\x97\xa5") != 0)
                    ++failures;
                StringDestroy(string);
            }
        });
    }
    // The converting threads are joined before `stop` is set, so the decoder keeps running for as
    // long as they work. Both joins come before the factory goes out of scope.
    for (auto& thread : converters)
        thread.join();
    stop = true;
    decoder.join();
    EXPECT_EQ(failures.load(), 0);
}
