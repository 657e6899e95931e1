// The grammar reader: structures, their attributes, and their parents (named, implicit, or linked late).

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/strfactory.h"
#include "c/structure.h"
#include "c/structurereaderimpl.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/xmlutil.h"

#include <stdio.h>
#include <string.h>

// Builds model structures from the structure tags of a grammar document. The start handler finds
// or makes the structure through its id and name, gives it its parent and attributes, and pushes
// it on reader->structures; the end handler pops it and hands it to the enclosing structure or, at
// top level, to the grammar. The top of that stack therefore decides what a structure belongs to,
// and start and end calls must pair up. An "extends" whose target is already defined is linked at
// once; otherwise the link waits in reader->deferred until GrammarReaderApplyDeferredParents runs.
ENGINE_SOURCE("c/structurereaderstructures");

// These two codes mean that the model turned down a parent link. Callers log them and read on
// without the link, while any other failure ends the read.
static bool isLoopRefusal(RC rc)
{
    return rc == RC_INVALID_PARAMETER || rc == RC_OUT_OF_RANGE;
}

// One message serves a direct self-reference and the links the model refuses. It returns nothing,
// so reporting cannot change the outcome of the read.
static void reportOwnParent(GrammarReader* reader, Structure* structure)
{
    TarnString* name = nullptr;
    StructureQueryName(structure, &name);
    READER_LOG(reader, 0, SEVERITY_ERROR, "Structure defined as its own parent: '%s'",
               GrammarReaderText(name));
}

// A parent link; one that would close a loop or that the model refuses as too deep is logged and dropped.
static RC linkParent(GrammarReader* reader, Structure* structure, Structure* parent, bool rederive)
{
    // The flag rederive is false for links made while the structure is being read and true for
    // deferred links, which come after its content was read.
    const RC rc = StructureSetParent(structure, parent, rederive);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    if (!isLoopRefusal(rc))
        return RC_FAIL(rc);
    reportOwnParent(reader, structure);
    return RC_SUCCESS;
}

// An attribute that is absent calls no setter, so whatever the structure already has stays in
// force. Bad encodings, expressions and parent links are logged and skipped; other failures are
// returned.
static RC readStructureAttributes(GrammarReader* reader, const ReaderAttributes& attributes,
                                  Structure* structure)
{
    const char* signedText = attributes.get("signed");
    if (signedText != nullptr)
        RC_TRY(StructureSetDefaultSigned(structure,
                                         XmlParseSignedFlag(signedText) ? SIGNED_TYPE_YES : SIGNED_TYPE_NO));
    // A text that XmlParseEndian does not recognise gives ENDIAN_UNDEFINED and is passed over
    // without a message.
    const char* endian = attributes.get("endian");
    if (endian != nullptr && XmlParseEndian(endian) != ENDIAN_UNDEFINED)
        RC_TRY(StructureSetDefaultEndianness(structure, XmlParseEndian(endian)));
    const char* encoding = attributes.get("encoding");
    if (encoding != nullptr) {
        StringEncoding resolved = nullptr;
        if (StringFactoryQueryEncodingName(reader->factory, &resolved, encoding) == RC_SUCCESS)
            RC_TRY(StructureSetDefaultEncoding(structure, resolved));
        else
            READER_LOG(reader, 0, SEVERITY_ERROR, "Unknown encoding '%s'", encoding);
    }
    RC_TRY(GrammarReaderReadLength(reader, attributes, nullptr, structure));
    const char* lengthOffset = attributes.get("lengthoffset");
    if (lengthOffset != nullptr)
        RC_TRY(StructureSetLengthOffset(structure, static_cast<uint32_t>(XmlParseInteger32(lengthOffset))));
    // A negative number is sign-extended to 64 bits: "-1" is passed on as 18446744073709551615,
    // not as 4294967295.
    const char* alignment = attributes.get("alignment");
    if (alignment != nullptr)
        RC_TRY(StructureSetAlignment(
            structure, static_cast<uint64_t>(static_cast<int64_t>(XmlParseInteger32(alignment)))));
    const char* repeat = attributes.get("repeat");
    if (repeat != nullptr) {
        StructureElement* element = nullptr;
        // The element may still be a placeholder that its definition fills in later. Structures
        // are not accepted here, so an id that belongs to one gives null and the repeat count
        // element stays unset.
        RC_TRY(GrammarReaderReferenceElement(reader, repeat, "Repeat count element", false, false, &element));
        if (element != nullptr)
            RC_TRY(StructureSetRepeatCountElement(structure, element));
    }
    // One holder serves all three expression attributes below; each refills it just before its
    // setter uses it.
    StringHolder text;
    const char* repeatMin = attributes.get("repeatmin");
    if (repeatMin != nullptr) {
        RC_TRY(GrammarReaderReadExpression(reader, repeatMin, &text));
        // The setter runs first and its code is passed in, so that a malformed expression is
        // logged with the attribute's name and text instead of ending the read.
        RC_TRY(GrammarReaderExpressionSet(reader, StructureSetRepeatMin(structure, 0, text.get()), nullptr,
                                          structure, "repeatmin", repeatMin));
    }
    const char* repeatMax = attributes.get("repeatmax");
    if (repeatMax != nullptr) {
        RC_TRY(GrammarReaderReadExpression(reader, repeatMax, &text));
        RC_TRY(GrammarReaderExpressionSet(reader, StructureSetRepeatMax(structure, 0, text.get()), nullptr,
                                          structure, "repeatmax", repeatMax));
    }
    const char* order = attributes.get("order");
    if (order != nullptr) {
        // The comparison is exact: "fixed" gives 1, "variable" gives 2, and anything else, such as
        // "Fixed", gives 0, which is still set.
        const uint32_t value = strcmp(order, "fixed") == 0 ? 1 : (strcmp(order, "variable") == 0 ? 2 : 0);
        RC_TRY(StructureSetOrder(structure, ORDER_TYPE(value)));
    }
    const char* disabled = attributes.get("disabled");
    if (disabled != nullptr)
        RC_TRY(StructureSetDisabled(structure, XmlParseBool(disabled)));
    const char* debug = attributes.get("debug");
    if (debug != nullptr)
        RC_TRY(StructureSetDebug(structure, XmlParseBool(debug)));
    const char* floating = attributes.get("floating");
    if (floating != nullptr)
        RC_TRY(StructureSetFloating(structure, XmlParseBool(floating)));
    RC_TRY(GrammarReaderReadColors(attributes, nullptr, structure));
    const char* valueExpression = attributes.get("valueexpression");
    if (valueExpression != nullptr) {
        RC_TRY(GrammarReaderReadExpression(reader, valueExpression, &text));
        RC_TRY(GrammarReaderExpressionSet(reader, StructureSetValueExpression(structure, text.get()), nullptr,
                                          structure, "valueexpression", valueExpression));
    }
    const char* consistsOf = attributes.get("consists-of");
    if (consistsOf != nullptr) {
        ReaderIdEntry* entry = nullptr;
        RC_TRY(GrammarReaderReferenceStructure(reader, consistsOf, "Building block structure", &entry));
        if (entry != nullptr) {
            // The structure may be only forward-declared at this point. It is set anyway, and the
            // noted use lets GrammarReaderFinish move the reference if the definition turns up
            // under another entry.
            RC_TRY(StructureSetBuildingBlock(structure, entry->structure));
            RC_TRY(GrammarReaderNoteUse(reader, entry, USE_BUILDING_BLOCK, nullptr, structure));
        }
    }
    const char* extends = attributes.get("extends");
    if (extends != nullptr) {
        ReaderIdEntry* entry = nullptr;
        RC_TRY(GrammarReaderReferenceStructure(reader, extends, "Parent structure", &entry));
        // A structure that names itself is caught here, before it could be queued or linked.
        if (entry != nullptr && entry->structure == structure) {
            reportOwnParent(reader, structure);
        } else if (entry != nullptr) {
            bool forward = false;
            RC_TRY(StructureQueryForwardDeclared(entry->structure, &forward));
            // The queue keeps the entry, not its structure, because the entry may gain an alias
            // before the link is made.
            if (forward)
                RC_TRY(reader->deferred.append(ReaderDeferredParent{structure, entry}));
            else
                RC_TRY(linkParent(reader, structure, entry->structure, false));
        }
    }
    return RC_SUCCESS;
}

// The structure is pushed last, so during the whole handler the top of the stack is still the
// enclosing structure, and a failed start leaves nothing pushed.
RC GrammarReaderStartStructure(GrammarReader* reader)
{
    ReaderAttributes attributes;
    RC_TRY(GrammarReaderCollectAttributes(reader, &attributes));
    const char* idText = attributes.get("id");
    const int32_t id = idText != nullptr ? GrammarReaderFileId(idText) : 0;
    TarnString* name = nullptr;
    const char* nameText = attributes.get("name");
    if (nameText != nullptr) {
        RC_TRY(GrammarReaderMakeString(reader, nameText, &name));
    } else {
        // The counter runs through the whole document, at all nesting levels: the first structure
        // without a name becomes "Unnamed-1", the next "Unnamed-2".
        char unnamed[32];
        snprintf(unnamed, sizeof unnamed, "Unnamed-%d", ++reader->nameless);
        RC_TRY(GrammarReaderMakeString(reader, unnamed, &name));
    }
    StringHolder nameHolder(name);
    Structure* enclosing = GrammarReaderTopStructure(reader);
    const bool topLevel = enclosing == nullptr;
    ReaderIdEntry* entry = nullptr;
    // The entry may hold a structure that an earlier reference made, so the structure is not
    // necessarily new.
    RC_TRY(GrammarReaderDefineStructure(reader, name, id, topLevel, &entry));
    Structure* structure = entry->structure;
    // Claims the stack slot early, so that a failure to grow the stack is returned before parent
    // and attributes are set.
    RC_TRY(reader->structures.reserve(static_cast<uint64_t>(reader->structures.count) + 1));

    if (!topLevel) {
        // A nested structure takes its namesake in the enclosing structure's parent as its own
        // parent. If B extends A and both contain "Header", B's Header derives from A's. This
        // needs B's parent to be linked already; without one the step is skipped.
        Structure* enclosingParent = nullptr;
        RC_TRY(StructureQueryParent(enclosing, &enclosingParent));
        if (enclosingParent != nullptr) {
            StructureElement* same = nullptr;
            bool found = false;
            RC_TRY(StructureQueryElementByName(enclosingParent, name, &same, &found));
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            if (found)
                RC_TRY(StructureElementQueryType(same, &kind));
            if (found && kind != ELEMENT_STRUCTURE) {
                READER_LOG(reader, 0, SEVERITY_ERROR,
                           "Error setting parent for structure '%s': parent is no structure",
                           GrammarReaderText(name));
            } else if (found) {
                // `same` served only to check the kind. The link goes to the element that the
                // enclosing structure itself yields for the name.
                StructureElement* inherited = nullptr;
                RC_TRY(StructureQueryElementInherited(enclosing, name, ELEMENT_STRUCTURE, &inherited));
                StructureElement* own = nullptr;
                RC_TRY(StructureQueryOwnElement(structure, &own));
                if (inherited != nullptr) {
                    const RC rc = StructureElementSetParent(own, inherited, false);
                    if (rc != RC_SUCCESS && !isLoopRefusal(rc))
                        return RC_FAIL(rc);
                    if (rc != RC_SUCCESS)
                        reportOwnParent(reader, structure);
                }
            }
        }
    }
    // Comes after the implicit parent, so an explicit "extends" is applied later than the link by
    // name.
    RC_TRY(readStructureAttributes(reader, attributes, structure));
    RC_TRY(GrammarReaderTakeComment(reader, nullptr, structure));
    RC_TRY(reader->structures.append(structure));
    return RC_SUCCESS;
}

RC GrammarReaderEndStructure(GrammarReader* reader)
{
    // Without this check an end tag with no open structure would index the array at count - 1,
    // outside its bounds.
    if (reader->structures.count == 0) {
        READER_LOG(reader, 0, SEVERITY_FATAL, "Error parsing grammar: structure stack is empty");
        return RC_FAIL(RC_GRAMMAR_STRUCTURE);
    }
    Structure* structure = reader->structures.data[reader->structures.count - 1];
    StructureElement* unused = nullptr;
    RC_TRY(StructureQueryElementInherited(structure, nullptr, ELEMENT_NONE, &unused));
    // The pop must come before the next query, or the structure would be found as its own
    // enclosing one.
    reader->structures.count--;
    Structure* enclosing = GrammarReaderTopStructure(reader);
    if (enclosing != nullptr) {
        // A nested structure is appended through its own element and does not become a node of the
        // grammar.
        StructureElement* own = nullptr;
        RC_TRY(StructureQueryOwnElement(structure, &own));
        RC_TRY(StructureAppendElement(enclosing, own, nullptr));
        return RC_SUCCESS;
    }
    bool floating = false;
    RC_TRY(StructureQueryFloating(structure, &floating));
    Structure* parent = nullptr;
    RC_TRY(StructureQueryParent(structure, &parent));
    // A floating structure is listed with its parent in addition to being added to the grammar
    // below, not instead of it.
    if (floating && parent != nullptr)
        RC_TRY(StructureAddFloatingStructure(parent, structure));
    RC_TRY(GrammarAddNode(reader->grammar, structure));
    return RC_SUCCESS;
}

RC GrammarReaderApplyDeferredParents(GrammarReader* reader)
{
    for (uint32_t i = 0; i < reader->deferred.count; i++) {
        const ReaderDeferredParent& link = reader->deferred.data[i];
        const ReaderIdEntry* parent = link.parent->alias != nullptr ? link.parent->alias : link.parent;
        RC_TRY(linkParent(reader, link.structure, parent->structure, true));
    }
    return RC_SUCCESS;
}
