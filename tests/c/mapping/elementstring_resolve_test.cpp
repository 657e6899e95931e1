// A string's encoding is resolved once for many fields; a change of it between mappings is still seen.
#include "c/element.h"
#include "c/elementstring.h"
#include "c/structure.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mapping_test;

// The first element result's element.
StructureElement* firstElementOf(Results* results)
{
    StructureElement* found = nullptr;
    const auto visit = [](Result* result, void* context) -> RC {
        auto* out = static_cast<StructureElement**>(context);
        uint32_t type = 0;
        if (result == nullptr || *out != nullptr || ResultQueryType(result, &type) != RC_SUCCESS ||
            type != RESULT_STRUCTURE_ELEMENT_TYPE)
            return RC_SUCCESS;
        Value* value = nullptr;
        int32_t iteration = 0;
        return ResultQueryStructureElement(result, out, &value, &iteration);
    };
    EXPECT_EQ(ResultsWalk(results, visit, &found), RC_SUCCESS);
    return found;
}

TEST(ElementStringResolve, EncodingChangesBetweenMappingsAreSeen)
{
    // Two bytes read differently by each encoding; three fields of one element map them in each run (the
    // lines: the root, the structure, the fields).
    Mapping m("<structure name=\"S\" length=\"remaining\"><string name=\"s\" type=\"fixed-length\" length=\"2\" "
              "repeatmax=\"3\"/></structure>",
              Bytes{0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    StructureElement* element = firstElementOf(m.results.get());
    ASSERT_NE(element, nullptr);
    Structure* structure = nullptr;
    ASSERT_EQ(StructureElementQueryEnclosingStructure(element, &structure), RC_SUCCESS);
    ASSERT_NE(structure, nullptr);

    const struct {
        const char* what;
        const char* structureEncoding; // nullptr: left as it is
        const char* elementEncoding;   // nullptr: inherited
        const char* text;              // of every field
    } steps[] = {
        {"the fallback", nullptr, nullptr, "\xC3\x83\xC2\xA9"},
        {"the structure's default", "UTF-8", nullptr, "\xC3\xA9"},
        {"the element's own", nullptr, "UTF-16LE", "\xEA\xA7\x83"},
        {"inherited again", nullptr, nullptr, "\xC3\xA9"},
        {"the structure's default changed", "windows-1252", nullptr, "\xC3\x83\xC2\xA9"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.structureEncoding != nullptr) {
            ASSERT_EQ(StructureSetDefaultEncoding(structure, step.structureEncoding), RC_SUCCESS);
        }
        ASSERT_EQ(StructureElementStringSetEncoding(element, step.elementEncoding), RC_SUCCESS);
        m.results = newResults();
        ASSERT_EQ(m.run(), RC_SUCCESS);
        std::vector<std::string> lines = m.lines();
        ASSERT_EQ(lines.size(), 5u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(lines[i + 2],
                      "    s[" + std::to_string(i) + "] @" + std::to_string(i * 16) + "+16 = " + step.text);
        }
    }
}

} // namespace
