#include "c/grammarmgr.h"

#include "c/array.h"
#include "c/error.h"
#include "c/fileutil.h"
#include "c/grammarschema.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/sortedcollection.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/xmlutil.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <limits.h>
#include <stdarg.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>

ENGINE_SOURCE("c/grammarmgr");

namespace {
// A lookup whose read failed: the file as it was then, and the code the read gave.
struct FailedRead {
    FILE_STAMP stamp;
    RC rc;
};
} // namespace

struct _GrammarManager {
    uint32_t tag;
    std::atomic<uint32_t> handles;
    // Every handle holds a use as well as every grammar made with the manager, so that whoever drops the
    // last use frees the record, whatever the order.
    std::atomic<uint32_t> uses;
    // Set when the last handle went: nobody would release a grammar kept from then on.
    std::atomic<bool> closed;
    std::atomic<uint32_t> idCounter;
    TarnString* directory;
    xmlSchemaPtr schema;
    Log* log;
    FNGRAMMARLOOKUP lookup;
    void* lookupContext;
    GrowArray<Grammar*> grammars; // one reference each, in registration order
    SortedCollection* byPath;     // canonical path (owned) -> grammar (held through the array)
    // Canonical UTF-8 path -> the failed read of that file, kept until the file changes: a broken grammar
    // that many lookups name is read and parsed once, not at every lookup.
    std::map<std::string, FailedRead, std::less<>> failedReads;
};


static int comparePaths(const void* searchKey, const void* entryKey, int previousResult)
{
    (void)previousResult;
    return StringCompareUTF8Bytes(static_cast<const TarnString*>(searchKey),
                                  static_cast<const TarnString*>(entryKey));
}

static RC destroyPathKey(void* key, SORTED_ENTRY* entry)
{
    (void)entry;
    RC_TRY(StringDestroy(static_cast<TarnString*>(key)));
    return RC_SUCCESS;
}

static RC releaseRegistered(Grammar* grammar)
{
    return GrammarDestroy(grammar, nullptr);
}

// The grammars went with the last handle, which came before the last use. The record goes whole: a member
// that cannot be released is left behind and its code returned.
static RC freeRecord(GrammarManager* manager)
{
    FirstFailure failures;
    if (manager->byPath != nullptr)
        failures.keep(SortedCollectionDestroy(manager->byPath));
    if (manager->schema != nullptr)
        xmlSchemaFree(manager->schema);
    if (manager->log != nullptr)
        failures.keep(LogDestroy(manager->log));
    StringReplaceHeld(&manager->directory, nullptr);
    manager->tag = RecordTag("FRED");
    manager->~_GrammarManager();
    MemFree(manager);
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

static RC dropUse(GrammarManager* manager)
{
    if (manager->uses.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return RC_SUCCESS;
    RC_TRY(freeRecord(manager));
    return RC_SUCCESS;
}

// The last handle's work: the manager lets go of every grammar it keeps, for good. The array is taken out
// first, so that the grammars' own releases find nothing left to change.
static RC releaseGrammars(GrammarManager* manager)
{
    FirstFailure failures;
    failures.keep(SortedCollectionClear(manager->byPath));
    GrowArray<Grammar*> held;
    held.swap(manager->grammars);
    for (Grammar* grammar : held)
        failures.keep(GrammarDestroy(grammar, manager));
    return failures.result();
}

RC GrammarManagerCreate(GrammarManager** manager)
{
    RC_REQUIRE(manager != nullptr);
    void* memory = MemAllocZero(sizeof(GrammarManager));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    GrammarManager* created = new (memory) GrammarManager();
    created->tag = RecordTag("GRMA");
    created->handles.store(1, std::memory_order_relaxed);
    created->uses.store(1, std::memory_order_relaxed);
    const RC rc = SortedCollectionCreate(&created->byPath, comparePaths, destroyPathKey, nullptr);
    if (rc != RC_SUCCESS) {
        freeRecord(created);
        return RC_FAIL(rc);
    }
    *manager = created;
    return RC_SUCCESS;
}

RC GrammarManagerCreateReference(GrammarManager** out, GrammarManager* manager)
{
    RC_REQUIRE(out != nullptr && manager != nullptr);
    manager->uses.fetch_add(1, std::memory_order_relaxed);
    manager->handles.fetch_add(1, std::memory_order_relaxed);
    *out = manager;
    return RC_SUCCESS;
}

RC GrammarManagerDestroy(GrammarManager* manager)
{
    RC_REQUIRE(manager != nullptr);
    FirstFailure failures;
    // A handle taken after the manager closed does not open it again: it closes once.
    if (manager->handles.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        !manager->closed.exchange(true, std::memory_order_acq_rel))
        failures.keep(releaseGrammars(manager));
    failures.keep(dropUse(manager));
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

RC GrammarManagerCreateInternalReference(GrammarManager** out, GrammarManager* manager)
{
    RC_REQUIRE(out != nullptr && manager != nullptr);
    manager->uses.fetch_add(1, std::memory_order_relaxed);
    *out = manager;
    return RC_SUCCESS;
}

RC GrammarManagerDestroyInternalReference(GrammarManager* manager)
{
    RC_REQUIRE(manager != nullptr);
    RC_TRY(dropUse(manager));
    return RC_SUCCESS;
}

RC GrammarManagerSetDirectory(GrammarManager* manager, const TarnString* directory)
{
    RC_REQUIRE(manager != nullptr);
    if (StringIsEmpty(directory)) {
        StringReplaceHeld(&manager->directory, nullptr);
        return RC_SUCCESS;
    }
    RC_TRY(StringHoldCopy(&manager->directory, directory));
    return RC_SUCCESS;
}

RC GrammarManagerSetLog(GrammarManager* manager, Log* log)
{
    RC_REQUIRE(manager != nullptr);
    Log* kept = nullptr;
    if (log != nullptr)
        RC_TRY(LogRetain(&kept, log));
    Log* old = manager->log;
    manager->log = kept;
    RC_RELEASE(LogDestroy, old);
    return RC_SUCCESS;
}

RC GrammarManagerSetLookupCallback(GrammarManager* manager, FNGRAMMARLOOKUP callback, void* context)
{
    RC_REQUIRE(manager != nullptr);
    manager->lookup = callback;
    manager->lookupContext = context;
    return RC_SUCCESS;
}

// The folder joined with the name when that exists, else NULL.
static RC tryJoined(const TarnString* folder, const TarnString* name, TarnString** resolved)
{
    TarnString* joined = nullptr;
    RC_TRY(StringCreateCopy(&joined, folder));
    StringHolder holder(joined);
    RC_TRY(PathAppendComponent(joined, name));
    bool exists = false;
    RC_TRY(FileQueryExists(joined, &exists));
    if (exists)
        *resolved = holder.release();
    return RC_SUCCESS;
}

// The file a grammar file name stands for (a new string), NULL when none exists. A bare name is looked up
// only beside the referring file or in the manager's folder, never in the process's current folder.
static RC resolveFileName(GrammarManager* manager, const TarnString* fileName,
                          const TarnString* referringPath, TarnString** resolved)
{
    *resolved = nullptr;
    TarnString* folder = nullptr;
    RC_TRY(PathSplit(&folder, nullptr, fileName));
    const bool hasFolder = !StringIsEmpty(folder);
    RC_RELEASE(StringDestroy, folder);
    if (hasFolder) {
        bool exists = false;
        RC_TRY(FileQueryExists(fileName, &exists));
        if (exists) {
            RC_TRY(StringCreateCopy(resolved, fileName));
            return RC_SUCCESS;
        }
        // An absolute name stands for one file only.
        if (StringStartsWithCString(fileName, "/"))
            return RC_SUCCESS;
    }
    if (!StringIsEmpty(referringPath)) {
        TarnString* referringFolder = nullptr;
        RC_TRY(PathSplit(&referringFolder, nullptr, referringPath));
        StringHolder holder(referringFolder);
        // A referring file named without a folder lies in the current one.
        if (StringIsEmpty(referringFolder))
            RC_TRY(StringSetUTF8String(referringFolder, "./", 2));
        RC_TRY(tryJoined(referringFolder, fileName, resolved));
        if (*resolved != nullptr)
            return RC_SUCCESS;
    }
    if (!StringIsEmpty(manager->directory))
        RC_TRY(tryJoined(manager->directory, fileName, resolved));
    return RC_SUCCESS;
}

// The grammar cached under that canonical path, NULL when none is.
static RC findCached(GrammarManager* manager, const TarnString* canonical, Grammar** grammar)
{
    void* value = nullptr;
    bool found = false;
    RC_TRY(SortedCollectionFind(manager->byPath, canonical, &value, nullptr, &found));
    *grammar = found ? static_cast<Grammar*>(value) : nullptr;
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByFileName(GrammarManager* manager, const TarnString* fileName,
                                        const TarnString* referringPath, Grammar** grammar)
{
    RC_REQUIRE(manager != nullptr && fileName != nullptr && grammar != nullptr);
    *grammar = nullptr;
    // A closed manager would keep nothing it read, and nobody would hold what it lent.
    if (manager->closed.load(std::memory_order_acquire) || StringIsEmpty(fileName))
        return RC_SUCCESS;
    TarnString* resolved = nullptr;
    RC_TRY(resolveFileName(manager, fileName, referringPath, &resolved));
    if (resolved == nullptr)
        return RC_SUCCESS;
    StringHolder resolvedHolder(resolved);
    TarnString* canonical = nullptr;
    RC_TRY(FileQueryCanonicalPath(resolved, &canonical));
    StringHolder canonicalHolder(canonical);
    Grammar* cached = nullptr;
    RC_TRY(findCached(manager, canonical, &cached));
    if (cached == nullptr) {
        const char* key = StringGetUTF8String(canonical);
        RC_REQUIRE(key != nullptr);
        FILE_STAMP stamp = {};
        const bool stamped = FileQueryStamp(canonical, &stamp) == RC_SUCCESS;
        const auto failed = manager->failedReads.find(key);
        if (failed != manager->failedReads.end()) {
            if (stamped && FileStampEqual(&failed->second.stamp, &stamp)) {
                TraceMessageInfo(nullptr, kEngineSource, __LINE__,
                                 "Grammar file '%s' unchanged since its read failed", key);
                return RC_FAIL(failed->second.rc);
            }
            manager->failedReads.erase(failed);
        }
        Grammar* read = nullptr;
        const RC rc = GrammarManagerReadGrammarFile(manager, nullptr, resolved, manager->log, &read);
        if (rc != RC_SUCCESS) {
            // The stamp taken before the read: a file written while it was read is read again next time.
            if (stamped) {
                try {
                    manager->failedReads[key] = FailedRead{stamp, rc};
                } catch (const std::bad_alloc&) {
                    // Not kept: the next lookup reads the file again.
                }
            }
            return RC_FAIL(rc);
        }
        // The manager's reference keeps it; this one goes.
        ScopedRef<Grammar, releaseRegistered> readHolder(read);
        RC_TRY(findCached(manager, canonical, &cached));
        if (cached != read)
            cached = nullptr;
    }
    *grammar = cached;
    return RC_SUCCESS;
}

// The first registered grammar whose attribute equals the text, else the one the lookup callback names.
static RC queryByAttribute(GrammarManager* manager, const TarnString* text, bool byUti, Grammar** grammar)
{
    *grammar = nullptr;
    if (manager->closed.load(std::memory_order_acquire) || StringIsEmpty(text))
        return RC_SUCCESS;
    for (Grammar* candidate : manager->grammars) {
        TarnString* value = nullptr;
        RC_TRY(byUti ? GrammarQueryUTI(candidate, &value) : GrammarQueryFileExtension(candidate, &value));
        if (!StringIsEmpty(value) && StringCompareExact(value, text) == 0) {
            *grammar = candidate;
            return RC_SUCCESS;
        }
    }
    if (manager->lookup == nullptr)
        return RC_SUCCESS;
    TarnString* fileName = nullptr;
    RC_TRY(
        manager->lookup(manager->lookupContext, byUti ? text : nullptr, byUti ? nullptr : text, &fileName));
    if (fileName == nullptr)
        return RC_SUCCESS;
    StringHolder holder(fileName);
    RC_TRY(GrammarManagerQueryGrammarByFileName(manager, fileName, nullptr, grammar));
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByUTI(GrammarManager* manager, const TarnString* uti, Grammar** grammar)
{
    RC_REQUIRE(manager != nullptr && uti != nullptr && grammar != nullptr);
    RC_TRY(queryByAttribute(manager, uti, true, grammar));
    return RC_SUCCESS;
}

RC GrammarManagerQueryGrammarByFileExtension(GrammarManager* manager, const TarnString* fileExtension,
                                             Grammar** grammar)
{
    RC_REQUIRE(manager != nullptr && fileExtension != nullptr && grammar != nullptr);
    RC_TRY(queryByAttribute(manager, fileExtension, false, grammar));
    return RC_SUCCESS;
}

// Reads the file into the grammar and registers it under the file's canonical path.
static RC readAndRegister(GrammarManager* manager, Grammar* read, char* version, const TarnString* path,
                          Log* log)
{
    RC_TRY(GrammarReadFromFile(read, version, path, log));
    TarnString* canonical = nullptr;
    RC_TRY(FileQueryCanonicalPath(path, &canonical));
    StringHolder held(canonical);
    RC_TRY(GrammarManagerRegisterGrammar(manager, canonical, read));
    return RC_SUCCESS;
}

RC GrammarManagerReadGrammarFile(GrammarManager* manager, char* version, const TarnString* path, Log* log,
                                 Grammar** grammar)
{
    RC_REQUIRE(manager != nullptr && path != nullptr && grammar != nullptr);
    Grammar* read = nullptr;
    RC_TRY(GrammarCreate(&read, manager, false, "Grammar Manager - read file", manager));
    const RC rc = readAndRegister(manager, read, version, path, log);
    if (rc != RC_SUCCESS) {
        // A half-read grammar must not answer lookups, nor live on in the manager.
        if (GrammarManagerUnregisterGrammar(manager, read) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "grammar", "GrammarManagerUnregisterGrammar");
        if (GrammarDestroy(read, manager) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "grammar", "GrammarDestroy");
        return RC_FAIL(rc);
    }
    *grammar = read;
    return RC_SUCCESS;
}

// The key a path is cached under: its canonical form when the file exists, else a copy as given.
static RC createCacheKey(const TarnString* path, TarnString** key)
{
    bool exists = false;
    RC_TRY(FileQueryExists(path, &exists));
    if (exists)
        RC_TRY(FileQueryCanonicalPath(path, key));
    else
        RC_TRY(StringCreateCopy(key, path));
    return RC_SUCCESS;
}

RC GrammarManagerRegisterGrammar(GrammarManager* manager, const TarnString* path, Grammar* grammar)
{
    RC_REQUIRE(manager != nullptr && grammar != nullptr);
    uint32_t lastId = 0;
    RC_TRY(GrammarQueryIdCounter(grammar, &lastId));
    RC_TRY(GrammarManagerRaiseIdCounter(manager, lastId));
    if (manager->closed.load(std::memory_order_acquire))
        return RC_SUCCESS;

    TarnString* key = nullptr;
    if (!StringIsEmpty(path))
        RC_TRY(createCacheKey(path, &key));
    StringHolder keyHolder(key);
    Grammar* held = nullptr;
    RC_TRY(GrammarCreateReference(&held, grammar, "Grammar Manager - Register", manager));
    ScopedRef<Grammar, releaseRegistered> heldHolder(held);
    // The new reference is taken first: dropping the old registration must not free the grammar.
    if (key != nullptr) {
        bool found = false;
        RC_TRY(SortedCollectionRemove(manager->byPath, key, nullptr, &found));
    }
    RC_TRY(GrammarManagerUnregisterGrammar(manager, grammar));
    RC_TRY(manager->grammars.append(grammar));
    if (key != nullptr) {
        const RC rc = SortedCollectionInsert(manager->byPath, key, grammar, nullptr);
        if (rc != RC_SUCCESS) {
            manager->grammars.removeAt(manager->grammars.count - 1);
            return RC_FAIL(rc);
        }
        keyHolder.release();
    }
    heldHolder.release();
    return RC_SUCCESS;
}

RC GrammarManagerUnregisterGrammar(GrammarManager* manager, Grammar* grammar)
{
    RC_REQUIRE(manager != nullptr && grammar != nullptr);
    bool found = false;
    RC_TRY(SortedCollectionRemoveValue(manager->byPath, grammar, nullptr, &found));
    GrowArray<Grammar*>& grammars = manager->grammars;
    for (uint32_t i = 0; i < grammars.count; i++) {
        if (grammars[i] == grammar) {
            RC_TRY(grammars.removeAt(i));
            RC_TRY(GrammarDestroy(grammar, manager));
            break;
        }
    }
    return RC_SUCCESS;
}

RC GrammarManagerCreateUniqueId(GrammarManager* manager, uint32_t* id)
{
    RC_REQUIRE(manager != nullptr && id != nullptr);
    uint32_t current = manager->idCounter.load(std::memory_order_relaxed);
    do {
        // A counter raised to the top by an id read from a file hands out no id twice.
        if (current == UINT32_MAX)
            return RC_FAIL(RC_OUT_OF_RANGE);
    } while (!manager->idCounter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    *id = current + 1;
    return RC_SUCCESS;
}

RC GrammarManagerRaiseIdCounter(GrammarManager* manager, uint32_t id)
{
    RC_REQUIRE(manager != nullptr);
    uint32_t current = manager->idCounter.load(std::memory_order_relaxed);
    while (current < id && !manager->idCounter.compare_exchange_weak(current, id, std::memory_order_relaxed))
        ;
    return RC_SUCCESS;
}

RC GrammarManagerQueryIdCounter(GrammarManager* manager, uint32_t* id)
{
    RC_REQUIRE(manager != nullptr && id != nullptr);
    *id = manager->idCounter.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}

// ---- The built-in schema ----

// libxml2's error level as a log severity.
static void traceSchemaMessage(void* context, const char* format, ...)
{
    (void)context;
    va_list arguments;
    va_start(arguments, format);
    TraceWrite(TraceQueryGlobal(), kEngineSource, __LINE__, TRACE_LEVEL_FATAL, format, arguments);
    va_end(arguments);
}

// Structured messages go to the manager's log when it has one, else to the trace like the plain ones.
static void logSchemaError(void* context, xmlErrorPtr error)
{
    if (error == nullptr)
        return;
    std::string text = error->message != nullptr ? error->message : "";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    LogSrc* source = static_cast<LogSrc*>(context);
    if (source == nullptr) {
        traceSchemaMessage(nullptr, "%s", text.c_str());
        return;
    }
    LogSrcMessage(source, 0, nullptr, "SCH", 2000, XmlSeverityFromLevel(error->level), "%s", text.c_str());
}

RC GrammarManagerCreateGrammarSchema(GrammarManager* manager, xmlSchemaPtr* schema)
{
    RC_REQUIRE(manager != nullptr && schema != nullptr);
    if (manager->schema != nullptr) {
        *schema = manager->schema;
        return RC_SUCCESS;
    }
    XmlUseTrace();
    // Declared before the context, so that the context is freed first.
    ScopedRef<LogSrc, LogSrcDestroy> sourceHolder;
    xmlSchemaParserCtxtPtr context =
        kGrammarSchemaSize <= INT_MAX
            ? xmlSchemaNewMemParserCtxt(kGrammarSchemaText, static_cast<int>(kGrammarSchemaSize))
            : nullptr;
    if (context == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating built-in grammar schema");
        return RC_FAIL(RC_READ_SCHEMA);
    }
    std::unique_ptr<xmlSchemaParserCtxt, void (*)(xmlSchemaParserCtxtPtr)> contextHolder(
        context, xmlSchemaFreeParserCtxt);
    LogSrc* source = nullptr;
    if (manager->log != nullptr) {
        RC_TRY(LogSrcCreate(&source));
        sourceHolder.reset(source);
        RC_TRY(LogAttachSrc(manager->log, source));
    }
    xmlSchemaSetParserErrors(context, traceSchemaMessage, traceSchemaMessage, source);
    xmlSchemaSetParserStructuredErrors(context, logSchemaError, source);
    xmlSchemaPtr parsed = xmlSchemaParse(context);
    if (parsed == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error parsing grammar schema file");
        return RC_FAIL(RC_XML_READ);
    }
    manager->schema = parsed;
    *schema = parsed;
    return RC_SUCCESS;
}
