// What every class of the script API shares: how a method reports an engine code, temporary strings and
// text results, byte units turned into bits, the placeholder attribute `dummy`, and proxies of
// reference-counted records, which hold one reference while they live.
%{
#include "c/bytearray.h"
#include "c/gio.h"
#include "c/byteview.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/strfactory.h"
#include "c/structuremapper.h"
#include "c/value.h"

// Python: a non-zero code becomes the pending exception, named after the engine operation that gave it;
// the wrapper raises it once the method body returns (a later failure replaces an earlier one). Lua scripts
// see only the preset result.
static inline RC apiReport(RC rc, const char* operation)
{
#ifdef SWIGPYTHON
    if (rc != RC_SUCCESS)
        PySetErrorFromCode(rc, operation);
#else
    (void)operation;
#endif
    return rc;
}

// A script's text as an engine string for the length of one call. A nil/None text reaches the engine as no
// string when the operation takes none (`optional`); otherwise StringCreateFromUtf8String refuses it.
// Local to each wrapper: the Lua and Python bodies differ, and one shared inline definition would be
// picked for both by the linker.
namespace {
class ApiText {
public:
    explicit ApiText(const char* utf8, bool optional = false)
    {
        if (utf8 == nullptr && optional)
            return;
        rc_ = apiReport(StringCreateFromUtf8String(&string_, nullptr, utf8), "StringCreateFromUtf8String");
    }
    ~ApiText() { RC_RELEASE(StringDestroy, string_); }
    ApiText(const ApiText&) = delete;
    ApiText& operator=(const ApiText&) = delete;

    bool ok() const { return rc_ == RC_SUCCESS; }
    TarnString* get() const { return string_; }
    // Hands the reference over to an operation that takes it.
    TarnString* release()
    {
        TarnString* string = string_;
        string_ = nullptr;
        return string;
    }

private:
    TarnString* string_ = nullptr;
    RC rc_ = RC_SUCCESS;
};
} // namespace

// The UTF-8 form of an engine string the record keeps, for the wrapper to copy; NULL when there is none.
// With `reportMissing` a missing string is still handed to StringQueryUTF8String, whose refusal Python
// raises.
static const char* apiTextOf(const TarnString* string, bool reportMissing = false)
{
    if (string == nullptr && !reportMissing)
        return nullptr;
    const char* text = nullptr;
    if (apiReport(StringQueryUTF8String(string, &text), "StringQueryUTF8String") != RC_SUCCESS)
        return nullptr;
    return text;
}

// The text a query answers about the record, as a text result (see apiTextOf); NULL after a reported
// failure of the query.
template <typename Record, typename Queried>
static const char* apiQueryText(Record* record, RC (*query)(Queried*, TarnString**), const char* operation,
                                bool reportMissing = false)
{
    TarnString* text = nullptr;
    if (apiReport(query(record, &text), operation) != RC_SUCCESS)
        return nullptr;
    return apiTextOf(text, reportMissing);
}

// A setter given the script's text as a temporary string (see ApiText for `optional`).
template <typename Record, typename Setter>
static void apiSetText(Record* record, Setter set, const char* text, const char* operation, bool optional = false)
{
    ApiText string(text, optional);
    if (string.ok())
        apiReport(set(record, string.get()), operation);
}

// Scripts give positions and lengths in bytes where the engine keeps bits: a count whose bits do not fit a
// signed 64-bit number is refused (code 2) before anything is done with it.
static inline RC apiBytesToBits(int64_t bytes, int64_t* bits)
{
    if (bytes > INT64_MAX / 8 || bytes < INT64_MIN / 8)
        return RC_OUT_OF_RANGE;
    *bits = bytes * 8;
    return RC_SUCCESS;
}

// ---- Files a method reads or writes ----

// Modes of a method's file: an existing file read; a new one written that replaces the target once complete.
enum { kApiReadFile = GIO_OPEN_READ, kApiWriteFile = GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE };

// A stream of the file back end opened on the path; NULL after a reported failure. A stream opened for
// writing replaces the file at the path only when it is closed complete.
static GioStream* apiOpenFile(const char* path, uint32_t mode)
{
    GioStream* stream = nullptr;
    if (apiReport(GioCreateFile(&stream), "GioCreateFile") != RC_SUCCESS)
        return nullptr;
    if (apiReport(GioOpenFile(stream, mode, path), "GioOpenFile") != RC_SUCCESS) {
        RC_RELEASE(GioDestroy, stream);
        return nullptr;
    }
    return stream;
}

// Ends a method's stream. After a failed write the replacement file is dropped, so the target stays as it
// was; a commit that fails at the close is the method's failure (the stream is then closed, and a second
// release frees it).
static void apiCloseFile(GioStream* stream, RC written)
{
    if (written != RC_SUCCESS)
        GioDiscard(stream);
    if (apiReport(GioDestroy(stream), "GioDestroy") != RC_SUCCESS)
        RC_RELEASE(GioDestroy, stream);
}

// ---- Proxies of reference-counted records ----

static const char* const kScriptReference = "Reference in script object";

// The classes whose proxies hold a reference on their record: how to take one and how to drop it.
template <typename T, RC (*Retain)(T**, T*)> static RC retainRecord(void* record)
{
    T* held = nullptr;
    return Retain(&held, static_cast<T*>(record));
}
template <typename T, RC (*Destroy)(T*)> static RC releaseRecord(void* record)
{
    return Destroy(static_cast<T*>(record));
}
static RC retainStructure(void* record)
{
    Structure* held = nullptr;
    return StructureCreateReference(&held, static_cast<Structure*>(record), kScriptReference, nullptr);
}
static RC releaseStructure(void* record)
{
    return StructureDestroy(static_cast<Structure*>(record), nullptr);
}
static RC retainGrammar(void* record)
{
    Grammar* held = nullptr;
    return GrammarCreateReference(&held, static_cast<Grammar*>(record), kScriptReference, nullptr);
}
static RC releaseGrammar(void* record)
{
    return GrammarDestroy(static_cast<Grammar*>(record), nullptr);
}
// A result's proxy holds the result and its container: the tree the result stands in, and the memory its
// record lives in, stay whatever the script lets go of. A container already released takes no new holder.
static RC retainResult(void* record)
{
    Result* result = static_cast<Result*>(record);
    Results* container = nullptr;
    Results* held = nullptr;
    RC rc = ResultQueryResults(result, &container);
    if (rc == RC_SUCCESS)
        rc = ResultsRetain(&held, container);
    if (rc != RC_SUCCESS)
        return rc;
    Result* own = nullptr;
    rc = ResultRetain(&own, result);
    if (rc != RC_SUCCESS)
        RC_RELEASE(ResultsDestroy, held);
    return rc;
}
// The result goes first: a cut one is recycled into its container, which must still be there.
static RC releaseResult(void* record)
{
    Result* result = static_cast<Result*>(record);
    Results* container = nullptr;
    RC rc = ResultQueryResults(result, &container);
    if (rc != RC_SUCCESS)
        return rc;
    rc = ResultDestroy(result);
    const RC dropped = ResultsDestroy(container);
    return rc != RC_SUCCESS ? rc : dropped;
}

// Lets go of what a collected object held; on a thread a script started, later (see PyDeferRelease).
static void apiDrop(void* record, RC (*release)(void* record))
{
#ifdef SWIGPYTHON
    if (PyDeferRelease(record, release))
        return;
#endif
    if (release(record) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "script object", "apiDrop");
}

static const struct {
    swig_type_info** type;
    RC (*retain)(void* record);
    RC (*release)(void* record);
} kCountedClasses[] = {
    {&SWIGTYPE_p_Grammar, retainGrammar, releaseGrammar},
    {&SWIGTYPE_p_GrammarManager, retainRecord<GrammarManager, GrammarManagerCreateReference>,
     releaseRecord<GrammarManager, GrammarManagerDestroy>},
    {&SWIGTYPE_p_Structure, retainStructure, releaseStructure},
    {&SWIGTYPE_p_Element, retainRecord<StructureElement, StructureElementCreateReference>,
     releaseRecord<StructureElement, StructureElementDestroy>},
    {&SWIGTYPE_p_Mask, retainRecord<Mask, MaskCreateReference>, releaseRecord<Mask, MaskDestroy>},
    {&SWIGTYPE_p_Value, retainRecord<Value, ValueCreateReference>, releaseRecord<Value, ValueDestroy>},
    {&SWIGTYPE_p_ByteArray, retainRecord<ByteArray, ByteArrayRetain>, releaseRecord<ByteArray, ByteArrayDestroy>},
    {&SWIGTYPE_p_ByteView, retainRecord<ByteView, ByteViewRetain>, releaseRecord<ByteView, ByteViewDestroy>},
    {&SWIGTYPE_p_TarnString, retainRecord<TarnString, StringRetain>, releaseRecord<TarnString, StringDestroy>},
    {&SWIGTYPE_p_StringFactory, retainRecord<StringFactory, StringFactoryRetain>,
     releaseRecord<StringFactory, StringFactoryDestroy>},
    {&SWIGTYPE_p_Log, retainRecord<Log, LogRetain>, releaseRecord<Log, LogDestroy>},
    {&SWIGTYPE_p_LogSrc, retainRecord<LogSrc, LogSrcRetain>, releaseRecord<LogSrc, LogSrcDestroy>},
    {&SWIGTYPE_p_LogDest, retainRecord<LogDest, LogDestRetain>, releaseRecord<LogDest, LogDestDestroy>},
    {&SWIGTYPE_p_Results, retainRecord<Results, ResultsRetain>, releaseRecord<Results, ResultsDestroy>},
    {&SWIGTYPE_p_Result, retainResult, releaseResult},
};

// Whether proxies of the type hold a reference on their record.
static bool apiCounted(swig_type_info* type)
{
    for (const auto& counted : kCountedClasses) {
        if (*counted.type == type)
            return true;
    }
    return false;
}

// Takes the reference a proxy of the type holds; false for types whose proxies borrow (mapper, module
// handles) and for a failed retain.
static bool apiRetain(swig_type_info* type, void* record)
{
    if (record == nullptr)
        return false;
    for (const auto& counted : kCountedClasses) {
        if (*counted.type == type)
            return counted.retain(record) == RC_SUCCESS;
    }
    return false;
}

// Drops the reference a proxy held (its class's destructor), or one apiRetain took where no proxy came to
// hold it.
static void apiRelease(swig_type_info* type, void* record)
{
    if (record == nullptr)
        return;
    for (const auto& counted : kCountedClasses) {
        if (*counted.type == type)
            apiDrop(record, counted.release);
    }
}
%}

// A method's engine code raised in Python: the body left the exception pending. Threads a script started
// are refused everything but letting go of what they hold.
#ifdef SWIGPYTHON
%exception %{
    if (strncmp("$symname", "delete_", 7) != 0 && PyRefuseScriptThread())
        SWIG_fail;
    $action
    if (PyErr_Occurred() != nullptr)
        SWIG_fail;
%}
#endif

// A record a method hands out: a constructor's own new record, or a further reference for any other
// proxy of a reference-counted class (see apiRetain); its collection releases it through the class's
// destructor.
#ifdef SWIGLUA
%define API_RECORD_RESULT(Class)
%typemap(out) Class* %{ apiPushRecord(L, $1, $descriptor(Class*), $owner); SWIG_arg++; %}
%enddef
#else
%define API_RECORD_RESULT(Class)
%typemap(out) Class* %{ $result = apiNewRecord($1, $descriptor(Class*), $owner); %}
%enddef
#endif

// The placeholder attribute of every class: reads 0; a write is checked as an int and otherwise ignored.
%define API_DUMMY(Class)
%extend Class {
    int dummy;
}
%{
static int Class##_dummy_get(Class*) { return 0; }
static void Class##_dummy_set(Class*, int) {}
%}
%enddef

// Engine handles that scripts can only hand back where they came from: types of their own, converting to
// no class.
%{
struct ScriptStructureHandle;
typedef Structure* HSTRUCTURE;
struct ScriptParsingResultsHandle;
%}
typedef struct ScriptStructureHandle* HSTRUCTURE;
typedef struct ScriptParsingResultsHandle* HPARSINGRESULTS;
