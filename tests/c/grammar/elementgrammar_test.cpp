// Grammar-reference elements: the file name, UTI and file extension with what each takes from the parent
// element, the setters' announcements and how they let go of the grammar found, copying, comparing and
// changing kinds, and the forwarding of a found grammar's changes to the grammar holding the element, also
// when grammars refer to themselves or to each other.
#include "c/elementgrammar.h"

#include "c/element.h"
#include "c/elementkind.h"
#include "c/structure.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

using Query = RC (*)(StructureElement*, TarnString**);
using Set = RC (*)(StructureElement*, const TarnString*);

struct Field {
    const char* what;
    Query query;
    Set set;
    uint32_t change;
};

const Field kFields[] = {
    {"file name", StructureElementGrammarRefQueryFileName, StructureElementGrammarRefSetFileName, 42},
    {"UTI", StructureElementGrammarRefQueryUTI, StructureElementGrammarRefSetUTI, 40},
    {"file extension", StructureElementGrammarRefQueryFileExtension,
     StructureElementGrammarRefSetFileExtension, 41},
};

ElementPtr newGrammarRef(const char* name)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, ELEMENT_GRAMMAR_REF, text(name).get(), false), RC_SUCCESS);
    return ElementPtr(element);
}

std::string textOf(const Field& field, StructureElement* element)
{
    TarnString* value = reinterpret_cast<TarnString*>(1);
    EXPECT_EQ(field.query(element, &value), RC_SUCCESS);
    return utf8Of(value);
}

RC setText(const Field& field, StructureElement* element, const char* value)
{
    return field.set(element, value != nullptr ? text(value).get() : nullptr);
}

Grammar* grammarOf(StructureElement* element)
{
    Grammar* grammar = reinterpret_cast<Grammar*>(1);
    EXPECT_EQ(StructureElementGrammarRefQueryGrammar(element, &grammar), RC_SUCCESS);
    return grammar;
}

// Makes the element hold a found grammar as mapping does: a use of it, and the forwarder to the holding
// grammar installed on it.
void holdFound(StructureElement* element, Grammar* found, Grammar* holding)
{
    ElementKindData* data = StructureElementQueryKindData(element);
    ASSERT_EQ(GrammarCreateInternalReference(&data->grammarRef.grammar, found), RC_SUCCESS);
    // The callback's context is a use of the holding grammar, as the map operation takes it.
    ASSERT_EQ(GrammarCreateInternalReference(&data->grammarRef.forwardContext, holding), RC_SUCCESS);
    ASSERT_EQ(GrammarAddChangeCallback(found, StructureElementGrammarRefForwardChange, holding), RC_SUCCESS);
}

// A change of the grammar's name, told before and after.
RC rename(Grammar* grammar)
{
    const RC before = GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_NAME, 0);
    if (before != RC_SUCCESS)
        return before;
    return GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_NAME, 0);
}

// ---- Texts ----

TEST(GrammarRefElement, TextsComeFromTheParentGrammarRef)
{
    for (const Field& field : kFields) {
        ElementPtr top = newGrammarRef("top");
        ElementPtr parent = newGrammarRef("parent");
        ElementPtr child = newGrammarRef("child");
        EXPECT_EQ(StructureElementSetParent(parent.get(), top.get(), false), RC_SUCCESS);
        EXPECT_EQ(StructureElementSetParent(child.get(), parent.get(), false), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "<none>") << field.what;

        EXPECT_EQ(setText(field, top.get(), "top.grammar"), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "top.grammar") << field.what;
        EXPECT_EQ(setText(field, parent.get(), "parent.grammar"), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "parent.grammar") << field.what;
        EXPECT_EQ(setText(field, child.get(), "own.grammar"), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "own.grammar") << field.what;
        // None takes the parent's again.
        EXPECT_EQ(setText(field, child.get(), nullptr), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "parent.grammar") << field.what;

        // The chain ends at an element of another kind.
        ElementPtr binary = newBinary("b", 1);
        EXPECT_EQ(StructureElementSetParent(binary.get(), top.get(), false), RC_SUCCESS);
        EXPECT_EQ(StructureElementSetParent(parent.get(), binary.get(), false), RC_SUCCESS);
        EXPECT_EQ(setText(field, parent.get(), nullptr), RC_SUCCESS);
        EXPECT_EQ(textOf(field, child.get()), "<none>") << field.what;
    }
}

// Another kind refuses the setters and answers the getters as no element does.
TEST(GrammarRefElement, TextsStayWithGrammarRefElements)
{
    ElementPtr binary = newBinary("b", 1);
    for (const Field& field : kFields) {
        EXPECT_EQ(setText(field, binary.get(), "x"), RC_INVALID_CONTEXT) << field.what;
        EXPECT_EQ(setText(field, nullptr, "x"), RC_INVALID_PARAMETER) << field.what;
        EXPECT_EQ(textOf(field, binary.get()), "<none>") << field.what;
        EXPECT_EQ(textOf(field, nullptr), "<none>") << field.what;
    }
    EXPECT_EQ(grammarOf(binary.get()), nullptr);
    EXPECT_EQ(grammarOf(nullptr), nullptr);
}

TEST(GrammarRefElement, SettersAnnounceEveryCallThroughStructureAndGrammar)
{
    for (const Field& field : kFields) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        ElementPtr element = newGrammarRef("e");
        append(structure.get(), element.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
        const std::string e = std::to_string(field.change);
        const Lines notified = {grammarEvent(40, true), "S+40", "E+" + e, "E-" + e, "S-40",
                                grammarEvent(40, false)};
        for (const char* value : {"same", "same", static_cast<const char*>(nullptr)}) {
            EXPECT_EQ(setText(field, element.get(), value), RC_SUCCESS);
            EXPECT_EQ(events.take(), notified) << field.what;
        }
        // A veto stores nothing.
        events.veto("E+" + e, RC_INVALID_CONTEXT);
        EXPECT_EQ(setText(field, element.get(), "vetoed"), RC_INVALID_CONTEXT);
        EXPECT_EQ(textOf(field, element.get()), "<none>") << field.what;
    }
}

// ---- The grammar found ----

// Any text set, even the same one, lets go of the grammar found and of its forwarder; a vetoed one keeps
// both.
TEST(GrammarRefElement, SettingATextDropsTheGrammarFound)
{
    for (const Field& field : kFields) {
        FreeWatch watch;
        GrammarPtr holding = newGrammar();
        Grammar* found = nullptr;
        ASSERT_EQ(GrammarCreate(&found, nullptr, true, "found", nullptr), RC_SUCCESS);
        watch.watch(found);
        ElementPtr element = newGrammarRef("e");
        EXPECT_EQ(setText(field, element.get(), "same"), RC_SUCCESS);
        holdFound(element.get(), found, holding.get());
        Events events;
        events.observe(holding.get(), "H");
        events.observe(element.get());

        EXPECT_EQ(rename(found), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines({"H+1/0", "H-1/0"})) << field.what;

        events.veto("E+" + std::to_string(field.change), RC_INVALID_CONTEXT);
        EXPECT_EQ(setText(field, element.get(), "same"), RC_INVALID_CONTEXT);
        EXPECT_EQ(grammarOf(element.get()), found) << field.what;
        events.veto("E+" + std::to_string(field.change), RC_SUCCESS);
        events.take();

        EXPECT_EQ(setText(field, element.get(), "same"), RC_SUCCESS);
        EXPECT_EQ(grammarOf(element.get()), nullptr) << field.what;
        EXPECT_EQ(StructureElementQueryKindData(element.get())->grammarRef.forwardContext, nullptr);
        events.take();
        EXPECT_EQ(rename(found), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines()) << field.what;
        EXPECT_FALSE(watch.freed(found));
        EXPECT_EQ(GrammarDestroy(found, nullptr), RC_SUCCESS);
        EXPECT_TRUE(watch.freed(found)) << field.what;
    }
}

// The element's end lets go of the grammar, and changing its kind does too.
TEST(GrammarRefElement, ReleasingTheElementDropsTheGrammarFound)
{
    for (const bool changeKind : {false, true}) {
        FreeWatch watch;
        GrammarPtr holding = newGrammar();
        Grammar* found = nullptr;
        ASSERT_EQ(GrammarCreate(&found, nullptr, true, "found", nullptr), RC_SUCCESS);
        watch.watch(found);
        ElementPtr element = newGrammarRef("e");
        holdFound(element.get(), found, holding.get());
        Events events;
        events.observe(holding.get(), "H");
        if (changeKind) {
            EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
        } else {
            element.reset();
        }
        EXPECT_EQ(rename(found), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines()) << changeKind;
        EXPECT_EQ(GrammarDestroy(found, nullptr), RC_SUCCESS);
        EXPECT_TRUE(watch.freed(found)) << changeKind;
    }
}

// ---- Copy, compare, kinds ----

TEST(GrammarRefElement, CopyTakesTheTextsNotTheGrammar)
{
    GrammarPtr holding = newGrammar();
    GrammarPtr found = newGrammar();
    ElementPtr source = newGrammarRef("s");
    for (const Field& field : kFields) {
        EXPECT_EQ(setText(field, source.get(), field.what), RC_SUCCESS);
    }
    holdFound(source.get(), found.get(), holding.get());
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, source.get()), RC_SUCCESS);
    ElementPtr copy(made);
    for (const Field& field : kFields) {
        EXPECT_EQ(textOf(field, copy.get()), field.what);
        TarnString* own = nullptr;
        TarnString* theirs = nullptr;
        EXPECT_EQ(field.query(copy.get(), &own), RC_SUCCESS);
        EXPECT_EQ(field.query(source.get(), &theirs), RC_SUCCESS);
        EXPECT_NE(own, theirs) << field.what;
    }
    EXPECT_EQ(grammarOf(copy.get()), nullptr);
    EXPECT_EQ(grammarOf(source.get()), found.get());
    EXPECT_EQ(StructureElementCompare(copy.get(), source.get()), 0);
}

// The first element's own texts against the second's effective ones; what the first does not set is not
// compared. Texts in StringCompare's order: positive when the first sorts first, none first of all.
TEST(GrammarRefElement, CompareLooksAtTheFirstsOwnTexts)
{
    struct Case {
        const char* what;
        const char* a[3];
        const char* b[3];
        const char* bParent[3];
        int expected;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, 0},
        {"only b sets", {}, {"x", "y", "z"}, {}, 0},
        {"same file name", {"f"}, {"f"}, {}, 0},
        {"file name against none", {"f"}, {}, {}, -1},
        {"file name against the inherited one", {"f"}, {}, {"f"}, 0},
        {"file name first", {"a", "z"}, {"b", "a"}, {}, 1},
        {"UTI", {nullptr, "b"}, {nullptr, "a"}, {}, -1},
        {"file extension against the inherited one", {nullptr, nullptr, "a"}, {}, {nullptr, nullptr, "b"}, 1},
    };
    for (const Case& c : cases) {
        ElementPtr a = newGrammarRef("g");
        ElementPtr b = newGrammarRef("g");
        ElementPtr bParent = newGrammarRef("p");
        EXPECT_EQ(StructureElementSetParent(b.get(), bParent.get(), false), RC_SUCCESS);
        for (int i = 0; i < 3; ++i) {
            const std::pair<StructureElement*, const char*> texts[] = {
                {a.get(), c.a[i]}, {b.get(), c.b[i]}, {bParent.get(), c.bParent[i]}};
            for (const auto& set : texts)
                if (set.second != nullptr) {
                    EXPECT_EQ(setText(kFields[i], set.first, set.second), RC_SUCCESS);
                }
        }
        const int result = StructureElementCompare(a.get(), b.get());
        EXPECT_EQ(result < 0 ? -1 : result > 0 ? 1 : 0, c.expected) << c.what;
    }
}

TEST(GrammarRefElement, ChangingKindsStartsEmpty)
{
    ElementPtr element = newBinary("e", 4);
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_GRAMMAR_REF), RC_SUCCESS);
    for (const Field& field : kFields) {
        EXPECT_EQ(textOf(field, element.get()), "<none>");
    }
    EXPECT_EQ(grammarOf(element.get()), nullptr);
    EXPECT_EQ(lengthTextOf(element.get()), "0B");
}

// ---- Forwarding ----

TEST(GrammarRefElement, ChangesOfTheFoundGrammarReachTheHoldingOne)
{
    GrammarPtr a = newGrammar();
    GrammarPtr b = newGrammar();
    Events events;
    events.observe(a.get(), "A");
    events.observe(b.get(), "B");
    ASSERT_EQ(GrammarAddChangeCallback(b.get(), StructureElementGrammarRefForwardChange, a.get()),
              RC_SUCCESS);

    EXPECT_EQ(rename(b.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"B+1/0", "A+1/0", "B-1/0", "A-1/0"}));
    // Kind and scope as the found grammar tells them, less the holding grammar's mask.
    StructurePtr start = newStructure(b.get());
    EXPECT_EQ(GrammarSetChangeScopeMask(a.get(), GRAMMAR_SCOPE_MAPPING), RC_SUCCESS);
    EXPECT_EQ(GrammarSetStartNode(b.get(), start.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(),
              Lines({"B+9/2", "A+9/0", "B+12/2", "A+12/0", "B-12/2", "A-12/0", "B-9/2", "A-9/0"}));
    EXPECT_EQ(GrammarSetChangeScopeMask(a.get(), 0), RC_SUCCESS);

    // The holding grammar's veto is the found grammar's.
    events.veto("A+1/0", RC_INVALID_CONTEXT);
    EXPECT_EQ(rename(b.get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(events.take(), Lines({"B+1/0", "A+1/0"}));
    events.veto("A+1/0", RC_SUCCESS);
    EXPECT_EQ(rename(b.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"B+1/0", "A+1/0", "B-1/0", "A-1/0"}));

    // No holding grammar: nothing to tell.
    ASSERT_EQ(GrammarAddChangeCallback(b.get(), StructureElementGrammarRefForwardChange, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(rename(b.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"B+1/0", "A+1/0", "B-1/0", "A-1/0"}));
}

// Grammars that refer to themselves or to each other tell each grammar's callbacks once before and once
// after a change, whichever grammar it starts in: a notification never comes back to a grammar it is on its
// way from.
TEST(GrammarRefElement, ForwardingReachesEachGrammarOnce)
{
    enum { A, B, C };
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> forwards; // from the found grammar to the holding one
        int changed;
        Lines events;
    };
    const Case cases[] = {
        {"itself", {{A, A}}, A, {"A+1/0", "A-1/0"}},
        {"both ways from A", {{A, B}, {B, A}}, A, {"A+1/0", "B+1/0", "A-1/0", "B-1/0"}},
        {"both ways from B", {{A, B}, {B, A}}, B, {"B+1/0", "A+1/0", "B-1/0", "A-1/0"}},
        {"a chain", {{A, B}, {B, C}}, A, {"A+1/0", "B+1/0", "C+1/0", "A-1/0", "B-1/0", "C-1/0"}},
        {"a ring from B",
         {{A, B}, {B, C}, {C, A}},
         B,
         {"B+1/0", "C+1/0", "A+1/0", "B-1/0", "C-1/0", "A-1/0"}},
        {"a ring and itself",
         {{A, A}, {A, B}, {B, C}, {C, A}, {C, C}},
         C,
         {"C+1/0", "A+1/0", "B+1/0", "C-1/0", "A-1/0", "B-1/0"}},
        // A grammar referring to two that refer to each other hears of the change along each way.
        {"two ways to one",
         {{A, B}, {A, C}, {B, C}},
         A,
         {"A+1/0", "B+1/0", "C+1/0", "C+1/0", "A-1/0", "B-1/0", "C-1/0", "C-1/0"}},
    };
    for (const Case& c : cases) {
        GrammarPtr grammars[] = {newGrammar(), newGrammar(), newGrammar()};
        Events events;
        const char* const labels[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i)
            events.observe(grammars[i].get(), labels[i]);
        for (const auto& forward : c.forwards) {
            ASSERT_EQ(GrammarAddChangeCallback(grammars[forward.first].get(),
                                               StructureElementGrammarRefForwardChange,
                                               grammars[forward.second].get()),
                      RC_SUCCESS);
        }
        EXPECT_EQ(rename(grammars[c.changed].get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), c.events) << c.what;
        // Nothing of the first change stays on the way: the next one goes round the same.
        EXPECT_EQ(rename(grammars[c.changed].get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), c.events) << c.what;
    }
}

// A veto part of the way round leaves nothing on the way either.
TEST(GrammarRefElement, VetoedForwardingLeavesNothingBehind)
{
    GrammarPtr a = newGrammar();
    GrammarPtr b = newGrammar();
    Events events;
    events.observe(a.get(), "A");
    events.observe(b.get(), "B");
    ASSERT_EQ(GrammarAddChangeCallback(a.get(), StructureElementGrammarRefForwardChange, b.get()),
              RC_SUCCESS);
    ASSERT_EQ(GrammarAddChangeCallback(b.get(), StructureElementGrammarRefForwardChange, a.get()),
              RC_SUCCESS);
    events.veto("B+1/0", RC_INVALID_CONTEXT);
    EXPECT_EQ(rename(a.get()), RC_INVALID_CONTEXT);
    EXPECT_EQ(events.take(), Lines({"A+1/0", "B+1/0"}));
    events.veto("B+1/0", RC_SUCCESS);
    EXPECT_EQ(rename(b.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"B+1/0", "A+1/0", "B-1/0", "A-1/0"}));
}

} // namespace

namespace {

// Grammars each referring to the next two: the last one is reached along ever more ways (a Fibonacci number
// of them), so a change at the first would be passed on without end. It is refused after 65536 forwards.
TEST(GrammarRefElement, ForwardingAlongTooManyWaysIsRefused)
{
    constexpr int kGrammars = 40;
    std::vector<GrammarPtr> grammars;
    for (int i = 0; i < kGrammars; ++i)
        grammars.push_back(newGrammar());
    for (int i = 0; i + 1 < kGrammars; ++i) {
        for (int step = 1; step <= 2 && i + step < kGrammars; ++step) {
            ASSERT_EQ(GrammarAddChangeCallback(grammars[i].get(), StructureElementGrammarRefForwardChange,
                                               grammars[i + step].get()),
                      RC_SUCCESS);
        }
    }
    EXPECT_EQ(rename(grammars[0].get()), RC_OUT_OF_RANGE);
    // A change further down, along few ways, still goes through.
    EXPECT_EQ(rename(grammars[kGrammars - 4].get()), RC_SUCCESS);
}

} // namespace
