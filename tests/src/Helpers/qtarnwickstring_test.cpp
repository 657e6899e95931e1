/*
 * Converts text between engine strings and Qt strings through QTarnwickString and checks both the
 * content and the lifetime of the results. One table of cases drives both directions: each row is
 * built as an engine string and read as Qt text, then its expected Qt text is turned into an
 * engine string and back. Content is compared as UTF-16 units, so surrogate pairs and embedded
 * zeros count exactly. Strings made by the helper must be destroyed by the test, while those from
 * toTarnString() belong to the bridge object and are never destroyed here.
 */
#include "src/Helpers/QTarnwickString.h"

#include "c/strfactory.h"
#include "c/strutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// How a case's engine string is made.
enum class Source { Latin1, Utf8, Utf16 };

// A row fills either bytes or units, as source selects, and leaves the other empty. The expected
// text is the result in one direction and the input in the other.
struct BridgeCase {
    const char* name;
    Source source;
    std::string bytes;    // Latin-1 or UTF-8 bytes
    std::u16string units; // UTF-16 units
    QString expected;
};

// The caller owns the result. A failed creation is only recorded here, so callers must check for
// null before using the string.
TarnString* engineString(const BridgeCase& row)
{
    TarnString* string = nullptr;
    RC rc = RC_SUCCESS;
    switch (row.source) {
    case Source::Latin1:
        rc = StringCreateFromCodepageStringWithLength(&string, nullptr, StringEncodingDefault,
                                                      row.bytes.data(), row.bytes.size());
        break;
    case Source::Utf8:
        rc = StringCreateFromUtf8String(&string, nullptr, row.bytes.c_str());
        break;
    case Source::Utf16:
        // The length counts units, not characters: U+10348, " x " and U+1F600 make 2 + 3 + 2 = 7.
        rc = StringCreateFromUtf16String(&string, nullptr, row.units.c_str(),
                                         static_cast<int64_t>(row.units.size()));
        break;
    }
    EXPECT_EQ(rc, RC_SUCCESS) << row.name;
    return string;
}

// Copies by length, so zero units are kept and the result outlives the engine string.
std::u16string unitsOf(const TarnString* string)
{
    const char16_t* units = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(StringQueryUTF16String(string, &units, &length), RC_SUCCESS);
    return std::u16string(units, length);
}

std::u16string unitsOf(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

const std::vector<BridgeCase>& bridgeCases()
{
    // Some literals are split because a hex escape takes every hex digit after it: without the
    // break, the "e" after \xDF or the "b" after \x9C would join the escape.
    static const std::vector<BridgeCase> cases = {
        {"Latin1", Source::Latin1,
         "Gr\xFC\xDF"
         "e caf\xE9 \xFF\xA0",
         u"",
         QString::fromLatin1("Gr\xFC\xDF"
                             "e caf\xE9 \xFF\xA0")},
        {"Utf8", Source::Utf8,
         "\xE6\x97\xA5\xE6\x9C\xAC \xC3\x9C"
         "ber",
         u"",
         QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC \xC3\x9C"
                           "ber")},
        {"Utf8Supplementary", Source::Utf8, "a\xF0\x9F\x98\x80z", u"",
         QString::fromUtf8("a\xF0\x9F\x98\x80z")},
        {"Utf16Supplementary", Source::Utf16, "", u"\U00010348 x \U0001F600",
         QString::fromUtf16(u"\U00010348 x \U0001F600")},
        {"Empty", Source::Utf8, "", u"", QString()},
    };
    return cases;
}

TEST(QTarnwickStringBridge, EngineStringsBecomeTheSameQtText)
{
    for (const BridgeCase& row : bridgeCases()) {
        TarnString* string = engineString(row);
        ASSERT_NE(string, nullptr) << row.name;
        const QTarnwickString bridged(string);
        // For the empty row this holds for a null or an empty QString, since Qt compares them as
        // equal.
        EXPECT_EQ(static_cast<const QString&>(bridged), row.expected) << row.name;
        EXPECT_EQ(StringDestroy(string), RC_SUCCESS);
    }
}

TEST(QTarnwickStringBridge, QtTextBecomesTheSameEngineStringInEveryForm)
{
    for (const BridgeCase& row : bridgeCases()) {
        QTarnwickString bridged(row.expected);
        const TarnString* string = bridged.toTarnString();
        ASSERT_NE(string, nullptr) << row.name;
        EXPECT_EQ(unitsOf(string), unitsOf(row.expected)) << row.name;
        const char* utf8 = nullptr;
        ASSERT_EQ(StringQueryUTF8String(string, &utf8), RC_SUCCESS) << row.name;
        // Reading stops at the first zero byte, which is enough because no row contains one.
        EXPECT_EQ(std::string(utf8), row.expected.toUtf8().toStdString()) << row.name;
        // And back again.
        EXPECT_EQ(static_cast<const QString&>(QTarnwickString(string)), row.expected) << row.name;
    }
}

TEST(QTarnwickStringBridge, NoEngineStringGivesAnEmptyText)
{
    const QTarnwickString bridged(static_cast<const TarnString*>(nullptr));
    EXPECT_TRUE(bridged.isEmpty());
}

TEST(QTarnwickStringBridge, EmbeddedZeroUnitKeepsTheWholeText)
{
    // Both explicit lengths matter: without them each side would end at the zero, and the test
    // would compare just "ab" with "ab".
    const QString text = QString::fromUtf16(u"ab\0cd", 5);
    QTarnwickString bridged(text);
    const TarnString* string = bridged.toTarnString();
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(unitsOf(string), std::u16string(u"ab\0cd", 5));
}

TEST(QTarnwickStringBridge, EachCallMakesANewEngineStringAndReleasesThePrevious)
{
    QTarnwickString bridged(QStringLiteral("first"));
    TarnString* first = bridged.toTarnString();
    ASSERT_NE(first, nullptr);
    // The caller may keep a string past the next call by taking its own reference.
    TarnString* kept = nullptr;
    ASSERT_EQ(StringRetain(&kept, first), RC_SUCCESS);
    bridged = QTarnwickString(QStringLiteral("second"));
    TarnString* second = bridged.toTarnString();
    ASSERT_NE(second, nullptr);
    // The reference in kept keeps the first string alive, so its address cannot be reused and
    // differing pointers prove a new string.
    EXPECT_NE(second, first);
    EXPECT_EQ(unitsOf(second), u"second");
    EXPECT_EQ(unitsOf(kept), u"first");
    EXPECT_EQ(StringDestroy(kept), RC_SUCCESS);
}

TEST(QTarnwickStringBridge, CopiesShareTheTextButEachOwnsItsEngineString)
{
    // Held by pointer so that it can be destroyed while the copy is still in use.
    auto original = std::make_unique<QTarnwickString>(QStringLiteral("caf\u00E9"));
    TarnString* originalString = original->toTarnString();
    ASSERT_NE(originalString, nullptr);

    QTarnwickString copy(*original);
    EXPECT_EQ(static_cast<const QString&>(copy), static_cast<const QString&>(*original));
    TarnString* copyString = copy.toTarnString();
    ASSERT_NE(copyString, nullptr);
    EXPECT_NE(copyString, originalString);

    // Assignment replaces the text; the string handed out before stays readable until the next call.
    QTarnwickString assigned(QStringLiteral("old"));
    TarnString* assignedString = assigned.toTarnString();
    assigned = *original;
    EXPECT_EQ(static_cast<const QString&>(assigned), QStringLiteral("caf\u00E9"));
    // Must come before another toTarnString() on assigned, which would release this string.
    EXPECT_EQ(unitsOf(assignedString), u"old");

    // Destroying the original leaves the copy's string alone (the leak and address checkers watch the rest).
    original.reset();
    EXPECT_EQ(unitsOf(copyString), u"caf\u00E9");
}

} // namespace
