// Reading grammar files: a generated grammar of 2,000 structures of 50 elements each (every kind, masks,
// fixed values, descriptions, comments, scripts, nested structures, structures extending others; about
// 8 MB) read from a file, beside xmllint on the same file in the same run:
//   validated  a new manager reads the file with schema validation (GrammarManagerCreate +
//              GrammarManagerReadGrammarFile), against `xmllint --noout --schema` with the same schema
//              (aim: at most 3x). Both compile the schema on each run.
//   plain      a grammar without manager reads it without validation (GrammarReadFromFile), against
//              `xmllint --noout`.
//   memory     peak resident memory of a validated read of 1,000 and of 2,000 structures, each in a process
//              of its own started afresh, so that none of this program's memory counts; aim: linear, the
//              growth of the second about twice the first's.
// Times are the median of five runs. Messages the reader logs are counted: a valid document
// gives none. Without arguments all three run; `bench_grammar_read plain` runs one.
#include "bench/grammar_bench.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace grammar_bench;

const int kStructures = 2000;
const int kRuns = 5;

// ---- Reading ----

int32_t structureCount(Grammar* grammar)
{
    int32_t count = 0;
    requireRc(GrammarQueryNodeCount(grammar, &count), "GrammarQueryNodeCount");
    return count;
}

// A new manager reads and validates the file; answers the structures read.
int32_t readValidated(const std::string& path, Log* log)
{
    PathString name(path);
    GrammarManager* manager = nullptr;
    requireRc(GrammarManagerCreate(&manager), "GrammarManagerCreate");
    Grammar* grammar = nullptr;
    char version[GRAMMAR_VERSION_SIZE];
    requireRc(GrammarManagerReadGrammarFile(manager, version, name.string, log, &grammar),
              "GrammarManagerReadGrammarFile");
    const int32_t count = structureCount(grammar);
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    requireRc(GrammarManagerDestroy(manager), "GrammarManagerDestroy");
    return count;
}

// A grammar without manager reads the file without validation; answers the structures read.
int32_t readPlain(const std::string& path, Log* log)
{
    PathString name(path);
    Grammar* grammar = nullptr;
    requireRc(GrammarCreate(&grammar, nullptr, true, "bench", nullptr), "GrammarCreate");
    requireRc(GrammarReadFromFile(grammar, nullptr, name.string, log), "GrammarReadFromFile");
    const int32_t count = structureCount(grammar);
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return count;
}

template <typename Read> double medianSeconds(Read read, int32_t* structures)
{
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; run++) {
        const auto start = std::chrono::steady_clock::now();
        *structures = read();
        seconds.push_back(secondsSince(start));
    }
    return median(seconds);
}

void printPair(const char* what, double ours, const char* reference, double theirs, const char* aim)
{
    printf("%s\n", what);
    printf("  reader   %8.1f ms\n", ours * 1e3);
    if (theirs > 0)
        printf("  %-8s %8.1f ms\n  ratio    %8.2f%s\n", reference, theirs * 1e3, ours / theirs, aim);
    else
        printf("  %-8s did not run\n", reference);
}

// ---- Memory ----

struct MemoryFigure {
    long peakKiB = -1;
    long startKiB = -1;
    int32_t structures = -1;
};

const char kChildSection[] = "child-read";

// The child's side: a process of its own (started afresh, not forked, so that none of this program's memory
// counts), which reads the file through a manager and prints its peak.
int childRead(const char* path)
{
    const long before = statusKiB("VmHWM");
    CountingLog log;
    const int32_t structures = readValidated(path, log.log);
    printf("%ld %ld %d\n", statusKiB("VmHWM"), before, structures);
    return 0;
}

MemoryFigure measureInChild(const std::string& path)
{
    MemoryFigure figure;
    const std::string output = runSelf({kChildSection, path});
    if (sscanf(output.c_str(), "%ld %ld %d", &figure.peakKiB, &figure.startKiB, &figure.structures) != 3)
        figure = MemoryFigure();
    return figure;
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    if (argc == 3 && strcmp(argv[1], kChildSection) == 0) {
        const int status = childRead(argv[2]);
        TraceDestroy(nullptr);
        return status;
    }
    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("validated") && !wanted("plain") && !wanted("memory")) {
        fprintf(stderr, "usage: bench_grammar_read [validated|plain|memory]\n");
        return 2;
    }

    const std::string full = writeTemporaryFile("bench_grammar_read", benchGrammarText(kStructures));
    const std::string half = writeTemporaryFile("bench_grammar_read", benchGrammarText(kStructures / 2));
    printf("Grammar of %d structures x %d elements: %.1f MB (%s)\n\n", kStructures, kGrammarElements,
           fileSize(full) / 1e6, full.c_str());

    int32_t structures = 0;
    CountingLog log;
    if (wanted("validated")) {
        const double validated = medianSeconds([&] { return readValidated(full, log.log); }, &structures);
        require(structures == kStructures, "every structure read (validated)");
        const double lintSchema =
            medianCommandSeconds({"xmllint", "--noout", "--schema", GRAMMAR_SCHEMA_PATH, full}, kRuns);
        printPair("Validated read (GrammarManagerReadGrammarFile)", validated, "xmllint", lintSchema,
                  "   (aim: at most 3)");
    }
    if (wanted("plain")) {
        const double plain = medianSeconds([&] { return readPlain(full, log.log); }, &structures);
        require(structures == kStructures, "every structure read (plain)");
        const double lint = medianCommandSeconds({"xmllint", "--noout", full}, kRuns);
        printPair("\nRead without manager (GrammarReadFromFile, no validation)", plain, "xmllint", lint, "");
    }
    if (wanted("memory")) {
        const MemoryFigure small = measureInChild(half);
        const MemoryFigure large = measureInChild(full);
        printf("\nPeak resident memory of a validated read, each in a process of its own\n");
        for (const MemoryFigure& figure : {small, large})
            printf("  %5d structures  %8ld KiB peak (%ld KiB before the read)\n", figure.structures,
                   figure.peakKiB, figure.startKiB);
        const long smallGrown = small.peakKiB - small.startKiB;
        const long largeGrown = large.peakKiB - large.startKiB;
        if (small.structures > 0 && large.structures > 0 && smallGrown > 0)
            printf("  ratio of the growth  %5.2f   (aim: near 2, linear)\n",
                   static_cast<double>(largeGrown) / static_cast<double>(smallGrown));
    }

    unlink(full.c_str());
    unlink(half.c_str());
    TraceDestroy(nullptr);
    return benchStatus("bench_grammar_read");
}
