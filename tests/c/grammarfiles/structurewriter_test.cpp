// The grammar writer's spellings, omissions and references: what a written document says, and that reading
// it back gives the grammar that was written.
#include "c/elementcustom.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/scripts.h"
#include "c/value.h"

#include "tests/c/bytes_fixture.h"
#include "grammar_write_fixture.h"
#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

using namespace grammar_write_test;

namespace {

// What a round trip hands to its test. A null read means the input or the written document was not
// accepted. The grammar comes from the caller's reader, and the tests keep that reader alive for
// as long as they use it.
struct RoundTrip {
    std::string first;       // the document written from the input
    Grammar* read = nullptr; // the first document read back
};

// Reads the document, writes it, reads that back and writes it again: the two written documents must be
// the same bytes.
RoundTrip roundTrip(ManagedReader* reader, const std::string& document, bool byId = false)
{
    RoundTrip trip;
    Grammar* grammar = reader->read(document);
    EXPECT_NE(grammar, nullptr) << document;
    // EXPECT does not end the test, so a refused input returns here with an empty text and a null
    // read. Callers that go on to query the grammar must check read first.
    if (grammar == nullptr)
        return trip;
    // The same byId goes into both writes. It decides how references and ids are spelled, so
    // mixing the two modes would make the texts differ for no fault of the reader.
    trip.first = written(grammar, byId);
    trip.read = reader->read(trip.first);
    EXPECT_NE(trip.read, nullptr) << trip.first;
    if (trip.read != nullptr) {
        // The comparison is with the first written document and not with the input, which may
        // spell out defaults, spaces or number forms that the writer changes.
        EXPECT_EQ(written(trip.read, byId), trip.first);
    }
    return trip;
}

// Plain substring search, so the text looked for must match the writer's attribute order and
// spacing. A closing quote in it matters: value="0" cannot be found inside value="0xFF".
bool has(const std::string& document, const std::string& text)
{
    return document.find(text) != std::string::npos;
}

// Indexes start at 0. A failed query is recorded but does not stop the test, so a caller that
// needs the value must check it for null itself.
Value* fixedValueOf(StructureElement* element, int32_t index)
{
    Value* value = nullptr;
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, index, &value), RC_SUCCESS);
    return value;
}

// Each case is checked twice over: the written text must hold the expected spelling, and the value
// read back must match the original in type, in comparison and, for integers, in its bits.
TEST(GrammarWriter, NumberTextsReadBackAsTheSameNumber)
{
    struct Case {
        const char* element; // a number element holding the value
        const char* spelled; // how the file spells it
    };
    // The display picks the spelling of an integer: 255 is 0377 in octal (3*64 + 7*8 + 7) and 0xFF
    // in hex, and a binary display is spelled in hex too. A negative number stays decimal even
    // under a hex display, and an octal zero is a single 0. Floats take the short form, so 1e-7
    // comes out as 1e-07 with a two-digit exponent.
    const Case cases[] = {
        {R"(<number name="N" length="1" display="octal"><fixedvalues><fixedvalue value="255"/></fixedvalues></number>)",
         R"(value="0377")"},
        {R"(<number name="N" length="1" display="binary"><fixedvalues><fixedvalue value="255"/></fixedvalues></number>)",
         R"(value="0xFF")"},
        {R"(<number name="N" length="1" display="hex"><fixedvalues><fixedvalue value="255"/></fixedvalues></number>)",
         R"(value="0xFF")"},
        {R"(<number name="N" length="8" signed="yes" display="hex"><fixedvalues><fixedvalue value="-1"/></fixedvalues></number>)",
         R"(value="-1")"},
        {R"(<number name="N" length="8" display="hex"><fixedvalues><fixedvalue value="0xFFFFFFFFFFFFFFFF"/></fixedvalues></number>)",
         R"(value="0xFFFFFFFFFFFFFFFF")"},
        {R"(<number name="N" length="1" display="octal"><fixedvalues><fixedvalue value="0"/></fixedvalues></number>)",
         R"(value="0")"},
        {R"(<number name="N" type="float" length="8" minval="0.1"/>)", R"(minval="0.1")"},
        {R"(<number name="N" type="float" length="8" minval="1e-7"/>)", R"(minval="1e-07")"},
        {R"(<number name="N" type="float" length="8" display="exponent" minval="123456.789"/>)",
         R"(minval="123456.789")"},
        {R"(<number name="N" type="float" length="8" minval="1e300"/>)", R"(minval="1e+300")"},
        {R"(<number name="N" type="float" length="8"><fixedvalues><fixedvalue value="1.5"/></fixedvalues></number>)",
         R"(value="1.5")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        ManagedReader reader;
        const std::string document =
            grammarDocument(std::string("<structure name=\"S\">") + c.element + "</structure>");
        // Read separately because roundTrip does not hand out the grammar it made from the input.
        // The one read here is the "before" side of the comparison with trip.read.
        Grammar* original = reader.read(document);
        ASSERT_NE(original, nullptr);
        const RoundTrip trip = roundTrip(&reader, document);
        ASSERT_NE(trip.read, nullptr);
        EXPECT_TRUE(has(trip.first, c.spelled)) << trip.first;

        StructureElement* before = elementNamed(structureNamed(original, "S"), "N");
        StructureElement* after = elementNamed(structureNamed(trip.read, "S"), "N");
        Value* a = nullptr;
        Value* b = nullptr;
        // The expected spelling also tells which value the case is about: one that names minval
        // compares the minimum values, any other the first fixed value.
        if (has(c.spelled, "minval")) {
            ASSERT_EQ(StructureElementQueryMinValue(before, &a), RC_SUCCESS);
            ASSERT_EQ(StructureElementQueryMinValue(after, &b), RC_SUCCESS);
        } else {
            a = fixedValueOf(before, 0);
            b = fixedValueOf(after, 0);
        }
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        VALUE_TYPE typeA = VALUE_NONE;
        VALUE_TYPE typeB = VALUE_NONE;
        ASSERT_EQ(ValueQueryType(a, &typeA), RC_SUCCESS);
        ASSERT_EQ(ValueQueryType(b, &typeB), RC_SUCCESS);
        // Checked on its own, so that a number which comes back as another type fails here
        // whatever the comparison below makes of the pair.
        EXPECT_EQ(typeA, typeB);
        EXPECT_EQ(ValueCompare(a, b), 0);
        uint64_t bitsA = 0;
        // Starts out different from bitsA, so that the two cannot be equal unless the queries
        // filled them in.
        uint64_t bitsB = 1;
        // Floats have no integer bits to ask for, so ValueCompare is their check. For integers the
        // unsigned query gives the raw pattern: -1 in 8 bytes must show the same 64 bits before
        // and after.
        if (typeA != VALUE_NUMBER_FLOAT) {
            ASSERT_EQ(ValueQueryNumberUnsigned(a, &bitsA), RC_SUCCESS);
            ASSERT_EQ(ValueQueryNumberUnsigned(b, &bitsB), RC_SUCCESS);
            EXPECT_EQ(bitsA, bitsB);
        }
    }
}

// A fixed value of a signed number is read as signed, whatever its own type: its bits must survive that.
TEST(GrammarWriter, FixedValuesReadAsSignedKeepTheirBits)
{
    // The number does not say that it is signed; that comes from signed="yes" on the structure
    // around it.
    const std::string document = grammarDocument(
        R"(<structure name="S" signed="yes"><number name="N" length="8" display="hex" fixedval="0xFFFFFFFFFFFFFFFE"/></structure>)");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document);
    ASSERT_NE(trip.read, nullptr);
    // 0xFFFFFFFFFFFFFFFE is 2^64 - 2, which read as a signed 64-bit number is -2. The minus form
    // is used although the display is hex.
    EXPECT_TRUE(has(trip.first, R"(value="-2")")) << trip.first;
    uint64_t bits = 0;
    ASSERT_EQ(
        ValueQueryNumberUnsigned(fixedValueOf(elementNamed(structureNamed(trip.read, "S"), "N"), 0), &bits),
        RC_SUCCESS);
    // Asking for the value as unsigned turns -2 back into 2^64 - 2, the pattern the input gave.
    EXPECT_EQ(bits, 0xFFFFFFFFFFFFFFFEull);
}

// The same grammar is written under the normal locale and under one with a decimal comma. A
// formatter that followed the locale would give 2500,25 in the second text, which a reader
// expecting a point could not take as the same number.
TEST(GrammarWriter, NumberTextsIgnoreTheProcessLocale)
{
    // Covers an 8-byte and a 4-byte float, a negative one, and a value above a thousand, where a
    // locale's grouping mark would show as well.
    const std::string document = grammarDocument(
        R"(<structure name="S"><number name="F" type="float" length="8" minval="0.1" maxval="2500.25"/>
           <number name="G" type="float" length="4"><fixedvalues><fixedvalue value="-1.5"/></fixedvalues></number></structure>)");
    ManagedReader reader;
    Grammar* grammar = reader.read(document);
    ASSERT_NE(grammar, nullptr);
    const std::string underC = written(grammar, true);
    std::string underComma;
    {
        // The block keeps the scope to this one write, so the checks after it run once the scope
        // has ended.
        locale_test::CommaLocaleScope scope;
        // Without this the two texts would also match where the comma locale could not be set, and
        // the test would prove nothing.
        ASSERT_TRUE(scope.active()) << scope.problem();
        underComma = written(grammar, true);
    }
    EXPECT_EQ(underComma, underC);
    // Equal texts could share the same wrong spelling, so one number is also checked against its
    // literal form.
    EXPECT_TRUE(has(underC, R"(maxval="2500.25")")) << underC;
}

// A parent structure setting a property and a child structure that sets it back to the default: the child's
// override is written and read back.
TEST(GrammarWriter, OverridesBackToADefaultSurvive)
{
    // Both fragments start inside the structure's opening tag and must close it with their own
    // ">". A case about an element has no attributes for the structure and so begins with ">" at
    // once.
    struct Case {
        const char* parent; // attributes of the parent structure P, then its elements
        const char* child;  // attributes of the child C extending P, then its elements
        const char* spelled;
    };
    // These child values are defaults, which the writer may drop elsewhere, but here the parent
    // says otherwise. With strokecolor FF0000 on the parent's A, dropping the child's 000000 would
    // make it read back as FF0000.
    const Case cases[] = {
        {R"(order="variable"><number name="A" length="1"/>)", R"(order="fixed">)", R"(order="fixed")"},
        {R"(lengthoffset="4"><number name="A" length="1"/>)", R"(lengthoffset="0">)", R"(lengthoffset="0")"},
        {R"(repeatmin="2" repeatmax="3"><number name="A" length="1"/>)", R"(repeatmin="1" repeatmax="1">)",
         R"(repeatmin="1" repeatmax="1")"},
        {R"(><number name="A" length="1" repeatmax="4"/>)", R"(><number name="A" repeatmax="1"/>)",
         R"(repeatmax="1")"},
        {R"(><number name="A" length="1" unused="yes"/>)", R"(><number name="A" unused="no"/>)",
         R"(unused="no")"},
        {R"(><number name="A" length="1" mustmatch="yes"/>)", R"(><number name="A" mustmatch="no"/>)",
         R"(mustmatch="no")"},
        {R"(><number name="A" length="1" strokecolor="FF0000"/>)",
         R"(><number name="A" strokecolor="000000"/>)", R"(strokecolor="000000")"},
        {R"(><number name="A" length="1" fillcolor="FF0000"/>)", R"(><number name="A" fillcolor="FFFFFF"/>)",
         R"(fillcolor="FFFFFF")"},
        {R"(><number name="A" length="1" display="hex"/>)", R"(><number name="A" display="decimal"/>)",
         R"(display="decimal")"},
        {R"(><offset name="O" length="4" display="decimal"/>)", R"(><offset name="O" display="hex"/>)",
         R"(display="hex")"},
        {R"(><offset name="O" length="4" follownullreference="no"/>)",
         R"(><offset name="O" follownullreference="yes"/>)", R"(follownullreference="yes")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        ManagedReader reader;
        const std::string document =
            grammarDocument(std::string("<structure name=\"P\" ") + c.parent +
                            "</structure><structure name=\"C\" extends=\"P\" " + c.child + "</structure>");
        const RoundTrip trip = roundTrip(&reader, document);
        ASSERT_NE(trip.read, nullptr);
        // P is written before C, so cutting the text at the child's name keeps the parent's
        // attributes from satisfying the check. The name must be present, as substr throws when
        // find gives npos.
        const std::string child = trip.first.substr(trip.first.find("name=\"C\""));
        EXPECT_TRUE(has(child, c.spelled)) << trip.first;
    }
}

// Writing by name still has to use ids in places. The test checks which references and ids appear,
// which ids are dropped, and that the references lead to the same targets after the re-read.
TEST(GrammarWriter, ReferencesByNameNameIdsWhereReadingNeedsThem)
{
    // Mixes the kinds of target: elements (101, 103), a nested structure reached by a structref
    // (103), top-level structures that a name can reach (S, T), and one whose name has the form of
    // an id reference.
    const std::string document = grammarDocument(R"(
        <structure name="S" id="100">
            <number name="Count" id="101" length="1"/>
            <structure name="Inner" id="103"><number name="X" id="104" length="1"/></structure>
            <offset name="O" id="102" length="4" references="T" referenced-size="id:101" relative-to="id:103"/>
            <structref name="In" id="105" structure="id:103"/>
            <structure name="Rep" id="106" repeat="id:101"><number name="Y" id="107" length="1"/></structure>
        </structure>
        <structure name="T" id="200"><number name="A" id="201" length="1"/></structure>
        <structure name="id:7" id="300"><number name="B" id="301" length="1"/></structure>
        <structure name="Plain" id="400"><structref name="R" id="401" structure="id:300"/></structure>)",
                                                 R"(name="G" start="S")");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document, false);
    ASSERT_NE(trip.read, nullptr);
    const std::string& w = trip.first;
    // Element references stay ids, and their targets carry them; so do a nested structure and one whose
    // name would read as an id.
    for (const char* text : {R"(referenced-size="id:101")", R"(relative-to="id:103")", R"(repeat="id:101")",
                             R"(name="Count" id="101")", R"(name="Inner" id="103")", R"(structure="id:103")",
                             R"(structure="id:300")", R"(name="id:7" id="300")"})
        EXPECT_TRUE(has(w, text)) << text << "\n" << w;
    // Everything else by name, without ids.
    for (const char* text : {R"(start="S")", R"(references="T")"})
        EXPECT_TRUE(has(w, text)) << text << "\n" << w;
    // These ids belong to S, O, X, T and Plain. No reference in the written text uses them, since
    // S and T are reached by name, so they are left out.
    for (const char* text : {R"(id="100")", R"(id="102")", R"(id="104")", R"(id="200")", R"(id="400")"})
        EXPECT_FALSE(has(w, text)) << text << "\n" << w;

    // What the references point at survives the re-read.
    Structure* s = structureNamed(trip.read, "S");
    StructureElement* offset = elementNamed(s, "O");
    StructureElement* target = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryReferencedSize(offset, &target), RC_SUCCESS);
    // Compares pointers, so the reference must resolve to the very element of the re-read grammar
    // and not merely to one with the same name.
    EXPECT_EQ(target, elementNamed(s, "Count"));
    ASSERT_EQ(StructureElementOffsetQueryRelativeTo(offset, &target), RC_SUCCESS);
    EXPECT_EQ(target, elementNamed(s, "Inner"));
    Structure* referenced = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryReferencedStructure(offset, &referenced), RC_SUCCESS);
    EXPECT_EQ(referenced, structureNamed(trip.read, "T"));
    ASSERT_EQ(StructureElementStructRefQueryStructure(elementNamed(structureNamed(trip.read, "Plain"), "R"),
                                                      &referenced),
              RC_SUCCESS);
    // Goes through structure="id:300", and must arrive at the structure named id:7 and not look
    // for one with id 7.
    EXPECT_EQ(referenced, structureNamed(trip.read, "id:7"));
}

TEST(GrammarWriter, ByIdWritesEveryIdAndEveryStructureReferenceById)
{
    // The input refers to P and S by name throughout, so every id: reference in the output is the
    // writer's own doing. S is the start, hence start="id:20", and the four references to P become
    // id:10.
    const std::string document = grammarDocument(R"(
        <structure name="P" id="10"><number name="A" id="11" length="1"/></structure>
        <structure name="S" id="20" extends="P" consists-of="P">
            <offset name="O" id="21" length="4" references="P"/>
            <structref name="R" id="22" structure="P"/>
            <number name="B" id="23" length="1"/>
        </structure>)",
                                                 R"(name="G" start="S")");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document, true);
    const std::string& w = trip.first;
    // Name and id are searched for as one text, which ties each id to its own element and also
    // fixes their order in the tag.
    for (const char* text :
         {R"(start="id:20")", R"(extends="id:10")", R"(consists-of="id:10")", R"(references="id:10")",
          R"(structure="id:10")", R"(name="P" id="10")", R"(name="S" id="20")", R"(name="O" id="21")",
          R"(name="R" id="22")", R"(name="B" id="23")"})
        EXPECT_TRUE(has(w, text)) << text << "\n" << w;
}

// A derived element is left out only when it states nothing of its own.
TEST(GrammarWriter, DerivedElementsAreLeftOutOnlyWhenEmpty)
{
    // A child's element that shares its name with one of the parent's inherits from it, so it can
    // be dropped when it adds nothing. The flag says whether it must still appear under C.
    struct Case {
        const char* child; // the child's version of the parent's element "A"
        bool written;
    };
    // Content other than attributes counts as a statement: a comment, a script, a description,
    // even an empty list of fixed values where the parent has one. In the last case A adds nothing
    // itself, but O refers to its id 99, so dropping it would leave that reference without its
    // target.
    const Case cases[] = {
        {R"(<number name="A"/>)", false},
        {R"(<number name="A" length="2"/>)", false}, // the parent's own value again
        {R"(<number name="A" length="4"/>)", true},
        {R"(<!-- a note --><number name="A"/>)", true},
        {R"(<number name="A" disabled="yes"/>)", true},
        {R"(<number name="A"><fixedvalues/></number>)", true},
        {R"(<number name="A"><script name="X"><source language="Lua">x = 1</source></script></number>)",
         true},
        {R"(<number name="A"><description>Own words</description></number>)", true},
        {R"(<number name="A" id="99"/><offset name="O" length="1" referenced-size="id:99"/>)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        ManagedReader reader;
        const std::string document = grammarDocument(
            std::string(
                R"(<structure name="P"><number name="A" length="2"><fixedvalues><fixedvalue value="1"/></fixedvalues></number></structure>)"
                R"(<structure name="C" extends="P">)") +
            c.child + "</structure>");
        const RoundTrip trip = roundTrip(&reader, document);
        // P has an element A too, so the search has to begin at C. Past that point no other
        // element or script of the cases is named A.
        const std::string child = trip.first.substr(trip.first.find("name=\"C\""));
        EXPECT_EQ(has(child, R"(name="A")"), c.written) << trip.first;
        // For the empty list, finding A again is not enough: the list must be there as well, or
        // the element would read as if it kept the parent's value 1.
        if (has(c.child, "<fixedvalues/>")) {
            EXPECT_TRUE(has(child, "<fixedvalues/>")) << trip.first;
        }
    }
}

// Data exists in both P and C, so the parent of C's version follows from its place. Extra has no
// counterpart in P and names Other itself, which has to be written or the link would be lost.
TEST(GrammarWriter, NestedStructureKeepsAParentOtherThanItsImplicitOne)
{
    const std::string document = grammarDocument(R"(
        <structure name="Other"><number name="X" length="1"/></structure>
        <structure name="P"><structure name="Data"><number name="A" length="1"/></structure></structure>
        <structure name="C" extends="P">
            <structure name="Data"><number name="B" length="1"/></structure>
            <structure name="Extra" extends="Other"><number name="Y" length="1"/></structure>
        </structure>)");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document);
    ASSERT_NE(trip.read, nullptr);
    EXPECT_TRUE(has(trip.first, R"(name="Extra" extends="Other")")) << trip.first;
    // The implicit parent is not spelled out.
    EXPECT_FALSE(has(trip.first, R"(name="Data" extends)")) << trip.first;
    StructureElement* extra = elementNamed(structureNamed(trip.read, "C"), "Extra");
    Structure* nested = nullptr;
    // A nested structure sits behind an element, so the way to its parent is from the element to
    // its structure and then to that structure's parent.
    ASSERT_EQ(StructureElementStructureQueryStructure(extra, &nested), RC_SUCCESS);
    Structure* parent = nullptr;
    ASSERT_EQ(StructureQueryParent(nested, &parent), RC_SUCCESS);
    EXPECT_EQ(parent, structureNamed(trip.read, "Other"));
}

// The lengthunit attribute covers the length and not the additional offset: with lengthunit="bit"
// and additional="4" the offset is still 4 bytes. The second half sets the offset in bits through
// the model.
TEST(GrammarWriter, AdditionalOffsetIsWrittenInBytes)
{
    ManagedReader reader;
    const RoundTrip trip = roundTrip(
        &reader,
        grammarDocument(
            R"(<structure name="S"><offset name="O" length="4" lengthunit="bit" additional="4"/></structure>)"));
    ASSERT_NE(trip.read, nullptr);
    EXPECT_TRUE(has(trip.first, R"(length="4" lengthunit="bit" additional="4")")) << trip.first;
    const LENGTH_DATA* additional = nullptr;
    ASSERT_EQ(StructureElementOffsetQueryAdditionalOffset(elementNamed(structureNamed(trip.read, "S"), "O"),
                                                          &additional, true),
              RC_SUCCESS);
    EXPECT_EQ(additional->value, 4);
    EXPECT_EQ(additional->unit, LENGTH_BYTE);

    // One held in bits: its byte count when it has one, else the save fails.
    struct Case {
        int64_t bits;
        RC rc;
        const char* spelled;
    };
    // 16 bits are exactly 2 bytes and are written as 2. 12 bits are one and a half bytes, which
    // the attribute cannot express, so the save returns RC_INVALID_FORMAT instead of rounding.
    for (const Case& c : {Case{16, RC_SUCCESS, R"(additional="2")"}, Case{12, RC_INVALID_FORMAT, nullptr}}) {
        SCOPED_TRACE(c.bits);
        // Read afresh for each case, so that the offset set in one does not carry over into the
        // next.
        Grammar* grammar = reader.read(trip.first);
        ASSERT_NE(grammar, nullptr);
        StructureElement* offset = elementNamed(structureNamed(grammar, "S"), "O");
        ASSERT_EQ(StructureElementOffsetSetAdditionalOffset(offset, c.bits, nullptr, LENGTH_BIT), RC_SUCCESS);
        // In place before the write, so that it can catch the line the writer traces when it
        // refuses the 12 bits.
        bytes_test::TraceLines trace;
        RC rc = RC_SUCCESS;
        // The code is taken through rc because one of the two saves is meant to fail.
        const std::string w = written(grammar, false, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.spelled != nullptr) {
            EXPECT_TRUE(has(w, c.spelled)) << w;
        } else {
            EXPECT_TRUE(trace.contains("Additional offset of element 'O' in bits can't be written"));
        }
    }
}

// Checks the placement of child nodes for several kinds of element: a custom element using a
// grammar script by id, a script element with its own script, descriptions, and minimum and
// maximum values of strings and binaries.
TEST(GrammarWriter, ScriptsAndDescriptionsGoWhereReadingTakesThemBack)
{
    const std::string document = grammarDocument(R"(
        <scripts><script name="Size" type="DataType" id="7"><source language="Lua">function x() end</source></script></scripts>
        <structure name="S">
            <custom name="C" length="2" script="id:7"><description>Custom words</description></custom>
            <structref name="R" structure="S"><description>Reference words</description></structref>
            <scriptelement name="E"><description>Script words</description>
                <script name="Own"><source language="Lua">return 1</source></script></scriptelement>
            <string name="T" type="zero-terminated" minval="A" maxval="Z"/>
            <binary name="B" length="2" minval="0001" maxval="FF00"/>
        </structure>)");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document);
    ASSERT_NE(trip.read, nullptr);
    Structure* s = structureNamed(trip.read, "S");

    // The script element's own script is written once, not again as an attached one.
    const std::string element = trip.first.substr(trip.first.find(R"(name="E")"));
    // The first and the last match being the same means that no second script follows. The space
    // in the search text keeps scriptelement and scripts from matching, and the elements after E
    // have no script.
    EXPECT_EQ(element.find("<script "), element.rfind("<script ")) << trip.first;

    // Fixed values only the model can give custom and script elements are not written.
    Grammar* grammar = reader.read(trip.first);
    ASSERT_NE(grammar, nullptr);
    for (const char* name : {"C", "E"}) {
        ValuePtr value = newValue();
        ASSERT_EQ(ValueSetNumberUnsigned(value.get(), 5), RC_SUCCESS);
        ASSERT_EQ(
            StructureElementAddFixedValue(elementNamed(structureNamed(grammar, "S"), name), value.get()),
            RC_SUCCESS);
    }
    // Here it is enough that the reader accepts the result; a fixed value written into C or E
    // would be at odds with what those elements may hold.
    EXPECT_NE(reader.read(written(grammar, false)), nullptr);

    for (const char* name : {"C", "R", "E"}) {
        TarnString* description = nullptr;
        ASSERT_EQ(StructureElementQueryDescription(elementNamed(s, name), &description), RC_SUCCESS);
        EXPECT_NE(description, nullptr) << name;
    }
    // The limits here are text for T and bytes for B, unlike the numbers of the other tests, so
    // both ends are checked for having come through.
    for (const char* name : {"T", "B"}) {
        Value* min = nullptr;
        Value* max = nullptr;
        ASSERT_EQ(StructureElementQueryMinValue(elementNamed(s, name), &min), RC_SUCCESS);
        ASSERT_EQ(StructureElementQueryMaxValue(elementNamed(s, name), &max), RC_SUCCESS);
        EXPECT_NE(min, nullptr) << name;
        EXPECT_NE(max, nullptr) << name;
    }
    // Reading back shows that this reader copes with the placement; the schema is a second,
    // independent judge of it.
    EXPECT_TRUE(schemaValid(trip.first)) << trip.first;
}

// Covers how values are normalised and which attributes are dropped for stating a default. No
// structure here extends another, so no default has to be spelled out against an inherited value.
TEST(GrammarWriter, SpellingsOfTheFormat)
{
    const std::string document = grammarDocument(R"(
        <structure name="S" repeatmin="1" repeatmax="1">
            <string name="Line" type="delimiter-terminated" delimiter="0d 0a"/>
            <number name="E" length="8" type="float"/>
            <number name="D" length="1" display="decimal"/>
            <offset name="O" length="4" display="hex"/>
            <binary name="Colours" length="1" strokecolor="000000" fillcolor="FFFFFF"/>
            <binary name="Back" length="1-3"/>
        </structure>)");
    ManagedReader reader;
    const RoundTrip trip = roundTrip(&reader, document);
    const std::string& w = trip.first;
    // The bytes given as "0d 0a" are written in capitals and without the space between them.
    EXPECT_TRUE(has(w, R"(delimiter="0D0A")")) << w;
    // "actual" would read as "remaining" on anything but a string.
    EXPECT_TRUE(has(w, R"(name="Back" length="-2")")) << w;
    // The exponent display is the model's alone: written, it reads back as decimal.
    ASSERT_NE(trip.read, nullptr);
    // Changes the re-read grammar after the trip is finished; w refers to text already written and
    // is not affected.
    ASSERT_EQ(StructureElementNumberSetDisplay(elementNamed(structureNamed(trip.read, "S"), "E"),
                                               NUMBER_DISPLAY_EXPONENT),
              RC_SUCCESS);
    const std::string exponent = written(trip.read, false);
    EXPECT_TRUE(has(exponent, R"(name="E" type="float" length="8" display="exponent")")) << exponent;
    // All of these stand in the input and must be gone from w. The search covers the whole
    // document, so decimal on the number D and hex on the offset O are each dropped as that kind's
    // own default.
    for (const char* absent :
         {"repeatmin", "repeatmax", R"(display="decimal")", R"(display="hex")", "strokecolor", "fillcolor"})
        EXPECT_FALSE(has(w, absent)) << absent << "\n" << w;
}

} // namespace
