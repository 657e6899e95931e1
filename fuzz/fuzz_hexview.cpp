// Arbitrary bytes shown in the hex view: lines produced in every offset format, with or without prefix, at 1
// to 1024 bytes per line and in single-byte, multi-byte and stateful encodings, then painted by the editor
// core on the recording platform, with a selection, hit tests and text ranges over the data.
#include "c/bytearray.h"
#include "c/lineproducer.h"
#include "c/trace.h"
#include "tests/src/fake_hexplatform.h"

#include <stddef.h>
#include <stdint.h>

static const char* const kEncodings[] = {"ISO_8859-1:1987", "UTF-8",     "UTF-16LE", "UTF-16BE",
                                         "UTF-32LE",        "Shift_JIS", "EUC-JP",   "ISO-2022-JP",
                                         "windows-1252",    "GB18030",   "US-ASCII", "SCSU"};
static const size_t kEncodingCount = sizeof(kEncodings) / sizeof(kEncodings[0]);

static void silenceTrace()
{
    static const bool done = [] {
        // Undecodable bytes are expected; a silent trace keeps the run fast.
        const TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        TraceCreate(nullptr, &settings);
        return true;
    }();
    (void)done;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    silenceTrace();
    if (size < 6)
        return 0;
    const int format = data[0] % 4;
    const bool prefix = (data[1] & 1) != 0;
    const bool insert = (data[1] & 2) != 0;
    const bool mark = (data[1] & 4) != 0;
    const uint32_t bytesPerLine = 1 + ((static_cast<uint32_t>(data[2]) << 8 | data[3]) % 1024);
    const char* encoding = kEncodings[data[4] % kEncodingCount];
    const uint8_t selector = data[5];
    data += 6;
    size -= 6;

    ByteArray* array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS)
        return 0;
    if (size > 0)
        ByteArrayInsertBytes(array, 0, data, size);

    hexfake::FakeHexPlatform core;
    core.setLineNumberFormat(format);
    core.setDisplayPrefix(prefix);
    core.setHighlightInvalidBytes(mark);
    core.setEncoding(encoding);
    core.setBytesPerLine(static_cast<int>(bytesPerLine));
    core.setByteArray(array);
    core.manager().setInsertMode(insert);

    // A selection somewhere in the data, then a paint at the top and one at the end.
    if (size > 0) {
        const BYTEARRAYPOS first = (static_cast<uint64_t>(selector) * 7919) % size;
        core.manager().clickAt(BYTEARRAYRANGE{first, 1}, false);
        core.manager().clickAt(BYTEARRAYRANGE{size - 1 - first / 2, 1}, true);
    }
    core.paint();
    core.scrollToEnd();
    core.paint(3, 50);
    core.drawHeader(HexRect{0, 0, 400, 20}, 20);
    core.hitTest(HexPoint{core.textPaneStart() + 3 * hexfake::FakeHexPlatform::kCharWidth + 1, 20}, insert);

    // Every line and some text ranges straight from the producer.
    LineProducer* producer = core.lineProducer();
    uint64_t lines = 0;
    if (producer != nullptr && LineProducerQueryLineCount(producer, &lines) == RC_SUCCESS) {
        for (uint64_t line = 0; line < lines && line < 64; ++line) {
            LineProducerLine* record = nullptr;
            LineProducerTextSlice slice;
            LineProducerQueryLine(producer, line, &record, &slice);
        }
        for (uint64_t offset = 0; offset < size; offset += 1 + size / 8) {
            const BYTEARRAYRANGE range = {offset, 1 + (offset * 31 + selector) % (size - offset)};
            const LineProducerTextSegment* segments = nullptr;
            uint32_t count = 0;
            LineProducerQueryTextRange(producer, &range, &segments, &count);
        }
    }
    core.setByteArray(nullptr);
    ByteArrayDestroy(array);
    return 0;
}
