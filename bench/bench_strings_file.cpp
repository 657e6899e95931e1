// 100 MB of Shift_JIS and of ISO-8859-1 decoded and re-encoded as UTF-8 through an engine string, beside
// ICU's own uconv tool on the same file, in one run. Each side runs in a child process so that its peak
// memory is its own.
#include "bench/bytes_bench.h"
#include "c/strfactory.h"
#include "c/strutil.h"

#include <unicode/ucnv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Decimal megabytes. makeText never returns more than this, and engineConvert sizes its read
// buffer by it, so both must keep using the same limit.
const size_t kFileSize = 100u * 1000u * 1000u;

// ISO-8859-1 is built byte by byte; another encoding gets one mixed line encoded once by ICU and
// its bytes repeated, which works because each copy starts and ends on a character boundary.
std::string makeText(const char* encoding)
{
    std::string made;
    if (std::string(encoding) == "ISO-8859-1") {
        made.resize(kFileSize);
        // Values run from 0x20 to 0xFF with a newline as every 61st byte: i = 32 gives 224 % 224 =
        // 0, so 0x20, and i = 60 gives the newline. No byte is zero, which matters because
        // engineConvert measures its output with strlen.
        for (size_t i = 0; i < made.size(); ++i)
            made[i] = static_cast<char>(i % 61 == 60 ? '\n' : 0x20 + (i * 7) % 0xE0);
        return made;
    }
    const std::u16string line = u"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 text 123 \u3042\u3044\u3046\n";
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    char buffer[256];
    const int32_t n = ucnv_fromUChars(converter, buffer, sizeof buffer, reinterpret_cast<const UChar*>(line.data()),
                                      static_cast<int32_t>(line.size()), &status);
    ucnv_close(converter);
    // Only whole lines are added. In Shift_JIS the line takes 33 bytes, so the text ends at
    // 99,999,999 bytes, one short of the limit.
    while (made.size() + n <= kFileSize)
        made.append(buffer, n);
    return made;
}

bool engineConvert(const char* path, const char* encoding, const char* outPath)
{
    FILE* in = fopen(path, "rb");
    if (in == nullptr)
        return false;
    std::string bytes(kFileSize, '\0');
    // Trims the buffer to the count fread returned, so no padding zeros are converted.
    bytes.resize(fread(&bytes[0], 1, bytes.size(), in));
    fclose(in);
    TarnString* string = nullptr;
    if (StringCreateFromCodepageStringWithLength(&string, nullptr, encoding, bytes.data(), bytes.size()) != 0)
        return false;
    // Swapping with an empty temporary gives the buffer back, where clear() may keep the capacity;
    // the input then does not add to the memory peak of the steps below.
    std::string().swap(bytes);
    const char* utf8 = nullptr;
    if (StringQueryUTF8String(string, &utf8) != 0)
        return false;
    FILE* out = fopen(outPath, "wb");
    const size_t length = strlen(utf8);
    // The result of fclose counts too, since buffered bytes may fail to reach the disk only when
    // they are flushed.
    const bool written = out != nullptr && fwrite(utf8, 1, length, out) == length && fclose(out) == 0;
    StringDestroy(string);
    return written;
}

// A successful exec replaces the child with uconv, so the return is reached only when the tool
// could not be started, for instance when it is not on the PATH.
bool uconvConvert(const char* path, const char* encoding, const char* outPath)
{
    execlp("uconv", "uconv", "-f", encoding, "-t", "UTF-8", "-o", outPath, path, static_cast<char*>(nullptr));
    return false;
}

// cmp -s prints nothing and exits with 0 only for identical files; a missing file therefore counts
// as different.
bool sameFiles(const char* a, const char* b)
{
    const std::string command = std::string("cmp -s ") + a + " " + b;
    return system(command.c_str()) == 0;
}

} // namespace

int main()
{
    const char* tmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    printf("%-11s %12s %12s %12s %12s %7s %s\n", "encoding", "engine s", "engine KiB", "uconv s", "uconv KiB",
           "ratio", "same output");
    for (const char* encoding : {"Shift_JIS", "ISO-8859-1"}) {
        const std::string path = std::string(tmp) + "/plenwood-bench-" + encoding + ".txt";
        const std::string ours = path + ".engine.utf8";
        const std::string theirs = path + ".uconv.utf8";
        {
            // The enclosing block frees this text before either child is started.
            const std::string text = makeText(encoding);
            FILE* file = fopen(path.c_str(), "wb");
            fwrite(text.data(), 1, text.size(), file);
            fclose(file);
        }
        const bytes_bench::ChildRun engine =
            bytes_bench::inChild([&] { return engineConvert(path.c_str(), encoding, ours.c_str()); });
        const bytes_bench::ChildRun uconv =
            bytes_bench::inChild([&] { return uconvConvert(path.c_str(), encoding, theirs.c_str()); });
        // A ratio above 1 means the engine was slower. "NO" stands for a failed run as well as for
        // differing output, and the files are compared only if both runs succeeded.
        printf("%-11s %12.3f %12ld %12.3f %12ld %7.2f %s\n", encoding, engine.seconds, engine.peakKiB,
               uconv.seconds, uconv.peakKiB, engine.seconds / uconv.seconds,
               engine.ok && uconv.ok && sameFiles(ours.c_str(), theirs.c_str()) ? "yes" : "NO");
        unlink(path.c_str());
        unlink(ours.c_str());
        unlink(theirs.c_str());
    }
    return 0;
}
