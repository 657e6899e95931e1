// Grammar-model operations decoded from the input and run by the interpreter the model test uses: two
// grammars, structures and elements made, listed, renamed, linked, measured, observed and released in any
// order, callbacks suspended and vetoing; elements and structures derived, copied, compared and re-derived
// from their parents, and the grammars' structures added, inserted and deleted; elements of all nine kinds
// made, changed into one another and set through each kind's setters; scripts added to the grammars and
// changed before and after their grammar went; grammar attributes; forwarders between the grammars and
// callbacks changing the list of callbacks while they run. Every step is checked against the model; a
// disagreement aborts.
// At the end every reference is dropped and each record must have been freed once.
#include "tests/c/grammar/model/grammar_model_ops.h"

#include "c/trace.h"

#include <stdio.h>
#include <stdlib.h>

#include "fuzz_input.h"

namespace {

void fail(const std::string& problem)
{
    fprintf(stderr, "grammar model disagrees: %s\n", problem.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // GRAMMAR_MODEL_DEBUG=<file> traces the engine into the file and reports every step, for replaying
    // an input; otherwise refused operations, which are traced, stay silent and the run fast.
    static const char* debugTrace = getenv("GRAMMAR_MODEL_DEBUG");
    static const bool traced = [] {
        const TraceSettings settings = {debugTrace, debugTrace != nullptr ? 9 : -1, nullptr, nullptr};
        return TraceCreate(nullptr, &settings) == RC_SUCCESS;
    }();
    (void)traced;
    InputChooser input(data, size);
    grammar_model::Model model(input);
    if (debugTrace != nullptr)
        model.keepHistory(SIZE_MAX);
    // The checks after each step walk every record, so a long input is cut to keep runs fast.
    for (int step = 0; step < 600 && !input.exhausted(); step++)
        if (!model.step().empty())
            fail(model.problem());
    if (!model.finish().empty())
        fail(model.problem());
    return 0;
}
