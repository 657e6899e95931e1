// The map operations of the binary, number and string kinds and the element-level map that reads offsets,
// run against a real mapper over bytes written by each test.
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/elementbinary.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstring.h"
#include "c/structuremapper.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using bytes_test::Bytes;
using bytes_test::bytesOf;
using bytes_test::countingBytes;
using Messages = std::vector<std::string>;

using ArrayPtr = Owned<ByteArray, ByteArrayDestroy>;
using MapperPtr = Owned<StructureMapper, StructureMapperDestroy>;
using ViewPtr = Owned<ByteView, ByteViewDestroy>;

// An array holding a copy of the bytes, owned by the caller. For empty input the insert is skipped
// and the array stays empty.
inline ArrayPtr arrayOf(const Bytes& bytes)
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return ArrayPtr(array);
}

// What one map call handed out.
struct Read {
    // The defaults are values the tests do not expect from a map, so an out parameter left
    // unwritten fails a comparison. A length of 0, for example, must really have been written.
    RC rc = -1;
    // Owns the value, so the tests can inspect it and need not destroy it.
    ValuePtr value;
    int64_t length = -99;
    bool exceeded = false;
    bool result = false;
};

// A string value's UTF-8 text ("" for one without a string), a number's signed reading; "<none>" without
// a value.
std::string textOf(const Value* value)
{
    if (value == nullptr)
        return "<none>";
    VALUE_TYPE type = VALUE_NONE;
    EXPECT_EQ(ValueQueryType(value, &type), RC_SUCCESS);
    // Any other type is read as a signed number, so this suits the kinds tested here but not a
    // binary value.
    if (type == VALUE_STRING) {
        TarnString* string = nullptr;
        EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
        return string != nullptr ? utf8Of(string) : "";
    }
    int64_t number = 0;
    EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
    return std::to_string(number);
}

// Holds one grammar for the whole test and a structure, array and mapper that over() replaces for
// each case. A case calls over() first, then add() and the setters, then map(). The log recorder
// is shared by all cases of a test, so the table loops clear it before they map.
class ElementMapTest : public ::testing::Test {
protected:
    // A mapper over the bytes, for the elements of this test's structure.
    void over(const Bytes& bytes)
    {
        // The mapper goes first, since it was made over the array that is about to be replaced.
        mapper_.reset();
        // Ends the elements of the previous case: pointers that add() returned earlier must not be
        // used after over().
        elements_.clear();
        // A fresh structure under the same name "s", which the expected messages quote, so
        // elements of earlier cases are not in it.
        structure_ = newStructure(grammar_.get(), "s");
        array_ = arrayOf(bytes);
        StructureMapper* mapper = nullptr;
        ASSERT_EQ(StructureMapperCreate(&mapper, 0, grammar_.get(), array_.get(), log_.source()), RC_SUCCESS);
        mapper_.reset(mapper);
    }

    // A new element of the kind with its defaults, listed in the structure.
    StructureElement* add(STRUCTURE_ELEMENT_TYPE kind, const char* name)
    {
        StructureElement* element = nullptr;
        EXPECT_EQ(StructureElementCreate(&element, kind, text(name).get(), true), RC_SUCCESS);
        // Keeps the creator's hold until the next over(), so the plain pointer returned stays
        // usable for the whole case.
        elements_.emplace_back(element);
        append(structure_.get(), element);
        return element;
    }

    // Goes through StructureElementMap, the entry point for all kinds, which also reads offsets
    // itself. Position and remaining size are in bits.
    Read map(StructureElement* element, uint64_t position, int64_t remaining)
    {
        Read read;
        Value* value = nullptr;
        read.rc = StructureElementMap(mapper_.get(), element, position, remaining, &value, &read.length,
                                      &read.exceeded, &read.result);
        read.value.reset(value);
        return read;
    }

    // Members are destroyed from the bottom up: elements and mapper first, then the array, the
    // log, the structure and the grammar. The mapper therefore goes before everything it was made
    // over; keep this order when adding members.
    GrammarPtr grammar_ = newGrammar();
    StructurePtr structure_ = newStructure(grammar_.get(), "s");
    log_test::LogMessages log_;
    ArrayPtr array_;
    MapperPtr mapper_;
    std::vector<ElementPtr> elements_;
};

// A row of a case table made field by field, so that each value stands beside its field's name:
// NumberRow("label").length(3).unit(LENGTH_BIT)... A field a row does not name keeps its zero (none, no
// text). Each table's rows call the setters of its own fields only.
template <typename Case> class CaseRow {
public:
    explicit CaseRow(const char* label) { case_.label = label; }
    // Lets a finished row initialise an element of a Case array directly, without a closing build
    // call.
    operator Case() const { return case_; }

    // A member function of a class template is compiled only when it is used. So this one class
    // can name the fields of all the case structs, and a row fails to compile only if it calls a
    // setter whose field its struct lacks.
    CaseRow& dataSize(size_t value) { return set(&Case::dataSize, value); }
    CaseRow& length(int64_t value) { return set(&Case::length, value); }
    CaseRow& unit(LENGTH_UNIT value) { return set(&Case::unit, value); }
    CaseRow& remaining(int64_t value) { return set(&Case::remaining, value); }
    CaseRow& wantLength(int64_t value) { return set(&Case::wantLength, value); }
    CaseRow& wantExceeded(bool value) { return set(&Case::wantExceeded, value); }
    CaseRow& wantValueBytes(int64_t value) { return set(&Case::wantValueBytes, value); }
    CaseRow& wantMessage(const char* value) { return set(&Case::wantMessage, value); }
    CaseRow& data(const Bytes& value) { return set(&Case::data, value); }
    CaseRow& lengthText(const char* value) { return set(&Case::lengthText, value); }
    CaseRow& order(ENDIAN_TYPE value) { return set(&Case::order, value); }
    CaseRow& signedType(SIGNED_TYPE value) { return set(&Case::signedType, value); }
    CaseRow& wantValue(const char* value) { return set(&Case::wantValue, value); }
    CaseRow& wantMessages(const Messages& value) { return set(&Case::wantMessages, value); }
    CaseRow& type(STRING_LENGTH_TYPE value) { return set(&Case::type, value); }
    CaseRow& encoding(const char* value) { return set(&Case::encoding, value); }
    CaseRow& delimiter(const Bytes& value) { return set(&Case::delimiter, value); }
    CaseRow& position(uint64_t value) { return set(&Case::position, value); }
    CaseRow& wantText(const char* value) { return set(&Case::wantText, value); }

private:
    // Takes the field as a pointer to member and returns the row itself, which is what allows the
    // calls to be chained.
    template <typename Field, typename Value> CaseRow& set(Field Case::*field, const Value& value)
    {
        case_.*field = value;
        return *this;
    }

    // The braces set all fields to zero, so text pointers start as null and flags as false.
    Case case_{};
};

// ---- Binary ----

struct BinaryCase {
    // Shown by SCOPED_TRACE when a check of this row fails.
    const char* label;
    // Bytes in the array, while remaining and wantLength are in bits. The two are set separately,
    // so a row can have bytes in the array and still say that nothing remains.
    size_t dataSize;
    int64_t length; // -1: the default
    LENGTH_UNIT unit;
    int64_t remaining;
    int64_t wantLength;
    bool wantExceeded;
    // A field that is not named would be 0, a real count, so rows without a value have to say -1.
    int64_t wantValueBytes; // -1: no value
    const char* wantMessage;
};
using BinaryRow = CaseRow<BinaryCase>;

TEST_F(ElementMapTest, BinaryReadsItsLengthAndKeepsAt1024Bytes)
{
    // The default length takes what remains: 48 bits, 6 bytes. 2000 bytes report their full 16000
    // bits, but the value keeps the first 1024 bytes. 10 bytes are 80 bits and do not fit into 32.
    // A length of -2 is logged as -16 bits and reported as 0. 2^61 + 1 bytes would wrap to 8 bits
    // and seem to fit into 32, so the length is capped at INT64_MAX instead.
    const BinaryCase cases[] = {
        BinaryRow("default length, 48 bits left")
            .dataSize(6)
            .length(-1)
            .unit(LENGTH_BYTE)
            .remaining(48)
            .wantLength(48)
            .wantExceeded(false)
            .wantValueBytes(6),
        BinaryRow("three bits")
            .dataSize(2)
            .length(3)
            .unit(LENGTH_BIT)
            .remaining(16)
            .wantLength(3)
            .wantExceeded(false)
            .wantValueBytes(1),
        BinaryRow("2000 bytes")
            .dataSize(2000)
            .length(2000)
            .unit(LENGTH_BYTE)
            .remaining(16000)
            .wantLength(16000)
            .wantExceeded(false)
            .wantValueBytes(1024),
        BinaryRow("10 bytes, 4 left")
            .dataSize(4)
            .length(10)
            .unit(LENGTH_BYTE)
            .remaining(32)
            .wantLength(80)
            .wantExceeded(true)
            .wantValueBytes(-1)
            .wantMessage("BIN Length '80' bits for element 'größe' of structure 's' exceeds remaining size "
                         "of '32' bits"),
        BinaryRow("nothing left")
            .dataSize(4)
            .length(-1)
            .unit(LENGTH_BYTE)
            .remaining(0)
            .wantLength(0)
            .wantExceeded(true)
            .wantValueBytes(-1)
            .wantMessage("BIN Length '0' bits for element 'größe' of structure 's' exceeds remaining size of "
                         "'0' bits"),
        BinaryRow("negative length")
            .dataSize(4)
            .length(-2)
            .unit(LENGTH_BYTE)
            .remaining(32)
            .wantLength(0)
            .wantExceeded(true)
            .wantValueBytes(-1)
            .wantMessage("BIN Length '-16' bits for element 'größe' of structure 's' exceeds remaining size "
                         "of '32' bits"),
        BinaryRow("2^61 + 1 bytes")
            .dataSize(4)
            .length(INT64_C(0x2000000000000001))
            .unit(LENGTH_BYTE)
            .remaining(32)
            .wantLength(INT64_MAX)
            .wantExceeded(true)
            .wantValueBytes(-1)
            .wantMessage("BIN Length '9223372036854775807' bits for element 'größe' of structure 's' exceeds "
                         "remaining size "
                         "of '32' bits"),
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes data = countingBytes(c.dataSize);
        over(data);
        // The recorder belongs to the fixture, so messages of the previous row would otherwise be
        // compared again.
        log_.clear();
        StructureElement* element = add(ELEMENT_BINARY, "größe");
        // -1 is the table's mark for the default length and is not passed on, which is why the row
        // with a negative length uses -2.
        if (c.length != -1) {
            ASSERT_EQ(StructureElementSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(log_.messages(), c.wantMessage != nullptr ? Messages{c.wantMessage} : Messages{});
        // Without a value there are no bytes to compare, and the checks below would use a null
        // pointer.
        if (c.wantValueBytes < 0) {
            EXPECT_EQ(read.value, nullptr);
            continue;
        }
        ASSERT_NE(read.value, nullptr);
        EXPECT_TRUE(read.result);
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        ASSERT_EQ(ValueQueryBytes(read.value.get(), &bytes, &count), RC_SUCCESS);
        ASSERT_EQ(count, static_cast<uint64_t>(c.wantValueBytes));
        // Just the three-bit row gets here. Its bits do not fill a byte, so the expected byte is
        // taken from a view over the same range and not from the input.
        if (c.unit == LENGTH_BIT) {
            // The byte the view hands out for the field, whole.
            ByteView* made = nullptr;
            ASSERT_EQ(ByteViewCreate(&made, array_.get()), RC_SUCCESS);
            ViewPtr view(made);
            // Start and length in bits: the three bits at position 0.
            const BYTEARRAYRANGE range = {0, static_cast<uint64_t>(c.length)};
            const uint8_t* field = nullptr;
            ASSERT_EQ(ByteViewAccessBits(view.get(), &range, BYTEVIEW_ALIGN_RIGHT, &field, nullptr),
                      RC_SUCCESS);
            EXPECT_EQ(bytes[0], field[0]);
            uint64_t bits = 0;
            ASSERT_EQ(ValueQueryBitLength(read.value.get(), &bits), RC_SUCCESS);
            // The value stores whole bytes, so its bit length is 8 although the field has 3 bits
            // and the map reported 3.
            EXPECT_EQ(bits, 8u);
        } else {
            // Compares with the beginning of the input; for the 2000-byte row that is the first
            // 1024 bytes.
            EXPECT_EQ(Bytes(bytes, bytes + count), Bytes(data.begin(), data.begin() + c.wantValueBytes));
        }
    }
}

// ---- Number ----

struct NumberCase {
    const char* label;
    Bytes data;
    // Counted in `unit`, bytes or bits, while remaining and wantLength are bits throughout.
    int64_t length;
    // When it is set it takes the place of `length`, and the element gets its length by evaluating
    // the text.
    const char* lengthText; // a constant expression, stored unnormalised
    LENGTH_UNIT unit;
    ENDIAN_TYPE order;
    SIGNED_TYPE signedType;
    int64_t remaining;
    int64_t wantLength;
    bool wantExceeded;
    const char* wantValue;
    Messages wantMessages;
};
using NumberRow = CaseRow<NumberCase>;

TEST_F(ElementMapTest, NumberReadsOneTo64BitsInItsByteOrder)
{
    // Holds 0, 1, 2 and so on. The first eight bytes read big-endian are 0x0001020304050607, which
    // is the 283686952306183 of the rows below.
    const Bytes counting = countingBytes(16);
    const Bytes pair = {0x01, 0x02};
    // A number has at most 64 bits: 16 bytes and 100 bits are reduced to that with a message, and
    // so is a length of -1, which is then read if 64 bits are left and fails with a second message
    // if only 32 are. 2^61 bytes are 2^64 bits; they are not reduced but capped at INT64_MAX and
    // refused. The bytes 01 02 read little-endian are 2 * 256 + 1 = 513, big-endian 258. The top
    // 12 bits of FF EF are 0xFFE, as a signed number 4094 - 4096 = -2.
    const NumberCase cases[] = {
        NumberRow("40 bits, 32 left")
            .data(counting)
            .length(40)
            .unit(LENGTH_BIT)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(32)
            .wantLength(40)
            .wantExceeded(true)
            .wantValue("<none>")
            .wantMessages({"NUM Failed to read number element 'n' of structure 's' - has length '40' but "
                           "only '32' bits are "
                           "available"}),
        NumberRow("16 bytes reduced")
            .data(counting)
            .length(0)
            .lengthText("8*2")
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(128)
            .wantLength(64)
            .wantExceeded(false)
            .wantValue("283686952306183")
            .wantMessages({"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '16'"}),
        NumberRow("100 bits reduced")
            .data(counting)
            .length(0)
            .lengthText("50*2")
            .unit(LENGTH_BIT)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(128)
            .wantLength(64)
            .wantExceeded(false)
            .wantValue("283686952306183")
            .wantMessages({"NUM Reduced number element 'n' of structure 's' size to 64 bits - has '100'"}),
        NumberRow("negative length, 64 bits left")
            .data(counting)
            .length(-1)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(64)
            .wantLength(64)
            .wantExceeded(false)
            .wantValue("283686952306183")
            .wantMessages({"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '-1'"}),
        NumberRow("negative length, 32 bits left")
            .data(counting)
            .length(-1)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(32)
            .wantLength(64)
            .wantExceeded(true)
            .wantValue("<none>")
            .wantMessages({"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '-1'",
                           "NUM Failed to read number element 'n' of structure 's' - has length '64' but "
                           "only '32' bits are "
                           "available"}),
        NumberRow("2^61 bytes")
            .data(counting)
            .length(INT64_C(1) << 61)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(64)
            .wantLength(INT64_MAX)
            .wantExceeded(true)
            .wantValue("<none>")
            .wantMessages({"NUM Failed to read number element 'n' of structure 's' - has length "
                           "'9223372036854775807' but "
                           "only '64' bits are "
                           "available"}),
        NumberRow("one byte little")
            .data({0xA5})
            .length(1)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_LITTLE)
            .signedType(SIGNED_TYPE_NO)
            .remaining(8)
            .wantLength(8)
            .wantExceeded(false)
            .wantValue("165"),
        NumberRow("one byte big")
            .data({0xA5})
            .length(1)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(8)
            .wantLength(8)
            .wantExceeded(false)
            .wantValue("165"),
        NumberRow("two bytes little")
            .data(pair)
            .length(2)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_LITTLE)
            .signedType(SIGNED_TYPE_NO)
            .remaining(16)
            .wantLength(16)
            .wantExceeded(false)
            .wantValue("513"),
        NumberRow("two bytes big")
            .data(pair)
            .length(2)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_NO)
            .remaining(16)
            .wantLength(16)
            .wantExceeded(false)
            .wantValue("258"),
        NumberRow("signed 12 bits")
            .data({0xFF, 0xEF})
            .length(12)
            .unit(LENGTH_BIT)
            .order(ENDIAN_BIG)
            .signedType(SIGNED_TYPE_YES)
            .remaining(16)
            .wantLength(12)
            .wantExceeded(false)
            .wantValue("-2"),
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_NUMBER, "n");
        if (c.lengthText != nullptr) {
            // The text is stored as an expression and evaluated when the element is mapped, so
            // "8*2" gives 16 there. The 0 beside it is not used as the length.
            ASSERT_EQ(StructureElementSetLength(element, 0, text(c.lengthText).get(), c.unit), RC_SUCCESS);
        } else {
            // Past the number setter's normalisation: lengths that grammars give through expressions.
            ASSERT_EQ(StructureElementSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        // Byte order and sign are set in all rows, so none of them depends on the element's
        // defaults.
        ASSERT_EQ(StructureElementNumberSetEndianess(element, c.order), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetSigned(element, c.signedType), RC_SUCCESS);
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(textOf(read.value.get()), c.wantValue);
        // For numbers the result flag and the value go together: both are there or neither is.
        // Offsets differ, as their test shows.
        EXPECT_EQ(read.result, read.value != nullptr);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

// An element of dynamic order takes the byte order from the mapper at the time of the map. The
// same element is mapped twice without being touched in between, and only the mapper's setting
// changes the number.
TEST_F(ElementMapTest, NumberOfDynamicOrderFollowsTheMapper)
{
    over({0x01, 0x02});
    StructureElement* element = add(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetLength(element, 2, nullptr, LENGTH_BYTE), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetEndianess(element, ENDIAN_DYNAMIC), RC_SUCCESS);
    // The bytes 01 02 give 513 with the low byte first and 258 with the high byte first.
    for (const auto& order : {std::make_pair(ENDIAN_LITTLE, "513"), std::make_pair(ENDIAN_BIG, "258")}) {
        ASSERT_EQ(StructureMapperSetDynamicEndianness(mapper_.get(), order.first), RC_SUCCESS);
        const Read read = map(element, 0, 16);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(textOf(read.value.get()), order.second);
    }
}

// ---- String ----

struct StringCase {
    const char* label;
    // Its size also determines the remaining bits when a row says -1 for them.
    Bytes data;
    STRING_LENGTH_TYPE type;
    // In bytes, or one of the special STRING_LENGTH constants. 0 stands for "remaining" in this
    // table only; the loop translates it before it calls the setter.
    int64_t length; // 0: "remaining"
    const char* lengthText;
    const char* encoding; // NULL: the default
    Bytes delimiter;
    uint64_t position;
    // Here 0 is a real case, the string at the very end of the data, which is why -1 is the mark
    // for the rest.
    int64_t remaining; // -1: every bit after the position
    const char* wantText;
    int64_t wantLength;
    bool wantExceeded;
    Messages wantMessages;
};
using StringRow = CaseRow<StringCase>;

TEST_F(ElementMapTest, StringFindsItsExtentByLengthType)
{
    // A length byte of 5, its five characters and one more byte that does not belong to the
    // string. The '!' shows which length types take in more than the text.
    const Bytes pascal = {5, 'h', 'e', 'l', 'l', 'o', '!'};
    // The length covers terminators and prefixes, the text does not: "abc" and its zero are 32
    // bits, "ab" and "\r\n" too. In UTF-16 only a zero pair on a character boundary ends the text,
    // so the zeros at bytes 1 and 2 are skipped and those at 4 and 5 count. A Pascal length
    // includes the prefix: 3 bytes leave "he", and "remaining" takes all 56 bits but still reads
    // "hello". The UTF-16 prefix has 2 bytes and counts characters: 2 + 2 * 2 = 6 bytes. From bit
    // 4, 0A BC 00 reads as AB C0.
    const StringCase cases[] = {
        StringRow("zero-terminated abc")
            .data(bytesOf(std::string("abc\0xyz", 7)))
            .type(STRING_LENGTH_ZERO_TERMINATED)
            .length(0)
            .position(0)
            .remaining(-1)
            .wantText("abc")
            .wantLength(32)
            .wantExceeded(false),
        StringRow("UTF-16 zeros at an odd offset")
            .data({'a', 0, 0, 'b', 0, 0, 'c', 0})
            .type(STRING_LENGTH_ZERO_TERMINATED)
            .length(0)
            .encoding("UTF-16LE")
            .position(0)
            .remaining(-1)
            .wantText("a\u6200")
            .wantLength(48)
            .wantExceeded(false),
        StringRow("zero-terminated without zero")
            .data(bytesOf("abc"))
            .type(STRING_LENGTH_ZERO_TERMINATED)
            .length(0)
            .position(0)
            .remaining(-1)
            .wantText("abc")
            .wantLength(24)
            .wantExceeded(false),
        StringRow("delimiter found")
            .data(bytesOf("ab\r\ncd"))
            .type(STRING_LENGTH_DELIMITER_TERMINATED)
            .length(0)
            .delimiter(bytesOf("\r\n"))
            .position(0)
            .remaining(-1)
            .wantText("ab")
            .wantLength(32)
            .wantExceeded(false),
        StringRow("delimiter never occurs")
            .data(bytesOf("abcdef"))
            .type(STRING_LENGTH_DELIMITER_TERMINATED)
            .length(0)
            .delimiter(bytesOf("\r\n"))
            .position(0)
            .remaining(-1)
            .wantText("abcdef")
            .wantLength(48)
            .wantExceeded(false),
        StringRow("delimiter longer than the rest")
            .data(bytesOf("aXb"))
            .type(STRING_LENGTH_DELIMITER_TERMINATED)
            .length(0)
            .delimiter(bytesOf("XYZW"))
            .position(0)
            .remaining(-1)
            .wantText("a")
            .wantLength(16)
            .wantExceeded(false),
        StringRow("Pascal 5 with 3 left")
            .data({5, 'a', 'b'})
            .type(STRING_LENGTH_PASCAL)
            .length(0)
            .position(0)
            .remaining(-1)
            .wantText("<none>")
            .wantLength(48)
            .wantExceeded(true)
            .wantMessages({"ELM Pascal string of length '6' larger than remaining '3' bytes - element 's' of "
                           "structure 's'"}),
        StringRow("Pascal actual")
            .data(pascal)
            .type(STRING_LENGTH_PASCAL)
            .length(STRING_LENGTH_ACTUAL)
            .position(0)
            .remaining(-1)
            .wantText("hello")
            .wantLength(48)
            .wantExceeded(false),
        StringRow("Pascal remaining")
            .data(pascal)
            .type(STRING_LENGTH_PASCAL)
            .length(0)
            .position(0)
            .remaining(-1)
            .wantText("hello")
            .wantLength(56)
            .wantExceeded(false),
        StringRow("Pascal cut by its length")
            .data(pascal)
            .type(STRING_LENGTH_PASCAL)
            .length(3)
            .position(0)
            .remaining(-1)
            .wantText("he")
            .wantLength(24)
            .wantExceeded(false),
        StringRow("Pascal length below its prefix")
            .data({0, 2, 0, 'a', 0, 'b'})
            .type(STRING_LENGTH_PASCAL)
            .length(1)
            .encoding("UTF-16BE")
            .position(0)
            .remaining(-1)
            .wantText("")
            .wantLength(16)
            .wantExceeded(false),
        StringRow("UTF-16 Pascal")
            .data({0, 2, 0, 'a', 0, 'b'})
            .type(STRING_LENGTH_PASCAL)
            .length(STRING_LENGTH_ACTUAL)
            .encoding("UTF-16BE")
            .position(0)
            .remaining(-1)
            .wantText("ab")
            .wantLength(48)
            .wantExceeded(false),
        StringRow("fixed remaining takes the rest")
            .data(bytesOf("xabc"))
            .type(STRING_LENGTH_FIXED)
            .length(0)
            .position(8)
            .remaining(-1)
            .wantText("abc")
            .wantLength(24)
            .wantExceeded(false),
        StringRow("fixed remaining at the end")
            .data(bytesOf("ab"))
            .type(STRING_LENGTH_FIXED)
            .length(0)
            .position(16)
            .remaining(0)
            .wantText("<none>")
            .wantLength(0)
            .wantExceeded(false)
            .wantMessages({"ELM String size set to zero - skip element 's' of structure 's'"}),
        StringRow("fixed actual")
            .data(bytesOf("ab"))
            .type(STRING_LENGTH_FIXED)
            .length(STRING_LENGTH_ACTUAL)
            .position(0)
            .remaining(-1)
            .wantText("<none>")
            .wantLength(0)
            .wantExceeded(false)
            .wantMessages({"ELM String size 'Actual' not valid for fixed-length strings - skip element 's' "
                           "of structure 's'"}),
        StringRow("negative expression")
            .data(bytesOf("ab"))
            .type(STRING_LENGTH_FIXED)
            .length(0)
            .lengthText("0-3")
            .position(0)
            .remaining(-1)
            .wantText("<none>")
            .wantLength(0)
            .wantExceeded(true)
            .wantMessages({"ELM Negative string size value '-3' is invalid - element 's' of structure 's'"}),
        StringRow("longer than the rest")
            .data(bytesOf("abcd"))
            .type(STRING_LENGTH_FIXED)
            .length(10)
            .position(0)
            .remaining(-1)
            .wantText("<none>")
            .wantLength(80)
            .wantExceeded(true)
            .wantMessages(
                {"ELM Remaining '4' bytes less than string length '10' - element 's' of structure 's'"}),
        StringRow("2^61 + 1 bytes")
            .data(bytesOf("abcd"))
            .type(STRING_LENGTH_ZERO_TERMINATED)
            .length(INT64_C(0x2000000000000001))
            .position(0)
            .remaining(-1)
            .wantText("<none>")
            .wantLength(INT64_MAX)
            .wantExceeded(true)
            .wantMessages({"ELM Remaining '4' bytes less than string length '2305843009213693953' - element "
                           "'s' of structure "
                           "'s'"}),
        StringRow("fixed inside a byte")
            .data({0x0A, 0xBC, 0x00})
            .type(STRING_LENGTH_FIXED)
            .length(2)
            .position(4)
            .remaining(20)
            .wantText("\u00AB\u00C0")
            .wantLength(16)
            .wantExceeded(false),
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_STRING, "s");
        // The type is set in all rows because it decides how the length, the encoding and the
        // delimiter are used.
        ASSERT_EQ(StructureElementStringSetType(element, c.type), RC_SUCCESS);
        if (c.lengthText != nullptr) {
            ASSERT_EQ(StructureElementStringSetLength(element, 0, text(c.lengthText).get()), RC_SUCCESS);
        } else {
            // Turns the table's 0 into "remaining". The braces give both branches of the
            // conditional the type int64_t.
            ASSERT_EQ(StructureElementStringSetLength(
                          element, c.length != 0 ? c.length : int64_t{STRING_LENGTH_REMAINING}, nullptr),
                      RC_SUCCESS);
        }
        // Without an encoding the element keeps its default.
        if (c.encoding != nullptr) {
            ASSERT_EQ(StructureElementStringSetEncoding(element, c.encoding), RC_SUCCESS);
        }
        // Only delimiter-terminated rows have one; for the others the setter is not called at all.
        if (!c.delimiter.empty()) {
            ASSERT_EQ(StructureElementStringSetDelimiter(element, c.delimiter.data(),
                                                         static_cast<uint32_t>(c.delimiter.size())),
                      RC_SUCCESS);
        }
        // -1 becomes the bits from the position to the end: 4 bytes from position 8 leave 32 - 8 =
        // 24.
        const int64_t remaining =
            c.remaining >= 0 ? c.remaining : static_cast<int64_t>(c.data.size() * 8 - c.position);
        const Read read = map(element, c.position, remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(textOf(read.value.get()), c.wantText);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        // A string that was skipped or refused asks for no result either.
        EXPECT_EQ(read.result, read.value != nullptr);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

TEST_F(ElementMapTest, StringTerminatorIsFoundAcrossSearchWindows)
{
    // The delimiter straddles the end of the first 64 KiB window; the zero-terminated UTF-16 text has a
    // zero pair at an odd offset there that must not end it.
    Bytes data(65535, 'x');
    // The 65535 x's fill all but the last byte of 64 KiB, so 'E' is the last byte of the first
    // window and "ND" begins the second. A search that looked at each window alone would miss the
    // delimiter. " tail" follows to show that the string does not simply run to the end.
    for (const char c : std::string("END tail"))
        data.push_back(static_cast<uint8_t>(c));
    over(data);
    StructureElement* delimited = add(ELEMENT_STRING, "d");
    ASSERT_EQ(StructureElementStringSetType(delimited, STRING_LENGTH_DELIMITER_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetDelimiter(delimited, bytesOf("END").data(), 3), RC_SUCCESS);
    Read read = map(delimited, 0, static_cast<int64_t>(data.size() * 8));
    ASSERT_EQ(read.rc, RC_SUCCESS);
    // The delimiter's three bytes count in the length but are not in the text.
    EXPECT_EQ(read.length, (65535 + 3) * 8);
    EXPECT_EQ(textOf(read.value.get()), std::string(65535, 'x'));

    // 65534 bytes without a zero, an even number, so that the next character starts at byte 65534.
    Bytes wide;
    while (wide.size() < 65534) {
        wide.push_back('a');
        wide.push_back('b');
    }
    // Puts 'x' at byte 65534 and zeros at 65535 and 65536, a pair that crosses the window's end
    // but belongs to two different characters. The real terminator is the pair at 65538.
    for (const uint8_t b : Bytes{'x', 0, 0, 'c', 0, 0})
        wide.push_back(b);
    // Replaces the array and ends the first element, so `delimited` must not be used from here on.
    over(wide);
    StructureElement* terminated = add(ELEMENT_STRING, "z");
    ASSERT_EQ(StructureElementStringSetType(terminated, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetEncoding(terminated, "UTF-16LE"), RC_SUCCESS);
    read = map(terminated, 0, static_cast<int64_t>(wide.size() * 8));
    ASSERT_EQ(read.rc, RC_SUCCESS);
    // The whole array, 65540 bytes: the text ended at the second zero pair, which is counted in.
    // Stopping at the first pair would give a shorter length.
    EXPECT_EQ(read.length, static_cast<int64_t>(wide.size() * 8));
}

TEST_F(ElementMapTest, StringValueKeepsOneMebibyteOfWholeCharacters)
{
    // "a" then two-byte characters: the 1 MiB mark falls after the first byte of one of them.
    Bytes data = {'a'};
    // Each pass adds one two-byte character after the single 'a', which puts the starts of these
    // characters at odd offsets. 3 MiB is well past the limit for the kept text.
    while (data.size() < 3 * 1048576) {
        data.push_back(0xC3);
        data.push_back(0xA9);
    }
    over(data);
    StructureElement* element = add(ELEMENT_STRING, "s");
    ASSERT_EQ(StructureElementStringSetLength(element, STRING_LENGTH_REMAINING, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetEncoding(element, "UTF-8"), RC_SUCCESS);
    const Read read = map(element, 0, static_cast<int64_t>(data.size() * 8));
    ASSERT_EQ(read.rc, RC_SUCCESS);
    // The length covers the whole string; the limit applies only to the text kept in the value.
    EXPECT_EQ(read.length, static_cast<int64_t>(data.size() * 8));
    const std::string kept = textOf(read.value.get());
    // 1 MiB is 1048576 bytes. 'a' and 524287 two-byte characters make 1048575, and the next
    // character would need a byte beyond the limit, so it is left out whole.
    EXPECT_EQ(kept.size(), 1048575u);
    // The last two bytes form a complete character, so the cut did not split one.
    EXPECT_EQ(kept.substr(kept.size() - 2), "\u00E9");
}

// Peak resident memory growth of mapping a "remaining" string over a 4 GB sparse file, measured in a child
// process so that nothing else this process did counts; -1 when the child failed.
long mappingGrowthKiB(const std::string& file)
{
    // Carries one long from the child back to the parent; [0] is the reading end, [1] the writing
    // end.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // The child only writes.
        close(pipeEnds[0]);
        // Reads one figure from the process's status file, where a line looks like a key, spaces
        // and a number of kB. atol skips the spaces. The answer is -1 if the file cannot be opened
        // or has no such line.
        auto status = [](const char* key) {
            long kib = -1;
            FILE* in = fopen("/proc/self/status", "r");
            char line[256];
            while (in != nullptr && fgets(line, sizeof line, in) != nullptr)
                if (strncmp(line, key, strlen(key)) == 0)
                    kib = atol(line + strlen(key));
            if (in != nullptr)
                fclose(in);
            return kib;
        };
        // The child makes all its objects itself and uses no gtest checks, because a failure noted
        // there would stay in the child's copy of the test. What went wrong is told through the
        // number sent back.
        ByteArray* array = bytes_test::fileArray(file);
        Grammar* grammar = nullptr;
        StructureElement* element = nullptr;
        StructureMapper* mapper = nullptr;
        GrammarCreate(&grammar, nullptr, true, "test", nullptr);
        StructureElementCreate(&element, ELEMENT_STRING, nullptr, true);
        // Gives the string everything that remains, here the whole file.
        StructureElementStringSetLength(element, STRING_LENGTH_REMAINING, nullptr);
        StructureMapperCreate(&mapper, 0, grammar, array, nullptr);
        // Resets the peak to what is resident now.
        if (FILE* reset = fopen("/proc/self/clear_refs", "w")) {
            fputs("5", reset);
            fclose(reset);
        }
        // Taken after the array and the mapper were made, so what they occupy is not counted as
        // growth.
        const long before = status("VmRSS:");
        Value* value = nullptr;
        int64_t length = 0;
        bool exceeded = false;
        // 4 * 2^33 is 2^35 bits, that is 2^32 bytes, the full size of the file.
        const RC rc =
            StructureElementMap(mapper, element, 0, INT64_C(4) << 33, &value, &length, &exceeded, nullptr);
        // The peak, not the present size: memory that was taken during the map and released before
        // it returned counts too.
        const long after = status("VmHWM:");
        // A small growth means something only if the whole string was really mapped, so any other
        // outcome is sent as -1.
        long growth =
            rc == RC_SUCCESS && value != nullptr && length == INT64_C(4) << 33 ? after - before : -1;
        if (write(pipeEnds[1], &growth, sizeof growth) != sizeof growth)
            _exit(1);
        // Leaves at once, without exit handlers and without flushing output buffers copied from
        // the parent, so the child does not run the rest of the test program or print its text
        // twice.
        _exit(0);
    }
    // The parent must close its copy of the writing end before it reads. If the child ended
    // without writing, the read would otherwise wait for good instead of seeing the end of the
    // pipe.
    close(pipeEnds[1]);
    long growth = -1;
    // Covers a fork that failed as well as a child that sent nothing.
    if (child < 0 || read(pipeEnds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    close(pipeEnds[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie. After a failed fork there is
    // none, and waitpid with -1 would wait for any child.
    if (child > 0)
        waitpid(child, &status, 0);
    return growth;
}

// The length must span the whole file, but mapping it must not load the file: the value keeps only
// a limited text, so memory use should not grow with the size of the string.
TEST(ElementMapMemory, RemainingStringOverFourGigabytesMapsInBoundedMemory)
{
    bytes_test::ScratchFolder folder;
    const std::string file = folder.path() + "/sparse";
    const int descriptor = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(descriptor, 0);
    // Extends the empty file to 2^32 bytes without writing any. The file reads as zeros and, where
    // the file system supports sparse files, takes almost no space on disk.
    ASSERT_EQ(ftruncate(descriptor, INT64_C(1) << 32), 0);
    close(descriptor);
    const long growth = mappingGrowthKiB(file);
    // A negative number is the mark for a failed measurement, which would otherwise pass the upper
    // limit below.
    ASSERT_GE(growth, 0) << "the child did not map the string";
    // The numbers are in KiB, so the limit is 200 MiB, about a twentieth of the file.
    EXPECT_LT(growth, 200 * 1024);
}

// ---- Offset ----

struct OffsetCase {
    // As in the other tables, `length` counts in `unit`, and remaining and wantLength are in bits.
    // There is no sign column, as offsets are not given one here.
    const char* label;
    Bytes data;
    int64_t length;
    // Set through the general length setter, because the offset kind's own setter would not leave
    // such a length as it is.
    const char* lengthText; // a constant expression, stored unlimited
    LENGTH_UNIT unit;
    ENDIAN_TYPE order;
    int64_t remaining;
    int64_t wantLength;
    bool wantExceeded;
    const char* wantValue;
    Messages wantMessages;
};
using OffsetRow = CaseRow<OffsetCase>;

TEST_F(ElementMapTest, OffsetIsReadByTheElementMap)
{
    const Bytes counting = countingBytes(16);
    // 4 bytes are 32 bits and do not fit into 16. Four bits of A5 are the upper half, 0xA = 10,
    // also for a little-endian offset. "4*4" evaluates to 16 bytes, of which 8 are read, giving
    // the big-endian 0x0001020304050607. Unlike a number element, which logs such a reduction, the
    // offset does it without a message.
    const OffsetCase cases[] = {
        OffsetRow("32 bits, 16 left")
            .data(counting)
            .length(4)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .remaining(16)
            .wantLength(32)
            .wantExceeded(true)
            .wantValue("<none>")
            .wantMessages({"OFF Failed to read offset element 'o' of structure 's' - has length '32' but "
                           "only '16' bits are "
                           "available"}),
        OffsetRow("four bits of a little-endian offset")
            .data({0xA5})
            .length(4)
            .unit(LENGTH_BIT)
            .order(ENDIAN_LITTLE)
            .remaining(8)
            .wantLength(4)
            .wantExceeded(false)
            .wantValue("10"),
        OffsetRow("one byte little")
            .data({0xA5})
            .length(1)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_LITTLE)
            .remaining(8)
            .wantLength(8)
            .wantExceeded(false)
            .wantValue("165"),
        OffsetRow("two bytes little")
            .data({0x01, 0x02})
            .length(2)
            .unit(LENGTH_BYTE)
            .order(ENDIAN_LITTLE)
            .remaining(16)
            .wantLength(16)
            .wantExceeded(false)
            .wantValue("513"),
        OffsetRow("evaluated 16 bytes read as 8")
            .data(counting)
            .length(0)
            .lengthText("4*4")
            .unit(LENGTH_BYTE)
            .order(ENDIAN_BIG)
            .remaining(128)
            .wantLength(64)
            .wantExceeded(false)
            .wantValue("283686952306183"),
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_OFFSET, "o");
        if (c.lengthText != nullptr) {
            ASSERT_EQ(StructureElementSetLength(element, 0, text(c.lengthText).get(), c.unit), RC_SUCCESS);
        } else {
            // Rows without an expression go through the offset kind's own setter, as a plain
            // number would.
            ASSERT_EQ(StructureElementOffsetSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        ASSERT_EQ(StructureElementOffsetSetEndianess(element, c.order), RC_SUCCESS);
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(textOf(read.value.get()), c.wantValue);
        // Unlike numbers and strings, an offset hands out its value but asks for no result, so the
        // flag is false also in the rows that read a number.
        EXPECT_FALSE(read.result);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

// Structure elements have no value of their own to read. The element-level map returns success,
// writes length 0 and leaves a line in the trace that names the type.
TEST_F(ElementMapTest, StructureElementsAreLeftToTheMapper)
{
    over(countingBytes(4));
    // Set up before the map so that the line written during it is caught.
    bytes_test::TraceLines trace;
    // Owned here and not added to the fixture's structure, since the map is expected to stop at
    // its type.
    ElementPtr element = newStructureElement();
    const Read read = map(element.get(), 0, 32);
    EXPECT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.value, nullptr);
    // Read starts with -99, so this 0 was written by the map.
    EXPECT_EQ(read.length, 0);
    EXPECT_FALSE(read.exceeded);
    EXPECT_TRUE(trace.contains("Invalid element type '8'"));
}

} // namespace
