// The structure and element steps: what a grammar over bytes gives as results and messages, the limits the
// steps keep on hostile grammars and files.
#include "c/mapperimpl.h"
#include "c/structuremapper.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace mapping_test;

using Lines = std::vector<std::string>;

// A grammar whose start structure S holds the given elements over the whole data.
std::string startHolding(const std::string& elements, const std::string& attributes = "")
{
    // The length "remaining" makes S span the whole data, so bytes its elements leave over show up
    // as a closing E line in the tests below.
    return "<structure name=\"S\" length=\"remaining\" " + attributes + ">" + elements + "</structure>";
}

TEST(StructureMappingTest, RepeatedNumbersStopAtTheirMaximum)
{
    Mapping m(startHolding(R"(<number name="n" type="integer" length="1" repeatmax="3"/>)"),
              Bytes{5, 6, 7, 8, 9});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_FALSE(m.failed);
    // A line reads name[repetition] @start+length = value, with start and length in bits; S marks
    // the start of a structure and E the bytes left unmapped. Here 8 and 9 stay over after three
    // numbers: two bytes from bit 24, hence @24+16.
    EXPECT_EQ(m.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    n[0] @0+8 = 5", "    n[1] @8+8 = 6",
                                "    n[2] @16+8 = 7", "    E @24+16"}));
}

// Integers of whole bytes, every width, signedness and byte order, read back to back from after an odd
// byte over more than one window of bytes: each value is what its bytes say.
TEST(StructureMappingTest, WholeByteIntegersReadAsTheirBytesSay)
{
    // The data is 1500 bytes long at width 1 and 12000 at width 8, plus the leading byte, so that
    // the reads cross from one window of bytes into the next.
    const int records = 1500;
    for (int width = 1; width <= 8; width++) {
        for (bool isSigned : {false, true}) {
            for (bool big : {false, true}) {
                SCOPED_TRACE(std::to_string(width) + (isSigned ? " signed" : " unsigned") +
                             (big ? " big" : " little"));
                // This byte belongs to the number "pre" and moves the integers to start at byte 1,
                // so the wider ones do not lie on multiples of their width.
                Bytes bytes{0x7F};
                // The step 37 is odd, so the low byte runs through all 256 values before it
                // repeats, giving integers with and without the top bit set. The first bytes are
                // 0x81, 0xA6 and 0xCB.
                for (int i = 0; i < records * width; i++)
                    bytes.push_back(static_cast<uint8_t>(i * 37 + 0x81));
                std::vector<std::string> expected;
                for (int r = 0; r < records; r++) {
                    // Builds the expected value from its most significant byte down, which is the
                    // first byte in big order and the last in little. The bytes 0x81 0xA6 give
                    // 0x81A6 = 33190 big and 0xA681 = 42625 little.
                    uint64_t bits = 0;
                    for (int k = 0; k < width; k++)
                        bits = (bits << 8) | bytes[1 + r * width + (big ? k : width - 1 - k)];
                    const bool negative = isSigned && (bits >> (8 * width - 1)) != 0;
                    // Fills the bits above the integer with ones so that the cast gives the
                    // negative value: 0x81A6 becomes -32346. At width 8 the sign bit is already
                    // the top bit, and a shift by 64 would be undefined.
                    if (negative && width < 8)
                        bits |= ~UINT64_C(0) << (8 * width);
                    expected.push_back(negative ? std::to_string(static_cast<int64_t>(bits))
                                                : std::to_string(bits));
                }
                const std::string number = "<number name=\"n\" type=\"integer\" length=\"" +
                                           std::to_string(width) + "\" endian=\"" +
                                           (big ? "big" : "little") + "\" signed=\"" +
                                           (isSigned ? "yes" : "no") + "\"/>";
                Mapping m(startHolding(R"(<number name="pre" type="integer" length="1"/>)"
                                       R"(<structure name="R" repeatmax="unlimited">)" +
                                       number + "</structure>"),
                          bytes);
                ASSERT_EQ(m.run(), RC_SUCCESS);
                // Collects the text after " = " from the lines of n; the line of "pre" has no n[0]
                // and drops out. Comparing whole lists catches missing and extra records as well
                // as wrong values.
                std::vector<std::string> values;
                for (const std::string& line : m.lines()) {
                    const size_t at = line.find("n[0] @");
                    if (at != std::string::npos)
                        values.push_back(line.substr(line.find(" = ") + 3));
                }
                EXPECT_EQ(values, expected);
            }
        }
    }
}

TEST(StructureMappingTest, OptionalAndRequiredElements)
{
    // b must read 2: absent in the second record, where the optional c is also absent and d reads 3.
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <structure name="R" repeatmax="unlimited">
        <number name="a" type="integer" length="1" fixedval="1" mustmatch="yes"/>
        <number name="b" type="integer" length="1" fixedval="2" mustmatch="yes" repeatmin="0"/>
        <number name="x" type="integer" length="1" fixedval="3" mustmatch="yes"/>
    </structure>
</structure>)";
    Mapping m(grammar, Bytes{1, 2, 3, 1, 3, 1, 9});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    // The record at byte 5 reads a = 1, but 9 matches neither the optional b nor the required x.
    // The record goes as a whole, including the a that did match, so its two bytes appear as E
    // @40+16.
    EXPECT_EQ(m.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    S R[0] @0", "      a[0] @0+8 = 1",
                                "      b[0] @8+8 = 2", "      x[0] @16+8 = 3", "    S R[1] @24",
                                "      a[0] @24+8 = 1", "      x[0] @32+8 = 3", "    E @40+16"}));
    // The optional b may be missing without harm; it is the required x, found 0 times instead of
    // 1, that ends the repetition.
    EXPECT_TRUE(logged(
        m.log, "Minimum element repeat count of '1' for element 'x' of structure 'R' not reached ('0')"));
}

// The byte 5 differs from the fixed value 7 in both rounds. With "yes" the number is not kept;
// with "no" it is mapped with the value it has. The message comes in both cases and the run
// succeeds in both.
TEST(StructureMappingTest, MustMatchDecidesWhetherAFixedValueMismatchCounts)
{
    for (const bool mustMatch : {true, false}) {
        const std::string element =
            std::string(R"(<number name="n" type="integer" length="1" fixedval="7" mustmatch=")") +
            (mustMatch ? "yes" : "no") + "\"/>";
        Mapping m(startHolding(element), Bytes{5});
        ASSERT_EQ(m.run(), RC_SUCCESS);
        const Lines lines = m.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "    n[0] @0+8 = 5"), mustMatch ? 0 : 1)
            << mustMatch;
        EXPECT_TRUE(logged(m.log, "No fixed value for element 'n' of structure 'S' / value '5' at position "
                                  "'0' found (must match: '" +
                                      std::string(mustMatch ? "yes" : "no") + "')"));
    }
}

// The length is the element's value plus the offset, and it counts the size byte itself. The first
// record spans 3 + 1 = 4 bytes, one for size and 24 bits left over; the second starts at bit 32
// and spans 2 + 1 = 3 bytes.
TEST(StructureMappingTest, LengthsGivenByAnElementOfTheStructure)
{
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <structure name="R" length="this.size" lengthoffset="1" repeatmax="unlimited">
        <number name="size" type="integer" length="1" signed="yes"/>
    </structure>
</structure>)";
    Mapping m(grammar, Bytes{3, 0, 0, 0, 2, 0, 0});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_EQ(m.lines(),
              (Lines{"S Root[0] @0", "  S S[0] @0", "    S R[0] @0", "      size[0] @0+8 = 3",
                     "      E @8+24", "    S R[1] @32", "      size[0] @32+8 = 2", "      E @40+16"}));

    // Read as signed, 0xFF is -1. Adding the offset of 1 would give 0, so the expected message
    // means that the element's value is judged before the offset is added.
    Mapping negative(grammar, Bytes{0xFF, 0});
    ASSERT_EQ(negative.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(
        negative.log,
        "Structure length using value of element 'size' of structure 'R' evaluated to a negative result"));

    // 0x7F is the largest positive value of a signed byte. The message names the field's own value
    // 127, without the offset, against the 2 bytes there are.
    Mapping huge(grammar, Bytes{0x7F, 0});
    ASSERT_EQ(huge.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(huge.log, "Length field with value '127' exceeds remaining structure size '2'"));
}

TEST(StructureMappingTest, AHugeLengthFieldIsTooLongNotOneByte)
{
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <structure name="R" length="size">
        <number name="size" type="integer" length="8"/>
        <binary name="rest" length="remaining"/>
    </structure>
</structure>)";
    // The size is 2^61 + 1 bytes. In bits that is 2^64 + 8, which would wrap to 8 in 64 bits and
    // pass as a length of one byte, so the limit has to be checked without that overflow.
    Mapping m(grammar, Bytes{0x20, 0, 0, 0, 0, 0, 0, 1, 0xAA, 0xBB});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_TRUE(
        logged(m.log, "Length field with value '2305843009213693953' exceeds remaining structure size '10'"))
        << ::testing::PrintToString(m.log.messages());
    // With the length refused, the binary behind the size must not be mapped, not even with a
    // shortened length.
    for (const std::string& line : m.lines())
        EXPECT_EQ(line.find("rest"), std::string::npos) << line;
}

TEST(StructureMappingTest, FixedLengthsSkipWhatTheElementsLeave)
{
    Mapping m(startHolding(
                  R"(<structure name="R" length="4"><number name="a" type="integer" length="1"/></structure>
                              <number name="z" type="integer" length="1"/>)"),
              Bytes{1, 2, 3, 4, 5});
    // R spans 4 bytes although its only element takes one: the other 24 bits become E @8+24, and z
    // is read at bit 32, behind the whole structure.
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_EQ(m.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    S R[0] @0", "      a[0] @0+8 = 1",
                                "      E @8+24", "    z[0] @32+8 = 5"}));

    Mapping tooLong(
        startHolding(
            R"(<structure name="R" length="10"><number name="a" type="integer" length="1"/></structure>)"),
        Bytes(8, 0));
    // A length written as a number in the grammar is checked against the remaining size too, with
    // a message of its own: 10 bytes are asked for and 8 are there.
    ASSERT_EQ(tooLong.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(tooLong.log, "Length field of size '10' exceeds remaining size '8'"));
}

TEST(StructureMappingTest, RepeatedFixedLengthRecordsKeepAnOptionalFirstElement)
{
    // The optional first element of every record is mapped, not only in the first record.
    Mapping m(startHolding(R"(<structure name="R" length="4" repeatmax="3">
                                  <number name="o" type="integer" length="1" repeatmin="0"/>
                                  <number name="a" type="integer" length="1"/>
                              </structure>)"),
              bytes_test::countingBytes(12));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const Lines lines = m.lines();
    // Records start at bits 0, 32 and 64, and the counting bytes make each value equal to its byte
    // position. If o were left out of the second record, a would take byte 4 and the line for o at
    // bit 32 would be missing.
    for (const char* expected : {"      o[0] @0+8 = 0", "      o[0] @32+8 = 4", "      o[0] @64+8 = 8"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

// Six bytes fill three records of two. At the end of the data both elements may be absent, so a
// fourth record could match without taking a byte; its start must not stay in the results, or the
// count would be 4.
TEST(StructureMappingTest, UnlimitedOptionalRecordsLeaveNoEmptyTrailingStart)
{
    Mapping m(startHolding(R"(<structure name="R" repeatmax="unlimited">
                                  <number name="a" type="integer" length="1" repeatmin="0"/>
                                  <number name="b" type="integer" length="1" repeatmin="0"/>
                              </structure>)"),
              bytes_test::countingBytes(6));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const Lines lines = m.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("S R[") != std::string::npos; }),
              3);
}

// With variable order, repeatmax limits how many elements are taken, not how many structures are
// made. A, B and A are three iterations inside the single V[0], and each number has index 0.
TEST(StructureMappingTest, VariableOrderTakesOneElementPerIteration)
{
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <structure name="V" order="variable" repeatmax="%s">
        <number name="A" type="integer" length="1" fixedval="65" mustmatch="yes" repeatmin="0"/>
        <number name="B" type="integer" length="1" fixedval="66" mustmatch="yes" repeatmin="0"/>
    </structure>
</structure>)";
    std::string unlimited = grammar;
    unlimited.replace(unlimited.find("%s"), 2, "unlimited");
    Mapping m(unlimited, Bytes{'A', 'B', 'A'});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_EQ(m.lines(), (Lines{"S Root[0] @0", "  S S[0] @0", "    S V[0] @0", "      A[0] @0+8 = 65",
                                "      B[0] @8+8 = 66", "      A[0] @16+8 = 65"}));
    EXPECT_TRUE(logged(m.log, "Stop mapping 'V' - remaining size '3' consumed"));

    // With one iteration allowed, only the first element is taken. Searching for "= 6" finds both
    // 65 and 66, so a B mapped in addition to the A would be counted as well.
    std::string once = grammar;
    once.replace(once.find("%s"), 2, "1");
    Mapping single(once, Bytes{'A', 'B', 'A'});
    ASSERT_EQ(single.run(), RC_SUCCESS);
    const Lines lines = single.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("= 6") != std::string::npos; }),
              1);
}

// The number a ends at byte 1, and an alignment of 4 moves R on to byte 4, which is bit 32. As the
// bytes count up from 0, b reads 4 there.
TEST(StructureMappingTest, AlignmentSkipsToTheNextMultiple)
{
    Mapping m(startHolding(R"(<number name="a" type="integer" length="1"/>
                              <structure name="R" alignment="4"><number name="b" type="integer" length="1"/></structure>)"),
              bytes_test::countingBytes(8));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const Lines lines = m.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    S R[0] @32"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "      b[0] @32+8 = 4"), lines.end());
}

TEST(StructureMappingTest, RecursionStopsAtLevelFiftyOne)
{
    // Each level maps one byte, then itself again behind it.
    const std::string grammar = R"(
<structure name="S" id="1">
    <number name="a" type="integer" length="1"/>
    <structref name="next" structure="id:1" repeatmin="0"/>
</structure>)";
    // Each level starts one byte further on, so S is never opened twice at one position and the
    // level limit has to stop the run. 100 bytes are more than the 51 that levels 0 to 50 take, so
    // the data does not run out first.
    Mapping m(grammar, Bytes(100, 1));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_EQ(loggedCount(m.log, "Structure recursion level reached '51' - stop here"), 1u);
    const Lines lines = m.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("a[0]") != std::string::npos; }),
              51)
        << "levels 0 to 50 map";
}

// Here the reference stands before the number, so S would open again at position 0 without having
// taken a byte. That is caught by position at once and does not wait for the level limit.
TEST(StructureMappingTest, AStructureHoldingItselfAtItsOwnStartStops)
{
    const std::string grammar = R"(
<structure name="S" id="1">
    <structref name="again" structure="id:1"/>
    <number name="a" type="integer" length="1"/>
</structure>)";
    Mapping m(grammar, Bytes(16, 1));
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(m.log, "Structure 'S' already being mapped at pos '0' - stop here"));
}

TEST(StructureMappingTest, RepeatCountsAreSixtyFourBit)
{
    // One way to count the records of R: the number element put in front of it, the bytes to map,
    // and how many records must come out.
    struct Case {
        const char* countElement;
        Bytes bytes;
        int records;
    };
    const std::string records = R"(
<structure name="S" length="remaining">
    %s
    <structure name="R" repeat="id:9" repeatmax="unlimited"><number name="x" type="integer" length="1"/></structure>
</structure>)";
    // The count 0xFFFFFFFF would be -1 in a signed 32-bit integer, yet it must allow the three
    // records there are. The eight-byte count is 2^32, whose low 32 bits are 0, and must still
    // allow two. A count of -1 gives no record, and a count of 2 stops before the third byte.
    const Case cases[] = {
        {R"(<number name="c" id="9" type="integer" length="4"/>)", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 3},
        {R"(<number name="c" id="9" type="integer" length="8"/>)", Bytes{0, 0, 0, 1, 0, 0, 0, 0, 1, 2}, 2},
        {R"(<number name="c" id="9" type="integer" length="1" signed="yes"/>)", Bytes{0xFF, 1, 2}, 0},
        {R"(<number name="c" id="9" type="integer" length="1"/>)", Bytes{2, 1, 2, 3}, 2},
    };
    for (const Case& c : cases) {
        std::string grammar = records;
        grammar.replace(grammar.find("%s"), 2, c.countElement);
        Mapping m(grammar, c.bytes);
        ASSERT_EQ(m.run(), RC_SUCCESS);
        const Lines lines = m.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("S R[") != std::string::npos; }),
                  c.records)
            << c.countElement;
    }
}

// The expression refers to n while n is being mapped, so it works on the value just read: 4
// becomes 8. The value changes, while start and length still describe the byte in the data.
TEST(StructureMappingTest, ValueExpressionsUseTheElementsOwnValue)
{
    Mapping m(startHolding(R"(<number name="n" type="integer" length="1" valueexpression="n * 2"/>)"),
              Bytes{4});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const Lines lines = m.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    n[0] @0+8 = 8"), lines.end());
}

TEST(StructureMappingTest, PreviousLengthsAfterACut)
{
    // The first record's size is cut away with the record (its check fails); "prev.size" then answers the
    // size read before it.
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <number name="size" type="integer" length="1"/>
    <structure name="R" repeatmin="0">
        <number name="size" type="integer" length="1"/>
        <number name="check" type="integer" length="1" fixedval="0" mustmatch="yes"/>
    </structure>
    <structure name="T" length="prev.size"><binary name="data" length="remaining"/></structure>
</structure>)";
    // The outer size is 2. R reads size 5 and then a check of 1 instead of 0, so R is dropped and
    // T starts at byte 1, where R had started. T takes 2 bytes, 05 and 01; a length of 5 would not
    // fit into the 4 bytes left.
    Mapping m(grammar, Bytes{2, 5, 1, 0xAA, 0xBB});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const Lines lines = m.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "      data[0] @8+16 = 0501"), lines.end())
        << ::testing::PrintToString(lines);
}

// ---- Offsets ----

std::string offsetGrammar(const std::string& offsetAttributes, const std::string& extra = "")
{
    // S begins with a four-byte big-endian offset p to T, which maps one byte. Extra attributes go
    // into the offset's tag, and extra elements follow it inside S, so they are read from byte 4
    // on.
    return R"(
<structure name="S" length="remaining">
    <offset name="p" length="4" endian="big" references="id:7" )" +
           offsetAttributes + R"(/>
    )" + extra +
           R"(
</structure>
<structure name="T" id="7"><number name="t" type="integer" length="1"/></structure>)";
}

TEST(StructureMappingTest, OffsetsFollowTheirTargets)
{
    struct Case {
        std::string attributes;
        Bytes bytes;
        std::string expected; // a line of the results, or a message
        bool isMessage;
    };
    // An offset of 6 leads to byte 6, bit 48, where T reads 42; with additional="2" a stored 4
    // leads to the same byte. A null offset that is not followed keeps its own result, and
    // 0xFFFFFF00 = 4294967040 lies behind the 6 bytes there are.
    const Case cases[] = {
        {"", Bytes{0, 0, 0, 6, 0, 0, 42}, "    S T[0] @48", false},
        {"", Bytes{0, 0, 0, 6, 0, 0, 42}, "      t[0] @48+8 = 42", false},
        {"follownullreference=\"no\"", Bytes{0, 0, 0, 0}, "    p[0] @0+32 = 0", false},
        {"follownullreference=\"no\"", Bytes{0, 0, 0, 0},
         "Don't follow NULL reference of offset element named 'p'", true},
        {"", Bytes{0xFF, 0xFF, 0xFF, 0x00, 0, 0},
         "Offset with value '4294967040'/4294967040' points behind file size '6'", true},
        {"additional=\"2\"", Bytes{0, 0, 0, 4, 0, 0, 42}, "      t[0] @48+8 = 42", false},
    };
    for (const Case& c : cases) {
        Mapping m(offsetGrammar(c.attributes), c.bytes);
        ASSERT_EQ(m.run(), RC_SUCCESS);
        if (c.isMessage) {
            EXPECT_TRUE(logged(m.log, c.expected))
                << c.expected << ::testing::PrintToString(m.log.messages());
        } else {
            const Lines lines = m.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end())
                << c.expected << ::testing::PrintToString(lines);
        }
    }
}

TEST(StructureMappingTest, OffsetsNeverWrap)
{
    // An eight-byte offset of all ones from byte 16 points behind the end; it does not wrap to byte 15.
    Mapping far(R"(
<structure name="S" length="remaining">
    <binary name="pad" length="16"/>
    <offset name="p" length="8" endian="big" references="id:7" relative-to="id:3" id="3"/>
</structure>
<structure name="T" id="7"><number name="t" type="integer" length="1"/></structure>)",
                Bytes(32, 0xFF));
    ASSERT_EQ(far.run(), RC_SUCCESS);
    // The base is the offset's own position, 16. The target is reported as 2^64 - 1 instead of the
    // 15 that a wrapped sum would give, so it is seen to lie behind byte 32.
    EXPECT_TRUE(
        logged(far.log,
               "Offset with value '18446744073709551615'/18446744073709551615' points behind file size '32'"))
        << ::testing::PrintToString(far.log.messages());

    // A size element near 2^64 does not wrap past the end either: the reference is skipped.
    Mapping sized(
        offsetGrammar("referenced-size=\"id:5\"", R"(<number name="n" id="5" type="integer" length="8"/>)"),
        Bytes{0, 0, 0, 12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2});
    // The size n is 2^64 - 16 and the target is byte 12, so the block would end at 2^64 - 4, far
    // behind the 14 bytes of data. No start of T may appear.
    ASSERT_EQ(sized.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(sized.log, "exceed file size '14'")) << ::testing::PrintToString(sized.log.messages());
    for (const std::string& line : sized.lines())
        EXPECT_EQ(line.find("S T["), std::string::npos) << line;
}

TEST(StructureMappingTest, PointerCyclesEndAndSharedBlocksStillMap)
{
    // A node pointing at itself matches once.
    Mapping self(R"(
<structure name="S" id="7"><offset name="p" length="1" references="id:7"/></structure>)",
                 Bytes{0, 0});
    // The byte at 0 holds 0, so p leads back to the S that contains it. The second visit is
    // skipped with a message and the run ends normally.
    ASSERT_EQ(self.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(self.log, "Structure 'S' at offset '0' already mapped - skip it"));

    // Two pointers to one block map it twice.
    Mapping shared(R"(
<structure name="S" length="remaining">
    <offset name="p" length="1" references="id:7"/>
    <offset name="q" length="1" references="id:7"/>
</structure>
<structure name="T" id="7"><number name="t" type="integer" length="1"/></structure>)",
                   Bytes{3, 3, 0, 9});
    // Both pointers hold 3, and byte 3, bit 24, holds 9. The first visit to T is finished when the
    // second one starts, so this is no cycle and the block must appear twice.
    ASSERT_EQ(shared.run(), RC_SUCCESS);
    const Lines lines = shared.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "      t[0] @24+8 = 9"), 2)
        << ::testing::PrintToString(lines);
}

TEST(StructureMappingTest, ABlowUpOfPointersEndsAtTheResultBudget)
{
    // 40 nodes, each pointing twice at the next: 2^40 paths, cut off by the run's result budget.
    std::string grammar = R"(<structure name="S" id="1">)";
    grammar +=
        R"(<offset name="p" length="1" references="id:1"/><offset name="q" length="1" references="id:1"/>)";
    grammar += "</structure>";
    Bytes bytes;
    // Node k lies at byte 2k, and both of its pointers hold 2k + 2, the position of the next node.
    // The largest value is 2 * 39 + 2 = 80, which fits in a byte.
    for (uint8_t node = 0; node < 40; node++) {
        bytes.push_back(static_cast<uint8_t>(2 * node + 2));
        bytes.push_back(static_cast<uint8_t>(2 * node + 2));
    }
    // The last node, at byte 80, has two null pointers, so the chain leads to no further node. At
    // 41 nodes it is also shorter than the 51 levels at which recursion stops, which leaves the
    // budget to end the run.
    bytes.push_back(0);
    bytes.push_back(0);
    Mapping m(grammar, bytes, true);
    // Errors only: a million step messages would measure the log, not the mapping.
    ASSERT_EQ(LogSetSeverityMask(m.log.log(), 0x3), RC_SUCCESS);
    // The mapper is made anew after the mask is set, so it starts out with the reduced severities.
    m.mapper = mapperOf(m.grammar.get(), m.array.get(), m.log.source());
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_TRUE(logged(m.log, "Mapping stopped: result budget of '1001312' reached"))
        << ::testing::PrintToString(m.log.messages().size());
    uint64_t added = 0;
    ASSERT_EQ(ResultsQueryAddedCount(m.results.get(), &added), RC_SUCCESS);
    // The budget is noticed once it has been passed, so the count lies above it, but by fewer than
    // 100 results.
    EXPECT_GT(added, 1001312u);
    EXPECT_LT(added, 1001312u + 100u) << "the run stops as soon as the budget is spent";
}

// A memory budget in bytes and whether the mapping is expected to end early under it.
struct BudgetCase {
    const char* what;
    uint64_t budget; // set by the host; 0: the default
    bool stops;
};

TEST(StructureMappingTest, AMappingStopsAtItsMemoryBudgetAndKeepsWhatItHas)
{
    const uint64_t count = 20000;
    Bytes bytes(count);
    // The factor 7 is odd, so the byte values repeat only after 256 records, and a record lost or
    // swapped with its neighbour shows up as a wrong value.
    for (uint64_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string grammar =
        startHolding(R"(<structure name="R" repeatmax="unlimited"><number name="n" type="integer" length="1"/>
                        </structure>)");
    const BudgetCase cases[] = {
        {"the default", 0, false},
        {"256 KiB", 256 * 1024, true},
        {"one byte", 1, true},
        {"more than the machine has", UINT64_MAX, false},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.what);
        Mapping m(grammar, bytes);
        ASSERT_EQ(LogSetSeverityMask(m.log.log(), 0x3), RC_SUCCESS);
        ASSERT_EQ(StructureMapperSetMemoryBudget(m.mapper.get(), c.budget), RC_SUCCESS);
        // The budget is read back because 0 and UINT64_MAX are not kept as given, and the message
        // names the value in force.
        uint64_t budget = 0;
        ASSERT_EQ(StructureMapperQueryMemoryBudget(m.mapper.get(), &budget), RC_SUCCESS);
        // Empty results may already use memory, so the checks below look at the growth during the
        // run.
        uint64_t before = 0;
        ASSERT_EQ(ResultsQueryMemoryUsage(m.results.get(), &before), RC_SUCCESS);
        ASSERT_EQ(m.run(), RC_SUCCESS);
        EXPECT_EQ(
            logged(m.log, "Mapping stopped: memory budget of '" + std::to_string(budget) + "' bytes reached"),
            c.stops);
        uint64_t added = 0;
        uint64_t after = 0;
        ASSERT_EQ(ResultsQueryAddedCount(m.results.get(), &added), RC_SUCCESS);
        ASSERT_EQ(ResultsQueryMemoryUsage(m.results.get(), &after), RC_SUCCESS);
        if (c.stops) {
            // A full run adds a start and a number for each of the 20000 records, at least 40000
            // results, so this asks that the run ends before half of them.
            EXPECT_LT(added, count);
            EXPECT_GT(after - before, budget) << "it stops once the budget is spent, not before";
            // Between two looks at the count at most one batch of results is added.
            EXPECT_LT(after - before, budget + STRUCTURE_MAPPER_MEMORY_CHECK_EVERY * 512u);
        }
        // What it keeps is whole: every record's number is its byte, in order, and the export reads it all.
        const Lines lines = m.lines();
        // The counter is also the index of the next expected record, so a gap breaks the
        // comparison from there on. Record 2 holds 2 * 7 + 3 = 17 and must read "n[0] @16+8 = 17".
        uint64_t records = 0;
        for (const std::string& line : lines) {
            const size_t at = line.find("n[0] @");
            if (at == std::string::npos)
                continue;
            EXPECT_EQ(line.substr(at),
                      "n[0] @" + std::to_string(records * 8) + "+8 = " + std::to_string(bytes[records]));
            records++;
        }
        EXPECT_GT(records, 0u);
        EXPECT_EQ(c.stops, records < count);
        GioStream* stream = nullptr;
        ASSERT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        ASSERT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
        EXPECT_EQ(ResultsExportToFile(m.results.get(), stream, EXPORT_RESULTS_FORMAT_XML), RC_SUCCESS);
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(GioMemoryQueryData(stream, &data, &size), RC_SUCCESS);
        // The exported bytes are copied into a string, so the search does not depend on the
        // stream's memory.
        const std::string xml(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        size_t numbers = 0;
        // Moves on by one character after each hit, so every opening tag of n is counted once and
        // the search ends at npos.
        for (size_t at = xml.find("<number name=\"n\""); at != std::string::npos;
             at = xml.find("<number name=\"n\"", at + 1))
            numbers++;
        EXPECT_EQ(numbers, records);
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    }
}

TEST(StructureMappingTest, TheMemoryBudgetDefaultsToAShareOfPhysicalMemory)
{
    // Takes the size of physical memory from the system, so the expected values fit whichever
    // machine runs the test.
    const uint64_t physical =
        static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    ASSERT_GT(physical, 0u);
    Mapping m(startHolding(R"(<number name="n" type="integer" length="1"/>)"), Bytes{1});
    const struct {
        uint64_t set;
        uint64_t kept;
    } cases[] = {
        {0, physical / STRUCTURE_MAPPER_MEMORY_SHARE},
        {1, 1},
        {physical / 2, physical / 2},
        {physical, physical},
        {physical + 1, physical},
        {UINT64_MAX, physical},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(StructureMapperSetMemoryBudget(m.mapper.get(), c.set), RC_SUCCESS);
        uint64_t kept = 0;
        ASSERT_EQ(StructureMapperQueryMemoryBudget(m.mapper.get(), &kept), RC_SUCCESS);
        EXPECT_EQ(kept, c.kept) << c.set;
    }
    // A sane default: room for real mappings, and well short of the whole machine.
    ASSERT_EQ(StructureMapperSetMemoryBudget(m.mapper.get(), 0), RC_SUCCESS);
    uint64_t budget = 0;
    ASSERT_EQ(StructureMapperQueryMemoryBudget(m.mapper.get(), &budget), RC_SUCCESS);
    EXPECT_GE(budget, physical / 8);
    EXPECT_LE(budget, physical / 2);
    EXPECT_EQ(StructureMapperSetMemoryBudget(nullptr, 1), RC_INVALID_PARAMETER);
}

// ---- Floating structures ----

TEST(StructureMappingTest, AFloatingStructureThatConsumesNothingEndsTheScan)
{
    const std::string grammar = R"(
<structure name="Block" id="1">
    <number name="k" type="integer" length="1"/>
</structure>
<structure name="Empty" id="2" floating="yes" consists-of="Block" length="4"/>
<structure name="S" id="3" consists-of="Block" length="remaining">
    <structref name="r" structure="id:1" repeatmax="unlimited"/>
</structure>)";
    // Empty has no elements of its own, and its length of 4 is more than the two bytes of data,
    // while r repeats without limit. A scan that kept accepting matches of no size would not end
    // by itself.
    Mapping m(grammar, Bytes{1, 2});
    ASSERT_EQ(m.run(), RC_SUCCESS);
    uint64_t added = 0;
    ASSERT_EQ(ResultsQueryAddedCount(m.results.get(), &added), RC_SUCCESS);
    // Two bytes can give only a handful of results, so 20 leaves room for structure starts and
    // still catches a repeating empty match.
    EXPECT_LT(added, 20u) << "each floating match must consume something";
}

// ---- Logging ----

TEST(StructureMappingTest, AbsorbedFailuresTraceAThousandLinesAndCountTheRest)
{
    // Every record's optional first element fails its value expression: a failure the mapping absorbs.
    Mapping m(startHolding(R"(<structure name="R" repeatmax="unlimited">
                                  <number name="n" type="integer" length="1" repeatmin="0" valueexpression="n / 0"/>
                                  <number name="m" type="integer" length="1"/>
                              </structure>)"),
              Bytes(4000, 1), false);
    // Created after the mapping is set up, so that the lines checked are those of the run.
    bytes_test::TraceLines trace;
    ASSERT_EQ(m.run(), RC_SUCCESS);
    const std::vector<std::string> lines = trace.lines();
    ASSERT_FALSE(lines.empty());
    // Each of the 4000 records divides by zero once, well over the limit. At most 1000 lines are
    // traced, and the one that counts the rest makes 1001.
    EXPECT_LE(lines.size(), 1001u);
    // rfind with position 0 can match only at the very start of the line, so this is a test for a
    // prefix.
    EXPECT_EQ(lines.back().rfind("Trace lines left out while mapping: '", 0), 0u) << lines.back();
    // Clearing the lines lets the second run be counted alone.
    trace.clear();
    ASSERT_EQ(m.run(), RC_SUCCESS);
    EXPECT_LE(trace.lines().size(), 1001u) << "each run has a budget of its own";
}

TEST(StructureMappingTest, ResultsDoNotDependOnTheLogSource)
{
    const std::string grammar = R"(
<structure name="S" length="remaining">
    <number name="size" type="integer" length="1"/>
    <structure name="R" length="size" repeatmax="unlimited">
        <number name="size" type="integer" length="1"/>
        <string name="s" type="zero-terminated"/>
    </structure>
    <offset name="p" length="1" references="id:7"/>
</structure>
<structure name="T" id="7"><number name="t" type="integer" length="2" endian="little"/></structure>)";
    const Bytes bytes{3, 3, 'a', 0, 4, 'b', 'c', 0, 0, 1, 2};
    // The two mappings differ only in the last argument, which decides whether there is a log
    // source. The grammar mixes a length given by an element, zero-terminated strings and an
    // offset, so several kinds of step are compared.
    Mapping logged(grammar, bytes, true);
    Mapping quiet(grammar, bytes, false);
    ASSERT_EQ(logged.run(), RC_SUCCESS);
    ASSERT_EQ(quiet.run(), RC_SUCCESS);
    EXPECT_EQ(logged.lines(), quiet.lines());
    EXPECT_EQ(logged.failed, quiet.failed);
    // Equal lists would prove little if both were nearly empty, so some results beyond the
    // outermost starts are required.
    EXPECT_GT(logged.lines().size(), 4u);
}

TEST(StructureMappingTest, ANestedRunLeavesTheOuterOneDeferring)
{
    Mapping m(startHolding(R"(<number name="n" type="integer" length="1"/>)"), Bytes{1});
    // Deferring is switched on before the run, as an outer run would have it. The run must leave
    // that state as it found it and not switch it off at its end.
    ASSERT_EQ(LogSrcSetDeferred(m.log.source(), true), RC_SUCCESS);
    ASSERT_EQ(m.run(), RC_SUCCESS);
    // Counted after the run, so messages the run itself delivered do not disturb the comparison.
    const size_t before = m.log.messages().size();
    ASSERT_EQ(LogSrcMessage(m.log.source(), 0, nullptr, "TST", 0, SEVERITY_ERROR, "held back"), RC_SUCCESS);
    EXPECT_EQ(m.log.messages().size(), before) << "still deferred after the run";
    // Delivering the held messages shows that the error was kept and not lost: it was missing from
    // the log before this call and is found there below.
    ASSERT_EQ(LogSrcDeliverDeferred(m.log.source(), true), RC_SUCCESS);
    ASSERT_EQ(LogSrcSetDeferred(m.log.source(), false), RC_SUCCESS);
    EXPECT_TRUE(logged(m.log, "TST held back"));
}

} // namespace
