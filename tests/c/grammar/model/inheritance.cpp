// Inheritance: what elements and structures answer and what compares equal, and the operations that derive,
// copy, re-derive and take over.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

// A value the model made holds an unsigned number; NULL reads as "none".
std::string ModelImpl::valueText(const Value* value)
{
    if (value == nullptr)
        return "none";
    uint64_t number = 0;
    ValueQueryNumberUnsigned(value, &number);
    return std::to_string(number);
}

std::string ModelImpl::colorText(const RGBCOLOR* color)
{
    if (color == nullptr)
        return "none";
    std::ostringstream out;
    out << color->red << "/" << color->green << "/" << color->blue;
    return out.str();
}

ModelImpl::View ModelImpl::elementView(StructureElement* e, bool structureKind)
{
    View view;
    bool flag = false;
    StructureElementQueryMustMatch(e, &flag);
    view.push_back({"must match", flag ? "yes" : "no"});
    StructureElementQueryUnused(e, &flag);
    view.push_back({"unused", flag ? "yes" : "no"});
    int64_t number = 0;
    TarnString* text = nullptr;
    // A structure element answers its structure's repeat minimum unless it sets one itself, and its
    // length is its structure's: neither comes from the parent element.
    if (!structureKind) {
        StructureElementQueryRepeatMin(e, &number, &text, nullptr);
        view.push_back({"repeat min", std::to_string(number) + " '" + textOf(text) + "'"});
    }
    text = nullptr;
    StructureElementQueryRepeatMax(e, &number, &text, nullptr);
    view.push_back({"repeat max", std::to_string(number) + " '" + textOf(text) + "'"});
    const RGBCOLOR* color = nullptr;
    StructureElementQueryFillColor(e, &color);
    view.push_back({"fill", colorText(color)});
    color = nullptr;
    StructureElementQueryStrokeColor(e, &color);
    view.push_back({"stroke", colorText(color)});
    Value* value = nullptr;
    StructureElementQueryMinValue(e, &value);
    view.push_back({"min value", valueText(value)});
    value = nullptr;
    StructureElementQueryMaxValue(e, &value);
    view.push_back({"max value", valueText(value)});
    int32_t count = 0;
    StructureElementQueryFixedValueCount(e, &count);
    std::string fixed = std::to_string(count) + ":";
    for (int32_t i = 0; i < count; i++) {
        value = nullptr;
        StructureElementQueryFixedValueByIndex(e, i, &value);
        fixed += " " + valueText(value);
    }
    view.push_back({"fixed values", fixed});
    text = nullptr;
    StructureElementQueryDescription(e, &text);
    view.push_back({"description", text != nullptr ? "'" + textOf(text) + "'" : "none"});
    // Nor is there a length of its own for a kind that keeps none to take from its parent.
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(e, &kind);
    if (!structureKind && ownLengthKind(kind)) {
        const LENGTH_DATA* length = nullptr;
        StructureElementQueryEffectiveLengthData(e, &length, true);
        if (length != nullptr)
            view.push_back({"length", std::string(length->isSet ? "set " : "unset ") +
                                          std::to_string(length->value) + " unit " +
                                          std::to_string(length->unit) + " '" +
                                          textOf(length->expressionText) + "'"});
    }
    return view;
}

// What a structure answers for each property a parent change with re-derive makes its own.
ModelImpl::View ModelImpl::structureView(Structure* s)
{
    View view;
    TarnString* text = nullptr;
    StructureQueryName(s, &text);
    view.push_back({"name", text != nullptr ? "'" + textOf(text) + "'" : "none"});
    int64_t number = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    text = nullptr;
    StructureQueryLength(s, &number, &text, nullptr, &unit);
    view.push_back(
        {"length", std::to_string(number) + " unit " + std::to_string(unit) + " '" + textOf(text) + "'"});
    uint64_t alignment = 0;
    StructureQueryAlignment(s, &alignment);
    view.push_back({"alignment", std::to_string(alignment)});
    uint32_t offset = 0;
    StructureQueryLengthOffset(s, &offset);
    view.push_back({"length offset", std::to_string(offset)});
    text = nullptr;
    StructureQueryRepeatMin(s, &number, &text, nullptr);
    view.push_back({"repeat min", std::to_string(number) + " '" + textOf(text) + "'"});
    text = nullptr;
    StructureQueryRepeatMax(s, &number, &text, nullptr);
    view.push_back({"repeat max", std::to_string(number) + " '" + textOf(text) + "'"});
    ORDER_TYPE order = ORDER_FIXED;
    StructureQueryOrder(s, &order);
    view.push_back({"order", std::to_string(order)});
    StringEncoding encoding = nullptr;
    StructureQueryDefaultEncoding(s, &encoding);
    view.push_back({"encoding", encoding == StringEncodingUTF8 ? "UTF-8" : "other"});
    ENDIAN_TYPE endian = ENDIAN_BIG;
    StructureQueryDefaultEndianness(s, &endian);
    view.push_back({"endianness", std::to_string(endian)});
    SIGNED_TYPE signedType = SIGNED_TYPE_NO;
    StructureQueryDefaultSigned(s, &signedType);
    view.push_back({"signed", std::to_string(signedType)});
    const RGBCOLOR* color = nullptr;
    StructureQueryFillColor(s, &color);
    view.push_back({"fill", colorText(color)});
    color = nullptr;
    StructureQueryStrokeColor(s, &color);
    view.push_back({"stroke", colorText(color)});
    return view;
}

// The fields two views differ in, or nothing.
std::string ModelImpl::viewDifference(const View& expected, const View& got,
                                      const std::set<std::string>& skip)
{
    std::string differences;
    for (size_t i = 0; i < expected.size() && i < got.size(); i++)
        if (expected[i].second != got[i].second && skip.count(expected[i].first) == 0)
            differences += (differences.empty() ? "" : "; ") + std::string(expected[i].first) + " " +
                           got[i].second.substr(0, 60) + ", expected " + expected[i].second.substr(0, 60);
    return differences;
}

// The structure an element's structure operations act on: its own, else its parent element's.
Structure* ModelImpl::effectiveStructure(StructureElement* e) const
{
    int guard = 0;
    for (; e != nullptr && guard < 10000; guard++) {
        auto found = elements_.find(e);
        if (found == elements_.end())
            return nullptr;
        if (found->second.standsFor != nullptr)
            return found->second.standsFor;
        if (found->second.kind != ELEMENT_STRUCTURE)
            return nullptr;
        e = found->second.parent;
    }
    return nullptr;
}

// How many records deriving or copying the structure makes: its elements, and theirs for the
// structures they hold or derive from. Past the depth the model keeps to, too many; a structure met
// again on the way adds nothing (see derivationLoops).
size_t ModelImpl::treeSize(Structure* s) const
{
    std::set<Structure*> path;
    return treeSize(s, &path);
}

size_t ModelImpl::treeSize(Structure* s, std::set<Structure*>* path) const
{
    auto found = structures_.find(s);
    if (s == nullptr || found == structures_.end() || path->count(s) != 0)
        return 0;
    if (path->size() > 40)
        return SIZE_MAX / 4;
    path->insert(s);
    size_t size = 0;
    for (StructureElement* e : found->second.list) {
        size += 1;
        Structure* nested = elements_.at(e).kind == ELEMENT_STRUCTURE ? effectiveStructure(e) : nullptr;
        if (nested != nullptr && live(nested))
            size += 1 + treeSize(nested, path);
        if (size > SIZE_MAX / 8)
            break;
    }
    path->erase(s);
    return size;
}

// Whether deriving the structure's elements may go on until the nesting limit: a structure element leads,
// through the structure it holds or its parent element's, back to a structure on the way, or to the one
// taking the elements over.
bool ModelImpl::derivationLoops(Structure* s, Structure* into)
{
    std::set<Structure*> done;
    std::set<Structure*> path;
    return loopsFrom(s, into, &done, &path);
}

bool ModelImpl::loopsFrom(Structure* s, Structure* into, std::set<Structure*>* done,
                          std::set<Structure*>* path)
{
    if (s == nullptr || !live(s) || done->count(s) != 0)
        return false;
    if (s == into || path->count(s) != 0 || path->size() > 60)
        return true;
    path->insert(s);
    for (StructureElement* e : structures_[s].list)
        if (elements_[e].kind == ELEMENT_STRUCTURE && loopsFrom(effectiveStructure(e), into, done, path))
            return true;
    path->erase(s);
    done->insert(s);
    return false;
}

// Room in the model for that many more records: the checks after each step walk all of them.
bool ModelImpl::roomFor(size_t records) const
{
    return records < 200 && structures_.size() + elements_.size() + records < 700;
}

// Whether comparing the structure with itself must answer 0: every element is found by its name as
// itself, and so on for the structures they stand for. Unknown (false) when nested too deep to say.
bool ModelImpl::comparesWithItself(Structure* s, int depth)
{
    if (depth > 40 || !live(s))
        return false;
    for (StructureElement* e : structures_[s].list) {
        std::string name;
        if (!nameOf(e, &name))
            return false;
        StructureElement* found = nullptr;
        if (!lookup(s, &name, &found) || found != e)
            return false;
        Structure* nested = ownedStructure(e);
        if (nested != nullptr && !comparesWithItself(nested, depth + 1))
            return false;
    }
    return true;
}

bool ModelImpl::elementComparesWithItself(StructureElement* e)
{
    Structure* nested = ownedStructure(e);
    return nested == nullptr || comparesWithItself(nested);
}

// Whether a structure compares equal to a copy of it: the copy's elements bear the same names (so every
// element must have one, and a name of its own in the list) and link to the same parent elements, so
// they answer alike; so on down.
bool ModelImpl::comparesWithCopy(Structure* s, int depth)
{
    if (depth > 40 || !live(s))
        return false;
    std::set<std::string> names;
    for (StructureElement* e : structures_[s].list) {
        std::string name;
        if (!nameOf(e, &name) || !names.insert(name).second || scriptless(e))
            return false;
        Structure* nested = ownedStructure(e);
        if (nested != nullptr && !comparesWithCopy(nested, depth + 1))
            return false;
    }
    return true;
}

// A script element without a script of its own is copied with its kind's defaults: an empty script, which
// compares unequal to none.
bool ModelImpl::scriptless(StructureElement* e)
{
    return elements_[e].kind == ELEMENT_SCRIPT && StructureElementQueryKindData(e)->script.script == nullptr;
}

// An element's copy has no parent element: it answers its own colours, else the defaults, where the
// source may answer its parent's.
bool ModelImpl::elementComparesWithCopy(StructureElement* e)
{
    static const RGBCOLOR white = {1, 1, 1};
    static const RGBCOLOR black = {0, 0, 0};
    bool inherited = false;
    const RGBCOLOR* color = nullptr;
    StructureElementQueryFillColorInherited(e, &inherited);
    StructureElementQueryFillColor(e, &color);
    if (inherited && (color == nullptr || memcmp(color, &white, sizeof white) != 0))
        return false;
    color = nullptr;
    StructureElementQueryStrokeColorInherited(e, &inherited);
    StructureElementQueryStrokeColor(e, &color);
    if (inherited && (color == nullptr || memcmp(color, &black, sizeof black) != 0))
        return false;
    Structure* nested = ownedStructure(e);
    return nested == nullptr || comparesWithCopy(nested);
}

// The properties an element may take from its parent element, set on any element: must match, colours,
// repeat counts, limits and fixed values.
std::string ModelImpl::inheritedProperty()
{
    StructureElement* e = pick(allUsableElements());
    if (e == nullptr)
        return std::string();
    StructureElement* parent = elements_[e].parent;
    note(label(e));
    static const RGBCOLOR colors[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 0.5f, 1}};
    switch (choose_.below(8)) {
    case 0: {
        const bool flag = choose_.chance(50);
        note(flag ? "must match" : "need not match");
        const RC rc = StructureElementSetMustMatch(e, flag);
        return changeAccepted(
            "must match", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                bool now = !flag;
                bool inherited = true;
                StructureElementQueryMustMatch(e, &now);
                StructureElementQueryMustMatchInherited(e, &inherited);
                return now == flag && !inherited ? std::string() : fail("must match not taken as own");
            });
    }
    case 1:
    case 2: {
        const bool fill = choose_.chance(50);
        const RGBCOLOR* color = choose_.chance(25) ? nullptr : &colors[choose_.below(4)];
        auto query = fill ? StructureElementQueryFillColor : StructureElementQueryStrokeColor;
        note(std::string(fill ? "fill " : "stroke ") + colorText(color));
        const RC rc =
            fill ? StructureElementSetFillColor(e, color) : StructureElementSetStrokeColor(e, color);
        return changeAccepted(
            "element colour", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_COLOR, GRAMMAR_SCOPE_COLOR, [&] {
                // None answers the parent's again, or the default.
                static const RGBCOLOR white = {1, 1, 1};
                static const RGBCOLOR black = {0, 0, 0};
                const RGBCOLOR* expected = color;
                if (expected == nullptr && parent != nullptr)
                    query(parent, &expected);
                else if (expected == nullptr)
                    expected = fill ? &white : &black;
                const RGBCOLOR* now = nullptr;
                query(e, &now);
                if (now == nullptr || expected == nullptr || memcmp(now, expected, sizeof *now) != 0)
                    return fail("colour " + colorText(now) + ", expected " + colorText(expected));
                return std::string();
            });
    }
    case 3:
    case 4:
        return elementRepeat(e);
    case 5:
    case 6: {
        const bool minimum = choose_.chance(50);
        Value* value = nullptr;
        if (!choose_.chance(20)) {
            ValueCreate(&value);
            ValueSetNumberUnsigned(value, choose_.below(4));
        }
        const std::string expected = valueText(value);
        note(std::string(minimum ? "min " : "max ") + expected);
        // The element takes the value over, also when a veto refuses the change.
        const RC rc = minimum ? StructureElementSetMinValue(e, value) : StructureElementSetMaxValue(e, value);
        return changeAccepted("limit", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY,
                              GRAMMAR_SCOPE_MAPPING, [&] {
                                  Value* now = nullptr;
                                  bool inherited = true;
                                  if (minimum) {
                                      StructureElementQueryMinValue(e, &now);
                                      StructureElementQueryMinValueInherited(e, &inherited);
                                  } else {
                                      StructureElementQueryMaxValue(e, &now);
                                      StructureElementQueryMaxValueInherited(e, &inherited);
                                  }
                                  if (valueText(now) != expected || inherited)
                                      return fail("limit " + valueText(now) + ", expected own " + expected);
                                  return std::string();
                              });
    }
    default: {
        int32_t before = 0;
        bool inherited = false;
        StructureElementQueryFixedValueCount(e, &before);
        StructureElementQueryFixedValuesInherited(e, &inherited);
        const int32_t expected = inherited ? 1 : before + 1;
        Value* value = nullptr;
        ValueCreate(&value);
        const uint32_t number = choose_.below(4);
        ValueSetNumberUnsigned(value, number);
        note("fixed value " + std::to_string(number));
        const RC rc = StructureElementAddFixedValue(e, value);
        ValueDestroy(value);
        return changeAccepted(
            "fixed value", rc, {RC_SUCCESS}, false, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
                int32_t count = 0;
                Value* last = nullptr;
                Value* outside = nullptr;
                StructureElementQueryFixedValueCount(e, &count);
                StructureElementQueryFixedValueByIndex(e, count - 1, &last);
                if (count != expected || valueText(last) != std::to_string(number))
                    return fail(std::to_string(count) + " fixed values ending in " + valueText(last) +
                                ", expected " + std::to_string(expected) + " ending in " +
                                std::to_string(number));
                for (const int32_t index : {int32_t(-1), count, INT32_MIN})
                    if (StructureElementQueryFixedValueByIndex(e, index, &outside) != RC_OUT_OF_RANGE)
                        return fail("fixed value index " + std::to_string(index) + " of " +
                                    std::to_string(count) + " answered");
                return std::string();
            });
    }
    }
}

// An element's repeat count from a value or a text, as the structure's: a text that does not evaluate
// is refused before anything is announced, one naming variables kept with the value 1.
std::string ModelImpl::elementRepeat(StructureElement* e)
{
    const LengthText& text = pick(lengthTexts());
    const int64_t value = pick(lengthValues());
    const bool minimum = choose_.chance(50);
    auto read = [&](int64_t* number, TarnString** string) {
        if (minimum)
            StructureElementQueryRepeatMin(e, number, string, nullptr);
        else
            StructureElementQueryRepeatMax(e, number, string, nullptr);
    };
    int64_t oldValue = 0;
    TarnString* oldText = nullptr;
    read(&oldValue, &oldText);
    const bool hadText = oldText != nullptr;
    const std::string oldString = textOf(oldText);
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    note(std::string(minimum ? "repeat min " : "repeat max ") + std::to_string(value) + " '" + textString +
         "'");
    const RC rc = minimum ? StructureElementSetRepeatMin(e, value, engineText.get())
                          : StructureElementSetRepeatMax(e, value, engineText.get());
    operation_ = "element repeat";
    const bool refused = text.kind == TEXT_BAD || text.kind == TEXT_FAILING;
    const std::string found = refused ? refusedQuietly(rc) : settleCall("element repeat", rc, {RC_SUCCESS});
    if (!found.empty() || vetoed())
        return found;
    int64_t now = 0;
    TarnString* nowText = nullptr;
    read(&now, &nowText);
    if (refused) {
        if (now != oldValue || (nowText != nullptr) != hadText || textOf(nowText) != oldString)
            return fail("a refused repeat text changed the element's repeat count");
        return std::string();
    }
    // A structure element answers its structure's repeat minimum, whatever it sets itself.
    if (minimum && elements_[e].kind == ELEMENT_STRUCTURE)
        return std::string();
    const bool keepsText = text.kind == TEXT_VARIABLE;
    const int64_t expectedValue = text.kind == TEXT_CONSTANT ? text.value : keepsText ? 1 : value;
    if ((nowText != nullptr) != keepsText || now != expectedValue ||
        (keepsText && textOf(nowText) != textString))
        return fail("element repeat " + std::to_string(now) + (nowText != nullptr ? " with text" : "") +
                    ", expected " + std::to_string(expectedValue) + (keepsText ? " with text" : ""));
    return std::string();
}

size_t ModelImpl::freeElements() const
{
    return usableElements([](StructureElement*, const ElemState& state) { return state.holder == nullptr; })
        .size();
}

// An element the engine handed out (derived or copied): the test holds its handle, and the structure it
// stands for, when it is a structure's own element, joins the model with its list.
std::string ModelImpl::takeHandedOut(StructureElement* e)
{
    if (usable(e) && elements_[e].frees == 0)
        return fail("handed out " + label(e) + ", which it already had");
    adoptElement(e);
    elements_[e].handles = 1;
    note("handed out " + label(e) +
         (elements_[e].standsFor != nullptr ? " for " + label(elements_[e].standsFor) : ""));
    resync();
    return std::string();
}

// What the test does with an element it was handed: keeps it, lists it where its kind may go (a
// structure's own element in its own grammar), or lets it go at once.
std::string ModelImpl::placeHandedOut(StructureElement* e)
{
    if (!usable(e) || elements_[e].holder != nullptr || elements_[e].handles == 0)
        return std::string();
    const uint32_t choice = choose_.below(10);
    Structure* stands = elements_[e].standsFor;
    if (choice < 4) {
        Structure* t =
            pick(stands != nullptr ? liveStructures(structures_[stands].grammar) : liveStructures());
        if (t == nullptr || structures_[t].list.size() >= 20)
            return std::string();
        beginOperation();
        return addTo(t, e);
    }
    if (choice < 6) {
        beginOperation();
        return settleCall("handed-out element released", release(ELEMENT_HANDLE, e), {RC_SUCCESS}, false,
                          true);
    }
    return std::string();
}

// Codes linking the structure's elements to same-named ones of the parent may answer: a loop of element
// links, or (for structure elements) a parent the element's structure may not have, and what re-deriving
// that structure from its new parent may answer in turn. `root` and `into` are the derivation the
// linking happens in: a structure element without a structure of its own answers its new parent
// element's, through which deriving from `root` may come round again.
std::set<RC> ModelImpl::linkRefusals(const std::vector<StructureElement*>& list, Structure* parent,
                                     Structure* root, Structure* into, int depth)
{
    std::set<RC> codes;
    if (!live(parent) || depth > 20)
        return codes;
    // Structures may take their names within the change (one listed without a name of its own takes its
    // new parent's, and so do those extending it), so structure elements may line up whatever they
    // answer now.
    for (StructureElement* own : list)
        for (StructureElement* theirs : structures_[parent].list) {
            std::string a;
            std::string b;
            const bool structures =
                elements_[own].kind == ELEMENT_STRUCTURE && elements_[theirs].kind == ELEMENT_STRUCTURE;
            if (!structures && (nameOf(own, &a) != nameOf(theirs, &b) || a != b ||
                                elements_[own].kind != elements_[theirs].kind))
                continue;
            if (elementChainHas(theirs, own))
                codes.insert(RC_INVALID_PARAMETER);
            Structure* stands = elements_[own].standsFor;
            Structure* extended = effectiveStructure(theirs);
            if (stands == nullptr && elements_[own].kind == ELEMENT_STRUCTURE) {
                StructureElement* was = elements_[own].parent;
                elements_[own].parent = theirs;
                if (derivationLoops(root, into))
                    codes.insert(RC_OUT_OF_RANGE);
                elements_[own].parent = was;
            }
            if (stands != nullptr) {
                const RC refused = parentChange(stands, extended);
                if (refused != RC_SUCCESS)
                    codes.insert(refused);
                if (extended != nullptr && extended != structures_[stands].parent) {
                    // Its elements are linked once it extends the new parent, as the structure's are.
                    Structure* was = structures_[stands].parent;
                    structures_[stands].parent = extended;
                    for (RC code : linkRefusals(structures_[stands].list, extended, root, into, depth + 1))
                        codes.insert(code);
                    structures_[stands].parent = was;
                    if (derivationLoops(extended, stands))
                        codes.insert(RC_OUT_OF_RANGE);
                }
            }
        }
    return codes;
}

ModelImpl::Rederive ModelImpl::beforeRederive(Structure* s, Structure* newParent)
{
    Rederive r;
    StructState& state = structures_[s];
    r.s = s;
    r.oldParent = state.parent;
    r.newParent = newParent;
    r.list = listing(s);
    if (live(r.oldParent)) {
        const std::vector<StructureElement*>& old = structures_[r.oldParent].list;
        // An element standing for the new parent stays, though equal: it may be all that holds it.
        for (size_t i = 0; i < state.list.size() && i < old.size(); i++)
            if (StructureElementCompare(state.list[i], old[i]) == 0 &&
                (newParent == nullptr || elements_[state.list[i]].standsFor != newParent))
                r.equal.insert(state.list[i]);
    }
    std::vector<StructureElement*> staying;
    for (StructureElement* e : state.list) {
        if (StructureElementQueryOwnLengthData(e) != nullptr && unusedOf(e))
            r.unused.insert(e);
        for (StructureElement* up = elements_[e].parent; up != nullptr && r.chains[e].size() < 100;
             up = elements_.count(up) != 0 ? elements_[up].parent : nullptr)
            r.chains[e].push_back(up);
        r.views[e] = elementView(e, elements_[e].kind == ELEMENT_STRUCTURE);
        if (r.equal.count(e) == 0)
            staying.push_back(e);
    }
    r.view = structureView(s);
    if (live(newParent))
        r.parentList = listing(newParent);
    if (newParent == nullptr)
        nestedWithParents(s, &r.nested, 0);
    // An inherited colour is found through the parent and the enclosing structures, which may lead round
    // in a circle and then answer for the structure otherwise than for its parent; letting go of the
    // parent takes the parent's answer, as the parent gives it once the elements equal to its own went
    // (which may change where it is enclosed): not foreseen when it answers through an enclosing
    // structure. Endianness, signedness and encoding are not foreseen either: one set to "undefined"
    // counts as set, is not taken from the parent and yet was answered through it.
    if (newParent == nullptr && r.oldParent != nullptr) {
        const View parentView = structureView(r.oldParent);
        for (size_t i = 0; i < r.view.size(); i++) {
            const std::string field = r.view[i].first;
            bool inherited = false;
            if (field == "fill")
                StructureQueryFillColorInherited(s, &inherited);
            else if (field == "stroke")
                StructureQueryStrokeColorInherited(s, &inherited);
            else
                inherited = field == "endianness" || field == "signed" || field == "encoding";
            if (!inherited)
                continue;
            bool parentInherits = false;
            if (field == "fill")
                StructureQueryFillColorInherited(r.oldParent, &parentInherits);
            else if (field == "stroke")
                StructureQueryStrokeColorInherited(r.oldParent, &parentInherits);
            if (parentView[i].second == "none" || parentInherits || (field != "fill" && field != "stroke"))
                r.unsure.insert(field);
            else
                r.view[i].second = parentView[i].second;
        }
    }
    r.lists = "before " + listText(s) + ", old parent " + (live(r.oldParent) ? listText(r.oldParent) : "-") +
              ", new parent " + (live(newParent) ? listText(newParent) : "-");
    // The elements are linked once the structure extends its new parent, which may close a circle.
    if (newParent != nullptr) {
        state.parent = newParent;
        r.failures = linkRefusals(staying, newParent, newParent, s);
        state.parent = r.oldParent;
    }
    if (newParent != nullptr && derivationLoops(newParent, s))
        r.failures.insert(RC_OUT_OF_RANGE);
    return r;
}

void ModelImpl::nestedWithParents(Structure* s, std::vector<Structure*>* out, int depth)
{
    if (depth > 40 || !live(s))
        return;
    // Only a structure whose element derives from a parent element goes with it; one that extends a
    // structure by itself, or extends none, keeps what it has, and so do its elements.
    for (StructureElement* e : structures_[s].list) {
        Structure* nested = elements_[e].standsFor;
        if (nested == nullptr || elements_[e].parent == nullptr || structures_[nested].parent == nullptr)
            continue;
        out->push_back(nested);
        nestedWithParents(nested, out, depth + 1);
    }
}

// Whether an element outlives the removal of the elements equal to the old parent's: one held only
// through such an element (in the list, or by the structure the list belongs to) goes in the middle of
// the change, which the engine does not guard against yet for the element linked to
// (GrammarModelCase.RederiveKeepsTheNewParentItRemovesTheHolderOf).
bool ModelImpl::heldBeyond(StructureElement* e, const Rederive& r)
{
    for (int guard = 0; e != nullptr && guard < 100; guard++) {
        const ElemState& element = elements_[e];
        if (element.handles > 0 || element.referrers > 0 || element.internal > 0)
            return true;
        if (r.equal.count(e) != 0 || element.holder == nullptr)
            return false;
        if (element.holder == r.s)
            return true;
        const StructState& holder = structures_[element.holder];
        const GrammarState& g = grammars_[holder.grammar];
        if (holder.handles > 0 || (g.alive && (holder.root || g.start == element.holder)))
            return true;
        e = holder.own;
    }
    return true;
}

// After a successful parent change with re-derive, with the model read back: the elements equal to the
// old parent's at their place went, the others stayed in their order (unused ones may have been merged
// away); with a new parent every name it has is found in the structure and what came in derives from
// its elements; without one nothing is linked to a parent element any more and nothing answers other
// than before.
std::string ModelImpl::afterRederive(const Rederive& r)
{
    const std::vector<StructureElement*>& now = structures_[r.s].list;
    size_t at = 0;
    for (const auto& entry : r.list) {
        StructureElement* e = entry.first;
        const size_t position = positionOf(now, entry);
        if (r.equal.count(e) != 0) {
            if (position != now.size())
                return fail(label(e) + ", equal to the old parent's element at its place, stayed: " +
                            r.lists + ", now " + listText(r.s));
            continue;
        }
        if (position == now.size()) {
            if (r.unused.count(e) != 0)
                continue;
            return fail(label(e) + ", an element of its own, went");
        }
        if (position < at)
            return fail(label(e) + " moved before an element that stood before it");
        at = position + 1;
    }
    if (r.newParent != nullptr) {
        const std::string found = parentNamesPresent(r.s, r.newParent, r.parentList, SIZE_MAX);
        if (!found.empty())
            return found + "; " + r.lists;
        return derivedFrom(r.s, r.list, r.newParent, r.parentList);
    }
    if (r.oldParent == nullptr)
        return std::string();
    for (StructureElement* e : now) {
        if (elements_[e].parent != nullptr)
            return fail(label(e) + " still derives from " + label(elements_[e].parent) +
                        " after its structure let go of its parent");
        auto view = r.views.find(e);
        if (view == r.views.end() || !inListing(r.list, e))
            continue;
        // An element deriving from one that went answers what that emptied element answers.
        auto chain = r.chains.find(e);
        if (chain != r.chains.end() &&
            std::any_of(chain->second.begin(), chain->second.end(), [&](StructureElement* up) {
                return !usable(up) || (r.equal.count(up) != 0 && elements_[up].holder != r.s);
            }))
            continue;
        std::set<std::string> skip;
        if (r.unused.count(e) != 0)
            skip.insert("length");
        const std::string changed =
            viewDifference(view->second, elementView(e, elements_[e].kind == ELEMENT_STRUCTURE), skip);
        if (!changed.empty())
            return fail(label(e) + " answers otherwise once its parent is let go: " + changed);
    }
    const std::string changed = viewDifference(r.view, structureView(r.s), r.unsure);
    if (!changed.empty())
        return fail("the structure answers otherwise once its parent is let go: " + changed);
    return std::string();
}

// Every element the parent had before the call up to the index, and still has, that is listed under a
// name is found by it in the structure. (Re-deriving the structure's elements may change the parent's own
// list, when the structure holds the parent or structures it derives from.)
std::string ModelImpl::parentNamesPresent(Structure* s, Structure* parent, const Listing& earlier,
                                          size_t before)
{
    if (!live(parent))
        return std::string();
    const std::vector<StructureElement*>& now = structures_[parent].list;
    for (size_t i = 0; i < earlier.size() && i < before; i++) {
        const size_t at = positionOf(now, earlier[i]);
        std::string name;
        StructureElement* found = nullptr;
        // A structure element without a structure is listed under none, whatever it answers.
        const bool listedUnnamed = at < now.size() && elements_[now[at]].kind == ELEMENT_STRUCTURE &&
                                   elements_[now[at]].standsFor == nullptr;
        if (at < now.size() && !listedUnnamed && nameOf(now[at], &name) && !lookup(s, &name, &found))
            return fail("'" + name.substr(0, 40) + "' of the parent (" + label(now[at]) +
                        ") is not found in the structure, which holds " + listText(s) + "; the parent " +
                        listText(parent));
    }
    return std::string();
}

// A list for a report: each element's name (cut short) and what it derives from.
std::string ModelImpl::listText(Structure* s)
{
    std::string text = "(";
    for (StructureElement* e : structures_[s].list) {
        std::string name;
        const bool named = nameOf(e, &name);
        text += (text.size() > 1 ? ", " : "") + (named ? "'" + cutUtf8(name, 12) + "'" : std::string("-")) +
                " " + label(e) + (elements_[e].parent != nullptr ? " < " + label(elements_[e].parent) : "");
    }
    return text + ")";
}

ModelImpl::Listing ModelImpl::listing(Structure* s) const
{
    Listing list;
    for (StructureElement* e : structures_.at(s).list)
        list.push_back({e, elements_.at(e).serial});
    return list;
}

// Where the element that stood in a list stands now; the list's size when it is not there any more.
size_t ModelImpl::positionOf(const std::vector<StructureElement*>& now,
                             const std::pair<StructureElement*, int>& entry) const
{
    const size_t position = std::find(now.begin(), now.end(), entry.first) - now.begin();
    return position < now.size() && elements_.at(entry.first).serial == entry.second ? position : now.size();
}

bool ModelImpl::inListing(const Listing& list, StructureElement* e) const
{
    const int serial = elements_.at(e).serial;
    return std::find(list.begin(), list.end(), std::make_pair(e, serial)) != list.end();
}

// What is new in the structure's list derives from an element of the parent (as it is, or as it was
// when the call began), of its kind.
std::string ModelImpl::derivedFrom(Structure* s, const Listing& before, Structure* parent,
                                   const Listing& parentBefore)
{
    const std::vector<StructureElement*> empty;
    const std::vector<StructureElement*>& theirs = live(parent) ? structures_[parent].list : empty;
    for (StructureElement* e : structures_[s].list) {
        if (inListing(before, e))
            continue;
        StructureElement* from = elements_[e].parent;
        if (std::find(theirs.begin(), theirs.end(), from) == theirs.end() &&
            (from == nullptr || elements_.count(from) == 0 || !inListing(parentBefore, from)))
            return fail(label(e) + " came in deriving from " + label(from) + ", not from the parent's");
        if (elements_[from].kind != elements_[e].kind)
            return fail(label(e) + " came in of another kind than " + label(from));
    }
    return std::string();
}

std::string ModelImpl::deriveElement()
{
    if (freeElements() > 16)
        return std::string();
    StructureElement* parent = choose_.chance(4) ? nullptr : pick(allUsableElements());
    const bool structureKind = parent != nullptr && elements_[parent].kind == ELEMENT_STRUCTURE;
    Structure* structure = structureKind ? effectiveStructure(parent) : nullptr;
    if (structureKind && !roomFor(2 + treeSize(structure)))
        return std::string();
    std::vector<RC> expected = {parent == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
    // A structure element of no structure has none to derive from.
    if (structureKind && !live(structure))
        expected = {RC_SUCCESS, RC_INVALID_PARAMETER, RC_INVALID_CONTEXT};
    else if (structureKind && derivationLoops(structure))
        expected.push_back(RC_OUT_OF_RANGE);
    const std::vector<StructureElement*> parentList =
        live(structure) ? structures_[structure].list : std::vector<StructureElement*>();
    const View parentView = parent != nullptr ? elementView(parent, structureKind) : View();
    note(label(parent) + (structure != nullptr ? " of " + label(structure) : ""));
    StructureElement* e = nullptr;
    const RC rc = StructureElementCreateDerived(&e, parent);
    std::string found = settleCall("derive", rc, expected, parent == nullptr);
    if (!found.empty())
        return found;
    if (rc != RC_SUCCESS || vetoed())
        return e != nullptr ? fail("a derive that failed handed out " + label(e)) : std::string();
    if (e == nullptr)
        return fail("a derive handed out nothing");
    found = takeHandedOut(e);
    if (!found.empty())
        return found;
    StructureElement* link = nullptr;
    StructureElementQueryParent(e, &link);
    if (link != parent)
        return fail("the derived element derives from " + label(link) + ", not " + label(parent));
    if (elements_[e].kind != elements_[parent].kind)
        return fail("the derived element is of another kind");
    if (!structureKind) {
        TarnString* mine = nullptr;
        TarnString* theirs = nullptr;
        StructureElementQueryName(e, &mine);
        StructureElementQueryName(parent, &theirs);
        if (mine != theirs)
            return fail("the derived element does not share its parent's name");
    }
    const std::string differs = viewDifference(parentView, elementView(e, structureKind));
    if (!differs.empty())
        return fail("the derived element answers otherwise than its parent: " + differs);
    if (live(structure)) {
        Structure* made = elements_[e].standsFor;
        if (made == nullptr || made == structure)
            return fail("a structure's derived element stands for no new structure");
        if (structures_[made].parent != structure)
            return fail(label(made) + " extends " + label(structures_[made].parent) + ", not " +
                        label(structure));
        const std::vector<StructureElement*>& list = structures_[made].list;
        const std::vector<StructureElement*> expected = takenInto(parentList, parentList.size());
        if (list.size() != expected.size())
            return fail(label(made) + " took over " + std::to_string(list.size()) + " of " +
                        std::to_string(expected.size()) + " elements: " + listText(made) + " from " +
                        listText(structure));
        for (size_t i = 0; i < list.size(); i++)
            if (elements_[list[i]].parent != expected[i] ||
                elements_[list[i]].kind != elements_[expected[i]].kind)
                return fail(label(list[i]) + " at " + std::to_string(i) + " does not derive from " +
                            label(expected[i]));
    }
    return placeHandedOut(e);
}

std::string ModelImpl::copyElement()
{
    if (freeElements() > 16)
        return std::string();
    StructureElement* source = choose_.chance(4) ? nullptr : pick(allUsableElements());
    Structure* nested = source != nullptr ? ownedStructure(source) : nullptr;
    if (nested != nullptr && !roomFor(2 + treeSize(nested)))
        return std::string();
    const bool withoutScript = source != nullptr && scriptless(source);
    const bool equal = source != nullptr && elementComparesWithCopy(source) && !withoutScript;
    std::string name;
    const bool named = source != nullptr && nameOf(source, &name);
    const LengthRead length = source != nullptr ? lengthOf(source, false) : LengthRead();
    const KindAnswers kinds =
        source != nullptr && elements_[source].parent == nullptr ? kindAnswers(source) : KindAnswers();
    note(label(source) + (equal ? " (compares equal)" : ""));
    StructureElement* e = nullptr;
    const RC rc = StructureElementCopy(&e, source);
    // The structure of a structure element is copied too, its floating structures as a copy takes them.
    if (vetoed() && rc == RC_SUCCESS && nested != nullptr && vetoedFloatingAddition())
        vetoedCall_ = -1;
    std::vector<RC> expected = {source == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
    if (nested != nullptr && unlistedCustomScripts())
        expected.push_back(RC_INVALID_PARAMETER);
    std::string found = settleCall("copy element", rc, expected, source == nullptr);
    if (!found.empty())
        return found;
    if (e != nullptr) {
        found = takeHandedOut(e);
        if (!found.empty())
            return found;
    }
    if (rc != RC_SUCCESS || vetoed())
        return std::string();
    if (e == nullptr)
        return fail("a copy handed out nothing");
    if (elements_[e].parent != nullptr || elements_[e].kind != elements_[source].kind)
        return fail("the copy derives from " + label(elements_[e].parent) + " or is of another kind");
    // A structure element without a structure bears its parent element's name, which a copy has not.
    std::string now;
    const bool nowNamed = nameOf(e, &now);
    const bool plainStructureKind = elements_[e].kind == ELEMENT_STRUCTURE && nested == nullptr;
    // A listed structure reference answers the name it was listed under, a free one without a name of its
    // own its structure's.
    const bool listedReference =
        elements_[e].kind == ELEMENT_STRUCTURE_REF && elements_[source].holder != nullptr;
    if (!plainStructureKind && !listedReference && (nowNamed != named || now != name))
        return fail("the copy bears '" + now.substr(0, 40) + "', the source '" + name.substr(0, 40) + "'");
    if (nested != nullptr) {
        Structure* made = elements_[e].standsFor;
        if (made == nullptr || made == nested)
            return fail("the copy of a structure's element holds no structure of its own");
        structures_[made].ownNamed = nowNamed; // a copied structure names itself
        if (structures_[made].parent != structures_[nested].parent ||
            structures_[made].list.size() != structures_[nested].list.size())
            return fail(label(made) + " copies " + label(nested) + " without its parent or elements");
    }
    // The kinds with a length of their own copy it.
    if (ownLengthKind(elements_[e].kind)) {
        const LengthRead copied = lengthOf(e, false);
        if (copied.set != length.set || copied.value != length.value || copied.unit != length.unit ||
            copied.text != length.text)
            return fail("the copy's own length differs from the source's");
    }
    // A source deriving from no element answers what it holds itself, as the copy does, but for what a
    // number's copy leaves out (its byte alignment and value expression), a script element's default and
    // what a structure holding the source answers for it.
    if (!kinds.fields.empty() && !withoutScript) {
        const KindAnswers copied = kindAnswers(e);
        Structure* enclosing = nullptr;
        StructureElementQueryEnclosingStructure(source, &enclosing);
        auto is = [](const std::string& field, const char* name) { return field.rfind(name, 0) == 0; };
        for (size_t i = 0; i < copied.fields.size(); i++) {
            const std::string& field = kinds.fields[i].second;
            // An offset's copy is made with its defaults and takes only the endianness, lengths and
            // structure over.
            const bool skipped =
                is(field, "value expression") || is(field, "byte alignment") || is(field, "script") ||
                is(field, "custom script") || is(field, "structure") || is(field, "masks") ||
                is(field, "offset display") || is(field, "follow null") || is(field, "offset expression") ||
                (enclosing != nullptr && (is(field, "signed") || is(field, "endianness") ||
                                          is(field, "encoding") || is(field, "offset endianness")));
            if (ofFamily(elements_[e].kind, kinds.fields[i].first) && !skipped &&
                copied.fields[i].second != field)
                return fail("the copy answers '" + copied.fields[i].second.substr(0, 60) + "', the source '" +
                            field.substr(0, 60) + "'");
        }
    }
    const int compared = equal ? StructureElementCompare(source, e) : 0;
    if (compared != 0) {
        const bool structureKind = elements_[e].kind == ELEMENT_STRUCTURE;
        return fail(label(source) + " compares " + std::to_string(compared) + " to its copy " + label(e) +
                    " (" + viewDifference(elementView(source, structureKind), elementView(e, structureKind)) +
                    ")");
    }
    return placeHandedOut(e);
}

// Whether a custom element holds a script of a type the grammar keeps no list of: copying it into a
// structure fails.
bool ModelImpl::unlistedCustomScripts()
{
    for (StructureElement* e : usableElements(
             [](StructureElement*, const ElemState& state) { return state.kind == ELEMENT_CUSTOM; })) {
        Script* script = StructureElementQueryKindData(e)->custom.script;
        SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
        if (script != nullptr && ScriptQueryType(script, &type) == RC_SUCCESS && !listedScriptType(type))
            return true;
    }
    return false;
}

// A veto of a floating structure's addition to a copy is traced and the copy goes on without it.
bool ModelImpl::vetoedFloatingAddition() const
{
    uint32_t kind = 0;
    uint32_t scope = 0;
    StructureMapChangeEvent(STRUCTURE_CHANGE_FLOATING_ADDED, &kind, &scope);
    for (const Event& event : events_)
        if (event.vetoed)
            return event.level == 0 && event.change == kind;
    return false;
}

std::string ModelImpl::copyStructure()
{
    Structure* source = choose_.chance(3) ? nullptr : pick(liveStructures(-1, choose_.chance(10)));
    if (source != nullptr && !roomFor(2 + treeSize(source)))
        return std::string();
    const bool equal = source != nullptr && comparesWithCopy(source);
    note(label(source) + (equal ? " (compares equal)" : ""));
    Structure* copy = nullptr;
    const RC rc = StructureCopy(&copy, source, "model");
    if (vetoed() && rc == RC_SUCCESS && vetoedFloatingAddition())
        vetoedCall_ = -1;
    std::vector<RC> expected = {source == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
    if (source != nullptr && unlistedCustomScripts())
        expected.push_back(RC_INVALID_PARAMETER);
    std::string found = settleCall("copy structure", rc, expected, source == nullptr);
    if (!found.empty())
        return found;
    if (copy != nullptr) {
        if (live(copy) && structures_[copy].frees == 0)
            return fail("copied into " + label(copy) + ", which it already had");
        adoptStructure(copy);
        structures_[copy].handles = 1;
        TarnString* name = nullptr;
        StructureQueryName(copy, &name);
        resync();
        structures_[copy].ownNamed = name != nullptr;
        note("copy " + label(copy));
    }
    if (rc != RC_SUCCESS || vetoed())
        return std::string();
    if (copy == nullptr)
        return fail("a copy handed out nothing");
    const StructState& from = structures_[source];
    const StructState& to = structures_[copy];
    if (to.parent != from.parent)
        return fail("the copy extends " + label(to.parent) + ", the source " + label(from.parent));
    if (to.list.size() != from.list.size())
        return fail("the copy holds " + std::to_string(to.list.size()) + " of " +
                    std::to_string(from.list.size()) + " elements");
    for (size_t i = 0; i < to.list.size(); i++) {
        const ElemState& mine = elements_[to.list[i]];
        const ElemState& theirs = elements_[from.list[i]];
        if (mine.kind != theirs.kind || mine.parent != theirs.parent)
            return fail(label(to.list[i]) + " at " + std::to_string(i) + " (kind " +
                        std::to_string(mine.kind) + ", deriving from " + label(mine.parent) + ") copies " +
                        label(from.list[i]) + " (kind " + std::to_string(theirs.kind) + ", deriving from " +
                        label(theirs.parent) + ")");
        if ((theirs.standsFor != nullptr) != (mine.standsFor != nullptr) ||
            (mine.standsFor != nullptr && mine.standsFor == theirs.standsFor))
            return fail(label(to.list[i]) + " does not hold a copy of " + label(theirs.standsFor));
        std::string a;
        std::string b;
        if (equal && (nameOf(to.list[i], &a) != nameOf(from.list[i], &b) || a != b))
            return fail(label(to.list[i]) + " at " + std::to_string(i) + " bears '" + a.substr(0, 40) +
                        "', the source's '" + b.substr(0, 40) + "'");
    }
    if (equal && StructureCompare(source, copy) != 0)
        return fail(label(source) + " compares unequal to its copy");
    return placeCopy(copy);
}

// A copied structure is kept, added to the grammar, listed in a structure or let go.
std::string ModelImpl::placeCopy(Structure* copy)
{
    const uint32_t choice = choose_.below(20);
    if (choice < 8 || !live(copy))
        return std::string();
    if (choice < 16) {
        StructureElement* own = nullptr;
        if (StructureQueryOwnElement(copy, &own) != RC_SUCCESS || own == nullptr)
            return fail("the copy has no element of its own");
        knowOwnElement(copy, own);
        const int g = structures_[copy].grammar;
        if (choice < 12 && aliveGrammar(g)) {
            beginOperation();
            return addTo(rootOf(g), own, grammars_[g].grammar);
        }
        Structure* t = pick(liveStructures(g));
        if (t == nullptr || structures_[t].list.size() >= 20)
            return std::string();
        beginOperation();
        return addTo(t, own);
    }
    beginOperation();
    return settleCall("copy released", release(STRUCTURE_HANDLE, copy), {RC_SUCCESS}, false, true);
}

void ModelImpl::knowOwnElement(Structure* s, StructureElement* own)
{
    StructState& state = structures_[s];
    if (state.own == own)
        return;
    track(own, ELEMENT_STRUCTURE);
    elements_[own].standsFor = s;
    state.own = own;
}

Structure* ModelImpl::rootOf(int g)
{
    for (Structure* s : liveStructures(g))
        if (structures_[s].root)
            return s;
    return nullptr;
}

// Comparisons answer without changing or announcing anything; a record compares equal to itself where
// every element is found by its name as itself, and anything compares equal to a missing record.
std::string ModelImpl::compare()
{
    const uint32_t choice = choose_.below(4);
    int result = 0;
    bool expectEqual = true;
    const auto names = nameSnapshot();
    if (choice == 3) {
        // Elements of two kinds never compare equal, either way round.
        StructureElement* a = pick(allUsableElements());
        StructureElement* b = pick(allUsableElements());
        if (a == nullptr || b == nullptr)
            return std::string();
        const bool sameKind = elements_[a].kind == elements_[b].kind;
        bool same = !sameKind;
        const RC rc = StructureElementIsSameType(a, b, &same);
        note(label(a) + " " + kindName(elements_[a].kind) + " with " + label(b) + " " +
             kindName(elements_[b].kind));
        std::string found = settleCall("compare kinds", rc, {RC_SUCCESS}, false, true);
        if (!found.empty())
            return found;
        if (same != sameKind)
            return fail("answers the same kind " + std::to_string(same));
        if (!sameKind && (StructureElementCompare(a, b) == 0 || StructureElementCompare(b, a) == 0))
            return fail("elements of two kinds compare equal");
        return unchangedNames(names);
    }
    if (choice == 0) {
        StructureElement* e = pick(allUsableElements());
        if (e == nullptr)
            return std::string();
        expectEqual = elementComparesWithItself(e);
        note(label(e) + " with itself");
        result = StructureElementCompare(e, e);
    } else if (choice == 1) {
        Structure* s = pick(liveStructures());
        if (s == nullptr || treeSize(s) > 400)
            return std::string();
        expectEqual = comparesWithItself(s);
        note(label(s) + " with itself");
        result = StructureCompare(s, s);
    } else {
        StructureElement* e = pick(allUsableElements());
        Structure* s = pick(liveStructures());
        note("with none: " + label(e) + ", " + label(s));
        result =
            (e != nullptr ? StructureElementCompare(e, nullptr) | StructureElementCompare(nullptr, e) : 0) |
            (s != nullptr ? StructureCompare(s, nullptr) | StructureCompare(nullptr, s) : 0);
    }
    std::string found = settleCall("compare", RC_SUCCESS, {RC_SUCCESS}, false, true);
    if (!found.empty())
        return found;
    if (expectEqual && result != 0)
        return fail("compares unequal (" + std::to_string(result) + ") where it must compare equal");
    return unchangedNames(names);
}

std::string ModelImpl::applyParent()
{
    StructureElement* e = choose_.chance(70)
                              ? pick(usableElements([](StructureElement*, const ElemState& state) {
                                    return state.parent != nullptr;
                                }))
                              : nullptr;
    if (e == nullptr && !choose_.chance(5))
        e = pick(allUsableElements());
    const bool structureKind = e != nullptr && elements_[e].kind == ELEMENT_STRUCTURE;
    const View before = e != nullptr ? elementView(e, structureKind) : View();
    StructureElement* parent = e != nullptr ? elements_[e].parent : nullptr;
    Value* limits[2] = {nullptr, nullptr};
    StructureElementQueryMinValue(parent, &limits[0]);
    StructureElementQueryMaxValue(parent, &limits[1]);
    struct Inherited {
        const char* name;
        RC (*query)(StructureElement*, bool*);
        bool before;
        int after; // 0 own, 1 inherited, -1 either
    } inherited[] = {
        {"must match", StructureElementQueryMustMatchInherited, false, 0},
        {"repeat max", StructureElementQueryRepeatMaxInherited, false, 0},
        {"fill", StructureElementQueryFillColorInherited, false, 0},
        {"stroke", StructureElementQueryStrokeColorInherited, false, 0},
        {"fixed values", StructureElementQueryFixedValuesInherited, false, 0},
        {"repeat min", StructureElementQueryRepeatMinInherited, false, 0},
        {"min value", StructureElementQueryMinValueInherited, false, 0},
        {"max value", StructureElementQueryMaxValueInherited, false, 0},
    };
    for (Inherited& property : inherited)
        property.query(e, &property.before);
    // Limits the parent has none of are not made own; an empty list of fixed values may be.
    int32_t parentFixed = 0;
    StructureElementQueryFixedValueCount(parent, &parentFixed);
    inherited[4].after = inherited[4].before && parentFixed == 0 ? -1 : 0;
    inherited[6].after = inherited[6].before && limits[0] == nullptr;
    inherited[7].after = inherited[7].before && limits[1] == nullptr;
    note(label(e) + " from " + label(parent));
    if (e != nullptr && parent != nullptr)
        elements_[e].unusedKnown = false; // the parent's flag may now be stored
    // A length taken from a structure element up the chain may carry a text its structure kept though it
    // does not parse (as structures keep them): an element cannot take that over.
    const LENGTH_DATA* inheritedLength = nullptr;
    StructureElementQueryEffectiveLengthData(parent, &inheritedLength, true);
    const bool textToParse = e != nullptr && ownLengthKind(elements_[e].kind) && !lengthOf(e, false).set &&
                             inheritedLength->expressionText != nullptr;
    const RC rc = StructureElementApplyParent(e);
    std::vector<RC> expected = {e == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS};
    if (textToParse && rc >= RC_EXPR_UNKNOWN && rc < RC_EXPR_UNKNOWN + 100)
        expected.push_back(rc);
    std::string found = settleCall("apply parent", rc, expected, e == nullptr);
    if (!found.empty() || e == nullptr || !usable(e))
        return found;
    // Taking the parent's answers as its own changes none of them, also when a veto stopped it halfway.
    const std::string differs = viewDifference(before, elementView(e, structureKind));
    if (!differs.empty())
        return fail("answers otherwise after taking its parent's properties: " + differs);
    if (elements_[e].parent != parent)
        return fail("taking its parent's properties changed its parent");
    if (rc != RC_SUCCESS || vetoed() || parent == nullptr)
        return std::string();
    for (const Inherited& property : inherited) {
        bool flag = property.after == 0;
        property.query(e, &flag);
        if (property.after >= 0 && flag != (property.after == 1))
            return fail(std::string(property.name) + (flag ? " still inherited" : " made own") +
                        " after taking the parent's properties");
    }
    return std::string();
}

std::string ModelImpl::takeOver()
{
    Structure* s = choose_.chance(80) ? pick(usableStructuresWithParent()) : nullptr;
    if (s == nullptr)
        s = pick(liveStructures(-1, false));
    if (s == nullptr || structures_[s].list.size() >= 20)
        return std::string();
    Structure* parent = structures_[s].parent;
    if (!roomFor(treeSize(parent)))
        return std::string();
    const std::vector<StructureElement*> theirs =
        live(parent) ? structures_[parent].list : std::vector<StructureElement*>();
    const Listing theirsBefore = live(parent) ? listing(parent) : Listing();
    // A name of the parent's elements, another one, or none; the kind of the parent's element of that
    // name, or another.
    bool none = false;
    std::string name;
    StructureElement* named = nullptr;
    const uint32_t choice = choose_.below(10);
    if (choice < 2) {
        none = true;
    } else if (choice < 7 && !theirs.empty()) {
        named = pick(theirs);
        none = !nameOf(named, &name);
    } else {
        name = pick(namePool());
    }
    size_t index = theirs.size();
    for (size_t i = 0; !none && i < theirs.size(); i++) {
        std::string other;
        if (nameOf(theirs[i], &other) && other == name) {
            index = i;
            break;
        }
    }
    STRUCTURE_ELEMENT_TYPE kind = choose_.chance(10) ? ELEMENT_NONE : pickKind();
    if (index < theirs.size() && choose_.chance(70))
        kind = elements_[theirs[index]].kind;
    const Listing before = listing(s);
    std::vector<RC> expected = {RC_SUCCESS};
    for (RC code : linkRefusals(structures_[s].list, parent, parent, s))
        expected.push_back(code);
    if (derivationLoops(parent, s))
        expected.push_back(RC_OUT_OF_RANGE);
    Text text(none ? nullptr : &name);
    note(label(s) + " from " + label(parent) + " up to '" + name.substr(0, 20) + "'" +
         (none ? " (none)" : "") + " " + kindName(kind));
    int marker = 0;
    StructureElement* out = reinterpret_cast<StructureElement*>(&marker);
    const RC rc = StructureQueryElementInherited(s, text.get(), kind, &out);
    std::string found = settleCall("take over", rc, expected, false, parent == nullptr);
    if (!found.empty() || vetoed())
        return found;
    if (parent != nullptr)
        resync();
    if (rc != RC_SUCCESS)
        return std::string();
    // The answer is the parent's element of that name and kind (of those that bear it: a structure
    // element without a structure bears its parent element's name, listed under none).
    std::string outName;
    if (out != nullptr && (none || std::find(theirs.begin(), theirs.end(), out) == theirs.end() ||
                           !nameOf(out, &outName) || outName != name || kind != elements_[out].kind))
        return fail("answered " + label(out) + ", not the parent's element of that name and kind");
    const std::vector<StructureElement*>& now = structures_[s].list;
    size_t at = 0;
    for (const auto& entry : before) {
        const size_t position = positionOf(now, entry);
        if (position == now.size() || position < at)
            return fail(label(entry.first) + " went or moved in a take-over");
        at = position + 1;
    }
    found = derivedFrom(s, before, parent, theirsBefore);
    if (!found.empty())
        return found;
    found = parentNamesPresent(s, parent, theirsBefore, index);
    if (!found.empty() || !before.empty() || (live(parent) && listing(parent) != theirsBefore))
        return found;
    // Into an empty structure the parent's elements up to that name come in order, each deriving from
    // the parent's, and the parent's element of that name is the answer when its kind is the one asked.
    const std::vector<StructureElement*> taken = takenInto(theirs, index);
    if (now.size() != taken.size())
        return fail("took over " + std::to_string(now.size()) +
                    " elements into an empty structure, expected " + std::to_string(taken.size()));
    for (size_t i = 0; i < now.size(); i++)
        if (elements_[now[i]].parent != taken[i])
            return fail(label(now[i]) + " at " + std::to_string(i) + " does not derive from " +
                        label(taken[i]));
    StructureElement* answer =
        index < theirs.size() && elements_[theirs[index]].kind == kind ? theirs[index] : nullptr;
    if (out != answer)
        return fail("answered " + label(out) + ", expected " + label(answer));
    return std::string();
}

// The parent's elements (up to the index) that a take-over into an empty structure derives, in order:
// one whose name an earlier one brought in already is passed over. A derived element is listed under
// the name its parent element answers, except a structure element with no structure to derive one
// from, which is listed under none.
std::vector<StructureElement*> ModelImpl::takenInto(const std::vector<StructureElement*>& theirs, size_t upTo)
{
    std::vector<StructureElement*> taken;
    std::set<std::string> names;
    for (size_t i = 0; i < theirs.size() && i < upTo; i++) {
        std::string name;
        const bool named = nameOf(theirs[i], &name);
        if (named && names.count(name) != 0)
            continue;
        taken.push_back(theirs[i]);
        const bool listedUnnamed =
            elements_[theirs[i]].kind == ELEMENT_STRUCTURE && effectiveStructure(theirs[i]) == nullptr;
        if (named && !listedUnnamed)
            names.insert(name);
    }
    return taken;
}

std::vector<Structure*> ModelImpl::usableStructuresWithParent() const
{
    std::vector<Structure*> out;
    for (Structure* s : liveStructures(-1, false))
        if (structures_.at(s).parent != nullptr)
            out.push_back(s);
    return out;
}

// The grammar's own operations on its top-level structures, the root structure's list.
std::string ModelImpl::grammarNode()
{
    const int g = static_cast<int>(choose_.below(2));
    Structure* root = aliveGrammar(g) ? rootOf(g) : nullptr;
    if (root == nullptr)
        return std::string();
    Grammar* grammar = grammars_[g].grammar;
    const uint32_t choice = choose_.below(8);
    if (choice < 5) {
        Structure* s = pick(liveStructures(g, false));
        if (s == nullptr || structures_[root].list.size() >= 20)
            return std::string();
        StructureElement* own = nullptr;
        const RC rc = StructureQueryOwnElement(s, &own);
        operation_ = "own element";
        if (rc != RC_SUCCESS || own == nullptr)
            return "StructureQueryOwnElement answered " + std::to_string(rc);
        if (structures_[s].own != nullptr && own != structures_[s].own)
            return fail("a second own element");
        knowOwnElement(s, own);
        const std::string found = checkEvents(rc, true);
        if (!found.empty())
            return found;
        beginOperation();
        return addTo(root, own, grammar);
    }
    if (choice < 7)
        return deleteAt(root, grammar);
    bool none = false;
    const std::string name = pickName(root, &none);
    StructureElement* holder = nullptr;
    const bool present = !none && lookup(root, &name, &holder);
    Text text(none ? nullptr : &name);
    Structure* out = root;
    bool found = !present;
    note("grammar " + std::to_string(g) + " '" + name.substr(0, 20) + "'" + (none ? " (none)" : ""));
    const RC rc = GrammarQueryNodeByName(grammar, text.get(), &out, &found);
    const std::string problem = settleCall(
        "node by name", rc,
        none ? std::vector<RC>{RC_SUCCESS, RC_INVALID_PARAMETER} : std::vector<RC>{RC_SUCCESS}, false, true);
    if (!problem.empty() || rc != RC_SUCCESS)
        return problem;
    if (found != present)
        return fail(std::string("found ") + (found ? "a" : "no") + " structure of that name");
    if (!present && out != nullptr)
        return fail("answered " + label(out) + " for a name no structure bears");
    if (present && elements_[holder].standsFor != nullptr && out != elements_[holder].standsFor)
        return fail("answered " + label(out) + ", not " + label(elements_[holder].standsFor));
    return std::string();
}

} // namespace grammar_model
