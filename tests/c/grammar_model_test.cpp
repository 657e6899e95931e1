// Random operation sequences over two grammars, each step checked against the model of
// tests/c/grammar_model_ops.h; at the end every reference is dropped and every record must be freed once.
// Below them, the cases those runs came upon, each cut down to the calls that show it.
#include "tests/c/grammar_model_ops.h"

#include "tests/c/grammar_fixture.h"

#include "c/trace.h"

#include <gtest/gtest.h>

#include <random>

namespace {

class SeededChooser : public grammar_model::Chooser {
public:
    explicit SeededChooser(uint32_t seed) : random_(seed) {}
    uint32_t below(uint32_t bound) override
    {
        return bound <= 1 ? 0 : static_cast<uint32_t>(random_() % bound);
    }
    bool exhausted() const override { return false; }

private:
    std::mt19937_64 random_;
};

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

// A structure listed in "T" without a name of its own, whose parent was named since as a sibling is: the
// child bears "x" unlisted, next to the sibling "x".
struct ChildBearingASiblingsName {
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "T");
    StructurePtr parent = newStructure(grammar.get());
    StructurePtr child = newStructure(grammar.get());
    ElementPtr sibling = newBinary("x");

    ChildBearingASiblingsName()
    {
        append(list.get(), ownElementOf(child.get()));
        EXPECT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
        append(list.get(), sibling.get());
        EXPECT_EQ(StructureSetName(parent.get(), text("x").get()), RC_SUCCESS);
    }
};

// Taking the parent's name as its own is refused where a sibling bears it, and the refusal changes nothing:
// the structure goes on bearing whatever name its parent has.
TEST(GrammarModelCase, RefusedTakingOfTheParentsNameChangesNothing)
{
    SilentTrace silent;
    ChildBearingASiblingsName c;

    EXPECT_EQ(StructureSetName(c.child.get(), text("x").get()), RC_INVALID_CONTEXT);
    ASSERT_EQ(StructureSetName(c.parent.get(), text("z").get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(c.child.get()), "z");
    EXPECT_EQ(elementNamed(c.list.get(), "x"), c.sibling.get());
}

// Linking a structure's element to the element of the structure it already extends changes nothing for the
// structure, so a name it bears unlisted is no reason to refuse.
TEST(GrammarModelCase, ElementParentNamingTheSameStructureParentIsTaken)
{
    SilentTrace silent;
    ChildBearingASiblingsName c;

    EXPECT_EQ(StructureElementSetParent(ownElementOf(c.child.get()), ownElementOf(c.parent.get()), false),
              RC_SUCCESS);
    StructureElement* linked = nullptr;
    EXPECT_EQ(StructureElementQueryParent(ownElementOf(c.child.get()), &linked), RC_SUCCESS);
    EXPECT_EQ(linked, ownElementOf(c.parent.get()));
    EXPECT_EQ(elementNamed(c.list.get(), "x"), c.sibling.get());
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

} // namespace
