// How structures guard their lists, names and handles against observers and callers that change things at
// the wrong moment: an observer editing the list in the middle of a removal, changes to an emptied
// structure, names that would clash through inheritance, handles that would hold each other, and failures
// deep inside a release chain.
#include "tests/c/grammar_fixture.h"

#include "c/elementkind.h"
#include "c/elementstructure.h"

#include <algorithm>
#include <functional>

using namespace grammar_test;

namespace {

using Lines = std::vector<std::string>;

// An observer that tries to change the list of the structure it watches before every change.
struct ListEditor {
    // The callback gets no context of its own, so what it needs lives in function statics. They
    // outlast a test, so each test sets them first and clears the target afterwards.
    static Structure*& target()
    {
        static Structure* structure = nullptr;
        return structure;
    }
    // Holds the answer to the latest attempt. Tests preset it to success, so a refusal found there
    // also shows that the observer really ran.
    static RC& result()
    {
        static RC rc = RC_SUCCESS;
        return rc;
    }
    static RC onChange(Structure* structure, bool before, STRUCTURE_CHANGE)
    {
        // An empty list has no element 0 to delete, so the observer stays quiet there, and a test
        // needs at least one element in the list for it to act.
        if (before && structure == target() && countOf(structure) > 0)
            result() = StructureDeleteElementAtIndex(structure, 0);
        // The observer accepts the outer change whatever its own attempt brought, so the tests see
        // that change run to its end.
        return RC_SUCCESS;
    }
};

// An observer that runs an action once, before the first change of the kind it waits for.
struct OnceBefore {
    // The action still to be run; an empty function means that there is none or that it has been
    // run.
    static std::function<void()>& action()
    {
        static std::function<void()> run;
        return run;
    }
    static STRUCTURE_CHANGE& awaited()
    {
        static STRUCTURE_CHANGE change = STRUCTURE_CHANGE_ELEMENTS;
        return change;
    }
    static RC onChange(Structure*, bool before, STRUCTURE_CHANGE change)
    {
        if (before && change == awaited() && action()) {
            // Taken out and cleared before it runs, because the action may itself cause a change
            // of the awaited kind, which would start it again. The explicit null is needed as a
            // moved-from function is in no specified state.
            const std::function<void()> run = std::move(action());
            action() = nullptr;
            run();
        }
        return RC_SUCCESS;
    }
    // Arms the observer for one structure. There is only one slot, so a second call replaces an
    // action that has not run yet.
    static void watch(Structure* structure, STRUCTURE_CHANGE change, std::function<void()> run)
    {
        awaited() = change;
        action() = std::move(run);
        EXPECT_EQ(StructureSetCallbackData(structure, nullptr, nullptr, onChange), RC_SUCCESS);
    }
};

// Makes the unused neighbours that the removal tests place around an element, to see whether they
// are merged when it goes.
ElementPtr unusedBinary(const char* name, int64_t length)
{
    ElementPtr element = newBinary(name, length);
    EXPECT_EQ(StructureElementSetUnused(element.get(), true), RC_SUCCESS);
    return element;
}

int64_t lengthOf(StructureElement* element)
{
    int64_t value = 0;
    EXPECT_EQ(StructureElementQueryLengthData(element, &value, nullptr, nullptr), RC_SUCCESS);
    return value;
}

} // namespace

// Deleting e between two unused elements also merges those, so the removal takes more than one
// step on the list. An observer that deleted element 0 in between would shift the indices under
// it.
TEST(StructureGuard, ObserverCannotEditTheListDuringARemoval)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    append(structure.get(), unusedBinary("p", 2).get());
    append(structure.get(), newBinary("e", 1).get());
    append(structure.get(), unusedBinary("n", 2).get());
    ListEditor::target() = structure.get();
    ListEditor::result() = RC_SUCCESS;
    ASSERT_EQ(StructureSetCallbackData(structure.get(), nullptr, nullptr, ListEditor::onChange), RC_SUCCESS);
    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_SUCCESS);
    // The answer is no longer the preset success, so the attempt was made and turned down.
    EXPECT_EQ(ListEditor::result(), RC_INVALID_CONTEXT);
    // The observer is taken off before the list is inspected, and the static target is cleared so
    // that it does not outlive the structure.
    ASSERT_EQ(StructureSetCallbackData(structure.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    ListEditor::target() = nullptr;
    ASSERT_EQ(namesIn(structure.get()), Lines({"p"}));
    // The first unused element takes over the whole gap: 2 + 1 + 2 = 5.
    EXPECT_EQ(lengthOf(elementAt(structure.get(), 0)), 5);
}

// The same guard for an insertion. Element a is there beforehand because the observer does nothing
// on an empty list.
TEST(StructureGuard, ObserverCannotEditTheListDuringAnInsertion)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    append(structure.get(), newBinary("a", 1).get());
    ListEditor::target() = structure.get();
    ListEditor::result() = RC_SUCCESS;
    ASSERT_EQ(StructureSetCallbackData(structure.get(), nullptr, nullptr, ListEditor::onChange), RC_SUCCESS);
    // Index 1 is the end of a list of one. Had the observer deleted a first, the index would lie
    // beyond the list.
    EXPECT_EQ(StructureInsertElementAtIndex(structure.get(), newBinary("b", 1).get(), 1), RC_SUCCESS);
    EXPECT_EQ(ListEditor::result(), RC_INVALID_CONTEXT);
    ASSERT_EQ(StructureSetCallbackData(structure.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    ListEditor::target() = nullptr;
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
}

TEST(StructureGuard, EmptiedStructureTakesNoMoreChanges)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr child = newStructure(grammar.get(), "child");
    Structure* parent = nullptr;
    {
        // The inner scope ends the parent's handle while the child still links to it; the raw
        // pointer is kept to call the emptied structure afterwards.
        StructurePtr made = newStructure(grammar.get(), "parent");
        parent = made.get();
        ASSERT_EQ(StructureSetParent(child.get(), parent, false), RC_SUCCESS);
    }
    // The parent's last handle went: it is emptied, its memory kept for the child's use.
    ElementPtr element = newBinary("e", 1);
    EXPECT_EQ(StructureAppendElement(parent, element.get(), nullptr), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureSetName(parent, text("again").get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureSetAlignment(parent, 4), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureSetAlignmentElement(parent, element.get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureSetEnclosingStructure(parent, child.get()), RC_INVALID_CONTEXT);
    StructureElement* own = nullptr;
    // Even asking for the own element is refused on an emptied structure, not just the calls that
    // change something.
    EXPECT_EQ(StructureQueryOwnElement(parent, &own), RC_INVALID_CONTEXT);
    // The refused append must not have marked the element as listed, or it would point at an
    // emptied structure.
    EXPECT_EQ(StructureElementQueryListedIn(element.get()), nullptr);
}

// Builds outer, which lists inner, and then tries links that would close a circle of handles, in
// which no structure could ever reach its last release.
TEST(StructureGuard, HandlesThatWouldHoldEachOtherAreRefused)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr outer = newStructure(grammar.get(), "outer");
    StructurePtr inner = newStructure(grammar.get(), "inner");
    append(outer.get(), ownElementOf(inner.get()));
    // The own element stands for the structure that would hold it; the same for a structure it lies in.
    EXPECT_EQ(StructureSetAlignmentElement(outer.get(), ownElementOf(outer.get())), RC_INVALID_PARAMETER);
    // Inner lies in outer, so holding outer's own element from inner would close the circle across
    // two levels.
    EXPECT_EQ(StructureSetRepeatCountElement(inner.get(), ownElementOf(outer.get())), RC_INVALID_PARAMETER);
    // A listed element pointed at the structure that lists it.
    ElementPtr pointer = newStructureElement();
    ASSERT_NE(pointer, nullptr);
    // Points at an unrelated structure at first, so that the element can be listed; only the later
    // calls turn it towards its own surroundings.
    ASSERT_EQ(StructureElementStructureSetStructure(pointer.get(), newStructure(grammar.get(), "x").get()),
              RC_SUCCESS);
    append(inner.get(), pointer.get());
    EXPECT_EQ(StructureElementStructureSetStructure(pointer.get(), outer.get()), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureElementStructureSetStructure(pointer.get(), inner.get()), RC_INVALID_PARAMETER);
    // A structure that lies elsewhere is fine.
    EXPECT_EQ(StructureSetAlignmentElement(inner.get(), ownElementOf(newStructure(grammar.get()).get())),
              RC_SUCCESS);
}

// A structure without a name goes by its parent's, so changing a name or a parent can cause a
// clash in the list that holds it. The holder lists p and c to begin with.
TEST(StructureGuard, InheritedNamesStayUniqueAndIndexed)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr holder = newStructure(grammar.get(), "holder");
    StructurePtr p = newStructure(grammar.get(), "p");
    StructurePtr q = newStructure(grammar.get(), "q");
    append(holder.get(), newBinary("p", 1).get());
    StructurePtr child = newStructure(grammar.get(), "c");
    append(holder.get(), ownElementOf(child.get()));

    // Giving up the own name for a parent's that a sibling bears, or a parent whose name a sibling bears.
    ASSERT_EQ(StructureSetParent(child.get(), p.get(), false), RC_SUCCESS);
    // Without its own name the child would be called p, which the binary element beside it already
    // bears, so the call is refused and the name stays c.
    EXPECT_EQ(StructureSetName(child.get(), nullptr), RC_INVALID_CONTEXT);
    EXPECT_EQ(nameOf(child.get()), "c");

    StructurePtr nameless = newStructure(grammar.get());
    append(holder.get(), ownElementOf(nameless.get()));
    // The same clash from the other side: the name was absent already, and the new parent would
    // bring p.
    EXPECT_EQ(StructureSetParent(nameless.get(), p.get(), false), RC_INVALID_CONTEXT);
    // A parent with a free name lists the nameless structure under it; the name becomes its own, so that
    // another parent leaves it where it is listed.
    ASSERT_EQ(StructureSetParent(nameless.get(), q.get(), false), RC_SUCCESS);
    EXPECT_EQ(elementNamed(holder.get(), "q"), ownElementOf(nameless.get()));
    StructurePtr r = newStructure(grammar.get(), "r");
    // The structure took q as its own name when it was linked, so the parent r brings no new name
    // and the index gains no entry for r.
    ASSERT_EQ(StructureSetParent(nameless.get(), r.get(), false), RC_SUCCESS);
    EXPECT_EQ(nameOf(nameless.get()), "q");
    EXPECT_EQ(elementNamed(holder.get(), "q"), ownElementOf(nameless.get()));
    EXPECT_EQ(elementNamed(holder.get(), "r"), nullptr);
}

// Being listed fixes an inherited name. The child is listed as p, and if the parent's new name
// went through to it, the list's index would no longer match.
TEST(StructureGuard, ListedStructureKeepsItsNameWhenItsParentIsRenamed)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr holder = newStructure(grammar.get(), "holder");
    StructurePtr parent = newStructure(grammar.get(), "p");
    StructurePtr child = newStructure(grammar.get());
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    append(holder.get(), ownElementOf(child.get()));
    ASSERT_EQ(StructureSetName(parent.get(), text("q").get()), RC_SUCCESS);
    // Still p, although the parent is now called q. An unlisted structure does follow such a
    // rename, as the first part of the observer link test shows.
    EXPECT_EQ(nameOf(child.get()), "p");
    EXPECT_EQ(elementNamed(holder.get(), "p"), ownElementOf(child.get()));
    // A sibling of the parent's new name is no clash.
    append(holder.get(), newBinary("q", 1).get());
    EXPECT_EQ(namesIn(holder.get()), Lines({"p", "q"}));
}

// The derived element has no structure of its own and only reads that of its parent element.
// Listing or renaming it must therefore not reach through to s, which stays in the root under its
// name.
TEST(StructureGuard, StructureElementWithoutAStructureOfItsOwnLeavesItsParentsWhereItIs)
{
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr s = newStructure(grammar.get(), "s");
    append(root, ownElementOf(s.get()));
    StructurePtr elsewhere = newStructure(grammar.get(), "x");
    ElementPtr derived = newStructureElement();
    ASSERT_NE(derived, nullptr);
    ASSERT_EQ(StructureElementSetParent(derived.get(), ownElementOf(s.get()), false), RC_SUCCESS);
    EXPECT_EQ(nameOf(derived.get()), "s");
    append(elsewhere.get(), derived.get());
    Structure* enclosing = nullptr;
    ASSERT_EQ(StructureQueryEnclosingStructure(s.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, root);
    EXPECT_EQ(nameOf(s.get()), "s");
    EXPECT_EQ(elementNamed(root, "s"), ownElementOf(s.get()));
    // The element has nothing of its own to carry the name, so the call is refused instead of
    // renaming s.
    EXPECT_EQ(StructureElementSetName(derived.get(), text("t").get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(nameOf(s.get()), "s");
}

// The counterpart to the merging removal: with the same layout but lengths of 0, there is nothing
// to add up, so both unused elements stay.
TEST(StructureGuard, UnsetLengthsAreNotMerged)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    append(structure.get(), unusedBinary("p", 0).get());
    append(structure.get(), newBinary("e", 0).get());
    append(structure.get(), unusedBinary("n", 0).get());
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_SUCCESS);
    EXPECT_EQ(namesIn(structure.get()), Lines({"p", "n"}));
    const LENGTH_DATA* length = nullptr;
    ASSERT_EQ(StructureElementQueryEffectiveLengthData(elementAt(structure.get(), 0), &length, false),
              RC_SUCCESS);
    // The length must still read as unset; a length set to 0 would be a different state.
    EXPECT_FALSE(length->isSet);
}

// A change of parent announces several changes, and one of them is vetoed midway. Those already
// accepted must each be closed by an after, or observers would wait for an end that does not come.
TEST(StructureGuard, EveryAcceptedBeforeOfAParentChangeGetsItsAfter)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "p");
    StructurePtr structure = newStructure(grammar.get(), "s");
    Events events;
    events.observe(structure.get());
    events.veto("S+17", RC_CANCELED);
    EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_CANCELED);
    Structure* linked = nullptr;
    ASSERT_EQ(StructureQueryParent(structure.get(), &linked), RC_SUCCESS);
    EXPECT_EQ(linked, nullptr);
    std::map<std::string, int> open;
    for (const std::string& event : events.take()) {
        // An event such as S+29 has its sign at position 1 and the change number from position 2
        // on, so before and after share the key 29.
        const std::string change = event.substr(2);
        // The vetoed event is left out because it was never accepted and gets no after. Each other
        // before adds one and each after takes one away, so a balanced change ends at 0.
        if (event[1] == '+' && event != "S+17")
            open[change]++;
        else if (event[1] == '-')
            open[change]--;
    }
    for (const auto& entry : open)
        EXPECT_EQ(entry.second, 0) << "change " << entry.first;
    // Makes sure that something else was announced before the veto; with an empty map the loop
    // above would pass without checking anything.
    EXPECT_EQ(open.count("29"), 1u);
}

// What an observer does while a link is announced can make the link wrong: the refusal that follows
// leaves names, links and the index as they were.
TEST(StructureGuard, LinkThatAnObserverMadeWrongIsRefusedWithNothingLeftBehind)
{
    {
        SCOPED_TRACE("a listing refused after the listed structure took its parent's name");
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = newStructure(grammar.get(), "a");
        StructurePtr listed = newStructure(grammar.get());
        ASSERT_EQ(StructureSetParent(listed.get(), parent.get(), false), RC_SUCCESS);
        StructurePtr list = newStructure(grammar.get());
        Structure* outer = list.get();
        Structure* inner = listed.get();
        // Just before the append, the observer places the list inside the structure that is about
        // to be listed in it, so completing the append would make the two enclose each other.
        OnceBefore::watch(list.get(), STRUCTURE_CHANGE_ELEMENTS,
                          [outer, inner] { StructureSetEnclosingStructure(outer, inner); });
        int32_t index = 0;
        EXPECT_NE(StructureAppendElement(list.get(), ownElementOf(listed.get()), &index), RC_SUCCESS);
        // Renaming the parent shows whether the refused listing left its mark: the structure must
        // follow to b, which it would not do if it had kept a as its own name.
        ASSERT_EQ(StructureSetName(parent.get(), text("b").get()), RC_SUCCESS);
        EXPECT_EQ(nameOf(listed.get()), "b");
    }
    {
        SCOPED_TRACE("a parent whose name a sibling listed meanwhile bears");
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = newStructure(grammar.get(), "a");
        StructurePtr list = newStructure(grammar.get(), "list");
        StructurePtr child = newStructure(grammar.get());
        append(list.get(), ownElementOf(child.get()));
        ElementPtr sibling = newBinary("a", 1);
        Structure* target = list.get();
        StructureElement* added = sibling.get();
        // The name a is still free when the call starts. The observer lists a sibling of that name
        // before the parent changes, so the nameless child would now inherit a clash.
        OnceBefore::watch(child.get(), STRUCTURE_CHANGE_PARENT, [target, added] {
            int32_t index = 0;
            EXPECT_EQ(StructureAppendElement(target, added, &index), RC_SUCCESS);
        });
        EXPECT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_INVALID_CONTEXT);
        Structure* linked = nullptr;
        ASSERT_EQ(StructureQueryParent(child.get(), &linked), RC_SUCCESS);
        EXPECT_EQ(linked, nullptr);
        EXPECT_EQ(elementNamed(list.get(), "a"), sibling.get());
        // The sibling stays, as its own append succeeded, and the child is nameless again.
        EXPECT_EQ(namesIn(list.get()), Lines({"<none>", "a"}));
    }
}

namespace {
// Stands in for an observer whose release goes wrong: it reports an error and gives up no handle,
// so the test has to release that handle itself.
RC failingRelease(void*)
{
    return RC_INVALID_CONTEXT;
}
} // namespace

// Uses raw pointers instead of the owning ones because the answer of each StructureDestroy is what
// is being tested.
TEST(StructureGuard, FailureDeepInAReleaseChainIsReturned)
{
    GrammarPtr grammar = newGrammar();
    Structure* inner = nullptr;
    ASSERT_EQ(StructureCreate(&inner, grammar.get(), "inner"), RC_SUCCESS);
    Structure* outer = nullptr;
    ASSERT_EQ(StructureCreate(&outer, grammar.get(), "outer"), RC_SUCCESS);
    // The inner structure lives by the outer's list and by its observer's handle, and the observer's release
    // fails: the outer's last release empties the inner one on the way.
    ASSERT_EQ(StructureAppendElement(outer, ownElementOf(inner), nullptr), RC_SUCCESS);
    Structure* observerHandle = nullptr;
    // A second handle on inner for the observer. Together with the first handle and outer's list,
    // three holders now keep it, and they are let go one after another below.
    ASSERT_EQ(StructureCreateReference(&observerHandle, inner, "observer", nullptr), RC_SUCCESS);
    int observer = 0;
    ASSERT_EQ(StructureSetCallbackData(inner, &observer, failingRelease, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureDestroy(inner, nullptr), RC_SUCCESS);
    FreeWatch watch;
    watch.watch(inner);
    // The release of outer itself is in order; the error comes from inner's observer one level
    // down and has to travel up to this caller.
    EXPECT_EQ(StructureDestroy(outer, nullptr), RC_INVALID_CONTEXT);
    EXPECT_EQ(watch.tagAtFree(inner), "") << "the observer still holds a handle";
    // The last holder goes, so this time the memory is freed, which the watch sees in the tag. The
    // earlier error must not have lost or doubled a handle.
    EXPECT_EQ(StructureDestroy(observerHandle, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(inner), "FRED");
}
