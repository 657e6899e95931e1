// Plain strings and binaries whose results name their bytes, and length expressions whose variables are
// found through the results' name table: what they map must equal what the general path maps.
#include "c/results.h"
#include "c/value.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mapping_test;

// Records of text with NUL padding, NUL-terminated text and raw bytes, from a fixed seed.
Bytes recordBytes(size_t size)
{
    Bytes bytes(size);
    uint32_t state = 46;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        const uint32_t draw = (state >> 16) & 0xFF;
        byte = draw < 96 ? 0 : static_cast<uint8_t>('!' + draw % 90);
    }
    return bytes;
}

struct Typed {
    std::string line;
    VALUE_TYPE type;
    bool operator==(const Typed& other) const { return line == other.line && type == other.type; }
};

// Each result's line with the type of its value (VALUE_NONE without one).
std::vector<Typed> typedLinesOf(Results* results)
{
    const std::vector<std::string> lines = linesOf(results);
    std::vector<VALUE_TYPE> types;
    const auto add = [](Result* result, void* context) -> RC {
        if (result == nullptr)
            return RC_SUCCESS;
        uint32_t type = 0;
        EXPECT_EQ(ResultQueryType(result, &type), RC_SUCCESS);
        VALUE_TYPE valueType = VALUE_NONE;
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            Value* value = nullptr;
            EXPECT_EQ(ResultQueryValue(result, &value), RC_SUCCESS);
            if (value != nullptr) {
                EXPECT_EQ(ValueQueryType(value, &valueType), RC_SUCCESS);
            }
        }
        static_cast<std::vector<VALUE_TYPE>*>(context)->push_back(valueType);
        return RC_SUCCESS;
    };
    EXPECT_EQ(ResultsWalk(results, add, &types), RC_SUCCESS);
    std::vector<Typed> typed;
    EXPECT_EQ(lines.size(), types.size());
    for (size_t i = 0; i < lines.size() && i < types.size(); i++)
        typed.push_back(Typed{lines[i], types[i]});
    return typed;
}

// A fixed value that the data never holds sends an element through the general path without changing
// what it maps.
std::string element(const std::string& open, const std::string& never, bool general)
{
    if (!general)
        return open + "/>";
    return open + " mustmatch=\"no\"><fixedvalues><fixedvalue name=\"never\" value=\"" + never +
           "\"/></fixedvalues></" + open.substr(1, open.find(' ') - 1) + ">";
}

TEST(ElementMapRange, PlainStringsAndBinariesMapWhatTheGeneralPathMaps)
{
    const struct {
        const char* what;
        std::string open; // the element's tag up to its end
        std::string never;
    } cases[] = {
        {"fixed-length text padded with NULs", R"(<string name="e" type="fixed-length" length="8")",
         "~~~~~~~~"},
        {"NUL-terminated text", R"(<string name="e" type="zero-terminated")", "~~~~"},
        {"text of another encoding", R"(<string name="e" type="fixed-length" length="6" encoding="UTF-16LE")",
         "~~~"},
        {"a few bytes", R"(<binary name="e" length="3")", "FFFFFF"},
        {"more bytes than a binary value keeps", R"(<binary name="e" length="1100")", "FF"},
    };
    const Bytes bytes = recordBytes(20000);
    for (const auto& c : cases) {
        // Alone, and behind a field of 12 bits, so that it stands at a byte position and off one.
        for (const char* lead : {"", R"(<binary name="lead" length="12" lengthunit="bit"/>)"}) {
            SCOPED_TRACE(std::string(c.what) + (*lead != '\0' ? ", off a byte position" : ""));
            std::vector<Typed> mapped[2];
            for (int general = 0; general < 2; general++) {
                Mapping m(std::string(R"(<structure name="S" length="remaining">)") +
                              R"(<structure name="R" repeatmax="unlimited">)" + lead +
                              element(c.open, c.never, general == 1) + "</structure></structure>",
                          bytes, false); // a debug log would send every element the general way
                ASSERT_EQ(m.run(), RC_SUCCESS);
                mapped[general] = typedLinesOf(m.results.get());
            }
            ASSERT_GT(mapped[0].size(), 20u);
            EXPECT_TRUE(mapped[0] == mapped[1]);
            for (size_t i = 0; i < mapped[0].size() && i < mapped[1].size(); i++)
                if (!(mapped[0][i] == mapped[1][i])) {
                    ADD_FAILURE() << "first difference: '" << mapped[0][i].line.substr(0, 120) << "' type "
                                  << mapped[0][i].type << " against '" << mapped[1][i].line.substr(0, 120)
                                  << "' type " << mapped[1][i].type;
                    break;
                }
        }
    }
}

// Records of a one-byte length and that many bytes: each data's length is the latest length before it,
// however often the name is asked in one run.
TEST(ElementMapRange, LengthVariablesFollowTheLatestResultOfTheirName)
{
    const struct {
        const char* what;
        const char* length; // the data's length expression over "n"
        uint64_t (*expected)(uint64_t n);
    } cases[] = {
        {"the name alone", "n", [](uint64_t n) { return n; }},
        {"the name twice", "n+n", [](uint64_t n) { return n + n; }},
        {"the name in a function", "mod(n,7)+1", [](uint64_t n) { return n % 7 + 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes;
        std::vector<uint64_t> expected;
        for (uint64_t i = 0; i < 300; i++) {
            const uint64_t n = (i * 37 + 11) % 23;
            bytes.push_back(static_cast<uint8_t>(n));
            const uint64_t data = c.expected(n);
            expected.push_back(data);
            bytes.insert(bytes.end(), data, static_cast<uint8_t>(i));
        }
        Mapping m(std::string(R"(<structure name="S" length="remaining">)") +
                      R"(<structure name="R" repeatmax="unlimited">)" +
                      R"(<number name="n" type="integer" length="1"/>)" + R"(<binary name="data" length=")" +
                      c.length + R"(" repeatmin="0"/></structure></structure>)",
                  bytes, false);
        ASSERT_EQ(m.run(), RC_SUCCESS);
        std::vector<uint64_t> lengths;
        const auto add = [](Result* result, void* context) -> RC {
            if (result == nullptr)
                return RC_SUCCESS;
            uint32_t type = 0;
            EXPECT_EQ(ResultQueryType(result, &type), RC_SUCCESS);
            if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
                return RC_SUCCESS;
            StructureElement* element = nullptr;
            Value* value = nullptr;
            int32_t iteration = 0;
            EXPECT_EQ(ResultQueryStructureElement(result, &element, &value, &iteration), RC_SUCCESS);
            int64_t length = 0;
            EXPECT_EQ(ResultQueryLengthBits(result, &length), RC_SUCCESS);
            auto* out = static_cast<std::vector<uint64_t>*>(context);
            if (nameOfElement(element) == "n")
                out->push_back(0); // a data of no bytes has no result: 0 stands for it until one comes
            else if (!out->empty())
                out->back() = static_cast<uint64_t>(length) / 8;
            return RC_SUCCESS;
        };
        ASSERT_EQ(ResultsWalk(m.results.get(), add, &lengths), RC_SUCCESS);
        EXPECT_EQ(lengths, expected);
    }
}

} // namespace
