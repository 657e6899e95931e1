// Random operation sequences over two grammars, each step checked against the model of
// tests/c/grammar/model/grammar_model_ops.h; at the end every reference is dropped and every record must be
// freed once.
// Below them, the cases those runs came upon, each cut down to the calls that show it.
#include "tests/c/grammar/model/grammar_model_ops.h"

#include "tests/c/grammar_fixture.h"

#include "c/elementstructure.h"
#include "c/trace.h"
#include "c/value.h"

#include <gtest/gtest.h>

namespace {

// Refused operations are traced by the hundred; the lines are not what is tested here.
class SilentTrace {
public:
    SilentTrace()
    {
        const TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        TraceCreate(nullptr, &settings);
    }
    ~SilentTrace() { TraceDestroy(nullptr); }
};

class GrammarModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GrammarModel, RandomOperationsKeepListsLinksCountsAndNotificationsInStep)
{
    SilentTrace silent;
    SeededChooser choose(GetParam());
    grammar_model::Model model(choose);
    const int steps = 3000;
    for (int i = 0; i < steps && model.problem().empty(); i++)
        model.step();
    EXPECT_EQ(model.problem(), "");
    EXPECT_EQ(model.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, GrammarModel, ::testing::Values(1u, 17u, 2024u, 65537u));

} // namespace

// ---- Cases the random runs came upon, each as small as shows it ----

namespace {

using namespace grammar_test;

// A structure element's parent that would make the structures extend each other is refused before the
// element announces anything: an observer told of a change must be told of its end.
TEST(GrammarModelCase, RefusedStructureParentOfAnElementAnnouncesNothing)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr a = newStructure(grammar.get(), "A");
    StructurePtr b = newStructure(grammar.get(), "B");
    ASSERT_EQ(StructureSetParent(b.get(), a.get(), false), RC_SUCCESS);
    StructureElement* ownA = ownElementOf(a.get());
    StructureElement* ownB = ownElementOf(b.get());
    Events events;
    events.observe(ownA, "E");
    events.observe(a.get(), "A");

    EXPECT_EQ(StructureElementSetParent(ownA, ownB, false), RC_INVALID_PARAMETER);
    EXPECT_EQ(events.take(), std::vector<std::string>());
    Structure* parent = nullptr;
    EXPECT_EQ(StructureQueryParent(a.get(), &parent), RC_SUCCESS);
    EXPECT_EQ(parent, nullptr);
    StructureElementSetCallbackData(ownA, nullptr, nullptr, nullptr);
    StructureSetCallbackData(a.get(), nullptr, nullptr, nullptr);
}

// Taking the parent's name as its own leaves a structure listed under the name it bears. Here its entry
// was made under the parent's earlier name, and the parent was renamed since.
TEST(GrammarModelCase, StructureTakingItsParentsNameIsFoundUnderIt)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr parent = newStructure(grammar.get(), "P");
    StructurePtr child = newStructure(grammar.get());
    append(root, ownElementOf(child.get()));
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureSetName(parent.get(), text("Q").get()), RC_SUCCESS);

    EXPECT_EQ(StructureSetName(child.get(), text("Q").get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(child.get()), "Q");
    EXPECT_EQ(elementNamed(root, "Q"), ownElementOf(child.get()));
    EXPECT_EQ(elementNamed(root, "P"), nullptr);
}

// A structure "T" holding an element "x", and a structure without a name of its own extending one that has
// none either: the child bears no name, and is in no entry of a list it is in. A name the parent comes to
// bear reaches the child, and the entry it is listed under.
struct NamelessHeir {
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "T");
    StructurePtr parent = newStructure(grammar.get());
    StructurePtr child = newStructure(grammar.get());
    ElementPtr sibling = newBinary("x");

    NamelessHeir()
    {
        EXPECT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
        append(list.get(), sibling.get());
    }
};

// The ways a nameless structure comes to bear a name: its own, or its new parent's.
struct Naming {
    const char* how;
    RC (*give)(NamelessHeir& c, Structure* named, const char* name);
    bool changes; // a check only tells whether the change would be taken
};

const Naming kNamings[] = {
    {"rename",
     [](NamelessHeir& c, Structure*, const char* name) {
         return StructureSetName(c.parent.get(), text(name).get());
     },
     true},
    {"rename through its element",
     [](NamelessHeir& c, Structure*, const char* name) {
         return StructureElementSetName(ownElementOf(c.parent.get()), text(name).get());
     },
     true},
    {"new parent",
     [](NamelessHeir& c, Structure* named, const char*) {
         return StructureSetParent(c.parent.get(), named, false);
     },
     true},
    {"new parent, re-deriving",
     [](NamelessHeir& c, Structure* named, const char*) {
         return StructureSetParent(c.parent.get(), named, true);
     },
     true},
    {"new parent checked",
     [](NamelessHeir& c, Structure* named, const char*) {
         return StructureCheckParent(c.parent.get(), named);
     },
     false},
};

// A listed heir would bear the parent's new name next to the element that bears it already: the change is
// refused before anything is announced, and nothing changed. A free name is taken, and the heir is found
// under it.
TEST(GrammarModelCase, ParentsNewNameBorneByAnElementBesideItsListedHeirIsRefused)
{
    SilentTrace silent;
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.how);
        NamelessHeir c;
        append(c.list.get(), ownElementOf(c.child.get()));
        StructurePtr clashing = newStructure(c.grammar.get(), "x");
        StructurePtr free = newStructure(c.grammar.get(), "z");
        Events events;
        events.observe(c.grammar.get());

        EXPECT_EQ(naming.give(c, clashing.get(), "x"), RC_INVALID_CONTEXT);
        EXPECT_EQ(events.take(), std::vector<std::string>());
        EXPECT_EQ(nameOf(c.parent.get()), "<none>");
        EXPECT_EQ(nameOf(c.child.get()), "<none>");
        Structure* link = nullptr;
        EXPECT_EQ(StructureQueryParent(c.parent.get(), &link), RC_SUCCESS);
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(elementNamed(c.list.get(), "x"), c.sibling.get());
        EXPECT_EQ(countOf(c.list.get()), 2);

        ASSERT_EQ(naming.give(c, free.get(), "z"), RC_SUCCESS);
        if (!naming.changes)
            continue;
        EXPECT_EQ(nameOf(c.child.get()), "z");
        EXPECT_EQ(elementNamed(c.list.get(), "z"), ownElementOf(c.child.get()));
        EXPECT_EQ(elementNamed(c.list.get(), "x"), c.sibling.get());
    }
}

// Two structures listed in one list would both bear the parent's new name: a second heir, or the parent
// itself. Refused with nothing changed; once the other one is out of the list, the name is taken.
TEST(GrammarModelCase, NameTwoListedStructuresWouldBothBearIsRefused)
{
    SilentTrace silent;
    for (const bool parentListed : {false, true}) {
        SCOPED_TRACE(parentListed ? "the parent listed beside its heir" : "two heirs in one list");
        NamelessHeir c;
        StructurePtr second = newStructure(c.grammar.get());
        ASSERT_EQ(StructureSetParent(second.get(), c.parent.get(), false), RC_SUCCESS);
        append(c.list.get(), ownElementOf(c.child.get()));
        append(c.list.get(), ownElementOf(parentListed ? c.parent.get() : second.get()));
        Events events;
        events.observe(c.grammar.get());

        EXPECT_EQ(StructureSetName(c.parent.get(), text("y").get()), RC_INVALID_CONTEXT);
        EXPECT_EQ(events.take(), std::vector<std::string>());
        EXPECT_EQ(nameOf(c.parent.get()), "<none>");
        EXPECT_EQ(nameOf(c.child.get()), "<none>");
        EXPECT_EQ(elementNamed(c.list.get(), "y"), nullptr);

        ASSERT_EQ(StructureDeleteElementAtIndex(c.list.get(), 2), RC_SUCCESS);
        ASSERT_EQ(StructureSetName(c.parent.get(), text("y").get()), RC_SUCCESS);
        EXPECT_EQ(elementNamed(c.list.get(), "y"), ownElementOf(c.child.get()));
    }
}

// A parent that ends while its heir still links it loses its name: the heir bears none, and leaves the
// entry it was listed under.
TEST(GrammarModelCase, HeirOfAnEndedParentLeavesTheEntryOfItsName)
{
    SilentTrace silent;
    NamelessHeir c;
    append(c.list.get(), ownElementOf(c.child.get()));
    ASSERT_EQ(StructureSetName(c.parent.get(), text("z").get()), RC_SUCCESS);
    ASSERT_EQ(elementNamed(c.list.get(), "z"), ownElementOf(c.child.get()));

    ASSERT_EQ(StructureDestroy(c.parent.release(), nullptr), RC_SUCCESS);
    EXPECT_EQ(nameOf(c.child.get()), "<none>");
    EXPECT_EQ(elementNamed(c.list.get(), "z"), nullptr);
    EXPECT_EQ(countOf(c.list.get()), 2);
}

// A structure only defined in "T" (its element not in the list) may bear a name an element there bears: it
// is in no entry. Linking its element to the element of the structure it already extends changes nothing
// for it, so that name is no reason to refuse, nor to refuse taking the name as its own; a new parent of
// that name is refused.
TEST(GrammarModelCase, ElementParentNamingTheSameStructureParentIsTaken)
{
    SilentTrace silent;
    NamelessHeir c;
    ASSERT_EQ(StructureSetEnclosingStructure(c.child.get(), c.list.get()), RC_SUCCESS);
    ASSERT_EQ(StructureSetName(c.parent.get(), text("x").get()), RC_SUCCESS);
    ASSERT_EQ(nameOf(c.child.get()), "x");

    EXPECT_EQ(StructureElementSetParent(ownElementOf(c.child.get()), ownElementOf(c.parent.get()), false),
              RC_SUCCESS);
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(ownElementOf(c.child.get()), &linked), RC_SUCCESS);
    EXPECT_EQ(linked, ownElementOf(c.parent.get()));
    StructurePtr other = newStructure(c.grammar.get(), "x");
    EXPECT_EQ(StructureSetParent(c.child.get(), other.get(), false), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureSetName(c.child.get(), text("x").get()), RC_SUCCESS);
    EXPECT_EQ(elementNamed(c.list.get(), "x"), c.sibling.get());
}

// A structure listed where its nameless heir is listed under the name both bear takes a unique name, which
// the heir would take along: both would bear it in one list, so the listing is refused. A refused listing
// changes nothing: the structure keeps its name, the heir its entry.
TEST(GrammarModelCase, RefusedListingBesideANamelessHeirChangesNoName)
{
    SilentTrace silent;
    for (const bool insert : {false, true}) {
        SCOPED_TRACE(insert ? "insert" : "append");
        NamelessHeir c;
        append(c.list.get(), ownElementOf(c.child.get()));
        ASSERT_EQ(StructureSetName(c.parent.get(), text("p").get()), RC_SUCCESS);
        ASSERT_EQ(elementNamed(c.list.get(), "p"), ownElementOf(c.child.get()));

        int32_t at = -1;
        const RC rc = insert ? StructureInsertElementAtIndex(c.list.get(), ownElementOf(c.parent.get()), 0)
                             : StructureAppendElement(c.list.get(), ownElementOf(c.parent.get()), &at);
        EXPECT_EQ(rc, RC_INVALID_CONTEXT);
        EXPECT_EQ(nameOf(c.parent.get()), "p");
        EXPECT_EQ(nameOf(c.child.get()), "p");
        EXPECT_EQ(elementNamed(c.list.get(), "p"), ownElementOf(c.child.get()));
        EXPECT_EQ(elementNamed(c.list.get(), "p-1"), nullptr);
        EXPECT_EQ(countOf(c.list.get()), 2);
    }
}

// The new start structure may be held only through the old one's list: it must be taken before the old one
// is let go.
TEST(GrammarModelCase, StartStructureHeldOnlyThroughTheOldStartBecomesTheStart)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    Structure* a = nullptr;
    Structure* b = nullptr;
    ASSERT_EQ(StructureCreate(&a, grammar.get(), "a"), RC_SUCCESS);
    ASSERT_EQ(StructureCreate(&b, grammar.get(), "b"), RC_SUCCESS);
    ASSERT_EQ(GrammarSetStartNode(grammar.get(), a), RC_SUCCESS);
    append(a, ownElementOf(b));
    ASSERT_EQ(StructureDestroy(b, nullptr), RC_SUCCESS); // b lives on in a's list
    ASSERT_EQ(StructureDestroy(a, nullptr), RC_SUCCESS); // a lives on as the start structure

    EXPECT_EQ(GrammarSetStartNode(grammar.get(), b), RC_SUCCESS);
    Structure* start = nullptr;
    EXPECT_EQ(GrammarQueryStartNode(grammar.get(), &start), RC_SUCCESS);
    EXPECT_EQ(start, b);
}

// An element made with an internal reference and no handle stays whole through a change; only the loss of
// references empties it.
TEST(GrammarModelCase, ChangingAnElementHeldOnlyInternallyKeepsItWhole)
{
    SilentTrace silent;
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureElementCreateInternal(&element, ELEMENT_BINARY, text("a").get(), true), RC_SUCCESS);

    EXPECT_EQ(StructureElementSetName(element, text("b").get()), RC_SUCCESS);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(element, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    EXPECT_EQ(nameOf(element), "b");
    EXPECT_EQ(StructureElementReleaseInternalReference(element), RC_SUCCESS);
}

// A listing refused on the way (here the unique name it would take is vetoed) gives back the handle the
// list took without emptying an element that is held only internally.
TEST(GrammarModelCase, RefusedListingOfAnElementHeldOnlyInternallyKeepsItWhole)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "T");
    ElementPtr taken = newBinary("a");
    append(list.get(), taken.get());
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureElementCreateInternal(&element, ELEMENT_BINARY, text("a").get(), true), RC_SUCCESS);
    {
        Events events;
        events.observe(element);
        events.veto("E+18", RC_CANCELED);
        EXPECT_EQ(StructureAppendElement(list.get(), element, nullptr), RC_CANCELED);
    }
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(element, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    EXPECT_EQ(nameOf(element), "a");
    EXPECT_EQ(StructureElementQueryListedIn(element), nullptr);
    EXPECT_EQ(StructureElementSetCallbackData(element, nullptr, nullptr, nullptr), RC_SUCCESS);

    // Listed afterwards, under a free name, the list's handle is an ordinary one.
    ASSERT_EQ(StructureElementSetName(element, text("b").get()), RC_SUCCESS);
    append(list.get(), element);
    EXPECT_EQ(StructureElementReleaseInternalReference(element), RC_SUCCESS);
    EXPECT_EQ(elementNamed(list.get(), "b"), element);
}

// A structure element without a structure lies in the list that holds it, and nowhere once taken out: it
// must not point at a structure that may go before it.
TEST(GrammarModelCase, RemovedStructureElementWithoutStructureLiesNowhere)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "T");
    ElementPtr held = newStructureElement();
    ASSERT_NE(held, nullptr);
    StructureElement* element = held.get();
    append(list.get(), element);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureElementQueryEnclosingStructure(element, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, list.get());

    ASSERT_EQ(StructureDeleteElementAtIndex(list.get(), 0), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryEnclosingStructure(element, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);
}

// When the structure a structure is defined in goes (its list held the structure's element, or it was named
// as the enclosing structure), the structure's element still takes changes: the structure that went has
// nobody left to tell.
TEST(GrammarModelCase, ElementOfAStructureWhoseEnclosingStructureWentTakesChanges)
{
    SilentTrace silent;
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed in it" : "named as its enclosing structure");
        GrammarPtr grammar = newGrammar();
        Structure* outer = nullptr;
        ASSERT_EQ(StructureCreate(&outer, grammar.get(), "t"), RC_SUCCESS);
        StructurePtr inner = newStructure(grammar.get(), "S");
        StructureElement* own = ownElementOf(inner.get());
        if (listed)
            append(outer, own);
        else
            ASSERT_EQ(StructureSetEnclosingStructure(inner.get(), outer), RC_SUCCESS);
        ASSERT_EQ(StructureDestroy(outer, nullptr), RC_SUCCESS);

        EXPECT_EQ(StructureElementSetDescription(own, text("d").get()), RC_SUCCESS);
        bool disabled = false;
        EXPECT_EQ(StructureElementSetDisabled(own, true), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryDisabled(own, &disabled), RC_SUCCESS);
        EXPECT_TRUE(disabled);
    }
}

// ---- Cases the runs with inheritance came upon ----

// A structure "S" with an element of its own, "x", that its parent "P" (a, b, c) does not have.
struct ChildWithAnElementOfItsOwn {
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "P");
    StructurePtr child = newStructure(grammar.get(), "S");
    ElementPtr own = newBinary("x", 1);

    ChildWithAnElementOfItsOwn()
    {
        for (const char* name : {"a", "b", "c"}) {
            ElementPtr element = newBinary(name, 1);
            append(parent.get(), element.get());
        }
        append(child.get(), own.get());
    }

    // The parent's elements of those names are found in the structure, as elements deriving from them.
    void expectTakenOver(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            SCOPED_TRACE(name);
            StructureElement* taken = elementNamed(child.get(), name);
            ASSERT_NE(taken, nullptr);
            StructureElement* from = nullptr;
            EXPECT_EQ(StructureElementQueryParent(taken, &from), RC_SUCCESS);
            EXPECT_EQ(from, elementNamed(parent.get(), name));
        }
        EXPECT_EQ(elementNamed(child.get(), "x"), own.get());
    }
};

// Lining the structure's elements up with the parent's walks all the elements the structure had, also
// those that the insertions before them moved up: here every parent element went in before "x", not just
// the first.
TEST(GrammarModelCase, ParentChangeWithRederiveTakesOverEveryElementOfTheParent)
{
    SilentTrace silent;
    ChildWithAnElementOfItsOwn c;

    ASSERT_EQ(StructureSetParent(c.child.get(), c.parent.get(), true), RC_SUCCESS);
    c.expectTakenOver({"a", "b", "c"});
}

TEST(GrammarModelCase, TakeOverByNameBringsInEveryParentElementBeforeTheName)
{
    SilentTrace silent;
    ChildWithAnElementOfItsOwn c;
    ASSERT_EQ(StructureSetParent(c.child.get(), c.parent.get(), false), RC_SUCCESS);

    StructureElement* answer = nullptr;
    ASSERT_EQ(StructureQueryElementInherited(c.child.get(), text("c").get(), ELEMENT_BINARY, &answer),
              RC_SUCCESS);
    c.expectTakenOver({"a", "b"});
}

// A parent element whose name the structure holds already (here a structure element without a structure,
// which answers the name of the element it derives from) is passed over; the structure's own elements are
// still lined up with the parent's that follow it.
TEST(GrammarModelCase, TakeOverPastAParentElementOfATakenNameLinesUpTheRest)
{
    SilentTrace silent;
    ChildWithAnElementOfItsOwn c;
    ElementPtr sameName = newStructureElement();
    ASSERT_EQ(StructureElementSetParent(sameName.get(), elementNamed(c.parent.get(), "a"), false),
              RC_SUCCESS);
    ASSERT_EQ(StructureInsertElementAtIndex(c.parent.get(), sameName.get(), 1), RC_SUCCESS);
    ASSERT_EQ(nameOf(sameName.get()), "a");

    ASSERT_EQ(StructureSetParent(c.child.get(), c.parent.get(), true), RC_SUCCESS);
    c.expectTakenOver({"a", "b", "c"});
}

// The take-over walks the parent's elements as they were when it began. Here "S" holds its parent's own
// element, which lines up with the parent's first element (a structure of the same name): linking the two
// makes the parent extend that structure and take its element "q1" over, in front of its own, while the
// take-over walks on. "kk" was the parent's all along and must come in.
TEST(GrammarModelCase, TakeOverWalksTheParentsElementsAsTheyWereWhenLinkingChangesThem)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr first = newStructure(grammar.get(), "p");
    ElementPtr taken = newBinary("q1", 1);
    append(first.get(), taken.get());
    StructurePtr parent = newStructure(grammar.get(), "p");
    append(parent.get(), ownElementOf(first.get()));
    ElementPtr own = newBinary("kk", 1);
    append(parent.get(), own.get());
    StructurePtr child = newStructure(grammar.get(), "S");
    append(child.get(), ownElementOf(parent.get()));
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);

    StructureElement* answer = nullptr;
    ASSERT_EQ(StructureQueryElementInherited(child.get(), nullptr, ELEMENT_NONE, &answer), RC_SUCCESS);
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(ownElementOf(parent.get()), &linked), RC_SUCCESS);
    EXPECT_EQ(linked, ownElementOf(first.get()));
    StructureElement* kk = elementNamed(child.get(), "kk");
    ASSERT_NE(kk, nullptr);
    EXPECT_EQ(StructureElementQueryParent(kk, &linked), RC_SUCCESS);
    EXPECT_EQ(linked, own.get());
}

// As above, but linking removes the parent's element the walk is at: "P" re-derives from the structure of
// its first element "a", and its elements equal to those of its old parent "O" (that "a" and "b") go. The
// walk must still bring in what the parent holds after it: "x" was the parent's all along.
TEST(GrammarModelCase, TakeOverGoesOnWhenLinkingRemovesTheParentsElementItIsAt)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr nested = newStructure(grammar.get(), "a");
    StructurePtr old = newStructure(grammar.get(), "O");
    append(old.get(), ownElementOf(nested.get()));
    ElementPtr b = newBinary("b", 1);
    append(old.get(), b.get());
    StructurePtr parent = newStructure(grammar.get(), "a");
    ASSERT_EQ(StructureSetParent(parent.get(), old.get(), true), RC_SUCCESS);
    ElementPtr x = newBinary("x", 1);
    append(parent.get(), x.get());
    ASSERT_EQ(namesIn(parent.get()), (std::vector<std::string>{"a", "b", "x"}));
    StructurePtr child = newStructure(grammar.get(), "S");
    append(child.get(), ownElementOf(parent.get()));

    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), true), RC_SUCCESS);
    for (const std::string& name : namesIn(parent.get())) {
        SCOPED_TRACE(name);
        EXPECT_NE(elementNamed(child.get(), name.c_str()), nullptr);
    }
    EXPECT_EQ(elementNamed(parent.get(), "x"), x.get());
    StructureElement* taken = elementNamed(child.get(), "x");
    ASSERT_NE(taken, nullptr);
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(taken, &linked), RC_SUCCESS);
    EXPECT_EQ(linked, x.get());
}

// Only a structure element holds a structure in its kind data: a binary element whose length is an
// expression must not have its length text taken for a structure when it is copied.
TEST(GrammarModelCase, CopyOfAnElementWithAnExpressionLengthKeepsItsKindAndLength)
{
    SilentTrace silent;
    ElementPtr source = newBinary("a");
    ASSERT_EQ(StructureElementSetLength(source.get(), 0, text("len * 2").get(), LENGTH_BYTE), RC_SUCCESS);

    StructureElement* copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, source.get()), RC_SUCCESS);
    ElementPtr held(copy);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(copy, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    TarnString* lengthText = nullptr;
    EXPECT_EQ(StructureElementQueryLengthData(copy, nullptr, &lengthText, nullptr), RC_SUCCESS);
    EXPECT_EQ(utf8Of(lengthText), "len * 2");
    EXPECT_EQ(StructureElementCompare(source.get(), copy), 0);
}

// Limits count in a comparison where the first element sets them, as the other properties do: an element
// whose limits come from its parent element compares equal to its copy, which has none.
TEST(GrammarModelCase, ElementInheritingItsLimitsComparesEqualToItsCopy)
{
    SilentTrace silent;
    for (const bool minimum : {true, false}) {
        SCOPED_TRACE(minimum ? "minimum" : "maximum");
        ElementPtr parent = newBinary("a", 1);
        ValuePtr limit = newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(limit.get(), 7), RC_SUCCESS);
        // The element takes the caller's reference over.
        const RC set = minimum ? StructureElementSetMinValue(parent.get(), limit.release())
                               : StructureElementSetMaxValue(parent.get(), limit.release());
        ASSERT_EQ(set, RC_SUCCESS);
        StructureElement* derived = nullptr;
        ASSERT_EQ(StructureElementCreateDerived(&derived, parent.get()), RC_SUCCESS);
        ElementPtr heldDerived(derived);
        StructureElement* copy = nullptr;
        ASSERT_EQ(StructureElementCopy(&copy, derived), RC_SUCCESS);
        ElementPtr heldCopy(copy);

        EXPECT_EQ(StructureElementCompare(derived, copy), 0);
    }
}

// Taking the parent's properties over changes none of the element's answers, also where an observer stops
// it halfway: here at the parent's first fixed value, after the element's list was made its own to take
// them. The element must go on answering the parent's values.
TEST(GrammarModelCase, ApplyParentStoppedAtAFixedValueKeepsAnsweringTheParentsValues)
{
    SilentTrace silent;
    ElementPtr parent = newBinary("p", 1);
    ValuePtr value = newValue();
    ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 1), RC_SUCCESS);
    ASSERT_EQ(StructureElementAddFixedValue(parent.get(), value.get()), RC_SUCCESS);
    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent.get()), RC_SUCCESS);
    ElementPtr held(derived);
    Events events;
    events.observe(derived, "E");
    events.veto("E+" + std::to_string(ELEMENT_CHANGE_FIXED_VALUE_ADDED), RC_CANCELED);

    EXPECT_EQ(StructureElementApplyParent(derived), RC_CANCELED);
    int32_t count = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(derived, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    Value* first = nullptr;
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(derived, 0, &first), RC_SUCCESS);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ValueCompare(first, value.get()), 0);
    StructureElementSetCallbackData(derived, nullptr, nullptr, nullptr);
}

// Removing the elements equal to the old parent's may let go of the only holder of the new parent: here
// "S" is set to extend the structure its own derived element stands for, directly or through its own
// element. The change must not go on with a structure, or an element, that ended under it: it either goes
// through, or is refused with nothing changed.
TEST(GrammarModelCase, RederiveKeepsTheNewParentItRemovesTheHolderOf)
{
    SilentTrace silent;
    for (const bool throughElement : {false, true}) {
        SCOPED_TRACE(throughElement ? "through the structure's element" : "directly");
        GrammarPtr grammar = newGrammar();
        StructurePtr inner = newStructure(grammar.get(), "I");
        ElementPtr field = newBinary("v", 1);
        append(inner.get(), field.get());
        StructurePtr outer = newStructure(grammar.get(), "P");
        append(outer.get(), ownElementOf(inner.get()));
        StructurePtr child = newStructure(grammar.get(), "S");
        ASSERT_EQ(StructureSetParent(child.get(), outer.get(), true), RC_SUCCESS);
        ASSERT_EQ(countOf(child.get()), 1);
        StructureElement* holder = elementAt(child.get(), 0);
        Structure* derived = nullptr;
        ASSERT_EQ(StructureElementStructureQueryStructure(holder, &derived), RC_SUCCESS);
        ASSERT_NE(derived, nullptr);

        const RC rc = throughElement ? StructureElementSetParent(ownElementOf(child.get()), holder, true)
                                     : StructureSetParent(child.get(), derived, true);
        Structure* parent = nullptr;
        EXPECT_EQ(StructureQueryParent(child.get(), &parent), RC_SUCCESS);
        if (rc == RC_SUCCESS) {
            // The new parent lives on (the element holding it stays), and what S derives from it answers
            // as the field it stems from.
            EXPECT_EQ(parent, derived);
            EXPECT_FALSE(StructureIsEmptied(parent));
            StructureElement* v = elementNamed(child.get(), "v");
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(lengthTextOf(v), lengthTextOf(field.get()));
        } else {
            EXPECT_EQ(parent, outer.get()) << "refused with " << rc;
            EXPECT_EQ(countOf(child.get()), 1) << "refused with " << rc;
        }
    }
}

// An element that stands for a structure stays whole only while the structure lives: once the structure
// ended with the element's last handle, the element is emptied, also when another element still derives
// from it, and lets go of its own parent element.
TEST(GrammarModelCase, ElementOfAnEndedStructureLetsGoOfItsParentThoughAnotherDerivesFromIt)
{
    SilentTrace silent;
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "L");
    StructurePtr parent = newStructure(grammar.get(), "P");
    StructurePtr child = newStructure(grammar.get(), "C");
    Structure* ended = nullptr;
    ASSERT_EQ(StructureCreate(&ended, grammar.get(), "t"), RC_SUCCESS);
    StructureElement* own = ownElementOf(ended);
    ASSERT_EQ(StructureElementSetParent(own, ownElementOf(parent.get()), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetParent(ownElementOf(child.get()), own, false), RC_SUCCESS);
    append(list.get(), own);
    ASSERT_EQ(StructureDestroy(ended, nullptr), RC_SUCCESS); // it lives on in the list

    ASSERT_EQ(StructureDeleteElementAtIndex(list.get(), 0), RC_SUCCESS);
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(own, &linked), RC_SUCCESS);
    EXPECT_EQ(linked, nullptr);
}

} // namespace
