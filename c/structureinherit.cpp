// Inheritance of elements: the parent's elements taken over, and the parent's properties applied.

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
#include <new>
#include <utility>
#include <vector>

ENGINE_SOURCE("c/structureinherit");

// ---- Inheritance of elements ----

// Whether the structure's element stands at the parent's element's place as the take-over leaves it: the
// same name, and derived from it unless its kind differs (which the take-over reports once and leaves).
static bool takenOver(StructureElement* element, StructureElement* parentElement)
{
    TarnString* name = nullptr;
    TarnString* parentName = nullptr;
    if (StructureListedName(element, &name) != RC_SUCCESS ||
        StructureElementQueryName(parentElement, &parentName) != RC_SUCCESS || name == nullptr ||
        !StructureSameText(name, parentName))
        return false;
    StructureElement* linked = nullptr;
    bool same = false;
    return StructureElementIsSameType(element, parentElement, &same) == RC_SUCCESS &&
           (!same ||
            (StructureElementQueryParent(element, &linked) == RC_SUCCESS && linked == parentElement));
}

// How many leading elements are known to stand as the last take-over from this parent left them.
static uint32_t rememberedAligned(Structure* structure, Structure* parent)
{
    if (structure->takeOverFrom != parent || structure->takeOverEpoch != parent->listEpoch)
        return 0;
    return std::min({structure->takeOverAligned, structure->elements.count, parent->elements.count});
}

// After a walk: a complete one leaves every element it passed standing as the take-over leaves it, so the
// count extends over them; after a failure, or a parent changed meanwhile, only what was known before.
static void rememberTakeOver(Structure* structure, Structure* parent, uint32_t known, bool complete)
{
    uint32_t aligned = complete ? std::min(known, structure->takeOverAligned) : 0;
    if (complete) {
        const uint32_t limit = std::min(structure->elements.count, parent->elements.count);
        while (aligned < limit && takenOver(structure->elements[aligned], parent->elements[aligned]))
            aligned++;
    }
    structure->takeOverAligned = aligned;
    structure->takeOverFrom = parent;
    structure->takeOverEpoch = parent->listEpoch;
}

// A derived element of the parent's element into the structure at the index; the list's handle is the
// only one left.
static RC insertDerived(Structure* structure, StructureElement* parentElement, uint32_t at)
{
    StructureElement* derived = nullptr;
    RC_TRY(StructureElementCreateDerived(&derived, parentElement));
    ElementHolder held(derived);
    RC_TRY(StructureInsertElementAtIndex(structure, derived, static_cast<int32_t>(at)));
    return RC_SUCCESS;
}

// Whether the structure has an element of that name already, at another place: the parent's element of
// that name is overridden there, and a derived one would only come in again as "name-1".
static bool nameTaken(Structure* structure, const TarnString* name)
{
    bool found = false;
    return name != nullptr && StructureQueryElementByName(structure, name, nullptr, &found) == RC_SUCCESS &&
           found;
}

static void reportOtherKind(Structure* structure, const TarnString* name)
{
    LogSrcMessage(StructureLogSource(structure), 0, nullptr, "STR", 1, SEVERITY_ERROR,
                  "Element '%s' in structure '%s' has different type than parent",
                  StructureTextOrUnknown(name), StructureTextOrUnknown(StructureKnownName(structure)));
}

static bool alreadyReported(Structure* structure, StructureElement* parentElement)
{
    Structure* parent = structure->parent;
    return structure->takeOverReported == parentElement && structure->takeOverFrom == parent &&
           parent != nullptr && structure->takeOverEpoch == parent->listEpoch;
}

// One step of lining the structure's element at i up with the parent's element: `placed` tells whether
// an element of the structure now stands for the parent's there (one was there or came in), so the next
// step looks at the one after it; a parent element whose name the structure holds elsewhere is passed over.
static RC alignElement(Structure* structure, StructureElement* parentElement, TarnString* parentName,
                       uint32_t i, bool* placed)
{
    *placed = true;
    StructureElement* element = structure->elements[i];
    TarnString* name = nullptr;
    RC_TRY(StructureListedName(element, &name));
    if (!StructureSameText(name, parentName)) {
        if (!nameTaken(structure, parentName))
            RC_TRY(insertDerived(structure, parentElement, i));
        else
            *placed = false;
        return RC_SUCCESS;
    }
    bool same = false;
    RC_TRY(StructureElementIsSameType(element, parentElement, &same));
    if (same) {
        StructureElement* linked = nullptr;
        RC_TRY(StructureElementQueryParent(element, &linked));
        // Linking again would change nothing but send two notifications.
        if (linked != parentElement)
            RC_TRY(StructureElementSetParent(element, parentElement, true));
        return RC_SUCCESS;
    }
    if (!alreadyReported(structure, parentElement))
        reportOtherKind(structure, name);
    return RC_SUCCESS;
}

static RC takeOver(Structure* structure, Structure* parent, const TarnString* name,
                   STRUCTURE_ELEMENT_TYPE kind, StructureElement** element);

enum { kTakeOverPasses = 4 };

// The take-overs under way on this thread, innermost first. A take-over from a parent whose take-over is
// under way further out could only end at the nesting limit: the parent holds an element whose derived
// structure extends the parent again (an element answering the parent's own structure), and each derived
// structure would take that element over once more.
struct TakeOverFrame {
    explicit TakeOverFrame(Structure* from) : parent(from), outer(innermost) { innermost = this; }
    ~TakeOverFrame() { innermost = outer; }
    TakeOverFrame(const TakeOverFrame&) = delete;
    TakeOverFrame& operator=(const TakeOverFrame&) = delete;

    bool repeats() const
    {
        for (const TakeOverFrame* frame = outer; frame != nullptr; frame = frame->outer)
            if (frame->parent == parent)
                return true;
        return false;
    }

    Structure* parent;
    TakeOverFrame* outer;
    static thread_local TakeOverFrame* innermost;
};

thread_local TakeOverFrame* TakeOverFrame::innermost = nullptr;

RC StructureQueryElementInherited(Structure* structure, const TarnString* name, STRUCTURE_ELEMENT_TYPE kind,
                                  StructureElement** element)
{
    RC_REQUIRE(structure != nullptr);
    if (element != nullptr)
        *element = nullptr;
    if (structure->parent == nullptr)
        return RC_SUCCESS;
    if (structure->takeOverBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Elements of structure are being taken over");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    StructureHold hold(structure);
    RC_TRY(hold.result());
    TakeOverFrame frame(structure->parent);
    if (frame.repeats()) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structure derives from itself through its elements");
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    MadeElements operation;
    Structure* parent = nullptr;
    RC_TRY(StructureAddInternalReference(&parent, structure->parent, "Parent structure", structure));
    structure->takeOverBusy = true;
    // Lining an element up may change the parent's list in front of the walk (the element stands for a
    // structure that lists the parent, or is listed in it, and re-derives it): the walk runs again over
    // the list as it is now, a few times at most, since links once made change nothing when made again.
    RC rc = RC_SUCCESS;
    for (int pass = 0; pass < kTakeOverPasses; pass++) {
        const uint64_t before = parent->listEpoch;
        // An answer of an earlier pass may have gone with the parent's change since.
        if (element != nullptr)
            *element = nullptr;
        rc = takeOver(structure, parent, name, kind, element);
        if (rc != RC_SUCCESS || parent->listEpoch == before || StructureIsEmptied(parent))
            break;
    }
    structure->takeOverBusy = false;
    RC_RELEASE(StructureReleaseInternalReferenceItem, parent);
    RC_TRY(rc);
    return RC_SUCCESS;
}

static uint32_t placeIn(Structure* structure, StructureElement* element)
{
    uint32_t at = 0;
    while (at < structure->elements.count && structure->elements[at] != element)
        at++;
    return at;
}

// The walk of the take-over, over the parent's elements up to its last one at the start: an observer
// adding to the parent meanwhile does not keep it going. A step may change the parent's list (linking an
// element that stands for the parent re-derives the parent): the walk then goes on after the element it
// was at, wherever that stands now, and stops when that element has gone.
static RC takeOver(Structure* structure, Structure* parent, const TarnString* name,
                   STRUCTURE_ELEMENT_TYPE kind, StructureElement** element)
{
    const uint32_t atEntry = structure->elements.count;
    uint32_t parentCount = parent->elements.count;
    bool appending = atEntry == 0;
    // Leading elements already lined up with the parent's are passed over: each step there would change
    // nothing.
    const uint32_t known = appending ? 0 : rememberedAligned(structure, parent);
    const uint64_t parentEpoch = parent->listEpoch;
    uint32_t i = appending ? 0 : known;
    // The place in the structure's list the parent's element at i lines up with: behind i by the parent's
    // elements passed over.
    uint32_t at = i;
    // The structure's own elements lie below `mine`: each derived element inserted before one moves it up,
    // so that every one of them is lined up with the parent's (the count at entry alone would leave the
    // last ones unmatched, and the parent's elements after them never taken over).
    uint32_t mine = atEntry;
    StructureElement* reported = nullptr;
    RC rc = RC_SUCCESS;
    ElementHolder lastOfParent;
    if (parentCount > i) {
        StructureElement* last = nullptr;
        RC_TRY(StructureElementCreateReference(&last, parent->elements[parentCount - 1]));
        lastOfParent.reset(last);
    }
    ElementHolder parentElement;
    uint64_t seenEpoch = parentEpoch;
    for (; rc == RC_SUCCESS; i++) {
        if (parent->listEpoch != seenEpoch && parentElement != nullptr) {
            seenEpoch = parent->listEpoch;
            const uint32_t was = placeIn(parent, parentElement.get());
            if (was == parent->elements.count)
                break;
            i = was + 1;
            parentCount = std::min(placeIn(parent, lastOfParent.get()) + 1, parent->elements.count);
        }
        if (i >= std::min(parentCount, parent->elements.count))
            break;
        // Past the structure's own elements, all lined up, the parent's further ones are appended. (A
        // nameless last element is no sign of that: each call appended the parent's nameless ones again.)
        if (at >= mine)
            appending = true;
        StructureElement* taken = nullptr;
        rc = StructureElementCreateReference(&taken, parent->elements[i]);
        if (rc != RC_SUCCESS)
            break;
        parentElement.reset(taken);
        // By the name it answers: a structure element without a structure of its own is listed under none,
        // while the element derived from it is listed under the name it answers.
        TarnString* parentName = nullptr;
        rc = StructureElementQueryName(taken, &parentName);
        if (rc != RC_SUCCESS)
            break;
        if (!appending) {
            if (at < mine && at < structure->elements.count) {
                const uint32_t before = structure->elements.count;
                bool placed = true;
                rc = alignElement(structure, taken, parentName, at, &placed);
                if (structure->elements.count > before)
                    mine += structure->elements.count - before;
                if (placed)
                    at++;
            }
            continue;
        }
        if (name != nullptr && StructureSameText(parentName, name)) {
            STRUCTURE_ELEMENT_TYPE parentKind = ELEMENT_NONE;
            rc = StructureElementQueryType(taken, &parentKind);
            if (rc == RC_SUCCESS && parentKind == kind && element != nullptr)
                *element = taken;
            if (rc == RC_SUCCESS && parentKind != kind) {
                reportOtherKind(structure, name);
                reported = taken;
            }
            break;
        }
        if (!nameTaken(structure, parentName))
            rc = insertDerived(structure, taken, structure->elements.count);
    }
    rememberTakeOver(structure, parent, known, rc == RC_SUCCESS && parent->listEpoch == parentEpoch);
    if (reported != nullptr)
        structure->takeOverReported = reported;
    RC_TRY(rc);
    return RC_SUCCESS;
}

// The structure an element stands for or holds as its own, whose parent follows the element's.
static Structure* heldStructure(StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    return data->kind == ELEMENT_STRUCTURE ? data->structure.structure : nullptr;
}

// Removes the elements that equal the old parent's element at their place. Decided first, removed after:
// each removal moves the later elements, and merging may already have taken one of them.
RC StructureRemoveEqualToParent(Structure* structure, Structure* oldParent, Structure* newParent)
{
    std::vector<std::pair<StructureElement*, uint32_t>> doomed;
    std::vector<ElementHolder> held;
    const uint32_t shorter = std::min(structure->elements.count, oldParent->elements.count);
    try {
        for (uint32_t i = 0; i < shorter; i++) {
            StructureElement* element = structure->elements[i];
            // An element standing for the new parent stays: it may be all that holds it.
            if (StructureElementCompare(element, oldParent->elements[i]) != 0 ||
                (newParent != nullptr && heldStructure(element) == newParent))
                continue;
            StructureElement* handle = nullptr;
            RC_TRY(StructureElementCreateReference(&handle, element));
            held.emplace_back(handle);
            doomed.emplace_back(element, i);
        }
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const uint32_t before = structure->elements.count;
    for (const auto& entry : doomed) {
        StructureElement* element = entry.first;
        if (StructureElementQueryListedIn(element) != structure)
            continue;
        // Everything removed so far stood before it.
        uint32_t at = entry.second - std::min(entry.second, before - structure->elements.count);
        if (at >= structure->elements.count || structure->elements[at] != element) {
            at = 0;
            while (at < structure->elements.count && structure->elements[at] != element)
                at++;
            if (at == structure->elements.count)
                continue;
        }
        RC_TRY(StructureDeleteElementAtIndex(structure, static_cast<int32_t>(at)));
    }
    return RC_SUCCESS;
}

RC StructureApplyParent(Structure* structure, bool detach)
{
    RC_REQUIRE(structure != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (structure->parent != nullptr)
        RC_TRY(StructureApplyParentProperties(structure, structure->parent));
    if (!detach)
        return RC_SUCCESS;
    StructureNesting level;
    RC_TRY(level.result());
    for (uint32_t i = 0; i < structure->elements.count; i++) {
        StructureElement* taken = nullptr;
        RC_TRY(StructureElementCreateReference(&taken, structure->elements[i]));
        ElementHolder element(taken);
        RC_TRY(StructureElementApplyParent(taken));
        StructureElement* parentElement = nullptr;
        RC_TRY(StructureElementQueryParent(taken, &parentElement));
        if (parentElement == nullptr)
            continue;
        // A nested structure derived with the element keeps the elements it derived, as its own.
        Structure* nested = heldStructure(taken);
        if (nested != nullptr && nested->parent != nullptr)
            RC_TRY(StructureApplyParent(nested, true));
        RC_TRY(StructureElementSetParent(taken, nullptr, false));
    }
    return RC_SUCCESS;
}

RC StructureApplyParentProperties(Structure* structure, Structure* parent)
{
    RC_REQUIRE(structure != nullptr);
    if (parent == nullptr)
        return RC_SUCCESS;
    if (structure->name == nullptr) {
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(parent, &name));
        if (name != nullptr)
            RC_TRY(StructureSetName(structure, name));
    }
    if (!structure->length.isSet) {
        int64_t value = 0;
        TarnString* text = nullptr;
        LENGTH_UNIT unit = LENGTH_BYTE;
        RC_TRY(StructureQueryLength(parent, &value, &text, nullptr, &unit));
        RC_TRY(StructureSetLength(structure, value, text, unit));
    }
    if (!structure->alignmentIsSet) {
        uint64_t alignment = 0;
        RC_TRY(StructureQueryAlignment(parent, &alignment));
        RC_TRY(StructureSetAlignment(structure, alignment));
    }
    if (!structure->lengthOffsetIsSet) {
        uint32_t offset = 0;
        RC_TRY(StructureQueryLengthOffset(parent, &offset));
        RC_TRY(StructureSetLengthOffset(structure, offset));
    }
    int64_t count = 0;
    TarnString* text = nullptr;
    if (!structure->repeatMin.isSet) {
        RC_TRY(StructureQueryRepeatMin(parent, &count, &text, nullptr));
        RC_TRY(StructureSetRepeatMin(structure, count, text));
    }
    if (!structure->repeatMax.isSet) {
        RC_TRY(StructureQueryRepeatMax(parent, &count, &text, nullptr));
        RC_TRY(StructureSetRepeatMax(structure, count, text));
    }
    if (!structure->orderIsSet) {
        ORDER_TYPE order = ORDER_FIXED;
        RC_TRY(StructureQueryOrder(parent, &order));
        RC_TRY(StructureSetOrder(structure, order));
    }
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(structure, &inherited));
    if (inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(parent, &encoding));
        RC_TRY(StructureSetDefaultEncoding(structure, encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(structure, &inherited));
    if (inherited) {
        ENDIAN_TYPE endianness = ENDIAN_BIG;
        RC_TRY(StructureQueryDefaultEndianness(parent, &endianness));
        RC_TRY(StructureSetDefaultEndianness(structure, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(structure, &inherited));
    if (inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NO;
        RC_TRY(StructureQueryDefaultSigned(parent, &signedType));
        RC_TRY(StructureSetDefaultSigned(structure, signedType));
    }
    const RGBCOLOR* color = nullptr;
    if (!structure->strokeIsSet) {
        RC_TRY(StructureQueryStrokeColor(parent, &color));
        if (color != nullptr) {
            const RGBCOLOR stroke = *color;
            RC_TRY(StructureSetStrokeColor(structure, &stroke));
        }
    }
    if (!structure->fillIsSet) {
        RC_TRY(StructureQueryFillColor(parent, &color));
        if (color != nullptr) {
            const RGBCOLOR fill = *color;
            RC_TRY(StructureSetFillColor(structure, &fill));
        }
    }
    return RC_SUCCESS;
}
