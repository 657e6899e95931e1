// Arbitrary bytes through string decoding, re-encoding, appending and character-by-character decoding.
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <stddef.h>
#include <stdint.h>

static const char* const kEncodings[] = {"UTF-8",  "UTF-16LE",    "Shift_JIS",       "SCSU",
                                         "BOCU-1", "ISO-2022-JP", "ISO_8859-1:1987", "UTF-32",
                                         "UTF-16", "EUC-JP",      "UTF-7",           "windows-1252"};
static const size_t kEncodingCount = sizeof(kEncodings) / sizeof(kEncodings[0]);

static StringFactory* fuzzFactory()
{
    static StringFactory* factory = [] {
        // Failures on bad input are expected; a silent trace keeps the run fast.
        TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        TraceCreate(nullptr, &settings);
        StringFactory* created = nullptr;
        StringFactoryCreate(&created, nullptr, STRING_FACTORY_POOL);
        return created;
    }();
    return factory;
}

static void convertString(StringFactory* factory, const char* from, const char* to, const uint8_t* data,
                          size_t size)
{
    TarnString* string = nullptr;
    if (StringCreateFromCodepageStringWithLength(&string, factory, from, reinterpret_cast<const char*>(data),
                                                 size) != RC_SUCCESS)
        return;
    const char16_t* units = nullptr;
    uint32_t count = 0;
    StringQueryUTF16String(string, &units, &count);
    const char* utf8 = StringGetUTF8String(string);
    const char* bytes = nullptr;
    uint32_t length = 0;
    StringConvertToCodepage(string, to, &bytes, &length);
    TarnString* copy = nullptr;
    if (StringCreateCopy(&copy, string) == RC_SUCCESS) {
        StringAppendCodepageString(copy, from, reinterpret_cast<const char*>(data), size);
        StringAppend(copy, copy);
        StringCompare(copy, string);
        StringCompareAsUTF16(string, copy);
        char16_t last = 0;
        StringQueryLastChar(copy, &last);
        StringIsHex(copy);
        StringDestroy(copy);
    }
    (void)utf8;
    StringDestroy(string);
}

static void decodeByCharacter(StringFactory* factory, const char* encoding, bool classify,
                              const uint8_t* data, size_t size)
{
    StringConverter* converter = nullptr;
    if (StringConverterCreate(&converter, factory) != RC_SUCCESS)
        return;
    if (StringConverterSetEncoding(converter, encoding, nullptr) == RC_SUCCESS &&
        StringConverterBeginDecoding(converter) == RC_SUCCESS) {
        const uint8_t* cursor = data;
        const uint8_t* limit = data + size;
        // Each call consumes bytes or fails; a bound keeps a converter that returns buffered output
        // without consuming from looping for long.
        for (size_t steps = 0; cursor < limit && steps < 4 * size + 16; ++steps) {
            char16_t unit = 0;
            uint32_t consumed = 0;
            StringConverterDecodeChar(converter, &cursor, limit, u'.', classify, &unit, &consumed);
        }
        StringConverterEndDecoding(converter);
        GrowArray<uint8_t> bytes;
        GrowArray<char16_t> units;
        if (bytes.insertAt(0, data, static_cast<uint32_t>(size)) == RC_SUCCESS)
            StringConverterDecodeBytes(converter, &bytes, u'.', classify, &units);
    }
    StringConverterDestroy(converter);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    const char* from = kEncodings[data[0] % kEncodingCount];
    const char* to = kEncodings[(data[0] / kEncodingCount) % kEncodingCount];
    const bool classify = (data[1] & 1) != 0;
    StringFactory* factory = fuzzFactory();
    convertString(factory, from, to, data + 2, size - 2);
    decodeByCharacter(factory, from, classify, data + 2, size - 2);
    return 0;
}
