// Structures: defaults and inheritance from parent and enclosing structure, the setters' change numbers
// and skip rules, the notification protocol, lengths and repeat counts from texts, unique element names,
// removal with merging of unused neighbours, links that would loop or go too deep, and lifetimes.
#include "c/structure.h"

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/strfactory.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// The events of one setter call on an observed structure "S" of an observed grammar.
Lines setterEvents(uint32_t change)
{
    // Order of the lines is part of what callers compare: the grammar hears first and last, the
    // structure's own callback sits between. For change 4 this gives G+12/2, S+4, S-4, G-12/2. A
    // test that observes only the structure, or suspends the grammar, gets fewer lines and must
    // spell out its expectation instead of calling this.
    return {grammarEvent(change, true), "S+" + std::to_string(change), "S-" + std::to_string(change),
            grammarEvent(change, false)};
}

// ---- Defaults and inheritance ----

std::string encodingText(Structure* structure)
{
    StringEncoding encoding = nullptr;
    EXPECT_EQ(StructureQueryDefaultEncoding(structure, &encoding), RC_SUCCESS);
    return encoding != nullptr ? encoding : "<none>";
}

int endiannessOf(Structure* structure)
{
    // The start value is one that the tests here never expect as an answer, so a query that
    // succeeds without writing its output makes the comparison fail.
    ENDIAN_TYPE endianness = ENDIAN_UNKNOWN;
    EXPECT_EQ(StructureQueryDefaultEndianness(structure, &endianness), RC_SUCCESS);
    return endianness;
}

int signedOf(Structure* structure)
{
    // A resolved signedness in these tests is either no or yes, never "not set", so this start
    // value reveals a query that left its output alone.
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    EXPECT_EQ(StructureQueryDefaultSigned(structure, &signedType), RC_SUCCESS);
    return signedType;
}

bool debugOf(Structure* structure)
{
    // Starts as true because the default answer is false: a query that wrote nothing would
    // otherwise look right for an unset flag.
    bool debug = true;
    EXPECT_EQ(StructureQueryDebug(structure, &debug), RC_SUCCESS);
    return debug;
}

uint64_t alignmentOf(Structure* structure)
{
    // 99 is no alignment that a test here sets or expects, so it can only come back when the query
    // did not write.
    uint64_t alignment = 99;
    EXPECT_EQ(StructureQueryAlignment(structure, &alignment), RC_SUCCESS);
    return alignment;
}

// Pins the answer of the getters for a structure that nobody has touched and that has neither
// parent nor enclosing structure. Most outputs start from a value other than the default, so the
// expected one has to come from the query. Other tests build on these defaults, for example
// alignment 0, big endian and no length.
TEST(Structure, NewStructureAnswersTheDefaults)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    Structure* s = structure.get();

    // Alignment 0 together with "not set" is the untouched state. The two queries differ on
    // purpose: setting alignment 1 later counts as a change, as the setter table below shows, so a
    // caller can't find out from the number alone whether a value was ever set.
    EXPECT_EQ(alignmentOf(s), 0u);
    bool isSet = true;
    EXPECT_EQ(StructureQueryAlignmentIsSet(s, &isSet), RC_SUCCESS);
    EXPECT_FALSE(isSet);
    ORDER_TYPE order = ORDER_VARIABLE;
    EXPECT_EQ(StructureQueryOrder(s, &order), RC_SUCCESS);
    EXPECT_EQ(order, ORDER_FIXED);
    EXPECT_EQ(repeatTextOf(StructureQueryRepeatMin, s), "1");
    EXPECT_EQ(repeatTextOf(StructureQueryRepeatMax, s), "1");
    EXPECT_EQ(endiannessOf(s), ENDIAN_BIG);
    EXPECT_EQ(signedOf(s), SIGNED_TYPE_NO);
    EXPECT_EQ(encodingText(s), "ISO_8859-1:1987");
    // A colour query answers with a pointer, and null stands for no colour. Beginning with the
    // address of a real colour proves that the query writes the null itself; the same is done
    // again for the fill below.
    const RGBCOLOR* colour = &kRed;
    EXPECT_EQ(StructureQueryStrokeColor(s, &colour), RC_SUCCESS);
    EXPECT_EQ(colour, nullptr);
    colour = &kRed;
    EXPECT_EQ(StructureQueryFillColor(s, &colour), RC_SUCCESS);
    EXPECT_EQ(colour, nullptr);
    EXPECT_FALSE(debugOf(s));
    EXPECT_EQ(lengthTextOf(s), "0B");
    uint32_t offset = 99;
    EXPECT_EQ(StructureQueryLengthOffset(s, &offset), RC_SUCCESS);
    EXPECT_EQ(offset, 0u);
    TarnString* expression = nullptr;
    EXPECT_EQ(StructureQueryValueExpression(s, &expression), RC_SUCCESS);
    EXPECT_EQ(expression, nullptr);
    // The address of a local serves only as a non-null marker and is never read through. With no
    // name to give, the query returns success and leaves the output untouched, so callers have to
    // initialise their variable before asking, or they go on with an undefined pointer.
    TarnString* name = reinterpret_cast<TarnString*>(&isSet);
    EXPECT_EQ(StructureQueryName(s, &name), RC_SUCCESS);
    EXPECT_EQ(name, reinterpret_cast<TarnString*>(&isSet)); // left as it was

    bool flag = true;
    EXPECT_EQ(StructureQueryDisabled(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(StructureQueryFloating(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(StructureQueryRoot(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(StructureQueryIsTopLevel(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(StructureQueryForwardDeclared(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(StructureQueryIsStartStructure(s, &flag), RC_SUCCESS);
    EXPECT_FALSE(flag);
    // Both link queries, unlike the name query above, write null when there is no link. The
    // variable is therefore pointed back at the structure before each of them.
    Structure* link = s;
    EXPECT_EQ(StructureQueryParent(s, &link), RC_SUCCESS);
    EXPECT_EQ(link, nullptr);
    link = s;
    EXPECT_EQ(StructureQueryEnclosingStructure(s, &link), RC_SUCCESS);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(countOf(s), 0);
    int32_t floating = -1;
    EXPECT_EQ(StructureQueryFloatingStructureCount(s, &floating), RC_SUCCESS);
    EXPECT_EQ(floating, 0);
    // Same contract as for the name: with no repeat-count element the query succeeds and does not
    // write. The marker pointer must come back unchanged and is never dereferenced.
    StructureElement* none = reinterpret_cast<StructureElement*>(&floating);
    EXPECT_EQ(StructureQueryRepeatCountElement(s, &none), RC_SUCCESS);
    EXPECT_EQ(none, reinterpret_cast<StructureElement*>(&floating));
}

TEST(Structure, MissingStructureIsRefused)
{
    StructureElement* element = nullptr;
    struct Case {
        const char* call;
        RC rc;
        RC expected;
    };
    // The calls run while this array is being initialised; the loop afterwards only compares the
    // stored results. The query by index is the odd one out: without a structure it answers
    // RC_OUT_OF_RANGE, as for a bad index, where the others in the table answer
    // RC_INVALID_PARAMETER.
    const Case cases[] = {
        {"StructureCreate without grammar", StructureCreate(nullptr, nullptr, "test"), RC_INVALID_PARAMETER},
        {"StructureDestroy", StructureDestroy(nullptr, nullptr), RC_INVALID_PARAMETER},
        {"StructureSetAlignment", StructureSetAlignment(nullptr, 4), RC_INVALID_PARAMETER},
        {"StructureSetName", StructureSetName(nullptr, nullptr), RC_INVALID_PARAMETER},
        {"StructureSetParent", StructureSetParent(nullptr, nullptr, false), RC_INVALID_PARAMETER},
        {"StructureAppendElement", StructureAppendElement(nullptr, nullptr, nullptr), RC_INVALID_PARAMETER},
        {"StructureQueryElementByIndex", StructureQueryElementByIndex(nullptr, 0, &element), RC_OUT_OF_RANGE},
        {"StructureDeleteElementAtIndex", StructureDeleteElementAtIndex(nullptr, 0), RC_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, c.expected) << c.call;
    // The first row passed no output pointer either. Here the output is valid and only the grammar
    // is missing, which must still be refused, with the output left at null so that nobody
    // releases a handle that was never made.
    Structure* structure = nullptr;
    EXPECT_EQ(StructureCreate(&structure, nullptr, "test"), RC_INVALID_PARAMETER);
    EXPECT_EQ(structure, nullptr);
}

// A structure with an optional parent and enclosing structure, each made for one case.
struct Family {
    // Member order matters: members are initialised top to bottom, and the three structures are
    // created from this grammar. Destruction runs the other way round, so the structures' handles
    // are released before the grammar's.
    GrammarPtr grammar = newGrammar();
    StructurePtr child = newStructure(grammar.get());
    StructurePtr parent = newStructure(grammar.get());
    StructurePtr enclosing = newStructure(grammar.get());
    ElementPtr fillerP = newBinary("parent filler", 1);
    ElementPtr fillerE = newBinary("enclosing filler", 1);

    // Parent and enclosing structure exist in each case, but are linked to the child only on
    // request. A setup can therefore set a value on an unlinked one without harm. The checks are
    // EXPECT because gtest's ASSERT macros return from the function and can't be used in a
    // constructor.
    Family(bool withParent, bool withEnclosing)
    {
        if (withParent) {
            EXPECT_EQ(StructureSetParent(child.get(), parent.get(), false), RC_SUCCESS);
        }
        if (withEnclosing) {
            EXPECT_EQ(StructureSetEnclosingStructure(child.get(), enclosing.get()), RC_SUCCESS);
        }
    }
    Structure* c() const { return child.get(); }
    Structure* p() const { return parent.get(); }
    Structure* e() const { return enclosing.get(); }
};

// Three patterns of lookup are pinned here. Endianness, signedness and encoding ask the parent if
// there is one and the enclosing structure only if there is none. Colours and the alignment
// element go on to the enclosing structure when the parent has nothing. Alignment, order, repeat
// counts and length look at the parent but never at the enclosing structure. Debug is a fourth,
// special rule: without an own flag it is true if either side says true.
TEST(Structure, PropertiesComeFromOwnThenParentThenEnclosingStructure)
{
    using Setup = std::function<void(Family&)>;
    using Answer = std::function<std::string(Structure*)>;
    // Each Answer turns one query into text, so that a single table and a single comparison can
    // cover numbers, flags, colours and strings alike. The price is that enums appear in the table
    // as their numeric values.
    const Answer alignment = [](Structure* s) { return std::to_string(alignmentOf(s)); };
    const Answer endianness = [](Structure* s) { return std::to_string(endiannessOf(s)); };
    const Answer signedness = [](Structure* s) { return std::to_string(signedOf(s)); };
    const Answer encoding = [](Structure* s) { return encodingText(s); };
    const Answer debug = [](Structure* s) { return debugOf(s) ? "true" : "false"; };
    const Answer fill = [](Structure* s) {
        const RGBCOLOR* colour = nullptr;
        EXPECT_EQ(StructureQueryFillColor(s, &colour), RC_SUCCESS);
        return colourText(colour);
    };
    const Answer stroke = [](Structure* s) {
        const RGBCOLOR* colour = nullptr;
        EXPECT_EQ(StructureQueryStrokeColor(s, &colour), RC_SUCCESS);
        return colourText(colour);
    };
    const Answer order = [](Structure* s) {
        ORDER_TYPE value = ORDER_FIXED;
        EXPECT_EQ(StructureQueryOrder(s, &value), RC_SUCCESS);
        return std::to_string(value);
    };
    const Answer repeatMin = [](Structure* s) { return repeatTextOf(StructureQueryRepeatMin, s); };
    const Answer repeatMax = [](Structure* s) { return repeatTextOf(StructureQueryRepeatMax, s); };
    const Answer length = [](Structure* s) { return lengthTextOf(s); };
    const Answer lengthOffset = [](Structure* s) {
        uint32_t offset = 99;
        EXPECT_EQ(StructureQueryLengthOffset(s, &offset), RC_SUCCESS);
        return std::to_string(offset);
    };
    const Answer valueExpression = [](Structure* s) {
        TarnString* expression = nullptr;
        EXPECT_EQ(StructureQueryValueExpression(s, &expression), RC_SUCCESS);
        return utf8Of(expression);
    };
    const Answer name = [](Structure* s) { return nameOf(s); };
    const Answer filler = [](Structure* s) {
        StructureElement* element = nullptr;
        EXPECT_EQ(StructureQueryAlignmentElement(s, &element), RC_SUCCESS);
        return element != nullptr ? nameOf(element) : "<none>";
    };
    // Builds a setup that calls the setter only for those structures whose argument is not
    // ENDIAN_UNDEFINED, so that value in a row means "leave this one untouched" and can't be used
    // to test storing it. The inner lambda copies its captures because it runs later, in the loop,
    // after the arguments of this call are gone.
    const auto both = [](RC (*set)(Structure*, ENDIAN_TYPE), ENDIAN_TYPE own, ENDIAN_TYPE fromParent,
                         ENDIAN_TYPE fromEnclosing) -> Setup {
        return [=](Family& f) {
            if (own != ENDIAN_UNDEFINED) {
                EXPECT_EQ(set(f.c(), own), RC_SUCCESS);
            }
            if (fromParent != ENDIAN_UNDEFINED) {
                EXPECT_EQ(set(f.p(), fromParent), RC_SUCCESS);
            }
            if (fromEnclosing != ENDIAN_UNDEFINED) {
                EXPECT_EQ(set(f.e(), fromEnclosing), RC_SUCCESS);
            }
        };
    };
    const auto endian = [&](ENDIAN_TYPE own, ENDIAN_TYPE p, ENDIAN_TYPE e) {
        return both(StructureSetDefaultEndianness, own, p, e);
    };
    // SIGNED_TYPE_NOT_SET in a position means that no setter is called for that structure. The
    // case that stores this value on purpose therefore has its own lambda in the table.
    const auto sign = [](SIGNED_TYPE own, SIGNED_TYPE p, SIGNED_TYPE e) -> Setup {
        return [=](Family& f) {
            if (own != SIGNED_TYPE_NOT_SET) {
                EXPECT_EQ(StructureSetDefaultSigned(f.c(), own), RC_SUCCESS);
            }
            if (p != SIGNED_TYPE_NOT_SET) {
                EXPECT_EQ(StructureSetDefaultSigned(f.p(), p), RC_SUCCESS);
            }
            if (e != SIGNED_TYPE_NOT_SET) {
                EXPECT_EQ(StructureSetDefaultSigned(f.e(), e), RC_SUCCESS);
            }
        };
    };
    // Null in a position means no call for that structure. Only the pointers are captured, so the
    // encodings named in the table have to outlive the loop that runs the setups.
    const auto encode = [](StringEncoding own, StringEncoding p, StringEncoding e) -> Setup {
        return [=](Family& f) {
            if (own != nullptr) {
                EXPECT_EQ(StructureSetDefaultEncoding(f.c(), own), RC_SUCCESS);
            }
            if (p != nullptr) {
                EXPECT_EQ(StructureSetDefaultEncoding(f.p(), p), RC_SUCCESS);
            }
            if (e != nullptr) {
                EXPECT_EQ(StructureSetDefaultEncoding(f.e(), e), RC_SUCCESS);
            }
        };
    };
    // One builder serves fill and stroke, with the setter as first argument. It captures pointers
    // to colours and not the colours themselves, so what a row points to must still exist when the
    // loop runs the setup. Null means no call.
    const auto colours = [](RC (*set)(Structure*, const RGBCOLOR*), const RGBCOLOR* own, const RGBCOLOR* p,
                            const RGBCOLOR* e) -> Setup {
        return [=](Family& f) {
            if (own != nullptr) {
                EXPECT_EQ(set(f.c(), own), RC_SUCCESS);
            }
            if (p != nullptr) {
                EXPECT_EQ(set(f.p(), p), RC_SUCCESS);
            }
            if (e != nullptr) {
                EXPECT_EQ(set(f.e(), e), RC_SUCCESS);
            }
        };
    };
    // For the parent and the enclosing structure, 0 leads to a single call with false, which over
    // an unset flag is no change. In debugs(-1, 0, 1) the parent thus still answers its default
    // false, the enclosing structure answers true, and the child's answer is true.
    const auto debugs = [](int own, int p, int e) -> Setup {
        // -1: not set; own 0 is set by setting true first, since false over an unset flag is no change.
        return [=](Family& f) {
            if (own >= 0) {
                EXPECT_EQ(StructureSetDebug(f.c(), true), RC_SUCCESS);
                EXPECT_EQ(StructureSetDebug(f.c(), own != 0), RC_SUCCESS);
            }
            if (p >= 0) {
                EXPECT_EQ(StructureSetDebug(f.p(), p != 0), RC_SUCCESS);
            }
            if (e >= 0) {
                EXPECT_EQ(StructureSetDebug(f.e(), e != 0), RC_SUCCESS);
            }
        };
    };
    const Setup nothing = [](Family&) {};

    struct Case {
        const char* what;
        bool withParent;
        bool withEnclosing;
        Setup setup;
        Answer answer;
        std::string expected;
    };
    // Enum answers are written as numbers: endianness 2 is big and 3 is little, signedness 1 is no
    // and 2 is yes, order 1 is fixed and 2 is variable. The rows that say "hides" have a parent
    // without a value of its own and an enclosing structure with one: the parent's default wins,
    // so the enclosing structure's value must not come through.
    const Case cases[] = {
        {"alignment default is 0 though the field holds 1", false, false, nothing, alignment, "0"},
        {"alignment 1 set", false, false, [](Family& f) { StructureSetAlignment(f.c(), 1); }, alignment, "1"},
        {"alignment from parent", true, true, [](Family& f) { StructureSetAlignment(f.p(), 8); }, alignment,
         "8"},
        {"own alignment over parent", true, false,
         [](Family& f) {
             // The parent's value is set first and the own one last, yet order plays no part: the
             // child's own 4 wins over the parent's 8 because it is asked first.
             StructureSetAlignment(f.p(), 8);
             StructureSetAlignment(f.c(), 4);
         },
         alignment, "4"},
        {"alignment not from enclosing", false, true, [](Family& f) { StructureSetAlignment(f.e(), 16); },
         alignment, "0"},

        {"endianness default", false, false, nothing, endianness, "2"},
        {"own endianness", true, true, endian(ENDIAN_LITTLE, ENDIAN_BIG, ENDIAN_BIG), endianness, "3"},
        {"parent hides enclosing", true, true, endian(ENDIAN_UNDEFINED, ENDIAN_UNDEFINED, ENDIAN_LITTLE),
         endianness, "2"},
        {"enclosing without parent", false, true, endian(ENDIAN_UNDEFINED, ENDIAN_UNDEFINED, ENDIAN_LITTLE),
         endianness, "3"},
        {"endianness from parent", true, true, endian(ENDIAN_UNDEFINED, ENDIAN_LITTLE, ENDIAN_BIG),
         endianness, "3"},
        {"own endianness 0 is not own", false, true,
         [](Family& f) {
             // Little is stored first because storing 0 over an unset value counts as no change.
             // Going back to 0 takes the own value away, and as there is no parent, the enclosing
             // structure's little answers with "3". Were 0 treated as an own value, the answer
             // would not reach the enclosing structure.
             StructureSetDefaultEndianness(f.c(), ENDIAN_LITTLE);
             StructureSetDefaultEndianness(f.c(), ENDIAN_UNDEFINED);
             StructureSetDefaultEndianness(f.e(), ENDIAN_LITTLE);
         },
         endianness, "3"},

        {"signedness default", false, false, nothing, signedness, "1"},
        {"signedness parent hides enclosing", true, true,
         sign(SIGNED_TYPE_NOT_SET, SIGNED_TYPE_NOT_SET, SIGNED_TYPE_YES), signedness, "1"},
        {"signedness from enclosing", false, true,
         sign(SIGNED_TYPE_NOT_SET, SIGNED_TYPE_NOT_SET, SIGNED_TYPE_YES), signedness, "2"},
        {"signedness from parent", true, false,
         sign(SIGNED_TYPE_NOT_SET, SIGNED_TYPE_YES, SIGNED_TYPE_NOT_SET), signedness, "2"},
        {"own signedness 0 is not own", false, true,
         [](Family& f) {
             // The same path as for endianness: a real value is stored, then replaced by "not
             // set", and the lookup goes on to the enclosing structure, which says yes ("2").
             StructureSetDefaultSigned(f.c(), SIGNED_TYPE_NO);
             StructureSetDefaultSigned(f.c(), SIGNED_TYPE_NOT_SET);
             StructureSetDefaultSigned(f.e(), SIGNED_TYPE_YES);
         },
         signedness, "2"},

        {"encoding default", false, false, nothing, encoding, "ISO_8859-1:1987"},
        {"own encoding", true, true, encode(StringEncodingUTF16, StringEncodingUTF8, StringEncodingUTF8),
         encoding, "UTF-16"},
        {"encoding from parent", true, true, encode(nullptr, StringEncodingUTF8, StringEncodingUTF16),
         encoding, "UTF-8"},
        {"encoding parent hides enclosing", true, true, encode(nullptr, nullptr, StringEncodingUTF8),
         encoding, "ISO_8859-1:1987"},
        {"encoding from enclosing", false, true, encode(nullptr, nullptr, StringEncodingUTF8), encoding,
         "UTF-8"},

        {"fill default", true, true, nothing, fill, "none"},
        {"own fill", true, true, colours(StructureSetFillColor, &kRed, &kBlue, &kGreen), fill, "1 0 0"},
        {"fill from parent", true, true, colours(StructureSetFillColor, nullptr, &kBlue, &kGreen), fill,
         "0 0 1"},
        {"no parent fill passes to enclosing", true, true,
         colours(StructureSetFillColor, nullptr, nullptr, &kGreen), fill, "0 1 0"},
        {"fill none set over none still inherits", true, false,
         [](Family& f) {
             // The child never had a fill, so null over none must not be recorded as "own fill:
             // none". The parent's blue still shows through.
             StructureSetFillColor(f.p(), &kBlue);
             StructureSetFillColor(f.c(), nullptr);
         },
         fill, "0 0 1"},
        {"fill taken away inherits again", true, false,
         [](Family& f) {
             // Red is set and then taken away. For colours null means "no own value", so the
             // parent's blue comes back; a value expression behaves differently, see the case
             // further down.
             StructureSetFillColor(f.p(), &kBlue);
             StructureSetFillColor(f.c(), &kRed);
             StructureSetFillColor(f.c(), nullptr);
         },
         fill, "0 0 1"},
        {"no parent stroke passes to enclosing", true, true,
         colours(StructureSetStrokeColor, nullptr, nullptr, &kGreen), stroke, "0 1 0"},
        {"stroke from parent", true, true, colours(StructureSetStrokeColor, nullptr, &kBlue, &kGreen), stroke,
         "0 0 1"},

        {"debug default", true, true, nothing, debug, "false"},
        {"debug from parent", true, true, debugs(-1, 1, -1), debug, "true"},
        {"debug from enclosing", false, true, debugs(-1, -1, 1), debug, "true"},
        {"debug parent false or enclosing true", true, true, debugs(-1, 0, 1), debug, "true"},
        {"own debug false wins", true, true, debugs(0, 1, 1), debug, "false"},

        {"order default", false, true, nothing, order, "1"},
        {"order from parent", true, false, [](Family& f) { StructureSetOrder(f.p(), ORDER_VARIABLE); }, order,
         "2"},
        {"order not from enclosing", false, true, [](Family& f) { StructureSetOrder(f.e(), ORDER_VARIABLE); },
         order, "1"},
        {"repeat min from parent", true, false, [](Family& f) { StructureSetRepeatMin(f.p(), 3, nullptr); },
         repeatMin, "3"},
        {"repeat max text from parent", true, false,
         [](Family& f) { StructureSetRepeatMax(f.p(), 0, text("count").get()); }, repeatMax, "1 count"},
        {"repeat max not from enclosing", false, true,
         [](Family& f) { StructureSetRepeatMax(f.e(), 5, nullptr); }, repeatMax, "1"},
        {"length from parent", true, false,
         [](Family& f) { StructureSetLength(f.p(), 7, nullptr, LENGTH_BIT); }, length, "7b"},
        {"length not from enclosing", false, true,
         [](Family& f) { StructureSetLength(f.e(), 7, nullptr, LENGTH_BYTE); }, length, "0B"},
        {"length offset from parent", true, false, [](Family& f) { StructureSetLengthOffset(f.p(), 5); },
         lengthOffset, "5"},
        {"value expression from parent", true, false,
         [](Family& f) { StructureSetValueExpression(f.p(), text("x + 1").get()); }, valueExpression,
         "x + 1"},
        {"name from parent", true, false, [](Family& f) { StructureSetName(f.p(), text("p").get()); }, name,
         "p"},
        {"own name over parent", true, false,
         [](Family& f) {
             StructureSetName(f.p(), text("p").get());
             StructureSetName(f.c(), text("c").get());
         },
         name, "c"},
        {"no value expression keeps the own one", true, false,
         [](Family& f) {
             // Unlike a colour, a value expression that is removed stays an own decision: the
             // child then has no expression at all and the parent's "p" does not come back. The
             // query for inheritance agrees and reports such a structure as not inheriting.
             StructureSetValueExpression(f.p(), text("p").get());
             StructureSetValueExpression(f.c(), text("c").get());
             StructureSetValueExpression(f.c(), nullptr);
         },
         valueExpression, "<none>"},

        {"filler none", true, true, nothing, filler, "<none>"},
        {"filler from enclosing", false, true,
         [](Family& f) { StructureSetAlignmentElement(f.e(), f.fillerE.get()); }, filler, "enclosing filler"},
        {"filler from parent", true, true,
         [](Family& f) {
             // Both candidates are present, so this row decides the order between them: the
             // parent's filler is found before the enclosing structure is asked.
             StructureSetAlignmentElement(f.p(), f.fillerP.get());
             StructureSetAlignmentElement(f.e(), f.fillerE.get());
         },
         filler, "parent filler"},
        {"no parent filler passes to enclosing", true, true,
         [](Family& f) { StructureSetAlignmentElement(f.e(), f.fillerE.get()); }, filler, "enclosing filler"},
    };
    // Every case gets a new family, since the setups leave values and links behind. The links are
    // made first, in the constructor, then the setup stores values, and only the child is asked.
    for (const Case& c : cases) {
        Family family(c.withParent, c.withEnclosing);
        c.setup(family);
        EXPECT_EQ(c.answer(family.c()), c.expected) << c.what;
    }
}

// Covers the flag that goes with a getter: whether the value it answers is the structure's own or
// came from somewhere else. For endianness, encoding and signedness a structure directly in the
// grammar's root, with no parent, counts as not inheriting even with nothing set, whereas a nested
// one does inherit.
TEST(Structure, InheritedQueriesTellWhatAWriterLeavesOut)
{
    using Query = RC (*)(Structure*, bool*);
    // ROOT and OTHER must be told apart because the root is not treated as a source of endianness,
    // encoding or signedness, while for colours it counts like any other enclosing structure:
    // "stroke with enclosing" uses ROOT and expects true.
    enum Enclosing { NONE, ROOT, OTHER };
    struct Case {
        const char* what;
        Query query;
        bool withParent;
        Enclosing enclosing;
        std::function<void(Structure*)> own; // NULL: nothing set
        bool expected;
    };
    const auto endian = [](Structure* s) { StructureSetDefaultEndianness(s, ENDIAN_LITTLE); };
    const auto fill = [](Structure* s) { StructureSetFillColor(s, &kRed); };
    const auto stroke = [](Structure* s) { StructureSetStrokeColor(s, &kRed); };
    const auto repeatMin = [](Structure* s) { StructureSetRepeatMin(s, 2, nullptr); };
    const auto expression = [](Structure* s) { StructureSetValueExpression(s, text("x").get()); };
    // Setting and then removing leaves the mark that this structure has decided about its
    // expression. The expected answer is therefore false, the same as with an expression in place.
    const auto expressionTakenAway = [](Structure* s) {
        StructureSetValueExpression(s, text("x").get());
        StructureSetValueExpression(s, nullptr);
    };
    const auto debug = [](Structure* s) { StructureSetDebug(s, true); };
    // Rows that differ in a single column belong together. For endianness without own value: no
    // link gives true, root alone gives false, another structure gives true, and root plus a
    // parent gives true again. For repeat counts only the parent matters, so an enclosing
    // structure alone gives false.
    const Case cases[] = {
        {"endianness of a top-level structure", StructureQueryDefaultEndiannessInherited, false, ROOT,
         nullptr, false},
        {"endianness without parent or enclosing", StructureQueryDefaultEndiannessInherited, false, NONE,
         nullptr, true},
        {"endianness of a nested structure", StructureQueryDefaultEndiannessInherited, false, OTHER, nullptr,
         true},
        {"endianness with parent", StructureQueryDefaultEndiannessInherited, true, ROOT, nullptr, true},
        {"own endianness", StructureQueryDefaultEndiannessInherited, true, OTHER, endian, false},
        {"encoding of a top-level structure", StructureQueryDefaultEncodingInherited, false, ROOT, nullptr,
         false},
        {"encoding with parent", StructureQueryDefaultEncodingInherited, true, ROOT, nullptr, true},
        {"signedness of a top-level structure", StructureQueryDefaultSignedInherited, false, ROOT, nullptr,
         false},
        {"signedness of a nested structure", StructureQueryDefaultSignedInherited, false, OTHER, nullptr,
         true},
        {"fill alone", StructureQueryFillColorInherited, false, NONE, nullptr, false},
        {"fill with parent", StructureQueryFillColorInherited, true, NONE, nullptr, true},
        {"fill with enclosing", StructureQueryFillColorInherited, false, OTHER, nullptr, true},
        {"own fill", StructureQueryFillColorInherited, true, OTHER, fill, false},
        {"stroke with enclosing", StructureQueryStrokeColorInherited, false, ROOT, nullptr, true},
        {"own stroke", StructureQueryStrokeColorInherited, true, ROOT, stroke, false},
        {"repeat min with parent", StructureQueryRepeatMinInherited, true, NONE, nullptr, true},
        {"repeat min without parent", StructureQueryRepeatMinInherited, false, OTHER, nullptr, false},
        {"own repeat min", StructureQueryRepeatMinInherited, true, NONE, repeatMin, false},
        {"repeat max with parent", StructureQueryRepeatMaxInherited, true, NONE, nullptr, true},
        {"value expression with parent", StructureQueryValueExpressionInherited, true, NONE, nullptr, true},
        {"own value expression", StructureQueryValueExpressionInherited, true, NONE, expression, false},
        {"value expression taken away", StructureQueryValueExpressionInherited, true, NONE,
         expressionTakenAway, false},
        {"debug not set", StructureQueryDebugInherited, false, NONE, nullptr, true},
        {"own debug", StructureQueryDebugInherited, false, NONE, debug, false},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        StructurePtr parent = newStructure(grammar.get());
        StructurePtr enclosing = newStructure(grammar.get());
        if (c.withParent) {
            EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
        }
        // The separate structure is created for each case but linked only for OTHER; ROOT links to
        // the structure that the grammar itself owns.
        if (c.enclosing != NONE) {
            EXPECT_EQ(StructureSetEnclosingStructure(
                          structure.get(), c.enclosing == ROOT ? rootOf(grammar.get()) : enclosing.get()),
                      RC_SUCCESS);
        }
        // A null in the table makes an empty std::function. Calling that would throw
        // std::bad_function_call, so it has to be tested first.
        if (c.own)
            c.own(structure.get());
        // Starts as the opposite of what is expected, so that a query that succeeds without
        // writing fails the comparison in both directions.
        bool inherited = !c.expected;
        EXPECT_EQ(c.query(structure.get(), &inherited), RC_SUCCESS) << c.what;
        EXPECT_EQ(inherited, c.expected) << c.what;
    }
}

// ---- Setters and notification ----

TEST(Structure, SettersAnnounceTheirChangeUnlessTheValueCountsAsUnchanged)
{
    // Each call gets the call number (0, 1) and the structure's helpers; a row runs the call twice.
    struct Bench {
        // Plain pointers borrowed from the handles in the loop below. A bench is valid only for
        // one case, and the calls must not release what they get.
        Structure* s;
        Structure* other;
        StructureElement* element;
        TarnString* string;
    };
    using Call = std::function<RC(const Bench&, int)>;
    // The two flags say whether the first and the second identical call produce the full set of
    // four notices. A call that counts as unchanged must return success and produce none at all.
    // The change number is compared too, so it has to be right even for a setter that shares code
    // with another.
    struct Case {
        const char* what;
        Call call;
        uint32_t change;
        bool firstNotifies;
        bool secondNotifies;
    };
    // NaN compares unequal to everything, itself included, so a comparison of colour components
    // never finds the stored colour equal to this one. The row that uses it therefore expects a
    // notice on both calls.
    const RGBCOLOR nan = {NAN, 0, 0};
    // What counts as unchanged differs by property. Alignment 1 and length offset 0 over an unset
    // field do notify, while debug false, endianness 0 and signedness 0 do not. A name is compared
    // by its text, so a new string with equal text is no change; a description is compared by the
    // string object, so a new string with equal text notifies again. Order notifies on every call.
    const Case cases[] = {
        {"alignment 1 over the unset field",
         [](const Bench& b, int) { return StructureSetAlignment(b.s, 1); }, 4, true, false},
        {"alignment", [](const Bench& b, int) { return StructureSetAlignment(b.s, 8); }, 4, true, false},
        {"building block", [](const Bench& b, int) { return StructureSetBuildingBlock(b.s, b.other); }, 2,
         true, false},
        {"no building block", [](const Bench& b, int) { return StructureSetBuildingBlock(b.s, nullptr); }, 2,
         false, false},
        {"debug false over unset", [](const Bench& b, int) { return StructureSetDebug(b.s, false); }, 7,
         false, false},
        {"debug true", [](const Bench& b, int) { return StructureSetDebug(b.s, true); }, 7, true, false},
        {"encoding",
         [](const Bench& b, int call) {
             // The first call stores UTF-8; the second passes back exactly what the structure
             // answers for its encoding. This is the round trip of a caller that reads a property
             // and writes it again, which must not announce anything.
             StringEncoding stored = StringEncodingUTF8;
             if (call == 1) {
                 EXPECT_EQ(StructureQueryDefaultEncoding(b.s, &stored), RC_SUCCESS);
             }
             return StructureSetDefaultEncoding(b.s, stored);
         },
         9, true, false},
        {"endianness 0 over unset",
         [](const Bench& b, int) { return StructureSetDefaultEndianness(b.s, ENDIAN_UNDEFINED); }, 11, false,
         false},
        {"endianness", [](const Bench& b, int) { return StructureSetDefaultEndianness(b.s, ENDIAN_LITTLE); },
         11, true, false},
        {"signedness 0 over unset",
         [](const Bench& b, int) { return StructureSetDefaultSigned(b.s, SIGNED_TYPE_NOT_SET); }, 13, false,
         false},
        {"signedness", [](const Bench& b, int) { return StructureSetDefaultSigned(b.s, SIGNED_TYPE_YES); },
         13, true, false},
        {"description, same string",
         [](const Bench& b, int) { return StructureSetDescription(b.s, b.string); }, 15, true, false},
        {"description, equal text",
         [](const Bench& b, int) { return StructureSetDescription(b.s, text("about").get()); }, 15, true,
         true},
        {"disabled false", [](const Bench& b, int) { return StructureSetDisabled(b.s, false); }, 16, false,
         false},
        {"disabled", [](const Bench& b, int) { return StructureSetDisabled(b.s, true); }, 16, true, false},
        {"length", [](const Bench& b, int) { return StructureSetLength(b.s, 4, nullptr, LENGTH_BYTE); }, 17,
         true, false},
        {"length in another unit",
         [](const Bench& b, int call) {
             // The number stays 4 and only the unit moves from bytes to bits. The unit is part of
             // the comparison, so this is a change and the second call notifies as well.
             return StructureSetLength(b.s, 4, nullptr, call == 0 ? LENGTH_BYTE : LENGTH_BIT);
         },
         17, true, true},
        {"length text",
         [](const Bench& b, int) { return StructureSetLength(b.s, 0, text("n").get(), LENGTH_BYTE); }, 17,
         true, false},
        {"length offset 0 over unset", [](const Bench& b, int) { return StructureSetLengthOffset(b.s, 0); },
         19, true, false},
        {"name", [](const Bench& b, int) { return StructureSetName(b.s, text("n").get()); }, 21, true, false},
        {"repeat-count element",
         [](const Bench& b, int) { return StructureSetRepeatCountElement(b.s, b.element); }, 22, true, false},
        {"repeat min", [](const Bench& b, int) { return StructureSetRepeatMin(b.s, 3, nullptr); }, 23, true,
         false},
        {"repeat min text",
         [](const Bench& b, int) { return StructureSetRepeatMin(b.s, 0, text("n").get()); }, 23, true, false},
        {"repeat max", [](const Bench& b, int) { return StructureSetRepeatMax(b.s, 3, nullptr); }, 25, true,
         false},
        {"order, never unchanged", [](const Bench& b, int) { return StructureSetOrder(b.s, ORDER_FIXED); },
         27, true, true},
        {"value expression",
         [](const Bench& b, int) { return StructureSetValueExpression(b.s, text("x").get()); }, 30, true,
         false},
        {"no value expression over none",
         [](const Bench& b, int) { return StructureSetValueExpression(b.s, nullptr); }, 30, false, false},
        {"fill", [](const Bench& b, int) { return StructureSetFillColor(b.s, &kRed); }, 32, true, false},
        {"no fill over none", [](const Bench& b, int) { return StructureSetFillColor(b.s, nullptr); }, 32,
         false, false},
        {"fill with NaN never equal", [nan](const Bench& b, int) { return StructureSetFillColor(b.s, &nan); },
         32, true, true},
        {"stroke", [](const Bench& b, int) { return StructureSetStrokeColor(b.s, &kBlue); }, 34, true, false},
        {"floating", [](const Bench& b, int) { return StructureSetFloating(b.s, true); }, 3, true, false},
        {"floating false", [](const Bench& b, int) { return StructureSetFloating(b.s, false); }, 3, false,
         false},
    };
    // New objects for each row, because most rows depend on the field being unset at the first
    // call. State left by an earlier row would turn "first" into "second".
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        StructurePtr other = newStructure(grammar.get());
        ElementPtr element = newBinary("count", 1);
        StringPtr string = text("about");
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        const Bench bench = {structure.get(), other.get(), element.get(), string.get()};
        // Both calls work on the same structure, so the second one meets the value stored by the
        // first. The recorded events are taken after each call; otherwise the notices of the first
        // would be counted for the second.
        for (int call = 0; call < 2; ++call) {
            const bool notifies = call == 0 ? c.firstNotifies : c.secondNotifies;
            EXPECT_EQ(c.call(bench, call), RC_SUCCESS) << c.what << " call " << call;
            EXPECT_EQ(events.take(), notifies ? setterEvents(c.change) : Lines())
                << c.what << " call " << call;
        }
    }
}

// Shows the effect of the skip rule on inheritance: false over an unset flag is dropped as
// unchanged, so the structure goes on answering its parent's true. To get an own false, a caller
// has to store true first and then false.
TEST(Structure, SettingDebugFalseOverUnsetKeepsInheriting)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get());
    StructurePtr structure = newStructure(grammar.get());
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
    ASSERT_EQ(StructureSetDebug(parent.get(), true), RC_SUCCESS);
    bool inherited = false;
    EXPECT_EQ(StructureSetDebug(structure.get(), false), RC_SUCCESS);
    EXPECT_EQ(StructureQueryDebugInherited(structure.get(), &inherited), RC_SUCCESS);
    EXPECT_TRUE(inherited);
    EXPECT_TRUE(debugOf(structure.get()));
    // True over an unset flag is a real change and makes the flag the structure's own, even though
    // the answer was already true through the parent.
    EXPECT_EQ(StructureSetDebug(structure.get(), true), RC_SUCCESS);
    EXPECT_EQ(StructureQueryDebugInherited(structure.get(), &inherited), RC_SUCCESS);
    EXPECT_FALSE(inherited);
}

TEST(Structure, ChangeNumbersTranslateToGrammarKindsAndScopes)
{
    bytes_test::TraceLines trace;
    // Runs one below and two above the valid numbers 1 to 40, so that both edges are covered: 0 is
    // refused, 40 is the last accepted, 41 and 42 are refused.
    for (uint32_t change = 0; change <= 42; ++change) {
        uint32_t kind = 99;
        uint32_t scope = 99;
        const RC rc = StructureMapChangeEvent(change, &kind, &scope);
        // A refused number must also leave a trace line that names it, and kind and scope are not
        // looked at. The continue keeps the comparison below for the accepted numbers.
        if (change == 0 || change > 40) {
            EXPECT_EQ(rc, RC_OUT_OF_RANGE) << change;
            EXPECT_TRUE(trace.contains("Unhandled structure change event: '" + std::to_string(change) + "'"))
                << change;
            continue;
        }
        EXPECT_EQ(rc, RC_SUCCESS) << change;
        // The expected pair comes from the fixture's table. A new change number needs an entry
        // there as well as in the mapping, or this loop fails for it.
        EXPECT_EQ(std::make_pair(kind, scope), grammarChangeOf(change)) << change;
    }
}

TEST(Structure, GrammarHearsBeforeAndAfterTheStructureCallback)
{
    struct Case {
        const char* what;
        std::function<RC(Structure*)> call;
        Lines expected;
    };
    // The lines are written out in full, not built by setterEvents, so that they pin the text of
    // the notices too: sign, then kind and scope for the grammar, or sign and change number for
    // the structure. A comment maps to 0/0 and is still announced to the grammar.
    const Case cases[] = {
        {"name",
         [](Structure* s) { return StructureSetName(s, text("n").get()); },
         {"G+18/9", "S+21", "S-21", "G-18/9"}},
        {"description",
         [](Structure* s) { return StructureSetDescription(s, text("d").get()); },
         {"G+11/1", "S+15", "S-15", "G-11/1"}},
        {"fill colour",
         [](Structure* s) { return StructureSetFillColor(s, &kRed); },
         {"G+13/4", "S+32", "S-32", "G-13/4"}},
        {"comment",
         [](Structure* s) { return StructureSetComment(s, text("c").get()); },
         {"G+0/0", "S+6", "S-6", "G-0/0"}},
        {"value expression",
         [](Structure* s) { return StructureSetValueExpression(s, text("x").get()); },
         {"G+11/9", "S+30", "S-30", "G-11/9"}},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        EXPECT_EQ(c.call(structure.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(events.take(), c.expected) << c.what;
    }
}

// While the grammar's callback is disabled, the structure's observer hears only the "before" half
// and the grammar nothing. The setters still store their values. Enabling again with true delivers
// everything that was held back as a single pair.
TEST(Structure, SuspendedGrammarKeepsOnlyTheBeforeCallAndThePendingChange)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    ASSERT_EQ(GrammarDisableChangeCallback(grammar.get()), RC_SUCCESS);
    EXPECT_EQ(StructureSetAlignment(structure.get(), 4), RC_SUCCESS);
    EXPECT_EQ(StructureSetName(structure.get(), text("n").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"S+4", "S+21"}));
    EXPECT_EQ(alignmentOf(structure.get()), 4u);
    EXPECT_EQ(GrammarEnableChangeCallback(grammar.get(), true), RC_SUCCESS);
    // Two changes were pending: alignment, which is 12/2, and name, which is 18/9. They arrive as
    // one notice of kind 18 with scope 11, the scopes put together (2 | 9). An observer of the
    // grammar must therefore not expect one notice for each setter call made while it was
    // suspended.
    EXPECT_EQ(events.take(), Lines({"G+18/11", "G-18/11"}));
}

TEST(Structure, VetoBeforeStoresNothingAndFailureAfterIsReturned)
{
    // Whether the step's other party still hears of a change that one party failed is not settled: a
    // case lists each sequence it accepts.
    struct Case {
        const char* veto;
        uint64_t alignment;
        std::vector<Lines> events;
    };
    // The alignment column tells when the value is stored: a refusal of either "before" notice
    // leaves 0, a failure of either "after" notice leaves 8. So a setter that returns an error may
    // still have changed the structure, and nothing is rolled back after the "before" phase.
    const Case cases[] = {
        {"S+4", 0, {{"G+12/2", "S+4"}}},
        {"G+12/2", 0, {{"G+12/2"}, {"G+12/2", "S+4"}}},
        {"S-4", 8, {{"G+12/2", "S+4", "S-4"}, {"G+12/2", "S+4", "S-4", "G-12/2"}}},
        {"G-12/2", 8, {{"G+12/2", "S+4", "S-4", "G-12/2"}}},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        // The veto is given as the text of a recorded line, so "S+4" makes exactly that notice
        // return RC_CANCELED while the others succeed. The setter has to hand this code on
        // unchanged.
        events.veto(c.veto, RC_CANCELED);
        EXPECT_EQ(StructureSetAlignment(structure.get(), 8), RC_CANCELED) << c.veto;
        EXPECT_EQ(alignmentOf(structure.get()), c.alignment) << c.veto;
        const Lines got = events.take();
        // Any one of the listed sequences is accepted, but only as a whole, in its order and with
        // no extra line.
        EXPECT_NE(std::find(c.events.begin(), c.events.end(), got), c.events.end()) << c.veto;
    }
}

// A new parent may change each inherited answer, so the one call announces them all, nested inside
// the notice for the parent link itself. The same sequence is required with and without
// rederiving. The mask on the inner notices has to be gone again when the call returns.
TEST(Structure, ParentChangeAnnouncesEveryInheritedPropertyWithTheMappingScopeMasked)
{
    // Not simply mirrored by the second list. The first seven numbers, 4 to 37, are opened first
    // and closed last in reverse order; the eighteen from 9 to 35 are closed in the order in which
    // they were opened. Both lists hold the same 25 numbers, so each opened change is also closed.
    const uint32_t befores[] = {4,  5,  27, 28, 30, 31, 37, 9,  10, 11, 12, 13, 14,
                                17, 18, 19, 20, 23, 24, 25, 26, 32, 33, 34, 35};
    const uint32_t afters[] = {9,  10, 11, 12, 13, 14, 17, 18, 19, 20, 23, 24, 25,
                               26, 32, 33, 34, 35, 37, 31, 30, 28, 27, 5,  4};
    // The parent link's own notice, 29, carries its full scope, as do the last two lines; only
    // what is nested inside is given the mask. With 25 changes in each list this makes 2 + 50 + 50
    // + 2 = 104 lines.
    Lines expected = {grammarEvent(29, true), "S+29"};
    for (const uint32_t change : befores) {
        expected.push_back(grammarEvent(change, true, GRAMMAR_SCOPE_MAPPING));
        expected.push_back("S+" + std::to_string(change));
    }
    for (const uint32_t change : afters) {
        expected.push_back("S-" + std::to_string(change));
        expected.push_back(grammarEvent(change, false, GRAMMAR_SCOPE_MAPPING));
    }
    expected.push_back("S-29");
    expected.push_back(grammarEvent(29, false));

    for (const bool rederive : {false, true}) {
        bytes_test::TraceLines trace;
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        StructurePtr parent = newStructure(grammar.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), rederive), RC_SUCCESS);
        EXPECT_EQ(events.take(), expected) << rederive;
        Structure* linked = nullptr;
        EXPECT_EQ(StructureQueryParent(structure.get(), &linked), RC_SUCCESS);
        EXPECT_EQ(linked, parent.get());

        // The mask is off again afterwards.
        EXPECT_EQ(StructureSetAlignment(structure.get(), 2), RC_SUCCESS);
        EXPECT_EQ(events.take(), setterEvents(4));

        // Setting the parent that is already there counts as unchanged, so none of the long
        // sequence may be sent, with rederive no less than without.
        EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), rederive), RC_SUCCESS);
        EXPECT_EQ(events.take(), Lines());

        // The loop check comes before any notice: a refused link sends nothing and leaves the
        // former parent in place.
        EXPECT_EQ(StructureSetParent(structure.get(), structure.get(), rederive), RC_INVALID_PARAMETER);
        EXPECT_TRUE(trace.contains("Not allowed to set structure as its own parent"));
        EXPECT_EQ(events.take(), Lines());
        EXPECT_EQ(StructureQueryParent(structure.get(), &linked), RC_SUCCESS);
        EXPECT_EQ(linked, parent.get());

        // Null takes the parent away. Its events are not examined here, only that the link is
        // gone.
        EXPECT_EQ(StructureSetParent(structure.get(), nullptr, rederive), RC_SUCCESS);
        EXPECT_EQ(StructureQueryParent(structure.get(), &linked), RC_SUCCESS);
        EXPECT_EQ(linked, nullptr);
    }
}

TEST(Structure, FailingParentChangeTakesTheScopeMaskOffAgain)
{
    // The vetoes hit the sequence at four places: in the middle of the "before" notices (37), at
    // the last of them (35), at the first "after" notice (9) and at the last nested one (4). At
    // each of these exits the mask has to be removed.
    for (const char* veto : {"S+37", "S+35", "S-9", "S-4"}) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        StructurePtr parent = newStructure(grammar.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        events.veto(veto, RC_CANCELED);
        EXPECT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_CANCELED) << veto;
        // Giving the same line a result of RC_SUCCESS switches the veto off. Without this the
        // "S-4" case would fail again in the alignment call below, for a reason that has nothing
        // to do with the mask.
        events.veto(veto, RC_SUCCESS);
        events.take();
        // An ordinary setter serves as the probe: if the mask had stayed on, the grammar's scope
        // in these four lines would differ from setterEvents(4).
        EXPECT_EQ(StructureSetAlignment(structure.get(), 2), RC_SUCCESS) << veto;
        EXPECT_EQ(events.take(), setterEvents(4)) << veto;
    }
}

// ---- Length and repeat counts ----

TEST(Structure, LengthTextsAreEvaluatedKeptOrRefused)
{
    // The expected text is made up of number, unit and, if kept, the length text. The flag says
    // whether a parsed expression is kept beside the text, which is a separate matter: a text that
    // fails to parse is kept without one.
    struct Case {
        const char* name; // NULL: no name
        const char* text;
        int64_t value;
        const char* expected;
        bool keepsExpression;
        const char* message; // "" when nothing is logged
        int32_t number;
    };
    // "3 * 4" is constant and becomes the plain number 12. "len * 2" can't be evaluated yet, so
    // text and expression are kept and the passed 5 is ignored. "2 - 7" gives -5, which is refused
    // with error 2000 and leaves 0. "3 +" does not parse; its text is kept and error 1 logged. The
    // setter returns success in all of these, so only the log tells that something went wrong.
    const Case cases[] = {
        {"S", "3 * 4", 0, "12B", false, "", 0},
        {"S", "len * 2", 5, "0B len * 2", true, "", 0},
        {"S", "2 - 7", 0, "0B", false, "STR Length '-5' not allowed as structure size ('S')", 2000},
        {nullptr, "2 - 7", 0, "0B", false, "STR Length '-5' not allowed as structure size ('unknown')", 2000},
        {"S", "3 +", 0, "0B 3 +", false, "STR Error evaluating length '3 +' of structure 'S'", 1},
        {"S", nullptr, 7, "7B", false, "", 0},
        {"S", nullptr, 0, "0B", false, "", 0},
    };
    for (const Case& c : cases) {
        log_test::LogMessages messages;
        GrammarPtr grammar = newGrammar();
        ASSERT_EQ(GrammarSetLog(grammar.get(), messages.log()), RC_SUCCESS);
        StructurePtr structure = newStructure(grammar.get(), c.name);
        const std::string label = c.text != nullptr ? c.text : std::to_string(c.value);
        StringPtr string = c.text != nullptr ? text(c.text) : nullptr;
        EXPECT_EQ(StructureSetLength(structure.get(), c.value, string.get(), LENGTH_BYTE), RC_SUCCESS)
            << label;
        EXPECT_EQ(lengthTextOf(structure.get()), c.expected) << label;
        Expression* expression = nullptr;
        // Outputs that the caller does not want may be passed as null.
        EXPECT_EQ(StructureQueryLength(structure.get(), nullptr, nullptr, &expression, nullptr), RC_SUCCESS);
        EXPECT_EQ(expression != nullptr, c.keepsExpression) << label;
        // The expression parser may log its own message first; the structure's is the last.
        const Lines logged = messages.messages();
        // For a length that was accepted the log has to be empty, so a needless message fails the
        // case too. The checks below would read the last entry of an empty list, hence the
        // continue.
        if (*c.message == '\0') {
            EXPECT_EQ(logged, Lines()) << label;
            continue;
        }
        ASSERT_FALSE(logged.empty()) << label;
        EXPECT_EQ(logged.back(), c.message) << label;
        EXPECT_EQ(messages.numbers().back(), c.number) << label;
        EXPECT_EQ(messages.severities().back(), SEVERITY_ERROR) << label;
    }
}

TEST(Structure, UnspecifiedUnitKeepsTheUnitSetBefore)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    // The unit is stored together with the number. LENGTH_UNSPECIFIED replaces only the number: 5
    // bits becomes 6 bits, and the text "2 * 2" becomes 4 bits, so the rule holds for evaluated
    // texts as well.
    ASSERT_EQ(StructureSetLength(structure.get(), 5, nullptr, LENGTH_BIT), RC_SUCCESS);
    ASSERT_EQ(StructureSetLength(structure.get(), 6, nullptr, LENGTH_UNSPECIFIED), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(structure.get()), "6b");
    ASSERT_EQ(StructureSetLength(structure.get(), 0, text("2 * 2").get(), LENGTH_UNSPECIFIED), RC_SUCCESS);
    EXPECT_EQ(lengthTextOf(structure.get()), "4b");
}

TEST(Structure, RepeatCountsParseBeforeTheyChangeAnything)
{
    using Set = RC (*)(Structure*, int64_t, const TarnString*);
    using Query = RC (*)(Structure*, int64_t*, TarnString**, Expression**);
    using Inherited = RC (*)(Structure*, bool*);
    // Minimum and maximum follow the same rules and differ only in these functions and in the
    // change number, 23 or 25. A rule added to the steps below is checked for both.
    struct Side {
        const char* what;
        Set set;
        Query query;
        Inherited inherited;
        uint32_t change;
    };
    const Side sides[] = {
        {"min", StructureSetRepeatMin, StructureQueryRepeatMin, StructureQueryRepeatMinInherited, 23},
        {"max", StructureSetRepeatMax, StructureQueryRepeatMax, StructureQueryRepeatMaxInherited, 25},
    };
    for (const Side& side : sides) {
        GrammarPtr grammar = newGrammar();
        StructurePtr parent = newStructure(grammar.get());
        StructurePtr structure = newStructure(grammar.get());
        ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
        // Only the structure is observed, so the expected lines here have no grammar lines around
        // them.
        Events events;
        events.observe(structure.get());
        Structure* s = structure.get();
        bool inherited = false;

        // A text that does not parse sends nothing and leaves the count inherited.
        EXPECT_NE(side.set(s, 0, text("2 +").get()), RC_SUCCESS) << side.what;
        // A failing repeat text makes the setter return an error. This is the opposite of a
        // length, where the setter succeeds, keeps the text and only logs. Parsing has to come
        // before the first notice, or observers would hear of a change that never happens.
        EXPECT_EQ(events.take(), Lines()) << side.what;
        EXPECT_EQ(side.inherited(s, &inherited), RC_SUCCESS);
        EXPECT_TRUE(inherited) << side.what;

        // When a text is given the number beside it is ignored: the result is 5 from "2 + 3", not
        // the 9.
        EXPECT_EQ(side.set(s, 9, text("2 + 3").get()), RC_SUCCESS) << side.what;
        EXPECT_EQ(repeatTextOf(side.query, s), "5") << side.what;

        // A text that can't be reduced to a number is kept with the value 1 beside it, and the
        // parsed expression is kept too. So 1 as a number does not mean that the count is known;
        // the text has to be looked at.
        EXPECT_EQ(side.set(s, 0, text("count").get()), RC_SUCCESS) << side.what;
        EXPECT_EQ(repeatTextOf(side.query, s), "1 count") << side.what;
        Expression* expression = nullptr;
        EXPECT_EQ(side.query(s, nullptr, nullptr, &expression), RC_SUCCESS);
        EXPECT_NE(expression, nullptr) << side.what;
        // Throws away the notices of the two successful calls, so that the next comparison sees
        // only what the following two calls send.
        events.take();

        // Over a kept text a failing one changes nothing either; the same text again is no change.
        EXPECT_NE(side.set(s, 0, text("count +").get()), RC_SUCCESS) << side.what;
        EXPECT_EQ(side.set(s, 0, text("count").get()), RC_SUCCESS) << side.what;
        EXPECT_EQ(events.take(), Lines()) << side.what;
        EXPECT_EQ(repeatTextOf(side.query, s), "1 count") << side.what;

        // 1 without text differs from a stored text whose value is 1.
        EXPECT_EQ(side.set(s, 1, nullptr), RC_SUCCESS) << side.what;
        const std::string change = std::to_string(side.change);
        EXPECT_EQ(events.take(), Lines({"S+" + change, "S-" + change})) << side.what;
        EXPECT_EQ(repeatTextOf(side.query, s), "1") << side.what;
        EXPECT_EQ(side.set(s, 1, nullptr), RC_SUCCESS) << side.what;
        EXPECT_EQ(events.take(), Lines()) << side.what;
        // The default count is also 1, yet after an explicit call the value is the structure's own
        // and no longer follows the parent.
        EXPECT_EQ(side.inherited(s, &inherited), RC_SUCCESS);
        EXPECT_FALSE(inherited) << side.what;
    }
}

// ---- Names ----

// A grammar whose root holds structures "x" and "y" and a binary element "a".
struct Siblings {
    // The grammar comes first because the root is borrowed from it and the two structures are
    // created from it. The root pointer is not a handle and is good only while the grammar lives.
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr x = newStructure(grammar.get(), "x");
    StructurePtr y = newStructure(grammar.get(), "y");
    ElementPtr a = newBinary("a", 1);
    // Structures enter a list through their own element, the binary element directly. The order of
    // the calls fixes the positions: x at 0, y at 1, a at 2, which the tests compare.
    Siblings()
    {
        append(root, ownElementOf(x.get()));
        append(root, ownElementOf(y.get()));
        append(root, a.get());
    }
};

// One index holds the names of both structures and plain elements, so either kind can block a
// rename. Unlike appending, which makes a name unique by adding a number, renaming to a taken name
// fails with RC_INVALID_CONTEXT.
TEST(Structure, RenameToASiblingsNameIsRefused)
{
    bytes_test::TraceLines trace;
    for (const char* taken : {"x", "a"}) {
        Siblings family;
        trace.clear();
        EXPECT_EQ(StructureSetName(family.y.get(), text(taken).get()), RC_INVALID_CONTEXT) << taken;
        EXPECT_TRUE(trace.contains("Element of that name exists already in structure")) << taken;
        EXPECT_EQ(nameOf(family.y.get()), "y");
        EXPECT_EQ(nameOf(family.x.get()), "x");
        // The refusal must come before anything is touched: list, names and index are all
        // compared, since a half-done rename would leave an entry that leads nowhere or to the
        // wrong element.
        EXPECT_EQ(namesIn(family.root), Lines({"x", "y", "a"}));
        EXPECT_EQ(elementNamed(family.root, "y"), ownElementOf(family.y.get()));
        EXPECT_EQ(elementNamed(family.root, "x"), ownElementOf(family.x.get()));
    }
}

TEST(Structure, RenameMovesTheEntryInTheEnclosingIndex)
{
    Siblings family;
    EXPECT_EQ(StructureSetName(family.x.get(), text("z").get()), RC_SUCCESS);
    // The old key has to disappear along with the new one being added. If it stayed, a lookup
    // would find the structure under a name it no longer has, and nothing else could take that
    // name.
    EXPECT_EQ(elementNamed(family.root, "x"), nullptr);
    EXPECT_EQ(elementNamed(family.root, "z"), ownElementOf(family.x.get()));
    EXPECT_EQ(namesIn(family.root), Lines({"z", "y", "a"}));
    // The freed name can be taken again.
    EXPECT_EQ(StructureSetName(family.y.get(), text("x").get()), RC_SUCCESS);
    EXPECT_EQ(elementNamed(family.root, "x"), ownElementOf(family.y.get()));
}

// The new name is compared with the name the structure answers, which here is the parent's. Being
// equal, it sends no notice, but it is stored all the same.
TEST(Structure, NameEqualToTheParentsBecomesOwnWithoutNotice)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr parent = newStructure(grammar.get(), "p");
    StructurePtr structure = newStructure(grammar.get());
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
    Events events;
    events.observe(structure.get());
    EXPECT_EQ(StructureSetName(structure.get(), text("p").get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    // Renaming the parent shows the difference: a structure that still inherited would now answer
    // "q", this one keeps its own "p".
    ASSERT_EQ(StructureSetName(parent.get(), text("q").get()), RC_SUCCESS);
    EXPECT_EQ(nameOf(structure.get()), "p");
}

TEST(Structure, StructureIndexedUnderItsParentsNameIsReindexedOnRename)
{
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr parent = newStructure(grammar.get(), "p");
    StructurePtr structure = newStructure(grammar.get());
    ASSERT_EQ(StructureSetParent(structure.get(), parent.get(), false), RC_SUCCESS);
    StructureElement* own = ownElementOf(structure.get());
    // The structure has no name of its own, so it goes into the root's index under the inherited
    // "p".
    append(root, own);
    ASSERT_EQ(elementNamed(root, "p"), own);

    // The parent's rename must not take the index's key with it.
    ASSERT_EQ(StructureSetName(parent.get(), text("renamed parent").get()), RC_SUCCESS);
    // The structure has no own name, and its parent is now called "renamed parent", but its entry
    // stays under "p". The index must therefore have its own copy of the key and not follow the
    // parent's string.
    EXPECT_EQ(elementNamed(root, "p"), own);

    // The entry to remove is the one under "p", the key used at append time, not the name the
    // structure answered just before this call. Searching by the current name would miss it and
    // leave "p" behind.
    EXPECT_EQ(StructureSetName(structure.get(), text("s").get()), RC_SUCCESS);
    EXPECT_EQ(elementNamed(root, "s"), own);
    EXPECT_EQ(elementNamed(root, "p"), nullptr);
    EXPECT_EQ(namesIn(root), Lines({"s"}));
}

TEST(Structure, AppendedNamesAreMadeUnique)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    // The temporary handle goes at the end of each statement; the structure keeps the element
    // through its own. The first "a" stays as it is, and the next two get the lowest free numbers.
    for (int i = 0; i < 3; ++i)
        append(structure.get(), newBinary("a", 1).get());
    const Lines names = {"a", "a-1", "a-2"};
    EXPECT_EQ(namesIn(structure.get()), names);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(elementNamed(structure.get(), names[i].c_str()), elementAt(structure.get(), i)) << names[i];

    struct Case {
        const char* name;
        bool bracketed;
        const char* expected;
    };
    // A free name is returned unchanged. "a" is taken, as are -1 and -2, so "a-3" follows. With
    // brackets the bracketed form is what is looked up, and "<a>" is still free. "a-1" gives
    // "a-1-1": a number at the end of the name is not counted up but treated as part of the name.
    const Case cases[] = {
        {"b", false, "b"},  {"b", true, "<b>"},      {"a", false, "a-3"},
        {"a", true, "<a>"}, {"a-1", false, "a-1-1"},
    };
    for (const Case& c : cases) {
        TarnString* unique = nullptr;
        EXPECT_EQ(StructureMakeUniqueElementName(structure.get(), c.name, c.bracketed, &unique), RC_SUCCESS);
        // The returned string belongs to the caller, and this handle releases it. Asking for a
        // unique name does not reserve it: no element is added between the rows, so they don't
        // influence one another.
        StringPtr owned(unique);
        EXPECT_EQ(utf8Of(unique), c.expected) << c.name << " " << c.bracketed;
    }
    // Takes the bracketed form, so that the next request has to number it. The number goes inside
    // the brackets, "<a-1>", and the plain "a-1" in the list does not stand in its way.
    append(structure.get(), newBinary("<a>", 1).get());
    TarnString* unique = nullptr;
    EXPECT_EQ(StructureMakeUniqueElementName(structure.get(), "a", true, &unique), RC_SUCCESS);
    StringPtr owned(unique);
    EXPECT_EQ(utf8Of(unique), "<a-1>");
}

TEST(Structure, NamesMatchWhateverEncodingTheyCameIn)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    TarnString* latin1 = nullptr;
    // The byte E9 is the letter é in Latin-1; in UTF-8 the same letter is the two bytes C3 A9. The
    // two names share no bytes there, so only a comparison of the decoded text sees that the
    // second one is taken and turns it into "-1".
    ASSERT_EQ(StringCreateFromCodepageString(&latin1, nullptr, StringEncodingDefault, "caf\xE9"), RC_SUCCESS);
    StringPtr owned(latin1);
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, latin1, false), RC_SUCCESS);
    ElementPtr first(element);
    append(structure.get(), first.get());
    append(structure.get(), newBinary("caf\xC3\xA9", 1).get());
    EXPECT_EQ(namesIn(structure.get()), Lines({"caf\xC3\xA9", "caf\xC3\xA9-1"}));
    // The lookup goes by the UTF-8 form and must find the element that was named from the Latin-1
    // string.
    EXPECT_EQ(elementNamed(structure.get(), "caf\xC3\xA9"), first.get());
}

TEST(Structure, NamesDifferingAfterAZeroAreDifferentNames)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    // Keeps a handle on each element for the comparison after the loop, where the second name is
    // read back.
    std::vector<ElementPtr> elements;
    for (const char* tail : {"b", "c"}) {
        // The length 2 is needed, as a std::string made from the bare literal would end before the
        // zero. The two names are three bytes long, a zero b and a zero c, and agree up to the
        // zero.
        const std::string bytes = std::string("a\0", 2) + tail;
        TarnString* name = nullptr;
        ASSERT_EQ(StringCreate(&name, nullptr), RC_SUCCESS);
        StringPtr owned(name);
        ASSERT_EQ(StringSetUTF8String(name, bytes.data(), bytes.size()), RC_SUCCESS);
        StructureElement* element = nullptr;
        ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, name, false), RC_SUCCESS);
        elements.emplace_back(element);
        append(structure.get(), element);
        StructureElement* found = nullptr;
        bool present = false;
        // The lookup takes the string object, which knows its length. If names were compared as C
        // strings, both would be "a": the second would have been renamed and this lookup would
        // find the first.
        ASSERT_EQ(StructureQueryElementByName(structure.get(), name, &found, &present), RC_SUCCESS);
        EXPECT_TRUE(present);
        EXPECT_EQ(found, element);
    }
    TarnString* kept = nullptr;
    ASSERT_EQ(StructureElementQueryName(elements[1].get(), &kept), RC_SUCCESS);
    const char* bytes = nullptr;
    uint32_t length = 0;
    // Reads bytes and length, since a plain C string would show "a" for either name and the check
    // could not tell a renamed element from an untouched one.
    ASSERT_EQ(StringQueryUTF8Bytes(kept, &bytes, &length), RC_SUCCESS);
    EXPECT_EQ(std::string(bytes, length), std::string("a\0c", 3)) << "the second name was not made unique";
}

TEST(Structure, UniqueNamesTakeTheSmallestFreeNumber)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    Structure* s = structure.get();
    // Gives a and a-1 to a-4 at positions 0 to 4.
    for (int i = 0; i < 5; ++i)
        append(s, newBinary("a", 1).get());
    ASSERT_EQ(namesIn(s), Lines({"a", "a-1", "a-2", "a-3", "a-4"}));
    // The higher position goes first, so that position 1 still means "a-1" afterwards. This frees
    // 2 and 1 and leaves a, a-3, a-4.
    ASSERT_EQ(StructureDeleteElementAtIndex(s, 2), RC_SUCCESS);
    ASSERT_EQ(StructureDeleteElementAtIndex(s, 1), RC_SUCCESS);
    append(s, newBinary("a", 1).get());
    append(s, newBinary("a", 1).get());
    append(s, newBinary("a", 1).get());
    // The three new ones take 1 and 2, the gaps, and then 5, because 3 and 4 are still in use. A
    // counter that only went up would give 5, 6, 7; one that was set back without looking further
    // would collide with a-3.
    EXPECT_EQ(namesIn(s), Lines({"a", "a-3", "a-4", "a-1", "a-2", "a-5"}));

    // A renamed one frees its number as well.
    ASSERT_EQ(StructureElementSetName(elementAt(s, 1), text("z").get()), RC_SUCCESS);
    // Position 1 held "a-3", which the rename to "z" has just freed. The new element, at position
    // 6, must get that number and not 6.
    append(s, newBinary("a", 1).get());
    EXPECT_EQ(nameOf(elementAt(s, 6)), "a-3");
    for (const char* name : {"a", "z", "a-1", "a-2", "a-3", "a-4", "a-5"})
        EXPECT_NE(elementNamed(s, name), nullptr) << name;
}

// Names too long for "-<n>" to follow them whole are cut before the number. Their hints of the first free
// number follow frees as short names' do, and a number freed under a cut form is free again for every
// name cut to that form.
TEST(Structure, UniqueNamesCutShortTakeTheSmallestFreeNumber)
{
    // 253 bytes plus one letter make names of 254. Adding "-1" would give 256, over the limit of
    // 255, so the last letter is cut and the result is base and "-1", exactly 255. The two names
    // that end in a and b thus share their numbered forms.
    const std::string base(253, 'x');
    const std::string x = base + "a";
    const std::string y = base + "b";
    const std::string z(247, 'z'); // numbered forms "-1" to "-9" fit whole, "-100000000" would not
    struct Case {
        const char* what;
        std::vector<std::string> appended;
        std::vector<int32_t> deleted;
        std::vector<std::string> appendedAfter;
        Lines names;
    };
    // First row: four equal names give x, -1, -2, -3; removing positions 2 and 1 frees -2 and -1,
    // which are used again before -4. Second row: the list is x, -1, y, -2, and deleting position
    // 1 frees a number made for x; y takes it, and x then gets -3. So a freed number must be
    // offered to the other name as well.
    const Case cases[] = {
        {"one name",
         {x, x, x, x},
         {2, 1},
         {x, x, x},
         {x, base + "-3", base + "-1", base + "-2", base + "-4"}},
        {"two names cut alike", {x, x, y, y}, {1}, {y, x}, {x, y, base + "-2", base + "-1", base + "-3"}},
        {"a name not cut yet", {z, z, z}, {1}, {z, z}, {z, z + "-2", z + "-1", z + "-3"}},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        for (const std::string& name : c.appended)
            append(structure.get(), newBinary(name.c_str(), 1).get());
        // Each position refers to the list as the deletion before has left it, which is why the
        // rows name the higher one first.
        for (const int32_t index : c.deleted)
            ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), index), RC_SUCCESS) << c.what;
        for (const std::string& name : c.appendedAfter)
            append(structure.get(), newBinary(name.c_str(), 1).get());
        EXPECT_EQ(namesIn(structure.get()), c.names) << c.what;
    }
}

// Checks that each lead byte is followed by as many continuation bytes as it announces. That is
// enough to notice a name that was cut inside a character.
bool validUtf8(const std::string& bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = static_cast<uint8_t>(bytes[i]);
        // The high bits of the first byte give the length: 110 means two bytes, 1110 three, 11110
        // four. For C3, shifted right by 5, the result is 6, so two. A continuation byte such as
        // A9 matches none of the patterns and gives 0, which marks text that starts in the middle
        // of a character.
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        // Length 0 would also keep the loop from moving on, so it has to end here. A sequence that
        // runs past the end is what is left when a cut takes away the second half of a character.
        if (length == 0 || i + length > bytes.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<uint8_t>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

TEST(Structure, LongTakenNamesAreCutAtACharacterSoTheNumberFits)
{
    // 150 letters of two bytes each make 300 bytes, well past the limit of 255.
    std::string accents;
    for (int i = 0; i < 150; ++i)
        accents += "\xC3\xA9"; // é
    // The third name shifts the two-byte letters by one. With two bytes kept for "-1", 253 remain:
    // in the pure é name that falls inside a letter, as 126 of them are 252 bytes, while in the
    // shifted one 1 + 252 is a boundary. One of the two would show a cut made by bytes alone.
    for (const std::string& name : {std::string(300, 'x'), accents, std::string("x") + accents}) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        for (int i = 0; i < 5; ++i)
            append(structure.get(), newBinary(name.c_str(), 1).get());
        const Lines names = namesIn(structure.get());
        ASSERT_EQ(names.size(), 5u);
        // Cutting must not make two names the same: the set drops duplicates, so its size stays at
        // five only if all differ.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 5u);
        for (const std::string& unique : names) {
            EXPECT_TRUE(validUtf8(unique)) << unique;
            // A name longer than the limit may stand whole only if it is the one that was given. A
            // form the structure made up has to fit into 255 bytes.
            EXPECT_TRUE(unique == name || unique.size() <= 255) << unique.size();
            EXPECT_EQ(elementNamed(structure.get(), unique.c_str()) != nullptr, true);
        }
        for (const bool bracketed : {false, true}) {
            TarnString* unique = nullptr;
            EXPECT_EQ(StructureMakeUniqueElementName(structure.get(), name.c_str(), bracketed, &unique),
                      RC_SUCCESS);
            StringPtr owned(unique);
            const std::string made = utf8Of(unique);
            EXPECT_LE(made.size(), 255u);
            EXPECT_TRUE(validUtf8(made));
            EXPECT_EQ(std::find(names.begin(), names.end(), made), names.end()) << made;
            if (bracketed) {
                EXPECT_TRUE(made.front() == '<' && made.back() == '>') << made;
            } else {
                EXPECT_EQ(made.substr(made.size() - 2), "-4") << made;
            }
        }
    }
}

// Elements without a name may occur any number of times. They are not given a made-up name, and no
// lookup by name leads to them.
TEST(Structure, NamelessElementsStayNamelessAndOutOfTheIndex)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    append(structure.get(), newBinary(nullptr, 1).get());
    append(structure.get(), newBinary(nullptr, 2).get());
    append(structure.get(), newBinary("x", 1).get());
    EXPECT_EQ(namesIn(structure.get()), Lines({"<none>", "<none>", "x"}));
    EXPECT_EQ(elementNamed(structure.get(), ""), nullptr);
    bool found = false;
    StructureElement* element = nullptr;
    // Either output may be left out: first the element, then the flag. The answer that is asked
    // for has to be right in both forms.
    EXPECT_EQ(StructureQueryElementByName(structure.get(), text("x").get(), nullptr, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(StructureQueryElementByName(structure.get(), text("x").get(), &element, nullptr), RC_SUCCESS);
    EXPECT_EQ(element, elementAt(structure.get(), 2));
    EXPECT_EQ(elementNamed(structure.get(), "x"), elementAt(structure.get(), 2));
    // Position 0 is deleted twice, since the second nameless element moves up after the first is
    // gone. Removing something that was never in the index must not disturb the entry of "x",
    // which is now at position 0.
    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    EXPECT_EQ(elementNamed(structure.get(), "x"), elementAt(structure.get(), 0));
}

// ---- Element list ----

TEST(Structure, IndexesOutsideTheListAreRefused)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    append(structure.get(), newBinary("a", 1).get());
    append(structure.get(), newBinary("b", 1).get());
    StructureElement* element = nullptr;
    // The list holds two elements, so 2 is one past the end and refused for reading and deleting.
    // The extreme values would overflow in a check that first adds to or subtracts from the index.
    for (const int32_t index : {-1, 2, 3, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(StructureQueryElementByIndex(structure.get(), index, &element), RC_OUT_OF_RANGE) << index;
        EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), index), RC_OUT_OF_RANGE) << index;
    }
    FreeWatch watch;
    // 2 is missing from this list because it is valid for inserting: it puts the element at the
    // end, as the calls further down show.
    for (const int32_t index : {-1, 3, INT32_MIN, INT32_MAX}) {
        // Taken out of its handle so that the test itself can give up the last reference. The
        // element must be freed at that moment; if it were not, the refused insert would have kept
        // a reference.
        StructureElement* refused = newBinary("c", 1).release();
        watch.watch(refused);
        EXPECT_EQ(StructureInsertElementAtIndex(structure.get(), refused, index), RC_OUT_OF_RANGE) << index;
        EXPECT_EQ(StructureElementDestroy(refused), RC_SUCCESS);
        EXPECT_TRUE(watch.freed(refused)) << index;
    }
    EXPECT_EQ(namesIn(structure.get()), Lines({"a", "b"}));
    EXPECT_EQ(elementNamed(structure.get(), "c"), nullptr);

    // Position 2 equals the count, so this appends. After the insert at 0 the list is first, a, b,
    // end, and position 2 then lies between a and b.
    EXPECT_EQ(StructureInsertElementAtIndex(structure.get(), newBinary("end", 1).get(), 2), RC_SUCCESS);
    EXPECT_EQ(StructureInsertElementAtIndex(structure.get(), newBinary("first", 1).get(), 0), RC_SUCCESS);
    EXPECT_EQ(StructureInsertElementAtIndex(structure.get(), newBinary("mid", 1).get(), 2), RC_SUCCESS);
    EXPECT_EQ(namesIn(structure.get()), Lines({"first", "a", "mid", "b", "end"}));
}

TEST(Structure, AppendTakesAHandleAnIdAndTheStructure)
{
    // Declared before the handles, so it is destroyed after them and still exists when the last
    // elements are released.
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    ElementPtr kept = newBinary("e", 1);
    int32_t index = -1;
    EXPECT_EQ(StructureAppendElement(structure.get(), kept.get(), &index), RC_SUCCESS);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(events.take(), setterEvents(37));
    // An element without an id gets one when it is appended, and 0 stands for none. An id that the
    // caller has set before, like the 77 below, is not replaced.
    uint32_t id = 0;
    EXPECT_EQ(StructureElementQueryId(kept.get(), &id), RC_SUCCESS);
    EXPECT_NE(id, 0u);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureElementQueryEnclosingStructure(kept.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, structure.get());

    // The structure's handle keeps the element after the caller's goes.
    StructureElement* appended = kept.release();
    watch.watch(appended);
    // Gives up the test's handle. From here on the element lives only through the structure, so it
    // has to be freed as soon as it is deleted from the list at the end of the test.
    EXPECT_EQ(StructureElementDestroy(appended), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(appended));
    EXPECT_EQ(nameOf(elementAt(structure.get(), 0)), "e");

    // An element that has an id keeps it.
    ElementPtr numbered = newBinary("n", 1);
    ASSERT_EQ(StructureElementSetId(numbered.get(), 77), RC_SUCCESS);
    append(structure.get(), numbered.get());
    EXPECT_EQ(StructureElementQueryId(numbered.get(), &id), RC_SUCCESS);
    EXPECT_EQ(id, 77u);

    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(appended));
}

TEST(Structure, RefusedOrFailedAppendLeavesNothingBehind)
{
    struct Case {
        const char* veto;
        bool insert;
    };
    // "S+37" is the refusal by the structure's observer, "E+18" one by the observer of the element
    // itself. Each is tried with append and with insert, as both have to undo whatever they had
    // begun.
    const Case cases[] = {
        {"S+37", false},
        {"S+37", true},
        {"E+18", false},
        {"E+18", true},
    };
    for (const Case& c : cases) {
        FreeWatch watch;
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        // An element of the same name is already there, so the new one would become "a-1". The
        // checks can thus tell the two entries apart and see whether a leftover key stays in the
        // index.
        append(structure.get(), newBinary("a", 1).get());
        Events events;
        events.observe(structure.get());
        StructureElement* element = newBinary("a", 1).release();
        watch.watch(element);
        events.observe(element);
        events.veto(c.veto, RC_CANCELED);
        const RC rc = c.insert ? StructureInsertElementAtIndex(structure.get(), element, 0)
                               : StructureAppendElement(structure.get(), element, nullptr);
        EXPECT_EQ(rc, RC_CANCELED) << c.veto << " " << c.insert;
        EXPECT_EQ(namesIn(structure.get()), Lines({"a"})) << c.veto;
        EXPECT_EQ(elementNamed(structure.get(), "a"), elementAt(structure.get(), 0)) << c.veto;
        EXPECT_EQ(elementNamed(structure.get(), "a-1"), nullptr) << c.veto;
        EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
        // The test held the only handle, so the element is freed here only if the failed call gave
        // back every reference it had taken.
        EXPECT_TRUE(watch.freed(element)) << c.veto << " " << c.insert;
    }
}

// Elements of a deletion case in a short form: "name length", a * after the name for an unused element, the
// length as "2B" (bytes), "16b" (bits) or "=len" (a length text, in bytes).
std::string describe(StructureElement* element)
{
    // A length text takes precedence over the number in the short form: the number that may be
    // stored beside it is not shown, so a case can't notice a change to it.
    int64_t value = 0;
    TarnString* text = nullptr;
    LENGTH_UNIT unit = LENGTH_BYTE;
    EXPECT_EQ(StructureElementQueryLengthData(element, &value, &text, &unit), RC_SUCCESS);
    bool unused = false;
    EXPECT_EQ(StructureElementQueryUnused(element, &unused), RC_SUCCESS);
    const std::string length =
        text != nullptr ? "=" + utf8Of(text) : std::to_string(value) + (unit == LENGTH_BIT ? "b" : "B");
    return nameOf(element) + (unused ? "* " : " ") + length;
}

Lines describeAll(Structure* structure)
{
    Lines lines;
    for (int32_t i = 0; i < countOf(structure); ++i)
        lines.push_back(describe(elementAt(structure, i)));
    return lines;
}

// Reads the same short form that describe writes. "p* 2B" is cut at the space into "p*" and "2B";
// the star is taken off the name and becomes the unused mark.
void fill(Structure* structure, const Lines& items)
{
    for (const std::string& item : items) {
        const size_t space = item.find(' ');
        std::string name = item.substr(0, space);
        const std::string length = item.substr(space + 1);
        const bool unused = name.back() == '*';
        if (unused)
            name.pop_back();
        ElementPtr element = newBinary(name.c_str());
        if (length[0] == '=') {
            EXPECT_EQ(StructureElementSetLength(element.get(), 0, text(length.substr(1)).get(), LENGTH_BYTE),
                      RC_SUCCESS);
        } else {
            const LENGTH_UNIT unit = length.back() == 'b' ? LENGTH_BIT : LENGTH_BYTE;
            // stoll stops at the first character that is not part of the number, so "16b" gives 16
            // and "-1B" gives -1. The unit letter needs no removal for that.
            EXPECT_EQ(StructureElementSetLength(element.get(), std::stoll(length), nullptr, unit),
                      RC_SUCCESS);
        }
        if (unused) {
            EXPECT_EQ(StructureElementSetUnused(element.get(), true), RC_SUCCESS);
        }
        append(structure, element.get());
        // Reads the element back and compares it with the row. A typing error in a table, or a
        // name that was changed because it was taken, fails here and not later as a puzzling
        // result of a deletion.
        EXPECT_EQ(describe(element.get()), item);
    }
}

// Deleting an element of fixed length hands its length to an unused neighbour, so that what
// follows stays at its place. Where that can't be done, because of a length text, a length of -1
// or an overflow, the deletion still succeeds and the neighbour keeps its length.
TEST(Structure, DeletionMergesFixedLengthsIntoUnusedNeighbours)
{
    // 2 to the power of 62. It fits into 64 bits with sign, but twice the value is 2 to the power
    // of 63, one more than the largest such number, and eight times it is far beyond.
    const std::string big = std::to_string(INT64_C(1) << 62);
    struct Case {
        const char* what;
        Lines items;
        int32_t index;
        Lines expected;
    };
    // Mixed units are counted in bits: 2B, 1B and 16b give 16 + 8 + 16 = 40b, in one element.
    // Equal units are simply added. When the previous element is unusable the next one is tried:
    // after "p* -1B" the 1B goes to "n*", which becomes 3B. An unused element that would end up
    // last is dropped along with the deleted one, as in the second row, but one of length -1
    // stays.
    const Case cases[] = {
        {"between unused bytes and unused bits", {"p* 2B", "x 1B", "n* 16b"}, 1, {"p* 40b"}},
        {"last after an unused one", {"a 4B", "p* 2B", "x 1B"}, 2, {"a 4B"}},
        {"length from an expression", {"p* 2B", "x =len", "n* 2B"}, 1, {"p* 2B", "n* 2B"}},
        {"unused remaining before", {"p* -1B", "x 1B", "n* 2B"}, 1, {"p* -1B", "n* 3B"}},
        {"only the next one unused", {"a 1B", "x 1B", "n* 2B"}, 1, {"a 1B", "n* 3B"}},
        {"only the previous one unused", {"p* 2B", "x 1B", "b 4B"}, 1, {"p* 3B", "b 4B"}},
        {"no unused neighbour", {"a 1B", "x 2B", "b 3B"}, 1, {"a 1B", "b 3B"}},
        {"bits before bytes", {"p* 3b", "x 1B", "b 4B"}, 1, {"p* 11b", "b 4B"}},
        {"bits to bits", {"p* 3b", "x 5b", "b 4B"}, 1, {"p* 8b", "b 4B"}},
        {"deleted one takes the remaining", {"p* 2B", "x -1B", "n* 2B"}, 1, {"p* 2B", "n* 2B"}},
        {"previous one has an expression", {"p* =len", "x 1B", "n* 2B"}, 1, {"p* =len", "n* 3B"}},
        {"first one before an unused one", {"x 1B", "n* 2B"}, 0, {"n* 3B"}},
        {"unused one between unused ones", {"p* 1B", "x* 1B", "n* 1B"}, 1, {"p* 3B"}},
        {"unused remaining after", {"a 1B", "x 1B", "n* -1B"}, 1, {"a 1B", "n* -1B"}},
        {"last after an unused remaining", {"a 1B", "p* -1B", "x 1B"}, 2, {"a 1B", "p* -1B"}},
        {"sum beyond 64 bits", {"p* " + big + "B", "x " + big + "B", "b 4B"}, 1, {"p* " + big + "B", "b 4B"}},
        {"bytes beyond 64 bits when counted in bits",
         {"p* " + big + "B", "x 1b", "b 4B"},
         1,
         {"p* " + big + "B", "b 4B"}},
    };
    for (const Case& c : cases) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        fill(structure.get(), c.items);
        EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), c.index), RC_SUCCESS) << c.what;
        const Lines left = describeAll(structure.get());
        EXPECT_EQ(left, c.expected) << c.what;
        // The index holds exactly the names left.
        for (const std::string& item : c.items) {
            // Cuts the name off at the star or the space, whichever comes first, so "p* 2B" gives
            // "p" and "b 4B" gives "b".
            const std::string name = item.substr(0, item.find_first_of("* "));
            const bool kept = std::any_of(left.begin(), left.end(), [&](const std::string& line) {
                return line.substr(0, line.find_first_of("* ")) == name;
            });
            // Merging can remove more than the element that was asked for: in the first row both x
            // and n go. Each of them must be out of the index, while those that stay must still be
            // found.
            StructureElement* found = elementNamed(structure.get(), name.c_str());
            EXPECT_EQ(found != nullptr, kept) << c.what << ": " << name;
        }
        // The merge turns the grammar's callback off for a while. It must be on again after every
        // outcome, including those in which nothing was merged.
        bool enabled = false;
        EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
        EXPECT_TRUE(enabled) << c.what;
    }
}

// The observers of the grammar get one pair for the whole deletion, with no notices of their own
// for the steps inside. The previous element is observed under the label "P", to show where its
// length change falls.
TEST(Structure, DeletionSuspendsTheGrammarWhileItMerges)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    fill(structure.get(), {"p* 2B", "x 1B", "b 4B"});
    Events events;
    events.observe(grammar.get());
    events.observe(structure.get());
    events.observe(elementAt(structure.get(), 0), "P");
    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_SUCCESS);
    // The 37 pair encloses everything. Inside it, 40 has only its "before" line and P's change of
    // length sends nothing to the grammar, both because the grammar is suspended at that point. It
    // is active again before the closing lines, so those come through.
    EXPECT_EQ(events.take(), Lines({"G+14/2", "S+37", "S+40", "P+16", "P-16", "S-37", "G-14/2"}));
}

TEST(Structure, FailingMergeResumesTheGrammar)
{
    // The two vetoes stop the merge at different depths: at the structure's own notice for it, and
    // inside the setter of the neighbour's length.
    for (const char* veto : {"S+40", "P+16"}) {
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        fill(structure.get(), {"p* 2B", "x 1B", "b 4B"});
        Events events;
        events.observe(structure.get());
        events.observe(elementAt(structure.get(), 0), "P");
        events.veto(veto, RC_CANCELED);
        EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 1), RC_CANCELED) << veto;
        // This is the point of the test: an early return that skipped enabling the callback would
        // leave the grammar's observers deaf to all later changes. The neighbour must still have
        // its 2B.
        bool enabled = false;
        EXPECT_EQ(GrammarQueryChangeCallbackEnabled(grammar.get(), &enabled), RC_SUCCESS);
        EXPECT_TRUE(enabled) << veto;
        EXPECT_EQ(describe(elementAt(structure.get(), 0)), "p* 2B") << veto;
    }
}

// ---- Links: loops and depth ----

// One kind of link between two nodes of a chain: a structure's parent, its enclosing structure, or an
// element's parent element.
struct LinkKind {
    // Nodes are passed as void pointers so that one test body can serve structures and elements.
    // The flag says which of the two they really are, and the casts in the functions and in Nodes
    // rely on it. The two texts are the trace messages expected for a loop and for a chain that is
    // too long.
    const char* what;
    bool elements;
    std::function<RC(void* child, void* parent)> link;
    std::function<void*(void* child)> linked;
    const char* loopText;
    const char* depthText;
};

std::vector<LinkKind> linkKinds()
{
    // A new kind of link only needs a row here to be run through the loop and depth tests. The
    // functions that read a link back return null when there is none, which the tests use to check
    // that a refused link was not stored.
    return {
        {"parent", false,
         [](void* c, void* p) {
             return StructureSetParent(static_cast<Structure*>(c), static_cast<Structure*>(p), false);
         },
         [](void* c) -> void* {
             Structure* parent = nullptr;
             EXPECT_EQ(StructureQueryParent(static_cast<Structure*>(c), &parent), RC_SUCCESS);
             return parent;
         },
         "Not allowed to set structure as its own parent", "Inheritance deeper than 1000 levels"},
        {"enclosing", false,
         [](void* c, void* p) {
             return StructureSetEnclosingStructure(static_cast<Structure*>(c), static_cast<Structure*>(p));
         },
         [](void* c) -> void* {
             Structure* enclosing = nullptr;
             EXPECT_EQ(StructureQueryEnclosingStructure(static_cast<Structure*>(c), &enclosing), RC_SUCCESS);
             return enclosing;
         },
         "Structure can't be the same as its enclosing structure",
         "Structures nested deeper than 1000 levels"},
        {"element parent", true,
         [](void* c, void* p) {
             return StructureElementSetParent(static_cast<StructureElement*>(c),
                                              static_cast<StructureElement*>(p), false);
         },
         [](void* c) -> void* {
             StructureElement* parent = nullptr;
             EXPECT_EQ(StructureElementQueryParent(static_cast<StructureElement*>(c), &parent), RC_SUCCESS);
             return parent;
         },
         "Not allowed to set element as its own parent", "Inheritance deeper than 1000 levels"},
    };
}

// Nodes of one kind, released at the end (children first, so no node is kept past the test).
struct Nodes {
    // The first member, so it is released last, after the destructor has gone through the nodes.
    // For elements it is made but not used.
    GrammarPtr grammar = newGrammar();
    bool elements;
    std::vector<void*> nodes;
    explicit Nodes(bool elements) : elements(elements) {}
    ~Nodes()
    {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            EXPECT_EQ(elements ? StructureElementDestroy(static_cast<StructureElement*>(*it))
                               : StructureDestroy(static_cast<Structure*>(*it), nullptr),
                      RC_SUCCESS);
    }
    // The vector owns the node through the released handle; the returned pointer is borrowed and
    // must not be released by the caller.
    void* add()
    {
        if (elements)
            nodes.push_back(newBinary("e", 1).release());
        else
            nodes.push_back(newStructure(grammar.get()).release());
        return nodes.back();
    }
};

// Looking only at the node itself would not be enough: after a to b and b to c, the link from c to
// a closes a loop of three and the one from b to a a loop of two. Finding them takes a walk up the
// links from the intended parent.
TEST(Structure, LinksThatWouldCloseALoopAreRefused)
{
    bytes_test::TraceLines trace;
    for (const LinkKind& kind : linkKinds()) {
        Nodes nodes(kind.elements);
        void* a = nodes.add();
        void* b = nodes.add();
        void* c = nodes.add();
        trace.clear();
        EXPECT_EQ(kind.link(a, a), RC_INVALID_PARAMETER) << kind.what;
        EXPECT_TRUE(trace.contains(kind.loopText)) << kind.what;
        ASSERT_EQ(kind.link(a, b), RC_SUCCESS) << kind.what;
        ASSERT_EQ(kind.link(b, c), RC_SUCCESS) << kind.what;
        trace.clear();
        EXPECT_EQ(kind.link(c, a), RC_INVALID_PARAMETER) << kind.what;
        EXPECT_TRUE(trace.contains(kind.loopText)) << kind.what;
        EXPECT_EQ(kind.link(b, a), RC_INVALID_PARAMETER) << kind.what;

        // All links are read back, since a refused call must leave those that existed before as
        // they were.
        EXPECT_EQ(kind.linked(a), b) << kind.what;
        EXPECT_EQ(kind.linked(b), c) << kind.what;
        EXPECT_EQ(kind.linked(c), nullptr) << kind.what;

        // The getters that walk the links still end.
        if (kind.elements) {
            bool disabled = true;
            EXPECT_EQ(StructureElementQueryDisabled(static_cast<StructureElement*>(a), &disabled),
                      RC_SUCCESS);
            EXPECT_FALSE(disabled);
        } else {
            // These queries follow the links upwards as long as nothing is set. In a loop they
            // would never return, so the refusals above are what they depend on.
            Structure* structure = static_cast<Structure*>(a);
            EXPECT_FALSE(debugOf(structure));
            EXPECT_EQ(endiannessOf(structure), ENDIAN_BIG);
            EXPECT_EQ(alignmentOf(structure), 0u);
        }
    }
}

TEST(Structure, ChainsStopAtAThousandLinks)
{
    bytes_test::TraceLines trace;
    for (const LinkKind& kind : linkKinds()) {
        Nodes nodes(kind.elements);
        nodes.add();
        // Each node is linked to the one before it, which makes 1001 nodes and 1000 links, all
        // accepted. The next one below would be link 1001 and is refused with RC_OUT_OF_RANGE,
        // without being stored.
        for (int i = 1; i <= STRUCTURE_MAX_DEPTH; ++i) {
            void* node = nodes.add();
            ASSERT_EQ(kind.link(node, nodes.nodes[i - 1]), RC_SUCCESS) << kind.what << " link " << i;
        }
        trace.clear();
        void* deeper = nodes.add();
        EXPECT_EQ(kind.link(deeper, nodes.nodes[STRUCTURE_MAX_DEPTH]), RC_OUT_OF_RANGE) << kind.what;
        EXPECT_TRUE(trace.contains(kind.depthText)) << kind.what;
        EXPECT_EQ(kind.linked(deeper), nullptr) << kind.what;

        // Two chains that are each short enough may not join into one that is too long.
        Nodes upper(kind.elements);
        Nodes lower(kind.elements);
        upper.add();
        lower.add();
        // Two chains of 600 links each are within the limit. Joined by one more link they would
        // have 600 + 1 + 600 = 1201.
        for (int i = 1; i <= 600; ++i) {
            ASSERT_EQ(kind.link(upper.add(), upper.nodes[i - 1]), RC_SUCCESS);
            ASSERT_EQ(kind.link(lower.add(), lower.nodes[i - 1]), RC_SUCCESS);
        }
        // The upper end of one chain is linked to the lower end of the other. The child has
        // nothing above it yet, so the check has to know the depth below the child as well as the
        // one above the parent.
        EXPECT_EQ(kind.link(lower.nodes[0], upper.nodes[600]), RC_OUT_OF_RANGE) << kind.what << " joined";
        EXPECT_EQ(kind.linked(lower.nodes[0]), nullptr) << kind.what << " joined";
    }
}

TEST(Structure, DeepChainsAnswerFromTheirEnd)
{
    GrammarPtr grammar = newGrammar();
    std::vector<StructurePtr> chain;
    chain.push_back(newStructure(grammar.get()));
    // Values are set only at the far end, 1000 parent links away from the structure that is asked,
    // and must come through unchanged on the longest chain that is allowed.
    ASSERT_EQ(StructureSetDefaultEndianness(chain[0].get(), ENDIAN_LITTLE), RC_SUCCESS);
    ASSERT_EQ(StructureSetAlignment(chain[0].get(), 8), RC_SUCCESS);
    for (int i = 1; i <= STRUCTURE_MAX_DEPTH; ++i) {
        chain.push_back(newStructure(grammar.get()));
        ASSERT_EQ(StructureSetParent(chain[i].get(), chain[i - 1].get(), false), RC_SUCCESS);
    }
    EXPECT_EQ(endiannessOf(chain.back().get()), ENDIAN_LITTLE);
    EXPECT_EQ(alignmentOf(chain.back().get()), 8u);
    // Releases from the end, children first. Each parent is then still held by its own handle when
    // its child lets go of it, so no release sets off a long run of further ones.
    while (!chain.empty())
        chain.pop_back();
}

TEST(Structure, DebugVisitsEachStructureOnce)
{
    // A(i) extends B(i), and both are defined inside A(i-1): asked naively, A(40) asks A(0) 2^40 times.
    GrammarPtr grammar = newGrammar();
    // Keeps the A structures at the same index as in the description, while the B structures start
    // at 1 there and at 0 in their vector: bs[i - 1] is B(i).
    std::vector<StructurePtr> as;
    std::vector<StructurePtr> bs;
    as.push_back(newStructure(grammar.get()));
    for (int i = 1; i <= 40; ++i) {
        bs.push_back(newStructure(grammar.get()));
        as.push_back(newStructure(grammar.get()));
        // A(i-1) can be reached from A(i) directly, as the enclosing structure, and again through
        // the parent B(i). Each level thus doubles the number of ways, so without a record of
        // visited structures the query would not end in reasonable time.
        ASSERT_EQ(StructureSetEnclosingStructure(bs.back().get(), as[i - 1].get()), RC_SUCCESS);
        ASSERT_EQ(StructureSetEnclosingStructure(as[i].get(), as[i - 1].get()), RC_SUCCESS);
        ASSERT_EQ(StructureSetParent(as[i].get(), bs.back().get(), false), RC_SUCCESS);
    }
    // With no flag set anywhere the search can't stop early and has to cover the entire graph.
    // This is the most expensive case.
    EXPECT_FALSE(debugOf(as.back().get()));
    ASSERT_EQ(StructureSetDebug(as[0].get(), true), RC_SUCCESS);
    EXPECT_TRUE(debugOf(as.back().get()));
    ASSERT_EQ(StructureSetDebug(as[0].get(), false), RC_SUCCESS);
    // bs[39] is B(40), the parent of A(40) alone. The flag is therefore seen from A(40), but not
    // from A(39), which lies on the enclosing side and has B(39) as its parent.
    ASSERT_EQ(StructureSetDebug(bs[39].get(), true), RC_SUCCESS);
    EXPECT_TRUE(debugOf(as[40].get()));
    EXPECT_FALSE(debugOf(as[39].get()));
    while (!as.empty())
        as.pop_back();
    while (!bs.empty())
        bs.pop_back();
}

TEST(Structure, ReplacingALinkWithItselfKeepsItAlive)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());

    Structure* enclosing = newStructure(grammar.get(), "enclosing").release();
    watch.watch(enclosing);
    ASSERT_EQ(StructureSetEnclosingStructure(structure.get(), enclosing), RC_SUCCESS);
    // Gives up the test's handle, so the link is now the only thing that keeps the structure.
    ASSERT_EQ(StructureDestroy(enclosing, nullptr), RC_SUCCESS);
    // If the setter let the old link go before taking the new one, this call would free the
    // structure in between and store a pointer to freed memory. The reference has to be taken
    // first, or the call skipped as unchanged.
    EXPECT_EQ(StructureSetEnclosingStructure(structure.get(), enclosing), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(enclosing));
    // "STRU" is the tag of a record that is still in use; "FRED" is what a structure's record
    // carries when its memory is released. The two checks together show that it was properly torn
    // down, and only when the link was removed.
    EXPECT_EQ(FreeWatch::tagOf(enclosing), "STRU");
    Structure* link = nullptr;
    EXPECT_EQ(StructureQueryEnclosingStructure(structure.get(), &link), RC_SUCCESS);
    EXPECT_EQ(link, enclosing);
    EXPECT_EQ(StructureSetEnclosingStructure(structure.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(enclosing), "FRED");

    StructureElement* filler = newBinary("filler", 1).release();
    watch.watch(filler);
    ASSERT_EQ(StructureSetAlignmentElement(structure.get(), filler), RC_SUCCESS);
    ASSERT_EQ(StructureElementDestroy(filler), RC_SUCCESS);
    // The same danger for the alignment element, which is also held by nothing but the structure
    // at this point.
    EXPECT_EQ(StructureSetAlignmentElement(structure.get(), filler), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(filler));
    StructureElement* answered = nullptr;
    EXPECT_EQ(StructureQueryAlignmentElement(structure.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, filler);
    EXPECT_EQ(nameOf(filler), "filler");
    EXPECT_EQ(StructureSetAlignmentElement(structure.get(), nullptr), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(filler));
}

// ---- Own element, floating structures, references ----

TEST(Structure, OwnElementStandsForTheStructure)
{
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr structure = newStructure(grammar.get(), "s");
    StructureElement* own = ownElementOf(structure.get());
    ASSERT_NE(own, nullptr);
    // Asking again must give the same element, not a new one: lists and the index compare elements
    // by pointer.
    EXPECT_EQ(ownElementOf(structure.get()), own);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(own, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_STRUCTURE);
    EXPECT_EQ(nameOf(own), "s");
    Structure* held = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(own, &held), RC_SUCCESS);
    EXPECT_EQ(held, structure.get());

    bool topLevel = true;
    // A structure that has merely been created in a grammar is not top-level yet. It becomes so
    // when its own element is put into the root, which also sets its enclosing structure.
    EXPECT_EQ(StructureQueryIsTopLevel(structure.get(), &topLevel), RC_SUCCESS);
    EXPECT_FALSE(topLevel);
    append(root, own);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureQueryEnclosingStructure(structure.get(), &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, root);
    EXPECT_EQ(StructureQueryIsTopLevel(structure.get(), &topLevel), RC_SUCCESS);
    EXPECT_TRUE(topLevel);

    // The inner structure sits in a top-level one and is not top-level itself: only a direct place
    // in the root counts.
    StructurePtr inner = newStructure(grammar.get(), "inner");
    append(structure.get(), ownElementOf(inner.get()));
    EXPECT_EQ(StructureQueryIsTopLevel(inner.get(), &topLevel), RC_SUCCESS);
    EXPECT_FALSE(topLevel);

    // Renaming the element renames the structure, and the index follows.
    EXPECT_EQ(StructureElementSetName(own, text("t").get()), RC_SUCCESS);
    // Element and structure share one name, so a rename through the element has to go the same way
    // as one through the structure, with the index of the enclosing structure being updated.
    EXPECT_EQ(nameOf(structure.get()), "t");
    EXPECT_EQ(elementNamed(root, "t"), own);
    EXPECT_EQ(elementNamed(root, "s"), nullptr);
}

TEST(Structure, StructureDeletedFromTheRootCanBeAddedAgain)
{
    GrammarPtr grammar = newGrammar();
    Structure* root = rootOf(grammar.get());
    StructurePtr structure = newStructure(grammar.get(), "s");
    StructureElement* own = ownElementOf(structure.get());
    append(root, own);
    bool topLevel = false;
    ASSERT_EQ(StructureQueryIsTopLevel(structure.get(), &topLevel), RC_SUCCESS);
    EXPECT_TRUE(topLevel);
    // Deleting takes back the link to the root and the index entry. The structure itself lives on
    // through the test's handle, with the same own element and the same name, so it can simply be
    // appended again.
    ASSERT_EQ(StructureDeleteElementAtIndex(root, 0), RC_SUCCESS);
    EXPECT_EQ(elementNamed(root, "s"), nullptr);
    ASSERT_EQ(StructureQueryIsTopLevel(structure.get(), &topLevel), RC_SUCCESS);
    EXPECT_FALSE(topLevel);
    EXPECT_EQ(ownElementOf(structure.get()), own);
    EXPECT_EQ(nameOf(own), "s");
    append(root, own);
    EXPECT_EQ(elementNamed(root, "s"), own);
    Structure* held = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(own, &held), RC_SUCCESS);
    EXPECT_EQ(held, structure.get());
}

TEST(Structure, AppendingThatWouldNestAStructureInsideItselfIsRefused)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    // Taken out of its handle because the test has to decide itself when the last outside
    // reference goes.
    Structure* outer = newStructure(grammar.get(), "outer").release();
    StructurePtr inner = newStructure(grammar.get(), "inner");
    watch.watch(outer);
    append(outer, ownElementOf(inner.get()));
    // Outer already encloses inner, so this would put outer inside itself. Both ways into the list
    // have to check it before they add the element or touch the index; the checks below look for
    // leftovers of either.
    EXPECT_EQ(StructureAppendElement(inner.get(), ownElementOf(outer), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureInsertElementAtIndex(inner.get(), ownElementOf(outer), 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(countOf(inner.get()), 0);
    EXPECT_EQ(elementNamed(inner.get(), "outer"), nullptr);
    Structure* enclosing = nullptr;
    EXPECT_EQ(StructureQueryEnclosingStructure(outer, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);
    // Nothing holds the outer structure's element, so the outer structure goes once the inner one,
    // which it encloses, lets go.
    EXPECT_EQ(StructureDestroy(outer, nullptr), RC_SUCCESS);
    inner.reset();
    EXPECT_EQ(watch.tagAtFree(outer), "FRED");
}

// A structure added as floating is held by the one it floats in: the caller may give up its handle
// and the memory stays. The use ends with the structure that holds it.
TEST(Structure, FloatingStructuresAreHeldAsUses)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get()).release();
    Structure* floating = newStructure(grammar.get()).release();
    watch.watch(floating);
    Events events;
    events.observe(structure);
    EXPECT_EQ(StructureAddFloatingStructure(structure, floating), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines({"S+1", "S-1"}));
    int32_t count = 0;
    EXPECT_EQ(StructureQueryFloatingStructureCount(structure, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    Structure* answered = nullptr;
    EXPECT_EQ(StructureQueryFloatingStructureByIndex(structure, 0, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, floating);
    // With one entry, 1 is the first index past the end. It is refused like a negative one.
    EXPECT_EQ(StructureQueryFloatingStructureByIndex(structure, 1, &answered), RC_OUT_OF_RANGE);
    EXPECT_EQ(StructureQueryFloatingStructureByIndex(structure, -1, &answered), RC_OUT_OF_RANGE);

    EXPECT_EQ(StructureDestroy(floating, nullptr), RC_SUCCESS);
    EXPECT_EQ(FreeWatch::tagOf(floating), "STRU");
    // The release of the holder is what frees the floating structure, since its own handle has
    // been given up just above.
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(floating), "FRED");
}

TEST(Structure, StructureFloatingInItselfIsFreedOnce)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get(), "self").release();
    watch.watch(structure);
    // The structure now counts itself among its users. A teardown that waited for all uses to end
    // before it let go of the floating list would never finish, and one that did not allow for
    // this could free the record twice.
    EXPECT_EQ(StructureAddFloatingStructure(structure, structure), RC_SUCCESS);
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
}

TEST(Structure, RepeatCountElementIsHeldAsAReferrer)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("count", 1);
    int32_t referrers = -1;
    EXPECT_EQ(StructureSetRepeatCountElement(structure.get(), element.get()), RC_SUCCESS);
    // The referrer count is a count of the structures that use the element in this role: one after
    // it was set, none after it was taken away. The test's own handle is not part of it.
    EXPECT_EQ(StructureElementQueryReferrerCount(element.get(), &referrers), RC_SUCCESS);
    EXPECT_EQ(referrers, 1);
    StructureElement* answered = nullptr;
    EXPECT_EQ(StructureQueryRepeatCountElement(structure.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, element.get());
    EXPECT_EQ(StructureSetRepeatCountElement(structure.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryReferrerCount(element.get(), &referrers), RC_SUCCESS);
    EXPECT_EQ(referrers, 0);
}

// ---- Lifetimes ----

TEST(Structure, ParentMemoryStaysUntilItsChildLetsGo)
{
    // The two ways in which a child can release its parent: by dropping the link while it lives
    // on, or by going away itself.
    const std::function<RC(Structure*)> letGo[] = {
        [](Structure* child) { return StructureSetParent(child, nullptr, false); },
        [](Structure* child) { return StructureDestroy(child, nullptr); },
    };
    for (size_t way = 0; way < 2; ++way) {
        FreeWatch watch;
        GrammarPtr grammar = newGrammar();
        Structure* parent = newStructure(grammar.get(), "p").release();
        Structure* child = newStructure(grammar.get()).release();
        watch.watch(parent);
        watch.watch(child);
        // Gives the parent some content, so that emptying it has an element to release as well as
        // a name.
        append(parent, newBinary("e", 1).get());
        ASSERT_EQ(StructureSetParent(child, parent, false), RC_SUCCESS);
        // The last handle goes while the child still refers to the parent. The content is released
        // at once, but the memory has to stay until the child lets go, because the child would
        // otherwise hold a pointer to freed memory.
        EXPECT_EQ(StructureDestroy(parent, nullptr), RC_SUCCESS);
        EXPECT_FALSE(watch.freed(parent)) << way;
        EXPECT_EQ(FreeWatch::tagOf(parent), "STRU");
        EXPECT_EQ(nameOf(child), "<none>"); // the parent was emptied
        EXPECT_EQ(letGo[way](child), RC_SUCCESS);
        EXPECT_EQ(watch.tagAtFree(parent), "FRED") << way;
        // After the first way the child is still held by the test, after the second it is already
        // gone and must not be released again.
        if (way == 0) {
            EXPECT_EQ(StructureDestroy(child, nullptr), RC_SUCCESS);
        }
        EXPECT_EQ(watch.tagAtFree(child), "FRED") << way;
    }
}

// Handles and internal uses have different effects: when the last handle goes, the content is
// released; when the last use goes as well, the memory is freed. A use therefore keeps the pointer
// valid, but not what the structure contained.
TEST(Structure, UsesKeepTheMemoryOfAnEmptiedStructure)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get(), "s").release();
    watch.watch(structure);
    append(structure, newBinary("e", 1).get());
    Structure* use = nullptr;
    EXPECT_EQ(StructureAddInternalReference(&use, structure, "test", nullptr), RC_SUCCESS);
    EXPECT_EQ(use, structure);
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(FreeWatch::tagOf(structure), "STRU");
    // The queries still work on the emptied record and answer as for a structure without elements
    // and without a name.
    EXPECT_EQ(countOf(structure), 0);
    EXPECT_EQ(nameOf(structure), "<none>");
    // The emptied record still counts its uses.
    Structure* another = nullptr;
    EXPECT_EQ(StructureAddInternalReference(&another, structure, "test", nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureReleaseInternalReference(another, nullptr), RC_SUCCESS);
    EXPECT_EQ(FreeWatch::tagOf(structure), "STRU");
    EXPECT_EQ(StructureReleaseInternalReference(use, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");

    Structure* block = newStructure(grammar.get()).release();
    StructurePtr user = newStructure(grammar.get());
    watch.watch(block);
    // The building block is held as a use in the same way: its pointer can still be queried after
    // its last handle is gone, and removing the link frees it.
    EXPECT_EQ(StructureSetBuildingBlock(user.get(), block), RC_SUCCESS);
    EXPECT_EQ(StructureDestroy(block, nullptr), RC_SUCCESS);
    EXPECT_EQ(FreeWatch::tagOf(block), "STRU");
    Structure* answered = nullptr;
    EXPECT_EQ(StructureQueryBuildingBlock(user.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, block);
    EXPECT_EQ(StructureSetBuildingBlock(user.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(block), "FRED");
}

// The structure, its place in the root, and an extra handle on its own element can each keep both
// structure and element alive. The test goes through all 24 orders of letting go and checks after
// each step that the pair is freed exactly when the last of these holders is gone, never one
// without the other.
TEST(Structure, OwnElementAndStructureLiveAndGoTogetherInEveryOrder)
{
    enum Step { DROP_STRUCTURE, DELETE_FROM_ROOT, DROP_GRAMMAR, DROP_ELEMENT };
    std::vector<Step> steps = {DROP_STRUCTURE, DELETE_FROM_ROOT, DROP_GRAMMAR, DROP_ELEMENT};
    // next_permutation goes from the smallest order to the largest and then returns false.
    // Starting from anything but the sorted order would leave some orders out.
    std::sort(steps.begin(), steps.end());
    do {
        std::string order;
        for (const Step step : steps)
            order += std::to_string(step);
        FreeWatch watch;
        // A plain pointer and not a GrammarPtr, because dropping the grammar is one of the steps.
        Grammar* grammar = nullptr;
        ASSERT_EQ(GrammarCreate(&grammar, nullptr, true, "test", nullptr), RC_SUCCESS);
        Structure* root = rootOf(grammar);
        Structure* structure = newStructure(grammar, "s").release();
        StructureElement* own = ownElementOf(structure);
        append(root, own);
        StructureElement* extra = nullptr;
        ASSERT_EQ(StructureElementCreateReference(&extra, own), RC_SUCCESS);
        watch.watch(grammar);
        watch.watch(structure);
        watch.watch(own);

        // These flags are the test's own model of who still holds what. Each step updates them,
        // and the expectations below are worked out from them alone.
        bool grammarHeld = true;
        bool structureHeld = true;
        bool inRoot = true;
        bool extraHeld = true;
        for (const Step step : steps) {
            switch (step) {
            case DROP_STRUCTURE:
                EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS) << order;
                structureHeld = false;
                break;
            case DELETE_FROM_ROOT:
                // Once the grammar's handle is gone the root may no longer be touched, so the step
                // does nothing in orders in which the grammar was dropped first.
                if (grammarHeld && inRoot) {
                    EXPECT_EQ(StructureDeleteElementAtIndex(root, 0), RC_SUCCESS) << order;
                    inRoot = false;
                }
                break;
            case DROP_GRAMMAR:
                EXPECT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS) << order;
                grammarHeld = false;
                inRoot = false; // the root lets its elements go with the grammar
                break;
            case DROP_ELEMENT:
                EXPECT_EQ(StructureElementDestroy(extra), RC_SUCCESS) << order;
                extraHeld = false;
                break;
            }
            // The grammar's memory has one more condition: it is freed only when its handle and
            // the structure are both gone, so a surviving structure or element keeps the grammar
            // it was made from.
            const bool alive = structureHeld || inRoot || extraHeld;
            EXPECT_EQ(watch.freed(structure), !alive) << order << " after " << step;
            EXPECT_EQ(watch.freed(own), !alive) << order << " after " << step;
            EXPECT_EQ(watch.freed(grammar), !alive && !grammarHeld) << order << " after " << step;
            if (alive) {
                EXPECT_EQ(FreeWatch::tagOf(structure), "STRU");
                // The name is compared only while the test still has its handle on the structure;
                // without it only the tag is looked at.
                if (structureHeld) {
                    EXPECT_EQ(nameOf(own), "s") << order << " after " << step;
                }
            }
        }
        EXPECT_EQ(watch.tagAtFree(structure), "FRED") << order;
    } while (std::next_permutation(steps.begin(), steps.end()));
}

TEST(Structure, OwnElementNobodyHeldGoesWithItsStructure)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get(), "s").release();
    // The pointer is borrowed and no handle is taken on it. The element must therefore not keep
    // the structure alive, nor be left behind when the structure is freed.
    StructureElement* own = ownElementOf(structure);
    watch.watch(structure);
    watch.watch(own);
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
    EXPECT_TRUE(watch.freed(own));
}

// Counts the calls of the two release functions below, which are plain functions and have no other
// place to report to. A test that uses them sets it to 0 first.
int releases = 0;

RC releaseObserverHandle(void* userData)
{
    // The user data is the observer's own handle on the structure it observes. Giving it up here
    // means that StructureDestroy is entered a second time while the first call is still taking
    // the same structure apart.
    ++releases;
    return StructureDestroy(static_cast<Structure*>(userData), nullptr);
}

RC failRelease(void*)
{
    // Counts the call and fails without giving up the handle, so the test has to release it itself
    // afterwards.
    ++releases;
    return RC_CANCELED;
}

TEST(Structure, ObserverReleasingItsHandleDuringTearDownFreesOnceAtTheEnd)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get(), "s").release();
    append(structure, newBinary("e", 1).get());
    watch.watch(structure);
    Structure* observer = nullptr;
    ASSERT_EQ(StructureCreateReference(&observer, structure, "observer", nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetCallbackData(structure, observer, releaseObserverHandle, nullptr), RC_SUCCESS);
    releases = 0;
    // The observer still has a handle of its own, yet this call must start the teardown: waiting
    // for that handle would be waiting for ever, since it is only released by the callback that
    // the teardown makes. The memory may be freed only after the outer call is done with it, and
    // only once.
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
}

TEST(Structure, FailingObserverReleaseIsReturnedAndTheTearDownFinishes)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    Structure* structure = newStructure(grammar.get(), "s").release();
    StructureElement* element = newBinary("e", 1).release();
    append(structure, element);
    watch.watch(structure);
    watch.watch(element);
    // Leaves the structure as the only holder of the element, so its being freed proves that the
    // teardown went on to release the contents.
    ASSERT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    Structure* observer = nullptr;
    ASSERT_EQ(StructureCreateReference(&observer, structure, "observer", nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetCallbackData(structure, observer, failRelease, nullptr), RC_SUCCESS);
    releases = 0;
    // The observer's error is handed to the caller, but does not stop the teardown: the elements
    // and the name are gone all the same. Only the memory remains, because the observer's handle
    // was not given up.
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_CANCELED);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(watch.freed(structure));
    EXPECT_TRUE(watch.freed(element));
    EXPECT_EQ(countOf(structure), 0);
    EXPECT_EQ(nameOf(structure), "<none>");
    // Releases the handle that the failing callback kept. The callback must not be called a second
    // time, so the count stays at 1, and now the record is freed.
    EXPECT_EQ(StructureDestroy(observer, nullptr), RC_SUCCESS);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
}

TEST(Structure, ReplacedObserverIsReleasedFirst)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    // Static, because a lambda that is to become a plain function pointer can't capture anything
    // and reaches only variables like this one. It is emptied first, since its contents would
    // survive a repeated run in the same process.
    static std::vector<int> released;
    released.clear();
    static int first = 1;
    static int second = 2;
    const FNSTRUCTURE_RELEASE_USERDATA record = [](void* data) -> RC {
        released.push_back(*static_cast<int*>(data));
        return RC_SUCCESS;
    };
    StructurePtr firstHandle;
    StructurePtr secondHandle;
    {
        Structure* out = nullptr;
        ASSERT_EQ(StructureCreateReference(&out, structure.get(), "observer", nullptr), RC_SUCCESS);
        firstHandle.reset(out);
        ASSERT_EQ(StructureCreateReference(&out, structure.get(), "observer", nullptr), RC_SUCCESS);
        secondHandle.reset(out);
    }
    ASSERT_EQ(StructureSetCallbackData(structure.get(), &first, record, nullptr), RC_SUCCESS);
    // Setting a new observer releases the one before through its own release function, at once, so
    // only 1 is recorded here. Clearing the observer further down releases the second in the same
    // way and adds 2.
    ASSERT_EQ(StructureSetCallbackData(structure.get(), &second, record, nullptr), RC_SUCCESS);
    EXPECT_EQ(released, std::vector<int>({1}));
    ASSERT_EQ(StructureSetCallbackData(structure.get(), nullptr, nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(released, std::vector<int>({1, 2}));
}

TEST(Structure, ElementOutlivingItsStructureForgetsIt)
{
    // The element is held by the test and survives in both runs. Its link back to the structure
    // has to be cleared whether the element was deleted from the list first or the structure went
    // away with the element still in it.
    for (const bool deletedFirst : {false, true}) {
        FreeWatch watch;
        GrammarPtr grammar = newGrammar();
        Structure* structure = newStructure(grammar.get()).release();
        ElementPtr element = newBinary("e", 1);
        append(structure, element.get());
        watch.watch(structure);
        if (deletedFirst) {
            ASSERT_EQ(StructureDeleteElementAtIndex(structure, 0), RC_SUCCESS);
        }
        ASSERT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
        ASSERT_TRUE(watch.freed(structure)) << deletedFirst;
        Structure* enclosing = nullptr;
        EXPECT_EQ(StructureElementQueryEnclosingStructure(element.get(), &enclosing), RC_SUCCESS);
        EXPECT_EQ(enclosing, nullptr) << deletedFirst;
        // These setters would normally involve the enclosing structure. They have to work without
        // one, and a pointer left over from the freed structure would be used right here.
        EXPECT_EQ(StructureElementSetDisabled(element.get(), true), RC_SUCCESS) << deletedFirst;
        EXPECT_EQ(StructureElementSetLength(element.get(), 3, nullptr, LENGTH_BYTE), RC_SUCCESS);
    }
}

// Takes and gives back each kind of reference from four threads at once, always in equal numbers,
// so that afterwards the counts have to be where they started. A lost update would show as an
// object freed too early or never.
TEST(Structure, CountsHoldUnderManyThreads)
{
    FreeWatch watch;
    GrammarPtr grammar = newGrammar(false);
    Structure* structure = newStructure(grammar.get(), "s").release();
    StructureElement* element = newBinary("e", 1).release();
    append(structure, element);
    StructurePtr inner = newStructure(grammar.get(), "inner");
    StructureElement* own = ownElementOf(inner.get());
    watch.watch(structure);
    watch.watch(element);
    // The threads only count failures; the comparison is made by the main thread after all have
    // been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Structure* handle = nullptr;
                Structure* use = nullptr;
                StructureElement* elementHandle = nullptr;
                StructureElement* internal = nullptr;
                // All four references are taken before the first is given back, so the counts of
                // the threads overlap. The chain stops at the first call that fails, and the round
                // is then counted as one failure.
                if (StructureCreateReference(&handle, structure, "thread", nullptr) != RC_SUCCESS ||
                    StructureAddInternalReference(&use, structure, "thread", nullptr) != RC_SUCCESS ||
                    StructureElementCreateReference(&elementHandle, element) != RC_SUCCESS ||
                    StructureElementAddInternalReference(&internal, element) != RC_SUCCESS ||
                    StructureDestroy(handle, nullptr) != RC_SUCCESS ||
                    StructureReleaseInternalReference(use, nullptr) != RC_SUCCESS ||
                    StructureElementDestroy(elementHandle) != RC_SUCCESS ||
                    StructureElementReleaseInternalReference(internal) != RC_SUCCESS)
                    failures.fetch_add(1);
                // The first handle on a structure's own element takes a handle on the structure.
                StructureElement* ownHandle = nullptr;
                // Nobody else holds a handle on this own element, so its count keeps going from
                // none to one and back. At each of these changes a handle on the structure is
                // taken or released, and the threads meet exactly there.
                if (StructureElementCreateReference(&ownHandle, own) != RC_SUCCESS ||
                    StructureElementDestroy(ownHandle) != RC_SUCCESS)
                    failures.fetch_add(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(watch.freed(structure));
    EXPECT_FALSE(watch.freed(element));
    EXPECT_EQ(nameOf(element), "e");
    EXPECT_EQ(nameOf(own), "inner");
    // Checks the balance for the structure whose own element was used: a single release has to
    // free it. If one of the 80000 rounds had left a count behind, it would stay.
    Structure* freedInner = inner.release();
    watch.watch(freedInner);
    EXPECT_EQ(StructureDestroy(freedInner, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(freedInner), "FRED");
    // The test's handle goes first and the element has to stay, as the structure still holds it.
    // Releasing the structure then has to free both.
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(element));
    EXPECT_EQ(StructureDestroy(structure, nullptr), RC_SUCCESS);
    EXPECT_EQ(watch.tagAtFree(structure), "FRED");
    EXPECT_TRUE(watch.freed(element));
}

} // namespace
