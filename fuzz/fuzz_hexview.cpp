// The hex view driven as a user and a script would: arbitrary bytes shown in the editor core on the
// recording platform, then a sequence of operations read from the input (keys, typed and composed text,
// mouse gestures, scrolling, layout and encoding changes, search hits, results, edits of the array behind
// the view's back, producer queries, paints). After each operation the core must still agree with the array
// about its length, and the caret and selections must lie inside the data.
//
// Input: 8 header bytes (offset format, flags, bytes per line, bytes per column, text encoding, data length),
// the data, then operations of one code byte and their arguments. Texts and encoding names end at a NUL.
#include "c/bytearray.h"
#include "c/lineproducer.h"
#include "c/strutil.h"
#include "c/trace.h"

#include "fuzz_trace.h"
#include "src/HexEditor/HexEditorResults.h"
#include "tests/src/fake_hexplatform.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char* const kEncodings[] = {"ISO_8859-1:1987", "UTF-8",   "UTF-16LE",    "UTF-16BE",  "UTF-32LE",
                                  "UTF-32BE",        "UTF-7",   "Shift_JIS",   "EUC-JP",    "ISO-2022-JP",
                                  "windows-1252",    "GB18030", "US-ASCII",    "SCSU",      "BOCU-1",
                                  "IBM037",          "Big5",    "ISO-2022-KR", "HZ-GB-2312"};
const size_t kEncodingCount = sizeof(kEncodings) / sizeof(kEncodings[0]);

// Operations stop here so that one input stays fast.
const int kMaximumOperations = 256;
// The widget's widest line. Wider ones are accepted by the core, but every line produced costs its width,
// so they only slow the run down; values beyond what the core accepts still reach it.
const uint64_t kWidestLine = 4096;
const uint64_t kRefusedLine = 0x1000000;

// Reads the input front to back; past its end every value is 0 and every text empty.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return offset_ >= size_; }
    size_t left() const { return size_ - offset_; }
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint64_t u64()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | byte();
        return value;
    }
    const uint8_t* take(size_t count)
    {
        const uint8_t* bytes = data_ + offset_;
        offset_ += count < left() ? count : left();
        return bytes;
    }
    // Up to a NUL (consumed) or the end, at most `maximum` bytes.
    std::string text(size_t maximum = 64)
    {
        std::string text;
        while (offset_ < size_ && text.size() < maximum) {
            const char c = static_cast<char>(data_[offset_++]);
            if (c == '\0')
                break;
            text += c;
        }
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Results over the data as the results subsystem would report them, sorted by start.
class Results : public HexEditorResults {
public:
    RC queryResultAtPosition(BYTEARRAYPOS position, int32_t* index, bool* found) override
    {
        int32_t last = -1;
        for (size_t i = 0; i < entries.size() && entries[i].start <= position; ++i)
            last = static_cast<int32_t>(i);
        *index = last;
        *found = last >= 0;
        return RC_SUCCESS;
    }
    RC queryResultCount(int32_t* count) override
    {
        *count = static_cast<int32_t>(entries.size());
        return RC_SUCCESS;
    }
    RC queryResult(int32_t index, HexEditorResult* result) override
    {
        if (index < 0 || static_cast<size_t>(index) >= entries.size())
            return RC_OUT_OF_RANGE;
        *result = entries[static_cast<size_t>(index)];
        return RC_SUCCESS;
    }
    std::vector<HexEditorResult> entries;
};

// Keeps counts only, but reads every cell drawn so that a run handed out too short is seen.
class Platform : public hexfake::FakeHexPlatform {
public:
    Platform() : FakeHexPlatform(false) {}
    void drawText(const HexPoint& point, const char16_t* cells, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            cellSum += cells[i];
        FakeHexPlatform::drawText(point, cells, count);
    }
    uint64_t cellSum = 0;
};

void fail(const char* what)
{
    fprintf(stderr, "hex view: %s\n", what);
    abort();
}

class Session {
public:
    explicit Session(ByteArray* array) : array_(array) {}
    ~Session()
    {
        core.setResults(nullptr);
        core.setByteArray(nullptr);
        for (TarnString* string : strings_)
            StringDestroy(string);
    }

    Platform core;

    uint64_t length() const
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array_, &length);
        return length;
    }

    // A position: small, anywhere in the data, near its end, or any 64-bit value (near 2^32, 2^63, 2^64).
    uint64_t position(Reader& in)
    {
        const uint64_t size = length();
        switch (in.byte() % 4) {
        case 0:
            return in.byte();
        case 1:
            return in.u16() % (size + 2);
        case 2:
            return size - in.byte() % 4;
        default:
            return in.u64();
        }
    }

    TarnString* text(Reader& in)
    {
        const std::string utf8 = in.text();
        TarnString* string = nullptr;
        // Text that is not UTF-8 arrives as UTF-16 code units, lone surrogates included.
        if (StringCreateFromUtf8String(&string, nullptr, utf8.c_str()) != RC_SUCCESS) {
            std::u16string units;
            for (size_t i = 0; i + 1 < utf8.size(); i += 2)
                units += static_cast<char16_t>(static_cast<uint8_t>(utf8[i]) << 8 |
                                               static_cast<uint8_t>(utf8[i + 1]));
            if (StringCreateFromUtf16String(&string, nullptr, units.data(),
                                            static_cast<int32_t>(units.size())) != RC_SUCCESS)
                return nullptr;
        }
        strings_.push_back(string);
        return string;
    }

    HexPoint point(Reader& in)
    {
        // Mostly on the panes, sometimes left of or above them.
        return HexPoint{static_cast<double>(in.u16() % 1200) - 40, static_cast<double>(in.u16() % 400) - 20};
    }

    void step(Reader& in);
    void check();

private:
    ByteArray* array_;
    Results results_;
    std::vector<TarnString*> strings_;
};

void Session::step(Reader& in)
{
    LineProducer* producer = core.lineProducer();
    switch (in.byte() % 20) {
    case 0: {
        const double y = in.byte();
        core.paint(y, 1 + in.byte());
        break;
    }
    case 1: {
        const HEX_KEY key = static_cast<HEX_KEY>(in.byte() % (HEX_KEY_K + 1));
        const uint32_t modifiers = in.byte() % 4;
        core.keyPress(key, modifiers, nullptr, (modifiers & 1) == 0);
        break;
    }
    case 2: {
        const uint32_t modifiers = in.byte() % 4;
        core.keyPress(HEX_KEY_OTHER, modifiers, text(in), true);
        break;
    }
    case 3:
        core.enterText(text(in));
        break;
    case 4:
        core.preEdit(in.byte() % 4 == 0 ? nullptr : text(in));
        break;
    case 5: {
        const uint8_t kind = in.byte();
        const HexPoint at = point(in);
        if (kind % 3 == 0)
            core.mouseDown(at, (kind & 4) != 0);
        else if (kind % 3 == 1)
            core.mouseDrag(at);
        else
            core.mouseUp(at);
        break;
    }
    case 6:
        switch (in.byte() % 5) {
        case 0:
            core.deleteBackward();
            break;
        case 1:
            core.deleteForward();
            break;
        case 2:
            core.selectAll();
            break;
        case 3:
            core.toggleInsertMode();
            break;
        default:
            core.switchPane();
            break;
        }
        break;
    case 7: {
        const uint8_t kind = in.byte();
        const double amount = static_cast<int8_t>(in.byte());
        switch (kind % 5) {
        case 0:
            core.scrollTo(kind & 8 ? static_cast<double>(in.u64()) : amount * 37, (kind & 16) != 0);
            break;
        case 1:
            core.scrollLines(amount);
            break;
        case 2:
            core.scrollPages(amount / 16);
            break;
        case 3:
            core.scrollToTop();
            break;
        default:
            core.scrollToEnd();
            break;
        }
        break;
    }
    case 8: {
        const uint8_t kind = in.byte();
        if (kind % 3 == 0) {
            const uint64_t width = kind & 4 ? in.u64() : in.u16();
            const int refused[] = {0, -1, INT_MIN, INT_MAX, static_cast<int>(kRefusedLine + 1)};
            core.setBytesPerLine(width <= kRefusedLine ? static_cast<int>(width % (kWidestLine + 1))
                                                       : refused[width % 5]);
        } else if (kind % 3 == 1)
            core.setFixedBytesPerLine((kind & 4) != 0);
        else
            core.setViewportWidth(static_cast<double>(in.u16() % 4000));
        break;
    }
    case 9: {
        const std::string name = in.text(48);
        core.setEncoding(name.size() < 2 ? kEncodings[(name.empty() ? 0 : name[0] & 0xFF) % kEncodingCount]
                                         : name.c_str());
        break;
    }
    case 10:
        if (in.byte() % 4 == 0) {
            core.clearSearchHits();
        } else {
            const BYTEARRAYPOS start = position(in);
            core.addSearchHit(BYTEARRAYRANGE{start, position(in)});
        }
        break;
    case 11: {
        const uint8_t kind = in.byte();
        const uint8_t value = in.byte();
        switch (kind % 6) {
        case 0:
            core.setLineNumberFormat(value % 5);
            break;
        case 1:
            core.setDisplayPrefix(value & 1);
            break;
        case 2:
            core.setDisplayTextWithResults(value & 1);
            break;
        case 3:
            core.setHighlightInvalidBytes(value & 1);
            break;
        case 4:
            core.setBytesPerColumn(value % 17);
            break;
        default:
            core.setCaretVisible(value & 1);
            break;
        }
        break;
    }
    case 12: {
        // An edit of the array behind the view's back: the view follows through its observer.
        const uint8_t kind = in.byte();
        const BYTEARRAYPOS at = position(in);
        if (kind % 3 == 0) {
            const size_t wanted = in.byte() % 64;
            const size_t count = wanted < in.left() ? wanted : in.left();
            ByteArrayInsertBytes(array_, at, in.take(count), count);
        } else if (kind % 3 == 1) {
            const BYTEARRAYRANGE range = {at, kind & 4 ? position(in) : in.byte()};
            ByteArrayDeleteRange(array_, &range);
        } else {
            const BYTEARRAYRANGE range = {at, in.byte()};
            const uint8_t pattern[2] = {in.byte(), in.byte()};
            ByteArrayFillRange(array_, &range, pattern, 1 + (kind & 4 ? 1 : 0));
        }
        break;
    }
    case 13:
        if (producer != nullptr) {
            if (in.byte() & 1) {
                LineProducerLine* record = nullptr;
                LineProducerTextSlice slice;
                LineProducerQueryLine(producer, position(in), &record, &slice);
            } else {
                const BYTEARRAYPOS start = position(in);
                const BYTEARRAYRANGE range = {start, position(in)};
                const LineProducerTextSegment* segments = nullptr;
                uint32_t count = 0;
                LineProducerQueryTextRange(producer, &range, &segments, &count);
            }
        }
        break;
    case 14: {
        const bool insert = in.byte() & 1;
        core.hitTest(point(in), insert);
        break;
    }
    case 15:
        core.drawHeader(HexRect{static_cast<double>(in.byte()), 0, static_cast<double>(in.u16() % 1200), 20},
                        1 + in.byte() % 40);
        break;
    case 16: {
        // Results nest as structures around elements; a count of 0 takes them away.
        const uint8_t count = in.byte() % 8;
        core.setResults(nullptr);
        results_.entries.clear();
        BYTEARRAYPOS start = 0;
        for (uint8_t i = 0; i < count; ++i) {
            HexEditorResult result = {};
            start += in.byte();
            result.start = start;
            result.length = in.byte() & 0x80 ? in.u64() : in.byte();
            const uint8_t kind = in.byte();
            result.type = kind % 4;
            result.stroke = RGBCOLOR{1, 0, 0};
            result.fill = RGBCOLOR{0, 1, 0};
            result.hasStroke = (kind & 4) == 0;
            result.hasFill = (kind & 8) == 0;
            results_.entries.push_back(result);
        }
        if (count > 0)
            core.setResults(&results_);
        break;
    }
    case 17: {
        const uint8_t kind = in.byte();
        const BYTEARRAYPOS start = position(in);
        const BYTEARRAYRANGE range = {start, 1 + in.byte() % 4u};
        if (kind & 1)
            core.manager().clickAt(range, (kind & 2) != 0);
        else
            core.manager().dragTo(range);
        break;
    }
    case 18: {
        // Font metrics as a platform could report them.
        const uint8_t kind = in.byte();
        const double value = 1 + in.byte() % 32;
        if (kind % 3 == 0)
            core.setCharWidth(value);
        else if (kind % 3 == 1)
            core.setFontHeight(value);
        else
            core.setLineSpacing(value);
        break;
    }
    default:
        core.viewport = static_cast<double>(in.u16() % 2000);
        break;
    }
}

void Session::check()
{
    const uint64_t size = length();
    if (core.dataLength() != size)
        fail("the core's length is not the array's");
    SelectionManager& manager = core.manager();
    if (manager.dataLength() != size)
        fail("the selection manager's length is not the array's");
    if (manager.caretPosition() > size)
        fail("the caret is past the end of the data");
    for (const Selection* selection : manager.selections())
        if (selection->isValid() && selection->end() >= size)
            fail("a selection reaches past the data");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    Reader in(data, size);
    const uint8_t format = in.byte();
    const uint8_t flags = in.byte();
    const uint16_t bytesPerLine = in.u16();
    const uint8_t bytesPerColumn = in.byte();
    const uint8_t encoding = in.byte();
    const uint16_t dataLength = in.u16();

    ByteArray* array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS)
        return 0;
    const size_t count = dataLength % (in.left() + 1);
    if (count > 0)
        ByteArrayInsertBytes(array, 0, in.take(count), count);
    {
        Session session(array);
        Platform& core = session.core;
        core.setLineNumberFormat(format % 4);
        core.setDisplayPrefix((flags & 1) != 0);
        core.setHighlightInvalidBytes((flags & 4) != 0);
        core.setFixedBytesPerLine((flags & 8) == 0);
        core.setEncoding(kEncodings[encoding % kEncodingCount]);
        core.setBytesPerLine(1 + bytesPerLine % 1024);
        core.setBytesPerColumn(1 + bytesPerColumn % 8);
        core.setByteArray(array);
        core.manager().setInsertMode((flags & 2) != 0);
        if (flags & 16)
            core.switchPane();
        session.check();

        for (int i = 0; i < kMaximumOperations && !in.done(); ++i) {
            session.step(in);
            session.check();
        }

        // Whatever the operations left is painted whole, at the top and at the end.
        core.paint();
        core.scrollToEnd();
        core.paint(3, 50);
        LineProducer* producer = core.lineProducer();
        uint64_t lines = 0;
        if (producer != nullptr && LineProducerQueryLineCount(producer, &lines) == RC_SUCCESS) {
            for (uint64_t line = 0; line < lines && line < 64; ++line) {
                LineProducerLine* record = nullptr;
                LineProducerTextSlice slice;
                LineProducerQueryLine(producer, line, &record, &slice);
            }
        }
    }
    ByteArrayDestroy(array);
    return 0;
}
