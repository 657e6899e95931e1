// The grammar writer. Everything goes through the XML writer layer; the model is only read. The document,
// the grammar element and the entry points are here; the rest is behind c/structurewriterimpl.h.
#include "c/structurewriter.h"

#include "c/error.h"
#include "c/gio.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/twxmlwriter.h"

// Writes a grammar as an XML document to a stream or a file. GrammarWriteToFile opens a file
// stream and passes it to GrammarWriteToStream, which creates the XML writer and runs the opening,
// the document and the closing. For a grammar, writeDocument first lets GrammarWriterCollect fill
// a GrammarWriter and then writes from it. The first failure stops the output and travels up as a
// return code, past a cleanup step that discards what the stream still holds.
ENGINE_SOURCE("c/structurewriter");

// The loops bind by reference, so RC_RELEASE works on the stored pointers and not on copies. Of
// the map entries only the values are destroyed here.
GrammarWriter::~GrammarWriter()
{
    for (StructureElement*& element : defaults)
        RC_RELEASE(StructureElementDestroy, element);
    for (auto& entry : lateBaselines)
        RC_RELEASE(StructureElementDestroy, entry.second);
    ordered.release();
}

// ---- Grammar ----

static RC writeGrammar(GrammarWriter* w)
{
    // The order is fixed by XML: attributes belong to the start tag, so all of them are written
    // before the description, the scripts and the structures.
    Grammar* grammar = w->grammar;
    RC_TRY(XmlWriterStartElement(w->xml, "grammar"));
    // The queried strings are borrowed: the variable is reused for each query and nothing is
    // released.
    TarnString* text = nullptr;
    RC_TRY(GrammarQueryName(grammar, &text));
    if (text != nullptr)
        RC_TRY(XmlWriterWriteAttributeString(w->xml, "name", text));
    Structure* start = nullptr;
    RC_TRY(GrammarQueryStartNode(grammar, &start));
    if (start != nullptr)
        RC_TRY(GrammarWriterStructureReference(w, "start", start));
    using Query = RC (*)(Grammar*, TarnString**);
    // Texts the grammar does not have are left out, not written as empty attributes.
    static const struct {
        const char* name;
        Query query;
    } texts[] = {{"author", GrammarQueryAuthor},
                 {"email", GrammarQueryEmail},
                 {"fileextension", GrammarQueryFileExtension},
                 {"uti", GrammarQueryUTI}};
    for (const auto& entry : texts) {
        RC_TRY(entry.query(grammar, &text));
        if (text != nullptr)
            RC_TRY(XmlWriterWriteAttributeString(w->xml, entry.name, text));
    }
    bool complete = false;
    RC_TRY(GrammarQueryComplete(grammar, &complete));
    if (complete)
        RC_TRY(XmlWriterWriteAttributeBool(w->xml, "complete", true));
    RC_TRY(GrammarQueryDescription(grammar, &text));
    RC_TRY(GrammarWriterWriteDescription(w, text));
    GrowArray<Script*> scripts;
    RC_TRY(GrammarQueryAllScripts(grammar, &scripts));
    // The wrapping element appears only when there is at least one script.
    if (scripts.count > 0) {
        RC_TRY(XmlWriterStartElement(w->xml, "scripts"));
        for (uint64_t i = 0; i < scripts.count; ++i)
            RC_TRY(ScriptWriteToXmlWriter(scripts.data[i], w->xml));
        RC_TRY(XmlWriterEndElement(w->xml));
    }
    int32_t count = 0;
    RC_TRY(GrammarQueryNodeCount(grammar, &count));
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        RC_TRY(GrammarQueryNodeByIndex(grammar, i, &structure));
        RC_TRY(GrammarWriterWriteStructure(w, structure));
    }
    RC_TRY(XmlWriterEndElement(w->xml));
    return RC_SUCCESS;
}

// Without a grammar the result is still a well-formed document, with a bare "ufwb" root.
static RC writeDocument(XmlWriter* xml, Grammar* grammar, const char* version, bool byId)
{
    RC_TRY(XmlWriterStartDocument(xml));
    RC_TRY(XmlWriterStartElement(xml, "ufwb"));
    if (version != nullptr)
        RC_TRY(XmlWriterWriteAttribute(xml, "version", version));
    if (grammar != nullptr) {
        // The context lives only for this block; its destructor releases the collected elements
        // even when writing fails.
        GrammarWriter w;
        w.xml = xml;
        w.grammar = grammar;
        w.byId = byId;
        RC_TRY(GrammarWriterCollect(&w));
        RC_TRY(writeGrammar(&w));
    }
    RC_TRY(XmlWriterEndElement(xml));
    RC_TRY(XmlWriterEndDocument(xml));
    return RC_SUCCESS;
}

// Opens the writer over the stream, writes the document and closes the writer.
static RC writeThrough(XmlWriter* xml, Grammar* grammar, const char* version, GioStream* stream, bool byId,
                       bool closeStream)
{
    // A failure in between skips the closing; the caller then discards the output and destroys the
    // writer.
    RC_TRY(XmlWriterOpen(xml, stream, closeStream));
    RC_TRY(writeDocument(xml, grammar, version, byId));
    RC_TRY(XmlWriterClose(xml));
    return RC_SUCCESS;
}

RC GrammarWriteToStream(Grammar* grammar, const char* version, GioStream* stream, bool byId, bool closeStream)
{
    RC_REQUIRE(stream != nullptr);
    XmlWriter* xml = nullptr;
    RC_TRY(XmlWriterCreate(&xml));
    // The code is kept and not returned at once, because the discard and the destruction below
    // must run after a failure too.
    const RC rc = writeThrough(xml, grammar, version, stream, byId, closeStream);
    // What a failed write left in the stream is thrown away before the writer lets go of the stream.
    if (rc != RC_SUCCESS && GioDiscard(stream) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "stream", "GioDiscard");
    // A writer that cannot be released fails the write.
    const RC destroyed = XmlWriterDestroy(xml);
    if (destroyed != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "XmlWriter", "XmlWriterDestroy");
    // The write's own failure takes precedence: if both the write and the destruction fail, the
    // caller gets the write's code, and the other is only reported.
    RC_TRY(rc);
    RC_TRY(destroyed);
    return RC_SUCCESS;
}

static RC releaseStream(GioStream* stream)
{
    return GioDestroy(stream);
}

RC GrammarWriteToFile(Grammar* grammar, const char* version, const TarnString* fileName, bool byId)
{
    RC_REQUIRE(grammar != nullptr && fileName != nullptr);
    GioStream* stream = nullptr;
    RC_TRY(GioCreateFile(&stream));
    ScopedRef<GioStream, releaseStream> streamHolder(stream);
    RC_TRY(GioOpen(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, fileName));
    // The writer is told to close the stream, so a failure while closing counts as a failed write;
    // the holder then only destroys the object.
    RC_TRY(GrammarWriteToStream(grammar, version, stream, byId, true));
    // The grammar gets its new file name only after the whole write succeeded; after a failure it
    // keeps the old one. It is given a copy, not the caller's string.
    TarnString* name = nullptr;
    RC_TRY(StringCreateCopy(&name, fileName));
    StringHolder nameHolder(name);
    RC_TRY(GrammarSetFileName(grammar, name));
    return RC_SUCCESS;
}
