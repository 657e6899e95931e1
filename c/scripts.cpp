/*
 * Keeps scripts and lists of scripts as reference-counted records and carries a script to and from
 * the "script" element of grammar files. The setters of a script's texts, language, type and id
 * store the new value first, drop compiled code where it no longer fits, and end in announce(),
 * which calls the change callback and then stamps time and revision. Reading goes through these
 * same setters, so a callback already in place hears of values while the script is half read and
 * can stop the reading by failing. Writing takes the fields directly and announces nothing.
 */
#include "c/holders.h"
#include "c/scripts.h"

#include "c/array.h"
#include "c/error.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twxmlwriter.h"
#include "c/xmlutil.h"

#include <libxml/xmlreader.h>

#include <string.h>
#include <time.h>

ENGINE_SOURCE("c/scripts");

struct _Script {
    RecordHeader header;
    uint32_t id;
    TarnString* name;
    SCRIPT_LANGUAGE language;
    TarnString* source;
    TarnString* description;
    SCRIPT_TYPE type;
    // An engine's own object, opaque here. It goes together with releaseCode: dropCode() clears
    // both, and code kept without a release function is forgotten, not released.
    void* code;
    FNSCRIPT_RELEASE_CODE releaseCode;
    int64_t modified;  // seconds since 1970
    uint64_t revision; // one more with every change, which seconds cannot tell apart
    FNSCRIPTCHANGE callback;
    void* context;
    // Set by announce() and not cleared by any setter, so it says that something was set, not that
    // the script differs from a saved state.
    bool changed;
};

struct _ScriptList {
    RecordHeader header;
    SCRIPT_TYPE type;
    // The same script may stand in the list more than once; each entry then has a reference of its
    // own to give back.
    GrowArray<Script*> scripts; // a reference each
};


static int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Called before new code is stored, whenever source or type is set anew, and at teardown. A
// release that fails is only reported, so the caller's change still goes through.
static void dropCode(Script* script)
{
    // Both fields are emptied before the release function runs, so the script no longer points at
    // code that is being released, and a second drop finds nothing to do.
    void* code = script->code;
    FNSCRIPT_RELEASE_CODE release = script->releaseCode;
    script->code = nullptr;
    script->releaseCode = nullptr;
    if (code != nullptr && release != nullptr && release(code) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "compiled code", "release");
}

RC ScriptCreate(Script** script)
{
    RC_REQUIRE(script != nullptr);
    Script* created = RecordCreate<Script>(RecordTag("SCRP"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->language = SCRIPT_LANGUAGE_LUA;
    created->modified = now();
    created->revision = 1;
    // A script starts with an empty string rather than none as its source, so ScriptQuerySource on
    // a new script gives a string to read.
    const RC rc = StringCreate(&created->source, nullptr);
    if (rc != RC_SUCCESS) {
        // Nobody else has seen the record and it holds no strings or code yet, so it is freed
        // directly instead of going through teardown().
        RecordFree(created);
        return RC_FAIL(rc);
    }
    *script = created;
    return RC_SUCCESS;
}

RC ScriptCreateCopy(Script** script, const Script* source)
{
    RC_REQUIRE(script != nullptr && source != nullptr);
    Script* created = nullptr;
    RC_TRY(ScriptCreate(&created));
    // The holder destroys the half-filled copy if a setter below fails; the caller's pointer is
    // written only at the end and so stays as it was on failure.
    ScriptHolder copy(created);
    // Each setter announces on the copy, which has no callback yet. The copy therefore reports
    // itself as modified and has a revision of its own: with a description, a name and a source
    // that isn't empty, five changes take it from 1 to 6, whatever the other script's revision is.
    RC_TRY(ScriptSetDescription(created, source->description));
    RC_TRY(ScriptSetLanguage(created, source->language));
    RC_TRY(ScriptSetName(created, source->name));
    RC_TRY(ScriptSetSource(created, source->source));
    RC_TRY(ScriptSetType(created, source->type));
    *script = copy.release();
    return RC_SUCCESS;
}

RC ScriptCreateReference(Script** out, Script* script)
{
    RC_REQUIRE(out != nullptr && script != nullptr);
    // Both pointers now name the same script, so a change through one shows through the other, and
    // each needs its own ScriptDestroy.
    RecordRetain(script);
    *out = script;
    return RC_SUCCESS;
}

static RC teardown(Script* script)
{
    // Code goes first, through its release function; the strings follow, and the record itself
    // goes last since all of them are reached through it.
    dropCode(script);
    StringReplaceHeld(&script->name, nullptr);
    StringReplaceHeld(&script->source, nullptr);
    StringReplaceHeld(&script->description, nullptr);
    script->header.tag = RecordTag("FRED");
    RecordFree(script);
    return RC_SUCCESS;
}

RC ScriptDestroy(Script* script)
{
    RC_REQUIRE(script != nullptr);
    // teardown() runs only when the last reference goes; with other holders left, the strings and
    // the code stay as they are.
    RC_TRY(RecordRelease(script, [script] { return teardown(script); }));
    return RC_SUCCESS;
}

RC ScriptDestroyArrayItem(Script* script)
{
    RC_TRY(ScriptDestroy(script));
    return RC_SUCCESS;
}

// Tells the callback of a stored change; the time is stamped only when it agrees.
static RC announce(Script* script)
{
    // Set before the callback is asked: a callback that fails leaves the new value stored and the
    // script marked as changed, but time and revision as they were.
    script->changed = true;
    if (script->callback != nullptr) {
        // While it runs, the callback can query the new value, but still sees the old time and
        // revision.
        const RC rc = script->callback(script->context, script);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    script->modified = now();
    script->revision++;
    return RC_SUCCESS;
}

// Replaces a text by a copy of the new one; an equal text (or none for none) changes nothing.
static RC setText(Script* script, TarnString** slot, const TarnString* text, bool dropsCode)
{
    // The second test keeps no text and an empty text apart even where StringCompare calls them
    // equal, so setting "" over NULL counts as a change.
    if (StringCompare(*slot, text) == 0 && (*slot == nullptr) == (text == nullptr))
        return RC_SUCCESS;
    // The copy is made before the old text is let go, so a failure to make it leaves the script as
    // it was, with its code and without an announcement.
    TarnString* copy = nullptr;
    if (text != nullptr)
        RC_TRY(StringCreateCopy(&copy, text));
    StringReplaceHeld(slot, copy);
    // Code compiled from the old source must be gone before the callback hears of the change, or
    // the callback could still find it in the script.
    if (dropsCode)
        dropCode(script);
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetName(Script* script, const TarnString* name)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->name, name, false));
    return RC_SUCCESS;
}

RC ScriptSetDescription(Script* script, const TarnString* description)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->description, description, false));
    return RC_SUCCESS;
}

RC ScriptSetSource(Script* script, const TarnString* source)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->source, source, true));
    return RC_SUCCESS;
}

RC ScriptSetLanguage(Script* script, SCRIPT_LANGUAGE language)
{
    RC_REQUIRE(script != nullptr);
    script->language = language;
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetType(Script* script, SCRIPT_TYPE type)
{
    RC_REQUIRE(script != nullptr);
    script->type = type;
    // Dropped even when the type is the same as before, and ahead of the announcement, so the
    // callback finds no code made for the earlier type.
    dropCode(script);
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetId(Script* script, uint32_t id)
{
    RC_REQUIRE(script != nullptr);
    // Unlike the texts, an id is not compared with the present one: setting it again calls the
    // callback and raises the revision once more.
    script->id = id;
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetChangeCallback(Script* script, FNSCRIPTCHANGE callback, void* context)
{
    RC_REQUIRE(script != nullptr);
    script->callback = callback;
    script->context = context;
    return RC_SUCCESS;
}

// Keeping code is caching, not a change of the script: nothing is announced, and time, revision
// and the modified flag stay.
RC ScriptSetCompiledCode(Script* script, void* code, FNSCRIPT_RELEASE_CODE release)
{
    RC_REQUIRE(script != nullptr);
    // The old code is released before the new pointer is stored, so the caller hands over an
    // object other than the one already held.
    dropCode(script);
    // With no new code, the release function passed along is ignored and the script simply ends up
    // without code.
    if (code != nullptr) {
        script->code = code;
        script->releaseCode = release;
    }
    return RC_SUCCESS;
}

RC ScriptQueryId(const Script* script, uint32_t* id)
{
    RC_REQUIRE(script != nullptr && id != nullptr);
    *id = script->id;
    return RC_SUCCESS;
}

// The string stays the script's own. Setting a different name lets go of it, so a caller that
// needs it past such a change must take a copy first.
RC ScriptQueryName(const Script* script, TarnString** name)
{
    RC_REQUIRE(script != nullptr && name != nullptr);
    *name = script->name;
    return RC_SUCCESS;
}

RC ScriptQueryDescription(const Script* script, TarnString** description)
{
    RC_REQUIRE(script != nullptr && description != nullptr);
    *description = script->description;
    return RC_SUCCESS;
}

RC ScriptQueryLanguage(const Script* script, SCRIPT_LANGUAGE* language)
{
    RC_REQUIRE(script != nullptr && language != nullptr);
    *language = script->language;
    return RC_SUCCESS;
}

RC ScriptQuerySource(const Script* script, TarnString** source)
{
    RC_REQUIRE(script != nullptr && source != nullptr);
    *source = script->source;
    return RC_SUCCESS;
}

RC ScriptQueryType(const Script* script, SCRIPT_TYPE* type)
{
    RC_REQUIRE(script != nullptr && type != nullptr);
    *type = script->type;
    return RC_SUCCESS;
}

RC ScriptQueryModificationTime(const Script* script, int64_t* time)
{
    RC_REQUIRE(script != nullptr && time != nullptr);
    *time = script->modified;
    return RC_SUCCESS;
}

RC ScriptQueryRevision(const Script* script, uint64_t* revision)
{
    RC_REQUIRE(script != nullptr && revision != nullptr);
    *revision = script->revision;
    return RC_SUCCESS;
}

// The code still belongs to the script: a new source, a type being set or other compiled code
// releases it. NULL means that it has to be compiled.
RC ScriptQueryCompiledCode(const Script* script, void** code)
{
    RC_REQUIRE(script != nullptr && code != nullptr);
    *code = script->code;
    return RC_SUCCESS;
}

RC ScriptQueryModified(const Script* script, bool* modified)
{
    RC_REQUIRE(script != nullptr && modified != nullptr);
    *modified = script->changed;
    return RC_SUCCESS;
}

// The context is handed out only to a caller that names the callback in place. For another
// callback the result is NULL with RC_SUCCESS, so one user of the callback slot does not take
// another's context for its own.
RC ScriptQueryChangeContext(const Script* script, FNSCRIPTCHANGE callback, void** context)
{
    RC_REQUIRE(script != nullptr && context != nullptr);
    *context = script->callback == callback ? script->context : nullptr;
    return RC_SUCCESS;
}

// Compares instead of subtracting, as a difference of unsigned values wraps: 1 against 3 gives -1
// here, where 1 - 3 would be 4294967294.
static int signOf(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Id, compiled code, callback, time and revision play no part, so a script and its copy compare as
// equal. A missing script against a new one comes out as -1: neither has a description, and
// language 0 stands against 1 for Lua.
int ScriptCompare(const Script* a, const Script* b)
{
    if (a == b)
        return 0;
    if (const int c =
            StringCompare(a != nullptr ? a->description : nullptr, b != nullptr ? b->description : nullptr))
        return c;
    if (const int c = signOf(a != nullptr ? static_cast<uint32_t>(a->language) : 0u,
                             b != nullptr ? static_cast<uint32_t>(b->language) : 0u))
        return c;
    if (const int c = StringCompare(a != nullptr ? a->name : nullptr, b != nullptr ? b->name : nullptr))
        return c;
    if (const int c = StringCompare(a != nullptr ? a->source : nullptr, b != nullptr ? b->source : nullptr))
        return c;
    return signOf(a != nullptr ? static_cast<uint32_t>(a->type) : 0u,
                  b != nullptr ? static_cast<uint32_t>(b->type) : 0u);
}

// Both the writer and languageFromText() use these texts, so changing one changes what is written
// and also which existing files are understood.
const char* ScriptLanguageName(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python";
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return "BinaryTemplate";
    default:
        return "unknown";
    }
}

const char* ScriptTypeName(SCRIPT_TYPE type)
{
    // In the order of the enum, which starts at 1: type 4 takes entry 3, "ProcessResults". A new
    // type needs its name at the matching place and a new upper bound in the check below.
    static const char* const kNames[] = {"Generic", "Grammar",  "File",     "ProcessResults",
                                         "Element", "DataType", "Selection"};
    if (type < SCRIPT_TYPE_GENERIC || type > SCRIPT_TYPE_SELECTION)
        return nullptr;
    return kNames[type - 1];
}

// ---- The "script" element of grammar files ----

static SCRIPT_LANGUAGE languageFromText(const char* text)
{
    // The spelling must match exactly, case included: "Lua" is found, while "lua" or a missing
    // attribute gives SCRIPT_LANGUAGE_UNKNOWN.
    if (text != nullptr)
        for (const SCRIPT_LANGUAGE language :
             {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON, SCRIPT_LANGUAGE_BINARY_TEMPLATE})
            if (strcmp(text, ScriptLanguageName(language)) == 0)
                return language;
    return SCRIPT_LANGUAGE_UNKNOWN;
}

static SCRIPT_TYPE typeFromText(const char* text)
{
    // The loop stays within the types that have a name, so strcmp never gets NULL. A missing or
    // unfamiliar text falls back to the generic type instead of failing the read.
    if (text != nullptr)
        for (uint32_t type = SCRIPT_TYPE_GENERIC; type <= SCRIPT_TYPE_SELECTION; type++)
            if (strcmp(text, ScriptTypeName(static_cast<SCRIPT_TYPE>(type))) == 0)
                return static_cast<SCRIPT_TYPE>(type);
    return SCRIPT_TYPE_GENERIC;
}

namespace {
// An attribute's text as libxml2 hands it out, freed at the end of the scope; NULL when absent.
class AttributeText {
public:
    AttributeText(xmlTextReaderPtr reader, const char* name)
        : text_(xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name)))
    {
    }
    ~AttributeText()
    {
        if (text_ != nullptr)
            xmlFree(text_);
    }
    // Not copyable, since two objects with the same pointer would both free it.
    AttributeText(const AttributeText&) = delete;
    AttributeText& operator=(const AttributeText&) = delete;
    const char* get() const { return reinterpret_cast<const char*>(text_); }

private:
    xmlChar* text_;
};

// One text of the element, joined from the pieces the reader hands out one by one: text, CDATA sections and
// the blanks between them, with comments in between left out.
class TextPieces {
public:
    RC add(const xmlChar* piece)
    {
        if (piece == nullptr)
            return RC_SUCCESS;
        const size_t length = strlen(reinterpret_cast<const char*>(piece));
        // The buffer takes 32-bit lengths, so a longer piece is refused before the cast could cut
        // it short. Inserting at the end keeps the pieces in document order.
        if (length > UINT32_MAX || bytes_.insertAt(bytes_.count, reinterpret_cast<const char*>(piece),
                                                   static_cast<uint32_t>(length)) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        return RC_SUCCESS;
    }
    void clear() { bytes_.clear(); }
    // True for an empty buffer as well.
    bool blank() const
    {
        for (uint32_t i = 0; i < bytes_.count; i++)
            if (!TextIsCSpace(static_cast<unsigned char>(bytes_.data[i])))
                return false;
        return true;
    }
    // A new engine string of the text; the caller releases it.
    RC toString(TarnString** string)
    {
        // The terminator is there only for the conversion and is taken off again whether or not
        // that succeeds, so more pieces can follow: "ab" goes from 2 bytes to 3 and back to 2.
        if (bytes_.append('\0') != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        const RC rc = StringCreateFromUtf8String(string, nullptr, bytes_.data);
        bytes_.count--;
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        return RC_SUCCESS;
    }

private:
    GrowArray<char> bytes_;
};

// The child of "script" being read.
enum ScriptChild {
    CHILD_NONE,
    CHILD_SOURCE,
    CHILD_DESCRIPTION,
    CHILD_OTHER, // skipped with everything inside
};
} // namespace

static bool isCharacterData(int nodeType)
{
    return nodeType == XML_READER_TYPE_TEXT || nodeType == XML_READER_TYPE_CDATA ||
           nodeType == XML_READER_TYPE_WHITESPACE || nodeType == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// Looks at the local name only, so an element with a namespace prefix matches too.
static bool nameIs(xmlTextReaderPtr reader, const char* name)
{
    const xmlChar* local = xmlTextReaderConstLocalName(reader);
    return local != nullptr && strcmp(reinterpret_cast<const char*>(local), name) == 0;
}

// Must run while the reader still stands on the start tag, as the attributes are out of reach once
// it has moved on.
static RC readScriptAttributes(Script* script, xmlTextReaderPtr reader)
{
    const AttributeText name(reader, "name");
    // Without the attribute the script keeps the name it had; language, type and id, in contrast,
    // are set to their fallback values.
    if (name.get() != nullptr) {
        TarnString* made = nullptr;
        RC_TRY(StringCreateFromUtf8String(&made, nullptr, name.get()));
        const StringHolder text(made);
        RC_TRY(ScriptSetName(script, text.get()));
    }
    const AttributeText language(reader, "language");
    RC_TRY(ScriptSetLanguage(script, languageFromText(language.get())));
    const AttributeText type(reader, "type");
    RC_TRY(ScriptSetType(script, typeFromText(type.get())));
    // Ids are positive; a negative one ("unlimited" among them) is no id, and the grammar gives one.
    const AttributeText id(reader, "id");
    const int32_t value = id.get() != nullptr ? XmlParseInteger32(id.get()) : 0;
    RC_TRY(ScriptSetId(script, value > 0 ? static_cast<uint32_t>(value) : 0u));
    return RC_SUCCESS;
}

static RC setSourceFrom(Script* script, TextPieces* text)
{
    TarnString* made = nullptr;
    RC_TRY(text->toString(&made));
    const StringHolder source(made);
    RC_TRY(ScriptSetSource(script, source.get()));
    return RC_SUCCESS;
}

// The end of a "source" or "description" child, which for an empty element is its start tag.
static RC endChild(Script* script, ScriptChild child, TextPieces* text, bool* sourceSeen)
{
    if (child == CHILD_SOURCE) {
        // With several "source" children the last one wins, as each replaces the source before it.
        RC_TRY(setSourceFrom(script, text));
        *sourceSeen = true;
    } else if (child == CHILD_DESCRIPTION) {
        TarnString* made = nullptr;
        RC_TRY(text->toString(&made));
        const StringHolder description(made);
        RC_TRY(ScriptSetDescription(script, description.get()));
    }
    // Text of a child that is neither source nor description was not gathered; clearing here
    // leaves the buffer empty for the next child in every case.
    text->clear();
    return RC_SUCCESS;
}

static RC startChild(Script* script, xmlTextReaderPtr reader, ScriptChild* child)
{
    *child = nameIs(reader, "source")        ? CHILD_SOURCE
             : nameIs(reader, "description") ? CHILD_DESCRIPTION
                                             : CHILD_OTHER;
    if (*child == CHILD_SOURCE) {
        // The language of "source" replaces the one read from "script"; without the attribute it
        // becomes SCRIPT_LANGUAGE_UNKNOWN. ScriptWriteToXmlWriter puts the language here and not
        // on "script".
        const AttributeText language(reader, "language");
        RC_TRY(ScriptSetLanguage(script, languageFromText(language.get())));
    }
    return RC_SUCCESS;
}

RC ScriptReadFromXmlReader(Script* script, xmlTextReaderPtr reader, const char* encoding, LogSrc* log)
{
    // libxml2 hands out UTF-8 whatever the document declares, so the encoding has nothing left to decode.
    (void)encoding;
    (void)log;
    RC_REQUIRE(script != nullptr && reader != nullptr);
    XmlUseTrace();
    RC_REQUIRE(xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && nameIs(reader, "script"));
    // Everything below is told apart by its distance from this depth. In
    // <script><source>x</source></script> with "script" at depth 0, the tags of "source" come at
    // 1, the text x at 2, and the end tag at 0 ends the loop.
    const int depth = xmlTextReaderDepth(reader);
    RC_REQUIRE(depth >= 0);
    RC_TRY(readScriptAttributes(script, reader));

    TextPieces direct; // legacy scripts hold their source directly inside "script"
    TextPieces childText;
    ScriptChild child = CHILD_NONE;
    bool sourceSeen = false;
    // An empty element has no end tag: its start tag is all there is.
    bool ended = xmlTextReaderIsEmptyElement(reader) == 1;
    while (!ended) {
        const int read = xmlTextReaderRead(reader);
        if (read < 0)
            return RC_FAIL(RC_XML_READ);
        if (read == 0)
            break; // the document ended
        const int type = xmlTextReaderNodeType(reader);
        const int at = xmlTextReaderDepth(reader);
        // Back at the level of "script" means its end tag. The loop stops without reading further,
        // which leaves the reader where the caller expects it.
        if (at <= depth) {
            ended = true;
        } else if (at == depth + 1) {
            if (type == XML_READER_TYPE_ELEMENT) {
                RC_TRY(startChild(script, reader, &child));
                childText.clear();
                // No end tag will follow for this child, so it is finished at once; otherwise the
                // text after it would be handled with the child still open.
                if (xmlTextReaderIsEmptyElement(reader) == 1) {
                    RC_TRY(endChild(script, child, &childText, &sourceSeen));
                    child = CHILD_NONE;
                    direct.clear(); // a legacy source is the text after the last child
                }
            } else if (type == XML_READER_TYPE_END_ELEMENT) {
                RC_TRY(endChild(script, child, &childText, &sourceSeen));
                child = CHILD_NONE;
                direct.clear();
            } else if (isCharacterData(type)) {
                // Text at this level lies between the children or, in a legacy script, is the
                // source itself; which of the two is settled only after the loop.
                RC_TRY(direct.add(xmlTextReaderConstValue(reader)));
            }
        } else if (at == depth + 2 && (child == CHILD_SOURCE || child == CHILD_DESCRIPTION) &&
                   isCharacterData(type)) {
            // Only text directly inside the child counts; text in elements nested deeper there is
            // passed over.
            RC_TRY(childText.add(xmlTextReaderConstValue(reader)));
        }
    }
    // Runs for a script without any source as well, which then gets an empty one in place of what
    // it held before. <script>return 1</script> gives "return 1", while a line break after a lone
    // description gives "".
    if (!sourceSeen) {
        // Only blanks around other children are layout, not a source.
        if (direct.blank())
            direct.clear();
        RC_TRY(setSourceFrom(script, &direct));
    }
    return RC_SUCCESS;
}

RC ScriptWriteToXmlWriter(Script* script, XmlWriter* writer)
{
    RC_REQUIRE(script != nullptr && writer != nullptr);
    RC_TRY(XmlWriterStartElement(writer, "script"));
    // A script without a name is written as "unnamed" and comes back with that as its real name.
    if (script->name != nullptr)
        RC_TRY(XmlWriterWriteAttributeString(writer, "name", script->name));
    else
        RC_TRY(XmlWriterWriteAttribute(writer, "name", "unnamed"));
    // A type outside 1..7 has no name and is left out; reading such an element gives
    // SCRIPT_TYPE_GENERIC.
    if (const char* type = ScriptTypeName(script->type))
        RC_TRY(XmlWriterWriteAttribute(writer, "type", type));
    // Id 0 stands for none and is left out; the reader turns the missing attribute into 0 again.
    if (script->id != 0)
        RC_TRY(XmlWriterWriteAttributeInt64(writer, "id", script->id));
    if (script->description != nullptr) {
        RC_TRY(XmlWriterStartElement(writer, "description"));
        RC_TRY(XmlWriterWriteString(writer, script->description));
        RC_TRY(XmlWriterEndElement(writer));
    }
    // Written even when the source is empty, since this element carries the language.
    RC_TRY(XmlWriterStartElement(writer, "source"));
    RC_TRY(XmlWriterWriteAttribute(writer, "language", ScriptLanguageName(script->language)));
    if (!StringIsEmpty(script->source))
        RC_TRY(XmlWriterWriteString(writer, script->source));
    RC_TRY(XmlWriterEndElement(writer));
    RC_TRY(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// ---- Lists ----

RC ScriptListCreate(ScriptList** list)
{
    RC_REQUIRE(list != nullptr);
    ScriptList* created = RecordCreate<ScriptList>(RecordTag("SCRL"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *list = created;
    return RC_SUCCESS;
}

static RC teardownList(ScriptList* list)
{
    FirstFailure failures;
    // Goes from the last entry to the first, taking each off the list before its reference is
    // dropped. A failure is noted and the loop goes on, so the remaining scripts and the list's
    // memory are still released.
    while (list->scripts.count > 0) {
        Script* script = list->scripts[list->scripts.count - 1];
        list->scripts.count--;
        failures.keep(ScriptDestroyArrayItem(script));
    }
    list->scripts.release();
    list->header.tag = RecordTag("FRED");
    RecordFree(list);
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

RC ScriptListDestroy(ScriptList* list)
{
    RC_REQUIRE(list != nullptr);
    RC_TRY(RecordRelease(list, [list] { return teardownList(list); }));
    return RC_SUCCESS;
}

RC ScriptListAddScript(ScriptList* list, Script* script)
{
    RC_REQUIRE(list != nullptr && script != nullptr);
    // Room is made before the reference is taken, so running out of memory leaves no reference to
    // give back. The sum is 64 bits wide, so a full 32-bit count cannot wrap to 0.
    RC_TRY(list->scripts.reserve(static_cast<uint64_t>(list->scripts.count) + 1));
    Script* taken = nullptr;
    RC_TRY(ScriptCreateReference(&taken, script));
    list->scripts.append(taken); // room was reserved: cannot fail
    return RC_SUCCESS;
}

RC ScriptListQueryScriptCount(const ScriptList* list, int32_t* count)
{
    RC_REQUIRE(list != nullptr && count != nullptr);
    *count = static_cast<int32_t>(list->scripts.count);
    return RC_SUCCESS;
}

RC ScriptListQueryScriptByIndex(const ScriptList* list, int32_t index, Script** script)
{
    RC_REQUIRE(list != nullptr && script != nullptr);
    // The sign is checked before the cast, which would turn -1 into 4294967295. An empty list
    // refuses every index.
    if (index < 0 || static_cast<uint32_t>(index) >= list->scripts.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *script = list->scripts[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

// A label of the list alone: the types of the scripts in it stay, and ScriptListAddScript does not
// compare them with it.
RC ScriptListSetType(ScriptList* list, SCRIPT_TYPE type)
{
    RC_REQUIRE(list != nullptr);
    list->type = type;
    return RC_SUCCESS;
}

RC ScriptListQueryType(const ScriptList* list, SCRIPT_TYPE* type)
{
    RC_REQUIRE(list != nullptr && type != nullptr);
    *type = list->type;
    return RC_SUCCESS;
}
