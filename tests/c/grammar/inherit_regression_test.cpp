// Inheritance where observers, vetoes, release orders, set-aside lists, nested extends and a parent that
// changes during a take-over meet: what a careless take-over, re-derive or copy got wrong.
#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/twgrammar.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

ValuePtr numberValue(int64_t number)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetNumberSigned(value.get(), number), RC_SUCCESS);
    return value;
}

std::string fixedValuesOf(StructureElement* element)
{
    int32_t count = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(element, &count), RC_SUCCESS);
    std::string out;
    for (int32_t i = 0; i < count; i++) {
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, i, &value), RC_SUCCESS);
        int64_t n = 0;
        EXPECT_EQ(ValueQueryNumberSigned(value, &n), RC_SUCCESS);
        out += (out.empty() ? "" : ",") + std::to_string(n);
    }
    return out;
}

// P (a, b, c) where c is a structure element; S's own c is binary. The reader asks for c (kind
// mismatch: none), appends its own c, then asks for the next name: the aligning walk meets c of another
// kind than P's c and is to log "has different type than parent".
TEST(InheritRegression, TakeOverLogsAnElementOfAnotherKindThanItsParents)
{
    log_test::LogMessages messages;
    GrammarPtr grammar = newGrammar();
    ASSERT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
    StructurePtr parent = newStructure(grammar.get(), "p");
    ElementPtr a = newBinary("a", 1);
    ElementPtr b = newBinary("b", 1);
    append(parent.get(), a.get());
    append(parent.get(), b.get());
    StructurePtr nested = newStructure(grammar.get(), "c");
    append(parent.get(), ownElementOf(nested.get()));
    StructurePtr child = newStructure(grammar.get(), "s");
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);

    StructureElement* found = nullptr;
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("c").get(), ELEMENT_BINARY, &found),
              RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(namesIn(child.get()), Lines({"a", "b"}));
    ElementPtr c = newBinary("c", 2);
    append(child.get(), c.get());
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("d").get(), ELEMENT_BINARY, &found),
              RC_SUCCESS);
    EXPECT_EQ(messages.messages(),
              Lines({"STR Element 'c' in structure 's' has different type than parent"}));
}

// The element set its own list aside (inherited again): re-deriving is to leave it answering what it
// answered, the parent's values.
TEST(InheritRegression, ApplyParentKeepsAnswerWhenAnOwnListWasSetAside)
{
    ElementPtr parent = newBinary("e");
    ASSERT_EQ(StructureElementAddFixedValue(parent.get(), numberValue(1).get()), RC_SUCCESS);
    ElementPtr child = newBinary("e");
    ASSERT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureElementAddFixedValue(child.get(), numberValue(9).get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetFixedValuesInherited(child.get(), true), RC_SUCCESS);
    ASSERT_EQ(fixedValuesOf(child.get()), "1");

    ASSERT_EQ(StructureElementApplyParent(child.get()), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(child.get()), "1");
    ASSERT_EQ(StructureElementSetParent(child.get(), nullptr, false), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(child.get()), "1");
}

// P's element e is a structure element without a structure of its own that takes its structure (and
// name "t") from its parent element. Each take-over of S is to leave S as it is.
TEST(InheritRegression, RepeatedTakeOverDoesNotDuplicateAStructureElementThatInheritsItsStructure)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr target = newStructure(grammar.get(), "t");
    StructurePtr parent = newStructure(grammar.get(), "p");
    ElementPtr e = newStructureElement();
    ASSERT_EQ(StructureElementSetParent(e.get(), ownElementOf(target.get()), false), RC_SUCCESS);
    append(parent.get(), e.get());
    EXPECT_EQ(nameOf(e.get()), "t");
    StructurePtr child = newStructure(grammar.get(), "s");
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), true), RC_SUCCESS);
    EXPECT_EQ(namesIn(child.get()), Lines({"t"}));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(StructureQueryElementInherited(child.get(), nullptr, ELEMENT_NONE, nullptr), RC_SUCCESS);
    EXPECT_EQ(namesIn(child.get()), Lines({"t"}));
}

// A listed structure element holding a structure of another place: renaming that structure renames the
// element, but the take-over memo keeps counting it as lined up with the parent's element.
TEST(InheritRegression, TakeOverMemoFollowsARenameOfAHeldStructure)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr y = newStructure(grammar.get(), "y");
    StructurePtr x = newStructure(grammar.get(), "y");
    StructurePtr parent = newStructure(grammar.get(), "p");
    ElementPtr f = newStructureElement();
    ASSERT_EQ(StructureElementStructureSetStructure(f.get(), y.get()), RC_SUCCESS);
    append(parent.get(), f.get());
    StructurePtr child = newStructure(grammar.get(), "s");
    ElementPtr e = newStructureElement();
    ASSERT_EQ(StructureElementStructureSetStructure(e.get(), x.get()), RC_SUCCESS);
    append(child.get(), e.get());
    // Once listed, an element keeps the structure it is listed under.
    EXPECT_EQ(StructureElementStructureSetStructure(e.get(), y.get()), RC_INVALID_CONTEXT);
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), true), RC_SUCCESS);
    EXPECT_EQ(namesIn(child.get()), Lines({"y"}));
    ElementPtr z = newBinary("z", 1);
    append(child.get(), z.get());
    ASSERT_EQ(StructureSetName(x.get(), text("x2").get()), RC_SUCCESS);
    EXPECT_EQ(namesIn(child.get()), Lines({"x2", "z"}));

    // Twin without memo: the full walk.
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("w").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    const Lines withMemo = namesIn(child.get());
    StructureForgetTakeOver(child.get());
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("w").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    const Lines afterForget = namesIn(child.get());
    EXPECT_EQ(withMemo, afterForget) << "memo skipped a step the full walk makes";
}

// A chain of structures each holding the next through a listed structure element (structure set after
// listing, so no enclosing link counts the depth), and a twin chain of parents. Setting the first
// parent with re-derive lines each element up with its parent's, which sets the next parent, and so on.
TEST(InheritRegression, LiningUpHeldStructuresIsBoundedInDepth)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    const int depth = 1500;
    std::vector<StructurePtr> xs, qs;
    std::vector<ElementPtr> elements;
    for (int i = 0; i <= depth; i++) {
        xs.push_back(newStructure(grammar.get(), "n"));
        qs.push_back(newStructure(grammar.get(), "n"));
    }
    // Each holds the next through an element given its structure before it is listed; listing links the
    // nesting, which stops the chain at the depth limit.
    int built = 0;
    for (int i = 0; i < depth; i++, built++) {
        bool listed = true;
        for (auto* chain : {&xs, &qs}) {
            ElementPtr e = newStructureElement();
            ASSERT_EQ(StructureElementStructureSetStructure(e.get(), (*chain)[i + 1].get()), RC_SUCCESS);
            listed = listed && StructureAppendElement((*chain)[i].get(), e.get(), nullptr) == RC_SUCCESS;
            elements.push_back(std::move(e));
        }
        if (!listed)
            break;
    }
    EXPECT_LE(built, int(STRUCTURE_MAX_DEPTH));
    const RC rc = StructureSetParent(xs[0].get(), qs[0].get(), true);
    EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_OUT_OF_RANGE) << rc;
}

} // namespace

namespace {

} // namespace

namespace {
// Three levels of extends with nested structures, derived structure elements, copies and a removed parent
// link, released in every order of six handles.
TEST(InheritRegression, ReleaseOrdersOfDerivedCopiedAndDetachedStructures)
{
    int orders[7] = {0, 1, 2, 3, 4, 5, 6};
    int runs = 0;
    do {
        GrammarPtr grammar = newGrammar();
        std::vector<void*> held(6, nullptr);
        Structure* a = nullptr;
        ASSERT_EQ(StructureCreate(&a, grammar.get(), "t"), RC_SUCCESS);
        ASSERT_EQ(StructureSetName(a, text("a").get()), RC_SUCCESS);
        ASSERT_EQ(GrammarAddNode(grammar.get(), a), RC_SUCCESS);
        {
            ElementPtr a1 = newBinary("a1", 2);
            append(a, a1.get());
            StructurePtr nested = newStructure(grammar.get(), "n");
            ElementPtr x = newBinary("x", 1);
            append(nested.get(), x.get());
            append(a, ownElementOf(nested.get()));
        }
        Structure* b = nullptr;
        ASSERT_EQ(StructureCreate(&b, grammar.get(), "t"), RC_SUCCESS);
        ASSERT_EQ(StructureSetName(b, text("b").get()), RC_SUCCESS);
        ASSERT_EQ(GrammarAddNode(grammar.get(), b), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(b, a, true), RC_SUCCESS);
        Structure* c = nullptr;
        ASSERT_EQ(StructureCreate(&c, grammar.get(), "t"), RC_SUCCESS);
        ASSERT_EQ(StructureSetName(c, text("c").get()), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(c, b, true), RC_SUCCESS);
        ASSERT_EQ(countOf(c), 2);
        Structure* copy = nullptr;
        ASSERT_EQ(StructureCopy(&copy, c, "copy"), RC_SUCCESS);
        StructureElement* elementCopy = nullptr;
        ASSERT_EQ(StructureElementCopy(&elementCopy, elementAt(c, 1)), RC_SUCCESS);
        StructureElement* derived = nullptr;
        ASSERT_EQ(StructureElementCreateDerived(&derived, elementAt(b, 1)), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(b, nullptr, true), RC_SUCCESS);
        EXPECT_EQ(StructureCompare(copy, c), 0);
        held = {a, b, c, copy, elementCopy, derived};
        for (int i : orders) {
            if (i == 6)
                grammar.reset();
            else if (i < 4)
                ASSERT_EQ(StructureDestroy(static_cast<Structure*>(held[i]), nullptr), RC_SUCCESS) << i;
            else
                ASSERT_EQ(StructureElementDestroy(static_cast<StructureElement*>(held[i])), RC_SUCCESS) << i;
        }
        runs++;
    } while (std::next_permutation(orders, orders + 7));
    EXPECT_EQ(runs, 5040);
}
} // namespace

namespace {
struct Meddler {
    int action = 0;
    int calls = 0;
    int every = 1;
    Structure* child = nullptr;
    Structure* parent = nullptr;
    Structure* other = nullptr;
    Structure* dropOnce = nullptr;
};
Meddler meddler;

RC meddle(Structure* structure, bool before, STRUCTURE_CHANGE change)
{
    (void)structure;
    if (change != STRUCTURE_CHANGE_ELEMENTS && change != STRUCTURE_CHANGE_PARENT &&
        change != STRUCTURE_CHANGE_ELEMENT)
        return RC_SUCCESS;
    if (++meddler.calls % meddler.every != 0)
        return RC_SUCCESS;
    int32_t count = 0;
    switch (meddler.action) {
    case 0: // delete the child's first element
        StructureQueryElementCount(meddler.child, &count);
        if (count > 0 && !before)
            StructureDeleteElementAtIndex(meddler.child, 0);
        break;
    case 1: // delete the parent's last element
        StructureQueryElementCount(meddler.parent, &count);
        if (count > 0)
            StructureDeleteElementAtIndex(meddler.parent, count - 1);
        break;
    case 2: // drop the caller's handle on the child
        if (meddler.dropOnce != nullptr) {
            Structure* s = meddler.dropOnce;
            meddler.dropOnce = nullptr;
            StructureDestroy(s, nullptr);
        }
        break;
    case 3: // change the child's parent
        StructureSetParent(meddler.child, meddler.other, meddler.calls % 2 == 0);
        break;
    case 4: { // append to the parent
        ElementPtr e = newBinary("zz", 1);
        StructureAppendElement(meddler.parent, e.get(), nullptr);
        break;
    }
    case 5: // take-over asked for from inside
        StructureQueryElementInherited(meddler.child, nullptr, ELEMENT_NONE, nullptr);
        break;
    }
    return RC_SUCCESS;
}

TEST(InheritRegression, ObserversMeddlingDuringParentChangesAndTakeOvers)
{
    bytes_test::TraceLines trace;
    for (int action = 0; action < 6; action++) {
        for (int every = 1; every < 7; every++) {
            for (int detach = 0; detach < 2; detach++) {
                GrammarPtr grammar = newGrammar();
                StructurePtr parent = newStructure(grammar.get(), "p");
                StructurePtr other = newStructure(grammar.get(), "o");
                for (const char* n : {"a", "b", "c", "d", "e"}) {
                    ElementPtr e = newBinary(n, 1);
                    append(parent.get(), e.get());
                }
                StructurePtr nested = newStructure(grammar.get(), "n");
                ElementPtr x = newBinary("x", 1);
                append(nested.get(), x.get());
                append(parent.get(), ownElementOf(nested.get()));
                for (const char* n : {"b", "q"}) {
                    ElementPtr e = newBinary(n, 1);
                    append(other.get(), e.get());
                }
                Structure* raw = nullptr;
                ASSERT_EQ(StructureCreate(&raw, grammar.get(), "t"), RC_SUCCESS);
                StructureSetName(raw, text("s").get());
                ElementPtr own = newBinary("c", 3);
                append(raw, own.get());
                Structure* extra = nullptr;
                StructureCreateReference(&extra, raw, "t", nullptr);
                meddler = Meddler();
                meddler.action = action;
                meddler.every = every;
                meddler.child = raw;
                meddler.parent = parent.get();
                meddler.other = other.get();
                meddler.dropOnce = extra;
                StructureSetCallbackData(raw, nullptr, nullptr, meddle);
                StructureSetParent(raw, parent.get(), true);
                StructureQueryElementInherited(raw, text("zz").get(), ELEMENT_BINARY, nullptr);
                if (detach)
                    StructureSetParent(raw, nullptr, true);
                else
                    StructureSetParent(raw, other.get(), true);
                Structure* copy = nullptr;
                StructureCopy(&copy, raw, "c");
                if (copy != nullptr) {
                    StructureCompare(copy, raw);
                    StructureDestroy(copy, nullptr);
                }
                StructureSetCallbackData(raw, nullptr, nullptr, nullptr);
                const bool extraLeft = meddler.dropOnce != nullptr;
                meddler = Meddler();
                if (extraLeft)
                    StructureDestroy(extra, nullptr);
                StructureDestroy(raw, nullptr);
            }
        }
    }
}
} // namespace

namespace {
int vetoAt = -1;
int vetoCalls = 0;
RC vetoNth(Grammar*, const GRAMMAR_CHANGE_DATA*, void*)
{
    return ++vetoCalls == vetoAt ? RC_INVALID_CONTEXT : RC_SUCCESS;
}

// Every listed element is in the index under the name it answers, and the index holds no more.
std::string consistency(Structure* structure)
{
    const int32_t count = countOf(structure);
    std::string problems;
    for (int32_t i = 0; i < count; i++) {
        StructureElement* element = elementAt(structure, i);
        TarnString* name = nullptr;
        StructureElementQueryName(element, &name);
        if (name == nullptr)
            continue;
        StructureElement* found = nullptr;
        bool present = false;
        StructureQueryElementByName(structure, name, &found, &present);
        if (found != element)
            problems += "[" + std::to_string(i) + " '" + utf8Of(name) + "' not indexed]";
        Structure* enclosing = nullptr;
        StructureElementQueryEnclosingStructure(element, &enclosing);
        if (enclosing != structure)
            problems += "[" + std::to_string(i) + " enclosing]";
    }
    return problems;
}

TEST(InheritRegression, VetoedStepsLeaveListsIndexesAndCountsInStep)
{
    bytes_test::TraceLines trace;
    for (int op = 0; op < 5; op++) {
        for (int n = 1; n < 400; n++) {
            GrammarPtr grammar = newGrammar();
            StructurePtr parent = newStructure(grammar.get(), "p");
            ASSERT_EQ(GrammarAddNode(grammar.get(), parent.get()), RC_SUCCESS);
            for (const char* name : {"a", "b", "c"}) {
                ElementPtr e = newBinary(name, 1);
                append(parent.get(), e.get());
            }
            StructurePtr nested = newStructure(grammar.get(), "n");
            for (const char* name : {"x", "y"}) {
                ElementPtr e = newBinary(name, 1);
                append(nested.get(), e.get());
            }
            append(parent.get(), ownElementOf(nested.get()));
            StructurePtr child = newStructure(grammar.get(), "s");
            ASSERT_EQ(GrammarAddNode(grammar.get(), child.get()), RC_SUCCESS);
            ElementPtr own = newBinary("b", 4);
            append(child.get(), own.get());
            if (op >= 1) {
                ASSERT_EQ(StructureSetParent(child.get(), parent.get(), op >= 2), RC_SUCCESS);
            }
            vetoCalls = 0;
            vetoAt = n;
            ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), vetoNth, nullptr), RC_SUCCESS);
            RC rc = RC_SUCCESS;
            Structure* copy = nullptr;
            StructureElement* elementCopy = nullptr;
            switch (op) {
            case 0:
                rc = StructureSetParent(child.get(), parent.get(), true);
                break;
            case 1:
                rc = StructureQueryElementInherited(child.get(), nullptr, ELEMENT_BINARY, nullptr);
                break;
            case 2:
                rc = StructureSetParent(child.get(), nullptr, true);
                break;
            case 3:
                rc = StructureCopy(&copy, child.get(), "copy");
                break;
            case 4:
                rc = StructureElementCopy(&elementCopy, ownElementOf(child.get()));
                break;
            }
            ASSERT_EQ(GrammarRemoveChangeCallback(grammar.get(), vetoNth, nullptr), RC_SUCCESS);
            EXPECT_EQ(consistency(child.get()), "") << op << " " << n << " rc " << rc;
            Structure* nestedOfChild = nullptr;
            for (int32_t i = 0; i < countOf(child.get()); i++) {
                StructureElement* e = elementAt(child.get(), i);
                STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
                StructureElementQueryType(e, &kind);
                if (kind == ELEMENT_STRUCTURE)
                    StructureElementStructureQueryStructure(e, &nestedOfChild);
            }
            if (nestedOfChild != nullptr) {
                EXPECT_EQ(consistency(nestedOfChild), "") << op << " " << n << " nested";
            }
            if (copy != nullptr) {
                EXPECT_EQ(consistency(copy), "") << op << " " << n << " copy";
                StructureDestroy(copy, nullptr);
            }
            if (elementCopy != nullptr)
                StructureElementDestroy(elementCopy);
            if (vetoCalls < n)
                break;
        }
    }
}
} // namespace

namespace {
// After a parent change with re-derive every element name of the new parent is to be found in the
// structure.
TEST(InheritRegression, ParentChangeWithRederiveTakesOverEveryNameOfTheParent)
{
    struct Case {
        std::vector<const char*> own;
    };
    const Case cases[] = {{{"x", "c"}}, {{"c", "x"}}, {{"x"}}, {{"d", "a"}}, {{"a", "x", "d"}}};
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = newStructure(grammar.get(), "p");
        for (const char* n : {"a", "b", "c", "d"}) {
            ElementPtr e = newBinary(n, 1);
            append(parent.get(), e.get());
        }
        StructurePtr child = newStructure(grammar.get(), "s");
        for (const char* n : c.own) {
            ElementPtr e = newBinary(n, 2);
            append(child.get(), e.get());
        }
        ASSERT_EQ(StructureSetParent(child.get(), parent.get(), true), RC_SUCCESS);
        std::string missing;
        for (const char* n : {"a", "b", "c", "d"})
            if (elementNamed(child.get(), n) == nullptr)
                missing += n;
        std::string own;
        for (const char* n : c.own)
            own += n;
        std::string names;
        for (const auto& n : namesIn(child.get()))
            names += n + " ";
        EXPECT_EQ(missing, "") << "own " << own << " -> " << names;
    }
}
} // namespace

namespace {
// S holds its own nested structure N, which extends Q independently of S's parent. Removing S's parent
// with re-derive is not to change N's own inheritance.
TEST(InheritRegression, RemovingAParentLeavesAnIndependentNestedExtendsAlone)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr q = newStructure(grammar.get(), "q");
    ElementPtr q1 = newBinary("q1", 1);
    append(q.get(), q1.get());
    StructurePtr p = newStructure(grammar.get(), "p");
    ElementPtr a = newBinary("a", 1);
    append(p.get(), a.get());
    StructurePtr s = newStructure(grammar.get(), "s");
    StructurePtr n = newStructure(grammar.get(), "n");
    ASSERT_EQ(StructureSetParent(n.get(), q.get(), true), RC_SUCCESS);
    append(s.get(), ownElementOf(n.get()));
    ASSERT_EQ(StructureSetParent(s.get(), p.get(), true), RC_SUCCESS);
    ASSERT_EQ(namesIn(s.get()), Lines({"a", "n"}));
    StructureElement* derivedQ1 = elementAt(n.get(), 0);
    StructureElement* link = nullptr;
    ASSERT_EQ(StructureElementQueryParent(derivedQ1, &link), RC_SUCCESS);
    ASSERT_EQ(link, q1.get());

    ASSERT_EQ(StructureSetParent(s.get(), nullptr, true), RC_SUCCESS);
    Structure* nParent = nullptr;
    ASSERT_EQ(StructureQueryParent(n.get(), &nParent), RC_SUCCESS);
    EXPECT_EQ(nParent, q.get());
    ASSERT_EQ(StructureElementQueryParent(derivedQ1, &link), RC_SUCCESS);
    EXPECT_EQ(link, q1.get()) << "n still extends q, but its q1 no longer derives from q's q1";
    bool inherited = false;
    ASSERT_EQ(StructureQueryDefaultEndiannessInherited(n.get(), &inherited), RC_SUCCESS);
    EXPECT_TRUE(inherited) << "q's properties were made n's own";
}
} // namespace

namespace {
Structure* insertInto = nullptr;
RC insertIntoParentOnce(Structure*, bool before, STRUCTURE_CHANGE change)
{
    if (insertInto == nullptr || !before || change != STRUCTURE_CHANGE_ELEMENTS)
        return RC_SUCCESS;
    Structure* parent = insertInto;
    insertInto = nullptr;
    ElementPtr n = newBinary("n", 1);
    EXPECT_EQ(StructureInsertElementAtIndex(parent, n.get(), 0), RC_SUCCESS);
    return RC_SUCCESS;
}

// The parent's list changes during a take-over (an observer inserts "n" at its front): the memo then is
// not to vouch for the old alignment against the new list.
TEST(InheritRegression, TakeOverMemoAfterTheParentChangedDuringTheWalk)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "p");
    for (const char* n : {"a", "b"}) {
        ElementPtr e = newBinary(n, 1);
        append(parent.get(), e.get());
    }
    StructurePtr nested = newStructure(grammar.get(), "c");
    append(parent.get(), ownElementOf(nested.get()));
    for (const char* n : {"d", "e"}) {
        ElementPtr e = newBinary(n, 1);
        append(parent.get(), e.get());
    }
    StructurePtr child = newStructure(grammar.get(), "s");
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
    // The reader: c is asked for as binary (another kind), then its own binary c is appended.
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("c").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    ElementPtr c = newBinary("c", 2);
    append(child.get(), c.get());
    insertInto = parent.get();
    ASSERT_EQ(StructureSetCallbackData(child.get(), nullptr, nullptr, insertIntoParentOnce), RC_SUCCESS);
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("x").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    ASSERT_EQ(StructureSetCallbackData(child.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    ElementPtr x = newBinary("x", 1);
    append(child.get(), x.get());

    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("y").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    const Lines withMemo = namesIn(child.get());
    StructureForgetTakeOver(child.get());
    ASSERT_EQ(StructureQueryElementInherited(child.get(), text("y").get(), ELEMENT_BINARY, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(withMemo, namesIn(child.get())) << "the memo skipped a step the full walk makes";
}

// A structure without a name of its own bears its parent's, transitively, and is listed under it where it
// lies: the entry follows the name as the parent is renamed, gets a name by its own parent change, loses
// it, or ends. Before, the entry stayed under the name of the time it was listed (or none), so the element
// answered a name it could not be found by.
struct NamelessHeirListedInX {
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "X");
    StructurePtr parent = newStructure(grammar.get());
    StructurePtr heir = newStructure(grammar.get());

    NamelessHeirListedInX()
    {
        EXPECT_EQ(StructureSetParent(heir.get(), parent.get(), false), RC_SUCCESS);
        append(list.get(), ownElementOf(heir.get()));
    }

    // The heir bears the name and is found under it, and under no other of the names given.
    void expectListedAs(const char* name, std::initializer_list<const char*> notUnder)
    {
        EXPECT_EQ(nameOf(heir.get()), name != nullptr ? name : "<none>");
        if (name != nullptr) {
            EXPECT_EQ(elementNamed(list.get(), name), ownElementOf(heir.get()));
        }
        for (const char* other : notUnder)
            EXPECT_EQ(elementNamed(list.get(), other), nullptr) << other;
    }
};

TEST(InheritRegression, ANamelessHeirIsListedUnderTheNameItBears)
{
    bytes_test::TraceLines trace;
    {
        SCOPED_TRACE("parent renamed, then nameless again");
        NamelessHeirListedInX c;
        ASSERT_EQ(StructureSetName(c.parent.get(), text("p").get()), RC_SUCCESS);
        c.expectListedAs("p", {});
        ASSERT_EQ(StructureSetName(c.parent.get(), text("q").get()), RC_SUCCESS);
        c.expectListedAs("q", {"p"});
        ASSERT_EQ(StructureSetName(c.parent.get(), nullptr), RC_SUCCESS);
        c.expectListedAs(nullptr, {"p", "q"});
    }
    {
        SCOPED_TRACE("through a parent of the parent, by a parent change");
        NamelessHeirListedInX c;
        StructurePtr named = newStructure(c.grammar.get(), "g");
        ASSERT_EQ(StructureSetParent(c.parent.get(), named.get(), true), RC_SUCCESS);
        c.expectListedAs("g", {});
    }
    {
        SCOPED_TRACE("the parent ends");
        NamelessHeirListedInX c;
        ASSERT_EQ(StructureSetName(c.parent.get(), text("p").get()), RC_SUCCESS);
        c.parent.reset();
        c.expectListedAs(nullptr, {"p"});
    }
}

// A name the heir cannot be listed under refuses the rename or parent change that would give it, and the
// refusal changes nothing: another element bears it there, or a second heir in the same list would.
TEST(InheritRegression, ANameAnHeirCannotBearIsRefused)
{
    bytes_test::TraceLines trace;
    {
        SCOPED_TRACE("another element bears it");
        NamelessHeirListedInX c;
        ElementPtr sibling = newBinary("x", 1);
        append(c.list.get(), sibling.get());
        StructurePtr named = newStructure(c.grammar.get(), "x");
        EXPECT_EQ(StructureSetName(c.parent.get(), text("x").get()), RC_INVALID_CONTEXT);
        EXPECT_EQ(StructureSetParent(c.parent.get(), named.get(), true), RC_INVALID_CONTEXT);
        EXPECT_TRUE(trace.contains("Element of that name exists already in structure"));
        Structure* parentOfParent = nullptr;
        EXPECT_EQ(StructureQueryParent(c.parent.get(), &parentOfParent), RC_SUCCESS);
        EXPECT_EQ(parentOfParent, nullptr);
        EXPECT_EQ(nameOf(c.parent.get()), "<none>");
        c.expectListedAs(nullptr, {});
        EXPECT_EQ(elementNamed(c.list.get(), "x"), sibling.get());
    }
    {
        SCOPED_TRACE("two heirs in one list");
        NamelessHeirListedInX c;
        StructurePtr second = newStructure(c.grammar.get());
        ASSERT_EQ(StructureSetParent(second.get(), c.parent.get(), false), RC_SUCCESS);
        append(c.list.get(), ownElementOf(second.get()));
        EXPECT_EQ(StructureSetName(c.parent.get(), text("p").get()), RC_INVALID_CONTEXT);
        c.expectListedAs(nullptr, {"p"});
        // With a name of its own the second no longer bears the parent's.
        ASSERT_EQ(StructureSetName(second.get(), text("s").get()), RC_SUCCESS);
        ASSERT_EQ(StructureSetName(c.parent.get(), text("p").get()), RC_SUCCESS);
        c.expectListedAs("p", {});
        EXPECT_EQ(elementNamed(c.list.get(), "s"), ownElementOf(second.get()));
    }
}

// Structures each holding two of the next, the last one binary element "v": a small grammar that derives,
// copies and compares into twice as many elements at every level.
struct DoublingChain {
    std::vector<StructurePtr> chain;
    std::vector<ElementPtr> holders;
    ElementPtr leaf = newBinary("v", 1);

    DoublingChain(Grammar* grammar, int levels)
    {
        for (int i = 0; i <= levels; i++)
            chain.push_back(newStructure(grammar));
        for (int i = 0; i < levels; i++) {
            for (int twice = 0; twice < 2; twice++) {
                ElementPtr e = newStructureElement();
                EXPECT_EQ(StructureElementStructureSetStructure(e.get(), chain[i + 1].get()), RC_SUCCESS);
                append(chain[i].get(), e.get());
                holders.push_back(std::move(e));
            }
        }
        append(chain[levels].get(), leaf.get());
    }
};

// Structures each holding two of the next (a small grammar) derive and copy into twice as many elements at
// every level: one derive or copy is refused once it made more elements than any grammar needs, before
// the memory runs out, and what was made goes with the handles.
TEST(InheritRegression, DerivingOrCopyingADoublingChainStopsAtTheLimit)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    const int levels = 24;
    DoublingChain doubling(grammar.get(), levels);
    std::vector<StructurePtr>& chain = doubling.chain;

    StructureElement* made = nullptr;
    EXPECT_EQ(StructureElementCreateDerived(&made, ownElementOf(chain[0].get())), RC_OUT_OF_RANGE);
    EXPECT_TRUE(trace.contains("More than 65536 elements derived or copied at once"));
    Structure* copy = nullptr;
    EXPECT_EQ(StructureCopy(&copy, chain[0].get(), "copy"), RC_OUT_OF_RANGE);
    if (copy != nullptr) {
        EXPECT_EQ(StructureDestroy(copy, nullptr), RC_SUCCESS);
    }

    // A chain short enough derives whole: 2^10 leaves.
    StructureElement* whole = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&whole, ownElementOf(chain[levels - 10].get())), RC_SUCCESS);
    ElementPtr held(whole);
    Structure* derived = nullptr;
    ASSERT_EQ(StructureElementStructureQueryStructure(whole, &derived), RC_SUCCESS);
    int leaves = 0;
    std::vector<Structure*> walk = {derived};
    while (!walk.empty()) {
        Structure* s = walk.back();
        walk.pop_back();
        for (int32_t i = 0; i < countOf(s); i++) {
            Structure* inner = nullptr;
            StructureElementStructureQueryStructure(elementAt(s, i), &inner);
            if (inner != nullptr)
                walk.push_back(inner);
            else
                leaves++;
        }
    }
    EXPECT_EQ(leaves, 1 << 10);
}

// The take-over goes on past the structure's own elements once all are lined up, whatever their names: a
// structure whose last element is nameless took the parent's nameless elements over again with every call.
TEST(InheritRegression, RepeatedTakeOverPastANamelessLastElementAddsNothing)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "p");
    StructurePtr first = newStructure(grammar.get());
    StructurePtr second = newStructure(grammar.get());
    append(parent.get(), ownElementOf(first.get()));
    append(parent.get(), ownElementOf(second.get()));
    StructurePtr child = newStructure(grammar.get(), "s");
    ASSERT_EQ(StructureSetParent(child.get(), parent.get(), true), RC_SUCCESS);
    ASSERT_EQ(countOf(child.get()), 2);
    for (int call = 0; call < 3; call++) {
        StructureElement* answer = nullptr;
        ASSERT_EQ(StructureQueryElementInherited(child.get(), nullptr, ELEMENT_NONE, &answer), RC_SUCCESS);
        EXPECT_EQ(countOf(child.get()), 2) << call;
    }
}

// Lining an element up may re-derive the parent itself, which then holds more elements in front of the
// walk: here S lists P's own element and extends P, whose element stands for Q (a). Linking S's element
// to it makes P extend Q and take "a" over; S must hold "a" too.
TEST(InheritRegression, TakeOverFollowsAParentThatItsLinkingReDerives)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr q = newStructure(grammar.get());
    ElementPtr a = newBinary("a", 1);
    append(q.get(), a.get());
    StructurePtr p = newStructure(grammar.get());
    append(p.get(), ownElementOf(q.get()));
    StructurePtr s = newStructure(grammar.get(), "s");
    append(s.get(), ownElementOf(p.get()));

    ASSERT_EQ(StructureSetParent(s.get(), p.get(), true), RC_SUCCESS);
    Structure* extended = nullptr;
    ASSERT_EQ(StructureQueryParent(p.get(), &extended), RC_SUCCESS);
    ASSERT_EQ(extended, q.get());
    ASSERT_NE(elementNamed(p.get(), "a"), nullptr);
    EXPECT_NE(elementNamed(s.get(), "a"), nullptr);
}

// Comparing two such chains walks every path: one comparison gives up once it compared more structures
// than any grammar holds (answering "differ"), and a structure compared with itself is equal at once.
TEST(InheritRegression, ComparingDoublingChainsStopsAtTheLimit)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    DoublingChain first(grammar.get(), 40);
    DoublingChain second(grammar.get(), 40);
    EXPECT_EQ(StructureCompare(first.chain[0].get(), first.chain[0].get()), 0);
    EXPECT_FALSE(trace.contains("More than 65536 structures compared at once"));
    EXPECT_NE(StructureCompare(first.chain[0].get(), second.chain[0].get()), 0);
    EXPECT_TRUE(trace.contains("More than 65536 structures compared at once"));
    // Short twins compare equal.
    EXPECT_EQ(StructureCompare(first.chain[30].get(), second.chain[30].get()), 0);
}

// A structure listed through an element holding it (not its own element) bears its parent's name for want
// of its own: the entry follows it through its parent changes and the parent's renames.
TEST(InheritRegression, AStructureListedThroughAHolderIsFoundUnderTheNameItBears)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr list = newStructure(grammar.get(), "E");
    StructurePtr held = newStructure(grammar.get());
    StructurePtr p = newStructure(grammar.get(), "p");
    StructurePtr q = newStructure(grammar.get(), "q");
    ElementPtr holder = newStructureElement();
    ASSERT_EQ(StructureElementStructureSetStructure(holder.get(), held.get()), RC_SUCCESS);
    append(list.get(), holder.get());

    ASSERT_EQ(StructureSetParent(held.get(), p.get(), false), RC_SUCCESS);
    EXPECT_EQ(nameOf(holder.get()), "p");
    EXPECT_EQ(elementNamed(list.get(), "p"), holder.get());
    ASSERT_EQ(StructureSetName(p.get(), text("r").get()), RC_SUCCESS);
    EXPECT_EQ(elementNamed(list.get(), "r"), holder.get());
    ASSERT_EQ(StructureSetParent(held.get(), q.get(), true), RC_SUCCESS);
    EXPECT_EQ(elementNamed(list.get(), "r"), nullptr);
    EXPECT_EQ(elementNamed(list.get(), "q"), holder.get());
    // So a second element of that name is told apart.
    ElementPtr twin = newBinary("q", 1);
    append(list.get(), twin.get());
    EXPECT_EQ(nameOf(twin.get()), "q-1");
}

// A take-over by name whose later pass (the parent re-derived on the way) removes the element an earlier
// pass answered: the answer is the last pass's, here none. (Steps of a fuzz input.)
TEST(InheritRegression, TakeOverByNameAnswersFromItsLastPass)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr s0 = newStructure(grammar.get());
    StructurePtr s1 = newStructure(grammar.get());
    append(s1.get(), ownElementOf(s0.get()));
    StructureElement* copied = nullptr;
    ASSERT_EQ(StructureElementCopy(&copied, elementAt(s1.get(), 0)), RC_SUCCESS);
    ElementPtr copy(copied);
    append(s0.get(), copied);
    StructurePtr s3 = newStructure(grammar.get(), "s0");
    StructureElement* madeDerived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&madeDerived, ownElementOf(s0.get())), RC_SUCCESS);
    ElementPtr derived(madeDerived);
    append(s1.get(), madeDerived);
    StructurePtr s5 = newStructure(grammar.get());
    ASSERT_EQ(StructureSetParent(s3.get(), s5.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureApplyParent(s1.get(), true), RC_SUCCESS);
    append(s3.get(), ownElementOf(s5.get()));
    append(s5.get(), ownElementOf(s1.get()));
    ASSERT_EQ(StructureSetParent(s0.get(), s3.get(), true), RC_SUCCESS);
    ElementPtr c = newBinary("c");
    append(s5.get(), c.get());
    ElementPtr d = newBinary("d");
    append(s1.get(), d.get());

    StructureElement* answer = nullptr;
    ASSERT_EQ(StructureQueryElementInherited(s3.get(), text("d").get(), ELEMENT_BINARY, &answer), RC_SUCCESS);
    // The parent's element of that name as the parent is now (the earlier pass's answer went).
    Structure* parent = nullptr;
    ASSERT_EQ(StructureQueryParent(s3.get(), &parent), RC_SUCCESS);
    EXPECT_EQ(answer, elementNamed(parent, "d"));
}

} // namespace

StructureElement* parentOf(StructureElement* element)
{
    StructureElement* parent = nullptr;
    EXPECT_EQ(StructureElementQueryParent(element, &parent), RC_SUCCESS);
    return parent;
}

Structure* structureParentOf(Structure* structure)
{
    Structure* parent = nullptr;
    EXPECT_EQ(StructureQueryParent(structure, &parent), RC_SUCCESS);
    return parent;
}

// How many links lead up from the element until its chain of parents ends; -1 when it does not end
// within far more links than a chain may have (a loop).
int chainLength(StructureElement* element)
{
    for (int links = 0; links < 5 * STRUCTURE_MAX_DEPTH; links++) {
        StructureElement* parent = nullptr;
        if (StructureElementQueryParent(element, &parent) != RC_SUCCESS || parent == nullptr)
            return links;
        element = parent;
    }
    return -1;
}

// A structure element's parent change whose re-derive fails after the structure took its new parent: the
// element keeps the new link as its structure keeps the new parent. Going back to the old link closed a
// loop with a link the re-derive had made against the new one, and every walk up the chain spun. (Steps of
// a fuzz input.)
TEST(InheritRegression, AFailedReDeriveLeavesNoLoopInTheParentChain)
{
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    // p holds a; a holds b; b holds c and an element deriving from a's own element.
    StructurePtr p = newStructure(grammar.get());
    StructurePtr a = newStructure(grammar.get());
    StructurePtr b = newStructure(grammar.get());
    StructurePtr c = newStructure(grammar.get());
    append(a.get(), ownElementOf(b.get()));
    append(p.get(), ownElementOf(a.get()));
    append(b.get(), ownElementOf(c.get()));
    StructureElement* madeDerived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&madeDerived, ownElementOf(a.get())), RC_SUCCESS);
    ElementPtr derived(madeDerived);
    append(b.get(), madeDerived);
    // a extends b (b's own element now derives from c's), then p without re-derive.
    ASSERT_EQ(StructureSetParent(a.get(), b.get(), true), RC_SUCCESS);
    ASSERT_EQ(StructureSetParent(a.get(), p.get(), false), RC_SUCCESS);
    ASSERT_EQ(parentOf(ownElementOf(b.get())), ownElementOf(c.get()));

    // The take-over links b's own element to a's: b extends a, and its re-derive links c's own element to
    // b's before a later link is refused as one that would close a loop.
    StructureElement* answer = nullptr;
    EXPECT_EQ(StructureQueryElementInherited(a.get(), nullptr, ELEMENT_BINARY, &answer),
              RC_INVALID_PARAMETER);

    EXPECT_EQ(structureParentOf(b.get()), a.get());
    EXPECT_EQ(parentOf(ownElementOf(b.get())), ownElementOf(a.get()));
    EXPECT_EQ(structureParentOf(c.get()), b.get());
    EXPECT_EQ(parentOf(ownElementOf(c.get())), ownElementOf(b.get()));
    const std::vector<std::pair<Structure*, int>> chains = {
        {p.get(), 0}, {a.get(), 0}, {b.get(), 1}, {c.get(), 2}};
    for (const auto& chain : chains)
        EXPECT_EQ(chainLength(ownElementOf(chain.first)), chain.second);
}
