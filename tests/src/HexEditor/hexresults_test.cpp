// The hex view over real mapping results: the adapter's byte ranges and colours, and what the core draws of
// them on the recording platform.
#include "src/HexEditor/HexEditorResultsAdapter.h"

#include "c/results.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/results_fixture.h"
#include "tests/src/fake_hexplatform.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

namespace {

using bytes_test::countingBytes;
using grammar_test::ElementPtr;
using grammar_test::newBinary;
using grammar_test::newGrammar;
using grammar_test::newStructure;
using grammar_test::StructurePtr;
using hexfake::FakeHexPlatform;
using hexfake::Path;
using hexfake::pathsOf;
using hexfake::sameColor;

const RGBCOLOR kWhite = {1, 1, 1};
const RGBCOLOR kBlack = {0, 0, 0};
const RGBCOLOR kRed = {1, 0, 0};
const RGBCOLOR kGreen = {0, 1, 0};
const RGBCOLOR kBlue = {0, 0, 1};
const double kChar = FakeHexPlatform::kCharWidth;
const double kLine = 14.0; // line height of the fake platform

// Ties a results container, the adapter over it and the drawing core together. Tests add results
// at bit positions, attach them with show() and check what paint() returns; adapter queries also
// work without show().
class HexResults : public testing::Test {
protected:
    HexResults()
    {
        EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
        adapter.setResults(results);
    }
    // The body runs before the members are destroyed, so the core lets go of the adapter and the
    // array while both still exist. The array is null in a test that never called show(), hence
    // the check.
    ~HexResults() override
    {
        core.setResults(nullptr);
        core.setByteArray(nullptr);
        if (array != nullptr) {
            EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
        }
        EXPECT_EQ(ResultsDestroy(results), RC_SUCCESS);
    }

    // A new container in place of the one attached.
    void renew()
    {
        // The core points at the adapter, not at the container, so swapping the container here
        // needs no second core.setResults(). The adapter must get the new container before the
        // next query or paint.
        EXPECT_EQ(ResultsDestroy(results), RC_SUCCESS);
        results = nullptr;
        EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
        adapter.setResults(results);
    }
    // 64 counting bytes, 16 a line, no selection; the results attached.
    void show()
    {
        // A failed ASSERT leaves show() but not the calling test. Calling show() twice would
        // overwrite the pointer to the first array, which the destructor then could not destroy.
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        const bytes_test::Bytes bytes = countingBytes(64);
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
        core.setBytesPerLine(16);
        core.setByteArray(array);
        core.manager().setInsertMode(true);
        core.manager().setCaretPosition(0);
        core.setResults(&adapter);
    }
    std::vector<Path> paint()
    {
        core.paint();
        return pathsOf(core.calls);
    }
    // The left edge of a byte's column in the hex pane, before any inset.
    double columnLeft(uint64_t column) const { return core.hexPaneStart() - kChar / 2 + 3 * kChar * column; }

    StructurePtr structure(const RGBCOLOR* stroke, const RGBCOLOR* fill)
    {
        StructurePtr made = newStructure(grammar.get());
        EXPECT_EQ(StructureSetStrokeColor(made.get(), stroke), RC_SUCCESS);
        EXPECT_EQ(StructureSetFillColor(made.get(), fill), RC_SUCCESS);
        return made;
    }
    ElementPtr element(const RGBCOLOR* fill)
    {
        ElementPtr made = newBinary("e");
        if (fill != nullptr) {
            EXPECT_EQ(StructureElementSetFillColor(made.get(), fill), RC_SUCCESS);
        }
        return made;
    }
    void start(Structure* s, int64_t bits) { results_test::start(results, bits, s); }
    void end(int64_t bits) { results_test::end(results, bits); }
    void elementAt(StructureElement* e, int64_t startBits, int64_t lengthBits)
    {
        Result* r = nullptr;
        ASSERT_EQ(ResultsAddStructureElementAt(results, nullptr, e, startBits, lengthBits, 0, nullptr, &r),
                  RC_SUCCESS);
    }
    HexEditorResult entry(int32_t index)
    {
        HexEditorResult out = {};
        EXPECT_EQ(adapter.queryResult(index, &out), RC_SUCCESS);
        return out;
    }
    int32_t count()
    {
        int32_t n = 0;
        EXPECT_EQ(adapter.queryResultCount(&n), RC_SUCCESS);
        return n;
    }

    // First, so that it hears everything to the end.
    bytes_test::TraceLines trace;
    grammar_test::GrammarPtr grammar = newGrammar();
    Results* results = nullptr;
    HexEditorResultsAdapter adapter;
    ByteArray* array = nullptr;
    FakeHexPlatform core;
};

TEST_F(HexResults, StructuresAreOutlinedAndElementsInsetInTheirColours)
{
    StructurePtr outlined = structure(&kBlue, &kWhite);
    StructurePtr filledOnly = structure(nullptr, &kGreen);
    ElementPtr red = element(&kRed);
    start(outlined.get(), 2 * 8);
    elementAt(red.get(), 4 * 8, 2 * 8);
    end(6 * 8);
    start(filledOnly.get(), 16 * 8);
    end(20 * 8);
    show();
    const std::vector<Path> paths = paint();
    ASSERT_EQ(paths.size(), 3u);

    EXPECT_TRUE(paths[0].stroked && sameColor(paths[0].stroke, kBlue));
    EXPECT_FALSE(paths[0].filled) << "a white fill is not drawn";
    EXPECT_EQ(paths[0].points.front(), std::make_pair(columnLeft(2), 0.0)) << "structures are not inset";
    EXPECT_EQ(paths[0].points[1].first, columnLeft(6) + 1);

    EXPECT_TRUE(paths[1].filled && sameColor(paths[1].fill, kRed));
    EXPECT_TRUE(paths[1].stroked && sameColor(paths[1].stroke, kBlack)) << "an element's default stroke";
    // The element's first corner lies one unit right of and one below where a structure starting
    // at byte 4 would have it.
    EXPECT_EQ(paths[1].points.front(), std::make_pair(columnLeft(4) + 1, 1.0));

    EXPECT_TRUE(paths[2].filled && sameColor(paths[2].fill, kGreen));
    EXPECT_FALSE(paths[2].stroked) << "no stroke colour, no outline";
    EXPECT_EQ(paths[2].points.front(), std::make_pair(columnLeft(0), kLine));
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
}

TEST_F(HexResults, RootAndUncolouredStartsDrawAndTraceNothing)
{
    StructurePtr plain = newStructure(grammar.get());
    enum Case { ROOT_ALONE, NO_STRUCTURE, NO_COLOURS };
    for (Case c : {ROOT_ALONE, NO_STRUCTURE, NO_COLOURS}) {
        SCOPED_TRACE(c);
        // Each case starts from a new container; otherwise the structure of one case would still
        // be there in the next.
        renew();
        if (c != ROOT_ALONE) {
            start(c == NO_STRUCTURE ? nullptr : plain.get(), 8);
            end(5 * 8);
        }
        // The array is created in the first round only; later rounds keep the core and its array
        // and swap just the container.
        if (array == nullptr)
            show();
        EXPECT_TRUE(paint().empty());
        for (int32_t i = 0; i < count(); ++i) {
            const HexEditorResult e = entry(i);
            EXPECT_FALSE(e.hasStroke || e.hasFill) << "entry " << i;
        }
        EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
    }
}

// Every byte a result touches is covered, a partly used first and last byte included, also where the bit
// positions come near the largest a signed 64-bit start can hold.
TEST_F(HexResults, BitRangesCoverEveryByteTheyTouch)
{
    // Worked examples: start 7, length 2 uses bits 7 and 8, one in byte 0 and one in byte 1, so
    // two bytes. The last case starts at bit 2^63 - 13, which is bit 3 of byte 2^60 - 2, and ends
    // just before bit 2^63 - 1, in byte 2^60 - 1: again two bytes.
    const struct {
        int64_t startBits;
        int64_t lengthBits;
        BYTEARRAYPOS start;
        uint64_t length;
    } cases[] = {
        {4, 8, 0, 2},  {8, 8, 1, 1},  {7, 2, 0, 2},
        {12, 4, 1, 1}, {16, 1, 2, 1}, {INT64_MAX - 12, 12, (UINT64_C(1) << 60) - 2, 2},
    };
    ElementPtr e = element(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startBits);
        renew();
        elementAt(e.get(), c.startBits, c.lengthBits);
        const HexEditorResult got = entry(count() - 1);
        EXPECT_EQ(got.type, static_cast<uint32_t>(HEX_RESULT_ELEMENT));
        EXPECT_EQ(got.start, c.start);
        EXPECT_EQ(got.length, c.length);
    }
    // A byte whose first bit is past what 64 bits count still finds the last entry.
    for (BYTEARRAYPOS position : {UINT64_C(1) << 61, UINT64_MAX}) {
        int32_t index = -1;
        bool found = false;
        // Byte 2^61 times 8 is 2^64, which wraps to 0 in 64 bits; a lookup that multiplied
        // unchecked would search from bit 0 and miss the last entry.
        EXPECT_EQ(adapter.queryResultAtPosition(position, &index, &found), RC_SUCCESS);
        EXPECT_TRUE(found);
        EXPECT_EQ(index, count() - 1);
    }
}

// The walk starts at the entry before the first visible byte even when that entry ends before it.
TEST_F(HexResults, ViewStartsAtTheEntryBeforeItsFirstByte)
{
    StructurePtr s = structure(&kBlue, nullptr);
    ElementPtr red = element(&kRed);
    start(s.get(), 0);
    elementAt(red.get(), 8, 8);      // byte 1, above the view
    elementAt(red.get(), 24 * 8, 8); // byte 24, in it
    end(25 * 8);
    show();
    int32_t index = -1;
    bool found = false;
    ASSERT_EQ(adapter.queryResultAtPosition(16, &index, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(entry(index).start, 1u);
    // With both a bad index and a null output, the null is reported: the pointer check wins over
    // the range check.
    EXPECT_EQ(adapter.queryResult(count(), nullptr), RC_INVALID_PARAMETER);
    HexEditorResult past = {};
    EXPECT_EQ(adapter.queryResult(count(), &past), RC_OUT_OF_RANGE);
    EXPECT_EQ(adapter.queryResult(-1, &past), RC_OUT_OF_RANGE);
    trace.clear();

    // 64 bytes fill four lines, 56 units, so a view of 28 can move down by one line.
    core.viewport = 2 * kLine; // room to scroll
    core.scrollTo(kLine, false);
    ASSERT_EQ(core.scrollOffset(), static_cast<uint64_t>(kLine));
    const std::vector<Path> paths = paint();
    // Byte 1's element ends above the view and the structure's entry comes before the starting
    // point of the walk, so neither gives a path.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].filled && sameColor(paths[0].fill, kRed));
    EXPECT_EQ(paths[0].points.front(), std::make_pair(columnLeft(8) + 1, 1.0)) << "the view begins at line 1";
}

} // namespace
