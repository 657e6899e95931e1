/*
 * Turns the bytes of a byte array into display lines with an offset column and a text column, and
 * maps byte ranges back to characters of the text column. The operations given at creation decide
 * which bytes form a line and fill the record; the producer supplies them with a window of bytes,
 * grown buffers and shared settings, and its two column writers work from the same settings.
 * Setters and array changes renew the widths and tell the listeners, so layout values are
 * recomputed in one place. Lines are made on request into records the producer owns and reuses.
 */
#include "c/lineproducer.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <string.h>

#include <algorithm>
#include <memory>

ENGINE_SOURCE("c/lineproducer");

namespace {

// The callback and context together identify an entry when it is removed. The context is stored as
// a plain pointer and is never released here.
struct LineProducerListener {
    FNLINEPRODUCERCHANGE callback;
    void* context;
};

// Lines of a file-backed array are read in blocks of this size, so that painting a screen reads the file
// once instead of once per line; the view's cache serves the following lines.
const uint64_t kReadAheadBlock = 65536;

// Offset texts are printed into a buffer of this many characters.
const size_t kOffsetTextSize = 101;

} // namespace

// The counted record of a producer. It holds its own references on the array and the string
// factory and owns the view and the converter, which the last LineProducerDestroy lets go; the
// operations table is only pointed at and must outlive the producer.
struct _LineProducer {
    RecordHeader header;
    LineProducerLine lineA; // handed out by LineProducerQueryLine
    LineProducerLine lineB; // used while computing text ranges
    ByteArray* array;
    // Set only once the observer is registered, so that teardown of a half-built producer does not
    // remove one that was never added.
    bool observing;
    const LineProducerOperations* operations;
    void* context;
    GrowArray<LineProducerListener> listeners;
    LineProducerSettings settings;
    bool displayOption;
    bool markUndecodable;
    // The encoding class and the two character sizes are taken over together in
    // LineProducerSetEncoding. A maxCharSize of 1 or less selects the byte table; a larger one
    // selects decoding and widens the byte window.
    int32_t encodingClass;
    int32_t minCharSize;
    int32_t maxCharSize;
    char16_t substitute;
    ByteView* view;
    StringFactory* factory;
    StringConverter* converter;
    GrowArray<char16_t> scratch;
    GrowArray<uint8_t> scratchBytes;
    // Single-byte encodings are stateless, so each byte value decodes to one fixed character.
    char16_t byteTable[256];
    // Cleared when the encoding or the substitute changes; the table is then rebuilt when the next
    // text column needs it.
    bool byteTableValid;
    // A range needs at most three segments: the first line, the full lines between, and the last
    // line. The four texts beside them are the first line, the last line, and the first and last
    // of the lines between.
    LineProducerTextSegment segments[3];
    GrowArray<char16_t> segmentText[4];
};

static RC notifyListeners(LineProducer* producer, uint32_t change)
{
    // Index loop: a listener may remove itself while being told.
    for (uint32_t i = 0; i < producer->listeners.count; ++i) {
        // The entry is copied out because the callback may remove it from the array while it runs.
        // The first callback that fails ends the round, and its code goes back to whoever made the
        // change.
        const LineProducerListener listener = producer->listeners[i];
        const RC rc = listener.callback(producer, listener.context, change);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static uint32_t digitsOf(uint64_t value, uint32_t base)
{
    // Zero still takes one digit. In base 16, 255 gives 2 and 256 gives 3.
    uint32_t digits = 1;
    while (value >= base) {
        value /= base;
        ++digits;
    }
    return digits;
}

// The widths that follow from the prefix, digit count and bytes per line; the one place they are computed.
static void updateColumns(LineProducerSettings& settings)
{
    // The 1 is the space that separates the number from what follows. With the prefix 0x and five
    // digits the column is 2 + 1 + 5 = 8 characters wide.
    settings.offsetColumnWidth = settings.prefixWidth + 1 + settings.digitCount;
    settings.textColumnStart = LineProducerTextColumnStart(settings.offsetColumnWidth, settings.bytesPerLine);
}

static RC queryDataLength(LineProducer* producer, uint64_t* length)
{
    RC_TRY(producer->operations->queryLength(producer->context, length));
    return RC_SUCCESS;
}

// Recomputes the prefix width and digit count from the data length; tells code 4 when the width changed.
static RC recomputeOffsetColumn(LineProducer* producer)
{
    // The digits are counted on the data length itself, which is at least as large as any offset
    // in the data, so each offset fits. For 1000 bytes, hexadecimal needs 3 digits (3E8), decimal
    // 4 and octal 4 (1750).
    uint64_t length = 0;
    RC_TRY(queryDataLength(producer, &length));
    LineProducerSettings& settings = producer->settings;
    uint32_t digits = 1;
    switch (settings.lineNumberFormat) {
    case LINE_NUMBER_FORMAT_HEX:
        digits = digitsOf(length, 16);
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        digits = digitsOf(length, 10);
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        digits = digitsOf(length, 8);
        break;
    case LINE_NUMBER_FORMAT_LINE:
        // Line numbers depend on the bytes per line as well: 1000 bytes at 16 per line give 62, so
        // 2 digits. The fallback to 1 avoids a division by zero while no line width is set.
        digits = digitsOf(length / (settings.bytesPerLine != 0 ? settings.bytesPerLine : 1), 10);
        break;
    }
    uint32_t prefix = 0;
    if (settings.displayPrefix && settings.lineNumberFormat == LINE_NUMBER_FORMAT_HEX)
        prefix = 2;
    else if (settings.displayPrefix && settings.lineNumberFormat == LINE_NUMBER_FORMAT_OCTAL)
        prefix = 1;
    // When both widths are the same nothing moves, so the columns stay as they are and no listener
    // is told. A caller that changed something else the columns depend on must call updateColumns
    // itself.
    if (prefix == settings.prefixWidth && digits == settings.digitCount)
        return RC_SUCCESS;
    settings.prefixWidth = prefix;
    settings.digitCount = digits;
    updateColumns(settings);
    RC_TRY(notifyListeners(producer, LINE_PRODUCER_CHANGE_OFFSET_COLUMN));
    return RC_SUCCESS;
}

// Makes room in a record for one row of the current layout; the layout can widen after the record was last
// grown (a longer file, another offset format), so this runs for every produced line.
static RC reserveRows(uint32_t offsetColumnWidth, uint32_t bytesPerLine, LineProducerLine* record)
{
    // The sum is done in 64 bits so that it cannot wrap for a large line width. For an offset
    // column of 8 and 16 bytes per line the row gets 8 + 64 + 2 = 74 characters, and each of the
    // three cell arrays gets 16 entries.
    const uint64_t cells = bytesPerLine;
    const uint64_t characters = static_cast<uint64_t>(offsetColumnWidth) + 4 * cells + 2;
    if (record->characters.reserve(characters) != RC_SUCCESS ||
        record->hexCellStates.reserve(cells) != RC_SUCCESS ||
        record->textCellStates.reserve(cells) != RC_SUCCESS ||
        record->characterRanges.reserve(cells) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

static RC reserveRecord(const LineProducerSettings& settings, LineProducerLine* record)
{
    RC_TRY(reserveRows(settings.offsetColumnWidth, settings.bytesPerLine, record));
    return RC_SUCCESS;
}

static RC readWindow(LineProducer* producer, BYTEARRAYPOS offset, uint64_t length, uint64_t dataLength,
                     const uint8_t** bytes)
{
    // An empty line has no window, so the pointer is null and readers must check the length before
    // using it.
    if (length == 0) {
        *bytes = nullptr;
        return RC_SUCCESS;
    }
    BYTEARRAYPOS blockStart = offset;
    uint64_t blockEnd = offset + length;
    // A short request is widened to the block it starts in. Offset 70000 with length 16 reads from
    // 65536 up to 131072, or to the end of the data if that comes first. A request that crosses a
    // block end keeps its own end: offset 65530 with length 20 reads 0 to 65550. Requests of a
    // full block or more are read as they are.
    if (length < kReadAheadBlock) {
        blockStart = offset - offset % kReadAheadBlock;
        blockEnd = std::min(dataLength, std::max(blockEnd, blockStart + kReadAheadBlock));
    }
    const BYTEARRAYRANGE block = {blockStart, blockEnd - blockStart};
    const uint8_t* data = nullptr;
    RC_TRY(ByteViewAccess(producer->view, &block, &data));
    *bytes = data + (offset - blockStart);
    return RC_SUCCESS;
}

static RC produceLine(LineProducer* producer, uint64_t line, LineProducerLine* record)
{
    // Asks the operations where the line lies, checks the answer, fetches the bytes with some
    // context around them and lets the operations fill the record. The row is grown before the
    // operations write into it.
    BYTEARRAYRANGE range = {0, 0};
    uint32_t count = 0;
    RC_TRY(producer->operations->queryLineRange(producer->context, line, &range, &count));
    uint64_t dataLength = 0;
    RC_TRY(queryDataLength(producer, &dataLength));
    // The range comes from the operations, so it is checked against the current data length before
    // any arithmetic uses it; the subtraction for the bytes after the line relies on this. The
    // count is 32 bits wide and must match the 64-bit length exactly.
    if (!ByteRangeInside(&range, dataLength) || count != range.length)
        return RC_FAIL(RC_OUT_OF_RANGE);

    uint64_t before = 0;
    uint64_t after = 0;
    // A character may start before the line or run past its end, so the window takes up to
    // maxCharSize - 1 bytes on each side. With a maximum of 4, a line at offset 16 gets bytes 13
    // to 15 in front; a line at offset 0 gets none.
    if (producer->maxCharSize >= 2) {
        const uint64_t reach = static_cast<uint64_t>(producer->maxCharSize - 1);
        before = std::min(reach, range.offset);
        after = std::min(reach, dataLength - range.offset - range.length);
    }
    LineProducerBytes bytes;
    bytes.windowStart = range.offset - before;
    bytes.windowLength = range.length + before + after;
    bytes.window = nullptr;
    bytes.lineStart = range.offset;
    bytes.lineLength = count;
    RC_TRY(readWindow(producer, bytes.windowStart, bytes.windowLength, dataLength, &bytes.window));

    RC_TRY(reserveRecord(producer->settings, record));
    record->line = line;
    record->start = range.offset;
    record->byteCount = count;
    RC_TRY(producer->operations->produceLine(producer->context, line, &bytes, record));
    return RC_SUCCESS;
}

static RC buildByteTable(LineProducer* producer)
{
    // Decodes each of the 256 byte values on its own. A value that fails or gives no character
    // becomes a space, and the trace is written once per build rather than once for each such
    // value.
    bool traced = false;
    for (uint32_t value = 0; value < 256; ++value) {
        producer->scratchBytes.clear();
        const uint8_t byte = static_cast<uint8_t>(value);
        if (producer->scratchBytes.append(byte) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        const RC rc = StringConverterDecodeBytes(producer->converter, &producer->scratchBytes,
                                                 producer->substitute, true, &producer->scratch);
        if (rc != RC_SUCCESS && !traced) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error converting bytes");
            traced = true;
        }
        producer->byteTable[value] =
            rc == RC_SUCCESS && producer->scratch.count > 0 ? producer->scratch.data[0] : u' ';
    }
    // The table counts as valid even when some values failed, so a poor encoding is not decoded
    // again for every line.
    producer->byteTableValid = true;
    return RC_SUCCESS;
}

// The end of a decoding run on every path.
class DecodingRun {
public:
    explicit DecodingRun(StringConverter* converter) : converter_(converter) {}
    ~DecodingRun()
    {
        // A destructor cannot return a code, so a failed end is reported instead. A run whose
        // begin failed was never opened and is not ended.
        if (open_ && StringConverterEndDecoding(converter_) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "decoding run", "StringConverterEndDecoding");
    }
    DecodingRun(const DecodingRun&) = delete;
    DecodingRun& operator=(const DecodingRun&) = delete;
    RC begin()
    {
        RC_TRY(StringConverterBeginDecoding(converter_));
        open_ = true;
        return RC_SUCCESS;
    }

private:
    StringConverter* converter_;
    bool open_ = false;
};

// Bytes at the start of a line that belong to a character begun on the line before.
static RC skippedBytes(LineProducer* producer, const LineProducerBytes* bytes, uint32_t* skipped)
{
    *skipped = 0;
    if (bytes->lineLength == 0)
        return RC_SUCCESS;
    if (producer->encodingClass != STRING_ENCODING_UTF8) {
        const uint64_t unit = producer->minCharSize > 1 ? static_cast<uint64_t>(producer->minCharSize) : 1;
        *skipped = static_cast<uint32_t>(std::min<uint64_t>(bytes->lineStart % unit, bytes->lineLength));
        return RC_SUCCESS;
    }
    // The look-back stops at the start of the window, which near the start of the data is shorter
    // than maxCharSize - 1 bytes.
    const uint64_t lookBack = std::min<uint64_t>(static_cast<uint64_t>(producer->maxCharSize - 1),
                                                 bytes->lineStart - bytes->windowStart);
    for (uint64_t k = 1; k <= lookBack; ++k) {
        const uint64_t index = bytes->lineStart - k - bytes->windowStart;
        const uint8_t byte = bytes->window[index];
        // An ASCII byte is a whole character, so nothing from before it can reach into this line.
        // Bytes that are neither ASCII nor a lead byte are passed over in the search for the lead.
        if (StringIsASCIIByte(byte))
            return RC_SUCCESS;
        if (!StringIsUTF8LeadByte(byte))
            continue;
        const uint8_t* cursor = bytes->window + index;
        uint32_t consumed = 0;
        char16_t unit = 0;
        // A lead byte that forms no character covers only what the decoder skipped.
        StringConverterDecodeChar(producer->converter, &cursor, bytes->window + bytes->windowLength,
                                  producer->substitute, true, &unit, &consumed);
        // Of the character's bytes, k lie before the line and the rest belong to it. For E2 82 AC
        // with E2 as the last byte of the line before, k is 1 and consumed is 3, so 2 bytes are
        // skipped. A line shorter than that is skipped whole.
        if (consumed > k)
            *skipped = static_cast<uint32_t>(std::min<uint64_t>(consumed - k, bytes->lineLength));
        return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

static RC writeMultiByteColumn(LineProducer* producer, const LineProducerBytes* bytes,
                               LineProducerLine* record)
{
    const uint32_t cells = record->bytesPerLine;
    char16_t* characters = record->characters.data + record->textColumnStart;
    const BYTEARRAYPOS lineEnd = bytes->lineStart + bytes->lineLength;
    // k counts characters, not bytes, so cell k need not show byte k. Sixteen bytes that hold
    // eight two-byte characters fill cells 0 to 7 and leave the rest blank; characterRanges is
    // what leads from a cell back to its bytes.
    uint32_t k = 0;
    if (bytes->lineLength > 0) {
        DecodingRun run(producer->converter);
        RC_TRY(run.begin());
        uint32_t skipped = 0;
        RC_TRY(skippedBytes(producer, bytes, &skipped));
        BYTEARRAYPOS position = bytes->lineStart + skipped;
        // Decoding may read up to the end of the window, not just of the line, so that a character
        // begun on this line is complete. It is shown here, and the next line skips its remaining
        // bytes.
        const uint8_t* limit = bytes->window + bytes->windowLength;
        while (position < lineEnd && k < cells) {
            const uint8_t* cursor = bytes->window + (position - bytes->windowStart);
            char16_t unit = 0;
            uint32_t consumed = 0;
            const RC rc = StringConverterDecodeChar(producer->converter, &cursor, limit, producer->substitute,
                                                    true, &unit, &consumed);
            // Always advance, whatever the decoder reports, so that the loop ends.
            const uint64_t available =
                static_cast<uint64_t>(limit - (bytes->window + (position - bytes->windowStart)));
            // These two limits keep consumed between 1 and the bytes left in the window. The loop
            // runs only while the position is inside the line, so at least one byte is left.
            if (consumed == 0)
                consumed = 1;
            if (consumed > available)
                consumed = static_cast<uint32_t>(available);
            // A failed decode shows the substitute either way; it gets a state of its own only
            // when marking is switched on.
            uint32_t state = LINE_CELL_BYTE;
            if (rc != RC_SUCCESS) {
                unit = producer->substitute;
                if (producer->markUndecodable) {
                    state = LINE_CELL_UNDECODABLE;
                    // The hex cells cover this line alone, so marking stops at the line end even
                    // when the failed sequence runs on. This overwrites states already in the
                    // record, so the hex column has to be written before the text column.
                    const BYTEARRAYPOS stop = std::min<BYTEARRAYPOS>(position + consumed, lineEnd);
                    for (BYTEARRAYPOS p = position; p < stop; ++p)
                        record->hexCellStates.data[p - bytes->lineStart] = LINE_CELL_UNDECODABLE;
                }
            }
            characters[k] = unit;
            record->textCellStates.data[k] = state;
            // The range keeps its full length even past the line end; locateCharacter relies on
            // that to find a byte of the next line here.
            record->characterRanges.data[k] = BYTEARRAYRANGE{position, consumed};
            position += consumed;
            ++k;
        }
    }
    // Cells without a character get an empty range at the line end, which findCharacter passes
    // over.
    for (; k < cells; ++k) {
        characters[k] = u' ';
        record->textCellStates.data[k] = LINE_CELL_NO_BYTE;
        record->characterRanges.data[k] = BYTEARRAYRANGE{lineEnd, 0};
    }
    return RC_SUCCESS;
}

// One cell per byte, taken from the byte table, which must be valid by now.
static void writeSingleByteColumn(LineProducer* producer, const LineProducerBytes* bytes,
                                  LineProducerLine* record)
{
    const uint32_t cells = record->bytesPerLine;
    char16_t* characters = record->characters.data + record->textColumnStart;
    const uint8_t* data =
        bytes->window != nullptr ? bytes->window + (bytes->lineStart - bytes->windowStart) : nullptr;
    const BYTEARRAYPOS lineEnd = bytes->lineStart + bytes->lineLength;
    for (uint32_t i = 0; i < cells; ++i) {
        if (i < bytes->lineLength) {
            characters[i] = producer->byteTable[data[i]];
            record->characterRanges.data[i] = BYTEARRAYRANGE{bytes->lineStart + i, 1};
        } else {
            characters[i] = u' ';
            record->characterRanges.data[i] = BYTEARRAYRANGE{lineEnd, 0};
        }
        // The text cell takes over the state of the hex cell of the same byte, so the hex states
        // of the whole row must be set before this runs.
        record->textCellStates.data[i] = record->hexCellStates.data[i];
    }
}

RC LineProducerWriteTextColumn(LineProducer* producer, const LineProducerBytes* bytes,
                               LineProducerLine* record)
{
    // The record's bytesPerLine and textColumnStart must already be set, as they are read here and
    // not filled in. The rows are sized from the producer's settings, so the record must use the
    // same line width.
    RC_REQUIRE(producer != nullptr && bytes != nullptr && record != nullptr);
    RC_REQUIRE(bytes->lineLength == 0 || bytes->window != nullptr);
    RC_REQUIRE(bytes->lineLength <= record->bytesPerLine);
    RC_TRY(reserveRecord(producer->settings, record));
    if (producer->maxCharSize <= 1) {
        if (!producer->byteTableValid)
            RC_TRY(buildByteTable(producer));
        writeSingleByteColumn(producer, bytes, record);
    } else {
        RC_TRY(writeMultiByteColumn(producer, bytes, record));
    }
    // The text column ends the row, so the total is known here. Cells were written straight
    // through the data pointers, which leaves the counts of the arrays to be set by hand; the NUL
    // lies after the last counted character.
    record->characterCount = record->textColumnStart + record->bytesPerLine;
    record->characters.data[record->characterCount] = 0;
    record->characters.count = record->characterCount;
    record->hexCellStates.count = record->bytesPerLine;
    record->textCellStates.count = record->bytesPerLine;
    record->characterRanges.count = record->bytesPerLine;
    return RC_SUCCESS;
}

RC LineProducerWriteOffsetColumn(LineProducer* producer, uint64_t line, BYTEARRAYPOS start,
                                 LineProducerLine* record)
{
    RC_REQUIRE(producer != nullptr && record != nullptr);
    const LineProducerSettings& settings = producer->settings;
    RC_TRY(reserveRecord(settings, record));
    // The number is padded with zeros to the digit count. The prefixes match the widths set in
    // recomputeOffsetColumn: two characters for 0x, one for the backslash.
    const int width = static_cast<int>(settings.digitCount);
    char text[kOffsetTextSize];
    size_t length = 0;
    switch (settings.lineNumberFormat) {
    case LINE_NUMBER_FORMAT_HEX:
        RC_TRY(TextFormat(text, sizeof(text), &length, settings.displayPrefix ? "0x%0*llX " : "%0*llX ",
                          width, static_cast<unsigned long long>(start)));
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        RC_TRY(TextFormat(text, sizeof(text), &length, "%0*lld ", width, static_cast<long long>(start)));
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        RC_TRY(TextFormat(text, sizeof(text), &length, settings.displayPrefix ? "\\%0*llo " : "%0*llo ",
                          width, static_cast<unsigned long long>(start)));
        break;
    case LINE_NUMBER_FORMAT_LINE:
        RC_TRY(TextFormat(text, sizeof(text), &length, "%0*lld ", width, static_cast<long long>(line)));
        break;
    }
    // The hex column starts at a fixed place, whatever the number needed.
    const uint32_t columnWidth = settings.offsetColumnWidth;
    char16_t* characters = record->characters.data;
    // The text ends in a space that is not copied; the separator is written below at its fixed
    // place. For offset 1A0 with five digits the text is "0x001A0 ", its first seven characters
    // are copied and cell 7 becomes the space. A shorter text is filled with spaces and a longer
    // one is cut.
    for (uint32_t i = 0; i + 1 < columnWidth; ++i)
        characters[i] = i + 1 < length ? static_cast<char16_t>(static_cast<uint8_t>(text[i])) : u' ';
    characters[columnWidth - 1] = u' ';
    // This sets the length back to the offset column alone, so the column has to be written before
    // LineProducerWriteTextColumn, which sets the full length.
    record->characterCount = columnWidth;
    return RC_SUCCESS;
}

RC LineProducerCreate(LineProducer** producer, const LineProducerOperations* operations, void* parameter,
                      ByteArray* array, StringFactory* factory)
{
    RC_REQUIRE(producer != nullptr && operations != nullptr && array != nullptr);
    // These six operations are called without a further check later on. bytesPerLineChanged is the
    // optional one and is tested where it is used.
    RC_REQUIRE(operations->create != nullptr && operations->destroy != nullptr &&
               operations->queryLength != nullptr && operations->queryLineCount != nullptr &&
               operations->produceLine != nullptr && operations->queryLineRange != nullptr);
    if (factory == nullptr)
        RC_TRY(StringFactoryQueryDefault(&factory));
    LineProducer* created = RecordCreate<LineProducer>(RecordTag("LNPR"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // The operations are stored before the guard exists, because LineProducerDestroy needs them to
    // let go of a context.
    created->operations = operations;
    created->settings.producer = created;
    created->settings.displayPrefix = true;
    created->settings.lineNumberFormat = LINE_NUMBER_FORMAT_HEX;

    // The partial producer is released on any failure below.
    const auto release = [](LineProducer* partial) { RC_RELEASE(LineProducerDestroy, partial); };
    std::unique_ptr<LineProducer, decltype(release)> guard(created, release);
    ByteArrayRetain(&created->array, array);
    RC_TRY(ByteArrayAddObserver(array, LineProducerByteArrayChanged, created));
    created->observing = true;
    RC_TRY(ByteViewCreate(&created->view, array));
    RC_TRY(StringFactoryRetain(&created->factory, factory));
    RC_TRY(StringConverterCreate(&created->converter, factory));
    // The context is made after the view that it is given, and before the first
    // recomputeOffsetColumn, which asks it for the data length.
    RC_TRY(operations->create(&created->context, parameter, &created->settings, created->view));

    // Set after the operations' create, so a line width that it stored in the settings is replaced
    // by 1. The real width is set later with LineProducerSetBytesPerLine.
    created->settings.bytesPerLine = 1;
    updateColumns(created->settings);
    RC_TRY(recomputeOffsetColumn(created));
    created->substitute = u'.';
    RC_TRY(LineProducerSetEncoding(created, StringEncodingDefault));
    created->displayOption = true;
    *producer = guard.release();
    return RC_SUCCESS;
}

RC LineProducerRetain(LineProducer** out, LineProducer* producer)
{
    RC_REQUIRE(out != nullptr && producer != nullptr);
    RecordRetain(producer);
    *out = producer;
    return RC_SUCCESS;
}

RC LineProducerDestroy(LineProducer* producer)
{
    RC_REQUIRE(producer != nullptr);
    RC_TRY(RecordRelease(producer, [producer]() -> RC {
        // Each step clears what it released, so that a teardown stopped by a failure can be run again.
        if (producer->observing) {
            // The observer goes first, since a change reported later would query a context that is
            // already gone, and while the array is still held. The context goes before the view it
            // was given.
            RC_TRY(ByteArrayRemoveObserver(producer->array, LineProducerByteArrayChanged, producer));
            producer->observing = false;
        }
        if (producer->context != nullptr) {
            RC_TRY(producer->operations->destroy(producer->context));
            producer->context = nullptr;
        }
        RC_TRY_RELEASE(ByteViewDestroy, producer->view);
        RC_TRY_RELEASE(ByteArrayDestroy, producer->array);
        RC_TRY_RELEASE(StringConverterDestroy, producer->converter);
        RC_TRY_RELEASE(StringFactoryDestroy, producer->factory);
        RecordFree(producer);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC LineProducerAddListener(LineProducer* producer, FNLINEPRODUCERCHANGE callback, void* context)
{
    RC_REQUIRE(producer != nullptr && callback != nullptr);
    // Duplicates are not looked for: a pair added twice is told twice and has to be removed twice.
    if (producer->listeners.append(LineProducerListener{callback, context}) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

RC LineProducerRemoveListener(LineProducer* producer, FNLINEPRODUCERCHANGE callback, void* context)
{
    RC_REQUIRE(producer != nullptr);
    for (uint32_t i = 0; i < producer->listeners.count; ++i) {
        // Only the first match goes. A pair that is not in the list is no failure.
        if (producer->listeners[i].callback == callback && producer->listeners[i].context == context) {
            RC_TRY(producer->listeners.removeAt(i));
            break;
        }
    }
    return RC_SUCCESS;
}

RC LineProducerQueryBytesPerLine(LineProducer* producer, uint32_t* bytesPerLine)
{
    RC_REQUIRE(producer != nullptr && bytesPerLine != nullptr);
    *bytesPerLine = producer->settings.bytesPerLine;
    return RC_SUCCESS;
}

RC LineProducerQueryLineCount(LineProducer* producer, uint64_t* count)
{
    RC_REQUIRE(producer != nullptr && count != nullptr);
    RC_TRY(producer->operations->queryLineCount(producer->context, count));
    return RC_SUCCESS;
}

RC LineProducerQueryLength(LineProducer* producer, uint64_t* length)
{
    RC_REQUIRE(producer != nullptr && length != nullptr);
    RC_TRY(queryDataLength(producer, length));
    return RC_SUCCESS;
}

RC LineProducerQueryOffsetColumnWidth(LineProducer* producer, uint32_t* width)
{
    RC_REQUIRE(producer != nullptr && width != nullptr);
    *width = producer->settings.prefixWidth + producer->settings.digitCount;
    return RC_SUCCESS;
}

RC LineProducerQueryTextColumnStart(LineProducer* producer, uint32_t* start)
{
    RC_REQUIRE(producer != nullptr && start != nullptr);
    *start = producer->settings.textColumnStart;
    return RC_SUCCESS;
}

RC LineProducerQueryLineNumberFormat(LineProducer* producer, LINE_NUMBER_FORMAT* format)
{
    RC_REQUIRE(producer != nullptr && format != nullptr);
    *format = producer->settings.lineNumberFormat;
    return RC_SUCCESS;
}

RC LineProducerQueryDisplayPrefix(LineProducer* producer, bool* displayPrefix)
{
    RC_REQUIRE(producer != nullptr && displayPrefix != nullptr);
    *displayPrefix = producer->settings.displayPrefix;
    return RC_SUCCESS;
}

RC LineProducerQueryDisplayOption(LineProducer* producer, bool* displayOption)
{
    RC_REQUIRE(producer != nullptr && displayOption != nullptr);
    *displayOption = producer->displayOption;
    return RC_SUCCESS;
}

RC LineProducerQueryMarkUndecodable(LineProducer* producer, bool* markUndecodable)
{
    RC_REQUIRE(producer != nullptr && markUndecodable != nullptr);
    *markUndecodable = producer->markUndecodable;
    return RC_SUCCESS;
}

RC LineProducerQueryLine(LineProducer* producer, uint64_t line, LineProducerLine** record,
                         LineProducerTextSlice* slice)
{
    RC_REQUIRE(producer != nullptr && record != nullptr);
    // The record and the slice point into lineA, which the next query overwrites.
    // LineProducerQueryTextRange works in lineB, so a line handed out here survives it.
    RC_TRY(produceLine(producer, line, &producer->lineA));
    *record = &producer->lineA;
    if (slice != nullptr) {
        slice->count = producer->lineA.characterCount - producer->lineA.textColumnStart;
        slice->characters = producer->lineA.characters.data + producer->lineA.textColumnStart;
    }
    return RC_SUCCESS;
}

namespace {

// Where a byte lies in the text column.
struct CharacterPlace {
    uint64_t line;
    uint32_t character;
    BYTEARRAYRANGE range; // the bytes of that character
};

} // namespace

static bool findCharacter(const LineProducerLine* record, BYTEARRAYPOS position, uint32_t* character)
{
    // The length test passes over blank cells. Comparing the distance from the start, rather than
    // adding offset and length, avoids overflow.
    for (uint32_t k = 0; k < record->bytesPerLine; ++k) {
        const BYTEARRAYRANGE& range = record->characterRanges.data[k];
        if (range.length > 0 && position >= range.offset && position - range.offset < range.length) {
            *character = k;
            return true;
        }
    }
    return false;
}

// The character holding a byte: on the byte's own line, or on the line before when that line's last
// character reaches into this one. Without either, the nearest character of the byte's line.
static RC locateCharacter(LineProducer* producer, BYTEARRAYPOS position, bool atEnd, CharacterPlace* place)
{
    const uint64_t bytesPerLine = producer->settings.bytesPerLine;
    // The line number is computed from the line width, so this counts on the operations laying out
    // lines of bytesPerLine bytes; the caller has ruled out a width of 0.
    const uint64_t line = position / bytesPerLine;
    LineProducerLine* record = &producer->lineB;
    uint32_t character = 0;
    if (line > 0) {
        RC_TRY(produceLine(producer, line - 1, record));
        if (findCharacter(record, position, &character)) {
            *place = CharacterPlace{line - 1, character, record->characterRanges.data[character]};
            return RC_SUCCESS;
        }
    }
    RC_TRY(produceLine(producer, line, record));
    if (!findCharacter(record, position, &character)) {
        // For a range start the nearest character is the first cell; for a range end it is the
        // last cell that has bytes.
        character = 0;
        if (atEnd) {
            for (uint32_t k = 0; k < record->bytesPerLine; ++k)
                if (record->characterRanges.data[k].length > 0)
                    character = k;
        }
    }
    *place = CharacterPlace{line, character, record->characterRanges.data[character]};
    return RC_SUCCESS;
}

static RC copyTextColumn(LineProducer* producer, uint64_t line, GrowArray<char16_t>* copy)
{
    LineProducerLine* record = &producer->lineB;
    RC_TRY(produceLine(producer, line, record));
    const uint32_t count = record->bytesPerLine;
    copy->clear();
    // The text is copied because lineB is reused for the next line. The count leaves out the NUL,
    // so room for it is reserved separately after the insert.
    if (copy->insertAt(0, record->characters.data + record->textColumnStart, count) != RC_SUCCESS ||
        copy->reserve(static_cast<uint64_t>(count) + 1) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    copy->data[count] = 0;
    return RC_SUCCESS;
}

RC LineProducerQueryTextRange(LineProducer* producer, const BYTEARRAYRANGE* range,
                              const LineProducerTextSegment** segments, uint32_t* count)
{
    RC_REQUIRE(producer != nullptr && range != nullptr && segments != nullptr && count != nullptr);
    RC_REQUIRE(range->length > 0);
    if (producer->settings.bytesPerLine == 0)
        return RC_FAIL(RC_INVALID_CONTEXT);
    uint64_t dataLength = 0;
    RC_TRY(queryDataLength(producer, &dataLength));
    if (!ByteRangeInside(range, dataLength))
        return RC_FAIL(RC_OUT_OF_RANGE);
    // The last byte is inclusive, which the length check above makes possible: an empty range has
    // none.
    const BYTEARRAYPOS last = range->offset + range->length - 1;

    CharacterPlace first;
    CharacterPlace end;
    RC_TRY(locateCharacter(producer, range->offset, false, &first));
    RC_TRY(copyTextColumn(producer, first.line, &producer->segmentText[0]));
    RC_TRY(locateCharacter(producer, last, true, &end));
    // Should the end come out before the start, it is moved onto the start, so that a segment
    // never runs backwards. The text of the last line is copied only afterwards, when its line is
    // final.
    if (end.line < first.line || (end.line == first.line && end.character < first.character))
        end = first;
    RC_TRY(copyTextColumn(producer, end.line, &producer->segmentText[1]));

    const uint32_t cells = producer->settings.bytesPerLine;
    // A range that begins or ends inside a character still selects all of it, and these flags
    // record that. For a character at bytes 4 to 6, a range from 5 has a start that is not
    // aligned.
    const bool startAligned = first.range.offset == range->offset;
    const bool endAligned = end.range.offset + end.range.length == last + 1;
    const char16_t* firstText = producer->segmentText[0].data;
    const char16_t* lastText = producer->segmentText[1].data;
    LineProducerTextSegment* out = producer->segments;
    if (first.line == end.line) {
        out[0] = LineProducerTextSegment{
            first.line, end.line,  first.character, end.character, startAligned && endAligned,
            cells,      firstText, lastText};
        *count = 1;
    } else {
        out[0] = LineProducerTextSegment{first.line,   first.line, first.character, cells - 1,
                                         startAligned, cells,      firstText,       firstText};
        uint32_t n = 1;
        // Lines between are present only when the ends are at least two lines apart. They share
        // one segment that carries the text of its first and last line, which are two copies of
        // the same line when there is just one.
        if (end.line - first.line > 1) {
            RC_TRY(copyTextColumn(producer, first.line + 1, &producer->segmentText[2]));
            RC_TRY(copyTextColumn(producer, end.line - 1, &producer->segmentText[3]));
            out[n++] = LineProducerTextSegment{first.line + 1,
                                               end.line - 1,
                                               0,
                                               cells - 1,
                                               true,
                                               cells,
                                               producer->segmentText[2].data,
                                               producer->segmentText[3].data};
        }
        out[n++] = LineProducerTextSegment{end.line,   end.line, 0,        end.character,
                                           endAligned, cells,    lastText, lastText};
        *count = n;
    }
    *segments = producer->segments;
    return RC_SUCCESS;
}

RC LineProducerSetBytesPerLine(LineProducer* producer, uint32_t bytesPerLine)
{
    RC_REQUIRE(producer != nullptr);
    LineProducerSettings& settings = producer->settings;
    if (bytesPerLine == settings.bytesPerLine)
        return RC_SUCCESS;
    // A width of 0 is accepted; LineProducerQueryTextRange then answers RC_INVALID_CONTEXT.
    if (bytesPerLine > LINE_PRODUCER_MAX_BYTES_PER_LINE)
        return RC_FAIL(RC_INVALID_PARAMETER);
    // The rows grow before the value is taken, so that a refusal leaves the producer as it was. Records only
    // grow: a row that is still short after the offset column widens is grown when it is produced.
    RC_TRY(reserveRows(settings.offsetColumnWidth, bytesPerLine, &producer->lineA));
    RC_TRY(reserveRows(settings.offsetColumnWidth, bytesPerLine, &producer->lineB));
    settings.bytesPerLine = bytesPerLine;
    // Needed even though recomputeOffsetColumn can do it, because that returns early when the
    // digits and prefix stay the same, and the start of the text column moves with the line width
    // regardless.
    updateColumns(settings);
    RC_TRY(recomputeOffsetColumn(producer));
    // The context hears of the new width before the listeners do, so a listener that asks for
    // lines at once meets a context that already knows it.
    if (producer->operations->bytesPerLineChanged != nullptr)
        RC_TRY(producer->operations->bytesPerLineChanged(producer->context));
    RC_TRY(notifyListeners(producer, LINE_PRODUCER_CHANGE_LAYOUT));
    return RC_SUCCESS;
}

RC LineProducerSetEncoding(LineProducer* producer, const char* encoding)
{
    RC_REQUIRE(producer != nullptr && encoding != nullptr);
    bool changed = false;
    RC_TRY(StringConverterSetEncoding(producer->converter, encoding, &changed));
    if (!changed)
        return RC_SUCCESS;
    int32_t minimum = 1;
    int32_t maximum = 1;
    int32_t type = 0;
    RC_TRY(StringFactoryQueryMinCharSize(producer->factory, encoding, &minimum));
    RC_TRY(StringFactoryQueryMaxCharSize(producer->factory, encoding, &maximum));
    RC_TRY(StringFactoryQueryEncodingType(producer->factory, encoding, &type));
    producer->minCharSize = minimum;
    producer->maxCharSize = maximum;
    producer->encodingClass = type;
    // The old table holds characters of the previous encoding; it is rebuilt on the next
    // single-byte text column.
    producer->byteTableValid = false;
    RC_TRY(notifyListeners(producer, LINE_PRODUCER_CHANGE_TEXT_COLUMN));
    return RC_SUCCESS;
}

RC LineProducerSetSubstituteCharacter(LineProducer* producer, char16_t substitute)
{
    RC_REQUIRE(producer != nullptr);
    if (substitute == producer->substitute)
        return RC_SUCCESS;
    producer->substitute = substitute;
    // The table was decoded with the old substitute and may contain it.
    producer->byteTableValid = false;
    RC_TRY(notifyListeners(producer, LINE_PRODUCER_CHANGE_TEXT_COLUMN));
    return RC_SUCCESS;
}

RC LineProducerSetLineNumberFormat(LineProducer* producer, LINE_NUMBER_FORMAT format)
{
    RC_REQUIRE(producer != nullptr);
    RC_REQUIRE(format >= LINE_NUMBER_FORMAT_HEX && format <= LINE_NUMBER_FORMAT_LINE);
    if (format == producer->settings.lineNumberFormat)
        return RC_SUCCESS;
    producer->settings.lineNumberFormat = format;
    RC_TRY(recomputeOffsetColumn(producer));
    return RC_SUCCESS;
}

RC LineProducerSetDisplayPrefix(LineProducer* producer, bool displayPrefix)
{
    RC_REQUIRE(producer != nullptr);
    if (displayPrefix == producer->settings.displayPrefix)
        return RC_SUCCESS;
    // The prefix takes part in the column width only for hexadecimal and octal, so for decimal and
    // line numbers this changes no width and tells no listener.
    producer->settings.displayPrefix = displayPrefix;
    RC_TRY(recomputeOffsetColumn(producer));
    return RC_SUCCESS;
}

RC LineProducerSetDisplayOption(LineProducer* producer, bool displayOption)
{
    RC_REQUIRE(producer != nullptr);
    if (displayOption == producer->displayOption)
        return RC_SUCCESS;
    producer->displayOption = displayOption;
    RC_TRY(notifyListeners(producer, LINE_PRODUCER_CHANGE_LAYOUT));
    return RC_SUCCESS;
}

RC LineProducerSetMarkUndecodable(LineProducer* producer, bool markUndecodable)
{
    RC_REQUIRE(producer != nullptr);
    // Takes effect with the next line produced and is read only on the multi-byte path. No
    // listener is told, so a caller that shows lines has to ask for them again.
    producer->markUndecodable = markUndecodable;
    return RC_SUCCESS;
}

RC LineProducerByteArrayChanged(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                                BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
{
    RC_REQUIRE(context != nullptr);
    // The array reports a change both before and after it; the new length can be read only after.
    // Lines are produced afresh on each request, so the offset column is the one thing to renew.
    if (begin)
        return RC_SUCCESS;
    LineProducer* producer = static_cast<LineProducer*>(context);
    RC_TRY(recomputeOffsetColumn(producer));
    return RC_SUCCESS;
}
