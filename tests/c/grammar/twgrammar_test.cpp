// The grammar record: what a new grammar holds, ids, its string factory and log, its change callbacks with
// suspension and the scope mask, the start structure, and how long the record lives.
#include "c/twgrammar.h"

#include "c/element.h"
#include "c/log.h"
#include "c/strfactory.h"
#include "c/structure.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// Turning a colour into text lets one EXPECT_EQ compare all three components and print them when
// they differ. A null colour becomes "none", so a missing colour fails the comparison instead of
// being read.
std::string colourFigures(const RGBCOLOR* colour)
{
    if (colour == nullptr)
        return "none";
    return std::to_string(colour->red) + " " + std::to_string(colour->green) + " " +
           std::to_string(colour->blue);
}

// Checks the state other tests build on: a root structure with id 1 and no elements, its filler,
// no start structure, no manager, and change callbacks switched on.
TEST(Grammar, NewGrammarHoldsRootNodeWithAlignmentFiller)
{
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    ASSERT_NE(root, nullptr);

    uint32_t id = 0;
    EXPECT_EQ(StructureQueryId(root, &id), RC_SUCCESS);
    EXPECT_EQ(id, 1u);
    bool isRoot = false;
    EXPECT_EQ(StructureQueryRoot(root, &isRoot), RC_SUCCESS);
    EXPECT_TRUE(isRoot);
    EXPECT_EQ(nameOf(root), "Root node");
    // The filler does not count as an element of the root: the root has one, yet its count is 0.
    EXPECT_EQ(countOf(root), 0);
    Grammar* owner = nullptr;
    EXPECT_EQ(StructureQueryGrammar(root, &owner), RC_SUCCESS);
    EXPECT_EQ(owner, grammar.get());

    const RGBCOLOR* stroke = nullptr;
    const RGBCOLOR* fill = nullptr;
    EXPECT_EQ(StructureQueryStrokeColor(root, &stroke), RC_SUCCESS);
    EXPECT_EQ(StructureQueryFillColor(root, &fill), RC_SUCCESS);
    const RGBCOLOR black = {0, 0, 0};
    // White is 1 in each component, not 255.
    const RGBCOLOR white = {1, 1, 1};
    EXPECT_EQ(colourFigures(stroke), colourFigures(&black));
    EXPECT_EQ(colourFigures(fill), colourFigures(&white));

    // The filler is kept whole by the root: its name and its "remaining" length are still there.
    StructureElement* filler = nullptr;
    EXPECT_EQ(StructureQueryAlignmentElement(root, &filler), RC_SUCCESS);
    ASSERT_NE(filler, nullptr);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(filler, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    EXPECT_EQ(nameOf(filler), "Alignment");
    // The length and the unit start with values other than the expected -1 and LENGTH_BYTE, so a
    // query that wrote nothing would be noticed.
    int64_t length = 0;
    TarnString* lengthText = nullptr;
    LENGTH_UNIT unit = LENGTH_BIT;
    EXPECT_EQ(StructureElementQueryLengthData(filler, &length, &lengthText, &unit), RC_SUCCESS);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(lengthText, nullptr);
    EXPECT_EQ(unit, LENGTH_BYTE);

    // Starts at the root so that the null below must come from the query: a new grammar has a root
    // but no start structure.
    Structure* start = root;
    EXPECT_EQ(GrammarQueryStartNode(grammar.get(), &start), RC_SUCCESS);
    EXPECT_EQ(start, nullptr);
    // Any address that is not null will do here. It is not read through, and serves to show that
    // the query overwrites it with null.
    GrammarManager* manager = reinterpret_cast<GrammarManager*>(&id);
    EXPECT_EQ(GrammarQueryGrammarManager(grammar.get(), &manager), RC_SUCCESS);
    EXPECT_EQ(manager, nullptr);
    bool enabled = false;
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
    EXPECT_TRUE(enabled);
}

TEST(Grammar, MissingArgumentsAreRefused)
{
    GrammarPtr grammar = newGrammar();
    Grammar* out = nullptr;
    Structure* structure = nullptr;
    uint32_t id = 0;
    // Pairs the result of a call with its description, so that a failure names the call and the
    // others are still checked.
    struct Case {
        const char* call;
        RC rc;
    };
    // The calls run while this array is being filled, in the order written. The loop below merely
    // compares the results.
    const Case cases[] = {
        {"GrammarCreate without out", GrammarCreate(nullptr, nullptr, true, "test", nullptr)},
        {"GrammarCreateReference", GrammarCreateReference(&out, nullptr, "test", nullptr)},
        {"GrammarDestroy", GrammarDestroy(nullptr, nullptr)},
        {"GrammarCreateInternalReference", GrammarCreateInternalReference(&out, nullptr)},
        {"GrammarDestroyInternalReference", GrammarDestroyInternalReference(nullptr)},
        {"GrammarCreateNodeId", GrammarCreateNodeId(nullptr, &id)},
        {"GrammarCreateNodeId without out", GrammarCreateNodeId(grammar.get(), nullptr)},
        {"GrammarQueryRootNode", GrammarQueryRootNode(nullptr, &structure)},
        {"GrammarQueryStartNode", GrammarQueryStartNode(nullptr, &structure)},
        {"GrammarSetStartNode", GrammarSetStartNode(nullptr, nullptr)},
        {"GrammarAddChangeCallback", GrammarAddChangeCallback(nullptr, Events::onGrammar, nullptr)},
        {"GrammarAddChangeCallback without callback",
         GrammarAddChangeCallback(grammar.get(), nullptr, nullptr)},
        {"GrammarDisableChangeCallback", GrammarDisableChangeCallback(nullptr)},
        {"GrammarEnableChangeCallback", GrammarEnableChangeCallback(nullptr, true)},
        {"GrammarNotifyWillChange", GrammarNotifyWillChange(nullptr, GRAMMAR_CHANGE_PROPERTY, 2)},
        {"GrammarNotifyChanged", GrammarNotifyChanged(nullptr, GRAMMAR_CHANGE_PROPERTY, 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, RC_INVALID_PARAMETER) << c.call;
    // The refused calls that take this out parameter must not leave a handle in it.
    EXPECT_EQ(out, nullptr);
}

TEST(Grammar, IdsCountUpFromTheRootsOne)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr first = newStructure(grammar.get(), "first");
    uint32_t id = 0;
    EXPECT_EQ(StructureQueryId(first.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 2u);

    // An id drawn by hand is used up even though nothing bears it: the next structure gets 4, not
    // 3.
    EXPECT_EQ(GrammarCreateNodeId(grammar.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 3u);
    StructurePtr second = newStructure(grammar.get(), "second");
    EXPECT_EQ(StructureQueryId(second.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 4u);

    // An element draws its id from the same counter when a structure takes it in.
    ElementPtr element = newBinary("e", 1);
    // Until a structure takes it in, the element has no id, which reads as 0.
    EXPECT_EQ(StructureElementQueryId(element.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 0u);
    append(first.get(), element.get());
    EXPECT_EQ(StructureElementQueryId(element.get(), &id), RC_SUCCESS);
    // The ids so far are 1 for the root, 2 for first, 3 drawn by hand and 4 for second, so the
    // element gets 5.
    EXPECT_EQ(id, 5u);

    // Each grammar counts on its own.
    GrammarPtr other = newGrammar();
    EXPECT_EQ(GrammarCreateNodeId(other.get(), &id), RC_SUCCESS);
    // The other grammar's own root took 1, so its first drawn id is 2, whatever the first grammar
    // has used.
    EXPECT_EQ(id, 2u);
}

TEST(Grammar, StringFactoryLocksUnlessSingleThreaded)
{
    for (const bool singleThreaded : {true, false}) {
        GrammarPtr grammar = newGrammar(singleThreaded);
        StringFactory* factory = nullptr;
        EXPECT_EQ(GrammarQueryStringFactory(grammar.get(), &factory), RC_SUCCESS);
        ASSERT_NE(factory, nullptr);
        // Starts as the opposite of what is expected: for a single-threaded grammar it begins as
        // true and must become false. A query that leaves it alone therefore fails the check.
        bool threadSafe = singleThreaded;
        bool pooling = false;
        EXPECT_EQ(StringFactoryQueryThreadSafe(factory, &threadSafe), RC_SUCCESS);
        EXPECT_EQ(StringFactoryQueryPooling(factory, &pooling), RC_SUCCESS);
        EXPECT_EQ(threadSafe, !singleThreaded) << singleThreaded;
        // Pooling is on in both cases; the threading flag decides just about the locking.
        EXPECT_TRUE(pooling) << singleThreaded;
    }
}

TEST(Grammar, LogSourceWritesToTheLogSet)
{
    GrammarPtr grammar = newGrammar();
    // Made after the grammar so that the grammar's reference is the log's last one.
    log_test::LogMessages messages;
    LogSrc* source = nullptr;
    // The source is fetched before a log is set. The message sent through it later must still
    // arrive, so the source follows the grammar's log and does not keep the one it had when
    // fetched.
    EXPECT_EQ(GrammarQueryLogSrc(grammar.get(), &source), RC_SUCCESS);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
    // The log receives the prefix and the formatted text, "TST" and "message 5", as one line,
    // while the number 7 is kept apart from it.
    EXPECT_EQ(LogSrcMessage(source, 0, nullptr, "TST", 7, SEVERITY_ERROR, "message %d", 5), RC_SUCCESS);
    EXPECT_EQ(messages.messages(), Lines({"TST message 5"}));
    EXPECT_EQ(messages.numbers(), std::vector<int32_t>({7}));
    // Setting the log that is already set is allowed and succeeds.
    EXPECT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
    EXPECT_EQ(GrammarSetLog(nullptr, messages.log()), RC_INVALID_PARAMETER);
}

TEST(Grammar, CallbacksRunInOrderAddedAndAreRemovedOnePairAtATime)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    // The addresses of these variables serve as contexts and their values are not used. Events
    // finds the label for a line by the address it was called with.
    int a = 0;
    int b = 0;
    int absent = 0;
    events.name(&a, "A");
    events.name(&b, "B");
    ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Events::onGrammar, &a), RC_SUCCESS);
    ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Events::onGrammar, &b), RC_SUCCESS);
    // The same function with the same context may be added twice. It is then two entries, each
    // called on its own.
    ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Events::onGrammar, &a), RC_SUCCESS);

    EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_COLOR, 4), RC_SUCCESS);
    // The context comes out as the label and the kind and scope as numbers: a change of kind 12
    // with scope 2 announced to A reads "A+12/2". Both walks go through A, B, A.
    EXPECT_EQ(events.take(), Lines({"A+12/2", "B+12/2", "A+12/2", "A-13/4", "B-13/4", "A-13/4"}));

    // Removing a pair that was not added succeeds and changes nothing.
    EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Events::onGrammar, &absent), RC_SUCCESS);
    EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Events::onGrammar, &a), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), GRAMMAR_CHANGE_TEXT, 1), RC_SUCCESS);
    // One removal takes out one entry, the earliest. From A, B, A that leaves B, A; taking out the
    // last would have left A, B.
    EXPECT_EQ(events.take(), Lines({"B+11/1", "A+11/1"}));

    EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Events::onGrammar, &a), RC_SUCCESS);
    EXPECT_EQ(GrammarRemoveChangeCallback(grammar.get(), Events::onGrammar, &b), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), GRAMMAR_CHANGE_TEXT, 1), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
}

TEST(Grammar, FailingCallbackStopsTheWalk)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    int a = 0;
    int b = 0;
    events.name(&a, "A");
    events.name(&b, "B");
    ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Events::onGrammar, &a), RC_SUCCESS);
    ASSERT_EQ(GrammarAddChangeCallback(grammar.get(), Events::onGrammar, &b), RC_SUCCESS);
    // Both answers are given by A, which comes first. B would record a line if it were called, so
    // its absence shows that the walk stopped at A.
    events.veto("A+12/2", RC_CANCELED);
    events.veto("A-12/2", RC_INVALID_CONTEXT);
    // Each notification returns the code of the callback that failed, before the change as well as
    // after it.
    EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_CANCELED);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_INVALID_CONTEXT);
    EXPECT_EQ(events.take(), Lines({"A+12/2", "A-12/2"}));
}

TEST(Grammar, SuspendedChangesFireOnceAsTheLastKindWithAllScopes)
{
    // Gathers trace output, needed further down for the one message expected when the callbacks
    // are enabled too often.
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    bool enabled = true;

    // Suspension is counted: two calls to disable need two calls to enable before anything is
    // sent.
    EXPECT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
    EXPECT_FALSE(enabled);
    // Kind and scope of three changes. Scopes 2, 4 and 1 share no bits, so each can be recognised
    // in the combined value.
    const std::pair<uint32_t, uint32_t> changes[] = {{12, 2}, {13, 4}, {11, 1}};
    for (const auto& change : changes) {
        EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), change.first, change.second), RC_SUCCESS);
        EXPECT_EQ(GrammarNotifyChanged(grammar.get(), change.first, change.second), RC_SUCCESS);
    }
    // One suspension is still open, so nothing is fired although firing was asked for, and the
    // callbacks remain disabled.
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
    EXPECT_FALSE(enabled);

    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_SUCCESS);
    // Six notifications come down to one pair. The kind is the last one reported, 11, and the
    // scope joins all of them: 2 | 4 | 1 = 7.
    EXPECT_EQ(events.take(), Lines({"G+11/7", "G-11/7"}));
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
    EXPECT_TRUE(enabled);

    // Forgets earlier output, so that the message found below must come from the next call.
    trace.clear();
    // One call too many is reported in the trace but still returns success. It leaves the
    // callbacks enabled and does not fire the earlier change a second time.
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_SUCCESS);
    EXPECT_TRUE(trace.contains("Change callback more often enabled than disabled"));
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
    EXPECT_TRUE(enabled);

    // Without fire the pending change is dropped, and the next stretch starts empty.
    EXPECT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_ELEMENTS, 2), RC_SUCCESS);
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), false), RC_SUCCESS);
    // A second suspension with no change in it. If the dropped change were still pending, enabling
    // with fire would send it now.
    EXPECT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
}

TEST(Grammar, FailingFiredChangeIsReturned)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    // The veto is set on the before line, although just the after notification is given while
    // suspended. Firing announces both sides whichever of them was reported.
    events.veto("G+12/2", RC_CANCELED);
    EXPECT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_SUCCESS);
    // Enabling returns what the callback answered. The after line is not sent once the before line
    // has failed.
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_CANCELED);
    EXPECT_EQ(events.take(), Lines({"G+12/2"}));
}

TEST(Grammar, ScopeMaskTakesBitsOutOfEveryNotification)
{
    GrammarPtr grammar = newGrammar();
    Events events;
    events.observe(grammar.get());
    // The results below show which bit this takes out: scope 2 becomes 0, 3 becomes 1, and 4 stays
    // 4.
    EXPECT_EQ(GrammarSetChangeScopeMask(grammar.get(), GRAMMAR_SCOPE_MAPPING), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyWillChange(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_ELEMENTS, 3), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_COLOR, 4), RC_SUCCESS);
    // The mask is replaced, not added to, so 0 lets all scopes through again.
    EXPECT_EQ(GrammarSetChangeScopeMask(grammar.get(), 0), RC_SUCCESS);
    EXPECT_EQ(GrammarNotifyChanged(grammar.get(), GRAMMAR_CHANGE_PROPERTY, 2), RC_SUCCESS);
    // A change whose scope is masked down to 0 is still announced. The mask alters the scope and
    // does not hold notifications back.
    EXPECT_EQ(events.take(), Lines({"G+12/0", "G-14/1", "G-13/4", "G-12/2"}));
}

TEST(Grammar, StartStructureIsToldWhenItComesAndGoes)
{
    // Declared first so that it is destroyed last and still watches while the grammar and the
    // structures go.
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr first = newStructure(grammar.get(), "first");
    StructurePtr second = newStructure(grammar.get(), "second");
    Events events;
    events.observe(grammar.get());
    events.observe(first.get(), "F");
    events.observe(second.get(), "T");

    EXPECT_EQ(GrammarSetStartNode(grammar.get(), first.get()), RC_SUCCESS);
    // The announcements are nested: the grammar's start change, 9, encloses the property change,
    // 12, which encloses the structure's own change, 36. Lines from the structure carry no scope.
    EXPECT_EQ(events.take(), Lines({"G+9/2", "G+12/2", "F+36", "F-36", "G-12/2", "G-9/2"}));
    Structure* start = nullptr;
    EXPECT_EQ(GrammarQueryStartNode(grammar.get(), &start), RC_SUCCESS);
    EXPECT_EQ(start, first.get());
    bool isStart = false;
    EXPECT_EQ(StructureQueryIsStartStructure(first.get(), &isStart), RC_SUCCESS);
    EXPECT_TRUE(isStart);

    // Setting the structure that is already the start is silent, for the grammar and for the
    // structure.
    EXPECT_EQ(GrammarSetStartNode(grammar.get(), first.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());

    EXPECT_EQ(GrammarSetStartNode(grammar.get(), second.get()), RC_SUCCESS);
    // The old start is told first that it no longer is one, then the new one that it is. A single
    // pair of kind 9 encloses both.
    EXPECT_EQ(events.take(), Lines({"G+9/2", "G+12/2", "F+36", "F-36", "G-12/2", "G+12/2", "T+36", "T-36",
                                    "G-12/2", "G-9/2"}));
    EXPECT_EQ(StructureQueryIsStartStructure(first.get(), &isStart), RC_SUCCESS);
    EXPECT_FALSE(isStart);

    // The grammar holds its start structure: the memory stays after the caller's last handle.
    Structure* held = second.release();
    watch.watch(held);
    EXPECT_EQ(StructureDestroy(held, nullptr), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(held));
    // Reading the tag from the memory shows that the structure is still whole, not just that its
    // block has not been freed.
    EXPECT_EQ(FreeWatch::tagOf(held), "STRU");
    // Clearing the start gives up the last reference, and the structure is freed within this call.
    // Its tag has been changed to "FRED" by then.
    EXPECT_EQ(GrammarSetStartNode(grammar.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(held), "FRED");
    EXPECT_EQ(GrammarQueryStartNode(grammar.get(), &start), RC_SUCCESS);
    EXPECT_EQ(start, nullptr);
}

TEST(Grammar, RecordStaysUntilItsLastStructureGoes)
{
    FreeWatch watch;
    Grammar* grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr, true, "test", nullptr), RC_SUCCESS);
    watch.watch(grammar);
    Structure* structure = nullptr;
    ASSERT_EQ(StructureCreate(&structure, grammar, "test"), RC_SUCCESS);
    Grammar* second = nullptr;
    EXPECT_EQ(GrammarCreateReference(&second, grammar, "second", nullptr), RC_SUCCESS);
    // A reference is the same record counted once more, not a copy, so both pointers are equal and
    // each needs its own GrammarDestroy.
    EXPECT_EQ(second, grammar);

    EXPECT_EQ(GrammarDestroy(second, nullptr), RC_SUCCESS);
    // One handle is left, so the grammar's members must still be there and not only its record.
    EXPECT_EQ(nameOf(rootOf(grammar)), "Root node");
    EXPECT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    // The last handle is gone, but the structure still keeps the record. It has to, because the
    // structure goes on answering with its grammar's address.
    EXPECT_FALSE(watch.freed(grammar));
    EXPECT_EQ(FreeWatch::tagOf(grammar), "GRAM");
    Grammar* owner = nullptr;
    EXPECT_EQ(StructureQueryGrammar(structure, &owner), RC_SUCCESS);
    EXPECT_EQ(owner, grammar);

    // With no handles left, destroying this structure frees the record, so grammar must not be
    // read afterwards. The watch is asked by address alone.
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(grammar));
}

TEST(Grammar, InternalReferenceKeepsTheRecord)
{
    FreeWatch watch;
    Grammar* grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr, false, "test", nullptr), RC_SUCCESS);
    watch.watch(grammar);
    Grammar* internal = nullptr;
    EXPECT_EQ(GrammarCreateInternalReference(&internal, grammar), RC_SUCCESS);
    // As with an ordinary reference, the same record comes back.
    EXPECT_EQ(internal, grammar);
    // Gives up the one ordinary handle. From here on the internal reference alone keeps the record
    // in memory, until it is given back below.
    EXPECT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(grammar));
    EXPECT_EQ(GrammarDestroyInternalReference(internal), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(grammar));
}

// ---- The grammar's structures ----

// The structures of the grammar by name, in order.
Lines nodeNames(Grammar* grammar)
{
    // Starts at -1 so that a failed count query leaves the loop without a turn and the result
    // empty.
    int32_t count = -1;
    EXPECT_EQ(GrammarQueryNodeCount(grammar, &count), RC_SUCCESS);
    Lines names;
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        EXPECT_EQ(GrammarQueryNodeByIndex(grammar, i, &structure), RC_SUCCESS);
        // A null structure becomes a visible entry in the list, so the comparison shows at which
        // index it was, and nameOf is not called with null.
        names.push_back(structure != nullptr ? nameOf(structure) : "<no structure>");
    }
    return names;
}

// The events of one change of the grammar's structures: announced as such first and last, and nothing in
// between but the root's own list change.
void expectStructuresChange(const Lines& events, const std::string& what)
{
    // front() and back() need at least one line. ASSERT leaves just this helper when it fails; the
    // calling test goes on.
    ASSERT_GE(events.size(), 2u) << what;
    // The outermost pair must be kind 14 with scope 2. Pairs of the same kind inside it are
    // allowed in any number, so the check does not depend on how often the root announces its own
    // list.
    EXPECT_EQ(events.front(), "G+14/2") << what;
    EXPECT_EQ(events.back(), "G-14/2") << what;
    for (const std::string& event : events)
        EXPECT_TRUE(event == "G+14/2" || event == "G-14/2") << what << ": " << event;
}

TEST(Grammar, StructuresAreAddedInsertedFoundAndDeleted)
{
    GrammarPtr grammar = newGrammar();
    Grammar* g = grammar.get();
    StructurePtr first = newStructure(g, "first");
    StructurePtr second = newStructure(g, "second");
    StructurePtr third = newStructure(g, "third");
    StructurePtr zero = newStructure(g, "zero");
    Events events;
    events.observe(g);

    // Creating a structure for a grammar does not put it among the grammar's structures. That
    // takes GrammarAddNode or GrammarInsertNodeAtIndex.
    EXPECT_EQ(nodeNames(g), Lines());
    EXPECT_EQ(GrammarAddNode(g, first.get()), RC_SUCCESS);
    expectStructuresChange(events.take(), "add");
    EXPECT_EQ(GrammarAddNode(g, third.get()), RC_SUCCESS);
    expectStructuresChange(events.take(), "add");
    // Index 1 is the place the structure will have afterwards: from first, third it makes first,
    // second, third.
    EXPECT_EQ(GrammarInsertNodeAtIndex(g, second.get(), 1), RC_SUCCESS);
    expectStructuresChange(events.take(), "insert");
    EXPECT_EQ(nodeNames(g), Lines({"first", "second", "third"}));

    // They are the root's elements, each structure standing there as its own element.
    Structure* root = rootOf(g);
    // The root's element at an index and the structure's own element are the same object, so the
    // grammar's list and the root's elements cannot drift apart.
    EXPECT_EQ(elementAt(root, 1), ownElementOf(second.get()));
    bool topLevel = false;
    EXPECT_EQ(StructureQueryIsTopLevel(second.get(), &topLevel), RC_SUCCESS);
    EXPECT_TRUE(topLevel);

    for (const char* name : {"first", "second", "third"}) {
        Structure* found = nullptr;
        bool present = false;
        EXPECT_EQ(GrammarQueryNodeByName(g, text(name).get(), &found, &present), RC_SUCCESS) << name;
        EXPECT_TRUE(present) << name;
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(nameOf(found), name);
    }
    // Either out may be left out.
    Structure* found = nullptr;
    bool present = false;
    EXPECT_EQ(GrammarQueryNodeByName(g, text("third").get(), &found, nullptr), RC_SUCCESS);
    EXPECT_EQ(found, third.get());
    EXPECT_EQ(GrammarQueryNodeByName(g, text("third").get(), nullptr, &present), RC_SUCCESS);
    EXPECT_TRUE(present);

    EXPECT_EQ(GrammarInsertNodeAtIndex(g, zero.get(), 0), RC_SUCCESS);
    expectStructuresChange(events.take(), "insert at 0");
    // The list is zero, first, second, third at this point, so index 2 is "second".
    EXPECT_EQ(GrammarDeleteNodeAtIndex(g, 2), RC_SUCCESS);
    expectStructuresChange(events.take(), "delete");
    EXPECT_EQ(nodeNames(g), Lines({"zero", "first", "third"}));
    // found and present still hold the answers of the lookups above, so null and false have to be
    // written by this call.
    EXPECT_EQ(GrammarQueryNodeByName(g, text("second").get(), &found, &present), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(present);
    EXPECT_EQ(StructureQueryIsTopLevel(second.get(), &topLevel), RC_SUCCESS);
    EXPECT_FALSE(topLevel);
    // The caller's handle kept the deleted structure whole; it can come back.
    EXPECT_EQ(nameOf(second.get()), "second");
    EXPECT_EQ(GrammarAddNode(g, second.get()), RC_SUCCESS);
    EXPECT_EQ(nodeNames(g), Lines({"zero", "first", "third", "second"}));

    // Once the grammar alone holds "zero", deleting it frees it.
    FreeWatch watch;
    // Takes the structure out of its owner so that the handle can be given up by hand, leaving the
    // grammar's reference as the last one.
    Structure* held = zero.release();
    watch.watch(held);
    ASSERT_EQ(StructureDestroy(held, nullptr), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(held));
    // Confirms that the structure at index 0 is the watched one before it is deleted.
    Structure* atZero = nullptr;
    ASSERT_EQ(GrammarQueryNodeByIndex(g, 0, &atZero), RC_SUCCESS);
    EXPECT_EQ(atZero, held);
    // "zero" is still in front, so this removes the grammar's reference, and the memory is freed
    // during the call.
    EXPECT_EQ(GrammarDeleteNodeAtIndex(g, 0), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(held), "FRED");
}

TEST(Grammar, StructureIndexOutsideIsRefusedBeforeAnythingIsAnnounced)
{
    GrammarPtr grammar = newGrammar();
    Grammar* g = grammar.get();
    StructurePtr first = newStructure(g, "first");
    StructurePtr second = newStructure(g, "second");
    StructurePtr outsider = newStructure(g, "outsider");
    ASSERT_EQ(GrammarAddNode(g, first.get()), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(g, second.get()), RC_SUCCESS);
    Events events;
    events.observe(g);
    // With two structures the places to insert at are 0, 1 and 2, which makes 3 the first one
    // refused. The extreme values would show up index arithmetic that overflows before the range
    // is checked.
    for (const int32_t index : {-1, 3, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(GrammarInsertNodeAtIndex(g, outsider.get(), index), RC_OUT_OF_RANGE) << index;
        // The range is checked before the change is announced; otherwise observers would hear of a
        // change that does not happen.
        EXPECT_EQ(events.take(), Lines()) << index;
    }
    // Deleting and querying need an existing structure, so 2 is already outside here, although it
    // is a valid place to insert at.
    for (const int32_t index : {-1, 2, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(GrammarDeleteNodeAtIndex(g, index), RC_OUT_OF_RANGE) << index;
        EXPECT_EQ(events.take(), Lines()) << index;
        Structure* structure = first.get();
        EXPECT_EQ(GrammarQueryNodeByIndex(g, index, &structure), RC_OUT_OF_RANGE) << index;
    }
    EXPECT_EQ(nodeNames(g), Lines({"first", "second"}));
    // Starts as true so that the false below must come from the query: none of the refused inserts
    // left a mark on the structure.
    bool topLevel = true;
    EXPECT_EQ(StructureQueryIsTopLevel(outsider.get(), &topLevel), RC_SUCCESS);
    EXPECT_FALSE(topLevel);
    // The end is a place to insert at.
    EXPECT_EQ(GrammarInsertNodeAtIndex(g, outsider.get(), 2), RC_SUCCESS);
    EXPECT_EQ(nodeNames(g), Lines({"first", "second", "outsider"}));
}

TEST(Grammar, MissingStructureNameIsNoneFoundFalseAndNoError)
{
    GrammarPtr grammar = newGrammar();
    // Collects what the grammar logs, to show at the end that unsuccessful lookups leave no
    // message behind.
    log_test::LogMessages messages;
    ASSERT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
    StructurePtr structure = newStructure(grammar.get(), "present");
    ASSERT_EQ(GrammarAddNode(grammar.get(), structure.get()), RC_SUCCESS);
    // The empty name is treated like any other name that no structure bears.
    for (const char* name : {"absent", ""}) {
        // Both outs start with the opposite of the expected answer, so the call has to write them
        // even when it finds nothing.
        Structure* found = structure.get();
        bool present = true;
        EXPECT_EQ(GrammarQueryNodeByName(grammar.get(), text(name).get(), &found, &present), RC_SUCCESS)
            << name;
        EXPECT_EQ(found, nullptr) << name;
        EXPECT_FALSE(present) << name;
    }
    // An element of the root that is no structure is not one of the grammar's structures.
    ASSERT_EQ(StructureAppendElement(rootOf(grammar.get()), newBinary("plain", 1).get(), nullptr),
              RC_SUCCESS);
    Structure* found = structure.get();
    // The root does have an element of this name now, so the null shows that the lookup passes
    // over elements that are not structures.
    EXPECT_EQ(GrammarQueryNodeByName(grammar.get(), text("plain").get(), &found, nullptr), RC_SUCCESS);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(messages.messages(), Lines());
}

TEST(Grammar, RefusedStructureChangeLeavesTheStructuresAsTheyWere)
{
    // The change is refused once before it happens and once after. A new grammar is made for each
    // turn, so neither affects the other.
    for (const char* veto : {"G+14/2", "G-14/2"}) {
        GrammarPtr grammar = newGrammar();
        StructurePtr kept = newStructure(grammar.get(), "kept");
        StructurePtr refused = newStructure(grammar.get(), "refused");
        ASSERT_EQ(GrammarAddNode(grammar.get(), kept.get()), RC_SUCCESS);
        Events events;
        events.observe(grammar.get());
        events.veto(veto, RC_CANCELED);
        // Whichever of the two announcements is refused, the caller gets the callback's code.
        EXPECT_EQ(GrammarAddNode(grammar.get(), refused.get()), RC_CANCELED) << veto;
        if (std::string(veto) == "G+14/2") {
            // The refused before line is the only one: no after line follows it, and the root does
            // not begin its own change.
            EXPECT_EQ(events.take(), Lines({"G+14/2"})) << veto;
            EXPECT_EQ(nodeNames(grammar.get()), Lines({"kept"}));
            // The veto is still in force and stops a deletion in the same way, leaving "kept" in
            // its place.
            EXPECT_EQ(GrammarDeleteNodeAtIndex(grammar.get(), 0), RC_CANCELED);
            EXPECT_EQ(nodeNames(grammar.get()), Lines({"kept"}));
        }
    }
}

TEST(Grammar, StructureOperationsNeedTheirArguments)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "s");
    Structure* out = nullptr;
    int32_t count = 0;
    bool found = false;
    struct Case {
        const char* call;
        RC rc;
    };
    // As the array is filled, each call runs with one argument missing and the others valid, so
    // the refusal can be put down to that argument.
    const Case cases[] = {
        {"GrammarAddNode", GrammarAddNode(nullptr, structure.get())},
        {"GrammarAddNode without structure", GrammarAddNode(grammar.get(), nullptr)},
        {"GrammarInsertNodeAtIndex", GrammarInsertNodeAtIndex(nullptr, structure.get(), 0)},
        {"GrammarInsertNodeAtIndex without structure", GrammarInsertNodeAtIndex(grammar.get(), nullptr, 0)},
        {"GrammarDeleteNodeAtIndex", GrammarDeleteNodeAtIndex(nullptr, 0)},
        {"GrammarQueryNodeCount", GrammarQueryNodeCount(nullptr, &count)},
        {"GrammarQueryNodeCount without out", GrammarQueryNodeCount(grammar.get(), nullptr)},
        {"GrammarQueryNodeByName", GrammarQueryNodeByName(nullptr, text("s").get(), &out, &found)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, RC_INVALID_PARAMETER) << c.call;
    // Some of the refused calls were given a real grammar, which must still have no structures.
    EXPECT_EQ(nodeNames(grammar.get()), Lines());
}

} // namespace
