/*
 * Checks the line producer, which turns the bytes of a ByteArray into rows with an offset column,
 * a hex column and a text column. Most tests build a Producer over known bytes, change a setting
 * or the array, and compare the produced row, its cell states or the layout numbers with values
 * worked out by hand. Parameterized suites cover offset formats, encodings and the mapping of byte
 * ranges to text cells. Listeners record the change codes the producer sends. The last tests cover
 * reference counting, a destroy that fails and arrays backed by a file.
 */
#include "c/lineproducer.h"
#include "c/lineproducersimple.h"

#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using bytes_test::Bytes;
using bytes_test::countingBytes;

// Encodes each UTF-16 unit by itself, so the input must hold no surrogate pairs. U+00E9 takes the
// two-byte branch and gives C3 A9; U+20AC takes the three-byte branch and gives E2 82 AC.
std::string utf8Of(const char16_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = units[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The caller owns the array and has to destroy it or hand it to a Producer.
ByteArray* memoryArray(const Bytes& bytes)
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    // The data pointer of an empty vector may be null, so nothing is inserted for it.
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return array;
}

// A simple producer over its own array; both are released with the fixture.
class Producer {
public:
    explicit Producer(const Bytes& bytes, uint32_t bytesPerLine = 16) : array_(memoryArray(bytes))
    {
        EXPECT_EQ(LineProducerSimpleCreate(&producer_, array_, nullptr), RC_SUCCESS);
        EXPECT_EQ(LineProducerSetBytesPerLine(producer_, bytesPerLine), RC_SUCCESS);
    }
    // Takes over an array the test made itself, for example one backed by a file. The test must
    // not destroy that array, because the destructor does.
    explicit Producer(ByteArray* array, uint32_t bytesPerLine) : array_(array)
    {
        EXPECT_EQ(LineProducerSimpleCreate(&producer_, array_, nullptr), RC_SUCCESS);
        EXPECT_EQ(LineProducerSetBytesPerLine(producer_, bytesPerLine), RC_SUCCESS);
    }
    ~Producer()
    {
        // The producer goes first because it observes the array and must detach while the array
        // still exists.
        EXPECT_EQ(LineProducerDestroy(producer_), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(array_), RC_SUCCESS);
    }
    // A copy would destroy the same producer and array a second time.
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    LineProducer* get() const { return producer_; }
    ByteArray* array() const { return array_; }

    // The record is not released here. Finish reading one before asking the same producer for
    // another line, as the tests below do.
    LineProducerLine* line(uint64_t number)
    {
        LineProducerLine* record = nullptr;
        EXPECT_EQ(LineProducerQueryLine(producer_, number, &record, nullptr), RC_SUCCESS);
        return record;
    }
    // The whole row as UTF-8. If the query failed, which is already reported, the result is an
    // empty string instead of a null access.
    std::string row(uint64_t number)
    {
        LineProducerLine* record = line(number);
        return record != nullptr ? utf8Of(record->characters.data, record->characterCount) : std::string();
    }
    // Only the text column, taken from the slice, so a test need not know where that column
    // starts.
    std::string text(uint64_t number)
    {
        LineProducerLine* record = nullptr;
        LineProducerTextSlice slice = {0, nullptr};
        EXPECT_EQ(LineProducerQueryLine(producer_, number, &record, &slice), RC_SUCCESS);
        return utf8Of(slice.characters, slice.count);
    }

private:
    ByteArray* array_;
    LineProducer* producer_ = nullptr;
};

// Copies the used elements only, not the whole capacity, so vectors can be compared directly.
std::vector<uint32_t> statesOf(const GrowArray<uint32_t>& states)
{
    return std::vector<uint32_t>(states.data, states.data + states.count);
}

struct OffsetCase {
    const char* name;
    // Size of the array in bytes. It sets the number of digits, whichever line is printed.
    uint64_t length;
    uint32_t bytesPerLine;
    LINE_NUMBER_FORMAT format;
    bool prefix;
    uint64_t line;
    const char* offsetText; // the offset column with its blank
    uint32_t columnWidth;   // prefix width + digit count
};

class OffsetColumn : public testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetColumn, PrintsLineStartInFormatWithDigitsOfLength)
{
    const OffsetCase& c = GetParam();
    Producer producer(countingBytes(c.length), c.bytesPerLine);
    ASSERT_EQ(LineProducerSetLineNumberFormat(producer.get(), c.format), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetDisplayPrefix(producer.get(), c.prefix), RC_SUCCESS);
    uint32_t width = 0;
    ASSERT_EQ(LineProducerQueryOffsetColumnWidth(producer.get(), &width), RC_SUCCESS);
    EXPECT_EQ(width, c.columnWidth);
    const std::string row = producer.row(c.line);
    // The extra character is the blank that ends the offset column.
    EXPECT_EQ(row.substr(0, width + 1), c.offsetText);
    uint32_t textStart = 0;
    ASSERT_EQ(LineProducerQueryTextColumnStart(producer.get(), &textStart), RC_SUCCESS);
    // For HexPrefix64K this is 7 + 1 + 48 + 1 = 57.
    EXPECT_EQ(textStart, width + 1 + 3 * c.bytesPerLine + 1);
}

// The name field becomes the end of the test's name, so it must be unique within the suite and use
// only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Formats, OffsetColumn,
    testing::Values(OffsetCase{"EmptyHex", 0, 16, LINE_NUMBER_FORMAT_HEX, false, 0, "0 ", 1},
                    OffsetCase{"EmptyHexPrefix", 0, 16, LINE_NUMBER_FORMAT_HEX, true, 0, "0x0 ", 3},
                    OffsetCase{"HexPrefix64K", 0x10000, 16, LINE_NUMBER_FORMAT_HEX, true, 1, "0x00010 ", 7},
                    OffsetCase{"Hex64K", 0x10000, 16, LINE_NUMBER_FORMAT_HEX, false, 0xFFF, "0FFF0 ", 5},
                    OffsetCase{"Decimal", 1000, 16, LINE_NUMBER_FORMAT_DECIMAL, true, 2, "0032 ", 4},
                    OffsetCase{"OctalPrefix", 0x10000, 16, LINE_NUMBER_FORMAT_OCTAL, true, 1, "\\000020 ", 7},
                    OffsetCase{"Octal", 0x10000, 16, LINE_NUMBER_FORMAT_OCTAL, false, 4095, "177760 ", 6},
                    OffsetCase{"LineNumber", 1000, 16, LINE_NUMBER_FORMAT_LINE, true, 5, "05 ", 2},
                    OffsetCase{"ShortHex", 15, 4, LINE_NUMBER_FORMAT_HEX, true, 3, "0xC ", 3}),
    [](const testing::TestParamInfo<OffsetCase>& info) { return info.param.name; });

struct RowCase {
    const char* name;
    Bytes bytes;
    uint32_t bytesPerLine;
    const char* encoding;
    uint64_t line;
    const char* row;
};

class Rows : public testing::TestWithParam<RowCase> {};

// Each hex cell takes three characters, used or not, and one blank separates the hex column from
// the text. In the Latin1 case the 43 is therefore followed by five blanks: its own, three for the
// empty cell and the separator.
TEST_P(Rows, ShowOffsetHexAndTextColumns)
{
    const RowCase& c = GetParam();
    Producer producer(c.bytes, c.bytesPerLine);
    ASSERT_EQ(LineProducerSetEncoding(producer.get(), c.encoding), RC_SUCCESS);
    EXPECT_EQ(producer.row(c.line), c.row);
}

const Bytes kEuro = {0x41, 0x42, 0xE2, 0x82, 0xAC, 0x43, 0x44}; // "AB€CD" in UTF-8

INSTANTIATE_TEST_SUITE_P(
    Texts, Rows,
    testing::Values(
        RowCase{"Latin1", {0x41, 0x42, 0x43}, 4, "ISO_8859-1:1987", 0, "0x0 41 42 43     ABC "},
        RowCase{
            "ControlsAndBlanks", {0x09, 0x00, 0x7F, 0xE9}, 4, "ISO_8859-1:1987", 0, "0x0 09 00 7F E9   ..é"},
        RowCase{"Utf8CharacterEndsOnNextLine", kEuro, 4, "UTF-8", 0, "0x0 41 42 E2 82  AB€ "},
        RowCase{"Utf8LineSkipsBytesOfCharacterBefore", kEuro, 4, "UTF-8", 1, "0x4 AC 43 44     CD  "},
        RowCase{"Utf16OddLineStart", {0x41, 0, 0x42, 0, 0x43, 0}, 3, "UTF-16LE", 1, "0x3 00 43 00  C  "},
        RowCase{
            "Utf16CharacterCrossesLine", {0x41, 0, 0x42, 0, 0x43, 0}, 3, "UTF-16LE", 0, "0x0 41 00 42  AB "}),
    [](const testing::TestParamInfo<RowCase>& info) { return info.param.name; });

TEST(LineProducer, LastLineHasEmptyCellsWithNoByteState)
{
    Producer producer(countingBytes(20), 16);
    LineProducerLine* line = producer.line(1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->start, 16u);
    EXPECT_EQ(line->byteCount, 4u);
    std::vector<uint32_t> expected(16, LINE_CELL_NO_BYTE);
    std::fill(expected.begin(), expected.begin() + 4, static_cast<uint32_t>(LINE_CELL_BYTE));
    EXPECT_EQ(statesOf(line->hexCellStates), expected);
    EXPECT_EQ(statesOf(line->textCellStates), expected);
    // The 12 empty cells give 36 blanks. The two added ones are the blank of the cell holding 13
    // and the separator before the text.
    EXPECT_EQ(producer.row(1),
              "0x10 10 11 12 13" + std::string(12 * 3 + 2, ' ') + "...." + std::string(12, ' '));
}

TEST(LineProducer, Utf8CharacterKeepsItsWholeByteRange)
{
    Producer producer(kEuro, 4);
    ASSERT_EQ(LineProducerSetEncoding(producer.get(), "UTF-8"), RC_SUCCESS);
    LineProducerLine* first = producer.line(0);
    ASSERT_NE(first, nullptr);
    // The third character starts at byte 2 and is three bytes long, although its last byte, at
    // offset 4, belongs to the next line.
    EXPECT_EQ(first->characterRanges.data[2].offset, 2u);
    EXPECT_EQ(first->characterRanges.data[2].length, 3u);
    // Four bytes but only three characters start on this line, so the fourth text cell has nothing
    // to show.
    EXPECT_EQ(first->textCellStates.data[3], static_cast<uint32_t>(LINE_CELL_NO_BYTE));
    LineProducerLine* second = producer.line(1);
    ASSERT_NE(second, nullptr);
    // The line starts at byte 4, which belongs to the character before, so its first own character
    // is at byte 5.
    EXPECT_EQ(second->characterRanges.data[0].offset, 5u);
    EXPECT_EQ(second->characterRanges.data[1].offset, 6u);
    // Only two characters start on this line. A text cell without one has a range of length 0.
    EXPECT_EQ(second->characterRanges.data[2].length, 0u);
}

TEST(LineProducer, MarksUndecodableBytesOnlyWhenAsked)
{
    // FF cannot occur in UTF-8, so exactly the middle byte is undecodable.
    Producer producer(Bytes{0x41, 0xFF, 0x42}, 4);
    ASSERT_EQ(LineProducerSetEncoding(producer.get(), "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(producer.text(0), "A.B ");
    LineProducerLine* plain = producer.line(0);
    // Without marking, the undecodable byte has the same state as its neighbours, although the
    // text shows a dot for it. The fourth cell has no byte behind it, and marking does not change
    // its state.
    EXPECT_EQ(statesOf(plain->hexCellStates), (std::vector<uint32_t>{1, 1, 1, 7}));
    ASSERT_EQ(LineProducerSetMarkUndecodable(producer.get(), true), RC_SUCCESS);
    LineProducerLine* marked = producer.line(0);
    EXPECT_EQ(statesOf(marked->hexCellStates), (std::vector<uint32_t>{1, 2, 1, 7}));
    EXPECT_EQ(statesOf(marked->textCellStates), (std::vector<uint32_t>{1, 2, 1, 7}));
}

TEST(LineProducer, LineCountsAndRangesOfSimpleLines)
{
    Producer empty(Bytes{}, 16);
    uint64_t count = 99;
    ASSERT_EQ(LineProducerQueryLineCount(empty.get(), &count), RC_SUCCESS);
    EXPECT_EQ(count, 0u);
    LineProducerLine* line = empty.line(0);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->start, 0u);
    EXPECT_EQ(line->byteCount, 0u);

    // One byte more than a full line, so the count has to round up.
    Producer seventeen(countingBytes(17), 16);
    ASSERT_EQ(LineProducerQueryLineCount(seventeen.get(), &count), RC_SUCCESS);
    EXPECT_EQ(count, 2u);
    line = seventeen.line(1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->start, 16u);
    EXPECT_EQ(line->byteCount, 1u);
}

TEST(LineProducer, ZeroBytesPerLineHasNoLinesAndCannotProduceOne)
{
    // The setter accepts 0, as the constructor's check shows. Only producing a line is refused,
    // and the caller's pointer then stays null.
    Producer producer(countingBytes(10), 0);
    uint64_t count = 99;
    ASSERT_EQ(LineProducerQueryLineCount(producer.get(), &count), RC_SUCCESS);
    EXPECT_EQ(count, 0u);
    LineProducerLine* line = nullptr;
    EXPECT_EQ(LineProducerQueryLine(producer.get(), 0, &line, nullptr), RC_INVALID_CONTEXT);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(LineProducerSetBytesPerLine(producer.get(), UINT32_MAX), RC_INVALID_PARAMETER);
}

// The row's arrays were sized when bytes per line were set; a longer file and octal offsets then need more.
TEST(LineProducer, GrowsRowWhenOffsetColumnWidensAfterBytesPerLine)
{
    // Starts empty, so the row first needs 3 + 1 + 48 + 1 + 16 = 69 characters: the offset 0x0,
    // its blank, the hex cells, the separator and the text. Six octal digits without a prefix
    // raise that to 72.
    ByteArray* array = memoryArray(Bytes{});
    Producer producer(array, 16);
    const Bytes data = countingBytes(0x10000);
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetDisplayPrefix(producer.get(), false), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetLineNumberFormat(producer.get(), LINE_NUMBER_FORMAT_OCTAL), RC_SUCCESS);
    EXPECT_EQ(producer.row(4095), "177760 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF  "
                                  "\xC3\xB0\xC3\xB1\xC3\xB2\xC3\xB3\xC3\xB4\xC3\xB5\xC3\xB6\xC3\xB7"
                                  "\xC3\xB8\xC3\xB9\xC3\xBA\xC3\xBB\xC3\xBC\xC3\xBD\xC3\xBE\xC3\xBF");
    // The row and its terminating NUL fit the record, not only the row that was first reserved for.
    LineProducerLine* line = producer.line(4095);
    ASSERT_NE(line, nullptr);
    EXPECT_GT(line->characters.capacity, line->characterCount);
}

// A comparable and printable copy of the producer's segment. The lines and characters are both
// inclusive at either end.
struct Segment {
    uint64_t firstLine;
    uint64_t lastLine;
    uint32_t firstCharacter;
    uint32_t lastCharacter;
    // False when the range begins or ends inside a character, so that the cells cover more bytes
    // than were asked for.
    bool aligned;
    bool operator==(const Segment& o) const
    {
        return firstLine == o.firstLine && lastLine == o.lastLine && firstCharacter == o.firstCharacter &&
               lastCharacter == o.lastCharacter && aligned == o.aligned;
    }
};

// GoogleTest finds this operator by the argument's type and uses it in failure messages; without
// it a segment would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const Segment& s)
{
    return out << "{lines " << s.firstLine << "-" << s.lastLine << ", chars " << s.firstCharacter << "-"
               << s.lastCharacter << (s.aligned ? ", aligned}" : ", split}");
}

struct TextRangeCase {
    const char* name;
    Bytes bytes;
    const char* encoding;
    // Given as offset and length, unlike the inclusive ends of the segments.
    BYTEARRAYRANGE range;
    std::vector<Segment> segments;
};

class TextRanges : public testing::TestWithParam<TextRangeCase> {};

// A range needs at most a part of its first line, a block of full lines and a part of its last
// line, hence up to three segments.
TEST_P(TextRanges, CoverRangeWithOneToThreeSegments)
{
    const TextRangeCase& c = GetParam();
    Producer producer(c.bytes, 4);
    ASSERT_EQ(LineProducerSetEncoding(producer.get(), c.encoding), RC_SUCCESS);
    // Points to the producer's own result, so the test copies the segments out and frees nothing.
    const LineProducerTextSegment* segments = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(LineProducerQueryTextRange(producer.get(), &c.range, &segments, &count), RC_SUCCESS);
    std::vector<Segment> found;
    for (uint32_t i = 0; i < count; ++i) {
        found.push_back(Segment{segments[i].firstLine, segments[i].lastLine, segments[i].firstCharacter,
                                segments[i].lastCharacter, segments[i].aligned});
        // This is the number of cells per line, the same as bytes per line, even on a line that
        // shows fewer characters.
        EXPECT_EQ(segments[i].characterCount, 4u);
    }
    EXPECT_EQ(found, c.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TextRanges,
    testing::Values(
        TextRangeCase{"OneLine", countingBytes(12), "ISO_8859-1:1987", {5, 2}, {{1, 1, 1, 2, true}}},
        TextRangeCase{"TwoLines",
                      countingBytes(12),
                      "ISO_8859-1:1987",
                      {2, 4},
                      {{0, 0, 2, 3, true}, {1, 1, 0, 1, true}}},
        TextRangeCase{"LinesBetween",
                      countingBytes(12),
                      "ISO_8859-1:1987",
                      {1, 10},
                      {{0, 0, 1, 3, true}, {1, 1, 0, 3, true}, {2, 2, 0, 2, true}}},
        TextRangeCase{"WholeUtf8Character", kEuro, "UTF-8", {2, 3}, {{0, 0, 2, 2, true}}},
        TextRangeCase{"InsideUtf8Character", kEuro, "UTF-8", {3, 1}, {{0, 0, 2, 2, false}}},
        TextRangeCase{"Utf8ByteOnNextLine", kEuro, "UTF-8", {4, 1}, {{0, 0, 2, 2, false}}},
        TextRangeCase{
            "AfterUtf8Character", kEuro, "UTF-8", {4, 2}, {{0, 0, 2, 3, false}, {1, 1, 0, 0, true}}}),
    [](const testing::TestParamInfo<TextRangeCase>& info) { return info.param.name; });

TEST(LineProducer, TextRangeOutsideDataFails)
{
    Producer producer(countingBytes(8), 4);
    const LineProducerTextSegment* segments = nullptr;
    uint32_t count = 0;
    // Starts inside the 8 bytes but would end at 9. An empty range gets a different code even
    // though its offset is valid.
    const BYTEARRAYRANGE beyond = {6, 3};
    EXPECT_EQ(LineProducerQueryTextRange(producer.get(), &beyond, &segments, &count), RC_OUT_OF_RANGE);
    const BYTEARRAYRANGE empty = {2, 0};
    EXPECT_EQ(LineProducerQueryTextRange(producer.get(), &empty, &segments, &count), RC_INVALID_PARAMETER);
}

// Records the change codes in the order they arrive. Its address is the context given when it is
// added, so it must stay in place until it is removed or the producer is gone.
struct Listener {
    std::vector<uint32_t> codes;
    // Returned to the producer on each call, so a test can make the listener refuse a change.
    RC answer = RC_SUCCESS;
    // Static because the producer calls a plain function pointer; the object comes back through
    // the context.
    static RC told(LineProducer* producer, void* context, uint32_t change)
    {
        Listener* self = static_cast<Listener*>(context);
        self->codes.push_back(change);
        return self->answer;
    }
};

TEST(LineProducer, TellsListenersOfLayoutChangesOnly)
{
    Producer producer(countingBytes(50), 16); // 50 is 0x32: two digits in hex and in decimal
    Listener listener;
    ASSERT_EQ(LineProducerAddListener(producer.get(), Listener::told, &listener), RC_SUCCESS);
    struct Step {
        const char* name;
        // The lambdas below capture nothing, which is what lets them convert to a plain function
        // pointer.
        RC (*apply)(LineProducer*);
        std::vector<uint32_t> codes;
    };
    // Each step works on what the one before left, so the order matters. Switching to decimal
    // tells nobody because 50 has two digits either way. Line numbers then narrow the column to
    // one digit, as 50 bytes at 8 per line make 7 lines. Setting a value that is already in force
    // sends nothing.
    const Step steps[] = {
        {"bytes per line", [](LineProducer* p) { return LineProducerSetBytesPerLine(p, 8); }, {2}},
        {"same bytes per line", [](LineProducer* p) { return LineProducerSetBytesPerLine(p, 8); }, {}},
        {"prefix off", [](LineProducer* p) { return LineProducerSetDisplayPrefix(p, false); }, {4}},
        {"decimal, same digits",
         [](LineProducer* p) { return LineProducerSetLineNumberFormat(p, LINE_NUMBER_FORMAT_DECIMAL); },
         {}},
        {"line numbers",
         [](LineProducer* p) { return LineProducerSetLineNumberFormat(p, LINE_NUMBER_FORMAT_LINE); },
         {4}},
        {"encoding", [](LineProducer* p) { return LineProducerSetEncoding(p, "UTF-8"); }, {5}},
        {"same encoding", [](LineProducer* p) { return LineProducerSetEncoding(p, "UTF-8"); }, {}},
        {"substitute", [](LineProducer* p) { return LineProducerSetSubstituteCharacter(p, u'?'); }, {5}},
        {"display option", [](LineProducer* p) { return LineProducerSetDisplayOption(p, false); }, {2}},
        {"mark undecodable", [](LineProducer* p) { return LineProducerSetMarkUndecodable(p, true); }, {}},
    };
    for (const Step& step : steps) {
        listener.codes.clear();
        EXPECT_EQ(step.apply(producer.get()), RC_SUCCESS) << step.name;
        EXPECT_EQ(listener.codes, step.codes) << step.name;
    }

    // 250 bytes at 8 per line need two digits for the last line number.
    listener.codes.clear();
    const Bytes more = countingBytes(200);
    // The edit goes to the array, not the producer, so the code shows that the producer observes
    // it: the lines grow from 7 to 32.
    ASSERT_EQ(ByteArrayInsertBytes(producer.array(), 0, more.data(), more.size()), RC_SUCCESS);
    EXPECT_EQ(listener.codes, std::vector<uint32_t>{4});

    listener.answer = RC_CANCELED;
    // The listener's answer becomes the result of the setter. After its removal the same setter
    // succeeds, although the answer is still RC_CANCELED.
    EXPECT_EQ(LineProducerSetDisplayOption(producer.get(), true), RC_CANCELED);
    ASSERT_EQ(LineProducerRemoveListener(producer.get(), Listener::told, &listener), RC_SUCCESS);
    EXPECT_EQ(LineProducerSetDisplayOption(producer.get(), false), RC_SUCCESS);
}

TEST(LineProducer, UnknownEncodingKeepsThePreviousOne)
{
    Producer producer(Bytes{0xE9}, 4);
    EXPECT_EQ(LineProducerSetEncoding(producer.get(), "no-such-encoding-here"), RC_OPEN_ICU_CONVERTER);
    // The byte E9 still decodes as é, so the encoding from before the failed call is in use.
    EXPECT_EQ(producer.text(0), "é   ");
}

TEST(LineProducer, FollowsEditsOfItsArray)
{
    Producer producer(countingBytes(16), 16);
    EXPECT_EQ(producer.row(0).substr(0, 10), "0x00 00 01");
    const Bytes inserted = {0xAA, 0xBB};
    ASSERT_EQ(ByteArrayInsertBytes(producer.array(), 0, inserted.data(), inserted.size()), RC_SUCCESS);
    EXPECT_EQ(producer.row(0).substr(0, 10), "0x00 AA BB");
    EXPECT_EQ(producer.row(1).substr(0, 10), "0x10 0E 0F");
    // Leaves one of the 18 bytes, the old last one. The length then needs a single digit, so the
    // offset shrinks to 0x0.
    const BYTEARRAYRANGE removed = {0, 17};
    ASSERT_EQ(ByteArrayDeleteRange(producer.array(), &removed), RC_SUCCESS);
    EXPECT_EQ(producer.row(0).substr(0, 6), "0x0 0F");
}

// The producer owns the layout numbers: whatever changes them, the text column starts where the one layout
// function puts it, in the producer's answer and in every produced row.
TEST(LineProducer, TextColumnStartFollowsEveryLayoutChange)
{
    Producer producer(countingBytes(0x20), 4);
    // The array is passed as well, because one step changes the layout only by making the data
    // longer.
    struct Step {
        const char* name;
        RC (*apply)(LineProducer*, ByteArray*);
    };
    // The steps build on each other. The text column starts at 4 + 1 + 12 + 1 = 18 and moves to 27
    // with seven bytes per line, to 25 without the prefix and to 26 with octal and its prefix. The
    // longer array has 0x2020 bytes, five octal digits, which gives 29. Its 1175 lines then need
    // four digits, which gives 27.
    const Step steps[] = {
        {"created", [](LineProducer*, ByteArray*) -> RC { return RC_SUCCESS; }},
        {"bytes per line", [](LineProducer* p, ByteArray*) { return LineProducerSetBytesPerLine(p, 7); }},
        {"prefix off", [](LineProducer* p, ByteArray*) { return LineProducerSetDisplayPrefix(p, false); }},
        {"octal with prefix",
         [](LineProducer* p, ByteArray*) {
             const RC rc = LineProducerSetDisplayPrefix(p, true);
             return rc != RC_SUCCESS ? rc : LineProducerSetLineNumberFormat(p, LINE_NUMBER_FORMAT_OCTAL);
         }},
        {"longer array",
         [](LineProducer*, ByteArray* a) {
             const Bytes more = countingBytes(0x2000);
             return ByteArrayInsertBytes(a, 0, more.data(), more.size());
         }},
        {"line numbers",
         [](LineProducer* p, ByteArray*) {
             return LineProducerSetLineNumberFormat(p, LINE_NUMBER_FORMAT_LINE);
         }},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(step.apply(producer.get(), producer.array()), RC_SUCCESS) << step.name;
        uint32_t bytesPerLine = 0;
        uint32_t offsetColumn = 0;
        uint32_t start = 0;
        ASSERT_EQ(LineProducerQueryBytesPerLine(producer.get(), &bytesPerLine), RC_SUCCESS);
        ASSERT_EQ(LineProducerQueryOffsetColumnWidth(producer.get(), &offsetColumn), RC_SUCCESS);
        ASSERT_EQ(LineProducerQueryTextColumnStart(producer.get(), &start), RC_SUCCESS);
        // The offset column's blank, three characters per hex cell, the hex column's blank.
        EXPECT_EQ(start, offsetColumn + 1 + 3 * bytesPerLine + 1) << step.name;
        EXPECT_EQ(start, LineProducerTextColumnStart(offsetColumn + 1, bytesPerLine)) << step.name;
        LineProducerLine* line = producer.line(1);
        ASSERT_NE(line, nullptr) << step.name;
        EXPECT_EQ(line->textColumnStart, start) << step.name;
        EXPECT_EQ(line->characterCount, start + bytesPerLine) << step.name;
        EXPECT_EQ(line->characters.data[start - 2], u' ') << step.name; // the last hex cell's blank
        EXPECT_EQ(line->characters.data[start - 1], u' ') << step.name; // the hex column's blank
    }
}

TEST(LineProducer, RefusedBytesPerLineLeavesTheProducerAsItWas)
{
    Producer producer(countingBytes(40), 16);
    Listener listener;
    ASSERT_EQ(LineProducerAddListener(producer.get(), Listener::told, &listener), RC_SUCCESS);
    uint32_t startBefore = 0;
    ASSERT_EQ(LineProducerQueryTextColumnStart(producer.get(), &startBefore), RC_SUCCESS);
    // Kept as a string of its own, so later queries cannot change what is compared.
    const std::string rowBefore = producer.row(1);

    // The smallest value over the limit. The setter has to refuse it before changing anything or
    // telling a listener, as the checks below show.
    EXPECT_EQ(LineProducerSetBytesPerLine(producer.get(), LINE_PRODUCER_MAX_BYTES_PER_LINE + 1),
              RC_INVALID_PARAMETER);
    uint32_t bytesPerLine = 0;
    uint32_t start = 0;
    ASSERT_EQ(LineProducerQueryBytesPerLine(producer.get(), &bytesPerLine), RC_SUCCESS);
    ASSERT_EQ(LineProducerQueryTextColumnStart(producer.get(), &start), RC_SUCCESS);
    EXPECT_EQ(bytesPerLine, 16u);
    EXPECT_EQ(start, startBefore);
    EXPECT_EQ(producer.row(1), rowBefore);
    EXPECT_TRUE(listener.codes.empty());
    ASSERT_EQ(LineProducerRemoveListener(producer.get(), Listener::told, &listener), RC_SUCCESS);
}

// The simple variant with a destroy that fails the first time it runs.
struct FailingDestroy {
    // Static because the destroy function is handed only the producer's context, with no way to
    // reach a test object.
    static int failuresLeft;
    static RC destroy(void* context)
    {
        if (failuresLeft > 0) {
            --failuresLeft;
            return RC_INVALID_CONTEXT;
        }
        return LineProducerSimpleOperations.destroy(context);
    }
    static LineProducerOperations operations()
    {
        // Copies the simple variant's table and replaces one entry, so the rest behaves exactly as
        // in the simple variant.
        LineProducerOperations table = LineProducerSimpleOperations;
        table.destroy = destroy;
        return table;
    }
};
int FailingDestroy::failuresLeft = 0;

TEST(LineProducerRecord, FailedLastReleaseKeepsTheProducerForALaterDestroy)
{
    ByteArray* array = memoryArray(countingBytes(20));
    const LineProducerOperations operations = FailingDestroy::operations();
    LineProducer* producer = nullptr;
    ASSERT_EQ(LineProducerCreate(&producer, &operations, nullptr, array, nullptr), RC_SUCCESS);
    LineProducer* second = nullptr;
    ASSERT_EQ(LineProducerRetain(&second, producer), RC_SUCCESS);
    EXPECT_EQ(LineProducerDestroy(second), RC_SUCCESS); // not the last reference: nothing runs

    // Set only now, so that the failure hits the release of the last reference.
    FailingDestroy::failuresLeft = 1;
    EXPECT_EQ(LineProducerDestroy(producer), RC_INVALID_CONTEXT);
    // Kept, with the caller's reference: still answers, and the next destroy finishes without repeating
    // what the first one released (the observer on the array).
    uint32_t bytesPerLine = 0;
    EXPECT_EQ(LineProducerQueryBytesPerLine(producer, &bytesPerLine), RC_SUCCESS);
    // Nothing set a value here, so this is the one a new producer starts with.
    EXPECT_EQ(bytesPerLine, 1u);
    EXPECT_EQ(LineProducerDestroy(producer), RC_SUCCESS);
    EXPECT_EQ(FailingDestroy::failuresLeft, 0);
    // The producer does not own the array, so the test destroys it, after the producer is gone.
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

// References taken and dropped on many threads end where they started: the last release then frees the
// producer, which stops observing its array (an edit afterwards tells nobody).
TEST(LineProducerRecord, RetainAndReleaseAcrossThreadsEndAtTheStartingCount)
{
    ByteArray* array = memoryArray(countingBytes(16));
    LineProducer* producer = nullptr;
    ASSERT_EQ(LineProducerSimpleCreate(&producer, array, nullptr), RC_SUCCESS);
    Listener listener;
    ASSERT_EQ(LineProducerAddListener(producer, Listener::told, &listener), RC_SUCCESS);
    std::vector<std::thread> threads;
    // Eight threads make 800000 pairs of retain and release. If updates of the count were lost, it
    // could end too low, freeing the producer in use, or too high, leaving it to observe the array
    // after the final release below.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([producer] {
            for (int i = 0; i < 100000; ++i) {
                LineProducer* held = nullptr;
                // The release is tried only if the retain succeeded, so a failed retain does not
                // drop a reference the thread never had.
                if (LineProducerRetain(&held, producer) != RC_SUCCESS ||
                    LineProducerDestroy(held) != RC_SUCCESS)
                    ADD_FAILURE() << "retain or release failed";
            }
        });
    }
    // All threads must be finished before the count is judged, and destroying a std::thread that
    // was not joined would end the program.
    for (std::thread& thread : threads)
        thread.join();

    // Still observing while the creator's reference is held: 0x100 bytes need another hex digit.
    const Bytes more = countingBytes(0x100);
    // The length goes from 0x10 to 0x110, from two hex digits to three.
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, more.data(), more.size()), RC_SUCCESS);
    EXPECT_EQ(listener.codes, std::vector<uint32_t>{LINE_PRODUCER_CHANGE_OFFSET_COLUMN});
    EXPECT_EQ(LineProducerDestroy(producer), RC_SUCCESS);
    listener.codes.clear();
    // Raises the length to 0x1110, which needs a fourth digit. A producer still observing the
    // array would report that.
    const Bytes evenMore = countingBytes(0x1000);
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, evenMore.data(), evenMore.size()), RC_SUCCESS);
    EXPECT_TRUE(listener.codes.empty());
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

// A file is read in blocks; lines on either side of a block edge must show the file's own bytes.
TEST(LineProducer, ReadsFileArrayLinesAcrossReadBlocks)
{
    // Declared first and so destroyed last, after the producer has released the array that reads
    // from the file.
    bytes_test::ScratchFolder folder;
    const Bytes content = bytes_test::randomBytes(70000, 7);
    ByteArray* fileArray = bytes_test::fileArray(folder.write("data.bin", content));
    Producer fromFile(fileArray, 100);
    // Holds the same bytes in memory and serves as the reference for each row.
    Producer fromMemory(content, 100);
    for (uint64_t line : {0u, 654u, 655u, 656u, 699u})
        EXPECT_EQ(fromFile.row(line), fromMemory.row(line)) << "line " << line;
}

} // namespace
