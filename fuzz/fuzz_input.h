// Decisions of a model-driven fuzz target taken from its input bytes.
#ifndef PLENWOOD_FUZZ_FUZZ_INPUT_H
#define PLENWOOD_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include "tests/c/model_chooser.h"

// One byte per decision below 257 choices, two above; an input used up answers 0.
class InputChooser : public ModelChooser {
public:
    InputChooser(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t below(uint32_t bound) override
    {
        if (bound <= 1)
            return 0;
        uint32_t value = next();
        if (bound > 256)
            value = value << 8 | next();
        return value % bound;
    }
    bool exhausted() const override { return at_ >= size_; }

private:
    uint32_t next() { return at_ < size_ ? data_[at_++] : 0; }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

#endif
