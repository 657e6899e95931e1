#include "tests/c/results_model.h"

#include "c/trace.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// Random adds, cuts and walks over seeds 1 to 8, each step checked against the model, the container destroyed
// at the end with every record freed; the list, the tree and the index compared every `fullEvery` steps.
// The seeds between them reach both kinds of run (flat, for incremental walks, and nested).
results_model::Reached runSeeds(uint32_t fullEvery)
{
    SilentTrace silent;
    results_model::Reached total;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        SeededChooser chooser(seed);
        results_model::Model model(
            chooser, seed % 2 == 0 ? results_model::Model::FLAT : results_model::Model::NESTED, nullptr, 250);
        model.checkAllEvery(fullEvery);
        const int steps = 4000;
        for (int step = 0; step < steps && model.problem().empty(); step++) {
            model.allowRootCuts(step > steps * 9 / 10);
            model.step();
        }
        model.finish();
        EXPECT_EQ(model.problem(), "") << "seed " << seed << ", last steps:\n" << model.history();
        if (!model.problem().empty())
            break;
        const results_model::Reached& reached = model.reached();
        total.groups += reached.groups;
        total.incrementalHanded += reached.incrementalHanded;
        total.stoppedAtOpen += reached.stoppedAtOpen;
        total.cursorMovedByCut += reached.cursorMovedByCut;
        total.rootCuts += reached.rootCuts;
        total.refused += reached.refused;
        total.gapsJoined += reached.gapsJoined;
        total.endsWithGap += reached.endsWithGap;
        total.maxResults = std::max(total.maxResults, reached.maxResults);
    }
    return total;
}

// Everything compared after every step: every path counted in Reached is taken.
TEST(ResultsModel, RandomOperationsAgreeWithTheModel)
{
    const results_model::Reached total = runSeeds(1);
    EXPECT_GT(total.groups, 0u);
    EXPECT_GT(total.incrementalHanded, 0u);
    EXPECT_GT(total.stoppedAtOpen, 0u);
    EXPECT_GT(total.cursorMovedByCut, 0u);
    EXPECT_GT(total.rootCuts, 0u);
    EXPECT_GT(total.refused, 0u);
    EXPECT_GT(total.gapsJoined, 0u);
    EXPECT_GT(total.endsWithGap, 0u);
    EXPECT_GE(total.maxResults, uint64_t{RESULTS_PROCESSING_THRESHOLD});
}

// Positions asked only now and then: the index waits while starts rise, through cuts, and is built from the
// list when a start comes out of order or a position is asked; the entry count is compared after every step.
TEST(ResultsModel, AnIndexBuiltLateAgreesWithTheModel)
{
    for (const uint32_t fullEvery : {37u, 1000000u}) {
        const results_model::Reached total = runSeeds(fullEvery);
        EXPECT_GT(total.groups, 0u) << "checked every " << fullEvery;
        EXPECT_GT(total.rootCuts, 0u) << "checked every " << fullEvery;
    }
}

} // namespace
