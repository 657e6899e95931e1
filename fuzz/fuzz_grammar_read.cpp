// Grammar documents read from memory: the first byte chooses a grammar with a manager (validated against
// the built-in schema) or without one, the rest is the document. Whatever the read answers, every parent
// chain of the grammar must end; after a successful read no two structures or elements share an id. At the
// end every record is released (LeakSanitizer).
#include "tests/c/grammar_read_checks.h"

#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/structurereader.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void fail(const char* what, RC rc)
{
    fprintf(stderr, "grammar read: %s (%d)\n", what, static_cast<int>(rc));
    abort();
}

void require(RC rc, const char* what)
{
    if (rc != RC_SUCCESS)
        fail(what, rc);
}

// Each message is looked at, so that a text the reader formatted badly shows under the sanitizers.
RC createDestination(void** handle, void*)
{
    *handle = nullptr;
    return RC_SUCCESS;
}

RC writeMessage(void*, const LOG_POS*, const char* tag, const char* text, int32_t, int32_t, bool)
{
    static volatile size_t lengths;
    lengths = lengths + strlen(tag != nullptr ? tag : "") + strlen(text != nullptr ? text : "");
    return RC_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // GRAMMAR_READ_DEBUG=<file> traces the engine into the file, for replaying an input.
    static const char* debugTrace = getenv("GRAMMAR_READ_DEBUG");
    static const bool traced = [] {
        const TraceSettings settings = {debugTrace, debugTrace != nullptr ? 9 : -1, nullptr, nullptr};
        return TraceCreate(nullptr, &settings) == RC_SUCCESS;
    }();
    (void)traced;
    if (size == 0)
        return 0;
    const bool withManager = (data[0] & 1) != 0;
    data++;
    size--;

    static const LOGDEST_FUNCTIONS functions = {createDestination, nullptr, writeMessage, nullptr,
                                                nullptr,           nullptr, nullptr,      nullptr};
    Log* log = nullptr;
    LogDest* destination = nullptr;
    require(LogCreate(&log), "LogCreate");
    require(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr), "LogDestCreateWithFunctions");
    require(LogAttachDest(log, destination), "LogAttachDest");
    require(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), "LogSetSeverityMask");

    GrammarManager* manager = nullptr;
    if (withManager)
        require(GrammarManagerCreate(&manager), "GrammarManagerCreate");
    Grammar* grammar = nullptr;
    require(GrammarCreate(&grammar, manager, true, "fuzz", nullptr), "GrammarCreate");

    GioStream* stream = nullptr;
    require(GioCreateMemory(&stream), "GioCreateMemory");
    require(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    require(GioWrite(stream, data, size), "GioWrite");
    require(GioSeek(stream, 0, GIO_SEEK_SET), "GioSeek");

    char version[GRAMMAR_VERSION_SIZE];
    memset(version, 'x', sizeof version);
    const RC rc = GrammarReadFromStream(grammar, version, stream, "fuzz.grammar", log);
    if (rc == RC_SUCCESS && memchr(version, '\0', sizeof version) == nullptr)
        fail("version not terminated", rc);

    const std::string loop = grammar_read::parentLoop(grammar);
    if (!loop.empty())
        fail(loop.c_str(), rc);
    if (rc == RC_SUCCESS) {
        const std::string shared = grammar_read::sharedId(grammar);
        if (!shared.empty())
            fail(shared.c_str(), rc);
    }

    require(GioDestroy(stream), "GioDestroy");
    require(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    if (manager != nullptr)
        require(GrammarManagerDestroy(manager), "GrammarManagerDestroy");
    require(LogDestDestroy(destination), "LogDestDestroy");
    require(LogDestroy(log), "LogDestroy");
    return 0;
}
