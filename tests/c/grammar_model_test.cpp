// Random operation sequences over two grammars, each step checked against the model of
// tests/c/grammar_model_ops.h; at the end every reference is dropped and every record must be freed once.
#include "tests/c/grammar_model_ops.h"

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
