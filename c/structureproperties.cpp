// Structure properties: setters, the name and the parent link, each announced to observers before and after.

#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structureimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <algorithm>
#include <optional>
#include <vector>

ENGINE_SOURCE("c/structureproperties");

// ---- Setters ----

// Announces a change around the store; a veto before it stores nothing.
template <typename Store> static RC changeProperty(Structure* structure, STRUCTURE_CHANGE change, Store store)
{
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, change));
    store();
    RC_TRY(StructureNotifyChanged(structure, change));
    return RC_SUCCESS;
}

// Sends the after-step of a change whose before-step was accepted, whatever happened in between, so that
// observers see every change they were told of end; the first failure is returned.
RC StructureFinishChange(Structure* structure, STRUCTURE_CHANGE change, RC rc)
{
    const RC after = StructureNotifyChanged(structure, change);
    return rc != RC_SUCCESS ? rc : after;
}

RC StructureSetAlignment(Structure* structure, uint64_t alignment)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->alignmentIsSet && structure->alignment == alignment)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ALIGNMENT, [&] {
        structure->alignment = alignment;
        structure->alignmentIsSet = true;
    }));
    return RC_SUCCESS;
}

// Takes a use of the new building block in place of the old one's.
static RC swapBuildingBlock(Structure* structure, Structure* buildingBlock)
{
    Structure* taken = nullptr;
    if (buildingBlock != nullptr)
        RC_TRY(StructureAddInternalReference(&taken, buildingBlock, "Building Block Structure", structure));
    StructureReleaseUse(&structure->buildingBlock, structure);
    structure->buildingBlock = taken;
    return RC_SUCCESS;
}

RC StructureSetBuildingBlock(Structure* structure, Structure* buildingBlock)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->buildingBlock == buildingBlock)
        return RC_SUCCESS;
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_BUILDING_BLOCK));
    RC_TRY(StructureFinishChange(structure, STRUCTURE_CHANGE_BUILDING_BLOCK,
                                 swapBuildingBlock(structure, buildingBlock)));
    return RC_SUCCESS;
}

RC StructureSetComment(Structure* structure, const TarnString* comment)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->comment == comment)
        return RC_SUCCESS;
    TarnString* copy = nullptr;
    if (comment != nullptr)
        RC_TRY(StringCreateCopy(&copy, comment));
    StringHolder holder(copy);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_COMMENT,
                          [&] { StringReplaceHeld(&structure->comment, holder.release()); }));
    return RC_SUCCESS;
}

RC StructureSetDebug(Structure* structure, bool debug)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->debug == debug)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DEBUG, [&] {
        structure->debug = debug;
        structure->debugIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultEncoding(Structure* structure, StringEncoding encoding)
{
    RC_REQUIRE(structure != nullptr && encoding != nullptr);
    StringEncoding resolved = nullptr;
    RC_TRY(StringFactoryQueryEncodingName(nullptr, &resolved, encoding));
    if (structure->encoding == resolved)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ENCODING, [&] {
        structure->encoding = resolved;
        structure->encodingIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultEndianness(Structure* structure, ENDIAN_TYPE endianness)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->endianness == endianness)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ENDIANNESS, [&] {
        structure->endianness = endianness;
        structure->endiannessIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultSigned(Structure* structure, SIGNED_TYPE signedType)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->signedType == signedType)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_SIGNED, [&] {
        structure->signedType = signedType;
        structure->signedIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDescription(Structure* structure, TarnString* description)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->description == description)
        return RC_SUCCESS;
    TarnString* reference = nullptr;
    if (description != nullptr)
        RC_TRY(StringRetain(&reference, description));
    StringHolder holder(reference);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DESCRIPTION,
                          [&] { StringReplaceHeld(&structure->description, holder.release()); }));
    return RC_SUCCESS;
}

RC StructureSetDisabled(Structure* structure, bool disabled)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->disabled == disabled)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DISABLED, [&] { structure->disabled = disabled; }));
    return RC_SUCCESS;
}

// A length worked out from a text: kept with its expression when it names variables, else evaluated.
static RC lengthFromText(Structure* structure, const TarnString* text, int64_t* value, StringHolder* keptText,
                         ExpressionHolder* keptExpression)
{
    LogSrc* log = StructureLogSource(structure);
    Expression* created = nullptr;
    RC_TRY(ExpressionCreate(&created, log));
    ExpressionHolder expression(created);
    TarnString* name = nullptr;
    StructureQueryName(structure, &name);
    *value = 0;
    if (ExpressionParse(created, text) != RC_SUCCESS) {
        LogSrcMessage(log, 0, nullptr, "STR", 1, SEVERITY_ERROR,
                      "Error evaluating length '%s' of structure '%s'", StructureTextOrUnknown(text),
                      StructureTextOrUnknown(name));
        TarnString* copy = nullptr;
        RC_TRY(StringCreateCopy(&copy, text));
        keptText->reset(copy);
        return RC_SUCCESS;
    }
    bool hasVariables = false;
    RC_TRY(ExpressionQueryHasVariables(created, &hasVariables));
    if (hasVariables) {
        TarnString* copy = nullptr;
        RC_TRY(StringCreateCopy(&copy, text));
        keptText->reset(copy);
        *keptExpression = std::move(expression);
        return RC_SUCCESS;
    }
    Value* result = nullptr;
    RC_TRY(ValueCreate(&result));
    ValueHolder resultHolder(result);
    RC_TRY(ExpressionEvaluate(created, nullptr, nullptr, nullptr, result, VALUE_NUMBER_SIGNED));
    int64_t length = 0;
    RC_TRY(ValueQueryNumberSigned(result, &length));
    if (length < 0) {
        LogSrcMessage(log, 0, nullptr, "STR", 2000, SEVERITY_ERROR,
                      "Length '%ld' not allowed as structure size ('%s')", static_cast<long>(length),
                      StructureTextOrUnknown(name));
        length = 0;
    }
    *value = length;
    return RC_SUCCESS;
}

RC StructureSetLength(Structure* structure, int64_t value, const TarnString* text, LENGTH_UNIT unit)
{
    RC_REQUIRE(structure != nullptr && unit <= LENGTH_UNSPECIFIED);
    LENGTH_DATA& length = structure->length;
    const bool sameUnit = unit == LENGTH_UNSPECIFIED || unit == length.unit;
    if (length.isSet && sameUnit && value == length.value && StructureSameText(text, length.expressionText))
        return RC_SUCCESS;
    int64_t newValue = value;
    StringHolder newText;
    ExpressionHolder newExpression;
    if (text != nullptr)
        RC_TRY(lengthFromText(structure, text, &newValue, &newText, &newExpression));
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_LENGTH, [&] {
        Expression* oldExpression = length.expression;
        length.expression = newExpression.release();
        RC_RELEASE(ExpressionDestroy, oldExpression);
        StringReplaceHeld(&length.expressionText, newText.release());
        length.value = newValue;
        if (unit != LENGTH_UNSPECIFIED)
            length.unit = unit;
        length.isSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetLengthOffset(Structure* structure, uint32_t offset)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->lengthOffsetIsSet && structure->lengthOffset == offset)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_LENGTH_OFFSET, [&] {
        structure->lengthOffset = offset;
        structure->lengthOffsetIsSet = true;
    }));
    return RC_SUCCESS;
}

static StructureElement* listingElement(Structure* structure, const TarnString* name);

// Visits the heirs that go by this structure's name, having none of their own, directly or through each
// other; each once (the parent links make a tree), until a visit fails.
template <typename Visit> static RC forEachNamelessHeir(Structure* structure, Visit visit)
{
    Structure* heir = structure->firstHeir;
    while (heir != nullptr) {
        bool down = false;
        if (heir->name == nullptr) {
            RC_TRY(visit(heir));
            down = heir->firstHeir != nullptr;
        }
        if (down) {
            heir = heir->firstHeir;
            continue;
        }
        while (heir != structure && heir->nextHeir == nullptr)
            heir = heir->parent;
        heir = heir == structure ? nullptr : heir->nextHeir;
    }
    return RC_SUCCESS;
}

// Whether the structure can be known by the name in its enclosing structure: no other element bears it.
RC StructureCheckNameFree(Structure* structure, const TarnString* name)
{
    if (structure->enclosing == nullptr || name == nullptr)
        return RC_SUCCESS;
    StructureElement* holder = nullptr;
    bool found = false;
    RC_TRY(StructureQueryElementByName(structure->enclosing, name, &holder, &found));
    if (found && holder != structure->ownElement && listingElement(structure, name) != holder) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element of that name exists already in structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    return RC_SUCCESS;
}

// Whether the structure's own element is in its enclosing structure's list.
static bool listedInEnclosing(Structure* structure)
{
    return structure->enclosing != nullptr && structure->ownElement != nullptr &&
           StructureElementQueryListedIn(structure->ownElement) == structure->enclosing;
}

// Moves the own element's entry in the enclosing index from the old name to the name the structure has now.
// The element that lists the structure in its enclosing structure under the name: its own element, or an
// element holding it.
static StructureElement* listingElement(Structure* structure, const TarnString* name)
{
    if (listedInEnclosing(structure))
        return structure->ownElement;
    if (structure->enclosing == nullptr)
        return nullptr;
    const auto holds = [structure](StructureElement* element) {
        const ElementKindData* data = StructureElementQueryKindData(element);
        return data->kind == ELEMENT_STRUCTURE && data->structure.structure == structure;
    };
    // Nameless, it is in no entry: found by a walk of the list.
    if (name == nullptr) {
        for (StructureElement* element : structure->enclosing->elements)
            if (holds(element))
                return element;
        return nullptr;
    }
    StructureElement* element = nullptr;
    if (StructureQueryElementByName(structure->enclosing, name, &element, nullptr) != RC_SUCCESS ||
        element == nullptr)
        return nullptr;
    return holds(element) ? element : nullptr;
}

// Whether the structure and those bearing its name for want of their own can all be listed under the new
// name they would bear instead of the old: taken by no other element, nor claimed twice in one structure.
RC StructureCheckHeirNamesFree(Structure* structure, const TarnString* oldName, const TarnString* newName)
{
    if (newName == nullptr || structure->firstHeir == nullptr || StructureSameText(oldName, newName))
        return RC_SUCCESS;
    std::vector<Structure*> claimed;
    try {
        if (listingElement(structure, oldName) != nullptr)
            claimed.push_back(structure->enclosing);
        return forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
            StructureElement* listing = listingElement(heir, oldName);
            if (listing == nullptr)
                return RC_SUCCESS;
            StructureElement* holder = nullptr;
            bool found = false;
            RC_TRY(StructureQueryElementByName(heir->enclosing, newName, &holder, &found));
            if ((found && holder != listing) ||
                std::find(claimed.begin(), claimed.end(), heir->enclosing) != claimed.end()) {
                TraceMessage(nullptr, kEngineSource, __LINE__,
                             "Element of that name exists already in structure");
                return RC_FAIL(RC_INVALID_CONTEXT);
            }
            claimed.push_back(heir->enclosing);
            return RC_SUCCESS;
        });
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
}

// Whether a structure bearing this one's name for want of its own is listed in the list.
bool StructureHeirListedIn(Structure* structure, Structure* list)
{
    TarnString* name = StructureKnownName(structure);
    const RC found = forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
        return heir->enclosing == list && listingElement(heir, name) != nullptr ? RC_INVALID_CONTEXT
                                                                                : RC_SUCCESS;
    });
    return found != RC_SUCCESS;
}

// The structures bearing this one's name for want of their own move to the name it is known by now.
RC StructureRenameHeirs(Structure* structure, const TarnString* oldName)
{
    TarnString* newName = StructureKnownName(structure);
    if (StructureSameText(oldName, newName))
        return RC_SUCCESS;
    return forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
        StructureElement* listing = listingElement(heir, oldName);
        if (listing == nullptr)
            return RC_SUCCESS;
        RC_TRY(StructureRenameIndexEntry(heir->enclosing, listing, oldName, newName));
        return RC_SUCCESS;
    });
}

static RC rekeyOwnElement(Structure* structure, const TarnString* oldName)
{
    StructureElement* listing = listingElement(structure, oldName);
    if (listing == nullptr)
        return RC_SUCCESS;
    RC_TRY(StructureRenameIndexEntry(structure->enclosing, listing, oldName, StructureKnownName(structure)));
    return RC_SUCCESS;
}

// A further reference on the name the structure is known by now, none when it has none.
RC StructureHoldEffectiveName(Structure* structure, StringHolder* held)
{
    TarnString* effective = StructureKnownName(structure);
    if (effective == nullptr)
        return RC_SUCCESS;
    TarnString* retained = nullptr;
    RC_TRY(StringRetain(&retained, effective));
    held->reset(retained);
    return RC_SUCCESS;
}

// Gives a structure without a name of its own the name it is known by, under which its own element is then
// listed; refused, the structure goes on bearing whatever name its parent has.
static RC takeKnownName(Structure* structure, const TarnString* name, const TarnString* oldKey)
{
    RC_TRY(StringHoldCopy(&structure->name, name));
    const RC rc = rekeyOwnElement(structure, oldKey);
    if (rc != RC_SUCCESS) {
        StringReplaceHeld(&structure->name, nullptr);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// The own element and the heirs follow a new name.
static RC followName(Structure* structure, const TarnString* oldKey)
{
    RC_TRY(rekeyOwnElement(structure, oldKey));
    RC_TRY(StructureRenameHeirs(structure, oldKey));
    return RC_SUCCESS;
}

RC StructureSetName(Structure* structure, const TarnString* name)
{
    RC_REQUIRE(structure != nullptr);
    if (StructureSameText(structure->name, name))
        return RC_SUCCESS;
    if (structure->name == nullptr && structure->parent != nullptr && name != nullptr) {
        if (StructureSameText(StructureKnownName(structure->parent), name)) {
            StringHolder oldKey;
            RC_TRY(StructureHoldEffectiveName(structure, &oldKey));
            RC_TRY(takeKnownName(structure, name, oldKey.get()));
            return RC_SUCCESS;
        }
    }
    // Without an own name the parent's becomes the name the structure is known by.
    const TarnString* becomes = name != nullptr ? name : StructureKnownName(structure->parent);
    RC_TRY(StructureCheckNameFree(structure, becomes));
    RC_TRY(StructureCheckHeirNamesFree(structure, StructureKnownName(structure), becomes));
    StructureHold hold(structure);
    RC_TRY(hold.result());
    TarnString* copy = nullptr;
    if (name != nullptr)
        RC_TRY(StringCreateCopy(&copy, name));
    StringHolder newName(copy);
    StringHolder oldKey;
    RC_TRY(StructureHoldEffectiveName(structure, &oldKey));
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_NAME));
    StringReplaceHeld(&structure->name, newName.release());
    // The entry that holds the own element moves to the new name; a structure not listed there has none.
    RC_TRY(StructureFinishChange(structure, STRUCTURE_CHANGE_NAME, followName(structure, oldKey.get())));
    return RC_SUCCESS;
}

// Takes a referrer on the new count element in place of the old one's.
static RC swapRepeatCountElement(Structure* structure, StructureElement* element)
{
    StructureElement* taken = nullptr;
    if (element != nullptr)
        RC_TRY(StructureElementAddReferrer(&taken, element));
    StructureElement* old = structure->repeatCountElement;
    structure->repeatCountElement = taken;
    RC_RELEASE(StructureElementRemoveReferrer, old);
    return RC_SUCCESS;
}

RC StructureSetRepeatCountElement(Structure* structure, StructureElement* element)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->repeatCountElement == element)
        return RC_SUCCESS;
    if (element != nullptr)
        RC_TRY(StructureCheckHeldElement(structure, element));
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT));
    RC_TRY(StructureFinishChange(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT,
                                 swapRepeatCountElement(structure, element)));
    return RC_SUCCESS;
}

static RC setRepeat(Structure* structure, REPEAT_BOUND* bound, STRUCTURE_CHANGE change, int64_t value,
                    const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(RepeatBoundSet(bound, StructureLogSource(structure), value, text,
                          [&](auto store) { return changeProperty(structure, change, store); }));
    return RC_SUCCESS;
}

RC StructureSetRepeatMin(Structure* structure, int64_t value, const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setRepeat(structure, &structure->repeatMin, STRUCTURE_CHANGE_REPEAT_MIN, value, text));
    return RC_SUCCESS;
}

RC StructureSetRepeatMax(Structure* structure, int64_t value, const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setRepeat(structure, &structure->repeatMax, STRUCTURE_CHANGE_REPEAT_MAX, value, text));
    return RC_SUCCESS;
}

RC StructureSetOrder(Structure* structure, ORDER_TYPE order)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ORDER, [&] {
        structure->order = order;
        structure->orderIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetValueExpression(Structure* structure, TarnString* expression)
{
    RC_REQUIRE(structure != nullptr);
    if (StructureSameText(structure->valueExpression, expression))
        return RC_SUCCESS;
    TarnString* reference = nullptr;
    if (expression != nullptr)
        RC_TRY(StringRetain(&reference, expression));
    StringHolder holder(reference);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION, [&] {
        StringReplaceHeld(&structure->valueExpression, holder.release());
        if (expression != nullptr)
            structure->valueExpressionIsSet = true;
    }));
    return RC_SUCCESS;
}

static bool sameColor(const RGBCOLOR& a, const RGBCOLOR& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

static RC setColor(Structure* structure, RGBCOLOR* field, bool* isSet, const RGBCOLOR& reset,
                   STRUCTURE_CHANGE change, const RGBCOLOR* color)
{
    if (color == nullptr && !*isSet)
        return RC_SUCCESS;
    if (color != nullptr && *isSet && sameColor(*color, *field))
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, change, [&] {
        *field = color != nullptr ? *color : reset;
        *isSet = color != nullptr;
    }));
    return RC_SUCCESS;
}

RC StructureSetFillColor(Structure* structure, const RGBCOLOR* color)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setColor(structure, &structure->fill, &structure->fillIsSet, kWhite, STRUCTURE_CHANGE_FILL_COLOR,
                    color));
    return RC_SUCCESS;
}

RC StructureSetStrokeColor(Structure* structure, const RGBCOLOR* color)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setColor(structure, &structure->stroke, &structure->strokeIsSet, kBlack,
                    STRUCTURE_CHANGE_STROKE_COLOR, color));
    return RC_SUCCESS;
}

RC StructureSetFloating(Structure* structure, bool floating)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->floating == floating)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_FLOATING, [&] { structure->floating = floating; }));
    return RC_SUCCESS;
}

static const STRUCTURE_CHANGE kParentWillChanges[] = {
    STRUCTURE_CHANGE_ALIGNMENT,
    STRUCTURE_CHANGE_INHERITED_ALIGNMENT,
    STRUCTURE_CHANGE_ORDER,
    STRUCTURE_CHANGE_INHERITED_ORDER,
    STRUCTURE_CHANGE_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_ELEMENTS,
    STRUCTURE_CHANGE_ENCODING,
    STRUCTURE_CHANGE_INHERITED_ENCODING,
    STRUCTURE_CHANGE_ENDIANNESS,
    STRUCTURE_CHANGE_INHERITED_ENDIANNESS,
    STRUCTURE_CHANGE_SIGNED,
    STRUCTURE_CHANGE_INHERITED_SIGNED,
    STRUCTURE_CHANGE_LENGTH,
    STRUCTURE_CHANGE_INHERITED_LENGTH,
    STRUCTURE_CHANGE_LENGTH_OFFSET,
    STRUCTURE_CHANGE_INHERITED_LENGTH_OFFSET,
    STRUCTURE_CHANGE_REPEAT_MIN,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MIN,
    STRUCTURE_CHANGE_REPEAT_MAX,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MAX,
    STRUCTURE_CHANGE_FILL_COLOR,
    STRUCTURE_CHANGE_INHERITED_FILL_COLOR,
    STRUCTURE_CHANGE_STROKE_COLOR,
    STRUCTURE_CHANGE_INHERITED_STROKE_COLOR,
};

static const STRUCTURE_CHANGE kParentDidChanges[] = {
    STRUCTURE_CHANGE_ENCODING,
    STRUCTURE_CHANGE_INHERITED_ENCODING,
    STRUCTURE_CHANGE_ENDIANNESS,
    STRUCTURE_CHANGE_INHERITED_ENDIANNESS,
    STRUCTURE_CHANGE_SIGNED,
    STRUCTURE_CHANGE_INHERITED_SIGNED,
    STRUCTURE_CHANGE_LENGTH,
    STRUCTURE_CHANGE_INHERITED_LENGTH,
    STRUCTURE_CHANGE_LENGTH_OFFSET,
    STRUCTURE_CHANGE_INHERITED_LENGTH_OFFSET,
    STRUCTURE_CHANGE_REPEAT_MIN,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MIN,
    STRUCTURE_CHANGE_REPEAT_MAX,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MAX,
    STRUCTURE_CHANGE_FILL_COLOR,
    STRUCTURE_CHANGE_INHERITED_FILL_COLOR,
    STRUCTURE_CHANGE_STROKE_COLOR,
    STRUCTURE_CHANGE_INHERITED_STROKE_COLOR,
    STRUCTURE_CHANGE_ELEMENTS,
    STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_INHERITED_ORDER,
    STRUCTURE_CHANGE_ORDER,
    STRUCTURE_CHANGE_INHERITED_ALIGNMENT,
    STRUCTURE_CHANGE_ALIGNMENT,
};

// The link itself: checked again, the old parent's elements let go when re-deriving, the new parent taken,
// and the names the structure is listed under brought along.
static RC relinkParent(Structure* structure, Structure* parent, bool rederive)
{
    // An observer may have changed the list or the links meanwhile: the link is checked again.
    RC_TRY(StructureCheckParent(structure, parent));
    Structure* oldParent = structure->parent;
    if (rederive && oldParent != nullptr) {
        RC_TRY(StructureRemoveEqualToParent(structure, oldParent, parent));
        if (parent == nullptr)
            RC_TRY(StructureApplyParent(structure, true));
    }
    StringHolder oldName;
    RC_TRY(StructureHoldEffectiveName(structure, &oldName));
    Structure* taken = nullptr;
    if (parent != nullptr)
        RC_TRY(StructureAddInternalReference(&taken, parent, "Parent structure", structure));
    StructureUnlinkHeir(structure);
    StructureReleaseUse(&structure->parent, structure);
    structure->parent = taken;
    if (taken != nullptr)
        StructureLinkHeir(structure);
    LinkChainRaise(
        taken, structure->parentLinksBelow, [](Structure* s) { return s->parent; },
        [](Structure* s) -> uint32_t& { return s->parentLinksBelow; });
    // A listed structure without a name of its own takes its new parent's as its own, the name it is
    // listed under from now on.
    if (structure->name == nullptr && listedInEnclosing(structure)) {
        RC_TRY(takeKnownName(structure, StructureKnownName(structure), oldName.get()));
    } else if (structure->name == nullptr) {
        // Listed through an element holding it, it moves to the parent's name in that list.
        RC_TRY(rekeyOwnElement(structure, oldName.get()));
    }
    RC_TRY(StructureRenameHeirs(structure, oldName.get()));
    if (rederive && parent != nullptr)
        RC_TRY(StructureQueryElementInherited(structure, nullptr, ELEMENT_NONE, nullptr));
    return RC_SUCCESS;
}

// The link change of a parent change inside the notifications of the inherited properties. Every
// before-step that was accepted gets its after-step, also when a later one vetoes: a teardown whose every
// step runs, the first failure kept.
static RC changeParent(Structure* structure, Structure* parent, bool rederive)
{
    bool accepted[STRUCTURE_CHANGE_ELEMENT + 1] = {};
    FirstFailure failure;
    for (STRUCTURE_CHANGE change : kParentWillChanges) {
        failure.keep(StructureNotifyWillChange(structure, change));
        if (failure.result() != RC_SUCCESS)
            break;
        accepted[change] = true;
    }
    if (failure.result() == RC_SUCCESS)
        failure.keep(relinkParent(structure, parent, rederive));
    for (STRUCTURE_CHANGE change : kParentDidChanges) {
        if (accepted[change])
            failure.keep(StructureNotifyChanged(structure, change));
    }
    return failure.result();
}

// Parent changes nest (a derived structure element's structure takes its parent inside the take-over):
// the mask goes back to what the enclosing change had.
static RC changeParentInMappingScope(Structure* structure, Structure* parent, bool rederive)
{
    Grammar* grammar = structure->grammar;
    if (grammar == nullptr)
        return changeParent(structure, parent, rederive);
    uint32_t mask = 0;
    RC_TRY(GrammarQueryChangeScopeMask(grammar, &mask));
    RC_TRY(GrammarSetChangeScopeMask(grammar, GRAMMAR_SCOPE_MAPPING));
    const RC rc = changeParent(structure, parent, rederive);
    GrammarSetChangeScopeMask(grammar, mask);
    return rc;
}

RC StructureSetParent(Structure* structure, Structure* parent, bool rederive)
{
    RC_REQUIRE(structure != nullptr);
    if (parent == structure) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", kStructureOwnParentText);
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (parent == structure->parent)
        return RC_SUCCESS;
    RC_TRY(StructureCheckParent(structure, parent));
    if (structure->parentBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Parent of structure is being changed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // Re-deriving recurses through the structures the elements hold, which need not be nested in this one.
    std::optional<StructureNesting> level;
    if (rederive) {
        level.emplace();
        RC_TRY(level->result());
    }
    StructureHold hold(structure);
    RC_TRY(hold.result());
    MadeElements operation;
    // Removing the elements equal to the old parent's may let go of the new parent's only holder (the
    // structure a derived element of this one stands for): it is held until it is linked.
    std::optional<StructureHold> parentHold;
    if (parent != nullptr) {
        parentHold.emplace(parent);
        RC_TRY(parentHold->result());
    }
    structure->parentBusy = true;
    RC rc = StructureNotifyWillChange(structure, STRUCTURE_CHANGE_PARENT);
    if (rc != RC_SUCCESS) {
        structure->parentBusy = false;
        return RC_FAIL(rc);
    }
    rc = changeParentInMappingScope(structure, parent, rederive);
    structure->parentBusy = false;
    RC_TRY(StructureFinishChange(structure, STRUCTURE_CHANGE_PARENT, rc));
    return RC_SUCCESS;
}
