// Maps a file with a grammar and writes the results to standard output:
//     plenwood-map GRAMMAR.xml FILE [text|xml]
// Messages of the grammar reader and the mapper go to standard error.
#include <c/bytearray.h>
#include <c/error.h>
#include <c/gio.h>
#include <c/grammarmgr.h>
#include <c/log.h>
#include <c/results.h>
#include <c/structuremapper.h>
#include <c/strutil.h>
#include <c/trace.h>
#include <c/twgrammar.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Third entry of the function table that main hands to LogDestCreateWithFunctions. It uses only
// the position's offset, the tag and the text, and prints one line per message, so a tag "T" at
// offset 16 gives "T 16: ...".
static RC toStderr(void*, const LOG_POS* position, const char* tag, const char* text, int32_t, int32_t, bool)
{
    fprintf(stderr, "%s %llu: %s\n", tag, static_cast<unsigned long long>(position->offset), text);
    return RC_SUCCESS;
}

// Turns an RC into one line on standard error and returns 1, so a caller can report a failure and
// set the exit status in one assignment.
static int fail(const char* what, const char* name, RC rc)
{
    // Starts as an empty string so that %s has something to print even if the query below leaves
    // it alone.
    const char* reason = "";
    ErrorQueryText(rc, &reason);
    fprintf(stderr, "plenwood-map: %s '%s': %s (%d)\n", what, name, reason, static_cast<int>(rc));
    return 1;
}

// Exit status: 2 for wrong usage, 1 when a step reports an error, otherwise 0.
int main(int argc, char** argv)
{
    // argv[3] is compared only when argc is 4, so it is never read when absent; with three
    // arguments the format falls back to text.
    if (argc < 3 || (argc == 4 && strcmp(argv[3], "text") != 0 && strcmp(argv[3], "xml") != 0) || argc > 4) {
        fprintf(stderr, "usage: plenwood-map GRAMMAR.xml FILE [text|xml]\n");
        return 2;
    }
    // Checked before any engine object exists, so this early return has nothing to release, and
    // errno still holds the reason.
    if (access(argv[1], R_OK) != 0) {
        fprintf(stderr, "plenwood-map: cannot open grammar '%s': %s\n", argv[1], strerror(errno));
        return 1;
    }
    // The engine's own diagnostic trace stays off; failures are reported below.
    const TraceSettings quiet = {nullptr, -1, nullptr, nullptr};
    TraceCreate(nullptr, &quiet);
    // One log for everything: warnings and errors to standard error.
    static const LOGDEST_FUNCTIONS stderrFunctions = {nullptr, nullptr, toStderr, nullptr,
                                                      nullptr, nullptr, nullptr,  nullptr};
    // Messages reach toStderr by two routes: the grammar reader is given the log itself, the
    // mapper only the source attached to it.
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
    LogCreate(&log);
    LogSrcCreate(&source);
    LogDestCreateWithFunctions(&destination, 0, &stderrFunctions, nullptr);
    LogAttachSrc(log, source);
    LogAttachDest(log, destination);
    // Bit n - 1 lets severity n through.
    LogSetSeverityMask(log, (1u << (SEVERITY_FATAL - 1)) | (1u << (SEVERITY_ERROR - 1)) |
                                (1u << (SEVERITY_WARNING - 1)));

    // Every pointer starts null and there is no early return from here on, so the release code at
    // the end can tell what was made.
    int status = 0;
    StringFactory* strings = nullptr;
    TarnString* grammarPath = nullptr;
    GrammarManager* manager = nullptr;
    Grammar* grammar = nullptr;
    ByteStorage* storage = nullptr;
    ByteArray* bytes = nullptr;
    StructureMapper* mapper = nullptr;
    Results* results = nullptr;
    GioStream* output = nullptr;
    RC rc = RC_SUCCESS;
    StringFactoryQueryDefault(&strings);
    StringCreateFromUtf8String(&grammarPath, strings, argv[1]);
    GrammarManagerCreate(&manager);
    // Each step runs only if the one before succeeded. After an unreadable grammar, for instance,
    // storage, bytes, mapper, results and output all stay null.
    if ((rc = GrammarManagerReadGrammarFile(manager, nullptr, grammarPath, log, &grammar)) != RC_SUCCESS) {
        status = fail("cannot read grammar", argv[1], rc);
    } else if ((rc = ByteStorageCreateFromPath(&storage, argv[2], 64u << 20)) != RC_SUCCESS) {
        status = fail("cannot open file", argv[2], rc);
    } else {
        ByteArrayCreate(&bytes);
        ByteArrayAppend(bytes, storage);
        StructureMapperCreate(&mapper, 0, grammar, bytes, source);
        ResultsCreate(&results);
        // Separate from rc: the mapper can return RC_SUCCESS and still set this. That case prints
        // a message but leaves status at 0, and the export below runs either way.
        bool failed = false;
        if ((rc = StructureMapperProcessFile(mapper, results, &failed, nullptr)) != RC_SUCCESS)
            status = fail("cannot map file", argv[2], rc);
        else if (failed)
            fprintf(stderr, "plenwood-map: the grammar's start structure does not match '%s'\n", argv[2]);
        // The export goes to a memory stream, copied to standard output once complete.
        const bool xml = argc == 4 && strcmp(argv[3], "xml") == 0;
        // Filled in by the memory stream and not freed here, so the bytes are written out before
        // output is destroyed.
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        GioCreateMemory(&output);
        GioOpen(output, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr);
        // The data is queried only after a successful export, so a failed one puts nothing on
        // standard output.
        if ((rc = ResultsExportToFile(results, output,
                                      xml ? EXPORT_RESULTS_FORMAT_XML : EXPORT_RESULTS_FORMAT_TEXT)) !=
                RC_SUCCESS ||
            (rc = GioMemoryQueryData(output, &data, &size)) != RC_SUCCESS)
            status = fail("cannot export the results of", argv[2], rc);
        else
            fwrite(data, 1, size, stdout);
    }
    // Releases only what was made: a null record is a caller's error to the engine.
    if (output)
        GioDestroy(output);
    if (results)
        ResultsDestroy(results);
    if (mapper)
        StructureMapperDestroy(mapper);
    if (bytes)
        ByteArrayDestroy(bytes);
    if (storage)
        ByteStorageDestroy(storage);
    if (grammar)
        GrammarDestroy(grammar, nullptr);
    // From here on no null checks: these were created before the first step that can branch away.
    GrammarManagerDestroy(manager);
    StringDestroy(grammarPath);
    LogSrcDestroy(source);
    LogDestDestroy(destination);
    LogDestroy(log);
    TraceDestroy(nullptr);
    return status;
}
