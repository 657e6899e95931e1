// Values: 10 million little-endian u32 read from one buffer, each made a Value and printed in decimal into
// one reused engine string, against Python 3 doing `[str(v) for (v,) in struct.iter_unpack('<I', data)]` on
// the same bytes in the same run (only the list comprehension timed). Besides: the loop with the string
// emptied the other way, what its two halves cost alone, a plain C++ floor, and the heap bytes one number
// Value takes.
#include "c/strutil.h"
#include "c/value.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

const size_t kCount = 10000000;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "bench_values: %s failed\n", what);
        exit(1);
    }
}

uint32_t littleEndianAt(const std::vector<uint8_t>& data, size_t i)
{
    return static_cast<uint32_t>(data[4 * i]) | static_cast<uint32_t>(data[4 * i + 1]) << 8 |
           static_cast<uint32_t>(data[4 * i + 2]) << 16 | static_cast<uint32_t>(data[4 * i + 3]) << 24;
}

// Empties the one string before each text: StringClear forgets the string's form, so the next append
// decodes its bytes to UTF-16; setting the empty text in the code page keeps the form the append adds to.
RC clearText(TarnString* text)
{
    return StringClear(text);
}

RC emptyCodepageText(TarnString* text)
{
    return StringSetCodepageString(text, StringEncodingDefault, "", 0);
}

// The loop measured: a Value from four bytes, its decimal text into the one string.
double valueLoopSeconds(const std::vector<uint8_t>& data, Value* value, TarnString* text,
                        RC (*empty)(TarnString*))
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; i++) {
        if (ValueSetFromBytes(value, data.data() + 4 * i, 32, false, ENDIAN_LITTLE, SIGNED_TYPE_NO) !=
                RC_SUCCESS ||
            empty(text) != RC_SUCCESS ||
            ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) != RC_SUCCESS)
            require(false, "the value loop");
    }
    return secondsSince(start);
}

double setFromBytesSeconds(const std::vector<uint8_t>& data, Value* value)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; i++)
        if (ValueSetFromBytes(value, data.data() + 4 * i, 32, false, ENDIAN_LITTLE, SIGNED_TYPE_NO) !=
            RC_SUCCESS)
            require(false, "ValueSetFromBytes");
    return secondsSince(start);
}

// The text part alone, of one value set once.
double representationSeconds(Value* value, TarnString* text)
{
    require(ValueSetNumberUnsigned(value, 3141592653u) == RC_SUCCESS, "ValueSetNumberUnsigned");
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; i++)
        if (StringClear(text) != RC_SUCCESS ||
            ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) != RC_SUCCESS)
            require(false, "ValueQueryStringRepresentation");
    return secondsSince(start);
}

double formatNumberSeconds(Value* value)
{
    require(ValueSetNumberUnsigned(value, 3141592653u) == RC_SUCCESS, "ValueSetNumberUnsigned");
    char buffer[VALUE_NUMBER_TEXT_SIZE];
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; i++)
        if (ValueFormatNumber(value, buffer, sizeof buffer, NUMBER_DISPLAY_DECIMAL) != RC_SUCCESS)
            require(false, "ValueFormatNumber");
    return secondsSince(start);
}

// Decoding and printing without the engine: what the work costs at least.
double floorSeconds(const std::vector<uint8_t>& data, size_t* characters)
{
    char buffer[16];
    size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kCount; i++) {
        uint32_t number;
        memcpy(&number, data.data() + 4 * i, sizeof number);
        total += static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, number).ptr - buffer);
    }
    const double seconds = secondsSince(start);
    *characters = total;
    return seconds;
}

// Python's seconds for the list comprehension over the bytes in `path`, and the characters it made.
bool pythonSeconds(const char* path, double* seconds, size_t* characters)
{
    const std::string script = std::string("import struct, sys, time\n"
                                           "data = open('") +
                               path +
                               "', 'rb').read()\n"
                               "start = time.perf_counter()\n"
                               "texts = [str(v) for (v,) in struct.iter_unpack('<I', data)]\n"
                               "seconds = time.perf_counter() - start\n"
                               "print(seconds, sum(map(len, texts)))\n";
    const std::string command = "python3 -c \"" + script + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    const bool read = fscanf(pipe, "%lf %zu", seconds, characters) == 2;
    return pclose(pipe) == 0 && read;
}

// Heap bytes per number Value, from the allocator's count over many values kept alive at once.
double bytesPerValue()
{
    const size_t n = 100000;
    std::vector<Value*> values(n);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const size_t before = mallinfo2().uordblks;
    for (Value*& value : values) {
        require(ValueCreate(&value) == RC_SUCCESS, "ValueCreate");
        require(ValueSetFromBytes(value, bytes, 32, false, ENDIAN_LITTLE, SIGNED_TYPE_NO) == RC_SUCCESS,
                "ValueSetFromBytes");
    }
    const size_t after = mallinfo2().uordblks;
    for (Value* value : values)
        require(ValueDestroy(value) == RC_SUCCESS, "ValueDestroy");
    return static_cast<double>(after - before) / n;
}

} // namespace

int main()
{
    std::vector<uint8_t> data(4 * kCount);
    std::mt19937 random(20240516);
    for (size_t i = 0; i < data.size(); i += 4) {
        const uint32_t number = random();
        memcpy(&data[i], &number, sizeof number);
    }

    Value* value = nullptr;
    TarnString* text = nullptr;
    require(ValueCreate(&value) == RC_SUCCESS, "ValueCreate");
    require(StringCreate(&text, nullptr) == RC_SUCCESS, "StringCreate");

    // The loop's texts are the numbers: checked on a stretch before anything is timed.
    for (size_t i = 0; i < 100000; i++) {
        require(ValueSetFromBytes(value, data.data() + 4 * i, 32, false, ENDIAN_LITTLE, SIGNED_TYPE_NO) ==
                    RC_SUCCESS,
                "ValueSetFromBytes");
        require((i % 2 == 0 ? clearText : emptyCodepageText)(text) == RC_SUCCESS, "emptying the text");
        require(ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS,
                "ValueQueryStringRepresentation");
        const char* printed = StringGetCodepageString(text);
        require(printed != nullptr && std::to_string(littleEndianAt(data, i)) == printed, "the text check");
    }

    char path[] = "/tmp/bench_values_XXXXXX";
    const int fd = mkstemp(path);
    require(fd >= 0, "mkstemp");
    require(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "writing the bytes");
    close(fd);

    const double ours = valueLoopSeconds(data, value, text, clearText);
    const double oursCodepage = valueLoopSeconds(data, value, text, emptyCodepageText);
    double python = -1;
    size_t pythonCharacters = 0;
    const bool pythonRan = pythonSeconds(path, &python, &pythonCharacters);
    unlink(path);
    const double setOnly = setFromBytesSeconds(data, value);
    const double textOnly = representationSeconds(value, text);
    const double formatOnly = formatNumberSeconds(value);
    size_t characters = 0;
    const double floor = floorSeconds(data, &characters);

    printf("%zu little-endian u32 to decimal text (ns per number)\n", kCount);
    printf("  ValueSetFromBytes + StringClear + ValueQueryStringRepresentation %7.1f\n", ours * 1e9 / kCount);
    printf("    the same, emptied by StringSetCodepageString instead           %7.1f\n",
           oursCodepage * 1e9 / kCount);
    if (pythonRan)
        printf("  Python 3 [str(v) for (v,) in struct.iter_unpack('<I', data)]   %7.1f\n",
               python * 1e9 / kCount);
    else
        printf("  Python 3 did not run\n");
    printf("  ValueSetFromBytes alone                                          %7.1f\n",
           setOnly * 1e9 / kCount);
    printf("  StringClear + ValueQueryStringRepresentation alone               %7.1f\n",
           textOnly * 1e9 / kCount);
    printf("  ValueFormatNumber alone                                          %7.1f\n",
           formatOnly * 1e9 / kCount);
    printf("  C++ memcpy + std::to_chars (floor)                               %7.1f\n",
           floor * 1e9 / kCount);
    if (pythonRan) {
        if (pythonCharacters != characters)
            printf("  Python made %zu characters, the floor %zu: not the same numbers\n", pythonCharacters,
                   characters);
        printf("  ratio ours / Python = %.2f\n", ours / python);
    }
    printf("Heap bytes per number Value: %.1f\n", bytesPerValue());

    require(StringDestroy(text) == RC_SUCCESS, "StringDestroy");
    require(ValueDestroy(value) == RC_SUCCESS, "ValueDestroy");
    return 0;
}
