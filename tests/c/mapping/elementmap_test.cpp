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
    RC rc = -1;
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
    if (type == VALUE_STRING) {
        TarnString* string = nullptr;
        EXPECT_EQ(ValueQueryString(value, &string), RC_SUCCESS);
        return string != nullptr ? utf8Of(string) : "";
    }
    int64_t number = 0;
    EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
    return std::to_string(number);
}

class ElementMapTest : public ::testing::Test {
protected:
    // A mapper over the bytes, for the elements of this test's structure.
    void over(const Bytes& bytes)
    {
        mapper_.reset();
        elements_.clear();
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
        elements_.emplace_back(element);
        append(structure_.get(), element);
        return element;
    }

    Read map(StructureElement* element, uint64_t position, int64_t remaining)
    {
        Read read;
        Value* value = nullptr;
        read.rc = StructureElementMap(mapper_.get(), element, position, remaining, &value, &read.length,
                                      &read.exceeded, &read.result);
        read.value.reset(value);
        return read;
    }

    GrammarPtr grammar_ = newGrammar();
    StructurePtr structure_ = newStructure(grammar_.get(), "s");
    log_test::LogMessages log_;
    ArrayPtr array_;
    MapperPtr mapper_;
    std::vector<ElementPtr> elements_;
};

// ---- Binary ----

struct BinaryCase {
    const char* label;
    size_t dataSize;
    int64_t length; // -1: the default
    LENGTH_UNIT unit;
    int64_t remaining;
    int64_t wantLength;
    bool wantExceeded;
    int64_t wantValueBytes; // -1: no value
    const char* wantMessage;
};

TEST_F(ElementMapTest, BinaryReadsItsLengthAndKeepsAt1024Bytes)
{
    const BinaryCase cases[] = {
        {"default length, 48 bits left", 6, -1, LENGTH_BYTE, 48, 48, false, 6, nullptr},
        {"three bits", 2, 3, LENGTH_BIT, 16, 3, false, 1, nullptr},
        {"2000 bytes", 2000, 2000, LENGTH_BYTE, 16000, 16000, false, 1024, nullptr},
        {"10 bytes, 4 left", 4, 10, LENGTH_BYTE, 32, 80, true, -1,
         "BIN Length '80' bits for element 'größe' of structure 's' exceeds remaining size of '32' bits"},
        {"nothing left", 4, -1, LENGTH_BYTE, 0, 0, true, -1,
         "BIN Length '0' bits for element 'größe' of structure 's' exceeds remaining size of '0' bits"},
        {"negative length", 4, -2, LENGTH_BYTE, 32, 0, true, -1,
         "BIN Length '-16' bits for element 'größe' of structure 's' exceeds remaining size of '32' bits"},
        {"2^61 + 1 bytes", 4, INT64_C(0x2000000000000001), LENGTH_BYTE, 32, INT64_MAX, true, -1,
         "BIN Length '9223372036854775807' bits for element 'größe' of structure 's' exceeds remaining size "
         "of '32' bits"},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes data = countingBytes(c.dataSize);
        over(data);
        log_.clear();
        StructureElement* element = add(ELEMENT_BINARY, "größe");
        if (c.length != -1) {
            ASSERT_EQ(StructureElementSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(log_.messages(), c.wantMessage != nullptr ? Messages{c.wantMessage} : Messages{});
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
        if (c.unit == LENGTH_BIT) {
            // The byte the view hands out for the field, whole.
            ByteView* made = nullptr;
            ASSERT_EQ(ByteViewCreate(&made, array_.get()), RC_SUCCESS);
            ViewPtr view(made);
            const BYTEARRAYRANGE range = {0, static_cast<uint64_t>(c.length)};
            const uint8_t* field = nullptr;
            ASSERT_EQ(ByteViewAccessBits(view.get(), &range, BYTEVIEW_ALIGN_RIGHT, &field, nullptr),
                      RC_SUCCESS);
            EXPECT_EQ(bytes[0], field[0]);
            uint64_t bits = 0;
            ASSERT_EQ(ValueQueryBitLength(read.value.get(), &bits), RC_SUCCESS);
            EXPECT_EQ(bits, 8u);
        } else {
            EXPECT_EQ(Bytes(bytes, bytes + count), Bytes(data.begin(), data.begin() + c.wantValueBytes));
        }
    }
}

// ---- Number ----

struct NumberCase {
    const char* label;
    Bytes data;
    int64_t length;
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

TEST_F(ElementMapTest, NumberReadsOneTo64BitsInItsByteOrder)
{
    const Bytes counting = countingBytes(16);
    const Bytes pair = {0x01, 0x02};
    const NumberCase cases[] = {
        {"40 bits, 32 left",
         counting,
         40,
         nullptr,
         LENGTH_BIT,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         32,
         40,
         true,
         "<none>",
         {"NUM Failed to read number element 'n' of structure 's' - has length '40' but only '32' bits are "
          "available"}},
        {"16 bytes reduced",
         counting,
         0,
         "8*2",
         LENGTH_BYTE,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         128,
         64,
         false,
         "283686952306183",
         {"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '16'"}},
        {"100 bits reduced",
         counting,
         0,
         "50*2",
         LENGTH_BIT,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         128,
         64,
         false,
         "283686952306183",
         {"NUM Reduced number element 'n' of structure 's' size to 64 bits - has '100'"}},
        {"negative length, 64 bits left",
         counting,
         -1,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         64,
         64,
         false,
         "283686952306183",
         {"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '-1'"}},
        {"negative length, 32 bits left",
         counting,
         -1,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         32,
         64,
         true,
         "<none>",
         {"NUM Reduced number element 'n' of structure 's' size to 8 bytes - has '-1'",
          "NUM Failed to read number element 'n' of structure 's' - has length '64' but only '32' bits are "
          "available"}},
        {"2^61 bytes",
         counting,
         INT64_C(1) << 61,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         64,
         INT64_MAX,
         true,
         "<none>",
         {"NUM Failed to read number element 'n' of structure 's' - has length '9223372036854775807' but "
          "only '64' bits are "
          "available"}},
        {"one byte little",
         {0xA5},
         1,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_LITTLE,
         SIGNED_TYPE_NO,
         8,
         8,
         false,
         "165",
         {}},
        {"one byte big", {0xA5}, 1, nullptr, LENGTH_BYTE, ENDIAN_BIG, SIGNED_TYPE_NO, 8, 8, false, "165", {}},
        {"two bytes little",
         pair,
         2,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_LITTLE,
         SIGNED_TYPE_NO,
         16,
         16,
         false,
         "513",
         {}},
        {"two bytes big",
         pair,
         2,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_BIG,
         SIGNED_TYPE_NO,
         16,
         16,
         false,
         "258",
         {}},
        {"signed 12 bits",
         {0xFF, 0xEF},
         12,
         nullptr,
         LENGTH_BIT,
         ENDIAN_BIG,
         SIGNED_TYPE_YES,
         16,
         12,
         false,
         "-2",
         {}},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_NUMBER, "n");
        if (c.lengthText != nullptr) {
            ASSERT_EQ(StructureElementSetLength(element, 0, text(c.lengthText).get(), c.unit), RC_SUCCESS);
        } else {
            // Past the number setter's normalisation: lengths that grammars give through expressions.
            ASSERT_EQ(StructureElementSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        ASSERT_EQ(StructureElementNumberSetEndianess(element, c.order), RC_SUCCESS);
        ASSERT_EQ(StructureElementNumberSetSigned(element, c.signedType), RC_SUCCESS);
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(textOf(read.value.get()), c.wantValue);
        EXPECT_EQ(read.result, read.value != nullptr);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

TEST_F(ElementMapTest, NumberOfDynamicOrderFollowsTheMapper)
{
    over({0x01, 0x02});
    StructureElement* element = add(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetLength(element, 2, nullptr, LENGTH_BYTE), RC_SUCCESS);
    ASSERT_EQ(StructureElementNumberSetEndianess(element, ENDIAN_DYNAMIC), RC_SUCCESS);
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
    Bytes data;
    STRING_LENGTH_TYPE type;
    int64_t length; // 0: "remaining"
    const char* lengthText;
    const char* encoding; // NULL: the default
    Bytes delimiter;
    uint64_t position;
    int64_t remaining; // -1: every bit after the position
    const char* wantText;
    int64_t wantLength;
    bool wantExceeded;
    Messages wantMessages;
};

TEST_F(ElementMapTest, StringFindsItsExtentByLengthType)
{
    const Bytes pascal = {5, 'h', 'e', 'l', 'l', 'o', '!'};
    const StringCase cases[] = {
        {"zero-terminated abc",
         bytesOf(std::string("abc\0xyz", 7)),
         STRING_LENGTH_ZERO_TERMINATED,
         0,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "abc",
         32,
         false,
         {}},
        {"UTF-16 zeros at an odd offset",
         {'a', 0, 0, 'b', 0, 0, 'c', 0},
         STRING_LENGTH_ZERO_TERMINATED,
         0,
         nullptr,
         "UTF-16LE",
         {},
         0,
         -1,
         "a\u6200",
         48,
         false,
         {}},
        {"zero-terminated without zero",
         bytesOf("abc"),
         STRING_LENGTH_ZERO_TERMINATED,
         0,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "abc",
         24,
         false,
         {}},
        {"delimiter found",
         bytesOf("ab\r\ncd"),
         STRING_LENGTH_DELIMITER_TERMINATED,
         0,
         nullptr,
         nullptr,
         bytesOf("\r\n"),
         0,
         -1,
         "ab",
         32,
         false,
         {}},
        {"delimiter never occurs",
         bytesOf("abcdef"),
         STRING_LENGTH_DELIMITER_TERMINATED,
         0,
         nullptr,
         nullptr,
         bytesOf("\r\n"),
         0,
         -1,
         "abcdef",
         48,
         false,
         {}},
        {"delimiter longer than the rest",
         bytesOf("aXb"),
         STRING_LENGTH_DELIMITER_TERMINATED,
         0,
         nullptr,
         nullptr,
         bytesOf("XYZW"),
         0,
         -1,
         "a",
         16,
         false,
         {}},
        {"Pascal 5 with 3 left",
         {5, 'a', 'b'},
         STRING_LENGTH_PASCAL,
         0,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "<none>",
         48,
         true,
         {"ELM Pascal string of length '6' larger than remaining '3' bytes - element 's' of structure 's'"}},
        {"Pascal actual",
         pascal,
         STRING_LENGTH_PASCAL,
         STRING_LENGTH_ACTUAL,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "hello",
         48,
         false,
         {}},
        {"Pascal remaining",
         pascal,
         STRING_LENGTH_PASCAL,
         0,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "hello",
         56,
         false,
         {}},
        {"Pascal cut by its length",
         pascal,
         STRING_LENGTH_PASCAL,
         3,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "he",
         24,
         false,
         {}},
        {"Pascal length below its prefix",
         {0, 2, 0, 'a', 0, 'b'},
         STRING_LENGTH_PASCAL,
         1,
         nullptr,
         "UTF-16BE",
         {},
         0,
         -1,
         "",
         16,
         false,
         {}},
        {"UTF-16 Pascal",
         {0, 2, 0, 'a', 0, 'b'},
         STRING_LENGTH_PASCAL,
         STRING_LENGTH_ACTUAL,
         nullptr,
         "UTF-16BE",
         {},
         0,
         -1,
         "ab",
         48,
         false,
         {}},
        {"fixed remaining takes the rest",
         bytesOf("xabc"),
         STRING_LENGTH_FIXED,
         0,
         nullptr,
         nullptr,
         {},
         8,
         -1,
         "abc",
         24,
         false,
         {}},
        {"fixed remaining at the end",
         bytesOf("ab"),
         STRING_LENGTH_FIXED,
         0,
         nullptr,
         nullptr,
         {},
         16,
         0,
         "<none>",
         0,
         false,
         {"ELM String size set to zero - skip element 's' of structure 's'"}},
        {"fixed actual",
         bytesOf("ab"),
         STRING_LENGTH_FIXED,
         STRING_LENGTH_ACTUAL,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "<none>",
         0,
         false,
         {"ELM String size 'Actual' not valid for fixed-length strings - skip element 's' of structure 's'"}},
        {"negative expression",
         bytesOf("ab"),
         STRING_LENGTH_FIXED,
         0,
         "0-3",
         nullptr,
         {},
         0,
         -1,
         "<none>",
         0,
         true,
         {"ELM Negative string size value '-3' is invalid - element 's' of structure 's'"}},
        {"longer than the rest",
         bytesOf("abcd"),
         STRING_LENGTH_FIXED,
         10,
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "<none>",
         80,
         true,
         {"ELM Remaining '4' bytes less than string length '10' - element 's' of structure 's'"}},
        {"2^61 + 1 bytes",
         bytesOf("abcd"),
         STRING_LENGTH_ZERO_TERMINATED,
         INT64_C(0x2000000000000001),
         nullptr,
         nullptr,
         {},
         0,
         -1,
         "<none>",
         INT64_MAX,
         true,
         {"ELM Remaining '4' bytes less than string length '2305843009213693953' - element 's' of structure "
          "'s'"}},
        {"fixed inside a byte",
         {0x0A, 0xBC, 0x00},
         STRING_LENGTH_FIXED,
         2,
         nullptr,
         nullptr,
         {},
         4,
         20,
         "\u00AB\u00C0",
         16,
         false,
         {}},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_STRING, "s");
        ASSERT_EQ(StructureElementStringSetType(element, c.type), RC_SUCCESS);
        if (c.lengthText != nullptr) {
            ASSERT_EQ(StructureElementStringSetLength(element, 0, text(c.lengthText).get()), RC_SUCCESS);
        } else {
            ASSERT_EQ(StructureElementStringSetLength(
                          element, c.length != 0 ? c.length : int64_t{STRING_LENGTH_REMAINING}, nullptr),
                      RC_SUCCESS);
        }
        if (c.encoding != nullptr) {
            ASSERT_EQ(StructureElementStringSetEncoding(element, c.encoding), RC_SUCCESS);
        }
        if (!c.delimiter.empty()) {
            ASSERT_EQ(StructureElementStringSetDelimiter(element, c.delimiter.data(),
                                                         static_cast<uint32_t>(c.delimiter.size())),
                      RC_SUCCESS);
        }
        const int64_t remaining =
            c.remaining >= 0 ? c.remaining : static_cast<int64_t>(c.data.size() * 8 - c.position);
        const Read read = map(element, c.position, remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(textOf(read.value.get()), c.wantText);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(read.result, read.value != nullptr);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

TEST_F(ElementMapTest, StringTerminatorIsFoundAcrossSearchWindows)
{
    // The delimiter straddles the end of the first 64 KiB window; the zero-terminated UTF-16 text has a
    // zero pair at an odd offset there that must not end it.
    Bytes data(65535, 'x');
    for (const char c : std::string("END tail"))
        data.push_back(static_cast<uint8_t>(c));
    over(data);
    StructureElement* delimited = add(ELEMENT_STRING, "d");
    ASSERT_EQ(StructureElementStringSetType(delimited, STRING_LENGTH_DELIMITER_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetDelimiter(delimited, bytesOf("END").data(), 3), RC_SUCCESS);
    Read read = map(delimited, 0, static_cast<int64_t>(data.size() * 8));
    ASSERT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.length, (65535 + 3) * 8);
    EXPECT_EQ(textOf(read.value.get()), std::string(65535, 'x'));

    Bytes wide;
    while (wide.size() < 65534) {
        wide.push_back('a');
        wide.push_back('b');
    }
    for (const uint8_t b : Bytes{'x', 0, 0, 'c', 0, 0})
        wide.push_back(b);
    over(wide);
    StructureElement* terminated = add(ELEMENT_STRING, "z");
    ASSERT_EQ(StructureElementStringSetType(terminated, STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    ASSERT_EQ(StructureElementStringSetEncoding(terminated, "UTF-16LE"), RC_SUCCESS);
    read = map(terminated, 0, static_cast<int64_t>(wide.size() * 8));
    ASSERT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.length, static_cast<int64_t>(wide.size() * 8));
}

TEST_F(ElementMapTest, StringValueKeepsOneMebibyteOfWholeCharacters)
{
    // "a" then two-byte characters: the 1 MiB mark falls after the first byte of one of them.
    Bytes data = {'a'};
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
    EXPECT_EQ(read.length, static_cast<int64_t>(data.size() * 8));
    const std::string kept = textOf(read.value.get());
    EXPECT_EQ(kept.size(), 1048575u);
    EXPECT_EQ(kept.substr(kept.size() - 2), "\u00E9");
}

// Peak resident memory growth of mapping a "remaining" string over a 4 GB sparse file, measured in a child
// process so that nothing else this process did counts; -1 when the child failed.
long mappingGrowthKiB(const std::string& file)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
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
        ByteArray* array = bytes_test::fileArray(file);
        Grammar* grammar = nullptr;
        StructureElement* element = nullptr;
        StructureMapper* mapper = nullptr;
        GrammarCreate(&grammar, nullptr, true, "test", nullptr);
        StructureElementCreate(&element, ELEMENT_STRING, nullptr, true);
        StructureElementStringSetLength(element, STRING_LENGTH_REMAINING, nullptr);
        StructureMapperCreate(&mapper, 0, grammar, array, nullptr);
        // Resets the peak to what is resident now.
        if (FILE* reset = fopen("/proc/self/clear_refs", "w")) {
            fputs("5", reset);
            fclose(reset);
        }
        const long before = status("VmRSS:");
        Value* value = nullptr;
        int64_t length = 0;
        bool exceeded = false;
        const RC rc =
            StructureElementMap(mapper, element, 0, INT64_C(4) << 33, &value, &length, &exceeded, nullptr);
        const long after = status("VmHWM:");
        long growth =
            rc == RC_SUCCESS && value != nullptr && length == INT64_C(4) << 33 ? after - before : -1;
        if (write(pipeEnds[1], &growth, sizeof growth) != sizeof growth)
            _exit(1);
        _exit(0);
    }
    close(pipeEnds[1]);
    long growth = -1;
    if (child < 0 || read(pipeEnds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    close(pipeEnds[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return growth;
}

TEST(ElementMapMemory, RemainingStringOverFourGigabytesMapsInBoundedMemory)
{
    bytes_test::ScratchFolder folder;
    const std::string file = folder.path() + "/sparse";
    const int descriptor = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, INT64_C(1) << 32), 0);
    close(descriptor);
    const long growth = mappingGrowthKiB(file);
    ASSERT_GE(growth, 0) << "the child did not map the string";
    EXPECT_LT(growth, 200 * 1024);
}

// ---- Offset ----

struct OffsetCase {
    const char* label;
    Bytes data;
    int64_t length;
    const char* lengthText; // a constant expression, stored unlimited
    LENGTH_UNIT unit;
    ENDIAN_TYPE order;
    int64_t remaining;
    int64_t wantLength;
    bool wantExceeded;
    const char* wantValue;
    Messages wantMessages;
};

TEST_F(ElementMapTest, OffsetIsReadByTheElementMap)
{
    const Bytes counting = countingBytes(16);
    const OffsetCase cases[] = {
        {"32 bits, 16 left",
         counting,
         4,
         nullptr,
         LENGTH_BYTE,
         ENDIAN_BIG,
         16,
         32,
         true,
         "<none>",
         {"OFF Failed to read offset element 'o' of structure 's' - has length '32' but only '16' bits are "
          "available"}},
        {"four bits of a little-endian offset",
         {0xA5},
         4,
         nullptr,
         LENGTH_BIT,
         ENDIAN_LITTLE,
         8,
         4,
         false,
         "10",
         {}},
        {"one byte little", {0xA5}, 1, nullptr, LENGTH_BYTE, ENDIAN_LITTLE, 8, 8, false, "165", {}},
        {"two bytes little", {0x01, 0x02}, 2, nullptr, LENGTH_BYTE, ENDIAN_LITTLE, 16, 16, false, "513", {}},
        {"evaluated 16 bytes read as 8",
         counting,
         0,
         "4*4",
         LENGTH_BYTE,
         ENDIAN_BIG,
         128,
         64,
         false,
         "283686952306183",
         {}},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.label);
        over(c.data);
        log_.clear();
        StructureElement* element = add(ELEMENT_OFFSET, "o");
        if (c.lengthText != nullptr) {
            ASSERT_EQ(StructureElementSetLength(element, 0, text(c.lengthText).get(), c.unit), RC_SUCCESS);
        } else {
            ASSERT_EQ(StructureElementOffsetSetLength(element, c.length, nullptr, c.unit), RC_SUCCESS);
        }
        ASSERT_EQ(StructureElementOffsetSetEndianess(element, c.order), RC_SUCCESS);
        const Read read = map(element, 0, c.remaining);
        ASSERT_EQ(read.rc, RC_SUCCESS);
        EXPECT_EQ(read.length, c.wantLength);
        EXPECT_EQ(read.exceeded, c.wantExceeded);
        EXPECT_EQ(textOf(read.value.get()), c.wantValue);
        EXPECT_FALSE(read.result);
        EXPECT_EQ(log_.messages(), c.wantMessages);
    }
}

TEST_F(ElementMapTest, StructureElementsAreLeftToTheMapper)
{
    over(countingBytes(4));
    bytes_test::TraceLines trace;
    ElementPtr element = newStructureElement();
    const Read read = map(element.get(), 0, 32);
    EXPECT_EQ(read.rc, RC_SUCCESS);
    EXPECT_EQ(read.value, nullptr);
    EXPECT_EQ(read.length, 0);
    EXPECT_FALSE(read.exceeded);
    EXPECT_TRUE(trace.contains("Invalid element type '8'"));
}

} // namespace
