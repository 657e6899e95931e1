// The grammar writer: structures, their attributes, and which parent is written.

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/trace.h"

// Writes one structure as an XML element: its comment in front, then name, id and attributes, then
// the description and the elements in index order. The helpers compare several settings with the
// parent's and leave out what is inherited or equal, so the output mostly carries what the
// structure sets for itself. They share the writer, which while probing counts content instead of
// writing it. GrammarWriterCollect has to run first, since unless byId is set a structure's id is
// written only if that walk found a reference needing it. The rule for naming a parent serves that
// walk too.
ENGINE_SOURCE("c/structurewriterstructures");

// ---- Structures ----

// The parent a nested structure takes without "extends": the structure of the same-named structure element
// of its enclosing structure's parent.
RC GrammarWriterImplicitParent(Structure* structure, Structure** parent)
{
    *parent = nullptr;
    // For example, if B extends A and both hold a structure element "Header", the structure inside
    // B's gets the one inside A's as its implicit parent. The result stays null when there is no
    // enclosing structure, when that one has no parent, or when the structure has no name to look
    // up.
    Structure* enclosing = nullptr;
    RC_TRY(StructureQueryEnclosingStructure(structure, &enclosing));
    if (enclosing == nullptr)
        return RC_SUCCESS;
    Structure* enclosingParent = nullptr;
    RC_TRY(StructureQueryParent(enclosing, &enclosingParent));
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(structure, &name));
    if (enclosingParent == nullptr || name == nullptr)
        return RC_SUCCESS;
    StructureElement* same = nullptr;
    bool found = false;
    RC_TRY(StructureQueryElementByName(enclosingParent, name, &same, &found));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    // A same-named element of another kind gives no parent, so the kind is checked before the
    // element is queried as a structure element.
    if (found)
        RC_TRY(StructureElementQueryType(same, &kind));
    if (found && kind == ELEMENT_STRUCTURE)
        RC_TRY(StructureElementStructureQueryStructure(same, parent));
    return RC_SUCCESS;
}

// Whether the structure's parent is written: always for a top-level structure, for a nested one when it is
// not the parent reading gives it without "extends".
RC GrammarWriterWritesExtends(Structure* structure, Structure* parent, bool* extends)
{
    *extends = false;
    if (parent == nullptr)
        return RC_SUCCESS;
    bool topLevel = false;
    RC_TRY(StructureQueryIsTopLevel(structure, &topLevel));
    // Parent is not null here, so a nested structure without an implicit parent always compares as
    // different and gets its "extends". GrammarWriterCollect asks this same function which parents
    // to note; deciding it separately in either place could write a reference to an id that the
    // parent's element does not carry.
    Structure* implicit = nullptr;
    if (!topLevel)
        RC_TRY(GrammarWriterImplicitParent(structure, &implicit));
    *extends = topLevel || parent != implicit;
    return RC_SUCCESS;
}

// A repeat bound of a structure, written where it differs from its parent's (the default 1 without one).
static RC writeRepeat(GrammarWriter* w, const char* name,
                      RC (*query)(Structure*, int64_t*, TarnString**, Expression**), Structure* structure,
                      Structure* parent)
{
    // Without a parent the base stays 1 with no text, so a bound of 1 is left out and a bound of 0
    // is written. Once either side has an expression text, only the texts are compared and the
    // numbers no longer matter.
    int64_t value = 1;
    int64_t baseValue = 1;
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    RC_TRY(query(structure, &value, &text, nullptr));
    if (parent != nullptr)
        RC_TRY(query(parent, &baseValue, &baseText, nullptr));
    RC_TRY(GrammarWriterWriteRepeat(w, name, value, text, baseValue, baseText));
    return RC_SUCCESS;
}

// An inherited bound is skipped without comparing; one of the structure's own is still left out if
// it equals the parent's.
static RC writeStructureRepeats(GrammarWriter* w, Structure* structure, Structure* parent)
{
    bool inherited = false;
    RC_TRY(StructureQueryRepeatMinInherited(structure, &inherited));
    if (!inherited)
        RC_TRY(writeRepeat(w, "repeatmin", StructureQueryRepeatMin, structure, parent));
    RC_TRY(StructureQueryRepeatMaxInherited(structure, &inherited));
    if (!inherited)
        RC_TRY(writeRepeat(w, "repeatmax", StructureQueryRepeatMax, structure, parent));
    return RC_SUCCESS;
}

// The length where it is not the parent's.
static RC writeStructureLength(GrammarWriter* w, Structure* structure, Structure* parent)
{
    LENGTH_DATA* length = nullptr;
    RC_TRY(StructureQueryLengthData(structure, &length));
    if (length == nullptr || !length->isSet)
        return RC_SUCCESS;
    // Stays false without a parent, so any length that is set gets written. Value, unit and
    // expression text must all match to leave it out: 12 bits under a parent of 12 bytes is
    // written as length "12" with lengthunit "bit".
    bool same = false;
    if (parent != nullptr) {
        int64_t value = 0;
        TarnString* text = nullptr;
        LENGTH_UNIT unit = LENGTH_BYTE;
        RC_TRY(StructureQueryLength(parent, &value, &text, nullptr, &unit));
        same = value == length->value && unit == length->unit &&
               GrammarWriterSameText(text, length->expressionText);
    }
    if (!same)
        RC_TRY(GrammarWriterWriteLength(w, length, false));
    return RC_SUCCESS;
}

static RC writeStructureAlignment(GrammarWriter* w, Structure* structure, Structure* parent)
{
    bool isSet = false;
    RC_TRY(StructureQueryAlignmentIsSet(structure, &isSet));
    if (!isSet)
        return RC_SUCCESS;
    uint64_t alignment = 0;
    uint64_t baseAlignment = 0;
    RC_TRY(StructureQueryAlignment(structure, &alignment));
    if (parent != nullptr)
        RC_TRY(StructureQueryAlignment(parent, &baseAlignment));
    // Without a parent there is nothing to fall back on, so an alignment that is set is written
    // even if it is 0.
    if (parent == nullptr || alignment != baseAlignment)
        RC_TRY(GrammarWriterWriteAttributeInt64(w, "alignment", static_cast<int32_t>(alignment)));
    return RC_SUCCESS;
}

// The repeat count element and bounds, the parent and the building block.
static RC writeStructureLinks(GrammarWriter* w, Structure* structure, Structure* parent)
{
    // Element references go out as "id:" and a number, for a structure element that of its
    // structure. The collecting walk notes the same target, which is what makes its id appear in
    // the file.
    StructureElement* repeat = nullptr;
    RC_TRY(StructureQueryRepeatCountElement(structure, &repeat));
    if (repeat != nullptr)
        RC_TRY(GrammarWriterElementReference(w, "repeat", repeat));
    RC_TRY(writeStructureRepeats(w, structure, parent));
    bool extends = false;
    RC_TRY(GrammarWriterWritesExtends(structure, parent, &extends));
    if (extends)
        RC_TRY(GrammarWriterStructureReference(w, "extends", parent));
    Structure* buildingBlock = nullptr;
    RC_TRY(StructureQueryBuildingBlock(structure, &buildingBlock));
    if (buildingBlock != nullptr)
        RC_TRY(GrammarWriterStructureReference(w, "consists-of", buildingBlock));
    return RC_SUCCESS;
}

// The defaults the structure's elements take: encoding, endianness, signedness, where they are its own.
static RC writeStructureDefaults(GrammarWriter* w, Structure* structure)
{
    // These three are not compared with the parent: an own default is written even if it repeats
    // the inherited one. Own values that are unset, or an endianness without a name, produce no
    // attribute.
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(structure, &inherited));
    if (!inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(structure, &encoding));
        if (encoding != nullptr)
            RC_TRY(GrammarWriterWriteAttribute(w, "encoding", encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(structure, &inherited));
    if (!inherited) {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        RC_TRY(StructureQueryDefaultEndianness(structure, &endianness));
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(structure, &inherited));
    if (!inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
        RC_TRY(StructureQueryDefaultSigned(structure, &signedType));
        if (signedType != SIGNED_TYPE_NOT_SET)
            RC_TRY(GrammarWriterWriteAttribute(w, "signed", signedType == SIGNED_TYPE_YES ? "yes" : "no"));
    }
    return RC_SUCCESS;
}

// An own colour is written whatever it is: without it the structure takes its parent's or its enclosing
// structure's, or has none.
static RC writeStructureColors(GrammarWriter* w, Structure* structure)
{
    bool inherited = false;
    const RGBCOLOR* color = nullptr;
    RC_TRY(StructureQueryStrokeColorInherited(structure, &inherited));
    RC_TRY(StructureQueryStrokeColor(structure, &color));
    // The colour is spelled as six hex digits, each channel scaled by 255 and truncated: 0.5 gives
    // 127.5, then 127, written as 7F.
    if (!inherited && color != nullptr)
        RC_TRY(GrammarWriterWriteColor(w, "strokecolor", *color));
    RC_TRY(StructureQueryFillColorInherited(structure, &inherited));
    RC_TRY(StructureQueryFillColor(structure, &color));
    if (!inherited && color != nullptr)
        RC_TRY(GrammarWriterWriteColor(w, "fillcolor", *color));
    return RC_SUCCESS;
}

// The order and the length offset, where they are the structure's own and differ from the parent's.
static RC writeStructureLayout(GrammarWriter* w, Structure* structure, Structure* parent)
{
    bool inherited = false;
    RC_TRY(StructureQueryOrderInherited(structure, &inherited));
    if (!inherited) {
        ORDER_TYPE order = ORDER_FIXED;
        // Fixed is the base without a parent, so an own fixed order is written only under a parent
        // whose order is different.
        ORDER_TYPE baseOrder = ORDER_FIXED;
        RC_TRY(StructureQueryOrder(structure, &order));
        if (parent != nullptr)
            RC_TRY(StructureQueryOrder(parent, &baseOrder));
        if (order != baseOrder)
            RC_TRY(GrammarWriterWriteAttribute(w, "order",
                                               order == ORDER_VARIABLE ? "variable"
                                               : order == ORDER_FIXED  ? "fixed"
                                                                       : "none"));
    }
    RC_TRY(StructureQueryLengthOffsetInherited(structure, &inherited));
    if (!inherited) {
        uint32_t offset = 0;
        uint32_t baseOffset = 0;
        RC_TRY(StructureQueryLengthOffset(structure, &offset));
        if (parent != nullptr)
            RC_TRY(StructureQueryLengthOffset(parent, &baseOffset));
        // The offset is stored unsigned but written as a signed 32-bit number: 4294967292 comes
        // out as -4.
        if (offset != baseOffset)
            RC_TRY(GrammarWriterWriteAttributeInt64(w, "lengthoffset", static_cast<int32_t>(offset)));
    }
    return RC_SUCCESS;
}

// "floating", "debug" and "valueexpression".
static RC writeStructureFlags(GrammarWriter* w, Structure* structure)
{
    bool flag = false;
    RC_TRY(StructureQueryFloating(structure, &flag));
    if (flag)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "floating", true));
    // Unlike "floating", which is written only when true, an own "debug" is written as "no" too;
    // otherwise the output could not tell it from an inherited value.
    bool inherited = false;
    RC_TRY(StructureQueryDebugInherited(structure, &inherited));
    if (!inherited) {
        RC_TRY(StructureQueryDebug(structure, &flag));
        RC_TRY(GrammarWriterWriteAttributeBool(w, "debug", flag));
    }
    RC_TRY(StructureQueryValueExpressionInherited(structure, &inherited));
    TarnString* expression = nullptr;
    RC_TRY(StructureQueryValueExpression(structure, &expression));
    if (!inherited && expression != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, "valueexpression", expression));
    return RC_SUCCESS;
}

// Runs between the start tag and the first child content, because XML attributes belong to the
// start tag. The parent is queried once and handed to the steps that compare with it; it may be
// null, which each of them handles.
static RC writeStructureAttributes(GrammarWriter* w, Structure* structure)
{
    Structure* parent = nullptr;
    RC_TRY(StructureQueryParent(structure, &parent));
    RC_TRY(writeStructureLength(w, structure, parent));
    bool disabled = false;
    RC_TRY(StructureQueryDisabled(structure, &disabled));
    if (disabled)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "disabled", true));
    RC_TRY(writeStructureAlignment(w, structure, parent));
    RC_TRY(writeStructureLinks(w, structure, parent));
    RC_TRY(writeStructureDefaults(w, structure));
    RC_TRY(writeStructureColors(w, structure));
    RC_TRY(writeStructureLayout(w, structure, parent));
    RC_TRY(writeStructureFlags(w, structure));
    return RC_SUCCESS;
}

RC GrammarWriterWriteStructure(GrammarWriter* w, Structure* structure)
{
    // The check comes before the increment, so counting from 0 allows WRITER_MAX_DEPTH open
    // structures, the same number of levels as the collecting walk, which starts at 1 and refuses
    // anything above the limit.
    if (w->depth >= WRITER_MAX_DEPTH)
        return RC_FAIL(RC_OUT_OF_RANGE);
    w->depth++;
    // Gives the level back on every way out, including the early returns of RC_TRY. It is set up
    // after the increment, so the refusal above does not decrement a level it never took.
    struct Leave {
        GrammarWriter* w;
        ~Leave() { w->depth--; }
    } leave{w};
    TarnString* text = nullptr;
    // Written before the start tag, so the comment stands in front of the structure and not inside
    // it. While probing it counts as content, whereas the start tag, name and id do not.
    RC_TRY(StructureQueryComment(structure, &text));
    RC_TRY(GrammarWriterWriteComment(w, text));
    RC_TRY(GrammarWriterStartOwnElement(w, "structure"));
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(structure, &name));
    if (name != nullptr)
        RC_TRY(GrammarWriterWriteName(w, name));
    uint32_t id = 0;
    RC_TRY(StructureQueryId(structure, &id));
    // The id is left out when it is 0, above INT32_MAX, or not needed by any reference while byId
    // is off.
    if (GrammarWriterWritesId(w, structure, id))
        RC_TRY(GrammarWriterWriteId(w, id));
    RC_TRY(writeStructureAttributes(w, structure));
    // From here on the element has content, so no attribute may be written after this point.
    RC_TRY(StructureQueryDescription(structure, &text));
    RC_TRY(GrammarWriterWriteDescription(w, text));
    int32_t count = 0;
    RC_TRY(StructureQueryElementCount(structure, &count));
    for (int32_t i = 0; i < count; ++i) {
        StructureElement* element = nullptr;
        RC_TRY(StructureQueryElementByIndex(structure, i, &element));
        RC_TRY(GrammarWriterWriteElement(w, element));
    }
    RC_TRY(GrammarWriterEndElement(w));
    return RC_SUCCESS;
}
