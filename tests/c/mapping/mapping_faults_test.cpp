// Mapping faults a grammar author meets: values, lengths and counts that went wrong without a word, and
// messages that did not say which element they were about.
#include "c/structuremapper.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace mapping_test;

using Lines = std::vector<std::string>;

// Compares whole lines, so an expected line has to carry indent, position and value exactly.
// Positions are in bits: "@16+8" stands for the eight bits that begin at bit 16.
bool holds(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An element's script is handed the element's value: the value expression's result, as its result holds.
TEST(MappingFaultsTest, ElementScriptsSeeTheElementsValue)
{
    struct Case {
        const char* element; // with %s where the script goes
        Bytes bytes;
        const char* line; // the element's result
        int seen;
    };
    // The offset case refers to this structure by id:7. The other cases get it too, though nothing
    // in them refers to it.
    const std::string referenced =
        R"(<structure name="T" id="7"><number name="t" type="integer" length="1"/></structure>)";
    // In the first row byte 4 becomes 8 and in the last row byte 1 becomes 2, so a script handed
    // the raw byte would see 4 or 1 and raise its error. The middle row has no value expression,
    // and result and raw byte agree.
    const Case cases[] = {
        {R"(<number name="n" type="integer" length="1" valueexpression="n * 2">%s</number>)", Bytes{4},
         "    n[0] @0+8 = 8", 8},
        {R"(<number name="n" type="integer" length="1">%s</number>)", Bytes{4}, "    n[0] @0+8 = 4", 4},
        {R"(<offset name="o" length="1" references="id:7" valueexpression="o + 1">%s</offset>)",
         Bytes{1, 0, 9}, "    o[0] @0+8 = 2", 2},
    };
    for (const Case& c : cases) {
        // The script reports by failing: it raises an error with the value it saw when that is not
        // the expected one.
        const std::string script =
            std::string(R"(<script name="X" type="Element"><source language="Lua">)") +
            escaped("local v = currentValue:getSigned() if v ~= " + std::to_string(c.seen) +
                    " then error('the script saw ' .. v) end") +
            "</source></script>";
        std::string element = c.element;
        // The placeholder is replaced by hand and not by a format call. A row without it would
        // make find return npos and replace throw.
        element.replace(element.find("%s"), 2, script);
        Mapping m(R"(<structure name="S" length="remaining">)" + element + "</structure>" + referenced,
                  c.bytes);
        EXPECT_EQ(m.run(), RC_SUCCESS) << c.element << testing::PrintToString(m.log.messages());
        EXPECT_TRUE(holds(m.lines(), c.line)) << c.element << testing::PrintToString(m.lines());
    }
}

// A float whose evaluated length is no float width is logged and passed over; the mapping goes on.
TEST(MappingFaultsTest, AFloatOfAnotherWidthIsLoggedAndTheMappingGoesOn)
{
    struct Case {
        Bytes bytes;
        const char* message; // none: the float is read
        const char* after;   // the result of the element behind the float
    };
    // The first byte gives the float's length in bytes, and the float begins at bit 8. A length of
    // 1 puts z at 8 + 8 = 16, a length of 3 at 8 + 24 = 32 and a length of 4 at 8 + 32 = 40. So a
    // skipped float still uses up its bytes, and z keeps its place.
    const Case cases[] = {
        {Bytes{1, 0x40, 7},
         "Skipped float number element 'f' of structure 'S' - a float has 16, 32 or 64 bits, not '8'",
         "    z[0] @16+8 = 7"},
        {Bytes{3, 0x40, 0, 0, 9},
         "Skipped float number element 'f' of structure 'S' - a float has 16, 32 or 64 bits, not '24'",
         "    z[0] @32+8 = 9"},
        {Bytes{4, 0x40, 0x40, 0, 0, 7}, nullptr, "    z[0] @40+8 = 7"},
    };
    for (const Case& c : cases) {
        Mapping m(R"(<structure name="S" length="remaining"><number name="n" type="integer" length="1"/>)"
                  R"(<number name="f" type="float" length="n"/>)"
                  R"(<number name="z" type="integer" length="1"/></structure>)",
                  c.bytes);
        ASSERT_EQ(m.run(), RC_SUCCESS) << testing::PrintToString(m.log.messages());
        EXPECT_FALSE(m.failed);
        const Lines lines = m.lines();
        EXPECT_TRUE(holds(lines, c.after)) << testing::PrintToString(lines);
        // Only the start of the line is compared, which leaves the float's value and its
        // formatting out of the test.
        const bool floatRead = std::any_of(
            lines.begin(), lines.end(), [](const std::string& line) { return line.find("    f[0]") == 0; });
        EXPECT_EQ(floatRead, c.message == nullptr) << testing::PrintToString(lines);
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(m.log, c.message)) << testing::PrintToString(m.log.messages());
        }
    }
}

// A length that is a bare name resolves as the same name inside an expression, or says why not.
TEST(MappingFaultsTest, ALengthNamingAnElementOutsideTheStructure)
{
    struct Case {
        const char* length;
        const char* message; // none: the page takes pageSize bytes
    };
    // The first three lengths all have to come to 3. The misspelt "pageSze" must yield a message
    // that repeats the name as written.
    const Case cases[] = {
        {"pageSize", nullptr},
        {"pageSize + 0", nullptr},
        {"prev.pageSize", nullptr},
        {"pageSze", "Length with name 'pageSze' of structure 'P' not found"},
    };
    for (const Case& c : cases) {
        Mapping m(std::string(R"(<structure name="S" length="remaining">)"
                              R"(<number name="pageSize" type="integer" length="1"/>)"
                              R"(<structure name="P" length=")") +
                      c.length +
                      R"("><number name="d" type="integer" length="1"/></structure>)"
                      R"(<number name="after" type="integer" length="1"/></structure>)",
                  Bytes{3, 0xAA, 0xBB, 0xCC, 7});
        ASSERT_EQ(m.run(), RC_SUCCESS);
        const Lines lines = m.lines();
        if (c.message == nullptr) {
            // P starts at bit 8 and takes three bytes. d reads the first, so bits 16 to 31 are
            // left over in P, and the next element follows at bit 32 with the value 7.
            EXPECT_TRUE(holds(lines, "      E @16+16")) << c.length << testing::PrintToString(lines);
            EXPECT_TRUE(holds(lines, "    after[0] @32+8 = 7")) << c.length << testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(logged(m.log, c.message)) << c.length << testing::PrintToString(m.log.messages());
        }
    }
}

TEST(MappingFaultsTest, AnUndefinedRepeatCountElementIsNamedByItsId)
{
    // No element has the id 99, so there is no name to report and the message has to quote the id.
    Mapping m(R"(<structure name="S" length="remaining"><structure name="Counted" repeat="id:99">)"
              R"(<number name="x" type="integer" length="1"/></structure></structure>)",
              Bytes{1, 2});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(m.log, "Repeat count element 'ID: 99' of structure 'Counted' not found"))
        << testing::PrintToString(m.log.messages());
}

// An offset followed before the structure that holds a variable is mapped: the message says where it
// stands and which element and structure it is about.
TEST(MappingFaultsTest, AMissingVariableIsReportedWithItsElementAndStructure)
{
    // p reads 3 and leads to T while F is being mapped. H, whose biHeight would read 2 from byte
    // 1, comes after F, so the length of pixels can't be computed yet.
    Mapping m(R"(<structure name="S" length="remaining">)"
              R"(<structure name="F"><offset name="p" length="1" references="id:7"/></structure>)"
              R"(<structure name="H"><number name="biHeight" type="integer" length="1"/></structure>)"
              R"(<binary name="rest" length="remaining"/></structure>)"
              R"(<structure name="T" id="7"><binary name="pixels" length="biHeight * 2"/></structure>)",
              Bytes{3, 2, 0, 0xAA, 0xBB});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(m.log, "Variable 'biHeight' not found - element 'pixels' of structure 'T'"))
        << testing::PrintToString(m.log.messages());
}

// Alternatives of a variable-order structure: one that does not match takes up none of the bytes, whether
// its length is fixed or read from its own field, so the alternative that does match finds them.
TEST(MappingFaultsTest, AnAlternativeThatDoesNotMatchConsumesNothing)
{
    // The fixed values 65 and 66 are the codes of 'A' and 'B', so the first byte alone decides
    // which alternative matches.
    const std::string fixed = R"(<structure name="A" length="4" repeatmin="0">)"
                              R"(<number name="ma" type="integer" length="1" fixedval="65" mustmatch="yes"/>)"
                              R"(<number name="a" type="integer" length="1"/></structure>)";
    // The length of B is the value of len plus the lengthoffset of 2, which covers the two fields
    // themselves: len = 1 makes three bytes, len = 0 makes two. The length is thus known only
    // after len has been read, possibly from bytes that belong to an A.
    const std::string segment =
        R"(<structure name="B" length="len" lengthoffset="2" repeatmin="0">)"
        R"(<number name="mb" type="integer" length="1" fixedval="66" mustmatch="yes"/>)"
        R"(<number name="len" type="integer" length="1"/></structure>)";
    struct Case {
        std::string alternatives; // in the order they are tried
        Bytes bytes;
        Lines lines;
    };
    // In the first row A is tried on 'B' and fails, B then takes bits 0 to 23, and A finds its 'A'
    // at bit 24. In the second row B is tried first and fails on 'A'; A takes four bytes, B with
    // len = 0 ends at bit 48, and the second A starts there. Had a failed try moved the position,
    // these offsets would shift.
    const Case cases[] = {
        {fixed + segment,
         Bytes{'B', 1, 9, 'A', 5, 0, 0},
         {"S Root[0] @0", "  S S[0] @0", "    S V[0] @0", "      S B[0] @0", "        mb[0] @0+8 = 66",
          "        len[0] @8+8 = 1", "        E @16+8", "      S A[0] @24", "        ma[0] @24+8 = 65",
          "        a[0] @32+8 = 5", "        E @40+16"}},
        {segment + fixed,
         Bytes{'A', 5, 0, 0, 'B', 0, 'A', 6, 0, 0},
         {"S Root[0] @0", "  S S[0] @0", "    S V[0] @0", "      S A[0] @0", "        ma[0] @0+8 = 65",
          "        a[0] @8+8 = 5", "        E @16+16", "      S B[0] @32", "        mb[0] @32+8 = 66",
          "        len[0] @40+8 = 0", "      S A[0] @48", "        ma[0] @48+8 = 65",
          "        a[0] @56+8 = 6", "        E @64+16"}},
    };
    for (const Case& c : cases) {
        Mapping m(R"(<structure name="S" length="remaining"><structure name="V" order="variable" )"
                  R"(repeatmax="unlimited">)" +
                      c.alternatives + "</structure></structure>",
                  c.bytes);
        ASSERT_EQ(m.run(), RC_SUCCESS);
        EXPECT_FALSE(m.failed);
        // The full list is compared, so a result left over from a failed alternative would show as
        // an extra line.
        EXPECT_EQ(m.lines(), c.lines) << testing::PrintToString(m.log.messages());
        EXPECT_FALSE(logged(m.log, "Skip '")) << testing::PrintToString(m.log.messages());
    }
}

// The mapping messages a grammar can reach, each with what the run leaves behind: a structure that cannot
// be mapped either fails the run or is passed over with its message.
TEST(MappingFaultsTest, EachMappingMessageAndTheResultsItLeaves)
{
    // z follows the element under test in several rows; its position shows how far the mapping had
    // got.
    const std::string z = R"(<number name="z" type="integer" length="1"/>)";
    const std::string b = R"(<number name="b" type="integer" length="1"/>)";
    struct Case {
        std::string elements; // of the start structure S
        Bytes bytes;
        const char* message;
        bool failed;
        Lines lines;
    };
    // A failed run leaves no results at all, not even the root line.
    const Lines none;
    // In the first row a ends at byte 1, so aligning to 4 needs 24 bits of padding, and padding
    // plus four bytes don't fit into the four that remain. An unknown length name lets R take just
    // its b, which puts z at bit 8. An unresolved structref takes no bytes, so z starts at bit 0.
    // With repeatmax="3" the fourth 7 goes to z although it would match b too. In the last row v
    // is 1, and the expression divides by v - 1 = 0.
    const Case cases[] = {
        {R"(<number name="a" type="integer" length="1"/><structure name="R" alignment="4" length="4">)" + b +
             "</structure>",
         Bytes{1, 2, 3, 4, 5}, "Alignment '24' bits + structure size '4' exceeds remaining size '4'", true,
         none},
        {R"(<structure name="R" length="prev.nosuch">)" + b + "</structure>" + z,
         Bytes{1, 2, 3},
         "Length of name 'prev.nosuch' of structure 'R' not found in parsed results",
         false,
         {"S Root[0] @0", "  S S[0] @0", "    S R[0] @0", "      b[0] @0+8 = 1", "    z[0] @8+8 = 2",
          "    E @16+8"}},
        {R"(<structure name="R" length="nosuch + 1">)" + b + "</structure>" + z,
         Bytes{1, 2, 3},
         "Length with name 'nosuch' of structure 'R' not found",
         false,
         {"S Root[0] @0", "  S S[0] @0", "    S R[0] @0", "      b[0] @0+8 = 1", "    z[0] @8+8 = 2",
          "    E @16+8"}},
        {R"(<structure name="R" length="this.size"><number name="size" type="integer" length="1"/></structure>)" +
             z,
         Bytes{0, 2, 3}, "Length field with value '0' contains size '3'", true, none},
        {R"(<structure name="R" repeatmax="0">)" + b + "</structure>" + z, Bytes{1, 2},
         "Stop mapping 'R' - maximum repeat count '0' reached", true, none},
        {R"(<structref name="r" structure="id:55"/>)" + z,
         Bytes{1, 2},
         "Structure for element 'r' of structure 'S' not set!",
         false,
         {"S Root[0] @0", "  S S[0] @0", "    z[0] @0+8 = 1", "    E @8+8"}},
        {R"(<structure name="R" repeatmin="2" repeatmax="3">)"
         R"(<number name="b" type="integer" length="1" fixedval="7" mustmatch="yes"/></structure>)" +
             z,
         Bytes{7, 2, 3},
         "Minimum element repeat count of '2' for element 'R' of structure 'S' not reached ('0')", true,
         none},
        {R"(<number name="b" type="integer" length="1" fixedval="7" mustmatch="yes" repeatmin="2" )"
         R"(repeatmax="3"/>)" +
             z,
         Bytes{7, 7, 7, 7, 2},
         "Processed 'S' ...",
         false,
         {"S Root[0] @0", "  S S[0] @0", "    b[0] @0+8 = 7", "    b[1] @8+8 = 7", "    b[2] @16+8 = 7",
          "    z[0] @24+8 = 7", "    E @32+8"}},
        {R"(<number name="b" type="integer" length="1" fixedval="7" mustmatch="yes"/>)", Bytes{1},
         "Failed to map structures", true, none},
        {R"x(<number name="v" type="integer" length="1" valueexpression="v / (v - 1)"/>)x" + z, Bytes{1, 2},
         "Error computing value of element 'v' of structure 'S'", true, none},
    };
    for (const Case& c : cases) {
        // S extends over all the bytes, so in a run that succeeds those that no element takes show
        // up as an E line.
        Mapping m(R"(<structure name="S" length="remaining">)" + c.elements + "</structure>", c.bytes);
        ASSERT_EQ(m.run(), RC_SUCCESS) << c.elements;
        // run() returns RC_SUCCESS for failed mappings as well, so the outcome has to be read from
        // the failed flag.
        EXPECT_EQ(m.failed, c.failed) << c.elements;
        EXPECT_TRUE(logged(m.log, c.message)) << c.elements << testing::PrintToString(m.log.messages());
        EXPECT_EQ(m.lines(), c.lines) << c.elements;
    }
}

} // namespace
