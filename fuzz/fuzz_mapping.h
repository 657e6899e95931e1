// What the mapping fuzz targets share: a quiet log that still looks at every message, a grammar read from
// text, and one whole mapping of a grammar over bytes whose results are exported as text and XML.
#ifndef PLENWOOD_FUZZ_MAPPING_H
#define PLENWOOD_FUZZ_MAPPING_H

#include "c/bytearray.h"
#include "c/gio.h"
#include "c/log.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/structurereader.h"
#include "c/twgrammar.h"

#include "fuzz_trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace fuzz_mapping {

inline void require(RC rc, const char* what)
{
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "fuzz mapping: %s failed (%d)\n", what, static_cast<int>(rc));
        abort();
    }
}

// Each message is looked at, so that a badly formatted text shows under the sanitizers.
inline RC createDestination(void** handle, void*)
{
    *handle = nullptr;
    return RC_SUCCESS;
}

inline RC writeMessage(void*, const LOG_POS*, const char* tag, const char* text, int32_t, int32_t, bool)
{
    static volatile size_t lengths;
    lengths = lengths + strlen(tag != nullptr ? tag : "") + strlen(text != nullptr ? text : "");
    return RC_SUCCESS;
}

// A log with one source, every severity passing; released with release().
struct QuietLog {
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;

    QuietLog()
    {
        static const LOGDEST_FUNCTIONS functions = {createDestination, nullptr, writeMessage, nullptr,
                                                    nullptr,           nullptr, nullptr,      nullptr};
        require(LogCreate(&log), "LogCreate");
        require(LogSrcCreate(&source), "LogSrcCreate");
        require(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr),
                "LogDestCreateWithFunctions");
        require(LogAttachSrc(log, source), "LogAttachSrc");
        require(LogAttachDest(log, destination), "LogAttachDest");
        require(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), "LogSetSeverityMask");
    }
    ~QuietLog()
    {
        require(LogSrcDestroy(source), "LogSrcDestroy");
        require(LogDestDestroy(destination), "LogDestDestroy");
        require(LogDestroy(log), "LogDestroy");
    }
};

// A grammar read from the document, of the manager when one is given (which validates it) and logging to
// the log when one is given; NULL when the reader refuses it.
inline Grammar* readGrammar(const char* document, size_t size, GrammarManager* manager = nullptr,
                            Log* log = nullptr)
{
    Grammar* grammar = nullptr;
    require(GrammarCreate(&grammar, manager, true, "fuzz", nullptr), "GrammarCreate");
    GioStream* stream = nullptr;
    require(GioCreateMemory(&stream), "GioCreateMemory");
    require(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    require(GioWrite(stream, document, size), "GioWrite");
    require(GioSeek(stream, 0, GIO_SEEK_SET), "GioSeek");
    char version[GRAMMAR_VERSION_SIZE] = "";
    const RC rc = GrammarReadFromStream(grammar, version, stream, "fuzz.xml", log);
    require(GioDestroy(stream), "GioDestroy");
    if (rc != RC_SUCCESS) {
        require(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
        return nullptr;
    }
    return grammar;
}

inline void exportResults(Results* results, RESULTS_EXPORT_FORMAT format)
{
    GioStream* stream = nullptr;
    require(GioCreateMemory(&stream), "GioCreateMemory");
    require(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    ResultsExportToFile(results, stream, format);
    require(GioDestroy(stream), "GioDestroy");
}

// Maps the grammar over the bytes with a log, exports the results both ways, and dumps them as text.
const uint64_t kFuzzMemoryBudget = 4 * 1024 * 1024;

inline void mapAndExport(Grammar* grammar, const uint8_t* bytes, size_t size, bool dump)
{
    ByteArray* array = nullptr;
    require(ByteArrayCreate(&array), "ByteArrayCreate");
    if (size > 0)
        require(ByteArrayInsertBytes(array, 0, bytes, size), "ByteArrayInsertBytes");
    QuietLog log;
    StructureMapper* mapper = nullptr;
    require(StructureMapperCreate(&mapper, 1, grammar, array, log.source), "StructureMapperCreate");
    // A small file may yield a million results under the default result budget (offsets that point into each
    // other map every path): a host's memory budget keeps a run, and its exports, within the time limit
    // under the sanitizers, and the budget's stop is exercised too.
    require(StructureMapperSetMemoryBudget(mapper, kFuzzMemoryBudget), "StructureMapperSetMemoryBudget");
    Results* results = nullptr;
    require(ResultsCreate(&results), "ResultsCreate");
    bool failed = false;
    StructureMapperProcessFile(mapper, results, &failed, nullptr);
    exportResults(results, EXPORT_RESULTS_FORMAT_TEXT);
    exportResults(results, EXPORT_RESULTS_FORMAT_XML);
    if (dump) {
        GioStream* stream = nullptr;
        require(GioCreateMemory(&stream), "GioCreateMemory");
        require(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
        StructureMapperDumpFile(mapper, stream);
        require(GioDestroy(stream), "GioDestroy");
    }
    require(ResultsDestroy(results), "ResultsDestroy");
    require(StructureMapperDestroy(mapper), "StructureMapperDestroy");
    require(ByteArrayDestroy(array), "ByteArrayDestroy");
}

} // namespace fuzz_mapping

#endif
