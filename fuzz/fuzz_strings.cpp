// Engine strings driven by a little program read from the input: strings created from bytes in encodings
// chosen by name (multi-byte, stateful, 16- and 32-bit, unknown), converted, appended, compared, copied
// and cleared, and character-by-character decoding runs with limits that cut characters.
//
// Besides the sanitizers, one promise is checked after every step: each pointer a reader handed out
// keeps its bytes until the text of its string changes.
#include "c/mem.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/trace.h"

#include "fuzz_trace.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char* const kEncodings[] = {
    // single-byte and Unicode
    "UTF-8",
    "ISO_8859-1:1987",
    "latin1",
    "windows-1252",
    "US-ASCII",
    "KOI8-R",
    "ibm-037",
    "CESU-8",
    // 16 and 32 bit
    "UTF-16",
    "UTF-16LE",
    "UTF-16BE",
    "UTF-32",
    "UTF-32LE",
    "UTF-32BE",
    // multi-byte
    "Shift_JIS",
    "EUC-JP",
    "GB18030",
    "Big5",
    "EUC-KR",
    "windows-949",
    "ibm-1390",
    // stateful
    "ISO-2022-JP",
    "ISO-2022-KR",
    "ISO-2022-CN",
    "HZ-GB-2312",
    "SCSU",
    "BOCU-1",
    "UTF-7",
    "IMAP-mailbox-name",
    "ibm-930",
    "x-iscii-de",
    "LMBCS-1",
    // unknown to ICU, empty, and longer than an entry keeps
    "no-such-encoding",
    "",
    "a-name-longer-than-any-encoding-entry-keeps-"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
};
const size_t kEncodingCount = sizeof(kEncodings) / sizeof(kEncodings[0]);

const uint32_t kFactoryFlags[] = {0, STRING_FACTORY_POOL, STRING_FACTORY_NOT_THREAD_SAFE,
                                  STRING_FACTORY_POOL | STRING_FACTORY_NOT_THREAD_SAFE};

// A string appended to itself doubles; texts stop growing at kMaxUnits so that a run stays short and the
// pools, which keep their strings' buffers, stay small.
enum { kSlots = 4, kMaxSteps = 48, kMaxBytes = 256, kMaxUnits = 1 << 16 };

// One factory of each kind for the whole run, as the engine keeps its factories.
StringFactory* factoryOf(uint8_t choice)
{
    static StringFactory* factories[4] = {};
    static bool made = [] {
        FuzzSilenceTrace();
        for (int i = 0; i < 4; ++i)
            StringFactoryCreate(&factories[i], nullptr, kFactoryFlags[i]);
        return true;
    }();
    (void)made;
    return factories[choice % 4];
}

// A pointer handed out by a reader, with the bytes it showed then.
struct HandedOut {
    int slot;
    uint32_t generation;
    const char* bytes;
    std::string seen; // the bytes and the terminating zero unit
};

class Program {
public:
    explicit Program(FuzzedDataProvider& input) : input_(input) {}
    ~Program()
    {
        for (TarnString*& string : strings_)
            release(string);
    }

    void run()
    {
        for (int step = 0; step < kMaxSteps && input_.remaining_bytes() > 0; ++step) {
            perform(input_.ConsumeIntegralInRange<int>(0, 14));
            checkHandedOut();
        }
    }

private:
    const char* encoding()
    {
        return kEncodings[input_.ConsumeIntegralInRange<size_t>(0, kEncodingCount - 1)];
    }
    int slot() { return input_.ConsumeIntegralInRange<int>(0, kSlots - 1); }
    std::string bytes() { return input_.ConsumeRandomLengthString(kMaxBytes); }

    // An upper bound of a slot's length in UTF-16 units; decoding gives at most two units per byte.
    static size_t unitsOf(const std::string& bytes) { return 2 * bytes.size() + 2; }
    bool roomFor(int index, size_t more) const { return units_[index] + more <= kMaxUnits; }

    void changed(int index)
    {
        ++generations_[index];
        std::vector<HandedOut> kept;
        for (HandedOut& out : handedOut_) {
            if (out.slot != index)
                kept.push_back(std::move(out));
        }
        handedOut_.swap(kept);
    }

    static void release(TarnString*& string)
    {
        if (string != nullptr)
            StringDestroy(string);
        string = nullptr;
    }

    // Puts a new string in a slot, releasing the one there.
    void store(int index, TarnString* string, size_t units)
    {
        changed(index);
        units_[index] = units;
        release(strings_[index]);
        strings_[index] = string;
    }

    void remember(int index, const char* bytes, size_t length, size_t unit)
    {
        if (bytes == nullptr)
            return;
        handedOut_.push_back({index, generations_[index], bytes, std::string(bytes, length + unit)});
    }

    // The promise: every pointer handed out still shows its bytes while its string is unchanged.
    void checkHandedOut() const
    {
        for (const HandedOut& out : handedOut_) {
            if (memcmp(out.bytes, out.seen.data(), out.seen.size()) != 0)
                __builtin_trap();
        }
    }

    void perform(int operation)
    {
        StringFactory* factory = factoryOf(input_.ConsumeIntegral<uint8_t>());
        const int target = slot();
        TarnString* string = strings_[target];
        switch (operation) {
        case 0: { // create from bytes in an encoding
            const char* name = encoding();
            const std::string text = bytes();
            TarnString* created = nullptr;
            if (StringCreateFromCodepageStringWithLength(&created, factory, name, text.data(), text.size()) ==
                RC_SUCCESS)
                store(target, created, unitsOf(text));
            break;
        }
        case 1: { // create from UTF-8
            const std::string text = bytes();
            TarnString* created = nullptr;
            if (StringCreateFromUtf8String(&created, factory, text.c_str()) == RC_SUCCESS)
                store(target, created, unitsOf(text));
            break;
        }
        case 2: { // create from UTF-16, up to the zero unit or with a length
            std::string text = bytes();
            text.resize(text.size() / 2 * 2 + 2, '\0');
            std::u16string units(text.size() / 2, u'\0');
            memcpy(&units[0], text.data(), text.size());
            const int64_t length = input_.ConsumeBool() ? -1 : static_cast<int64_t>(units.size() - 1);
            TarnString* created = nullptr;
            if (StringCreateFromUtf16String(&created, factory, units.c_str(), length) == RC_SUCCESS)
                store(target, created, units.size());
            break;
        }
        case 3: { // export
            if (string == nullptr)
                break;
            const char* bytesOut = nullptr;
            uint32_t length = 0;
            if (StringConvertToCodepage(string, encoding(), &bytesOut, &length) == RC_SUCCESS)
                remember(target, bytesOut, length, 1);
            break;
        }
        case 4: { // read the Unicode forms
            if (string == nullptr)
                break;
            const char* utf8 = nullptr;
            if (StringQueryUTF8String(string, &utf8) == RC_SUCCESS)
                remember(target, utf8, strlen(utf8), 1);
            const char16_t* units = nullptr;
            uint32_t count = 0;
            if (StringQueryUTF16String(string, &units, &count) == RC_SUCCESS)
                remember(target, reinterpret_cast<const char*>(units), count * 2u, 2);
            break;
        }
        case 5: { // append another string, or the string itself
            const int source = slot();
            if (string == nullptr || strings_[source] == nullptr || !roomFor(target, units_[source]))
                break;
            const size_t added = units_[source];
            StringAppend(string, strings_[source]);
            changed(target); // a failed append may have moved a buffer while it tried
            units_[target] += added;
            break;
        }
        case 6: { // append bytes in an encoding
            if (string == nullptr)
                break;
            const char* name = encoding();
            const std::string text = bytes();
            if (!roomFor(target, unitsOf(text)))
                break;
            StringAppendCodepageString(string, name, text.data(), text.size());
            changed(target);
            units_[target] += unitsOf(text);
            break;
        }
        case 7: { // compare both ways
            const int other = slot();
            const int forward = StringCompareAsUTF16(string, strings_[other]);
            const int backward = StringCompareAsUTF16(strings_[other], string);
            if ((forward > 0 && backward >= 0) || (forward < 0 && backward <= 0) ||
                (forward == 0 && backward != 0))
                __builtin_trap();
            StringCompare(string, strings_[other]);
            break;
        }
        case 8: { // copy into a new string, or set another from it
            const int other = slot();
            if (string == nullptr)
                break;
            if (input_.ConsumeBool()) {
                TarnString* copy = nullptr;
                if (StringCreateCopy(&copy, string) == RC_SUCCESS) {
                    if (StringCompareAsUTF16(copy, string) != 0)
                        __builtin_trap();
                    store(other, copy, units_[target]);
                }
            } else if (strings_[other] != nullptr) {
                StringSetString(strings_[other], string);
                changed(other);
                units_[other] = units_[target];
            }
            break;
        }
        case 9: // clear
            if (string != nullptr) {
                StringClear(string);
                changed(target);
                units_[target] = 0;
            }
            break;
        case 10: // release, sometimes after an extra reference came and went
            if (string != nullptr && input_.ConsumeBool()) {
                TarnString* extra = nullptr;
                StringRetain(&extra, string);
                StringDestroy(extra);
            } else {
                store(target, nullptr, 0);
            }
            break;
        case 11: { // text queries
            if (string == nullptr)
                break;
            char16_t last = 0;
            StringQueryLastChar(string, &last);
            StringIsHex(string);
            StringStartsWithCString(string, "0x");
            StringEncoding current = nullptr;
            StringQueryEncoding(string, &current);
            StringIsEmpty(string);
            char* underscored = nullptr;
            if (StringQueryUTF8WithUnderscores(string, &underscored) == RC_SUCCESS)
                MemFree(underscored);
            bool canEncode = false;
            StringFactoryCanEncodeString(factory, encoding(), string, &canEncode);
            break;
        }
        case 12: // a decoding run, character by character, with a limit that may cut a character
            decodeRun(factory);
            break;
        case 13: { // set from bytes in place
            if (string == nullptr)
                break;
            const char* name = encoding();
            const std::string text = bytes();
            StringSetCodepageString(string, name, text.data(), text.size());
            changed(target);
            units_[target] = std::max(units_[target], unitsOf(text)); // a failed set keeps the text
            break;
        }
        default: { // formatted append
            if (string == nullptr)
                break;
            const std::string text = bytes();
            if (!roomFor(target, unitsOf(text) + 16))
                break;
            StringAppendFormat(string, "%s|%d", text.c_str(), static_cast<int>(text.size()));
            changed(target);
            units_[target] += unitsOf(text) + 16;
            break;
        }
        }
    }

    void decodeRun(StringFactory* factory)
    {
        const char* name = encoding();
        const bool classify = input_.ConsumeBool();
        const char16_t substitute = input_.ConsumeIntegral<uint16_t>();
        const std::string text = bytes();
        const size_t limit = input_.ConsumeIntegralInRange<size_t>(0, text.size());
        StringConverter* converter = nullptr;
        if (StringConverterCreate(&converter, factory) != RC_SUCCESS)
            return;
        if (StringConverterSetEncoding(converter, name, nullptr) == RC_SUCCESS &&
            StringConverterBeginDecoding(converter) == RC_SUCCESS) {
            const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
            const uint8_t* end = cursor + limit;
            // Each call consumes bytes or fails; the bound stops a converter that gives buffered output
            // without consuming.
            for (size_t steps = 0; cursor < end && steps < 4 * limit + 16; ++steps) {
                char16_t unit = 0;
                uint32_t consumed = 0;
                const uint8_t* before = cursor;
                StringConverterDecodeChar(converter, &cursor, end, substitute, classify, &unit, &consumed);
                if (cursor < before || cursor > end || consumed != static_cast<uint32_t>(cursor - before))
                    __builtin_trap();
            }
            StringConverterEndDecoding(converter);
            GrowArray<uint8_t> input;
            GrowArray<char16_t> units;
            if (input.insertAt(0, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(limit)) == RC_SUCCESS)
                StringConverterDecodeBytes(converter, &input, substitute, classify, &units);
        }
        StringConverterDestroy(converter);
    }

    FuzzedDataProvider& input_;
    TarnString* strings_[kSlots] = {};
    uint32_t generations_[kSlots] = {};
    size_t units_[kSlots] = {};
    std::vector<HandedOut> handedOut_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    FuzzedDataProvider input(data, size);
    Program program(input);
    program.run();
    return 0;
}
