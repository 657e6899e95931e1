// Results kept compact: small values held by their payload until a value record is asked for, byte views
// answered by the container, elements held once by the container, and what the container says it holds.
#include "c/results.h"

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/element.h"
#include "c/value.h"

#include "tests/c/grammar_fixture.h"
#include "tests/c/owned_fixture.h"
#include "tests/c/results_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

using namespace results_test;
using namespace grammar_test;
using owned_test::text;
using owned_test::ValuePtr;

namespace {

Result* copiedElement(Results* results, int64_t start, StructureElement* element, const Value* value)
{
    Result* result = nullptr;
    EXPECT_EQ(ResultsAddElementValueCopyAt(results, nullptr, element, start, 8, 0, value, &result),
              RC_SUCCESS);
    return result;
}

struct SmallCase {
    const char* what;
    VALUE_TYPE type;
    uint64_t number; // the payload: an integer's bits, a float's pattern, a boolean's 0 or 1
    uint32_t bitSize;
};

ValuePtr smallValue(const SmallCase& c)
{
    ValuePtr value = owned_test::newValue();
    double floating = 0;
    memcpy(&floating, &c.number, sizeof floating);
    switch (c.type) {
    case VALUE_BOOLEAN:
        EXPECT_EQ(ValueSetBoolean(value.get(), c.number != 0), RC_SUCCESS);
        break;
    case VALUE_NUMBER_UNSIGNED:
        EXPECT_EQ(ValueSetNumberUnsigned(value.get(), c.number), RC_SUCCESS);
        break;
    case VALUE_NUMBER_SIGNED:
        EXPECT_EQ(ValueSetNumberSigned(value.get(), static_cast<int64_t>(c.number)), RC_SUCCESS);
        break;
    default:
        EXPECT_EQ(ValueSetNumberFloat(value.get(), floating), RC_SUCCESS);
        break;
    }
    EXPECT_EQ(ValueSetBitSize(value.get(), c.bitSize), RC_SUCCESS);
    return value;
}

double patternAsDouble(uint64_t bits)
{
    double number = 0;
    memcpy(&number, &bits, sizeof number);
    return number;
}

// A copied small value reads back equal to what was added (type, payload, bit size, text), though the
// caller changes its own value afterwards, and the record the result makes for it stays the result's.
TEST(ResultsCompact, SmallValuesReadBackAsAdded)
{
    const SmallCase cases[] = {
        {"unsigned", VALUE_NUMBER_UNSIGNED, 0xFFFFFFFFFFFFFFFFull, 64},
        {"unsigned zero", VALUE_NUMBER_UNSIGNED, 0, 8},
        {"signed", VALUE_NUMBER_SIGNED, static_cast<uint64_t>(int64_t{-5}), 16},
        {"float", VALUE_NUMBER_FLOAT, 0x400921FB54442D18ull, 0}, // pi
        {"negative zero", VALUE_NUMBER_FLOAT, 0x8000000000000000ull, 0},
        {"boolean", VALUE_BOOLEAN, 1, 0},
    };
    ElementPtr field = newBinary("field", 1);
    for (const SmallCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResultsPtr results = newResults();
        ValuePtr added = smallValue(c);
        ValuePtr expected = smallValue(c);
        Result* result = copiedElement(results.get(), 0, field.get(), added.get());
        ASSERT_NE(result, nullptr);
        // The caller's value is its own again: changing it does not reach the result.
        ASSERT_EQ(ValueSetNumberUnsigned(added.get(), 12345), RC_SUCCESS);

        Value* value = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &value), RC_SUCCESS);
        ASSERT_NE(value, nullptr);
        EXPECT_NE(value, added.get());
        VALUE_TYPE type = VALUE_NONE;
        ASSERT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(ValueCompare(value, expected.get()), 0);
        if (c.type == VALUE_NUMBER_FLOAT) {
            double number = 1;
            ASSERT_EQ(ValueQueryNumberFloat(value, &number), RC_SUCCESS);
            EXPECT_EQ(memcmp(&number, &c.number, sizeof number), 0)
                << number << " " << patternAsDouble(c.number);
        }
        // The bit size shows in the binary text.
        char made[VALUE_NUMBER_TEXT_SIZE] = {};
        char wanted[VALUE_NUMBER_TEXT_SIZE] = {};
        if (c.type == VALUE_NUMBER_UNSIGNED || c.type == VALUE_NUMBER_SIGNED) {
            ASSERT_EQ(ValueFormatNumber(value, made, sizeof made, NUMBER_DISPLAY_BINARY), RC_SUCCESS);
            ASSERT_EQ(ValueFormatNumber(expected.get(), wanted, sizeof wanted, NUMBER_DISPLAY_BINARY),
                      RC_SUCCESS);
            EXPECT_STREQ(made, wanted);
        }

        // Asked again, through either getter: the same record.
        Value* again = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &again), RC_SUCCESS);
        EXPECT_EQ(again, value);
        StructureElement* element = nullptr;
        Value* viaElement = nullptr;
        ASSERT_EQ(ResultQueryStructureElement(result, &element, &viaElement, nullptr), RC_SUCCESS);
        EXPECT_EQ(viaElement, value);
        EXPECT_EQ(element, field.get());
    }
}

// What is not small is held as the plain add holds it: the caller's own record, changes included.
TEST(ResultsCompact, ValuesThatAreNotSmallAreHeld)
{
    ElementPtr field = newBinary("field", 1);
    ResultsPtr results = newResults();
    ValuePtr named = owned_test::newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(named.get(), 7), RC_SUCCESS);
    ASSERT_EQ(ValueSetName(named.get(), text("seven").get()), RC_SUCCESS);
    ValuePtr bytes = owned_test::newValue();
    const uint8_t data[] = {0xAB, 0xCD};
    ASSERT_EQ(ValueSetBinaryBits(bytes.get(), data, 16, 0), RC_SUCCESS);
    ValuePtr string = owned_test::newValue();
    ASSERT_EQ(ValueSetString(string.get(), text("abc").get()), RC_SUCCESS);
    int64_t at = 0;
    for (Value* kept : {named.get(), bytes.get(), string.get()}) {
        Result* result = copiedElement(results.get(), at, field.get(), kept);
        at += 8;
        Value* value = nullptr;
        ASSERT_EQ(ResultQueryValue(result, &value), RC_SUCCESS);
        EXPECT_EQ(value, kept);
    }
}

// Adding a number without a record of its own holds less than adding it with one, and asking for the
// values afterwards makes up the difference.
TEST(ResultsCompact, CopiedNumbersHoldLessUntilAskedFor)
{
    const int kCount = 5000;
    ElementPtr field = newBinary("field", 1);
    ResultsPtr copied = newResults();
    ResultsPtr held = newResults();
    std::vector<Result*> added;
    for (int i = 0; i < kCount; i++) {
        ValuePtr value = owned_test::newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(value.get(), static_cast<uint64_t>(i)), RC_SUCCESS);
        added.push_back(copiedElement(copied.get(), 8 * i, field.get(), value.get()));
        Result* other = nullptr;
        ASSERT_EQ(
            ResultsAddStructureElementAt(held.get(), nullptr, field.get(), 8 * i, 8, 0, value.get(), &other),
            RC_SUCCESS);
    }
    uint64_t copiedBytes = 0;
    uint64_t heldBytes = 0;
    ASSERT_EQ(ResultsQueryMemoryUsage(copied.get(), &copiedBytes), RC_SUCCESS);
    ASSERT_EQ(ResultsQueryMemoryUsage(held.get(), &heldBytes), RC_SUCCESS);
    EXPECT_LT(copiedBytes, heldBytes);
    for (int i = 0; i < kCount; i++) {
        Value* value = nullptr;
        ASSERT_EQ(ResultQueryValue(added[i], &value), RC_SUCCESS);
        uint64_t number = 0;
        ASSERT_EQ(ValueQueryNumberUnsigned(value, &number), RC_SUCCESS);
        ASSERT_EQ(number, static_cast<uint64_t>(i));
    }
    uint64_t askedBytes = 0;
    ASSERT_EQ(ResultsQueryMemoryUsage(copied.get(), &askedBytes), RC_SUCCESS);
    EXPECT_GT(askedBytes, copiedBytes);
    // Cutting everything gives the values back.
    ASSERT_EQ(ResultsCut(copied.get(), added[0]), RC_SUCCESS);
    uint64_t cutBytes = 0;
    ASSERT_EQ(ResultsQueryMemoryUsage(copied.get(), &cutBytes), RC_SUCCESS);
    EXPECT_LT(cutBytes, askedBytes);
}

// Each result answers the byte view it was read through, whichever views alternate and however many.
TEST(ResultsCompact, ResultsAnswerTheirOwnByteView)
{
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    std::vector<ByteView*> views;
    for (int i = 0; i < 5; i++) {
        ByteView* view = nullptr;
        ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
        views.push_back(view);
    }
    ResultsPtr results = newResults();
    std::vector<std::pair<Result*, ByteView*>> added;
    const int order[] = {0, 0, 1, 0, 2, 2, 3, 1, 4, 0, -1, 3};
    int64_t at = 0;
    for (int which : order) {
        ByteView* view = which >= 0 ? views[which] : nullptr;
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddStructureElementAt(results.get(), view, nullptr, at, 8, 0, nullptr, &result),
                  RC_SUCCESS);
        at += 8;
        added.emplace_back(result, view);
    }
    // The container keeps what its results were read through, not the caller.
    for (ByteView* view : views)
        ASSERT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    for (auto& entry : added) {
        ByteView* view = reinterpret_cast<ByteView*>(1);
        ASSERT_EQ(ResultQueryByteView(entry.first, &view), RC_SUCCESS);
        EXPECT_EQ(view, entry.second);
    }
    results.reset();
    ASSERT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

// Byte view places and levels beyond what a record keeps inline answer from the container's side tables,
// also after a cut lets their records be reused.
TEST(ResultsCompact, ViewPlacesAndLevelsBeyondSixteenBitsAnswerAsAdded)
{
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    const int viewCount = 66000;
    std::vector<ByteView*> views;
    for (int i = 0; i < viewCount; i++) {
        ByteView* view = nullptr;
        ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
        views.push_back(view);
    }
    ResultsPtr results = newResults();
    start(results.get(), 0);
    std::vector<Result*> added;
    for (int i = 0; i < viewCount; i++) {
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddStructureElement(results.get(), views[i], nullptr, 8, 0, nullptr, &result),
                  RC_SUCCESS);
        added.push_back(result);
    }
    // Cut back below the largest inline place and added again through the places beyond it, in reverse.
    const int kept = 65000;
    ASSERT_EQ(ResultsCut(results.get(), added[kept]), RC_SUCCESS);
    added.resize(kept);
    for (int i = viewCount; i-- > kept;) {
        Result* result = nullptr;
        ASSERT_EQ(ResultsAddStructureElement(results.get(), views[i], nullptr, 8, 0, nullptr, &result),
                  RC_SUCCESS);
        added.push_back(result);
    }
    for (size_t at = 0; at < added.size(); at++) {
        const int expected =
            at < static_cast<size_t>(kept) ? static_cast<int>(at) : viewCount - 1 - static_cast<int>(at - kept);
        ByteView* view = nullptr;
        ASSERT_EQ(ResultQueryByteView(added[at], &view), RC_SUCCESS);
        ASSERT_EQ(view, views[expected]) << "result " << at;
    }

    // Nesting past the inline levels, then cut back into them and nested again.
    ResultsPtr deep = newResults();
    std::vector<Result*> starts;
    for (int i = 0; i < 70000; i++)
        starts.push_back(start(deep.get(), 0));
    Result* last = element(deep.get(), 8);
    int32_t level = 0;
    ASSERT_EQ(ResultQueryLevel(last, &level), RC_SUCCESS);
    EXPECT_EQ(level, 70001);
    ASSERT_EQ(ResultsCut(deep.get(), starts[60000]), RC_SUCCESS);
    for (int i = 0; i < 6000; i++)
        start(deep.get(), 0);
    last = element(deep.get(), 8);
    ASSERT_EQ(ResultQueryLevel(last, &level), RC_SUCCESS);
    EXPECT_EQ(level, 66001);
    ASSERT_EQ(ResultQueryLevel(starts[59999], &level), RC_SUCCESS);
    EXPECT_EQ(level, 60000);

    for (ByteView* view : views)
        ASSERT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    results.reset();
    ASSERT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

// Freed records are reused across kinds: an element in a structure start's record and a start after only
// element records were freed keep nothing of what the record held before.
TEST(ResultsCompact, RecordsReusedAcrossKindsStartClean)
{
    ResultsPtr results = newResults();
    Result* outer = start(results.get(), 0);
    Result* inner = start(results.get(), 0);
    element(results.get(), 8);
    end(results.get(), 24); // a trailing gap of 16
    EXPECT_EQ(lengthBits(outer), 0);
    ASSERT_EQ(ResultsCut(results.get(), inner), RC_SUCCESS);
    // Pooled now: the inner start's record and two element-sized ones, taken by the next three adds.
    Result* e1 = element(results.get(), 8);
    Result* e2 = nullptr;
    ASSERT_EQ(ResultsAddStructureElementAt(results.get(), nullptr, nullptr, 24, 8, 0, nullptr, &e2),
              RC_SUCCESS);
    Result* e3 = element(results.get(), 8);
    int32_t count = -1;
    for (Result* e : {e1, e2, e3}) {
        ASSERT_EQ(ResultQueryChildCount(e, &count), RC_SUCCESS);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(startBits(e2), 24);
    EXPECT_EQ(startBits(e3), 32);
    EXPECT_EQ(lengthBits(outer), 40);
    // Only element records in the pool: a start gets a record of its own size.
    ASSERT_EQ(ResultsCut(results.get(), e1), RC_SUCCESS);
    Result* again = start(results.get(), 0, nullptr, true);
    element(results.get(), 8);
    end(results.get(), 32);
    EXPECT_EQ(lengthBits(again), 32);
    ASSERT_EQ(ResultQueryChildCount(again, &count), RC_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(startBits(element(results.get(), 8)), 32);
    // e2's gap went with it: the outer structure counts only what is there now.
    EXPECT_EQ(lengthBits(outer), 40);
}

// Every result answers the element it was added for, after cuts and re-adds and past the container's
// last reference while a record is still held.
TEST(ResultsCompact, ElementsStayWhileTheirResultsDo)
{
    Result* kept = nullptr;
    {
        ResultsPtr results = newResults();
        std::vector<ElementPtr> elements;
        for (int i = 0; i < 4; i++)
            elements.push_back(newBinary(("e" + std::to_string(i)).c_str(), 1));
        std::vector<std::pair<Result*, StructureElement*>> added;
        for (int i = 0; i < 40; i++) {
            StructureElement* e = elements[i % 4].get();
            added.emplace_back(element(results.get(), 8, e), e);
        }
        ASSERT_EQ(ResultsCut(results.get(), added[20].first), RC_SUCCESS);
        added.resize(20);
        ASSERT_EQ(ResultRetain(&kept, added[3].first), RC_SUCCESS);
        // The grammar lets go of its elements: the results still answer them.
        elements.clear();
        for (auto& entry : added) {
            StructureElement* e = nullptr;
            ASSERT_EQ(ResultQueryStructureElement(entry.first, &e, nullptr, nullptr), RC_SUCCESS);
            ASSERT_EQ(e, entry.second);
            TarnString* name = nullptr;
            ASSERT_EQ(ResultQueryName(entry.first, &name), RC_SUCCESS);
            ASSERT_NE(name, nullptr);
        }
    }
    // The container is gone but for the record still held.
    TarnString* name = nullptr;
    ASSERT_EQ(ResultQueryName(kept, &name), RC_SUCCESS);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(owned_test::utf8Of(name), "e3");
    ASSERT_EQ(ResultDestroy(kept), RC_SUCCESS);
}

} // namespace
