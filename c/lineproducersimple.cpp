/*
 * Supplies the operation table with which a general LineProducer shows an array as rows of hex
 * digits and text. Its context holds two pointers into the producer, so every call reads the
 * current settings and asks the view for the current length instead of keeping copies. Line count
 * and line ranges are worked out from those two values. A row is then built from left to right:
 * offset column, hex cells, text column.
 */
#include "c/lineproducersimple.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/textformat.h"

ENGINE_SOURCE("c/lineproducersimple");

namespace {

// Borrowed from the producer, which outlives its context.
struct SimpleContext {
    const LineProducerSettings* settings;
    ByteView* view;
};

} // namespace

static RC simpleCreate(void** context, void* parameter, const LineProducerSettings* settings, ByteView* view)
{
    RC_REQUIRE(context != nullptr && settings != nullptr && view != nullptr);
    SimpleContext* created = MemAllocRecord<SimpleContext>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->settings = settings;
    created->view = view;
    *context = created;
    return RC_SUCCESS;
}

static RC simpleDestroy(void* context)
{
    MemFree(context);
    return RC_SUCCESS;
}

static RC simpleQueryLength(void* context, uint64_t* length)
{
    RC_REQUIRE(context != nullptr && length != nullptr);
    RC_TRY(ByteViewQueryLength(static_cast<SimpleContext*>(context)->view, length));
    return RC_SUCCESS;
}

static RC simpleQueryLineCount(void* context, uint64_t* count)
{
    RC_REQUIRE(context != nullptr && count != nullptr);
    const uint64_t bytesPerLine = static_cast<SimpleContext*>(context)->settings->bytesPerLine;
    // Zero bytes per line means no lines here, not a failure, and it keeps a zero divisor away
    // from the division below.
    if (bytesPerLine < 1) {
        *count = 0;
        return RC_SUCCESS;
    }
    // The count rounds up without adding to the length first, so it cannot overflow: at 16 per
    // line, 33 bytes give 2 + 1 = 3 lines, 32 give 2 and none give 0.
    uint64_t length = 0;
    RC_TRY(simpleQueryLength(context, &length));
    *count = length / bytesPerLine + (length % bytesPerLine != 0 ? 1 : 0);
    return RC_SUCCESS;
}

static RC simpleQueryLineRange(void* context, uint64_t line, BYTEARRAYRANGE* range, uint32_t* count)
{
    RC_REQUIRE(context != nullptr && range != nullptr);
    const uint64_t bytesPerLine = static_cast<SimpleContext*>(context)->settings->bytesPerLine;
    uint64_t length = 0;
    RC_TRY(simpleQueryLength(context, &length));
    // A line beyond the data shows its last byte; the product is not formed when it would pass the length.
    uint64_t start = 0;
    if (bytesPerLine > 0)
        start = line > length / bytesPerLine ? length + 1 : line * bytesPerLine;
    if (start > length)
        start = length > 0 ? length - 1 : 0;
    // The start is no longer above the length, so the subtraction cannot wrap.
    uint64_t span = bytesPerLine;
    if (span > length - start)
        span = length - start;
    *range = BYTEARRAYRANGE{start, span};
    if (count != nullptr)
        *count = static_cast<uint32_t>(span);
    return RC_SUCCESS;
}

static RC simpleProduceLine(void* context, uint64_t line, const LineProducerBytes* bytes,
                            LineProducerLine* record)
{
    RC_REQUIRE(context != nullptr && bytes != nullptr && record != nullptr);
    const LineProducerSettings* settings = static_cast<SimpleContext*>(context)->settings;
    const uint32_t bytesPerLine = settings->bytesPerLine;
    if (bytesPerLine < 1)
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC_REQUIRE(bytes->lineLength <= bytesPerLine && (bytes->lineLength == 0 || bytes->window != nullptr));
    RC_TRY(LineProducerWriteOffsetColumn(settings->producer, line, bytes->lineStart, record));

    const uint32_t offsetWidth = settings->offsetColumnWidth;
    char16_t* hex = record->characters.data + offsetWidth;
    // The window begins at windowStart, not at the line: a window from 32 and a line from 48 read
    // from index 16. A null pointer is never read, since the check above then allows only a length
    // of 0.
    const uint8_t* data =
        bytes->window != nullptr ? bytes->window + (bytes->lineStart - bytes->windowStart) : nullptr;
    // Every cell takes three characters even without a byte, so a short last line keeps its text
    // column in place.
    for (uint32_t i = 0; i < bytesPerLine; ++i) {
        char16_t* cell = hex + 3 * i;
        if (i < bytes->lineLength) {
            record->hexCellStates.data[i] = LINE_CELL_BYTE;
            cell[0] = kHexDigits[data[i] >> 4];
            cell[1] = kHexDigits[data[i] & 0x0F];
        } else {
            record->hexCellStates.data[i] = LINE_CELL_NO_BYTE;
            cell[0] = u' ';
            cell[1] = u' ';
        }
        cell[2] = u' ';
    }
    hex[3 * bytesPerLine] = u' ';
    record->bytesPerLine = bytesPerLine;
    record->textColumnStart = settings->textColumnStart;
    record->characterCount = record->textColumnStart;
    RC_TRY(LineProducerWriteTextColumn(settings->producer, bytes, record));
    return RC_SUCCESS;
}

const LineProducerOperations LineProducerSimpleOperations = {
    simpleCreate,      simpleDestroy,        nullptr, simpleQueryLength, simpleQueryLineCount,
    simpleProduceLine, simpleQueryLineRange,
};

RC LineProducerSimpleCreate(LineProducer** producer, ByteArray* array, StringFactory* factory)
{
    RC_REQUIRE(producer != nullptr && array != nullptr);
    RC_TRY(LineProducerCreate(producer, &LineProducerSimpleOperations, nullptr, array, factory));
    return RC_SUCCESS;
}
