// What every kind shares: the element's own script, changing an element's kind (what is kept, what is
// announced, what a listed element answers), and the custom and script kinds.
#include "c/element.h"

#include "c/elementbinary.h"
#include "c/elementcustom.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/scripts.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;
using ScriptPtr = Owned<Script, ScriptDestroy>;

// Makes a script owned by the returned holder, so a test need not destroy it. The checks here are
// EXPECTs: a failed setter is reported but the script is still returned, and the test goes on with
// what it got.
ScriptPtr newScript(const char* source, SCRIPT_TYPE type = SCRIPT_TYPE_DATA_TYPE)
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    // Held before the setters run, so the script has its owner whatever they answer. The raw
    // pointer stays usable for the two calls below because held lives until the return.
    ScriptPtr held(script);
    EXPECT_EQ(ScriptSetSource(script, text(source).get()), RC_SUCCESS);
    EXPECT_EQ(ScriptSetType(script, type), RC_SUCCESS);
    return held;
}

// Makes an element of the kind given. A null name is passed on as no name. What defaults does
// shows with script elements: made with true they hold an empty Lua script, made with false they
// answer none.
ElementPtr newElement(STRUCTURE_ELEMENT_TYPE kind, const char* name, bool defaults = true)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, kind, name != nullptr ? text(name).get() : nullptr, defaults),
              RC_SUCCESS);
    return ElementPtr(element);
}

std::string sourceOf(const Script* script)
{
    if (script == nullptr)
        return "<none>";
    TarnString* source = nullptr;
    EXPECT_EQ(ScriptQuerySource(script, &source), RC_SUCCESS);
    return utf8Of(source);
}

// The element's own script, which any kind can have, as opposed to the script that custom and
// script elements hold as their kind's data. The derived child sets none and so follows its parent
// in both directions: it answers the parent's script while there is one and none once the parent's
// is taken away.
TEST(ElementScript, ElementKeepsACopyAndChildrenAskTheirParent)
{
    ElementPtr parent = newElement(ELEMENT_BINARY, "p");
    ElementPtr child;
    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent.get()), RC_SUCCESS);
    child.reset(derived);
    ScriptPtr script = newScript("return 1");
    Events events;
    events.observe(parent.get(), "P");
    EXPECT_EQ(StructureElementSetScript(parent.get(), script.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"P+36", "P-36"}));
    Script* answered = nullptr;
    EXPECT_EQ(StructureElementQueryScript(derived, &answered), RC_SUCCESS);
    EXPECT_NE(answered, script.get()) << "a copy of its own";
    EXPECT_EQ(ScriptCompare(answered, script.get()), 0);
    // Changes the caller's script after it was set. The element must still answer "return 1"; were
    // the script shared, the child would now answer "return 2".
    ASSERT_EQ(ScriptSetSource(script.get(), text("return 2").get()), RC_SUCCESS);
    EXPECT_EQ(sourceOf(answered), "return 1");
    EXPECT_EQ(StructureElementSetScript(parent.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryScript(derived, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, nullptr);
}

// Setting the kind an element already has must succeed without a before or after event. An
// announcement here would tell observers of a change that does not happen, and a veto could then
// refuse a call that changes nothing.
TEST(ElementKind, SettingTheSameKindAnnouncesNothing)
{
    // Counts through the kinds by number, so each value from ELEMENT_BINARY to
    // ELEMENT_STRUCTURE_REF has to be a kind that can be created. A gap in that range would fail
    // in newElement.
    for (uint32_t kind = ELEMENT_BINARY; kind <= ELEMENT_STRUCTURE_REF; kind++) {
        ElementPtr element = newElement(static_cast<STRUCTURE_ELEMENT_TYPE>(kind), "e");
        Events events;
        events.observe(element.get());
        EXPECT_EQ(StructureElementSetType(element.get(), static_cast<STRUCTURE_ELEMENT_TYPE>(kind)),
                  RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines{}) << kind;
    }
    EXPECT_EQ(StructureElementSetType(nullptr, ELEMENT_BINARY), RC_INVALID_PARAMETER);
}

// The element is appended to a structure of the grammar, so a change of its kind is told to the
// grammar as well. Both are observed into one list, which makes the order between them part of
// what is checked.
TEST(ElementKind, ChangeIsAnnouncedAndAnUnknownKindRefusedBeforeIt)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr element = newElement(ELEMENT_BINARY, "e");
    append(structure.get(), element.get());
    Events events;
    events.observe(element.get());
    events.observe(grammar.get());
    // 10 is no known kind. The refusal has to come before the first announcement, since observers
    // told of a coming change would otherwise wait for an after event that does not follow.
    EXPECT_EQ(StructureElementSetType(element.get(), static_cast<STRUCTURE_ELEMENT_TYPE>(10)), RC_NOT_FOUND);
    EXPECT_EQ(events.take(), Lines{});
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_CUSTOM), RC_SUCCESS);
    // The announcements nest: the grammar hears first before the change and last after it, with
    // the element's pair inside. A plus marks the event before the change and a minus the one
    // after.
    EXPECT_EQ(events.take(), Lines({"G+12/2", "E+47", "E-47", "G-12/2"}));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(element.get(), &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_CUSTOM);
    // A veto keeps the kind.
    events.veto("E+47", RC_CANCELED);
    // The element's observer refuses at its before event, when nothing has been converted yet. Its
    // code comes back unchanged from the setter and the element is still custom.
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_SCRIPT), RC_CANCELED);
    EXPECT_EQ(StructureElementQueryType(element.get(), &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_CUSTOM);
}

TEST(ElementKind, CustomStartsEmptyWhateverItWas)
{
    ElementPtr element = newElement(ELEMENT_SCRIPT, "e");
    Script* script = nullptr;
    EXPECT_EQ(StructureElementScriptQueryScript(element.get(), &script), RC_SUCCESS);
    // The script element must really hold a script here. Otherwise the null answered after the
    // change would prove nothing about the conversion dropping it.
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_CUSTOM), RC_SUCCESS);
    EXPECT_EQ(StructureElementCustomQueryScript(element.get(), &script), RC_SUCCESS);
    EXPECT_EQ(script, nullptr);
    const LENGTH_DATA* length = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(element.get(), &length, false), RC_SUCCESS);
    EXPECT_FALSE(length->isSet);
}

// Both rounds start from a length of 6 bits and end at a binary element without it. After the
// structure kind the length reads "0B"; after the script kind neither the set flag nor the
// expression is left.
TEST(ElementKind, BinaryKeepsTheLengthValueOfKindsWithALength)
{
    // A binary element's length survives a round through the kinds that keep a length value.
    ElementPtr element = newElement(ELEMENT_BINARY, "e", false);
    ASSERT_EQ(StructureElementSetLength(element.get(), 6, nullptr, LENGTH_BIT), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_STRUCTURE), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(element.get()), "0B") << "a structure element keeps no length";
    // This round sets an expression too, so that the check below covers the expression pointer as
    // well as the flag. An expression left behind would still be there for whoever reads the
    // length data next.
    ASSERT_EQ(StructureElementSetLength(element.get(), 6, text("other * 2").get(), LENGTH_BIT), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_SCRIPT), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
    const LENGTH_DATA* length = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(element.get(), &length, false), RC_SUCCESS);
    EXPECT_FALSE(length->isSet);
    EXPECT_EQ(length->expression, nullptr);
}

// The element that stands for a structure is part of that structure, so its kind is fixed: the
// setter answers RC_INVALID_CONTEXT and the kind read afterwards is still the structure kind.
TEST(ElementKind, ElementStandingForAStructureKeepsItsKind)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    StructureElement* own = ownElementOf(structure.get());
    EXPECT_EQ(StructureElementSetType(own, ELEMENT_BINARY), RC_INVALID_CONTEXT);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(own, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_STRUCTURE);
}

// A structure finds its elements by name through an index kept beside the list. Changing a listed
// element's kind can change the name it answers, so the conversion has to move its index entry
// along, or a lookup would find an element under a name it no longer bears.
TEST(ElementKind, ListedElementTurnedStructureIsListedUnderNoName)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr element = newElement(ELEMENT_BINARY, "e");
    append(structure.get(), element.get());
    // Without a structure of its own it is listed under no name.
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_STRUCTURE), RC_SUCCESS);
    EXPECT_EQ(elementNamed(structure.get(), "e"), nullptr);
    // Just the index entry is gone. The element keeps its place in the list, which is why it can
    // be turned back and be found again.
    EXPECT_EQ(countOf(structure.get()), 1);
    // Back to binary it bears its own name again.
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
    EXPECT_EQ(elementNamed(structure.get(), "e"), element.get());

    // Its name taken meanwhile, it cannot come back: refused before anything is announced.
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_STRUCTURE), RC_SUCCESS);
    // While the first element is listed under no name, "e" is free, so a second element can be
    // appended under it. From here on the list holds the first element at index 0 and the twin at
    // index 1.
    ElementPtr twin = newElement(ELEMENT_BINARY, "e");
    append(structure.get(), twin.get());
    Events events;
    events.observe(element.get());
    // Any kind that bears its own name would need the entry "e", which the twin now has. The clash
    // is found before observers are told, so the list of events stays empty and the twin stays in
    // the index.
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_NUMBER), RC_INVALID_CONTEXT);
    EXPECT_EQ(events.take(), Lines{});
    EXPECT_EQ(elementNamed(structure.get(), "e"), twin.get());
    // Deleting it then takes nothing else out of the index.
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    // The deleted element was also called "e" but had no entry. Removing by name without checking
    // whose entry it is would have taken the twin's.
    EXPECT_EQ(elementNamed(structure.get(), "e"), twin.get());
}

// An unlisted reference answers the current name of its structure. Appending fixes that name:
// "target" stays the reference's name and its index key although the structure is renamed and the
// reference then pointed at another one. If the name followed, the index would still hold the old
// key and miss the new one.
TEST(ElementKind, ListedStructureReferenceKeepsTheNameItIsListedUnder)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr target = newStructure(grammar.get(), "target");
    StructurePtr other = newStructure(grammar.get(), "other");
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr reference = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    ASSERT_EQ(StructureElementStructRefSetStructure(reference.get(), target.get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(reference.get()), "target") << "unlisted, it answers its structure's name";
    append(structure.get(), reference.get());
    EXPECT_EQ(elementNamed(structure.get(), "target"), reference.get());
    ASSERT_EQ(StructureSetName(target.get(), text("renamed").get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructRefSetStructure(reference.get(), other.get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(reference.get()), "target");
    EXPECT_EQ(elementNamed(structure.get(), "target"), reference.get());
    EXPECT_EQ(elementNamed(structure.get(), "other"), nullptr);
    // Listed without a structure it has no name, and keeps none.
    ElementPtr bare = newElement(ELEMENT_STRUCTURE_REF, nullptr);
    append(structure.get(), bare.get());
    ASSERT_EQ(StructureElementStructRefSetStructure(bare.get(), other.get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(bare.get()), "<none>");
    // Deleted from the back, so that the named reference is still at index 0 for the next call.
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_SUCCESS);
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    // The entry has to be removed under the name fixed when the element was listed. The structure
    // it refers to now is called "other", and looking under that name would leave "target"
    // pointing at a deleted element.
    EXPECT_EQ(elementNamed(structure.get(), "target"), nullptr);
}

// Here the name comes from a parent element outside the list. The list does not hear when that
// parent is renamed, so an entry under the parent's name could go stale; therefore none is made
// while the element is of the structure kind.
TEST(ElementKind, ListedElementTurnedStructureLeavesNoEntryUnderItsParentsName)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr parent = newElement(ELEMENT_BINARY, "p");
    ElementPtr element = newElement(ELEMENT_BINARY, "e");
    ASSERT_EQ(StructureElementSetParent(element.get(), parent.get(), false), RC_SUCCESS);
    append(structure.get(), element.get());
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_STRUCTURE), RC_SUCCESS);
    EXPECT_EQ(nameOf(element.get()), "p") << "it answers its parent element's name";
    EXPECT_EQ(elementNamed(structure.get(), "p"), nullptr) << "which its list cannot follow";
    EXPECT_EQ(elementNamed(structure.get(), "e"), nullptr);
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_NUMBER), RC_SUCCESS);
    EXPECT_EQ(elementNamed(structure.get(), "e"), element.get()) << "its own name again";
    // Renamed parent and deleted element leave no entry under any name behind.
    ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_STRUCTURE), RC_SUCCESS);
    // The element now answers a name that differs from the one it answered when it was converted.
    // Deleting it must not depend on either.
    ASSERT_EQ(StructureElementSetName(parent.get(), text("q").get()), RC_SUCCESS);
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    // The element's own name, the parent's old name and its new one: each is a key under which a
    // wrong step above could have left an entry for the deleted element.
    for (const char* name : {"e", "p", "q"}) {
        EXPECT_EQ(elementNamed(structure.get(), name), nullptr) << name;
    }
}

TEST(ElementKind, KindSettersRefuseOtherKinds)
{
    ElementPtr binary = newElement(ELEMENT_BINARY, "b");
    ScriptPtr script = newScript("x");
    EXPECT_EQ(StructureElementCustomSetScript(binary.get(), script.get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureElementScriptSetScript(binary.get(), script.get()), RC_INVALID_CONTEXT);
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    EXPECT_EQ(StructureElementStructureSetStructure(binary.get(), structure.get()), RC_INVALID_CONTEXT);
    // Starts out non-null so that the null checked below must have been written by the query.
    // Setters refuse an element of another kind, while the getter succeeds and answers none.
    Script* answered = script.get();
    EXPECT_EQ(StructureElementCustomQueryScript(binary.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, nullptr);
    EXPECT_EQ(StructureElementCustomSetScript(nullptr, script.get()), RC_INVALID_PARAMETER);
}

// A custom element without a script asks its parent element, and so on upwards: bottom asks
// middle, middle asks top. The walk goes on only through elements of the same kind, because
// another kind's data hold no custom script to ask for.
TEST(ElementKind, KindChainsEndAtAnElementOfAnotherKind)
{
    ScriptPtr script = newScript("return 4");
    ElementPtr top = newElement(ELEMENT_CUSTOM, "top");
    ASSERT_EQ(StructureElementCustomSetScript(top.get(), script.get()), RC_SUCCESS);
    ElementPtr middle = newElement(ELEMENT_CUSTOM, "middle");
    ElementPtr bottom = newElement(ELEMENT_CUSTOM, "bottom");
    ASSERT_EQ(StructureElementSetParent(middle.get(), top.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(bottom.get(), middle.get(), false), RC_SUCCESS);
    Script* answered = nullptr;
    EXPECT_EQ(StructureElementCustomQueryScript(bottom.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, script.get()) << "a custom element without script answers its parent's";
    // Top still has its script and the parent links are untouched. Turning the link in the middle
    // into a binary element is enough to cut bottom off from it.
    ASSERT_EQ(StructureElementSetType(middle.get(), ELEMENT_BINARY), RC_SUCCESS);
    EXPECT_EQ(StructureElementCustomQueryScript(bottom.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, nullptr) << "the chain ends at the binary element";
}

// A custom element holds the very script it is given, unlike the element's own script, which is
// copied. Whoever changes the script later therefore changes what the element answers.
TEST(CustomElement, ScriptIsSharedAndItsChangeReachesTheGrammar)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    ElementPtr element = newElement(ELEMENT_CUSTOM, "c");
    append(structure.get(), element.get());
    ScriptPtr script = newScript("return 5");
    Events events;
    events.observe(grammar.get());
    EXPECT_EQ(StructureElementCustomSetScript(element.get(), script.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"G+12/2", "G-12/2"}));
    // The same pointer again is no change, so the grammar is not told a second time.
    EXPECT_EQ(StructureElementCustomSetScript(element.get(), script.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines{}) << "the same script";
    Script* answered = nullptr;
    EXPECT_EQ(StructureElementCustomQueryScript(element.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, script.get()) << "a reference, not a copy";
}

// Copying an element copies its script too, though setting one shares it. Without that, an edit
// through the copy would also change the source element. Equality goes by the script's content:
// two different script objects with the same source compare as 0.
TEST(CustomElement, CopyTakesAScriptCopyAndTheLength)
{
    ElementPtr source = newElement(ELEMENT_CUSTOM, "c");
    ScriptPtr script = newScript("return 5");
    ASSERT_EQ(StructureElementCustomSetScript(source.get(), script.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetLength(source.get(), 4, nullptr, LENGTH_BYTE), RC_SUCCESS);
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, source.get()), RC_SUCCESS);
    ElementPtr copy(made);
    Script* answered = nullptr;
    EXPECT_EQ(StructureElementCustomQueryScript(made, &answered), RC_SUCCESS);
    ASSERT_NE(answered, nullptr);
    EXPECT_NE(answered, script.get());
    EXPECT_EQ(lengthTextOf(made), "4B");
    EXPECT_EQ(StructureElementCompare(made, source.get()), 0);
    // Edits the copy's script alone. The comparison turning unequal shows both that the source
    // kept "return 5" and that script contents take part in comparing.
    ASSERT_EQ(ScriptSetSource(answered, text("return 6").get()), RC_SUCCESS);
    EXPECT_NE(StructureElementCompare(made, source.get()), 0);
    // Without a script of its own an element compares equal to any custom element.
    ElementPtr bare = newElement(ELEMENT_CUSTOM, "c");
    EXPECT_EQ(StructureElementCompare(bare.get(), source.get()), 0);
    // A constant expression of 0 stays 0 for a custom element (the script gets everything that remains);
    // a plain 0 is "remaining" as for any element.
    ASSERT_EQ(StructureElementSetLength(bare.get(), 0, text("2 - 2").get(), LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(bare.get()), "0B");
    // Passing no expression also drops "2 - 2". The value is 0 in both calls; whether an
    // expression stands behind it decides between "0B" and "-1B".
    ASSERT_EQ(StructureElementSetLength(bare.get(), 0, nullptr, LENGTH_BYTE), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(bare.get()), "-1B");
}

// Taking over the parent's length must carry a real 0 as 0. Were it set like a plain 0 without an
// expression, the child would go from "0B" to "-1B", from nothing to everything that remains.
TEST(CustomElement, TakingTheParentsLengthKeepsALengthOfZero)
{
    // A script given everything that remains and one given nothing differ; the child answers as before.
    ElementPtr parent = newElement(ELEMENT_CUSTOM, "c");
    ASSERT_EQ(StructureElementSetLength(parent.get(), 0, text("2 - 2").get(), LENGTH_BYTE), RC_SUCCESS);
    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent.get()), RC_SUCCESS);
    ElementPtr child(derived);
    EXPECT_EQ(lengthTextOf(derived), "0B");
    ASSERT_EQ(StructureElementApplyParent(derived), RC_SUCCESS);
    const LENGTH_DATA* own = nullptr;
    ASSERT_EQ(StructureElementQueryEffectiveLengthData(derived, &own, false), RC_SUCCESS);
    // The flag matters as much as the value: a 0 without it would mean that the child has no
    // length of its own.
    EXPECT_TRUE(own->isSet);
    EXPECT_EQ(own->value, 0);
}

TEST(ScriptElement, DefaultsHoldAnEmptyLuaScriptAndChildrenAskTheirParent)
{
    ElementPtr element = newElement(ELEMENT_SCRIPT, "s");
    Script* script = nullptr;
    EXPECT_EQ(StructureElementScriptQueryScript(element.get(), &script), RC_SUCCESS);
    ASSERT_NE(script, nullptr);
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    EXPECT_EQ(ScriptQueryLanguage(script, &language), RC_SUCCESS);
    EXPECT_EQ(language, SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(sourceOf(script), "");

    ElementPtr bare = newElement(ELEMENT_SCRIPT, "t", false);
    EXPECT_EQ(StructureElementScriptQueryScript(bare.get(), &script), RC_SUCCESS);
    EXPECT_EQ(script, nullptr);
    // Preset to the opposite of the expected answer, so the query has to write it. Having no
    // script is not enough to count as inherited; there must be a parent element to take it from.
    bool inherited = true;
    EXPECT_EQ(StructureElementScriptQueryScriptIsInherited(bare.get(), &inherited), RC_SUCCESS);
    EXPECT_FALSE(inherited) << "no parent element";
    ASSERT_EQ(StructureElementSetParent(bare.get(), element.get(), false), RC_SUCCESS);
    EXPECT_EQ(StructureElementScriptQueryScriptIsInherited(bare.get(), &inherited), RC_SUCCESS);
    EXPECT_TRUE(inherited);
    Script* parents = nullptr;
    EXPECT_EQ(StructureElementScriptQueryScript(element.get(), &parents), RC_SUCCESS);
    // The child answers the parent's script object itself, not a copy, so an edit through the
    // child's answer would reach the parent.
    EXPECT_EQ(StructureElementScriptQueryScript(bare.get(), &script), RC_SUCCESS);
    EXPECT_EQ(script, parents);
}

TEST(ScriptElement, SetScriptCopyAndCompare)
{
    ElementPtr element = newElement(ELEMENT_SCRIPT, "s", false);
    ScriptPtr script = newScript("return 4", SCRIPT_TYPE_ELEMENT);
    Events events;
    events.observe(element.get());
    EXPECT_EQ(StructureElementScriptSetScript(element.get(), script.get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementScriptSetScript(element.get(), script.get()), RC_SUCCESS);
    // One pair of events for two calls: the second sets the script already held and is silent.
    EXPECT_EQ(events.take(), Lines({"E+36", "E-36"}));
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, element.get()), RC_SUCCESS);
    ElementPtr copy(made);
    Script* copied = nullptr;
    EXPECT_EQ(StructureElementScriptQueryScript(made, &copied), RC_SUCCESS);
    EXPECT_NE(copied, script.get());
    EXPECT_EQ(StructureElementCompare(made, element.get()), 0);
    // The copied element holds its own script, so this edit makes the two differ. A shared script
    // would have changed on both sides and kept them equal.
    ASSERT_EQ(ScriptSetSource(copied, text("return 5").get()), RC_SUCCESS);
    EXPECT_NE(StructureElementCompare(made, element.get()), 0);
    EXPECT_EQ(StructureElementScriptSetScript(element.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementScriptQueryScript(element.get(), &copied), RC_SUCCESS);
    EXPECT_EQ(copied, nullptr);
}

} // namespace

namespace {

// A referrer keeps the element's memory but not the structure the element stands for. If it kept
// the structure, one holding an element that refers back to it could not be freed, since each
// would wait for the other.
TEST(ElementReferrers, AReferrerOnAStructuresElementKeepsNoStructureAlive)
{
    // Declared outside the block, as it has to outlive the grammar and the structure to report on
    // them. After the block kept may be used as a key for the watch but not as a structure.
    FreeWatch watch;
    Structure* kept = nullptr;
    StructureElement* referrer = nullptr;
    {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get(), "s");
        ASSERT_EQ(GrammarAddNode(grammar.get(), structure.get()), RC_SUCCESS);
        // As an offset relative to the structure holding it refers to that structure's element.
        ASSERT_EQ(StructureElementAddReferrer(&referrer, ownElementOf(structure.get())), RC_SUCCESS);
        kept = structure.get();
        watch.watch(kept);
        watch.watch(referrer);
    }
    // At the end of the block the structure's handle goes first and the grammar second. The
    // grammar holds the structure through GrammarAddNode, so it is the grammar's end that frees
    // it.
    EXPECT_TRUE(watch.freed(kept)) << "the structure went with its grammar";
    EXPECT_FALSE(watch.freed(referrer)) << "the element stays while referred to";
    // The surviving element must have lost its link to the freed structure. Asking for the name
    // would otherwise read freed memory.
    EXPECT_EQ(nameOf(referrer), "<none>") << "it stands for no structure any more";
    EXPECT_EQ(StructureElementRemoveReferrer(referrer), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(referrer));
}

TEST(ElementReferrers, AHandleAndAReferrerOnAStructuresElement)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    StructureElement* own = ownElementOf(structure.get());
    StructureElement* referrer = nullptr;
    ASSERT_EQ(StructureElementAddReferrer(&referrer, own), RC_SUCCESS);
    // A handle besides the referrer keeps the structure; dropping them in either order is sound.
    StructureElement* handle = nullptr;
    ASSERT_EQ(StructureElementCreateReference(&handle, own), RC_SUCCESS);
    // Taken out of its holder so that the use can be dropped by hand on the next line. Left in the
    // holder, it would be dropped a second time at the end of the test.
    Structure* survivor = structure.release();
    EXPECT_EQ(StructureDestroy(survivor, nullptr), RC_SUCCESS);
    EXPECT_EQ(nameOf(survivor), "s") << "held through the element's handle";
    // The referrer goes first and the handle last. In between the handle still keeps the element
    // and its structure, so own is valid for the call after this one, which finds the count of
    // referrers at zero and is refused.
    EXPECT_EQ(StructureElementRemoveReferrer(referrer), RC_SUCCESS);
    EXPECT_EQ(StructureElementRemoveReferrer(own), RC_INVALID_CONTEXT) << "no referrer left to drop";
    EXPECT_EQ(StructureElementDestroy(handle), RC_SUCCESS);
}

} // namespace

namespace {

TEST(ElementKind, NumberTurnedBinaryKeepsItsLengthValueInBytes)
{
    // The conversion takes the number over without converting it: 16 bits are 2 bytes, yet the
    // binary element is 16 bytes long. A length already in bytes comes through as it was.
    struct Case {
        int64_t value;
        LENGTH_UNIT unit;
        const char* expected;
    };
    const Case cases[] = {
        {16, LENGTH_BIT, "16B"}, // the value stays, the unit becomes bytes
        {4, LENGTH_BYTE, "4B"},
    };
    for (const Case& c : cases) {
        ElementPtr element = newElement(ELEMENT_NUMBER, "n");
        ASSERT_EQ(StructureElementNumberSetLength(element.get(), c.value, nullptr, c.unit), RC_SUCCESS);
        ASSERT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
        EXPECT_EQ(lengthTextOf(element.get()), c.expected) << c.value;
        const LENGTH_DATA* length = nullptr;
        EXPECT_EQ(StructureElementQueryEffectiveLengthData(element.get(), &length, false), RC_SUCCESS);
        EXPECT_TRUE(length->isSet);
    }
    // A number without a length of its own gives a binary element without one.
    ElementPtr bare = newElement(ELEMENT_NUMBER, "n", false);
    // Made without defaults, the number has no length set. The conversion must not turn that into
    // a set length of 0.
    ASSERT_EQ(StructureElementSetType(bare.get(), ELEMENT_BINARY), RC_SUCCESS);
    const LENGTH_DATA* length = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(bare.get(), &length, false), RC_SUCCESS);
    EXPECT_FALSE(length->isSet);
}

TEST(ElementKind, ValueExpressionIsANumbersOrAnOffsets)
{
    ElementPtr number = newElement(ELEMENT_NUMBER, "n");
    ASSERT_EQ(StructureElementNumberSetValueExpression(number.get(), text("other + 1").get()), RC_SUCCESS);
    Expression* expression = nullptr;
    // Checked first, so that the null after the change of kind shows the expression was dropped
    // and not that it was never stored.
    EXPECT_EQ(StructureElementQueryValueExpression(number.get(), &expression), RC_SUCCESS);
    EXPECT_NE(expression, nullptr);
    // Changed to binary the number's expression goes with its kind data.
    ASSERT_EQ(StructureElementSetType(number.get(), ELEMENT_BINARY), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryValueExpression(number.get(), &expression), RC_SUCCESS);
    EXPECT_EQ(expression, nullptr);
}

} // namespace

namespace {

// An observer that changes the element's kind when told a change is coming.
STRUCTURE_ELEMENT_TYPE kindToTurnInto = ELEMENT_BINARY;
// Has no context argument to carry the target kind, so it reads kindToTurnInto, which the test
// sets before installing it. It returns success once the kind is changed, so a refusal seen by the
// caller comes from the setter's own check and not from a veto.
RC turnKind(StructureElement* element, bool before, uint32_t change)
{
    // StructureElementSetType announces its own change to this same callback. Leaving that kind of
    // change out stops the callback from calling itself again from inside its own call.
    if (before && change != ELEMENT_CHANGE_TYPE)
        return StructureElementSetType(element, kindToTurnInto);
    return RC_SUCCESS;
}

// Kind data lie in one place for every kind: a setter whose element changed kind under it must not write
// its own kind's fields over another's.
TEST(ElementKind, KindChangedUnderASetterLeavesTheSetterUndone)
{
    ScriptPtr script = newScript("return 1");
    struct Case {
        const char* what;
        STRUCTURE_ELEMENT_TYPE kind;
        STRUCTURE_ELEMENT_TYPE into;
        // A std::function, because the script cases capture the script by reference and such
        // lambdas do not convert to plain function pointers. The script is declared before the
        // table and so outlives it.
        std::function<RC(StructureElement*)> set;
    };
    const Case cases[] = {
        {"custom script", ELEMENT_CUSTOM, ELEMENT_BINARY,
         [&](StructureElement* e) { return StructureElementCustomSetScript(e, script.get()); }},
        {"script element script", ELEMENT_SCRIPT, ELEMENT_STRING,
         [&](StructureElement* e) { return StructureElementScriptSetScript(e, script.get()); }},
        {"number display", ELEMENT_NUMBER, ELEMENT_CUSTOM,
         [](StructureElement* e) { return StructureElementNumberSetDisplay(e, NUMBER_DISPLAY_HEX); }},
        {"number value expression", ELEMENT_NUMBER, ELEMENT_OFFSET,
         [](StructureElement* e) {
             return StructureElementNumberSetValueExpression(e, text("a + 1").get());
         }},
        {"length", ELEMENT_BINARY, ELEMENT_CUSTOM,
         [](StructureElement* e) {
             // Custom elements take a length as well, yet this call is refused like the others:
             // what counts is that the kind is no longer the one the setter started with.
             return StructureElementSetLength(e, 7, text("a * 2").get(), LENGTH_BYTE);
         }},
        {"string encoding", ELEMENT_STRING, ELEMENT_SCRIPT,
         [](StructureElement* e) { return StructureElementStringSetEncoding(e, "UTF-8"); }},
    };
    for (const Case& c : cases) {
        ElementPtr element = newElement(c.kind, "e");
        // Set before the callback is installed, as the callback reads it at the first
        // announcement. For the first case the setter tells of a coming script change, the
        // callback turns the element binary, and the setter then finds a kind that is not custom
        // and gives up.
        kindToTurnInto = c.into;
        ASSERT_EQ(StructureElementSetCallbackData(element.get(), nullptr, nullptr, turnKind), RC_SUCCESS);
        EXPECT_EQ(c.set(element.get()), RC_INVALID_CONTEXT) << c.what;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(StructureElementQueryType(element.get(), &kind), RC_SUCCESS);
        EXPECT_EQ(kind, c.into) << c.what;
        // The new kind's data are as its conversion left them: copying reads them all.
        ASSERT_EQ(StructureElementSetCallbackData(element.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
        // The copy is taken with the observer removed and is owned, so each round also releases
        // the data of both elements. Fields written for the old kind would be read or released
        // there as if they were the new kind's.
        StructureElement* made = nullptr;
        ASSERT_EQ(StructureElementCopy(&made, element.get()), RC_SUCCESS) << c.what;
        ElementPtr copy(made);
    }
}

} // namespace
