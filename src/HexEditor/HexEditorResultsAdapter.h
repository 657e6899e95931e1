// The hex view's reading of an engine results container: positions and lengths in whole bytes, colours
// taken from the structures and elements that the results stand for.
#ifndef PLENWOOD_SRC_HEXEDITOR_HEXEDITORRESULTSADAPTER_H
#define PLENWOOD_SRC_HEXEDITOR_HEXEDITORRESULTSADAPTER_H

#include "c/results.h"
#include "src/HexEditor/HexEditorResults.h"

#include <stdint.h>

class HexEditorResultsAdapter : public HexEditorResults {
public:
    // Reads `results` without holding a reference: whoever attaches it keeps it alive. None has no entries.
    explicit HexEditorResultsAdapter(Results* results = nullptr) : results_(results) {}
    void setResults(Results* results) { results_ = results; }
    Results* results() const { return results_; }

    RC queryResultAtPosition(BYTEARRAYPOS position, int32_t* index, bool* found) override;
    RC queryResultCount(int32_t* count) override;
    // Structure starts and ends answer their structure's colours, elements their own; a structure or
    // colour that is missing leaves the matching flag off. Masks keep their type and no colours.
    RC queryResult(int32_t index, HexEditorResult* result) override;

private:
    Results* results_;
};

#endif
