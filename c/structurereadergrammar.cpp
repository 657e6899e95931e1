// The grammar reader: the document's version, the grammar's own attributes, its scripts, and the
// descriptions of whatever is open.

#include "c/element.h"
#include "c/elementscript.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <stdio.h>

// Handlers for single grammar elements, all working on one shared GrammarReader: attributes go
// into the reader or its grammar, while descriptions and scripts go to the item that the top tag
// names. A description takes two calls: the start clears the old text and marks it open, and the
// end hands over whatever the reader holds by then. A script is read from the XML reader and
// attached in one call. Failures return early through RC_TRY, but content with no place to go does
// not stop the reading.
ENGINE_SOURCE("c/structurereadergrammar");

// A missing version becomes an empty string, and one longer than the field is cut to fit.
RC GrammarReaderStartUfwb(GrammarReader* reader)
{
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    const char* version = attributes.get("version");
    snprintf(reader->version, sizeof reader->version, "%s", version != nullptr ? version : "");
    return RC_SUCCESS;
}

RC GrammarReaderStartGrammar(GrammarReader* reader)
{
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    static const struct {
        const char* name;
        RC (*set)(Grammar*, TarnString*);
    } kTexts[] = {
        {"name", GrammarSetName},   {"author", GrammarSetAuthor},
        {"email", GrammarSetEmail}, {"fileextension", GrammarSetFileExtension},
        {"uti", GrammarSetUTI},
    };
    for (const auto& item : kTexts)
        RC_TRY(GrammarReaderSetTextAttribute(reader, attributes, item.name, [&](TarnString* made) {
            return item.set(reader->grammar, made);
        }));
    const char* start = attributes.get("start");
    if (start != nullptr) {
        // The start structure may be named before its definition, in which case the entry holds a
        // forward-declared one. The noted use lets GrammarReaderFinish move the start node. For
        // example, "Main" and "id:7" are referred to separately, then a top-level structure with
        // id 7 and name "Main" is defined: the entry for id 7 wins and "Main" becomes its alias.
        ReaderIdEntry* entry = nullptr;
        RC_TRY(GrammarReaderReferenceStructure(reader, start, "Start structure", &entry));
        // NULL means the id belongs to an element; that was already logged, and the start node
        // stays as it was.
        if (entry != nullptr) {
            RC_TRY(GrammarSetStartNode(reader->grammar, entry->structure));
            RC_TRY(GrammarReaderNoteUse(reader, entry, USE_START, nullptr, nullptr));
        }
    }
    const char* complete = attributes.get("complete");
    if (complete != nullptr)
        RC_TRY(GrammarSetComplete(reader->grammar, XmlParseBool(complete)));
    return RC_SUCCESS;
}

RC GrammarReaderStartDescription(GrammarReader* reader)
{
    // Without this reset, an element with no text could pass on the previous description.
    StringReplaceHeld(&reader->description, nullptr);
    reader->descriptionOpen = true;
    return RC_SUCCESS;
}

// The top tag must already be the description's owner, since it alone picks the target.
RC GrammarReaderEndDescription(GrammarReader* reader)
{
    reader->descriptionOpen = false;
    if (reader->description == nullptr) {
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "No description found in element text");
        return RC_SUCCESS;
    }
    // Ownership moves to the holder and the field is cleared, so the text is released once, even
    // when a setter fails.
    StringHolder text(reader->description);
    reader->description = nullptr;
    switch (GrammarReaderTopTag(reader)) {
    case TAG_STRUCTURE:
        if (GrammarReaderTopStructure(reader) != nullptr)
            RC_TRY(StructureSetDescription(GrammarReaderTopStructure(reader), text.get()));
        break;
    case TAG_GRAMMAR:
        RC_TRY(GrammarSetDescription(reader->grammar, text.get()));
        break;
    case TAG_CUSTOM:
    case TAG_GRAMMARREF:
    case TAG_NUMBER:
    case TAG_BINARY:
    case TAG_OFFSET:
    case TAG_SCRIPTELEMENT:
    case TAG_STRING:
    case TAG_STRUCTREF:
        if (reader->element != nullptr)
            RC_TRY(StructureElementSetDescription(reader->element, text.get()));
        break;
    case TAG_FIXEDVALUE:
        if (reader->value != nullptr)
            RC_TRY(ValueSetDescription(reader->value, text.get()));
        break;
    case TAG_MASK:
        if (reader->mask != nullptr)
            RC_TRY(MaskSetDescription(reader->mask, text.get()));
        break;
    default:
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Description string not used");
        break;
    }
    return RC_SUCCESS;
}

RC GrammarReaderReadScript(GrammarReader* reader)
{
    Script* script = nullptr;
    RC_TRY(ScriptCreate(&script));
    ScriptHolder holder(script);
    // Reading comes before the tag check, so a script in an unexpected place is still consumed
    // from the XML.
    RC_TRY(ScriptReadFromXmlReader(script, reader->xml, reader->encoding, reader->log));
    switch (GrammarReaderTopTag(reader)) {
    case TAG_STRUCTREF:
    case TAG_NUMBER:
    case TAG_BINARY:
    case TAG_OFFSET:
    case TAG_STRING:
        if (reader->element != nullptr)
            RC_TRY(StructureElementSetScript(reader->element, script));
        break;
    case TAG_SCRIPTELEMENT:
        if (reader->element != nullptr)
            RC_TRY(StructureElementScriptSetScript(reader->element, script));
        break;
    case TAG_SCRIPTS: {
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        // The type is needed only for the log message below.
        RC_TRY(ScriptQueryType(script, &type));
        const RC rc = GrammarAddScript(reader->grammar, script);
        // A type the grammar has no list for is logged and its script dropped; any other failure
        // ends the reading.
        if (rc == RC_INVALID_PARAMETER)
            READER_LOG(reader, 0, SEVERITY_ERROR, "Script type '%d' has no script list",
                       static_cast<int>(type));
        else if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        break;
    }
    // Under any other tag the script is released by the holder without a message.
    default:
        break;
    }
    return RC_SUCCESS;
}
