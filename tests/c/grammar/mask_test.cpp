/*
 * Exercises the mask interface through its status codes and output pointers, using Google Test.
 * Small builders make a mask in an owning pointer and fixed values with a single reference, which
 * passes to the mask once it accepts the value. Counters hooked in as user data show when a mask
 * or value really dies, so the tests can check ownership as well as results. Between them the
 * tests cover reference counting, strings, fixed values, bit sizes, copying, comparison order and
 * a destroy that fails part way and is called again.
 */
#include "c/mask.h"

#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/value.h"

#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace owned_test;

using MaskPtr = Owned<Mask, MaskDestroy>;

// Uses EXPECT because the fatal ASSERT macros return without a value and so compile only in void
// functions. The returned pointer owns the one reference that creation gives, and gives it up
// through MaskDestroy.
MaskPtr newMask()
{
    Mask* mask = nullptr;
    EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
    return MaskPtr(mask);
}

// A new unsigned value with one reference, for the caller to hand over.
Value* unsignedValue(uint64_t number, const char* name = nullptr)
{
    Value* value = nullptr;
    EXPECT_EQ(ValueCreate(&value), RC_SUCCESS);
    EXPECT_EQ(ValueSetNumberUnsigned(value, number), RC_SUCCESS);
    if (name != nullptr) {
        // The temporary string is gone at the end of this statement, so the value has to hold the
        // name by itself from here on.
        EXPECT_EQ(ValueSetName(value, text(name).get()), RC_SUCCESS);
    }
    return value;
}

// The result is borrowed: the mask keeps its reference, so callers must not destroy it, and it is
// good only while the mask holds that value. If the index is refused, the expectation fails and
// the result stays null, since a refused query leaves its output alone.
Value* fixedValueAt(const Mask* mask, int32_t index)
{
    Value* value = nullptr;
    EXPECT_EQ(MaskQueryFixedValueByIndex(mask, index, &value), RC_SUCCESS);
    return value;
}

// User data whose release is counted and can be told to fail a number of times.
struct Releases {
    // Counts attempts, failed ones included: a release that fails once and then succeeds ends at
    // 2.
    int calls = 0;
    int failuresLeft = 0;

    // Static, so that it can be passed as a plain callback, with the counter itself travelling as
    // the user data. The counter must therefore outlive the object it is attached to.
    static RC release(void* data)
    {
        Releases* self = static_cast<Releases*>(data);
        self->calls++;
        if (self->failuresLeft > 0) {
            self->failuresLeft--;
            return RC_INCONSISTENT_STATE;
        }
        return RC_SUCCESS;
    }
};

// Reduces a comparison result to -1, 0 or 1, since some results promise only a sign: for -7 it
// gives 0 - 1 = -1.
int sign(int number)
{
    return (number > 0) - (number < 0);
}

TEST(Mask, CountsReferencesAndRefusesMissingArguments)
{
    MaskPtr mask = newMask();
    ASSERT_NE(mask, nullptr);
    Mask* reference = nullptr;
    // A new reference is the same pointer with a higher count, so this mask now needs two
    // destroys: the explicit one below and the one made by the owning pointer.
    ASSERT_EQ(MaskCreateReference(&reference, mask.get()), RC_SUCCESS);
    EXPECT_EQ(reference, mask.get());
    ASSERT_EQ(MaskSetValue(mask.get(), 0xF0), RC_SUCCESS);
    EXPECT_EQ(MaskDestroy(reference), RC_SUCCESS); // the first reference still holds it
    uint64_t value = 0;
    EXPECT_EQ(MaskQueryValue(mask.get(), &value), RC_SUCCESS);
    EXPECT_EQ(value, 0xF0u);

    TarnString* string = nullptr;
    Value* fixed = nullptr;
    int32_t count = 0;
    EXPECT_EQ(MaskCreate(nullptr), RC_INVALID_PARAMETER);
    // The pointer's reference has already been given up; here it only serves as an output slot for
    // calls that must refuse their null source.
    EXPECT_EQ(MaskCopy(&reference, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskCreateReference(&reference, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskDestroyArrayItem(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskQueryName(nullptr, &string), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskQueryValue(mask.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskAddFixedValue(mask.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskQueryFixedValueCount(nullptr, &count), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskQueryFixedValueByIndex(mask.get(), 0, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MaskQueryFixedValueByIndex(nullptr, 0, &fixed), RC_INVALID_PARAMETER);
}

TEST(Mask, KeepsACopyOfTheNameAndAReferenceOnTheDescription)
{
    MaskPtr mask = newMask();
    StringPtr name = text("flags");
    StringPtr description = text("the low flags");
    ASSERT_EQ(MaskSetName(mask.get(), name.get()), RC_SUCCESS);
    ASSERT_EQ(MaskSetDescription(mask.get(), description.get()), RC_SUCCESS);
    // The length is the number of bytes without the terminator: "changed" has 7.
    ASSERT_EQ(StringSetUTF8String(name.get(), "changed", 7), RC_SUCCESS);
    TarnString* held = nullptr;
    ASSERT_EQ(MaskQueryName(mask.get(), &held), RC_SUCCESS);
    EXPECT_NE(held, name.get());
    EXPECT_EQ(utf8Of(held), "flags"); // the caller's later change does not reach the mask's name
    // The description is shared, not copied: the query returns the very string that was handed in.
    ASSERT_EQ(MaskQueryDescription(mask.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, description.get());

    // Null is a valid argument that clears the text; the queries then still succeed and give null.
    ASSERT_EQ(MaskSetName(mask.get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(MaskSetDescription(mask.get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(MaskQueryName(mask.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
    ASSERT_EQ(MaskQueryDescription(mask.get(), &held), RC_SUCCESS);
    EXPECT_EQ(held, nullptr);
}

// In a pooling factory a string's last release empties it at once, so a setter that let the old string go
// before taking the new one would store an empty text when handed the mask's own string.
TEST(Mask, TakesItsOwnNameOrDescriptionBack)
{
    StringFactory* factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
    {
        // The inner block ends the mask, and with it its hold on the pooled strings, before the
        // factory is destroyed.
        MaskPtr mask = newMask();
        ASSERT_EQ(MaskSetName(mask.get(), text("flags", factory).get()), RC_SUCCESS);
        ASSERT_EQ(MaskSetDescription(mask.get(), text("the low flags", factory).get()), RC_SUCCESS);
        TarnString* own = nullptr;
        ASSERT_EQ(MaskQueryName(mask.get(), &own), RC_SUCCESS);
        ASSERT_EQ(MaskSetName(mask.get(), own), RC_SUCCESS);
        ASSERT_EQ(MaskQueryDescription(mask.get(), &own), RC_SUCCESS);
        ASSERT_EQ(MaskSetDescription(mask.get(), own), RC_SUCCESS); // the mask's reference is the only one

        TarnString* held = nullptr;
        ASSERT_EQ(MaskQueryName(mask.get(), &held), RC_SUCCESS);
        EXPECT_EQ(utf8Of(held), "flags");
        ASSERT_EQ(MaskQueryDescription(mask.get(), &held), RC_SUCCESS);
        EXPECT_EQ(held, own);
        EXPECT_EQ(utf8Of(held), "the low flags");
    }
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Mask, HoldsFixedValuesInOrderAndRefusesIndexesOutsideThem)
{
    MaskPtr mask = newMask();
    // Serves as a marker: an output that still points here after a refused query was not written
    // to.
    Value* dummy = unsignedValue(99);
    Value* out = dummy;
    EXPECT_EQ(MaskQueryFixedValueByIndex(mask.get(), 0, &out), RC_OUT_OF_RANGE);

    Releases released;
    std::vector<Value*> added;
    for (uint64_t number : {1u, 2u, 4u}) {
        Value* value = unsignedValue(number);
        ASSERT_EQ(ValueSetUserData(value, &released, Releases::release), RC_SUCCESS);
        ASSERT_EQ(MaskAddFixedValue(mask.get(), value), RC_SUCCESS); // the mask now holds our reference
        added.push_back(value);
    }
    int32_t count = 0;
    ASSERT_EQ(MaskQueryFixedValueCount(mask.get(), &count), RC_SUCCESS);
    ASSERT_EQ(count, 3);
    for (int32_t i = 0; i < count; i++)
        EXPECT_EQ(fixedValueAt(mask.get(), i), added[static_cast<size_t>(i)]);

    // With three values the valid indexes are 0 to 2, so 3 is the first one past the end. The two
    // extremes would expose a bounds check that overflows or ignores the sign.
    for (int32_t index : {-1, 3, 4, INT32_MIN, INT32_MAX}) {
        out = dummy;
        EXPECT_EQ(MaskQueryFixedValueByIndex(mask.get(), index, &out), RC_OUT_OF_RANGE) << index;
        EXPECT_EQ(out, dummy) << index;
    }
    // Reset by hand, while the counter is still in scope, so that the releases can be counted
    // before the check.
    mask.reset();
    EXPECT_EQ(released.calls, 3); // each value's one reference went with the mask
    EXPECT_EQ(ValueDestroy(dummy), RC_SUCCESS);
}

TEST(Mask, SetsTheBitSizeOfEveryFixedValue)
{
    MaskPtr empty = newMask();
    EXPECT_EQ(MaskSetBitSize(empty.get(), 65), RC_SUCCESS); // nothing to set

    MaskPtr mask = newMask();
    ASSERT_EQ(MaskAddFixedValue(mask.get(), unsignedValue(5)), RC_SUCCESS);
    ASSERT_EQ(MaskAddFixedValue(mask.get(), unsignedValue(3)), RC_SUCCESS);
    // Four bits make the width visible in the binary text: 5 becomes 0101 and 3 becomes 0011, with
    // leading zeros kept.
    ASSERT_EQ(MaskSetBitSize(mask.get(), 4), RC_SUCCESS);
    const char* expected[] = {"0101", "0011"};
    for (int32_t i = 0; i < 2; i++) {
        char buffer[VALUE_NUMBER_TEXT_SIZE] = {};
        ASSERT_EQ(
            ValueFormatNumber(fixedValueAt(mask.get(), i), buffer, sizeof(buffer), NUMBER_DISPLAY_BINARY),
            RC_SUCCESS);
        EXPECT_STREQ(buffer, expected[i]);
    }
    // The same 65 that passed on the empty mask is refused here, because now there are values to
    // apply it to.
    EXPECT_EQ(MaskSetBitSize(mask.get(), 65), RC_INVALID_PARAMETER);
}

TEST(Mask, CopiesIntoNewFixedValuesEqualToTheSource)
{
    MaskPtr source = newMask();
    StringPtr description = text("mode bits");
    ASSERT_EQ(MaskSetName(source.get(), text("mode").get()), RC_SUCCESS);
    ASSERT_EQ(MaskSetDescription(source.get(), description.get()), RC_SUCCESS);
    ASSERT_EQ(MaskSetValue(source.get(), 0x30), RC_SUCCESS);
    ASSERT_EQ(MaskAddFixedValue(source.get(), unsignedValue(0x10, "read")), RC_SUCCESS);
    ASSERT_EQ(MaskAddFixedValue(source.get(), unsignedValue(0x20, "write")), RC_SUCCESS);
    Releases userData;
    ASSERT_EQ(MaskSetUserData(source.get(), &userData, Releases::release), RC_SUCCESS);

    Mask* made = nullptr;
    ASSERT_EQ(MaskCopy(&made, source.get()), RC_SUCCESS);
    MaskPtr copy(made);
    EXPECT_EQ(MaskCompare(copy.get(), source.get()), 0);
    EXPECT_EQ(MaskCompare(source.get(), copy.get()), 0);

    TarnString* sourceName = nullptr;
    TarnString* copyName = nullptr;
    ASSERT_EQ(MaskQueryName(source.get(), &sourceName), RC_SUCCESS);
    ASSERT_EQ(MaskQueryName(copy.get(), &copyName), RC_SUCCESS);
    EXPECT_NE(copyName, sourceName);
    EXPECT_EQ(utf8Of(copyName), "mode");
    TarnString* copyDescription = nullptr;
    ASSERT_EQ(MaskQueryDescription(copy.get(), &copyDescription), RC_SUCCESS);
    EXPECT_EQ(copyDescription, description.get());

    int32_t count = 0;
    ASSERT_EQ(MaskQueryFixedValueCount(copy.get(), &count), RC_SUCCESS);
    ASSERT_EQ(count, 2);
    const char* names[] = {"read", "write"};
    for (int32_t i = 0; i < count; i++) {
        Value* original = fixedValueAt(source.get(), i);
        Value* copied = fixedValueAt(copy.get(), i);
        // Equal but separate objects, which is what lets the copy outlive the source's values.
        EXPECT_NE(copied, original);
        EXPECT_EQ(ValueCompare(copied, original), 0);
        TarnString* name = nullptr;
        ASSERT_EQ(ValueQueryName(copied, &name), RC_SUCCESS);
        EXPECT_EQ(utf8Of(name), names[i]);
    }

    source.reset(); // the copy lives on without the source's values, and without its user data
    EXPECT_EQ(userData.calls, 1);
    // This value has no name while the copied one is called "write", and they still compare as
    // equal.
    Value* expected = unsignedValue(0x20);
    EXPECT_EQ(ValueCompare(fixedValueAt(copy.get(), 1), expected), 0);
    EXPECT_EQ(ValueDestroy(expected), RC_SUCCESS);
    copy.reset();
    EXPECT_EQ(userData.calls, 1);
}

// What one side of a comparison holds; a null text means none.
struct MaskFields {
    const char* description;
    const char* name;
    uint64_t value;
    std::vector<uint64_t> fixedValues;
};

// Leaves absent texts unset instead of setting them empty, so that the comparison meets a real
// null. The strings are temporaries, which the mask alone keeps alive afterwards.
MaskPtr maskOf(const MaskFields& fields)
{
    MaskPtr mask = newMask();
    if (fields.description != nullptr) {
        EXPECT_EQ(MaskSetDescription(mask.get(), text(fields.description).get()), RC_SUCCESS);
    }
    if (fields.name != nullptr) {
        EXPECT_EQ(MaskSetName(mask.get(), text(fields.name).get()), RC_SUCCESS);
    }
    EXPECT_EQ(MaskSetValue(mask.get(), fields.value), RC_SUCCESS);
    for (uint64_t number : fields.fixedValues)
        EXPECT_EQ(MaskAddFixedValue(mask.get(), unsignedValue(number)), RC_SUCCESS);
    return mask;
}

// The first field that differs decides. Descriptions "x" and "y" give a positive result although
// the names "b" and "a" would give a negative one. Numbers run the other way from strings: a
// smaller number gives a negative result. With fixed values on both sides, differing counts return
// their difference, 1 - 3 = -2. A left side without a description or fixed values gives 0 even if
// the right has them, so 0 does not prove equality and swapping the arguments need not just flip
// the sign.
TEST(Mask, ComparesDescriptionNameValueThenFixedValues)
{
    struct Case {
        const char* label;
        MaskFields a;
        MaskFields b;
        int expected;
        bool exact; // else only the sign is checked
    };
    // The low 32 bits of this number are all zero, so a difference cut down to an int would
    // wrongly come out as 0.
    const uint64_t bit40 = UINT64_C(1) << 40;
    // Read as signed, this would be negative and sort below 1; the expected result of 1 needs an
    // unsigned comparison.
    const uint64_t bit63 = UINT64_C(1) << 63;
    // Engine strings order with a positive result when the first sorts before the second.
    const Case cases[] = {
        {"a without fixed values", {nullptr, "m", 1, {}}, {nullptr, "m", 1, {1, 2}}, 0, true},
        {"b without fixed values", {nullptr, "m", 1, {1, 2}}, {nullptr, "m", 1, {}}, 2, true},
        {"fewer fixed values", {nullptr, "m", 1, {1}}, {nullptr, "m", 1, {1, 2, 3}}, -2, true},
        {"fixed values pairwise", {nullptr, "m", 1, {1, 2}}, {nullptr, "m", 1, {1, 3}}, -1, false},
        {"equal", {"d", "m", 1, {1, 2}}, {"d", "m", 1, {1, 2}}, 0, true},
        {"bit 40 only, a lower", {nullptr, "m", 0, {}}, {nullptr, "m", bit40, {}}, -1, true},
        {"bit 40 only, a higher", {nullptr, "m", bit40, {}}, {nullptr, "m", 0, {}}, 1, true},
        {"values over all 64 bits", {nullptr, "m", bit63, {}}, {nullptr, "m", 1, {}}, 1, true},
        {"a without description", {nullptr, "m", 1, {}}, {"d", "m", 1, {}}, 0, true},
        {"b without description", {"d", "m", 1, {}}, {nullptr, "m", 1, {}}, 1, true},
        {"descriptions before names", {"x", "b", 1, {}}, {"y", "a", 1, {}}, 1, false},
        {"names", {nullptr, "a", 1, {}}, {nullptr, "b", 1, {}}, 1, false},
        {"a without name", {nullptr, nullptr, 1, {}}, {nullptr, "a", 1, {}}, 1, false},
        {"b without name", {nullptr, "a", 1, {}}, {nullptr, nullptr, 1, {}}, -1, false},
        {"names before values", {nullptr, "b", 0, {}}, {nullptr, "a", 9, {}}, -1, false},
    };
    for (const Case& c : cases) {
        MaskPtr a = maskOf(c.a);
        MaskPtr b = maskOf(c.b);
        const int result = MaskCompare(a.get(), b.get());
        if (c.exact) {
            EXPECT_EQ(result, c.expected) << c.label;
        } else {
            EXPECT_EQ(sign(result), c.expected) << c.label << ": " << result;
        }
    }
    MaskPtr mask = newMask();
    // A null mask is accepted here, unlike in the calls that return a status: two nulls are equal,
    // and null sorts below a mask.
    EXPECT_EQ(MaskCompare(nullptr, nullptr), 0);
    EXPECT_LT(MaskCompare(nullptr, mask.get()), 0);
    EXPECT_GT(MaskCompare(mask.get(), nullptr), 0);
}

// A failed last release keeps the mask with the caller's reference; each later destroy goes on where the
// failure stopped, and nothing is released twice.
TEST(Mask, FinishesAFailedDestroyLaterWithoutReleasingAnythingTwice)
{
    // A raw pointer, because the test itself decides when each destroy is called and checks what
    // it returns.
    Mask* mask = nullptr;
    ASSERT_EQ(MaskCreate(&mask), RC_SUCCESS);
    ASSERT_EQ(MaskSetName(mask, text("flags").get()), RC_SUCCESS);
    Releases userData;
    userData.failuresLeft = 1;
    ASSERT_EQ(MaskSetUserData(mask, &userData, Releases::release), RC_SUCCESS);
    Releases values[3];
    // Failing in the middle leaves one value before the failure and one after it, so both sides of
    // the stopping point can be checked.
    values[1].failuresLeft = 1;
    for (Releases& released : values) {
        Value* value = unsignedValue(7);
        ASSERT_EQ(ValueSetUserData(value, &released, Releases::release), RC_SUCCESS);
        ASSERT_EQ(MaskAddFixedValue(mask, value), RC_SUCCESS);
    }

    ASSERT_EQ(MaskDestroy(mask), RC_INCONSISTENT_STATE); // the user data's release failed
    EXPECT_EQ(userData.calls, 1);
    // User data is released before the fixed values, so a failure there leaves all three
    // untouched.
    EXPECT_EQ(values[0].calls, 0);
    int32_t count = 0;
    ASSERT_EQ(MaskQueryFixedValueCount(mask, &count), RC_SUCCESS);
    EXPECT_EQ(count, 3);

    ASSERT_EQ(MaskDestroy(mask), RC_INCONSISTENT_STATE); // the second value's release failed
    // The second attempt succeeds, and the count stays at 2 through the last destroy: a finished
    // release is not repeated.
    EXPECT_EQ(userData.calls, 2);
    EXPECT_EQ(values[0].calls, 1);
    EXPECT_EQ(values[1].calls, 1);
    EXPECT_EQ(values[2].calls, 0);
    ASSERT_EQ(MaskQueryFixedValueCount(mask, &count), RC_SUCCESS);
    // The first value has left the list; the one that failed is still in it, together with the
    // third.
    EXPECT_EQ(count, 2);

    // Resumes at the second value, whose calls go from 1 to 2, then releases the third. After this
    // success the mask must not be used, so only the counters are read.
    ASSERT_EQ(MaskDestroy(mask), RC_SUCCESS);
    EXPECT_EQ(userData.calls, 2);
    EXPECT_EQ(values[0].calls, 1);
    EXPECT_EQ(values[1].calls, 2);
    EXPECT_EQ(values[2].calls, 1);
}

} // namespace
