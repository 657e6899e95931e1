// Where a model-driven test or fuzz target takes its decisions from: a seeded random source in tests, the
// input bytes in fuzz targets (fuzz/fuzz_input.h).
#ifndef PLENWOOD_TESTS_MODEL_CHOOSER_H
#define PLENWOOD_TESTS_MODEL_CHOOSER_H

#include <stdint.h>

#include <random>

class ModelChooser {
public:
    virtual ~ModelChooser() = default;
    // 0 .. bound - 1; 0 for a bound of 0 or 1.
    virtual uint32_t below(uint32_t bound) = 0;
    // No more decisions to come (the fuzzer's input is used up).
    virtual bool exhausted() const = 0;
    bool chance(uint32_t percent) { return below(100) < percent; }
};

class SeededChooser : public ModelChooser {
public:
    explicit SeededChooser(uint64_t seed) : random_(seed) {}
    uint32_t below(uint32_t bound) override
    {
        return bound <= 1 ? 0 : static_cast<uint32_t>(random_() % bound);
    }
    bool exhausted() const override { return false; }

private:
    std::mt19937_64 random_;
};

#endif
