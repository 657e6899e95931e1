// Writing grammar files: the generated grammar of the reading benchmark (2,000 structures of 50 elements,
// about 8 MB) read once, then written back, beside xmllint on the same input file in the same run:
//   stream   GrammarWriteToStream onto a memory stream, against `xmllint --format <file>` to /dev/null,
//            which parses and writes the same document indented (aim: at most 2x).
//   file     GrammarWriteToFile to a file in /tmp: a new file beside the target, flushed, synced and
//            renamed over it.
//   memory   the resident memory a GrammarWriteToFile adds to a process that holds the grammar (VmHWM
//            after the write less the resident size before it, the heap trimmed and the peak reset through
//            /proc/self/clear_refs), for grammars that write about 4 MB and 8 MB, each in a process of its
//            own; aim: at most 16 MB added, no document tree.
// Times are the median of five runs. Without arguments all three run; `bench_grammar_write file` runs one.
#include "bench/grammar_bench.h"
#include "c/gio.h"
#include "c/structurereader.h"
#include "c/structurewriter.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace grammar_bench;

const int kStructures = 2000;
const int kRuns = 5;
const char kChildSection[] = "child-write";

// A grammar without manager that read the file (no validation).
struct ReadGrammar {
    Grammar* grammar = nullptr;
    explicit ReadGrammar(const std::string& path, Log* log)
    {
        PathString name(path);
        requireRc(GrammarCreate(&grammar, nullptr, true, "bench", nullptr), "GrammarCreate");
        requireRc(GrammarReadFromFile(grammar, nullptr, name.string, log), "GrammarReadFromFile");
    }
    ~ReadGrammar() { requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy"); }
    ReadGrammar(const ReadGrammar&) = delete;
    ReadGrammar& operator=(const ReadGrammar&) = delete;

    int32_t structures() const
    {
        int32_t count = 0;
        requireRc(GrammarQueryNodeCount(grammar, &count), "GrammarQueryNodeCount");
        return count;
    }
};

// ---- Writing ----

// One write onto a new memory stream: its seconds, and the document in `document` when asked for.
double writeToMemory(Grammar* grammar, uint64_t* size, std::string* document = nullptr)
{
    GioStream* stream = nullptr;
    requireRc(GioCreateMemory(&stream), "GioCreateMemory");
    requireRc(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    const auto start = std::chrono::steady_clock::now();
    requireRc(GrammarWriteToStream(grammar, GRAMMAR_FILE_VERSION, stream, true, false),
              "GrammarWriteToStream");
    const double seconds = secondsSince(start);
    const uint8_t* data = nullptr;
    requireRc(GioMemoryQueryData(stream, &data, size), "GioMemoryQueryData");
    if (document != nullptr)
        document->assign(reinterpret_cast<const char*>(data), *size);
    requireRc(GioDestroy(stream), "GioDestroy");
    return seconds;
}

double writeToFile(Grammar* grammar, const std::string& path)
{
    PathString name(path);
    const auto start = std::chrono::steady_clock::now();
    requireRc(GrammarWriteToFile(grammar, GRAMMAR_FILE_VERSION, name.string, true), "GrammarWriteToFile");
    return secondsSince(start);
}

// The written document read back: as many structures as the grammar it came from.
void checkReadsBack(const std::string& document, int32_t structures, Log* log)
{
    const std::string path = writeTemporaryFile("bench_grammar_write", document);
    {
        ReadGrammar again(path, log);
        require(again.structures() == structures, "the written document reads back whole");
    }
    unlink(path.c_str());
}

void printSpeed(const char* who, double seconds, uint64_t bytes)
{
    printf("  %-8s %8.1f ms  %7.1f MB/s\n", who, seconds * 1e3, static_cast<double>(bytes) / seconds / 1e6);
}

// ---- Memory ----

struct MemoryFigure {
    long peakKiB = -1;
    long startKiB = -1;
    long long outputBytes = -1;
    int reset = 0;
};

// Makes VmHWM start again from the present resident size; false where the kernel does not offer it.
bool resetPeak()
{
    FILE* file = fopen("/proc/self/clear_refs", "w");
    if (file == nullptr)
        return false;
    const bool written = fputs("5", file) >= 0;
    return fclose(file) == 0 && written;
}

// The child's side: reads the grammar, then writes it to the output file and prints the peak after the
// write, the resident size before it, the size written and whether the peak was reset.
int childWrite(const char* input, const char* output)
{
    CountingLog log;
    ReadGrammar read(input, log.log);
    // What the read freed goes back to the system, so that the write's own allocations show as new pages.
    malloc_trim(0);
    const bool reset = resetPeak();
    const long before = reset ? statusKiB("VmHWM") : statusKiB("VmRSS");
    writeToFile(read.grammar, output);
    printf("%ld %ld %lld %d\n", statusKiB("VmHWM"), before, fileSize(output), reset ? 1 : 0);
    return 0;
}

MemoryFigure measureInChild(const std::string& input, const std::string& output)
{
    MemoryFigure figure;
    const std::string text = runSelf({kChildSection, input, output});
    if (sscanf(text.c_str(), "%ld %ld %lld %d", &figure.peakKiB, &figure.startKiB, &figure.outputBytes,
               &figure.reset) != 4)
        figure = MemoryFigure();
    return figure;
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    if (argc == 4 && strcmp(argv[1], kChildSection) == 0) {
        const int status = childWrite(argv[2], argv[3]);
        TraceDestroy(nullptr);
        return status;
    }
    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("stream") && !wanted("file") && !wanted("memory")) {
        fprintf(stderr, "usage: bench_grammar_write [stream|file|memory]\n");
        return 2;
    }

    const std::string full = writeTemporaryFile("bench_grammar_write", benchGrammarText(kStructures));
    const std::string target = writeTemporaryFile("bench_grammar_write", "");
    printf("Grammar of %d structures x %d elements: %.1f MB (%s)\n", kStructures, kGrammarElements,
           fileSize(full) / 1e6, full.c_str());

    CountingLog log;
    uint64_t size = 0;
    {
        ReadGrammar read(full, log.log);
        require(read.structures() == kStructures, "every structure read");
        std::string document;
        writeToMemory(read.grammar, &size, &document);
        printf("Written: %.1f MB\n\n", static_cast<double>(size) / 1e6);
        checkReadsBack(document, kStructures, log.log);

        if (wanted("stream")) {
            std::vector<double> seconds;
            for (int run = 0; run < kRuns; run++)
                seconds.push_back(writeToMemory(read.grammar, &size));
            const double ours = median(seconds);
            const double lint = medianCommandSeconds({"xmllint", "--format", full}, kRuns);
            printf("Write onto a memory stream (GrammarWriteToStream), against xmllint --format\n");
            printSpeed("writer", ours, size);
            if (lint > 0) {
                printSpeed("xmllint", lint, static_cast<uint64_t>(fileSize(full)));
                printf("  ratio    %8.2f   (aim: at most 2)\n", ours / lint);
            } else {
                printf("  xmllint  did not run\n");
            }
        }
        if (wanted("file")) {
            std::vector<double> seconds;
            for (int run = 0; run < kRuns; run++)
                seconds.push_back(writeToFile(read.grammar, target));
            printf("\nWrite to a file (GrammarWriteToFile: replacement flushed, synced, renamed)\n");
            printSpeed("writer", median(seconds), static_cast<uint64_t>(fileSize(target)));
        }
    }
    if (wanted("memory")) {
        printf("\nResident memory a GrammarWriteToFile adds, each in a process of its own\n");
        const double bytesPerStructure = static_cast<double>(size) / kStructures;
        for (const double megabytes : {4.0, 8.0}) {
            const int structures = std::max(1, static_cast<int>(megabytes * 1e6 / bytesPerStructure + 0.5));
            const std::string input = writeTemporaryFile("bench_grammar_write", benchGrammarText(structures));
            const MemoryFigure figure = measureInChild(input, target);
            unlink(input.c_str());
            if (figure.peakKiB < 0) {
                printf("  the child failed\n");
                continue;
            }
            printf("  %4d structures, %4.1f MB written  %7ld KiB before, %7ld KiB peak: %6ld KiB added%s\n",
                   structures, static_cast<double>(figure.outputBytes) / 1e6, figure.startKiB, figure.peakKiB,
                   figure.peakKiB - figure.startKiB,
                   figure.reset ? "   (aim: at most 16384)" : "   (peak not reset: the read's counts too)");
        }
    }

    unlink(full.c_str());
    unlink(target.c_str());
    TraceDestroy(nullptr);
    return benchStatus("bench_grammar_write");
}
