// Element kinds: every kind made, changed into every other, and its own setters.
#include "tests/c/grammar/model/grammar_model_impl.h"

namespace grammar_model {

// Accepts the inclusive range from SCRIPT_TYPE_GENERIC to SCRIPT_TYPE_SELECTION with
// SCRIPT_TYPE_ELEMENT cut out of it. The range test leans on the numeric order of the enum, so a
// script type added between the two ends is accepted without any change here.
bool ModelImpl::listedScriptType(uint32_t type)
{
    return type >= SCRIPT_TYPE_GENERIC && type <= SCRIPT_TYPE_SELECTION && type != SCRIPT_TYPE_ELEMENT;
}

// A kind that keeps a length of its own (a structure element's is its structure's).
bool ModelImpl::ownLengthKind(STRUCTURE_ELEMENT_TYPE kind)
{
    return kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM || kind == ELEMENT_NUMBER ||
           kind == ELEMENT_OFFSET || kind == ELEMENT_STRING;
}

// Draws a kind with a bias. A roll of 0 to 39 gives a binary element and 40 to 49 a structure
// element; the other half of the rolls spreads evenly over the kinds. The random order matters:
// adding a draw here shifts every later choice of the same run.
STRUCTURE_ELEMENT_TYPE ModelImpl::pickKind()
{
    const uint32_t roll = choose_.below(100);
    if (roll < 40)
        return ELEMENT_BINARY;
    if (roll < 50)
        return ELEMENT_STRUCTURE;
    // Adds 0 to ELEMENT_KIND_COUNT - 1 to the first kind, so the kinds must have consecutive
    // values starting at ELEMENT_BINARY. Binary can come up again here, which puts its real share
    // above 40 in 100.
    return static_cast<STRUCTURE_ELEMENT_TYPE>(ELEMENT_BINARY + choose_.below(ELEMENT_KIND_COUNT));
}

// What a kind made with or without its defaults answers before anything is set.
std::string ModelImpl::kindDefaultsHold(StructureElement* e, STRUCTURE_ELEMENT_TYPE kind, bool defaults)
{
    // Read once before the switch, because several kinds judge it together with their own getters.
    // `set` tells whether a length was given and `text` whether it is an expression; the value is
    // meaningful to some kinds even when `set` is false.
    const LengthRead own = lengthOf(e, false);
    bool holds = true;
    switch (kind) {
    case ELEMENT_BINARY:
        // With defaults a binary element has the plain number -1 as a set length; without them the
        // length is merely unset and its value is not looked at.
        holds = defaults ? own.set && own.value == -1 && !own.text : !own.set;
        break;
    case ELEMENT_NUMBER: {
        // The starting values are ones that neither form of a new number may answer. A getter that
        // returns without writing leaves NUMBER_FLOAT or hex behind and fails the comparison
        // instead of passing by luck.
        NUMBER_TYPE type = NUMBER_FLOAT;
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_HEX;
        StructureElementNumberQueryType(e, &type);
        StructureElementNumberQueryDisplay(e, &display);
        // The length reads as 1 byte either way; only its `set` flag follows `defaults`. Type and
        // display go from not set to integer and decimal.
        holds = own.value == 1 && own.unit == LENGTH_BYTE && own.set == defaults &&
                type == (defaults ? NUMBER_INTEGER : NUMBER_TYPE_NOT_SET) &&
                display == (defaults ? NUMBER_DISPLAY_DECIMAL : NUMBER_DISPLAY_NOT_SET);
        break;
    }
    case ELEMENT_STRING: {
        // Pascal is neither of the two accepted answers, fixed or not set, so an unwritten result
        // is noticed. Unlike a binary element, a string has no set length even with its defaults.
        STRING_LENGTH_TYPE type = STRING_LENGTH_PASCAL;
        StructureElementStringQueryType(e, &type);
        holds = !own.set && type == (defaults ? STRING_LENGTH_FIXED : STRING_LENGTH_NOT_SET);
        break;
    }
    case ELEMENT_SCRIPT: {
        Script* script = nullptr;
        StructureElementScriptQueryScript(e, &script);
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
        TarnString* source = nullptr;
        // The script is asked for its language and source only when there is one. If it is missing
        // although defaults were wanted, the language stays unknown and the test below fails on
        // the null script first.
        if (script != nullptr) {
            ScriptQueryLanguage(script, &language);
            ScriptQuerySource(script, &source);
        }
        // With defaults the element owns a Lua script with an empty source; without them it must
        // have no script at all, not an empty one.
        holds = defaults ? script != nullptr && language == SCRIPT_LANGUAGE_LUA && textOf(source).empty()
                         : script == nullptr;
        break;
    }
    case ELEMENT_CUSTOM: {
        // The address of a local serves as a marker that is not null. The getter has to overwrite
        // it with null for the check to pass; the marker itself is only compared, never followed.
        // `defaults` makes no difference for a custom element.
        Script* script = reinterpret_cast<Script*>(&holds);
        StructureElementCustomQueryScript(e, &script);
        holds = script == nullptr && !own.set;
        break;
    }
    case ELEMENT_OFFSET:
    case ELEMENT_STRUCTURE_REF: {
        // An offset lays out one byte, hex, following null references, set with its defaults; a structure
        // reference starts empty.
        const bool offset = kind == ELEMENT_OFFSET;
        // Octal, false and the marker pointer are all wrong answers for both kinds, so each getter
        // must really write its result.
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_OCTAL;
        bool follow = false;
        Structure* structure = reinterpret_cast<Structure*>(&holds);
        StructureElementOffsetQueryDisplay(e, &display);
        StructureElementOffsetQueryFollowNullReference(e, &follow);
        StructureElementOffsetQueryReferencedStructure(e, &structure);
        // The record is read directly because the ordinary length of a structure reference is that
        // of its structure and would hide what the element itself stores.
        const OffsetKindData& data = StructureElementQueryKindData(e)->offset;
        // Following null references is on in all four cases. An offset with defaults shows hex and
        // has a set length of 1; one without defaults has display not set and length 1 with isSet
        // false. A structure reference has display not set, length 0 and isSet false, whether
        // defaults were asked for or not.
        holds = follow && structure == nullptr &&
                display == (offset && defaults ? NUMBER_DISPLAY_HEX : NUMBER_DISPLAY_NOT_SET) &&
                data.length.isSet == (offset && defaults) && data.length.value == (offset ? 1 : 0);
        break;
    }
    case ELEMENT_GRAMMAR_REF: {
        TarnString* texts[3] = {nullptr, nullptr, nullptr};
        StructureElementGrammarRefQueryFileName(e, &texts[0]);
        StructureElementGrammarRefQueryUTI(e, &texts[1]);
        StructureElementGrammarRefQueryFileExtension(e, &texts[2]);
        holds = texts[0] == nullptr && texts[1] == nullptr && texts[2] == nullptr;
        break;
    }
    // A structure element has no defaults checked here, so `holds` keeps its initial true.
    default:
        break;
    }
    return holds ? std::string()
                 : fail(std::string("a new ") + kindName(kind) + " element" +
                        (defaults ? " with" : " without") + " its defaults answers otherwise");
}

// Asks one element, or none, for the answers of all the getters below and turns them into text,
// each tagged with the kind the getter belongs to. The order of the calls is the same for any
// element, and otherKindsAnswerAsNone depends on that: it compares two results position by
// position. A new getter belongs here once and is then covered for both sides.
ModelImpl::KindAnswers ModelImpl::kindAnswers(StructureElement* e)
{
    KindAnswers answers;
    // Asked first, described after: the description reads what the getter answered.
    auto add = [&](STRUCTURE_ELEMENT_TYPE kind, const char* what, RC rc,
                   const std::function<std::string()>& value) {
        // Only the first getter that fails is remembered, but its field is still appended.
        // Skipping it would shift the later fields and make the index comparison pair unrelated
        // getters.
        if (rc != RC_SUCCESS && answers.failed == nullptr)
            answers.failed = what;
        answers.fields.push_back({kind, std::string(what) + " " + value()});
    };
    // Objects are compared by identity, so the address is enough; nothing is read through the
    // pointer, which may be null.
    auto pointer = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
    NUMBER_TYPE numberType = NUMBER_TYPE_NOT_SET;
    add(ELEMENT_NUMBER, "number type", StructureElementNumberQueryType(e, &numberType),
        [&] { return std::to_string(numberType); });
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    add(ELEMENT_NUMBER, "signed", StructureElementNumberQuerySigned(e, &signedType),
        [&] { return std::to_string(signedType); });
    ENDIAN_TYPE endian = ENDIAN_UNDEFINED;
    add(ELEMENT_NUMBER, "endianness", StructureElementNumberQueryEndianess(e, &endian),
        [&] { return std::to_string(endian); });
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    add(ELEMENT_NUMBER, "display", StructureElementNumberQueryDisplay(e, &display),
        [&] { return std::to_string(display); });
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
    add(ELEMENT_NUMBER, "byte alignment", StructureElementNumberQueryByteAlignment(e, &alignment),
        [&] { return std::to_string(alignment); });
    Expression* expression = nullptr;
    add(ELEMENT_NUMBER, "value expression", StructureElementNumberQueryValueExpression(e, &expression),
        [&] { return pointer(expression); });
    int32_t masks = -1;
    add(ELEMENT_NUMBER, "masks", StructureElementNumberQueryMaskCount(e, &masks),
        [&] { return std::to_string(masks); });
    STRING_LENGTH_TYPE stringType = STRING_LENGTH_NOT_SET;
    add(ELEMENT_STRING, "string type", StructureElementStringQueryType(e, &stringType),
        [&] { return std::to_string(stringType); });
    StringEncoding encoding = nullptr;
    add(ELEMENT_STRING, "encoding", StructureElementStringQueryEncoding(e, &encoding),
        [&] { return std::string(encoding != nullptr ? encoding : "none"); });
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    // The text is built with an explicit count because a delimiter can contain a zero byte, as the
    // one byte case in delimiterSetter does. Reading it as a C string would make that delimiter
    // look empty.
    add(ELEMENT_STRING, "delimiter", StructureElementStringQueryDelimiter(e, &bytes, &count), [&] {
        return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), count)
                                : std::string("none");
    });
    int64_t value = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    TarnString* text = nullptr;
    add(ELEMENT_STRING, "string length", StructureElementStringQueryLength(e, &value, &text, &unit),
        [&] { return std::to_string(value) + "/" + std::to_string(unit) + " '" + textOf(text) + "'"; });
    uint64_t perChar = 0;
    add(ELEMENT_STRING, "bytes per char", StructureElementStringQueryBytesPerChar(e, &perChar),
        [&] { return std::to_string(perChar); });
    // `text` is shared by several getters and cleared before each of them. Without this a getter
    // that writes nothing would seem to answer the text of the one before it.
    text = nullptr;
    add(ELEMENT_GRAMMAR_REF, "file name", StructureElementGrammarRefQueryFileName(e, &text),
        [&] { return textOf(text); });
    text = nullptr;
    add(ELEMENT_GRAMMAR_REF, "uti", StructureElementGrammarRefQueryUTI(e, &text),
        [&] { return textOf(text); });
    text = nullptr;
    add(ELEMENT_GRAMMAR_REF, "file extension", StructureElementGrammarRefQueryFileExtension(e, &text),
        [&] { return textOf(text); });
    Grammar* grammar = nullptr;
    add(ELEMENT_GRAMMAR_REF, "grammar", StructureElementGrammarRefQueryGrammar(e, &grammar),
        [&] { return pointer(grammar); });
    Script* script = nullptr;
    add(ELEMENT_CUSTOM, "custom script", StructureElementCustomQueryScript(e, &script),
        [&] { return pointer(script); });
    script = nullptr;
    add(ELEMENT_SCRIPT, "script", StructureElementScriptQueryScript(e, &script),
        [&] { return pointer(script); });
    Structure* structure = nullptr;
    add(ELEMENT_STRUCTURE, "structure", StructureElementStructureQueryStructure(e, &structure),
        [&] { return pointer(structure); });
    display = NUMBER_DISPLAY_NOT_SET;
    add(ELEMENT_OFFSET, "offset display", StructureElementOffsetQueryDisplay(e, &display),
        [&] { return std::to_string(display); });
    endian = ENDIAN_UNDEFINED;
    add(ELEMENT_OFFSET, "offset endianness", StructureElementOffsetQueryEndianess(e, &endian),
        [&] { return std::to_string(endian); });
    bool follow = false;
    add(ELEMENT_OFFSET, "follow null", StructureElementOffsetQueryFollowNullReference(e, &follow),
        [&] { return std::to_string(follow); });
    const LENGTH_DATA* additional = nullptr;
    add(ELEMENT_OFFSET, "additional offset",
        StructureElementOffsetQueryAdditionalOffset(e, &additional, true), [&] {
            // No additional offset is an answer of its own and has to be told apart before the
            // fields are read. Otherwise flag, value, unit and expression text all go into the
            // description, so a difference in any one of them shows.
            return additional == nullptr
                       ? std::string("none")
                       : std::to_string(additional->isSet) + " " + std::to_string(additional->value) + "/" +
                             std::to_string(additional->unit) + " '" + textOf(additional->expressionText) +
                             "'";
        });
    StructureElement* other = nullptr;
    add(ELEMENT_OFFSET, "referenced size", StructureElementOffsetQueryReferencedSize(e, &other),
        [&] { return pointer(other); });
    other = nullptr;
    add(ELEMENT_OFFSET, "relative to", StructureElementOffsetQueryRelativeTo(e, &other),
        [&] { return pointer(other); });
    structure = nullptr;
    add(ELEMENT_OFFSET, "referenced structure", StructureElementOffsetQueryReferencedStructure(e, &structure),
        [&] { return pointer(structure); });
    text = nullptr;
    add(ELEMENT_OFFSET, "referenced name", StructureElementOffsetQueryReferencedStructureName(e, &text),
        [&] { return textOf(text); });
    expression = nullptr;
    add(ELEMENT_OFFSET, "offset expression", StructureElementOffsetQueryValueExpression(e, &expression),
        [&] { return pointer(expression); });
    value = 0;
    text = nullptr;
    add(ELEMENT_OFFSET, "offset length", StructureElementOffsetQueryLength(e, &value, &text, nullptr, &unit),
        [&] { return std::to_string(value) + "/" + std::to_string(unit) + " '" + textOf(text) + "'"; });
    return answers;
}

// Offsets and structure references share their data and so their getters.
bool ModelImpl::ofFamily(STRUCTURE_ELEMENT_TYPE kind, STRUCTURE_ELEMENT_TYPE family)
{
    // The relation works one way only. A structure reference belongs to the offset family, but an
    // offset does not belong to a structure reference family, so shared getters must be tagged
    // ELEMENT_OFFSET, as kindAnswers does.
    return kind == family || (family == ELEMENT_OFFSET && kind == ELEMENT_STRUCTURE_REF);
}

// The getters of the kinds the element is not of answer as for no element.
std::string ModelImpl::otherKindsAnswerAsNone(StructureElement* e)
{
    // The baseline is asked anew on each call rather than written down here, so the check follows
    // whatever the getters answer for a null element.
    const KindAnswers none = kindAnswers(nullptr);
    const KindAnswers mine = kindAnswers(e);
    // A getter that returned an error makes its text meaningless, so this comes before any
    // comparison. When both sides failed, the one for no element is named.
    if (none.failed != nullptr || mine.failed != nullptr)
        return fail(std::string("the getter '") + (none.failed != nullptr ? none.failed : mine.failed) +
                    "' did not answer" + (none.failed != nullptr ? " for no element" : ""));
    // The kind comes from the model, not from the engine. Callers must therefore have updated
    // elements_[e].kind before calling, or the getters of the new kind would be treated as
    // foreign.
    const STRUCTURE_ELEMENT_TYPE kind = elements_[e].kind;
    // Fields of the element's own family are skipped and all others must match the baseline. For a
    // number element, for example, the seven number fields are passed over, while its string,
    // script and offset fields must read as they do for no element.
    for (size_t i = 0; i < mine.fields.size(); i++)
        if (!ofFamily(kind, mine.fields[i].first) && mine.fields[i].second != none.fields[i].second)
            return fail("a " + std::string(kindName(kind)) + " element answers '" +
                        mine.fields[i].second.substr(0, 60) + "', no element '" +
                        none.fields[i].second.substr(0, 60) + "'");
    return std::string();
}

// Changes the kind of a random element. It first works out which return codes are allowed from the
// state before the call, then makes the call, and finally checks in the lambda the events, the
// length carried over and the getters of the other kinds. Everything that describes the old state
// has to be read before StructureElementSetType.
std::string ModelImpl::setKind()
{
    StructureElement* e = choose_.chance(3) ? nullptr : pick(allUsableElements());
    // Values outside the run of real kinds, reaching up to the largest 32 bit number. On an
    // element that stands for no structure they must be refused with RC_NOT_FOUND.
    static const uint32_t unknown[] = {ELEMENT_NONE, 10, 11, 0x7FFFFFFF, 0xFFFFFFFF};
    STRUCTURE_ELEMENT_TYPE kind =
        choose_.chance(93) ? pickKind() : static_cast<STRUCTURE_ELEMENT_TYPE>(unknown[choose_.below(5)]);
    // Handled apart because the rest of the method looks the element up in the model, and there is
    // no entry for null.
    if (e == nullptr) {
        note("no element");
        return settleCall("kind", StructureElementSetType(nullptr, kind), {RC_INVALID_PARAMETER}, true);
    }
    ElemState& state = elements_[e];
    // A copy, since `state` is a reference and its kind is overwritten in the check below, where
    // the old kind is still needed for the length rules and the messages.
    const STRUCTURE_ELEMENT_TYPE old = state.kind;
    // An alignment element keeps answering its own name (a structure element would answer its parent's, a
    // structure reference its structure's).
    if ((kind == ELEMENT_STRUCTURE || kind == ELEMENT_STRUCTURE_REF) && fillerNames_.count(e) != 0)
        kind = ELEMENT_NUMBER;
    // Taken before the call so that the structure events can be matched against it. It stays null
    // for an element in no structure, and then any structure event counts as wrong.
    Structure* enclosing = nullptr;
    StructureElementQueryEnclosingStructure(e, &enclosing);
    // A structure reference's length is its structure's; its own record is the offset's, which other
    // kinds take over.
    LengthRead length = lengthOf(e, false);
    // This replaces the reading above while the element is still a structure reference. The check
    // compares against it after the change, when the record no longer describes that kind.
    if (old == ELEMENT_STRUCTURE_REF) {
        const LENGTH_DATA& own = StructureElementQueryKindData(e)->offset.length;
        length = {own.isSet, own.expressionText != nullptr, own.value, own.unit};
    }
    std::vector<RC> expected = {RC_SUCCESS};
    // The order of these cases is the order of precedence expected from the engine. Setting the
    // same kind succeeds even on an element that stands for a structure. Such an element refuses
    // every other value as a wrong context, including the unknown kinds that would answer
    // RC_NOT_FOUND elsewhere.
    if (kind == old) {
        expected = {RC_SUCCESS};
    } else if (state.standsFor != nullptr) {
        expected = {RC_INVALID_CONTEXT};
    } else if (kind == ELEMENT_NONE || kind > ELEMENT_STRUCTURE_REF) {
        expected = {RC_NOT_FOUND};
    } else if (state.holder != nullptr && old == ELEMENT_STRUCTURE) {
        // A listed element is listed under its own name, a structure element without a structure under
        // none: turned into another kind, it is listed under the name it kept, which the model does not
        // know, and which another element of the list may bear.
        expected = {RC_SUCCESS, RC_INVALID_CONTEXT};
    }
    note(label(e) + " " + kindName(old) + " to " + std::to_string(kind) + (state.holder ? " (listed)" : ""));
    const RC rc = StructureElementSetType(e, kind);
    return changeAccepted("kind", rc, expected, true, GRAMMAR_CHANGE_PROPERTY, GRAMMAR_SCOPE_MAPPING, [&] {
        // Repeating the present kind is accepted but must stay silent. Returning here also keeps
        // it away from the count of observer calls, which would expect two.
        if (kind == old)
            return events_.empty() ? std::string() : fail("the same kind again was announced");
        // The model follows the engine at this point, ahead of noteFillerName and of
        // otherKindsAnswerAsNone at the end, which reads the kind from the model.
        state.kind = kind;
        noteFillerName(e);
        // The element tells of its change of kind, its structure of a change of an element.
        int told = 0;
        // Level 2 events come from elements and level 1 events from structures. Both the sender
        // and the change are checked, so a notice from another element or structure is an error
        // too. Events of other levels are passed over here.
        for (const Event& event : events_) {
            if (event.level == 2 && (event.who != e || event.change != ELEMENT_CHANGE_TYPE))
                return fail("a change of kind announced element change " + std::to_string(event.change));
            if (event.level == 1 && (event.who != enclosing || event.change != STRUCTURE_CHANGE_ELEMENT))
                return fail("a change of kind announced structure change " + std::to_string(event.change));
            told += event.level == 2 ? 1 : 0;
        }
        // An observed element has to be told exactly twice and an unobserved one not at all; one
        // notice is as wrong as three.
        if (told != (state.observed ? 2 : 0))
            return fail("the element's observer was told " + std::to_string(told) + " times");
        // What the new kind keeps of the old one's length.
        const LengthRead now = lengthOf(e, false);
        // The old kinds whose length can survive the change. A custom element is not among them
        // although ownLengthKind counts it, so turning one into a binary or number element has to
        // leave the length unset.
        const bool hadLength = old == ELEMENT_NUMBER || old == ELEMENT_STRING || old == ELEMENT_BINARY ||
                               old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF;
        bool kept = true;
        // A binary element takes the old number unchanged but always in bytes, so 12 bits become
        // 12 bytes. A number also counts in bytes and is held within 1 to 8: -1 becomes 1, 5 stays
        // 5 and 20 becomes 8. Custom and string elements start unset, and the remaining kinds are
        // not checked.
        if (kind == ELEMENT_BINARY)
            kept = hadLength && length.set
                       ? now.set && !now.text && now.value == length.value && now.unit == LENGTH_BYTE
                       : !now.set;
        else if (kind == ELEMENT_NUMBER)
            kept = hadLength && length.set
                       ? now.set && !now.text && now.unit == LENGTH_BYTE &&
                             now.value == std::min<int64_t>(std::max<int64_t>(length.value, 1), 8)
                       : !now.set;
        else if (kind == ELEMENT_CUSTOM || kind == ELEMENT_STRING)
            kept = !now.set;
        if (!kept)
            return fail(std::string("a ") + kindName(old) + " element's length " +
                        std::to_string(length.value) + (length.set ? "" : " (not set)") + " became " +
                        std::to_string(now.value) + (now.set ? "" : " (not set)") + " unit " +
                        std::to_string(now.unit) + " as a " + kindName(kind));
        // Last, because it needs the new kind in the model. It shows whether data of the old kind
        // still answers through its getters.
        return otherKindsAnswerAsNone(e);
    });
}

// A script the test holds, made when it holds none and `make` is set; none now and then.
Script* ModelImpl::pickScript(bool make)
{
    // The scripts are keyed by address, and addresses differ between runs. Handing them over with
    // their serials gives an order that does not depend on memory layout, so the same random
    // choices pick the same script again.
    std::vector<std::pair<int, Script*>> found;
    for (const auto& script : scripts_)
        found.push_back({script.second.serial, script.first});
    std::vector<Script*> held = bySerial(&found);
    // A new script is made only when none is held, and is returned directly without a further
    // draw. If it cannot be made the result is null, which callers take as the case of no script.
    if (held.empty() && make) {
        Script* script = nullptr;
        if (ScriptCreate(&script) != RC_SUCCESS)
            return nullptr;
        trackScript(script);
        return script;
    }
    return pick(held);
}

// Enters a script in the model under the next number of the shared serial counter. Call it once
// for each script: a second call replaces the state and gives the script a new number, so that
// earlier notes no longer match.
void ModelImpl::trackScript(Script* script)
{
    ScriptState state;
    state.serial = ++serial_;
    scripts_[script] = state;
    note("script #" + std::to_string(state.serial));
}

// Looks the pointer up without following it, so it can also name a script the model does not
// track, such as an element's own copy, which comes out as "script ?". Failure messages rely on
// this.
std::string ModelImpl::scriptLabel(Script* script)
{
    auto found = scripts_.find(script);
    return script == nullptr         ? "no script"
           : found == scripts_.end() ? "script ?"
                                     : "script #" + std::to_string(found->second.serial);
}

// The setters of each kind on elements of every kind: another kind refuses (RC_INVALID_CONTEXT) before
// anything is announced, no element is RC_INVALID_PARAMETER; the right kind reads the value back.
std::string ModelImpl::kindSetter()
{
    StructureElement* e = choose_.chance(4) ? nullptr : pick(allUsableElements());
    // One number selects the setter: 0 to 18 index the two tables below, 19 is the structure
    // setter and 20 to 27 become 0 to 7 in offsetSetter. Adding a setter means changing this bound
    // and both tables together.
    const uint32_t which = choose_.below(28);
    // The structure and offset setters have refusal rules of their own and build their own calls,
    // so they leave before the tables are used. Index 19 is one past the last entry.
    if (which == 19)
        return structureSetter(e);
    if (which >= 20)
        return offsetSetter(e, which - 20);
    // The kind each setter belongs to: 0 to 7 number, 8 to 12 string, 13 to 15 grammar reference,
    // 16 custom and 17 script. ELEMENT_NONE at 18 means that elements of every kind accept the
    // setter.
    static const STRUCTURE_ELEMENT_TYPE owners[] = {
        ELEMENT_NUMBER,      ELEMENT_NUMBER, ELEMENT_NUMBER, ELEMENT_NUMBER,      ELEMENT_NUMBER,
        ELEMENT_NUMBER,      ELEMENT_NUMBER, ELEMENT_NUMBER, ELEMENT_STRING,      ELEMENT_STRING,
        ELEMENT_STRING,      ELEMENT_STRING, ELEMENT_STRING, ELEMENT_GRAMMAR_REF, ELEMENT_GRAMMAR_REF,
        ELEMENT_GRAMMAR_REF, ELEMENT_CUSTOM, ELEMENT_SCRIPT, ELEMENT_NONE};
    const STRUCTURE_ELEMENT_TYPE owner = owners[which];
    KindSetterCall call;
    call.e = e;
    call.which = which;
    // The null test has to come first, as elements_[e] would create an entry for a null element.
    const bool right = e != nullptr && (owner == ELEMENT_NONE || elements_[e].kind == owner);
    call.right = right;
    // This is the starting expectation. A step may replace it when the argument it draws is itself
    // invalid, as maskAdder does for a missing mask.
    call.expected = e == nullptr ? RC_INVALID_PARAMETER : right ? RC_SUCCESS : RC_INVALID_CONTEXT;
    note(label(e) + (e != nullptr ? std::string(" (") + kindName(elements_[e].kind) + ")" : ""));
    // Steps use these records to see the state before their call. They are null unless the element
    // is of the right kind, so a step has to test them before reading.
    call.number = right && owner == ELEMENT_NUMBER ? &StructureElementQueryKindData(e)->number : nullptr;
    call.string = right && owner == ELEMENT_STRING ? &StructureElementQueryKindData(e)->string : nullptr;
    // The setter of `which`, by the same index as `owners`.
    static const KindSetterStep setters[] = {
        &ModelImpl::numberTypeSetter,    &ModelImpl::numberFieldSetter,  &ModelImpl::numberFieldSetter,
        &ModelImpl::numberFieldSetter,   &ModelImpl::numberFieldSetter,  &ModelImpl::valueExpressionSetter,
        &ModelImpl::numberLengthSetter,  &ModelImpl::maskAdder,          &ModelImpl::stringTypeSetter,
        &ModelImpl::encodingSetter,      &ModelImpl::delimiterSetter,    &ModelImpl::stringLengthSetter,
        &ModelImpl::stringFactorySetter, &ModelImpl::grammarRefSetter,   &ModelImpl::grammarRefSetter,
        &ModelImpl::grammarRefSetter,    &ModelImpl::scriptHolderSetter, &ModelImpl::scriptHolderSetter,
        &ModelImpl::elementScriptSetter};
    // A step either fills in `call` and returns nothing, leaving the judgement to the code below,
    // or returns a result it has already settled. The second form is for refusals made up front
    // and for arguments that must be released after the check.
    if (const std::optional<std::string> done = (this->*setters[which])(call))
        return *done;
    std::string found =
        changeAccepted(call.name, call.rc, {call.expected}, true, call.kind, call.scope, call.readBack);
    // Without an element there is no kind to compare, and a silent setter is only asked whether it
    // really announced nothing. In every other case, a refused call included, the getters of the
    // other kinds are checked as well.
    if (!found.empty() || e == nullptr || call.silent)
        return found.empty() && call.silent && !events_.empty() ? fail("a silent setter announced") : found;
    return otherKindsAnswerAsNone(e);
}

// A number's type.
std::optional<std::string> ModelImpl::numberTypeSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    const NUMBER_TYPE type = static_cast<NUMBER_TYPE>(choose_.below(3));
    name = "number type";
    note(std::to_string(type));
    rc = StructureElementNumberSetType(e, type);
    // Captured by value because kindSetter runs it after this step has returned, when the locals
    // are gone. The same holds for the checks of the other steps. A reference captured this way is
    // copied as it stands now, so `name` must be assigned before the lambda is made.
    readBack = [=] {
        NUMBER_TYPE now = NUMBER_TYPE_NOT_SET;
        StructureElementNumberQueryType(e, &now);
        return now == type ? std::string() : fail("number type " + std::to_string(now));
    };
    return std::nullopt;
}

// A number's sign, byte order, display or byte alignment (the display is text, not mapping).
std::optional<std::string> ModelImpl::numberFieldSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const uint32_t which = call.which;
    const char*& name = call.name;
    RC& rc = call.rc;
    uint32_t& kind = call.kind;
    uint32_t& scope = call.scope;
    std::function<std::string()>& readBack = call.readBack;
    static const char* names[] = {"signed", "endianness", "display", "byte alignment"};
    // `which` runs from 1 to 4 for this step, so the names start one lower. The index also selects
    // the setter, the range of values and the getter, and these must stay in step.
    name = names[which - 1];
    // Byte alignment draws 0, 2 or 3 and never 1. The others draw from zero upwards: three values
    // for the sign, five for the byte order and six for the display.
    const uint32_t value = which == 4 ? (choose_.chance(25) ? 0 : 2 + choose_.below(2))
                                      : choose_.below(which == 1   ? 3
                                                      : which == 2 ? 5
                                                                   : 6);
    note(std::to_string(value));
    if (which == 1)
        rc = StructureElementNumberSetSigned(e, static_cast<SIGNED_TYPE>(value));
    else if (which == 2)
        rc = StructureElementNumberSetEndianess(e, static_cast<ENDIAN_TYPE>(value));
    else if (which == 3)
        rc = StructureElementNumberSetDisplay(e, static_cast<NUMBER_DISPLAY_TYPE>(value));
    else
        rc = StructureElementNumberSetByteAlignment(e, static_cast<BYTE_ALIGNMENT>(value));
    // The only one of the four that leaves the mapping alone, so the announced change and its
    // scope are expected as text instead of the values `call` starts with.
    if (which == 3) {
        kind = GRAMMAR_CHANGE_TEXT;
        scope = GRAMMAR_SCOPE_TEXT;
    }
    readBack = [=] {
        // Each enum is widened to the same integer, so one comparison and one message serve all
        // four fields.
        uint32_t now = 0;
        if (which == 1) {
            SIGNED_TYPE answer = SIGNED_TYPE_NOT_SET;
            StructureElementNumberQuerySigned(e, &answer);
            now = answer;
        } else if (which == 2) {
            ENDIAN_TYPE answer = ENDIAN_UNDEFINED;
            StructureElementNumberQueryEndianess(e, &answer);
            // Undefined is no value of its own: the chain or the structure answers.
            now = value == ENDIAN_UNDEFINED ? value : static_cast<uint32_t>(answer);
        } else if (which == 3) {
            NUMBER_DISPLAY_TYPE answer = NUMBER_DISPLAY_NOT_SET;
            StructureElementNumberQueryDisplay(e, &answer);
            now = answer;
        } else {
            BYTE_ALIGNMENT answer = BYTE_ALIGNMENT_NOT_SET;
            StructureElementNumberQueryByteAlignment(e, &answer);
            now = answer;
        }
        return now == value ? std::string() : fail(std::string(name) + " " + std::to_string(now));
    };
    return std::nullopt;
}

// A number's value expression.
std::optional<std::string> ModelImpl::valueExpressionSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const NumberKindData* const number = call.number;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    const LengthText& text = pick(lengthTexts());
    // For the messages no text and an empty text look alike, but the engine's text is made from a
    // null pointer in the first case only. Both forms of clearing are tried this way.
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    name = "value expression";
    note("'" + textString + "'");
    // Has to be taken before the call. The check tells a kept expression from a replaced one by
    // its address, which it could not do afterwards.
    Expression* before = number != nullptr ? number->valueExpression : nullptr;
    rc = StructureElementNumberSetValueExpression(e, engineText.get());
    // A text that does not parse keeps what was there; none or an empty one clears it.
    readBack = [=] {
        Expression* now = StructureElementQueryKindData(e)->number.valueExpression;
        // Four outcomes follow from the text. None or empty must leave no expression, a bad one
        // must leave the old pointer, and a good one must bring a new pointer that is not null. A
        // text that fails on evaluation may do either of the last two.
        const bool cleared = text.text == nullptr || textString.empty();
        // A text that evaluates to nothing may not parse either.
        const bool ok = cleared                 ? now == nullptr
                        : text.kind == TEXT_BAD ? now == before
                                                : (now != nullptr && now != before) ||
                                                      (text.kind == TEXT_FAILING && now == before);
        return ok ? std::string() : fail("the value expression did not follow '" + textString + "'");
    };
    return std::nullopt;
}

// A number's length: a unit or a text the number cannot take is refused up front.
std::optional<std::string> ModelImpl::numberLengthSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const bool right = call.right;
    const NumberKindData* const number = call.number;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    // The first entry stands for no text. It is favoured because the numeric limits in the check
    // below are compared only when no text was given.
    const LengthText& text = choose_.chance(75) ? lengthTexts()[0] : pick(lengthTexts());
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    const int64_t value = pickLength();
    // The draw gives the three real units, with LENGTH_UNSPECIFIED as the highest, and now and
    // then 7, which lies above them and must be refused.
    const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.chance(3) ? 7 : choose_.below(3));
    name = "number length";
    note(std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
    // The type decides how a length is rounded, so it is read before the call. On an element of
    // another kind the rounding is of no interest, since the setter is refused.
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    StructureElementNumberQueryType(e, &type);
    // An unspecified unit means that the number keeps the one it has. It must be read now, as
    // `number` points at the live record. A number counted in bits that is given 12 without a unit
    // is then checked as 12 bits, not 12 bytes.
    const LENGTH_UNIT counted = number == nullptr || unit != LENGTH_UNSPECIFIED ? unit : number->length.unit;
    rc = StructureElementNumberSetLength(e, value, engineText.get(), unit);
    if (right && (unit > LENGTH_UNSPECIFIED || text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
        // Refused before anything is announced.
        if (vetoed() || rc == RC_SUCCESS)
            return fail("a length that cannot be taken was taken");
        // The answer is passed as its own expectation: which error code comes back is left open,
        // only success was ruled out just above.
        return settleCall(name, rc, {rc}, true);
    }
    // Within 1..64 bits or 1..8 bytes; a float 16, 32 or 64 bits.
    readBack = [=] {
        if (text.text != nullptr)
            return std::string();
        const bool bits = counted == LENGTH_BIT;
        const int64_t limit = bits ? 64 : 8;
        // First the plain range: 0 and negative values become 1, while 100 becomes 8 in bytes or
        // 64 in bits.
        int64_t expectedValue = value < 1 ? 1 : std::min(value, limit);
        // A float is then rounded up to the next size it can have. In bits 1 becomes 16, 20
        // becomes 32 and 33 becomes 64; in bytes 3 becomes 4 and 5 becomes 8. The range above is
        // applied first, so the largest size is always enough.
        if (type == NUMBER_FLOAT)
            expectedValue = expectedValue <= (bits ? 16 : 2)   ? (bits ? 16 : 2)
                            : expectedValue <= (bits ? 32 : 4) ? (bits ? 32 : 4)
                                                               : limit;
        const LengthRead now = lengthOf(e, false);
        if (!now.set || now.text || now.value != expectedValue || now.unit != counted)
            return fail("number length " + std::to_string(now.value) + " unit " + std::to_string(now.unit) +
                        ", expected " + std::to_string(expectedValue) + " unit " + std::to_string(counted));
        return std::string();
    };
    return std::nullopt;
}

// A mask added to a number (none is refused).
std::optional<std::string> ModelImpl::maskAdder(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const NumberKindData* const number = call.number;
    const char*& name = call.name;
    RC& rc = call.rc;
    RC& expected = call.expected;
    uint32_t& kind = call.kind;
    uint32_t& scope = call.scope;
    std::function<std::string()>& readBack = call.readBack;
    Mask* mask = nullptr;
    if (!choose_.chance(5)) {
        MaskCreate(&mask);
        MaskSetValue(mask, choose_.below(256));
    }
    // This replaces the expectation whatever the element's kind is. With no mask, a wrong kind has
    // to answer RC_INVALID_PARAMETER too, not RC_INVALID_CONTEXT.
    if (mask == nullptr)
        expected = RC_INVALID_PARAMETER;
    name = "add mask";
    // Counted before the call, with a missing list as 0. The check then wants one more and the new
    // mask at the end: with 2 masks before, the count must be 3 and index 2 must be the mask
    // given.
    const uint32_t own = number != nullptr && number->masks != nullptr ? number->masks->count : 0;
    rc = StructureElementNumberAddMask(e, mask);
    readBack = [=] {
        int32_t count = 0;
        Mask* last = nullptr;
        StructureElementNumberQueryMaskCount(e, &count);
        StructureElementNumberQueryMaskByIndex(e, count - 1, &last);
        if (count != static_cast<int32_t>(own) + 1 || last != mask)
            return fail(std::to_string(count) + " masks, the last not the one added");
        return std::string();
    };
    // Settled here instead of in kindSetter because the check compares against `mask`. The test's
    // own hold on it may be given up only after that, whether or not the number took it. A missing
    // mask has nothing to release and goes the common way.
    if (mask != nullptr) {
        std::string found = changeAccepted(name, rc, {expected}, true, kind, scope, readBack);
        MaskDestroy(mask);
        return found;
    }
    return std::nullopt;
}

// A string's length type.
std::optional<std::string> ModelImpl::stringTypeSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const bool right = call.right;
    const StringKindData* const string = call.string;
    const char*& name = call.name;
    RC& rc = call.rc;
    RC& expected = call.expected;
    std::function<std::string()>& readBack = call.readBack;
    // Draws up to 5, which goes past the last length type. Only a string element gets as far as
    // judging the value; another kind still refuses for its kind, so the expectation changes only
    // when `right` is set.
    const uint32_t type = choose_.below(6);
    if (right && type > STRING_LENGTH_DELIMITER_TERMINATED)
        expected = RC_INVALID_PARAMETER;
    name = "string type";
    note(std::to_string(type));
    // Remembered before the call, since the setter may rewrite the length in the same record. The
    // check needs it to see that changing to a fixed length turned STRING_LENGTH_ACTUAL into
    // STRING_LENGTH_REMAINING.
    const bool actual =
        string != nullptr && string->length.isSet && string->length.value == STRING_LENGTH_ACTUAL;
    rc = StructureElementStringSetType(e, static_cast<STRING_LENGTH_TYPE>(type));
    readBack = [=] {
        STRING_LENGTH_TYPE now = STRING_LENGTH_NOT_SET;
        StructureElementStringQueryType(e, &now);
        // Clearing the type is not compared with the getter's answer; any other type has to be
        // read back exactly.
        if (type != STRING_LENGTH_NOT_SET && now != type)
            return fail("string type " + std::to_string(now));
        // A fixed-length string cannot take its size from the data.
        if (type == STRING_LENGTH_FIXED && actual && lengthOf(e, false).value != STRING_LENGTH_REMAINING)
            return fail("a fixed-length string still takes its size from the data");
        return std::string();
    };
    return std::nullopt;
}

// A string's encoding, by name.
std::optional<std::string> ModelImpl::encodingSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    // A name that no encoding has is in the list on purpose. It is expected to be taken like the
    // others, as the expected code is not changed for it. The null entry clears the encoding.
    static const char* const encodings[] = {"UTF-8",        "ISO_8859-1:1987",  "UTF-16",
                                            "windows-1252", "no-such-encoding", nullptr};
    const char* encoding = encodings[choose_.below(6)];
    name = "encoding";
    note(encoding != nullptr ? encoding : "none");
    rc = StructureElementStringSetEncoding(e, encoding);
    readBack = [=] {
        const StringKindData& now = StructureElementQueryKindData(e)->string;
        StringEncoding answer = nullptr;
        StructureElementStringQueryEncoding(e, &answer);
        // The flag must say whether a name was given. For a given name the getter has to answer
        // the very pointer stored in the element; the spelling is not compared with the one passed
        // in. With none given, the getter's answer is left open.
        if ((encoding != nullptr) != now.encodingIsSet || (encoding != nullptr && answer != now.encoding))
            return fail("the encoding did not follow");
        return std::string();
    };
    return std::nullopt;
}

// A string's delimiter bytes.
std::optional<std::string> ModelImpl::delimiterSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const bool right = call.right;
    const char*& name = call.name;
    RC& rc = call.rc;
    RC& expected = call.expected;
    std::function<std::string()>& readBack = call.readBack;
    // Counts are spelled out because the first delimiter is a single zero byte. The last two
    // differ only in the count: null with 0 clears the delimiter, while null with 3 promises bytes
    // that are not there and must be refused.
    static const struct {
        const char* bytes;
        uint32_t count;
    } delimiters[] = {{"\0", 1}, {"\r\n", 2}, {nullptr, 0}, {nullptr, 3}};
    const auto& delimiter = delimiters[choose_.below(4)];
    if (right && delimiter.bytes == nullptr && delimiter.count > 0)
        expected = RC_INVALID_PARAMETER;
    name = "delimiter";
    note(std::to_string(delimiter.count) + " bytes");
    rc = StructureElementStringSetDelimiter(e, reinterpret_cast<const uint8_t*>(delimiter.bytes),
                                            delimiter.count);
    readBack = [=] {
        const uint8_t* bytes = nullptr;
        uint32_t count = 0;
        StructureElementStringQueryDelimiter(e, &bytes, &count);
        const StringKindData& now = StructureElementQueryKindData(e)->string;
        const uint32_t own = now.delimiter != nullptr ? now.delimiter->count : 0;
        // The element's own record must have the right count in every case. The getter and the
        // bytes are compared only for a delimiter that is not empty, and memcmp is reached only
        // when the counts agree, so it stays within both buffers.
        if (own != delimiter.count ||
            (delimiter.count > 0 && (count != delimiter.count || memcmp(bytes, delimiter.bytes, count) != 0)))
            return fail("the delimiter did not follow");
        return std::string();
    };
    return std::nullopt;
}

// A string's length: a text that does not evaluate is refused up front.
std::optional<std::string> ModelImpl::stringLengthSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const bool right = call.right;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    static const int64_t values[] = {STRING_LENGTH_ACTUAL, STRING_LENGTH_REMAINING, 0, 5, 16, INT64_MAX};
    const bool withText = choose_.chance(20);
    const LengthText& text = withText ? pick(lengthTexts()) : lengthTexts()[0];
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    const int64_t value = values[choose_.below(6)];
    name = "string length";
    note(std::to_string(value) + " '" + textString + "'");
    rc = StructureElementStringSetLength(e, value, engineText.get());
    // As for a number's length, such a text has to be refused without an announcement, and any
    // error code will do. On an element of another kind the usual refusal is checked by the
    // caller.
    if (right && (text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
        if (vetoed() || rc == RC_SUCCESS)
            return fail("a length text that does not evaluate was taken");
        return settleCall(name, rc, {rc}, true);
    }
    readBack = [=] {
        const LengthRead now = lengthOf(e, false);
        // A length of 0 is stored as -1. Every other value comes back as given, so 5 stays 5 and
        // INT64_MAX is not cut down.
        const int64_t expectedValue = value == 0 ? -1 : value;
        if (text.text == nullptr &&
            (!now.set || now.text || now.value != expectedValue || now.unit != LENGTH_BYTE))
            return fail("string length " + std::to_string(now.value) + ", expected " +
                        std::to_string(expectedValue));
        return std::string();
    };
    return std::nullopt;
}

// A string's string factory: taken without an announcement.
std::optional<std::string> ModelImpl::stringFactorySetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const char*& name = call.name;
    RC& rc = call.rc;
    bool& silent = call.silent;
    StringFactory* factory = nullptr;
    const int g = static_cast<int>(choose_.below(3));
    // Three sources: the factory of either grammar or the default one. When the chosen grammar is
    // no longer alive the factory stays null, and the setter is expected to accept that as well.
    if (g < 2 && aliveGrammar(g))
        GrammarQueryStringFactory(grammars_[g].grammar, &factory);
    else if (g == 2)
        StringFactoryQueryDefault(&factory);
    name = "string factory";
    // Makes kindSetter fail the call if any event was recorded. No check is filled in, so only the
    // return code and the silence are judged.
    silent = true;
    rc = StructureElementStringSetStringFactory(e, factory);
    return std::nullopt;
}

// A grammar reference's file name, UTI or file extension.
std::optional<std::string> ModelImpl::grammarRefSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const uint32_t which = call.which;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    static const char* names[] = {"grammar file name", "grammar UTI", "grammar file extension"};
    // The names, setters and getters are parallel tables indexed by which - 13, for 13 to 15. An
    // entry out of line would set one text and read back another.
    static RC (*const setters[])(StructureElement*, const TarnString*) = {
        StructureElementGrammarRefSetFileName, StructureElementGrammarRefSetUTI,
        StructureElementGrammarRefSetFileExtension};
    static RC (*const queries[])(StructureElement*, TarnString**) = {
        StructureElementGrammarRefQueryFileName, StructureElementGrammarRefQueryUTI,
        StructureElementGrammarRefQueryFileExtension};
    bool none = false;
    const std::string value = pickName(nullptr, &none);
    Text text(none ? nullptr : &value);
    name = names[which - 13];
    note("'" + value.substr(0, 20) + "'" + (none ? " (none)" : ""));
    rc = setters[which - 13](e, text.get());
    readBack = [=] {
        TarnString* now = nullptr;
        queries[which - 13](e, &now);
        TarnString* inherited = nullptr;
        // An element without a text of its own answers that of its parent of the same kind. After
        // clearing, the getter must therefore give the same pointer as the parent does, which is
        // not necessarily null.
        queries[which - 13](StructureElementKindParent(e, ELEMENT_GRAMMAR_REF), &inherited);
        // An empty name is still a value: the getter has to answer a text that is not null and
        // equals it. Only `none` falls back to the inherited text.
        const bool ok = none ? now == inherited : now != nullptr && textOf(now) == value;
        return ok ? std::string() : fail(std::string(name) + " answers '" + textOf(now).substr(0, 40) + "'");
    };
    return std::nullopt;
}

// The script a custom or a script element holds.
std::optional<std::string> ModelImpl::scriptHolderSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const uint32_t which = call.which;
    const bool right = call.right;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    Script* script = pickScript(true);
    const bool custom = which == 16;
    name = custom ? "custom script" : "script element's script";
    note(scriptLabel(script));
    // The script held before the call, read from the element's own record and only when it is of
    // the right kind. The check uses it to recognise that the same script was set again, which
    // must not be announced.
    Script* own = right ? (custom ? StructureElementQueryKindData(e)->custom.script
                                  : StructureElementQueryKindData(e)->script.script)
                        : nullptr;
    rc = custom ? StructureElementCustomSetScript(e, script) : StructureElementScriptSetScript(e, script);
    readBack = [=] {
        if (own == script && !events_.empty())
            return fail("the same script again was announced");
        const ElementKindData* data = StructureElementQueryKindData(e);
        Script* now = custom ? data->custom.script : data->script.script;
        Script* answer = nullptr;
        if (custom)
            StructureElementCustomQueryScript(e, &answer);
        else
            StructureElementScriptQueryScript(e, &answer);
        // The stored pointer must be the one given, null included. The getter is held to it only
        // when a script was given; after clearing, its answer is not judged here.
        if (now != script || (script != nullptr && answer != script))
            return fail("the element holds " + scriptLabel(now) + ", not " + scriptLabel(script));
        return std::string();
    };
    return std::nullopt;
}

// The element's own script, which every kind keeps.
std::optional<std::string> ModelImpl::elementScriptSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    // Every element keeps a copy of a script of its own.
    Script* script = choose_.chance(20) ? nullptr : pickScript(true);
    name = "element script";
    note(scriptLabel(script));
    rc = StructureElementSetScript(e, script);
    readBack = [=] {
        Script* now = nullptr;
        StructureElementQueryScript(e, &now);
        // The element must answer an object other than the one passed in, yet one that compares
        // equal to it. Getting the same pointer back would mean the two share one script. When no
        // script was given, nothing is compared.
        if (script != nullptr && (now == nullptr || now == script || ScriptCompare(now, script) != 0))
            return fail("the element's script is no copy of the one given");
        return std::string();
    };
    return std::nullopt;
}
// The offset kind's setters, which structure references share. The elements an offset refers to (its
// size and what it is relative to) are tried on a new offset made here and let go again: a referrer on
// them would hold them past what the model follows.
std::string ModelImpl::offsetSetter(StructureElement* e, uint32_t which)
{
    KindSetterCall call;
    call.e = e;
    call.which = which;
    const bool right = e != nullptr && ofFamily(elements_[e].kind, ELEMENT_OFFSET);
    call.right = right;
    call.expected = e == nullptr ? RC_INVALID_PARAMETER : right ? RC_SUCCESS : RC_INVALID_CONTEXT;
    call.offset = right ? &StructureElementQueryKindData(e)->offset : nullptr;
    call.name = "offset";
    // These are references into `call`. The cases written out here and the steps that are handed
    // `call` thus leave their results in the same place for the common check at the end.
    RC& expected = call.expected;
    uint32_t& kind = call.kind;
    uint32_t& scope = call.scope;
    std::function<std::string()>& readBack = call.readBack;
    const char*& name = call.name;
    RC& rc = call.rc;
    note(label(e) + (e != nullptr ? std::string(" (") + kindName(elements_[e].kind) + ")" : ""));
    switch (which) {
    case 0: {
        const NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(choose_.below(6));
        name = "offset display";
        note(std::to_string(display));
        rc = StructureElementOffsetSetDisplay(e, display);
        // As with a number, the display changes only the text, so the expected announcement
        // differs from that of the other offset setters.
        kind = GRAMMAR_CHANGE_TEXT;
        scope = GRAMMAR_SCOPE_TEXT;
        readBack = [=] {
            NUMBER_DISPLAY_TYPE now = NUMBER_DISPLAY_NOT_SET;
            StructureElementOffsetQueryDisplay(e, &now);
            return now == display ? std::string() : fail("offset display " + std::to_string(now));
        };
        break;
    }
    case 1: {
        const ENDIAN_TYPE endian = static_cast<ENDIAN_TYPE>(choose_.below(5));
        name = "offset endianness";
        note(std::to_string(endian));
        rc = StructureElementOffsetSetEndianess(e, endian);
        readBack = [=] {
            ENDIAN_TYPE now = ENDIAN_UNDEFINED;
            StructureElementOffsetQueryEndianess(e, &now);
            // Any answer is accepted after setting undefined, because the getter may then give a
            // byte order found elsewhere. Each definite order has to be read back as set.
            return endian == ENDIAN_UNDEFINED || now == endian
                       ? std::string()
                       : fail("offset endianness " + std::to_string(now));
        };
        break;
    }
    case 2: {
        const bool follow = choose_.chance(50);
        name = "follow null reference";
        rc = StructureElementOffsetSetFollowNullReference(e, follow);
        readBack = [=] {
            // Starts at the opposite of what was set, so a getter that writes nothing fails.
            bool now = !follow;
            StructureElementOffsetQueryFollowNullReference(e, &now);
            return now == follow ? std::string() : fail("follows null references " + std::to_string(now));
        };
        break;
    }
    // Both are a number with a unit and an optional text, so one step serves them; it takes 5 as
    // the length and 3 as the additional offset.
    case 3:
    case 5: {
        if (const std::optional<std::string> done = offsetLengthSetter(call))
            return *done;
        break;
    }
    case 4: {
        const LengthText& text = pick(lengthTexts());
        std::string textString = text.text != nullptr ? text.text : "";
        Text engineText(text.text != nullptr ? &textString : nullptr);
        name = "offset value expression";
        note("'" + textString + "'");
        rc = StructureElementOffsetSetValueExpression(e, engineText.get());
        // Both no text and an empty one remove the expression. They are not refusals, which is why
        // the test for a bad text leaves them out.
        const bool cleared = text.text == nullptr || textString.empty();
        // A text that does not parse is refused before anything is announced.
        if (right && !cleared && (text.kind == TEXT_BAD || (text.kind == TEXT_FAILING && rc != RC_SUCCESS))) {
            if (vetoed() || rc == RC_SUCCESS)
                return fail("a value expression that does not parse was taken");
            return settleCall(name, rc, {rc}, true);
        }
        readBack = [=] {
            const OffsetKindData& now = StructureElementQueryKindData(e)->offset;
            // The flag and the pointer have to agree: both present for a text that was taken, both
            // absent after clearing.
            if (now.valueExpressionPresent == cleared || (now.valueExpression == nullptr) != cleared)
                return fail("the offset's value expression did not follow '" + textString + "'");
            return std::string();
        };
        break;
    }
    case 6: {
        Structure* s = choose_.chance(20) ? nullptr : pick(liveStructures());
        const bool reference = choose_.chance(50);
        name = reference ? "referenced structure" : "structure reference's structure";
        note(label(s));
        // Two entry points for the same field. They are tried on offsets and structure references
        // alike, and one check covers them because both must end up in `offset.structure`.
        rc = reference ? StructureElementOffsetSetReferencedStructure(e, s)
                       : StructureElementStructRefSetStructure(e, s);
        readBack = [=] {
            Structure* now = nullptr;
            StructureElementOffsetQueryReferencedStructure(e, &now);
            // The element's own field must be exactly `s`, null included. The getter is compared
            // only when a structure was given.
            if (StructureElementQueryKindData(e)->offset.structure != s || (s != nullptr && now != s))
                return fail("refers to " + label(now) + ", not " + label(s));
            return std::string();
        };
        break;
    }
    default: {
        // offsetReferenceSetter returns a result on every path, so the optional can be read
        // without a test. A path added there that returns nothing would break this.
        return *offsetReferenceSetter(call);
    }
    }
    std::string found = changeAccepted(name, rc, {expected}, true, kind, scope, readBack);
    if (!found.empty() || e == nullptr)
        return found;
    return otherKindsAnswerAsNone(e);
}

// An offset's length or additional offset: a unit or a text it cannot take is refused up front.
std::optional<std::string> ModelImpl::offsetLengthSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const uint32_t which = call.which;
    const bool right = call.right;
    const OffsetKindData* const data = call.offset;
    const char*& name = call.name;
    RC& rc = call.rc;
    std::function<std::string()>& readBack = call.readBack;
    const bool length = which == 5;
    const LengthText& text = choose_.chance(70) ? lengthTexts()[0] : pick(lengthTexts());
    std::string textString = text.text != nullptr ? text.text : "";
    Text engineText(text.text != nullptr ? &textString : nullptr);
    const int64_t value = pickLength();
    const LENGTH_UNIT unit = static_cast<LENGTH_UNIT>(choose_.chance(3) ? 7 : choose_.below(3));
    name = length ? "offset length" : "additional offset";
    note(std::to_string(value) + " '" + textString + "' unit " + std::to_string(unit));
    // A structure reference's length is its structure's: without one there is none to set.
    const bool noLength =
        length && right && StructureElementQueryOwnLengthData(e) == nullptr && unit <= LENGTH_UNSPECIFIED;
    // Points at the live record the call is about to change; for a length this may belong to the
    // referenced structure and may be null. It is only used to fetch the unit on the next line,
    // before the call.
    const LENGTH_DATA* before = data == nullptr ? nullptr
                                : length        ? StructureElementQueryOwnLengthData(e)
                                                : &data->additional;
    // An unspecified unit keeps the one already stored, so that one is what the check must expect
    // afterwards.
    const LENGTH_UNIT counted = before == nullptr || unit != LENGTH_UNSPECIFIED ? unit : before->unit;
    rc = length ? StructureElementOffsetSetLength(e, value, engineText.get(), unit)
                : StructureElementOffsetSetAdditionalOffset(e, value, engineText.get(), unit);
    // Without a structure a reference accepts a length and does nothing with it, even when the
    // text is bad, so that case is kept out of the refusals. A unit that does not exist is refused
    // even then, because `noLength` is false for it.
    if (right && !noLength &&
        (unit > LENGTH_UNSPECIFIED || text.kind == TEXT_BAD || text.kind == TEXT_FAILING)) {
        if (vetoed() || rc == RC_SUCCESS)
            return fail("a value that cannot be taken was taken");
        return settleCall(name, rc, {rc}, true);
    }
    if (noLength)
        return settleCall(name, rc, {RC_SUCCESS}, true, true);
    // Lengths within 1..8 whatever the unit; an additional offset of 0 is 0.
    readBack = [=] {
        if (text.text != nullptr)
            return std::string();
        // The length is read through the effective length, since for a structure reference the
        // value lies with its structure and not in the element's own record.
        const LENGTH_DATA* own = nullptr;
        if (length)
            StructureElementQueryEffectiveLengthData(e, &own, false);
        else
            StructureElementOffsetQueryAdditionalOffset(e, &own, false);
        const bool structureLength = length && elements_[e].kind == ELEMENT_STRUCTURE_REF;
        // A length of 20 is expected as 8 and one of 0 as 1, in bits as well as in bytes. An
        // additional offset is not limited: 20 stays 20 and 0 stays 0.
        int64_t expectedValue = length ? std::min<int64_t>(std::max<int64_t>(value, 1), 8) : value;
        if (structureLength)
            expectedValue = std::min<int64_t>(std::max<int64_t>(value, 1), 8);
        if (!own->isSet || own->expressionText != nullptr || own->value != expectedValue ||
            own->unit != counted)
            return fail(std::string(name) + " " + std::to_string(own->value) + " unit " +
                        std::to_string(own->unit) + ", expected " + std::to_string(expectedValue) + " unit " +
                        std::to_string(counted));
        return std::string();
    };
    return std::nullopt;
}

// The element an offset takes its size from or is relative to: always the operation's end.
std::optional<std::string> ModelImpl::offsetReferenceSetter(KindSetterCall& call)
{
    StructureElement* const e = call.e;
    const bool right = call.right;
    const char*& name = call.name;
    RC& rc = call.rc;
    RC& expected = call.expected;
    StructureElement* target = choose_.chance(15) ? nullptr : pick(allUsableElements());
    const bool size = choose_.chance(50);
    name = size ? "referenced size" : "relative to";
    // Only an offset or structure reference with a target gets the temporary offset. The element
    // `e` itself is left untouched in this case; it only decided which path is taken.
    if (right && target != nullptr) {
        // A new offset takes the referrer and lets it go with itself.
        StructureElement* fresh = nullptr;
        if (StructureElementCreate(&fresh, ELEMENT_OFFSET, nullptr, choose_.chance(50)) != RC_SUCCESS)
            return fail("an offset could not be made");
        note("a new offset refers to " + label(target));
        // Three counts follow the referrer through its life: before, while the new offset holds
        // the target, and after it is destroyed. With 2 before, they must read 2, 3 and 2.
        int32_t referrers = 0;
        StructureElementQueryReferrerCount(target, &referrers);
        rc = size ? StructureElementOffsetSetReferencedSize(fresh, target)
                  : StructureElementOffsetSetRelativeTo(fresh, target);
        StructureElement* now = nullptr;
        if (size)
            StructureElementOffsetQueryReferencedSize(fresh, &now);
        else
            StructureElementOffsetQueryRelativeTo(fresh, &now);
        int32_t held = 0;
        StructureElementQueryReferrerCount(target, &held);
        // Destroyed before anything is judged, so that a failed check does not leave the new
        // offset holding on to the target. `now` was read beforehand and is only compared or
        // labelled afterwards.
        const RC released = StructureElementDestroy(fresh);
        int32_t after = 0;
        StructureElementQueryReferrerCount(target, &after);
        std::string found = settleCall(name, rc, {RC_SUCCESS}, false, true);
        if (found.empty() &&
            (now != target || held != referrers + 1 || after != referrers || released != RC_SUCCESS))
            found =
                fail("the new offset refers to " + label(now) + "; referrers " + std::to_string(referrers) +
                     ", " + std::to_string(held) + ", " + std::to_string(after));
        return found;
    }
    // None over none changes nothing; another kind refuses first.
    note(label(target));
    if (right)
        target = nullptr;
    // What arrives here is an element of the right kind without a target, one of another kind with
    // or without a target, or no element. Nothing may be referred to afterwards that the model
    // does not know of.
    rc = size ? StructureElementOffsetSetReferencedSize(e, target)
              : StructureElementOffsetSetRelativeTo(e, target);
    return settleCall(name, rc, {expected}, true, true);
}

// A structure element's structure: a listed or own element refuses another one, and the handle it takes
// on a structure is tried on a free element made here and let go again.
std::string ModelImpl::structureSetter(StructureElement* e)
{
    Structure* s = choose_.chance(5) ? nullptr : pick(liveStructures());
    // A structure element that neither stands for a structure nor is listed would accept one and
    // keep a hold on it, so it is always replaced by a temporary element. Other elements are
    // replaced now and then, to try the accepting case more often.
    const bool fresh = e != nullptr && (choose_.chance(20) || (elements_[e].kind == ELEMENT_STRUCTURE &&
                                                               elements_[e].standsFor == nullptr &&
                                                               elements_[e].holder == nullptr));
    if (fresh) {
        // From here on `e` is the temporary element and no longer the one passed in. It has no
        // entry in the model, so elements_[e] must not be used on this path.
        RC rc = StructureElementCreate(&e, ELEMENT_STRUCTURE, nullptr, choose_.chance(50));
        if (rc != RC_SUCCESS)
            return fail("a structure element could not be made");
        note("a new structure element, " + label(s));
        rc = StructureElementStructureSetStructure(e, s);
        std::string found =
            settleCall("set structure", rc, {s == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS}, true, true);
        Structure* held = nullptr;
        StructureElementStructureQueryStructure(e, &held);
        TarnString* mine = nullptr;
        TarnString* theirs = nullptr;
        StructureElementQueryName(e, &mine);
        StructureQueryName(s, &theirs);
        // The name must come from the structure the element now holds. This is compared only after
        // a successful call, as a refused one leaves the new element without a structure.
        if (found.empty() && rc == RC_SUCCESS && (held != s || textOf(mine) != textOf(theirs)))
            found = fail("the element does not answer the structure it holds");
        // Done on every path once the element exists, even after a failed check, because the
        // element's hold on the structure ends with it. The release is reported only if nothing
        // failed earlier.
        const RC released = StructureElementDestroy(e);
        if (found.empty() && released != RC_SUCCESS)
            found = fail("letting the element go answered " + std::to_string(released));
        return found;
    }
    // The tests follow the order of refusal: missing arguments, then the wrong kind, then the
    // element's ties. An element that stands for a structure accepts that same one again. For a
    // listed element, a structure that structureChainHas finds from its holder is an invalid
    // parameter and any other a wrong context. Free structure elements were dealt with above, so
    // success is left only for the repeated structure.
    RC expected = RC_SUCCESS;
    if (e == nullptr || s == nullptr)
        expected = RC_INVALID_PARAMETER;
    else if (elements_[e].kind != ELEMENT_STRUCTURE)
        expected = RC_INVALID_CONTEXT;
    else if (elements_[e].standsFor != nullptr)
        expected = elements_[e].standsFor == s ? RC_SUCCESS : RC_INVALID_CONTEXT;
    else if (elements_[e].holder != nullptr)
        expected =
            structureChainHas(elements_[e].holder, s, true) ? RC_INVALID_PARAMETER : RC_INVALID_CONTEXT;
    note(label(e) + " " + label(s));
    const RC rc = StructureElementStructureSetStructure(e, s);
    return settleCall("set structure", rc, {expected}, true, true);
}

} // namespace grammar_model
