// Element properties taken from the parent element where the element sets none of its own.

#include "c/element.h"
#include "c/elementimpl.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/scripts.h"
#include "c/sortedcollection.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"
#include "c/value.h"

ENGINE_SOURCE("c/elementinherit");

// ---- Properties taken from the parent element ----

LogSrc* StructureElementQueryLogSrc(StructureElement* element)
{
    // Both pointers start null, so an element without a grammar and a failed query alike end in
    // NULL instead of an error.
    Grammar* grammar = nullptr;
    LogSrc* source = nullptr;
    if (StructureElementQueryGrammar(element, &grammar) == RC_SUCCESS && grammar != nullptr)
        GrammarQueryLogSrc(grammar, &source);
    return source;
}

// The colour queries hand out the addresses of these two when no element in the chain sets a
// colour, so they need static lifetime. The colour setters also store them as the reset value,
// which keeps a cleared field equal to the default.
static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};

RC StructureElementQueryMustMatch(StructureElement* element, bool* mustMatch)
{
    // The walk starts at the element itself and stops at the first one whose flag is set, even if
    // what it holds is false. With the element unset, its parent set to false and its grandparent
    // to true, the answer is false. An empty chain also gives false.
    RC_REQUIRE(mustMatch != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->mustMatchIsSet; });
    *mustMatch = own != nullptr && own->mustMatch;
    return RC_SUCCESS;
}

// The flag ends the walk, not the pointer: an element whose minimum was set to NULL answers NULL
// and hides any limit further up. No reference is added here for the caller.
RC StructureElementQueryMinValue(StructureElement* element, Value** value)
{
    RC_REQUIRE(value != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->minValueIsSet; });
    *value = own != nullptr ? own->minValue : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValue(StructureElement* element, Value** value)
{
    RC_REQUIRE(value != nullptr);
    // As for the minimum, a maximum explicitly set to NULL stops the search. NULL in the answer
    // therefore means either that or no setting anywhere in the chain.
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->maxValueIsSet; });
    *value = own != nullptr ? own->maxValue : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMin(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression)
{
    // A structure element repeats as its structure does unless it says otherwise itself.
    LinkChainWalk steps("element");
    // At each level the element's own bound is tried before the structure it holds, and both
    // before moving to the parent. A derived element that sets nothing thus gets the bound of its
    // parent's structure if the parent has no bound of its own.
    for (; element != nullptr && steps.goesOn(); element = element->parent) {
        if (element->repeatMin.isSet) {
            RepeatBoundAnswer(&element->repeatMin, value, text, expression);
            return RC_SUCCESS;
        }
        if (Structure* structure = StructureElementOwnStructure(element)) {
            RC_TRY(StructureQueryRepeatMin(structure, value, text, expression));
            return RC_SUCCESS;
        }
    }
    // Nothing in the chain decided, so the answer is built without a bound and the call still
    // succeeds.
    RepeatBoundAnswer(nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMax(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression)
{
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->repeatMax.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMax : nullptr, value, text, expression);
    return RC_SUCCESS;
}

// The answer points into the record of the element that holds the colour, or at the static white.
// A later colour change on that element shows through the same pointer, so copy the colour if it
// must stay as it was.
RC StructureElementQueryFillColor(StructureElement* element, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->fillIsSet; });
    *color = own != nullptr ? &own->fill : &kWhite;
    return RC_SUCCESS;
}

RC StructureElementQueryStrokeColor(StructureElement* element, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->strokeIsSet; });
    *color = own != nullptr ? &own->stroke : &kBlack;
    return RC_SUCCESS;
}

// The element whose list of fixed values applies, NULL when none does.
StructureElement* StructureElementFixedValuesHolder(StructureElement* element)
{
    // The flag decides, not the number of values: an element that owns an empty list hides the
    // lists above it.
    return StructureElementFindInParents(element, [](StructureElement* e) { return e->fixedValuesOwn; });
}

RC StructureElementQueryFixedValueCount(StructureElement* element, int32_t* count)
{
    RC_REQUIRE(count != nullptr);
    // Only the holder's list counts; lists along the chain are never merged. Without a holder the
    // count is 0.
    StructureElement* holder = StructureElementFixedValuesHolder(element);
    *count = holder != nullptr ? static_cast<int32_t>(holder->fixedValues.count) : 0;
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValueByIndex(StructureElement* element, int32_t index, Value** value)
{
    RC_REQUIRE(value != nullptr);
    StructureElement* holder = StructureElementFixedValuesHolder(element);
    // The index refers to the same list that StructureElementQueryFixedValueCount measures. A
    // negative index is refused before the cast to unsigned, and with no holder every index is out
    // of range.
    if (holder == nullptr || index < 0 || static_cast<uint32_t>(index) >= holder->fixedValues.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *value = holder->fixedValues[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

// Whether a property the element does not hold itself comes from a parent element.
static RC answerInherited(StructureElement* element, bool own, bool* inherited)
{
    // Only the direct parent link is tested, not whether an ancestor sets the property. An element
    // with a parent and no value of its own reports true even when the matching query falls back
    // to its default; without a parent it reports false.
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    *inherited = !own && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValuesInherited(StructureElement* element, bool* inherited)
{
    // The null test keeps the flag from being read through a null element. The call is still made,
    // so that answerInherited reports the bad argument. The other queries of this group do the
    // same.
    RC_TRY(answerInherited(element, element != nullptr && element->fixedValuesOwn, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMinValueInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->minValueIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValueInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->maxValueIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMustMatchInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->mustMatchIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMinInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->repeatMin.isSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMaxInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->repeatMax.isSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryFillColorInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->fillIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryStrokeColorInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->strokeIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementSetMustMatch(StructureElement* element, bool mustMatch)
{
    RC_REQUIRE(element != nullptr);
    // Only an equal value the element holds itself is skipped. An unset element given the value it
    // already inherits still stores it, and from then on no longer follows its parent.
    if (element->mustMatchIsSet && element->mustMatch == mustMatch)
        return RC_SUCCESS;
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_MUST_MATCH, [&] {
        element->mustMatch = mustMatch;
        element->mustMatchIsSet = true;
    }));
    return RC_SUCCESS;
}

// Stores a value the caller handed over; a refused change releases it, as the caller let go of it.
static RC setLimit(StructureElement* element, Value** field, bool* isSet, uint32_t change, Value* value)
{
    // The holder takes the value before the element is checked, so even a null element leaves it
    // released.
    ValueHolder handed(value);
    RC_REQUIRE(element != nullptr);
    RC_TRY(StructureElementChangeProperty(element, change, [&] {
        // The old value is released last, once the field points at the new one. If both are the
        // same object, the reference handed over replaces the one dropped.
        Value* old = *field;
        *field = handed.release();
        *isSet = true;
        RC_RELEASE(ValueDestroy, old);
    }));
    return RC_SUCCESS;
}

RC StructureElementSetMinValue(StructureElement* element, Value* value)
{
    // No field address is formed from a null element, yet setLimit still runs because it has to
    // release the value handed over.
    RC_TRY(setLimit(element, element != nullptr ? &element->minValue : nullptr,
                    element != nullptr ? &element->minValueIsSet : nullptr, ELEMENT_CHANGE_MIN_VALUE, value));
    return RC_SUCCESS;
}

RC StructureElementSetMaxValue(StructureElement* element, Value* value)
{
    RC_TRY(setLimit(element, element != nullptr ? &element->maxValue : nullptr,
                    element != nullptr ? &element->maxValueIsSet : nullptr, ELEMENT_CHANGE_MAX_VALUE, value));
    return RC_SUCCESS;
}

// Unlike the limit setters, this takes a reference of its own and leaves the caller's alone.
RC StructureElementAddFixedValue(StructureElement* element, Value* value)
{
    RC_REQUIRE(element != nullptr && value != nullptr);
    // Room first: once announced, the value goes in.
    RC_TRY(element->fixedValues.reserve(static_cast<uint64_t>(element->fixedValues.count) + 1));
    Value* taken = nullptr;
    RC_TRY(ValueCreateReference(&taken, value));
    // Until the list takes the new reference this holder owns it, so a vetoed change drops it
    // again.
    ValueHolder held(taken);
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_FIXED_VALUE_ADDED, [&] {
        element->fixedValues.append(held.release()); // room was reserved: cannot fail
        // The first value added makes the list the element's own. The parent's values are not
        // copied: if the parent lists three and the element adds one to an empty list, its count
        // becomes 1.
        element->fixedValuesOwn = true;
    }));
    return RC_SUCCESS;
}

RC StructureElementSetFixedValuesInherited(StructureElement* element, bool inherited)
{
    RC_REQUIRE(element != nullptr);
    if (element->fixedValuesOwn == !inherited)
        return RC_SUCCESS;
    // Only the flag changes; values already in the list stay there. They are hidden while the
    // element inherits and come back when the flag is turned again or another value is added.
    // Turning inheritance off with an empty list gives a count of 0.
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_FIXED_VALUES_INHERITED,
                                          [&] { element->fixedValuesOwn = !inherited; }));
    return RC_SUCCESS;
}

static RC setRepeat(StructureElement* element, REPEAT_BOUND* bound, uint32_t change, int64_t value,
                    const TarnString* text)
{
    // RepeatBoundSet gets the value and text and is passed a callable through which it stores.
    // That routes its store through the change notification, so a veto leaves the bound as it was.
    RC_TRY(RepeatBoundSet(bound, StructureElementQueryLogSrc(element), value, text, [&](auto store) {
        return StructureElementChangeProperty(element, change, store);
    }));
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMin(StructureElement* element, int64_t value, const TarnString* text)
{
    // The check comes before the address of the bound is taken, since setRepeat uses the element
    // without testing it.
    RC_REQUIRE(element != nullptr);
    RC_TRY(setRepeat(element, &element->repeatMin, ELEMENT_CHANGE_REPEAT_MIN, value, text));
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMax(StructureElement* element, int64_t value, const TarnString* text)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setRepeat(element, &element->repeatMax, ELEMENT_CHANGE_REPEAT_MAX, value, text));
    return RC_SUCCESS;
}

static RC setColor(StructureElement* element, RGBCOLOR* field, bool* isSet, const RGBCOLOR& reset,
                   uint32_t change, const RGBCOLOR* color)
{
    // A null colour means clearing the element's own one, so there is nothing to change or
    // announce when none is set.
    if (color == nullptr && !*isSet)
        return RC_SUCCESS;
    if (color != nullptr && *isSet && RgbColorCompare(color, field) == 0)
        return RC_SUCCESS;
    // The colour is copied before the change is announced. The colour queries return pointers into
    // the records, so the argument may point at the very field being written.
    const RGBCOLOR next = color != nullptr ? *color : reset;
    RC_TRY(StructureElementChangeProperty(element, change, [&] {
        *field = next;
        *isSet = color != nullptr;
    }));
    return RC_SUCCESS;
}

RC StructureElementSetFillColor(StructureElement* element, const RGBCOLOR* color)
{
    RC_REQUIRE(element != nullptr);
    // The reset colour must be the one StructureElementQueryFillColor falls back to.
    RC_TRY(setColor(element, &element->fill, &element->fillIsSet, kWhite, ELEMENT_CHANGE_FILL_COLOR, color));
    return RC_SUCCESS;
}

RC StructureElementSetStrokeColor(StructureElement* element, const RGBCOLOR* color)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setColor(element, &element->stroke, &element->strokeIsSet, kBlack, ELEMENT_CHANGE_STROKE_COLOR,
                    color));
    return RC_SUCCESS;
}

RC StructureElementQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    // The script answered is the holder's own copy, with no further reference made for the caller.
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->scriptIsSet; });
    *script = own != nullptr ? own->script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetScript(StructureElement* element, const Script* script)
{
    RC_REQUIRE(element != nullptr);
    Script* copy = nullptr;
    // Copying comes before the announcement, so a failed copy announces nothing and leaves the old
    // script in place. If the change is vetoed, the holder below destroys the copy.
    if (script != nullptr)
        RC_TRY(ScriptCreateCopy(&copy, script));
    ScopedRef<Script, ScriptDestroy> held(copy);
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_SCRIPT, [&] {
        Script* old = element->script;
        element->script = held.release();
        // A null script clears the flag, so the element follows its parent again. The limit
        // setters differ: there NULL counts as a value that is set.
        element->scriptIsSet = element->script != nullptr;
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}

RC StructureElementQueryValueExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(element != nullptr && expression != nullptr);
    *expression = nullptr;
    // Only number and offset elements are asked for an expression; for other kinds the call
    // succeeds with NULL.
    if (element->kindData.kind == ELEMENT_NUMBER)
        RC_TRY(StructureElementNumberQueryValueExpression(element, expression));
    else if (element->kindData.kind == ELEMENT_OFFSET)
        RC_TRY(StructureElementOffsetQueryValueExpression(element, expression));
    return RC_SUCCESS;
}

RC StructureElementParseValueExpression(StructureElement* element, const TarnString* text,
                                        Expression** expression)
{
    RC_REQUIRE(element != nullptr && expression != nullptr);
    *expression = nullptr;
    // Missing text is treated like empty text: both succeed and leave the answer NULL.
    bool empty = true;
    if (text != nullptr)
        RC_TRY(StringQueryEmpty(text, &empty));
    if (empty)
        return RC_SUCCESS;
    Expression* made = nullptr;
    RC_TRY(StructureElementParseExpression(element, &made));
    // The expression reaches the caller only after its text has parsed. If parsing fails, the
    // holder destroys it and the answer stays NULL.
    ScopedRef<Expression, ExpressionDestroy> held(made);
    RC_TRY(ExpressionParse(made, text));
    *expression = held.release();
    return RC_SUCCESS;
}
