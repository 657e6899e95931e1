// What an element's name costs per result in the mapper's messages: one number element named with 16 bytes
// (the reference) and one named with 4 MB, each repeated over 200 bytes, mapped with a log that takes every
// severity (the step messages are made and held back for the run) and with one that takes errors only (none
// is delivered). Prints microseconds per result for both names and both logs, and the messages' own cost
// per result: every severity minus errors only, for each name. Messages quote at most 256 bytes of a name
// and a message the log drops is not formatted, so the huge name's message cost should be near the short
// one's; what the huge name costs apart from messages (the results' lookup by name) shows in the
// errors-only row.
// Measured on the shared build machine, microseconds per result with the 4 MB name: messages' cost 13,354
// (every severity 14,351, errors only 997) before names were cut and dropped messages skipped; about 0
// (870 and 912) after. The 16-byte name: about 1 before and after.
#include "bench/mapping_bench.h"

#include "c/log.h"

#include <stdio.h>

#include <string>

namespace {

using namespace mapping_bench;

const int kBytes = 200;

RC createDestination(void** handle, void* parameter)
{
    *handle = parameter;
    return RC_SUCCESS;
}

RC discard(void*, const LOG_POS*, const char*, const char*, int32_t, int32_t, bool)
{
    return RC_SUCCESS;
}

// Microseconds per element result of a whole mapping, best of three.
double microsecondsPerResult(Grammar* grammar, ByteArray* array, uint32_t mask)
{
    static const LOGDEST_FUNCTIONS functions = {createDestination, nullptr, discard, nullptr,
                                                nullptr,           nullptr, nullptr, nullptr};
    double best = 0;
    for (int round = 0; round < 3; round++) {
        Log* log = nullptr;
        LogSrc* source = nullptr;
        LogDest* destination = nullptr;
        requireRc(LogCreate(&log), "LogCreate");
        requireRc(LogSrcCreate(&source), "LogSrcCreate");
        requireRc(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr), "LogDestCreate");
        requireRc(LogAttachSrc(log, source), "LogAttachSrc");
        requireRc(LogAttachDest(log, destination), "LogAttachDest");
        requireRc(LogSetSeverityMask(log, mask), "LogSetSeverityMask");
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "ResultsCreate");
        StructureMapper* mapper = nullptr;
        requireRc(StructureMapperCreate(&mapper, 1, grammar, array, source), "StructureMapperCreate");
        bool failed = false;
        const auto started = std::chrono::steady_clock::now();
        requireRc(StructureMapperProcessFile(mapper, results, &failed, nullptr), "StructureMapperProcessFile");
        const double seconds = secondsSince(started);
        requireRc(StructureMapperDestroy(mapper), "StructureMapperDestroy");
        requireRc(ResultsDestroy(results), "ResultsDestroy");
        requireRc(LogSrcDestroy(source), "LogSrcDestroy");
        requireRc(LogDestDestroy(destination), "LogDestDestroy");
        requireRc(LogDestroy(log), "LogDestroy");
        const double perResult = seconds * 1e6 / kBytes;
        if (round == 0 || perResult < best)
            best = perResult;
    }
    return best;
}

Grammar* grammarNamed(const std::string& name)
{
    return grammarOf(grammarDocument("<structure name=\"S\" length=\"remaining\"><number name=\"" + name +
                                     "\" type=\"integer\" length=\"1\" repeatmax=\"-1\"/></structure>"));
}

} // namespace

int main()
{
    bytes_bench::silenceTrace();
    ByteArray* array = nullptr;
    requireRc(ByteArrayCreate(&array), "ByteArrayCreate");
    const std::string bytes(kBytes, '\x01');
    requireRc(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), "ByteArrayInsertBytes");
    Grammar* shortNamed = grammarNamed(std::string(16, 's'));
    Grammar* hugeNamed = grammarNamed(std::string(4 * 1024 * 1024, 'h'));
    const struct {
        const char* what;
        uint32_t mask;
    } logs[] = {
        {"every severity", LOG_MASK_ALL_SEVERITIES},
        {"errors only", (1u << (SEVERITY_FATAL - 1)) | (1u << (SEVERITY_ERROR - 1))},
    };
    printf("%-16s %14s %14s\n", "log takes", "16 B name us", "4 MB name us");
    double perName[2][2] = {};
    for (int i = 0; i < 2; i++) {
        perName[i][0] = microsecondsPerResult(shortNamed, array, logs[i].mask);
        perName[i][1] = microsecondsPerResult(hugeNamed, array, logs[i].mask);
        printf("%-16s %14.2f %14.2f\n", logs[i].what, perName[i][0], perName[i][1]);
    }
    printf("%-16s %14.2f %14.2f\n", "messages' cost", perName[0][0] - perName[1][0],
           perName[0][1] - perName[1][1]);
    releaseGrammar(shortNamed);
    releaseGrammar(hugeNamed);
    requireRc(ByteArrayDestroy(array), "ByteArrayDestroy");
    TraceDestroy(nullptr);
    return 0;
}
