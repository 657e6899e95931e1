// The grammar reader: drives libxml2's pull reader over a document, node by node, through a table of start
// and end handlers; the handlers and what they share are behind c/structurereaderimpl.h.
#include "c/structurereader.h"

#include "c/error.h"
#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/xmlutil.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>
#include <stdio.h>
#include <string.h>

// Parses a grammar document in two passes over the same bytes and fills a Grammar from it. The
// first pass only looks for entity declarations and refuses the document if it finds one; the
// stream is then rewound and libxml2's pull reader delivers nodes, which are matched by element
// name to start and end handlers. A stack of open tags, each with its depth, ties an end to its
// start and tells text where it belongs. The handlers share one GrammarReader, which is released
// on every way out, whether or not the read succeeded. A finishing step runs once the document has
// been read to its end.
ENGINE_SOURCE("c/structurereader");

// ---- Messages ----

LOG_POS GrammarReaderPosition(const GrammarReader* reader)
{
    LOG_POS position = {};
    if (reader->xml == nullptr)
        return position;
    xmlNodePtr node = xmlTextReaderCurrentNode(reader->xml);
    const long line = node != nullptr ? xmlGetLineNo(node) : -1;
    // The node's own line is preferred, because the parser may already have read ahead of it.
    // Before the first node there is none, line is -1 and the parser's line is used.
    position.offset = static_cast<uint64_t>(line > 0 ? line : xmlTextReaderGetParserLineNumber(reader->xml));
    const int column = xmlTextReaderGetParserColumnNumber(reader->xml);
    position.length = static_cast<uint64_t>(column > 0 ? column : 0);
    return position;
}

// ---- The tag table ----

namespace {
// A row reads an element of a kind (start NULL, kind set) or runs its own start handler.
struct TagRow {
    const char* name;
    RC (*start)(GrammarReader*);
    RC (*end)(GrammarReader*);
    uint32_t code;
    STRUCTURE_ELEMENT_TYPE kind;
};
} // namespace

// Stands in a row where a tag needs no work but is expected: a null handler there would produce a
// "not processed" trace.
static RC doNothing(GrammarReader*)
{
    return RC_SUCCESS;
}

static const TagRow kTagTable[] = {
    {"ufwb", GrammarReaderStartUfwb, nullptr, TAG_UFWB, ELEMENT_NONE},
    {"grammar", GrammarReaderStartGrammar, doNothing, TAG_GRAMMAR, ELEMENT_NONE},
    {"structures", doNothing, nullptr, TAG_STRUCTURES, ELEMENT_NONE},
    {"structure", GrammarReaderStartStructure, GrammarReaderEndStructure, TAG_STRUCTURE, ELEMENT_NONE},
    {"binary", nullptr, GrammarReaderEndElement, TAG_BINARY, ELEMENT_BINARY},
    {"custom", nullptr, GrammarReaderEndElement, TAG_CUSTOM, ELEMENT_CUSTOM},
    {"grammarref", nullptr, GrammarReaderEndElement, TAG_GRAMMARREF, ELEMENT_GRAMMAR_REF},
    {"number", nullptr, GrammarReaderEndElement, TAG_NUMBER, ELEMENT_NUMBER},
    {"offset", nullptr, GrammarReaderEndElement, TAG_OFFSET, ELEMENT_OFFSET},
    {"scriptelement", nullptr, GrammarReaderEndElement, TAG_SCRIPTELEMENT, ELEMENT_SCRIPT},
    {"string", nullptr, GrammarReaderEndElement, TAG_STRING, ELEMENT_STRING},
    {"mask", GrammarReaderStartMask, GrammarReaderEndMask, TAG_MASK, ELEMENT_NONE},
    {"structref", nullptr, GrammarReaderEndStructRef, TAG_STRUCTREF, ELEMENT_STRUCTURE_REF},
    {"fixedvalues", GrammarReaderStartFixedValues, nullptr, TAG_FIXEDVALUES, ELEMENT_NONE},
    {"fixedvalue", GrammarReaderStartFixedValue, GrammarReaderEndFixedValue, TAG_FIXEDVALUE, ELEMENT_NONE},
    {"script", GrammarReaderReadScript, nullptr, TAG_SCRIPT, ELEMENT_NONE},
    {"scripts", nullptr, nullptr, TAG_SCRIPTS, ELEMENT_NONE},
    {"description", GrammarReaderStartDescription, GrammarReaderEndDescription, TAG_DESCRIPTION,
     ELEMENT_NONE},
};

// The match is exact and case-sensitive, on the qualified name libxml2 gives, so a prefixed
// element such as x:number does not find the number row.
static const TagRow* findRow(const char* name)
{
    for (const TagRow& row : kTagTable)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// ---- Nodes ----

static RC handleEnd(GrammarReader* reader, const char* name, int depth)
{
    const TagRow* row = findRow(name);
    // Only what was pushed is popped: unknown elements and a script read whole were not.
    const bool pushed = reader->tags.count > 0 && reader->tags.data[reader->tags.count - 1].depth == depth;
    if (row == nullptr || !pushed || row->code == TAG_SCRIPT) {
        if (row == nullptr)
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Element '%s' end not processed", name);
        return RC_SUCCESS;
    }
    // Popped before the end handler runs, so the handler sees the parent as the top tag, just as
    // the start handler did.
    reader->tags.count--;
    if (row->end == nullptr) {
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Element '%s' end not processed", name);
        return RC_SUCCESS;
    }
    RC_TRY(row->end(reader));
    return RC_SUCCESS;
}

static RC handleStart(GrammarReader* reader, const char* name, int depth)
{
    const TagRow* row = findRow(name);
    if (row == nullptr) {
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Element '%s' start not processed", name);
        return RC_SUCCESS;
    }
    // Asked before any handler runs, because a handler may move the reader, and the answer would
    // then concern another node.
    const bool empty = xmlTextReaderIsEmptyElement(reader->xml) == 1;
    if (row->kind != ELEMENT_NONE)
        RC_TRY(GrammarReaderStartElement(reader, row->kind));
    else if (row->start != nullptr)
        RC_TRY(row->start(reader));
    else
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Element '%s' start not processed", name);
    if (row->code == TAG_SCRIPT)
        return RC_SUCCESS; // read whole, its end tag included
    // Pushed only after the start handler has succeeded, so during that handler the top tag is
    // still the parent.
    RC_TRY(reader->tags.append(ReaderOpenTag{row->code, depth}));
    // libxml2 reports no end node for an element written as <number/>, though it does for
    // <number></number>. The end is therefore run here; otherwise the entry would stay on the
    // stack and the depth check would fail for its parent's end.
    if (empty)
        RC_TRY(handleEnd(reader, name, depth));
    return RC_SUCCESS;
}

// Only text of an open description is kept; under other known tags it is dropped. Unknown elements
// are not on the stack, so their text counts as the nearest known ancestor's: an unknown element
// holding "b" after "a" in a description yields "ab". Text with no known tag open fails the read.
static RC handleText(GrammarReader* reader, const char* text)
{
    if (reader->tags.count == 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error in grammar reading: Unexpected text found!");
        READER_LOG(reader, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                   "Error in grammar reading: Unexpected text found: '%s'", text);
        return RC_FAIL(RC_XML_READ);
    }
    if (GrammarReaderTopTag(reader) != TAG_DESCRIPTION || !reader->descriptionOpen)
        return RC_SUCCESS;
    // The pieces of one description (text and CDATA around comments) make one text.
    if (reader->description == nullptr) {
        RC_TRY(GrammarReaderMakeString(reader, text, &reader->description));
        return RC_SUCCESS;
    }
    TarnString* piece = nullptr;
    RC_TRY(GrammarReaderMakeString(reader, text, &piece));
    StringHolder holder(piece);
    RC_TRY(StringAppend(reader->description, piece));
    return RC_SUCCESS;
}

// Runs only if the document has a DOCTYPE node, so a document without one is not rejected here. A
// missing name and a wrong name give different result codes.
static RC handleDocumentType(GrammarReader* reader, const char* name)
{
    if (name == nullptr || name[0] == '\0') {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Document type without name");
        return RC_FAIL(RC_NO_XML_DOCTYPE);
    }
    if (strcmp(name, "ufwb") != 0) {
        READER_LOG(reader, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                   "Error in grammar reading: Wrong document type: '%s'", name);
        return RC_FAIL(RC_WRONG_XML_DOCTYPE);
    }
    return RC_SUCCESS;
}

// Turns the reader's current node into one handler call. Values obtained from
// xmlTextReaderConstValue last only until the next read, so whatever is to be kept must be made
// into a string before returning.
static RC handleNode(GrammarReader* reader)
{
    const int type = xmlTextReaderNodeType(reader->xml);
    const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader->xml));
    const int depth = xmlTextReaderDepth(reader->xml);
    switch (type) {
    case XML_READER_TYPE_ELEMENT:
        return handleStart(reader, name != nullptr ? name : "", depth);
    case XML_READER_TYPE_END_ELEMENT:
        return handleEnd(reader, name != nullptr ? name : "", depth);
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA: {
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        return handleText(reader, text != nullptr ? text : "");
    }
    case XML_READER_TYPE_COMMENT: {
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        // Only the latest comment is held. The slot is emptied first, so the earlier comment does
        // not linger if making the new string fails.
        StringReplaceHeld(&reader->comment, nullptr);
        RC_TRY(GrammarReaderMakeString(reader, text != nullptr ? text : "", &reader->comment));
        return RC_SUCCESS;
    }
    case XML_READER_TYPE_DOCUMENT_TYPE:
        return handleDocumentType(reader, name);
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
    case XML_READER_TYPE_WHITESPACE: {
        // Blank nodes between the pieces of a description are part of its text. Elsewhere they are
        // indentation and must not reach handleText, which fails on text when no tag is open.
        if (GrammarReaderTopTag(reader) != TAG_DESCRIPTION)
            return RC_SUCCESS;
        const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader->xml));
        return handleText(reader, text != nullptr ? text : "");
    }
    default:
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Unprocessed parsing event: '%d'", type);
        return RC_SUCCESS;
    }
}

// ---- Input ----

namespace {
// The stream a document is read from, up to the size it had when the read began.
struct Input {
    GioStream* stream;
    uint64_t remaining;
};
} // namespace

// The libxml2 read callback, also called directly by the entity scan: it returns the byte count, 0
// at the end and -1 on failure. With 5000 bytes remaining and a 4096-byte buffer, successive calls
// ask for 4096 and 904, then return 0.
static int readInput(void* context, char* buffer, int length)
{
    Input* input = static_cast<Input*>(context);
    if (length <= 0 || input->remaining == 0)
        return 0;
    const uint64_t asked =
        input->remaining < static_cast<uint64_t>(length) ? input->remaining : static_cast<uint64_t>(length);
    uint64_t count = 0;
    // A count of 0 here means the stream ended before its recorded size, which is an error and not
    // a normal end. A count above what was asked would make the subtraction below wrap around.
    if (GioRead(input->stream, buffer, asked, &count) != RC_SUCCESS || count == 0 || count > asked) {
        return -1;
    }
    input->remaining -= count;
    return static_cast<int>(count);
}

// ---- Entity declarations ----

// libxml2 expands internal entities in attribute values whatever the options say, so a few declarations
// can blow a small file up to gigabytes. The document's prolog is parsed once on its own, stopping at the
// first declaration or at the root element, before anything is expanded.
static void stopAtEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*)
{
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

// The root element starts after the whole internal subset, so reaching it means the prolog held no
// entity declaration that stopped the parser earlier.
static void stopAtRoot(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                       int, int, const xmlChar**)
{
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Syntax errors met during the scan are dropped; the full read parses the same bytes again with a
// handler that logs them.
static void ignoreError(void*, xmlErrorPtr) {}

static RC scanForEntities(Input* input, const char* url, bool* declared)
{
    *declared = false;
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    // This marks the handler table as SAX2; without it libxml2 would not call startElementNs and
    // the scan would run past the root.
    sax.initialized = XML_SAX2_MAGIC;
    sax.entityDecl = stopAtEntity;
    sax.startElementNs = stopAtRoot;
    sax.serror = ignoreError;
    char buffer[4096];
    int count = readInput(input, buffer, sizeof buffer);
    if (count < 0)
        return RC_FAIL(RC_XML_READ);
    // An empty input has no first chunk: nothing of the buffer is handed over unread.
    xmlParserCtxtPtr parser =
        xmlCreatePushParserCtxt(&sax, nullptr, count > 0 ? buffer : nullptr, count, url);
    if (parser == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // Must be set before the first xmlParseChunk call, since that is where stopAtEntity can write
    // through it.
    parser->_private = declared;
    xmlCtxtUseOptions(parser, XML_PARSE_NONET);
    // The first chunk was only queued at creation and is parsed by the first call here. For a
    // 3000-byte document the next read returns 0, and the call with length 0 and the terminate
    // flag parses it all. The loop also ends once a callback or a fatal error has stopped the
    // parser.
    while (count > 0 && parser->instate != XML_PARSER_EOF && parser->disableSAX == 0) {
        count = readInput(input, buffer, sizeof buffer);
        if (count < 0)
            break;
        xmlParseChunk(parser, buffer, count, count == 0);
    }
    // An entity declaration makes the parser build a document of its own to hold it, which the context
    // does not free.
    if (parser->myDoc != nullptr)
        xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
    xmlFreeParserCtxt(parser);
    return RC_SUCCESS;
}

// ---- Messages of libxml2 ----

static void logXmlError(void* context, xmlErrorPtr error)
{
    GrammarReader* reader = static_cast<GrammarReader*>(context);
    if (error == nullptr)
        return;
    LOG_POS position = {};
    position.offset = static_cast<uint64_t>(error->line > 0 ? error->line : 0);
    position.length = static_cast<uint64_t>(error->int2 > 0 ? error->int2 : 0);
    const char* message = error->message != nullptr ? error->message : "";
    size_t length = strlen(message);
    // libxml2 ends its messages with a line break. The length is shortened instead of the text
    // being changed, so "Extra content\n" is logged as 13 characters.
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
        length--;
    LogSrcMessage(reader->log, 0, &position, "SRD", 2000, XmlSeverityFromLevel(error->level), "%.*s",
                  static_cast<int>(length), message);
}

// ---- Reading ----

static void releaseReader(GrammarReader* reader)
{
    if (reader->xml != nullptr)
        xmlFreeTextReader(reader->xml);
    reader->xml = nullptr;
    RC_RELEASE(StructureElementDestroy, reader->element);
    RC_RELEASE(ValueDestroy, reader->value);
    RC_RELEASE(MaskDestroy, reader->mask);
    StringReplaceHeld(&reader->description, nullptr);
    StringReplaceHeld(&reader->comment, nullptr);
    reader->byId.clear();
    reader->byName.clear();
    for (uint32_t i = 0; i < reader->uses.count; i++) {
        RC_RELEASE(StructureElementDestroy, reader->uses.data[i].element);
        if (reader->uses.data[i].structure != nullptr &&
            StructureDestroy(reader->uses.data[i].structure, nullptr) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "structure use", "StructureDestroy");
    }
    reader->uses.count = 0;
    for (uint32_t i = 0; i < reader->entries.count; i++)
        if (GrammarReaderReleaseEntry(reader->entries.data[i]) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "id entry", "GrammarReaderReleaseEntry");
    reader->entries.count = 0;
    RC_RELEASE(LogSrcDestroy, reader->log);
}

namespace {
// Must be declared after the reader it points to, so that it is destroyed first and finds the
// reader still alive.
struct ReaderScope {
    GrammarReader* reader;
    ~ReaderScope() { releaseReader(reader); }
};
} // namespace

namespace {
// The calling thread's libxml2 structured error handler set to the reader's while it lives.
class ThreadErrorHandler {
public:
    explicit ThreadErrorHandler(GrammarReader* reader)
        : previous_(xmlStructuredError), previousContext_(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(reader, logXmlError);
    }
    ~ThreadErrorHandler() { xmlSetStructuredErrorFunc(previousContext_, previous_); }
    ThreadErrorHandler(const ThreadErrorHandler&) = delete;
    ThreadErrorHandler& operator=(const ThreadErrorHandler&) = delete;

private:
    xmlStructuredErrorFunc previous_;
    void* previousContext_;
};
} // namespace

static RC readDocument(GrammarReader* reader, Input* input, const char* url)
{
    bool declared = false;
    uint64_t start = 0;
    RC_TRY(GioTell(input->stream, &start));
    // The scan uses up both the stream and the count, so both are saved and restored. For a
    // 5000-byte stream starting at 100, the scan may take all 4900 bytes; afterwards the position
    // is 100 and remaining is 4900 again.
    const uint64_t remaining = input->remaining;
    RC_TRY(scanForEntities(input, url, &declared));
    if (declared) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Error in grammar reading: Entity declarations are not supported");
        LogSrcMessage(reader->log, LOG_MESSAGE_HIGHLIGHT, nullptr, "SRD", 2000, SEVERITY_ERROR,
                      "Error in grammar reading: Entity declarations are not supported");
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(GioSeek(input->stream, static_cast<int64_t>(start), GIO_SEEK_SET));
    input->remaining = remaining;

    xmlSchemaPtr schema = nullptr;
    GrammarManager* manager = nullptr;
    RC_TRY(GrammarQueryGrammarManager(reader->grammar, &manager));
    // A grammar without a manager is read without schema validation.
    if (manager != nullptr)
        RC_TRY(GrammarManagerCreateGrammarSchema(manager, &schema));
    // No close callback is given, so libxml2 leaves the stream open for its owner.
    reader->xml = xmlReaderForIO(readInput, nullptr, input, url, nullptr, XML_PARSE_NONET);
    if (reader->xml == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "testXmlwriterFilename: Error creating the xml reader for URI '%s'",
                     url != nullptr ? url : "");
        return RC_FAIL(RC_XML_READ);
    }
    xmlTextReaderSetStructuredErrorHandler(reader->xml, logXmlError, reader);
    // libxml2 accepts a schema only before the first read, so this has to stay above the loop.
    if (schema != nullptr && xmlTextReaderSetSchema(reader->xml, schema) != 0)
        return RC_FAIL(RC_XML_SET_SCHEMA);
    // The schema's hook into the parser keeps the reader's handler for validity errors only: the errors of
    // the document itself then go to the thread's structured handler, which is the reader's for the read.
    ThreadErrorHandler threadHandler(reader);

    // The encoding is known only after the parser has seen the start of the document, hence one
    // read ahead of the loop. If none is reported, UTF-8 is recorded.
    int result = xmlTextReaderRead(reader->xml);
    const char* encoding = reinterpret_cast<const char*>(xmlTextReaderConstEncoding(reader->xml));
    snprintf(reader->encoding, sizeof reader->encoding, "%s", encoding != nullptr ? encoding : "UTF-8");
    // A result of 1 means a node is ready, 0 the end of the document and a negative value an
    // error. A failing handler leaves at once, so GrammarReaderFinish is not reached.
    while (result == 1) {
        RC_TRY(handleNode(reader));
        result = xmlTextReaderRead(reader->xml);
    }
    if (result < 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error reading grammar document '%s'",
                     url != nullptr ? url : "");
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(GrammarReaderFinish(reader));
    return RC_SUCCESS;
}

// Reads from the stream's current position to its size at that moment. The version, url and log
// may be null; a version buffer must hold GRAMMAR_VERSION_SIZE bytes and is written only on
// success.
RC GrammarReadFromStream(Grammar* grammar, char* version, GioStream* stream, const char* url, Log* log)
{
    RC_REQUIRE(grammar != nullptr && stream != nullptr);
    XmlUseTrace();
    GrammarReader reader;
    ReaderScope scope{&reader};
    reader.grammar = grammar;
    RC_TRY(LogSrcCreate(&reader.log));
    if (log != nullptr) {
        RC_TRY(LogAttachSrc(log, reader.log));
        RC_TRY(GrammarSetLog(grammar, log));
    }
    RC_TRY(GrammarQueryStringFactory(grammar, &reader.factory));
    uint64_t size = 0;
    uint64_t position = 0;
    RC_TRY(GioQuerySize(stream, &size));
    RC_TRY(GioTell(stream, &position));
    // A position at or past the end gives 0 remaining instead of an unsigned wrap to a huge count.
    Input input = {stream, size > position ? size - position : 0};
    RC_TRY(readDocument(&reader, &input, url));
    if (version != nullptr)
        snprintf(version, GRAMMAR_VERSION_SIZE, "%s", reader.version);
    return RC_SUCCESS;
}

static RC releaseStream(GioStream* stream)
{
    return GioDestroy(stream);
}

// Opens the file and hands it to GrammarReadFromStream, with the path as the document's URL. A
// file that cannot be opened is reported as RC_XML_READ, whatever the cause.
RC GrammarReadFromFile(Grammar* grammar, char* version, const TarnString* fileName, Log* log)
{
    RC_REQUIRE(grammar != nullptr && fileName != nullptr);
    const char* path = StringGetUTF8String(fileName);
    RC_REQUIRE(path != nullptr);
    GioStream* stream = nullptr;
    RC_TRY(GioCreateFile(&stream));
    ScopedRef<GioStream, releaseStream> holder(stream);
    if (GioOpen(stream, GIO_OPEN_READ, fileName) != RC_SUCCESS) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "testXmlwriterFilename: Error creating the xml reader for URI '%s'", path);
        return RC_FAIL(RC_XML_READ);
    }
    RC_TRY(GrammarReadFromStream(grammar, version, stream, path, log));
    // The file name is set only after a successful read, so a failed one does not change the name
    // the grammar had.
    TarnString* name = nullptr;
    RC_TRY(StringCreateCopy(&name, fileName));
    StringHolder nameHolder(name);
    RC_TRY(GrammarSetFileName(grammar, name));
    return RC_SUCCESS;
}
