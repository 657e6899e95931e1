// Elements and their parent elements: the properties taken from the parent (must match, limits, repeat
// counts, colours, fixed values) with their setters and announcements, making what the parent gives the
// element's own, deriving a new element from a parent, copying and comparing elements.
#include "c/element.h"

#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/twgrammar.h"

#include "tests/c/bytes_fixture.h"
#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// The same colour an element answers for its fill when nothing in its chain sets one. Setting it
// explicitly therefore changes whether the fill is the element's own without changing the answer,
// which the announcement and comparison tests rely on to tell the two states apart.
const RGBCOLOR kWhite = {1, 1, 1};

// Returns an owning pointer, and callers choose how to hand it on. The limit setters take over the
// reference, so they get release(). Adding a fixed value takes a further reference, so it gets
// get(), and the temporary drops its own at the end of the statement.
ValuePtr numberValue(int64_t number)
{
    ValuePtr value = newValue();
    EXPECT_EQ(ValueSetNumberSigned(value.get(), number), RC_SUCCESS);
    return value;
}

std::string valueText(const Value* value)
{
    if (value == nullptr)
        return "<none>";
    int64_t number = 0;
    EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
    return std::to_string(number);
}

// %g drops trailing zeros, so red prints as "1,0,0" rather than with decimals. Three numbers of
// six significant digits plus two commas fit the 64 characters, and snprintf would cut the text
// rather than overrun the buffer.
std::string colorText(const RGBCOLOR* color)
{
    if (color == nullptr)
        return "<none>";
    char text[64];
    snprintf(text, sizeof(text), "%g,%g,%g", color->red, color->green, color->blue);
    return text;
}

// ---- What an element answers, as text ----

std::string mustMatchOf(StructureElement* element)
{
    // Starts as the opposite of the default answer, which is false. A query that succeeded without
    // writing its result would show up as "true" in the tests that expect the default.
    bool mustMatch = true;
    EXPECT_EQ(StructureElementQueryMustMatch(element, &mustMatch), RC_SUCCESS);
    return mustMatch ? "true" : "false";
}

std::string minValueOf(StructureElement* element)
{
    // The query hands out the element's own pointer without a further reference, so nothing is
    // destroyed here. The release counts in the reference test would not add up otherwise.
    Value* value = nullptr;
    EXPECT_EQ(StructureElementQueryMinValue(element, &value), RC_SUCCESS);
    return valueText(value);
}

std::string maxValueOf(StructureElement* element)
{
    Value* value = nullptr;
    EXPECT_EQ(StructureElementQueryMaxValue(element, &value), RC_SUCCESS);
    return valueText(value);
}

// The text is the number, followed by the expression where one is kept. A count of 3 reads "3",
// and a count set from "other + 1" reads "1 other + 1", because a text that names variables leaves
// the number at 1.
std::string repeatMinOf(StructureElement* element)
{
    return repeatTextOf(StructureElementQueryRepeatMin, element);
}

std::string repeatMaxOf(StructureElement* element)
{
    return repeatTextOf(StructureElementQueryRepeatMax, element);
}

std::string fillOf(StructureElement* element)
{
    const RGBCOLOR* color = nullptr;
    EXPECT_EQ(StructureElementQueryFillColor(element, &color), RC_SUCCESS);
    return colorText(color);
}

std::string strokeOf(StructureElement* element)
{
    const RGBCOLOR* color = nullptr;
    EXPECT_EQ(StructureElementQueryStrokeColor(element, &color), RC_SUCCESS);
    return colorText(color);
}

// The fixed values in order, "1,2"; "" for none.
std::string fixedValuesOf(StructureElement* element)
{
    // Starting at -1 keeps the loop from running when the count query fails, so the failure is
    // reported once and not followed by index errors.
    int32_t count = -1;
    EXPECT_EQ(StructureElementQueryFixedValueCount(element, &count), RC_SUCCESS);
    std::string values;
    // Reads the list through the count and the index queries together, so a test sees an error if
    // one of them followed the parent's list while the other followed the element's own. With the
    // values 5 and 6 the result is "5,6".
    for (int32_t i = 0; i < count; ++i) {
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element, i, &value), RC_SUCCESS) << i;
        values += (i > 0 ? "," : "") + valueText(value);
    }
    return values;
}

std::string descriptionOf(StructureElement* element)
{
    TarnString* description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(element, &description), RC_SUCCESS);
    return utf8Of(description);
}

std::string commentOf(StructureElement* element)
{
    // Unlike the description, the comment is left out of propertiesOf. The copy test uses this
    // helper to show that a comment does not travel with the copy.
    TarnString* comment = nullptr;
    EXPECT_EQ(StructureElementQueryComment(element, &comment), RC_SUCCESS);
    return utf8Of(comment);
}

std::string unusedOf(StructureElement* element)
{
    // The default is false, so starting at true exposes a query that reports success without
    // writing an answer.
    bool unused = true;
    EXPECT_EQ(StructureElementQueryUnused(element, &unused), RC_SUCCESS);
    return unused ? "true" : "false";
}

// Takes the query as a function pointer so that one helper serves the table of inherited queries
// as well as the disabled flag. The answer starts false, and a failing query is reported here, so
// an expected false cannot pass unnoticed on a failed call.
bool flag(RC (*query)(StructureElement*, bool*), StructureElement* element)
{
    bool answer = false;
    EXPECT_EQ(query(element, &answer), RC_SUCCESS);
    return answer;
}

// Every property an element takes from its parent, as it answers them.
std::string propertiesOf(StructureElement* element)
{
    // One string for the whole state lets a test take a snapshot, change something in the chain
    // and compare again. The layout is spelled out in several expected texts, so a change of
    // order, separators or wording here has to be made in those too.
    return "repeat " + repeatMinOf(element) + ".." + repeatMaxOf(element) + ", must match " +
           mustMatchOf(element) + ", limits " + minValueOf(element) + ".." + maxValueOf(element) + ", fill " +
           fillOf(element) + ", stroke " + strokeOf(element) + ", length " + lengthTextOf(element) +
           ", description " + descriptionOf(element) + ", unused " + unusedOf(element) + ", fixed [" +
           fixedValuesOf(element) + "]";
}

// The queries that say a property comes from the parent element, in the order of propertiesOf.
const std::vector<std::pair<const char*, RC (*)(StructureElement*, bool*)>> kInheritedQueries = {
    {"repeat min", StructureElementQueryRepeatMinInherited},
    {"repeat max", StructureElementQueryRepeatMaxInherited},
    {"must match", StructureElementQueryMustMatchInherited},
    {"min value", StructureElementQueryMinValueInherited},
    {"max value", StructureElementQueryMaxValueInherited},
    {"fill", StructureElementQueryFillColorInherited},
    {"stroke", StructureElementQueryStrokeColorInherited},
    {"fixed values", StructureElementQueryFixedValuesInherited},
};

// The names of the properties the element says it inherits.
Lines inheritedOf(StructureElement* element)
{
    // The names come out in table order, which makes a plain comparison with an expected list
    // possible. Length, description and unused have no entry in the table, so their inheritance is
    // checked through the answers and through the length data instead.
    Lines names;
    for (const auto& query : kInheritedQueries)
        if (flag(query.second, element))
            names.push_back(query.first);
    return names;
}

// Built from the same table that inheritedOf walks, so a query added there is expected as
// inherited without a change here.
Lines allInherited()
{
    Lines names;
    for (const auto& query : kInheritedQueries)
        names.push_back(query.first);
    return names;
}

// ---- Setting, with the result expected to succeed ----

void setRepeatMin(StructureElement* element, int64_t value, const char* text = nullptr)
{
    // The parameter hides the fixture function of the same name, hence the qualified call. Without
    // a text the pointer is empty and get() passes null, which makes the number count. The string
    // is released when this helper returns, so the element cannot depend on the caller keeping it.
    StringPtr string = text != nullptr ? owned_test::text(text) : nullptr;
    EXPECT_EQ(StructureElementSetRepeatMin(element, value, string.get()), RC_SUCCESS);
}

void setRepeatMax(StructureElement* element, int64_t value, const char* text = nullptr)
{
    StringPtr string = text != nullptr ? owned_test::text(text) : nullptr;
    EXPECT_EQ(StructureElementSetRepeatMax(element, value, string.get()), RC_SUCCESS);
}

// release() gives the reference to the element, which lets the value go when the limit is replaced
// or the element ends. Passing get() here would leave two owners for one reference.
void setMinValue(StructureElement* element, int64_t number)
{
    EXPECT_EQ(StructureElementSetMinValue(element, numberValue(number).release()), RC_SUCCESS);
}

void setMaxValue(StructureElement* element, int64_t number)
{
    EXPECT_EQ(StructureElementSetMaxValue(element, numberValue(number).release()), RC_SUCCESS);
}

// Each number is appended in turn, so the list keeps the order of the braces. Adding to an element
// that inherits its list also makes the list its own. The temporary value may end after each call
// because the element holds a further reference.
void addFixedValues(StructureElement* element, std::initializer_list<int64_t> numbers)
{
    for (const int64_t number : numbers)
        EXPECT_EQ(StructureElementAddFixedValue(element, numberValue(number).get()), RC_SUCCESS);
}

// Takes a pointer because null has a meaning: it removes the element's own fill so that the chain
// answers again.
void setFill(StructureElement* element, const RGBCOLOR* color)
{
    EXPECT_EQ(StructureElementSetFillColor(element, color), RC_SUCCESS);
}

void setStroke(StructureElement* element, const RGBCOLOR* color)
{
    EXPECT_EQ(StructureElementSetStrokeColor(element, color), RC_SUCCESS);
}

void setDescription(StructureElement* element, const char* description)
{
    EXPECT_EQ(StructureElementSetDescription(element, text(description).get()), RC_SUCCESS);
}

// The unit shows in the answered text: 6 with LENGTH_BIT reads "6b" and 2 with LENGTH_BYTE reads
// "2B". A text that names variables follows the unit, as in "0b other * 2".
void setLength(StructureElement* element, int64_t value, LENGTH_UNIT unit, const char* text = nullptr)
{
    StringPtr string = text != nullptr ? owned_test::text(text) : nullptr;
    EXPECT_EQ(StructureElementSetLength(element, value, string.get(), unit), RC_SUCCESS);
}

// A null parent cuts the link. When both are the own elements of structures, the call also makes
// the parent's structure the parent of the element's structure, which the repeat count test
// checks.
void link(StructureElement* element, StructureElement* parent)
{
    EXPECT_EQ(StructureElementSetParent(element, parent, false), RC_SUCCESS);
}

// Starts at null, so an element without a parent answers null. The overload below does the same
// for structures, and the tests use the pair to check that both chains run in parallel.
StructureElement* parentOf(StructureElement* element)
{
    StructureElement* parent = nullptr;
    EXPECT_EQ(StructureElementQueryParent(element, &parent), RC_SUCCESS);
    return parent;
}

// Meant for elements of the structure kind: it answers the structure the element stands for, not
// the one that encloses it.
Structure* structureOf(StructureElement* element)
{
    Structure* structure = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(element, &structure), RC_SUCCESS);
    return structure;
}

Structure* parentOf(Structure* structure)
{
    Structure* parent = nullptr;
    EXPECT_EQ(StructureQueryParent(structure, &parent), RC_SUCCESS);
    return parent;
}

// The announcements a setter makes for an element in an observed structure of an observed grammar.
Lines announced(uint32_t elementChange, uint32_t structureChange)
{
    // Announcements nest: "+" opens before the change and "-" closes after it, from the grammar
    // through the structure to the element and back out. For 23 and 40 the list is the grammar's
    // opening event, "S+40", "E+23", "E-23", "S-40" and the grammar's closing event. Grammar and
    // structure carry the same number.
    const std::string e = std::to_string(elementChange);
    const std::string s = std::to_string(structureChange);
    return {grammarEvent(structureChange, true), "S+" + s, "E+" + e, "E-" + e, "S-" + s,
            grammarEvent(structureChange, false)};
}

// An element listed in a structure of a grammar, all three observed.
struct Observed {
    // The order of the members matters. The structure is created in the grammar, so the grammar
    // has to come first. Members are destroyed in reverse, so the recorder goes before the objects
    // it observes.
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr element = newBinary("e");
    Events events;

    Observed()
    {
        // Appending comes before observing, so the announcement of the append itself is not
        // recorded. Tests that link or prepare the element afterwards still have to empty the
        // recorder with take() before the call they check.
        append(structure.get(), element.get());
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
    }
};

// ---- Properties from the parent element ----

TEST(ElementInherit, PropertiesComeFromTheNearestElementThatSetsThem)
{
    using Set = std::function<void(StructureElement*)>;
    using Answer = std::function<std::string(StructureElement*)>;
    // setA and setB give two different values, and none, a and b are the answers expected without
    // a value, after setA and after setB. Setting A, B and A again from the top of the chain
    // downwards makes each answer point to the element it came from.
    struct Property {
        const char* name;
        Set setA;
        Set setB;
        Answer answer;
        RC (*inherited)(StructureElement*, bool*);
        std::string none;
        std::string a;
        std::string b;
    };
    // For must match the second value equals the default, both "false", so there the flag that
    // tells own from inherited carries the proof. The repeat counts use a text as their second
    // value, which shows that an expression is handed down together with its number, not just the
    // number.
    const Property properties[] = {
        {"must match",
         [](StructureElement* e) { EXPECT_EQ(StructureElementSetMustMatch(e, true), RC_SUCCESS); },
         [](StructureElement* e) { EXPECT_EQ(StructureElementSetMustMatch(e, false), RC_SUCCESS); },
         mustMatchOf, StructureElementQueryMustMatchInherited, "false", "true", "false"},
        {"min value", [](StructureElement* e) { setMinValue(e, 5); },
         [](StructureElement* e) { setMinValue(e, 7); }, minValueOf, StructureElementQueryMinValueInherited,
         "<none>", "5", "7"},
        {"max value", [](StructureElement* e) { setMaxValue(e, 5); },
         [](StructureElement* e) { setMaxValue(e, 7); }, maxValueOf, StructureElementQueryMaxValueInherited,
         "<none>", "5", "7"},
        {"repeat min", [](StructureElement* e) { setRepeatMin(e, 3); },
         [](StructureElement* e) { setRepeatMin(e, 0, "other + 1"); }, repeatMinOf,
         StructureElementQueryRepeatMinInherited, "1", "3", "1 other + 1"},
        {"repeat max", [](StructureElement* e) { setRepeatMax(e, 3); },
         [](StructureElement* e) { setRepeatMax(e, 0, "other + 1"); }, repeatMaxOf,
         StructureElementQueryRepeatMaxInherited, "1", "3", "1 other + 1"},
        {"fill", [](StructureElement* e) { setFill(e, &kRed); },
         [](StructureElement* e) { setFill(e, &kBlue); }, fillOf, StructureElementQueryFillColorInherited,
         "1,1,1", "1,0,0", "0,0,1"},
        {"stroke", [](StructureElement* e) { setStroke(e, &kRed); },
         [](StructureElement* e) { setStroke(e, &kBlue); }, strokeOf,
         StructureElementQueryStrokeColorInherited, "0,0,0", "1,0,0", "0,0,1"},
        {"fixed values",
         [](StructureElement* e) {
             addFixedValues(e, {5, 6});
         },
         [](StructureElement* e) { addFixedValues(e, {7}); }, fixedValuesOf,
         StructureElementQueryFixedValuesInherited, "", "5,6", "7"},
    };
    for (const Property& p : properties) {
        // No element at all ends the chain as well.
        EXPECT_EQ(p.answer(nullptr), p.none) << p.name;

        // The handles are declared from the grandparent down, so the child is destroyed first and
        // the links are undone from the bottom up.
        ElementPtr grand = newBinary("g");
        ElementPtr parent = newBinary("p");
        ElementPtr child = newBinary("c");
        link(parent.get(), grand.get());
        link(child.get(), parent.get());
        EXPECT_EQ(p.answer(child.get()), p.none) << p.name;
        // Inherited means that the element has a parent and sets nothing itself. It does not mean
        // that a value was found: here nothing in the chain sets one, and the child still says yes
        // while the topmost element says no.
        EXPECT_TRUE(flag(p.inherited, child.get())) << p.name;
        EXPECT_FALSE(flag(p.inherited, grand.get())) << p.name << ": nothing to inherit from";

        // The middle element is still unset, so the answer has to travel two links. The flag on
        // the grandparent is false because it has no parent, and on the parent it stays true
        // because it sets nothing.
        p.setA(grand.get());
        EXPECT_EQ(p.answer(child.get()), p.a) << p.name << ": through the parent from the grandparent";
        EXPECT_FALSE(flag(p.inherited, grand.get())) << p.name;
        EXPECT_TRUE(flag(p.inherited, parent.get())) << p.name;

        // Sets the middle element after the top one. The nearest setter decides, not the latest or
        // the topmost, and the top element keeps its own answer.
        p.setB(parent.get());
        EXPECT_EQ(p.answer(child.get()), p.b) << p.name << ": the nearer parent wins";
        EXPECT_FALSE(flag(p.inherited, parent.get())) << p.name;
        EXPECT_EQ(p.answer(grand.get()), p.a) << p.name;

        // Gives the child the value the grandparent holds, so its answer changes from the parent's
        // b to a. The parent has to keep b, which shows that setting works on one element and does
        // not write up the chain.
        p.setA(child.get());
        EXPECT_EQ(p.answer(child.get()), p.a) << p.name << ": own";
        EXPECT_FALSE(flag(p.inherited, child.get())) << p.name;
        EXPECT_EQ(p.answer(parent.get()), p.b) << p.name;
    }
}

// For colours a null pointer means "not own". On an element that does not set the colour this
// changes nothing: no event, the same answer, still inherited. Limits treat null differently,
// since there it becomes an own "no limit".
TEST(ElementInherit, ColourOfTheParentStaysWhenNoneIsSet)
{
    using SetColor = RC (*)(StructureElement*, const RGBCOLOR*);
    struct Case {
        const char* what;
        SetColor set;
        std::string (*answer)(StructureElement*);
        RC (*inherited)(StructureElement*, bool*);
    };
    const Case cases[] = {
        {"fill", StructureElementSetFillColor, fillOf, StructureElementQueryFillColorInherited},
        {"stroke", StructureElementSetStrokeColor, strokeOf, StructureElementQueryStrokeColorInherited},
    };
    for (const Case& c : cases) {
        // Declared before the observed element, so the parent outlives the child that is linked to
        // it.
        ElementPtr parent = newBinary("p");
        Observed o;
        link(o.element.get(), parent.get());
        EXPECT_EQ(c.set(parent.get(), &kRed), RC_SUCCESS);
        o.events.take();
        EXPECT_EQ(c.answer(o.element.get()), "1,0,0") << c.what;
        EXPECT_EQ(c.set(o.element.get(), nullptr), RC_SUCCESS) << c.what;
        EXPECT_EQ(o.events.take(), Lines()) << c.what;
        EXPECT_EQ(c.answer(o.element.get()), "1,0,0") << c.what;
        EXPECT_TRUE(flag(c.inherited, o.element.get())) << c.what;
    }
}

// Equal values are not enough to skip the work. What counts is whether the element already holds
// the value as its own.
TEST(ElementInherit, MustMatchBecomesOwnWhenSetToTheInheritedValue)
{
    ElementPtr parent = newBinary("p");
    Observed o;
    StructureElement* element = o.element.get();
    link(element, parent.get());
    ASSERT_EQ(StructureElementSetMustMatch(parent.get(), true), RC_SUCCESS);
    o.events.take();
    EXPECT_EQ(mustMatchOf(element), "true");
    EXPECT_TRUE(flag(StructureElementQueryMustMatchInherited, element));

    // The answer stays "true", yet the call is announced, because the flag turns from inherited to
    // own. Skipping it on an equal answer would leave the element dependent on its parent.
    EXPECT_EQ(StructureElementSetMustMatch(element, true), RC_SUCCESS);
    EXPECT_EQ(o.events.take(), announced(23, 40));
    EXPECT_FALSE(flag(StructureElementQueryMustMatchInherited, element));

    EXPECT_EQ(StructureElementSetMustMatch(element, true), RC_SUCCESS);
    EXPECT_EQ(o.events.take(), Lines()) << "the value it holds as its own";

    // Had the earlier call not made the flag the element's own, this change in the parent would
    // now show through as "false".
    EXPECT_EQ(StructureElementSetMustMatch(parent.get(), false), RC_SUCCESS);
    EXPECT_EQ(mustMatchOf(element), "true");
}

// The own element of a structure treats the two counts differently. Without a minimum of its own
// it answers its structure's minimum, while a missing maximum is looked up in the parent element
// and ends at 1.
TEST(ElementInherit, StructureElementTakesRepeatMinFromItsStructureAndMaxFromItsParent)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr base = newStructure(grammar.get(), "base");
    StructurePtr derived = newStructure(grammar.get(), "derived");
    StructureElement* parent = ownElementOf(base.get());
    StructureElement* element = ownElementOf(derived.get());

    // Alone: its structure's minimum, the default maximum, whatever the structure's maximum.
    ASSERT_EQ(StructureSetRepeatMin(derived.get(), 4, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMax(derived.get(), 9, nullptr), RC_SUCCESS);
    EXPECT_EQ(repeatMinOf(element), "4");
    EXPECT_EQ(repeatMaxOf(element), "1");

    // The parent element's own counts: the maximum is taken, the minimum stays its structure's.
    setRepeatMin(parent, 6);
    setRepeatMax(parent, 7);
    // The parent carries 6 and 7. After the link the element answers 4 from its structure and 7
    // from its parent, so only one of the two counts is taken through the element chain.
    link(element, parent);
    EXPECT_EQ(parentOf(derived.get()), base.get());
    EXPECT_EQ(repeatMinOf(element), "4");
    EXPECT_EQ(repeatMaxOf(element), "7");
    EXPECT_TRUE(flag(StructureElementQueryRepeatMaxInherited, element));

    // Its own counts win over both.
    setRepeatMin(element, 2);
    setRepeatMax(element, 3);
    EXPECT_EQ(repeatMinOf(element), "2");
    EXPECT_EQ(repeatMaxOf(element), "3");
    EXPECT_FALSE(flag(StructureElementQueryRepeatMinInherited, element));
    EXPECT_FALSE(flag(StructureElementQueryRepeatMaxInherited, element));
}

// ---- Setters ----

TEST(ElementInherit, SettersAnnounceTheirChangesUnlessTheyChangeNothing)
{
    using Step = std::function<void(StructureElement * element, StructureElement * parent)>;
    using Call = std::function<RC(StructureElement*)>;
    const Step nothing = [](StructureElement*, StructureElement*) {};
    // The setup runs before the recorder is emptied, then the call runs twice in a row. The two
    // flags say whether the first and the second run announce. elementChange and structureChange
    // are the numbers expected for the element and for the structure and grammar around it.
    struct Case {
        const char* what;
        Step setup;
        Call call;
        uint32_t elementChange;
        uint32_t structureChange;
        bool firstNotifies;
        bool secondNotifies;
    };
    // Limits and added fixed values announce on each call, even when null follows null. The other
    // setters stay silent when the element already holds the state as its own. Repeat counts need
    // the number and the text compared: the text "other" is kept with the number 1, so setting
    // plain 1 over it is a change although the number stays equal. Colours report 38 to the
    // structure, the other properties 40.
    const Case cases[] = {
        {"must match", nothing, [](StructureElement* e) { return StructureElementSetMustMatch(e, true); }, 23,
         40, true, false},
        {"must match false over unset", nothing,
         [](StructureElement* e) { return StructureElementSetMustMatch(e, false); }, 23, 40, true, false},
        {"min value", nothing,
         [](StructureElement* e) { return StructureElementSetMinValue(e, numberValue(5).release()); }, 24, 40,
         true, true},
        {"no min value", nothing, [](StructureElement* e) { return StructureElementSetMinValue(e, nullptr); },
         24, 40, true, true},
        {"max value", nothing,
         [](StructureElement* e) { return StructureElementSetMaxValue(e, numberValue(5).release()); }, 25, 40,
         true, true},
        {"no max value", nothing, [](StructureElement* e) { return StructureElementSetMaxValue(e, nullptr); },
         25, 40, true, true},
        {"fixed value", nothing,
         [](StructureElement* e) { return StructureElementAddFixedValue(e, numberValue(1).get()); }, 26, 40,
         true, true},
        {"own fixed values", nothing,
         [](StructureElement* e) { return StructureElementSetFixedValuesInherited(e, false); }, 28, 40, true,
         false},
        {"inherited fixed values while inherited", nothing,
         [](StructureElement* e) { return StructureElementSetFixedValuesInherited(e, true); }, 28, 40, false,
         false},
        {"inherited fixed values over own",
         [](StructureElement* e, StructureElement*) { addFixedValues(e, {1}); },
         [](StructureElement* e) { return StructureElementSetFixedValuesInherited(e, true); }, 28, 40, true,
         false},
        {"repeat min", nothing,
         [](StructureElement* e) { return StructureElementSetRepeatMin(e, 3, nullptr); }, 30, 40, true,
         false},
        {"repeat min 1 over unset", nothing,
         [](StructureElement* e) { return StructureElementSetRepeatMin(e, 1, nullptr); }, 30, 40, true,
         false},
        {"repeat min text", nothing,
         [](StructureElement* e) { return StructureElementSetRepeatMin(e, 0, text("other + 1").get()); }, 30,
         40, true, false},
        {"repeat min 1 over a kept text of value 1",
         [](StructureElement* e, StructureElement*) { setRepeatMin(e, 0, "other"); },
         [](StructureElement* e) { return StructureElementSetRepeatMin(e, 1, nullptr); }, 30, 40, true,
         false},
        {"repeat min text over 1", [](StructureElement* e, StructureElement*) { setRepeatMin(e, 1); },
         [](StructureElement* e) { return StructureElementSetRepeatMin(e, 1, text("other").get()); }, 30, 40,
         true, false},
        {"repeat max", nothing,
         [](StructureElement* e) { return StructureElementSetRepeatMax(e, 3, nullptr); }, 31, 40, true,
         false},
        {"repeat max text", nothing,
         [](StructureElement* e) { return StructureElementSetRepeatMax(e, 0, text("other + 1").get()); }, 31,
         40, true, false},
        {"repeat max 1 over a kept text of value 1",
         [](StructureElement* e, StructureElement*) { setRepeatMax(e, 0, "other"); },
         [](StructureElement* e) { return StructureElementSetRepeatMax(e, 1, nullptr); }, 31, 40, true,
         false},
        {"fill", nothing, [](StructureElement* e) { return StructureElementSetFillColor(e, &kRed); }, 34, 38,
         true, false},
        {"fill over inherited", [](StructureElement*, StructureElement* p) { setFill(p, &kRed); },
         [](StructureElement* e) { return StructureElementSetFillColor(e, &kRed); }, 34, 38, true, false},
        {"no fill while not own", nothing,
         [](StructureElement* e) { return StructureElementSetFillColor(e, nullptr); }, 34, 38, false, false},
        {"no fill over own", [](StructureElement* e, StructureElement*) { setFill(e, &kRed); },
         [](StructureElement* e) { return StructureElementSetFillColor(e, nullptr); }, 34, 38, true, false},
        {"other fill over own", [](StructureElement* e, StructureElement*) { setFill(e, &kRed); },
         [](StructureElement* e) { return StructureElementSetFillColor(e, &kBlue); }, 34, 38, true, false},
        {"white fill over none", nothing,
         [](StructureElement* e) { return StructureElementSetFillColor(e, &kWhite); }, 34, 38, true, false},
        {"stroke", nothing, [](StructureElement* e) { return StructureElementSetStrokeColor(e, &kRed); }, 39,
         38, true, false},
        {"no stroke while not own", nothing,
         [](StructureElement* e) { return StructureElementSetStrokeColor(e, nullptr); }, 39, 38, false,
         false},
        {"no stroke over own", [](StructureElement* e, StructureElement*) { setStroke(e, &kRed); },
         [](StructureElement* e) { return StructureElementSetStrokeColor(e, nullptr); }, 39, 38, true, false},
    };
    // Parent, grammar, structure and element are new for each case, so a state left by one row
    // cannot silence or cause an event in the next.
    for (const Case& c : cases) {
        ElementPtr parent = newBinary("p");
        Observed o;
        link(o.element.get(), parent.get());
        c.setup(o.element.get(), parent.get());
        o.events.take();
        // Built once and used for both runs, since an announcing second call has to produce the
        // same full nesting as the first.
        const Lines notified = announced(c.elementChange, c.structureChange);
        EXPECT_EQ(c.call(o.element.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(o.events.take(), c.firstNotifies ? notified : Lines()) << c.what;
        // The second call meets the state the first one left. For "no fill over own" the first
        // call removes the colour and announces, and the second finds none of its own and stays
        // silent.
        EXPECT_EQ(c.call(o.element.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(o.events.take(), c.secondNotifies ? notified : Lines()) << c.what << ", again";
    }
}

TEST(ElementInherit, RepeatCountsFromValuesAndTexts)
{
    // One call of the setter: the number and, where not null, the text. A case lists several steps
    // to show what a later call does with what an earlier one left.
    struct Step {
        int64_t value;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string expected;
    };
    // A text is looked at first. If it can be evaluated at once, its result becomes the number: 99
    // with "2*3" gives 6, and "1-3" gives -2. If it names variables it is kept, and the number
    // becomes 1 whatever was passed, so 5 with "other + 1" reads "1 other + 1". A later plain
    // number or constant text drops the kept one.
    const Case cases[] = {
        {"a value", {{7, nullptr}}, "7"},
        {"a 64-bit value", {{int64_t(1) << 40, nullptr}}, "1099511627776"},
        {"a constant text is evaluated", {{0, "2*3"}}, "6"},
        {"a constant text wins over the value", {{99, "2*3"}}, "6"},
        {"a constant text is signed", {{0, "1-3"}}, "-2"},
        {"a text naming variables is kept", {{0, "other + 1"}}, "1 other + 1"},
        {"a text naming variables wins over the value", {{5, "other + 1"}}, "1 other + 1"},
        {"a value drops a kept text", {{0, "other"}, {5, nullptr}}, "5"},
        {"1 drops a kept text", {{0, "other"}, {1, nullptr}}, "1"},
        {"a constant text drops a kept text", {{0, "other"}, {0, "4"}}, "4"},
        {"another text replaces a kept one", {{0, "other"}, {0, "more * 2"}}, "1 more * 2"},
    };
    struct Setter {
        const char* name;
        RC (*set)(StructureElement*, int64_t, const TarnString*);
        std::string (*answer)(StructureElement*);
    };
    const Setter setters[] = {
        {"min", StructureElementSetRepeatMin, repeatMinOf},
        {"max", StructureElementSetRepeatMax, repeatMaxOf},
    };
    // Both counts run through the same rows, so the minimum and the maximum have to follow the
    // same rules for numbers and texts.
    for (const Setter& s : setters) {
        for (const Case& c : cases) {
            ElementPtr element = newBinary("e");
            // The steps act on one element in order and just the final state is compared. In the
            // case "1 drops a kept text" the leftover text would show as "1 other" if the second
            // step skipped its work because the number is already 1.
            for (const Step& step : c.steps) {
                StringPtr string = step.text != nullptr ? text(step.text) : nullptr;
                EXPECT_EQ(s.set(element.get(), step.value, string.get()), RC_SUCCESS)
                    << s.name << ": " << c.what;
            }
            EXPECT_EQ(s.answer(element.get()), c.expected) << s.name << ": " << c.what;
        }
    }
}

TEST(ElementInherit, RepeatTextThatFailsChangesAndAnnouncesNothing)
{
    using Setup = std::function<void(StructureElement*)>;
    // Besides the setter and its queries, each row brings two ways to prepare the element: with a
    // kept text and with a plain number. A failing text is tried against each of these and against
    // an element that sets nothing.
    struct Setter {
        const char* name;
        RC (*set)(StructureElement*, int64_t, const TarnString*);
        std::string (*answer)(StructureElement*);
        RC (*inherited)(StructureElement*, bool*);
        Setup keepText;
        Setup keepValue;
    };
    const Setter setters[] = {
        {"min", StructureElementSetRepeatMin, repeatMinOf, StructureElementQueryRepeatMinInherited,
         [](StructureElement* e) { setRepeatMin(e, 0, "other + 1"); },
         [](StructureElement* e) { setRepeatMin(e, 7); }},
        {"max", StructureElementSetRepeatMax, repeatMaxOf, StructureElementQueryRepeatMaxInherited,
         [](StructureElement* e) { setRepeatMax(e, 0, "other + 1"); },
         [](StructureElement* e) { setRepeatMax(e, 7); }},
    };
    for (const Setter& s : setters) {
        // Three texts that cannot be parsed: an operator without its right side, a bracket that is
        // not closed, and a bracket that was not opened.
        for (const char* bad : {"4 *", "(1 + 2", ")"}) {
            ElementPtr parent = newBinary("p");
            Observed o;
            StructureElement* element = o.element.get();
            link(element, parent.get());
            o.events.take();
            const std::string what = std::string(s.name) + " \"" + bad + "\"";

            // The number 5 passed along is not a fallback. The call fails as a whole, and the
            // count stays inherited instead of becoming an own 5.
            EXPECT_NE(s.set(element, 5, text(bad).get()), RC_SUCCESS) << what;
            EXPECT_EQ(o.events.take(), Lines()) << what;
            EXPECT_TRUE(flag(s.inherited, element)) << what << ": not made own";

            // Now the element has something to lose. Dropping the old expression before the new
            // text is parsed would leave a plain number here instead of "1 other + 1".
            s.keepText(element);
            o.events.take();
            EXPECT_NE(s.set(element, 5, text(bad).get()), RC_SUCCESS) << what;
            EXPECT_EQ(o.events.take(), Lines()) << what;
            EXPECT_EQ(s.answer(element), "1 other + 1") << what << ": the kept text stays";

            // The plain number replaces the kept text, so the third attempt starts from 7 with no
            // expression. That state has to survive the failure too.
            s.keepValue(element);
            o.events.take();
            EXPECT_NE(s.set(element, 5, text(bad).get()), RC_SUCCESS) << what;
            EXPECT_EQ(o.events.take(), Lines()) << what;
            EXPECT_EQ(s.answer(element), "7") << what;
        }
    }
}

// ---- References on values ----

int valueReleases = 0;

// Called when a value ends. It ignores its argument and adds to the shared counter, so the tests
// can see when a value is gone without touching it.
RC countValueRelease(void*)
{
    ++valueReleases;
    return RC_SUCCESS;
}

// A number whose end is counted in valueReleases.
Value* countedNumber(int64_t number)
{
    // The hook is attached while the value is still owned, then the caller gets the one reference.
    // It has to be given to a setter that takes it over or be destroyed, otherwise the counter
    // does not move.
    ValuePtr value = numberValue(number);
    EXPECT_EQ(ValueSetUserData(value.get(), &valueReleases, countValueRelease), RC_SUCCESS);
    return value.release();
}

TEST(ElementInherit, LimitsTakeTheCallersReferenceAndFixedValuesAFurtherOne)
{
    // The counter is shared by the whole program run, so it has to be reset before the first
    // counted value is made.
    valueReleases = 0;
    ElementPtr element = newBinary("e");

    // The value starts with the caller's reference and the element adds one. Destroying the
    // caller's leaves the count at 0, and the pointer can still be read through the index query
    // because the element keeps it alive.
    Value* fixed = countedNumber(1);
    ASSERT_EQ(StructureElementAddFixedValue(element.get(), fixed), RC_SUCCESS);
    EXPECT_EQ(ValueDestroy(fixed), RC_SUCCESS) << "the caller's own reference";
    EXPECT_EQ(valueReleases, 0);
    Value* answered = nullptr;
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(element.get(), 0, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, fixed);
    EXPECT_EQ(valueText(answered), "1");

    // No ValueDestroy follows for these two, because the limits take over the only reference. The
    // queries answer the same pointers, so the values are stored and not copied.
    Value* min = countedNumber(2);
    Value* max = countedNumber(3);
    ASSERT_EQ(StructureElementSetMinValue(element.get(), min), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMaxValue(element.get(), max), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryMinValue(element.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, min);
    EXPECT_EQ(StructureElementQueryMaxValue(element.get(), &answered), RC_SUCCESS);
    EXPECT_EQ(answered, max);

    // A new limit lets the old one go; none clears the limit.
    ASSERT_EQ(StructureElementSetMinValue(element.get(), countedNumber(4)), RC_SUCCESS);
    EXPECT_EQ(valueReleases, 1);
    ASSERT_EQ(StructureElementSetMaxValue(element.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(valueReleases, 2);
    EXPECT_EQ(maxValueOf(element.get()), "<none>");

    // The element still holds the fixed value 1 and the minimum 4. Both end with it, which brings
    // the count from 2 to 4. A lower number would mean a leak.
    element.reset();
    EXPECT_EQ(valueReleases, 4);
}

// An own "no limit" is a state of its own, different from never having set one. The null ends the
// search in the chain, so the parent's 5 and 9 stay hidden and the flags say own.
TEST(ElementInherit, NoLimitIsOwnAndHidesTheParentsLimit)
{
    ElementPtr parent = newBinary("p");
    ElementPtr child = newBinary("c");
    link(child.get(), parent.get());
    setMinValue(parent.get(), 5);
    setMaxValue(parent.get(), 9);
    ASSERT_EQ(StructureElementSetMinValue(child.get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetMaxValue(child.get(), nullptr), RC_SUCCESS);
    EXPECT_EQ(minValueOf(child.get()), "<none>");
    EXPECT_EQ(maxValueOf(child.get()), "<none>");
    EXPECT_FALSE(flag(StructureElementQueryMinValueInherited, child.get()));
    EXPECT_FALSE(flag(StructureElementQueryMaxValueInherited, child.get()));
}

// ---- Fixed values ----

TEST(ElementInherit, FixedValueIndexMustLieInTheList)
{
    using Setup = std::function<void(StructureElement * element, StructureElement * parent)>;
    struct Case {
        const char* what;
        Setup setup;
        int32_t index;
        RC rc;
        std::string value;
    };
    const Setup own = [](StructureElement* e, StructureElement*) { addFixedValues(e, {1, 2}); };
    const Setup inherited = [](StructureElement*, StructureElement* p) { addFixedValues(p, {1, 2}); };
    const Setup none = [](StructureElement*, StructureElement*) {};
    // The element switches to its own list without adding anything. That list has no values, and
    // it still hides the two the parent offers, so index 0 is out of range instead of answering 1.
    const Setup emptyOwn = [](StructureElement* e, StructureElement* p) {
        addFixedValues(p, {1, 2});
        EXPECT_EQ(StructureElementSetFixedValuesInherited(e, false), RC_SUCCESS);
    };
    // The valid range runs from 0 to one below the count of the list that applies. With two values
    // 0 and 1 are accepted and 2 is refused. The lowest and highest 32-bit numbers are there to
    // catch index arithmetic that wraps round into the list.
    const Case cases[] = {
        {"own first", own, 0, RC_SUCCESS, "1"},
        {"own last", own, 1, RC_SUCCESS, "2"},
        {"own count", own, 2, RC_OUT_OF_RANGE, "<none>"},
        {"own -1", own, -1, RC_OUT_OF_RANGE, "<none>"},
        {"own lowest", own, INT32_MIN, RC_OUT_OF_RANGE, "<none>"},
        {"own highest", own, INT32_MAX, RC_OUT_OF_RANGE, "<none>"},
        {"inherited last", inherited, 1, RC_SUCCESS, "2"},
        {"inherited count", inherited, 2, RC_OUT_OF_RANGE, "<none>"},
        {"inherited -1", inherited, -1, RC_OUT_OF_RANGE, "<none>"},
        {"none 0", none, 0, RC_OUT_OF_RANGE, "<none>"},
        {"none -1", none, -1, RC_OUT_OF_RANGE, "<none>"},
        {"own empty list over the parent's", emptyOwn, 0, RC_OUT_OF_RANGE, "<none>"},
    };
    for (const Case& c : cases) {
        ElementPtr parent = newBinary("p");
        ElementPtr element = newBinary("e");
        link(element.get(), parent.get());
        c.setup(element.get(), parent.get());
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element.get(), c.index, &value), c.rc) << c.what;
        EXPECT_EQ(valueText(value), c.value) << c.what;
    }
    // Without an element the list counts as empty, so the result is the range error and not the
    // one for a missing argument that the changing calls give.
    Value* value = nullptr;
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(nullptr, 0, &value), RC_OUT_OF_RANGE);
    EXPECT_EQ(value, nullptr);
}

// Switching to the parent's list sets a flag and does not throw away the element's own values.
// Switching back brings them out again.
TEST(ElementInherit, OwnFixedValuesStayWhileTheParentsApply)
{
    ElementPtr parent = newBinary("p");
    ElementPtr element = newBinary("e");
    link(element.get(), parent.get());
    addFixedValues(parent.get(), {1, 2});
    addFixedValues(element.get(), {7});
    EXPECT_EQ(fixedValuesOf(element.get()), "7");

    // While the flag is on, the count and the index queries both follow the parent, so the answer
    // is "1,2" although the element still stores 7.
    ASSERT_EQ(StructureElementSetFixedValuesInherited(element.get(), true), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(element.get()), "1,2");
    EXPECT_TRUE(flag(StructureElementQueryFixedValuesInherited, element.get()));

    ASSERT_EQ(StructureElementSetFixedValuesInherited(element.get(), false), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(element.get()), "7");

    // A value added while the parent's apply makes the kept list the element's again, one longer.
    ASSERT_EQ(StructureElementSetFixedValuesInherited(element.get(), true), RC_SUCCESS);
    addFixedValues(element.get(), {8});
    EXPECT_EQ(fixedValuesOf(element.get()), "7,8");
    EXPECT_FALSE(flag(StructureElementQueryFixedValuesInherited, element.get()));

    // Many values: the list grows past its first steps and keeps its order.
    for (int64_t i = 0; i < 600; ++i)
        EXPECT_EQ(StructureElementAddFixedValue(element.get(), numberValue(i).get()), RC_SUCCESS);
    // Two values, 7 and 8, are already there, and 600 more make 602. The value i lies at index i +
    // 2, so index 2 holds 0, index 258 holds 256 and index 601 holds 599.
    int32_t count = 0;
    EXPECT_EQ(StructureElementQueryFixedValueCount(element.get(), &count), RC_SUCCESS);
    EXPECT_EQ(count, 602);
    for (const int32_t index : {2, 258, 259, 601}) {
        Value* value = nullptr;
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(element.get(), index, &value), RC_SUCCESS);
        EXPECT_EQ(valueText(value), std::to_string(index - 2)) << index;
    }
}

// ---- Making what the parent gives own ----

// A binary element each of whose inherited properties is set either on it or on its own parent.
struct Lineage {
    // The child sets nothing itself, so its full set of answers comes from above. The handles are
    // declared from the top down, so the child goes first when a test does not reset them by hand.
    ElementPtr grand = newBinary("g");
    ElementPtr parent = newBinary("p");
    ElementPtr child = newBinary("c");

    Lineage()
    {
        link(parent.get(), grand.get());
        link(child.get(), parent.get());
        // The grandparent gives fill, minimum, fixed values, description and the unused flag, and
        // the parent gives the rest. Splitting them over two levels means that applying the parent
        // has to use what the chain answers. Copying just the direct parent's own values would
        // miss the first group.
        setFill(grand.get(), &kRed);
        setMinValue(grand.get(), 5);
        addFixedValues(grand.get(), {1, 2});
        setDescription(grand.get(), "about");
        EXPECT_EQ(StructureElementSetUnused(grand.get(), true), RC_SUCCESS);
        setRepeatMin(parent.get(), 3);
        // A kept text, so that applying the parent has to carry over an expression as well as a
        // number.
        setRepeatMax(parent.get(), 0, "other + 1");
        EXPECT_EQ(StructureElementSetMustMatch(parent.get(), true), RC_SUCCESS);
        setMaxValue(parent.get(), 9);
        setStroke(parent.get(), &kBlue);
        setLength(parent.get(), 6, LENGTH_BIT);
    }
};

// The element changes announced before each change, in order ("E+30" as 30).
std::vector<uint32_t> changesIn(const Lines& events)
{
    // Expects the events of an element observed alone, without a structure or grammar around it.
    // Then each change is a pair of lines, so even positions open and odd ones close. The lines
    // "E+30", "E-30", "E+31", "E-31" give 30 and 31.
    std::vector<uint32_t> changes;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string& event = events[i];
        EXPECT_EQ(event.substr(0, 2), i % 2 == 0 ? "E+" : "E-") << i;
        // The closing line has to carry the same number as the line before it. A change announced
        // inside another one would break the pairs and is reported here.
        if (i % 2 == 1)
            EXPECT_EQ(event.substr(2), events[i - 1].substr(2)) << "each change ends before the next";
        else
            changes.push_back(static_cast<uint32_t>(std::stoul(event.substr(2))));
    }
    return changes;
}

TEST(ElementInherit, ApplyParentMakesWhatTheParentGivesOwnInOrder)
{
    Lineage lineage;
    StructureElement* child = lineage.child.get();
    // A snapshot of the inherited answers. It is compared again after the apply and after each
    // change to the chain, so the apply may change who owns a property but not what it answers.
    const std::string given = propertiesOf(child);
    EXPECT_EQ(given,
              "repeat 3..1 other + 1, must match true, limits 5..9, fill 1,0,0, stroke 0,0,1, length 6b, "
              "description about, unused true, fixed [1,2]");
    EXPECT_EQ(inheritedOf(child), allInherited());

    // Just the child is observed, and it lies in no structure, so the recorder holds element lines
    // alone, as changesIn needs.
    Events events;
    events.observe(child);
    ASSERT_EQ(StructureElementApplyParent(child), RC_SUCCESS);
    const std::vector<uint32_t> changes = changesIn(events.take());
    // The order is fixed: repeat minimum and maximum, must match, the two limits, fill and stroke,
    // and then length, description and unused flag under the last three numbers. Observers see the
    // element change in this sequence.
    const std::vector<uint32_t> first = {30, 31, 23, 24, 25, 34, 39, 16, 1, 48};
    // Has to stop the test when too few changes came, because the next line builds a range of that
    // length from the start of the list.
    ASSERT_GE(changes.size(), first.size());
    EXPECT_EQ(std::vector<uint32_t>(changes.begin(), changes.begin() + first.size()), first);
    // The fixed values come last. Making the list own is 28 and each added value is 26. The test
    // accepts these in any number and order, and other numbers are not allowed after the first
    // ten.
    for (size_t i = first.size(); i < changes.size(); ++i)
        EXPECT_TRUE(changes[i] == 26 || changes[i] == 28) << "then the fixed values only: " << changes[i];

    EXPECT_EQ(propertiesOf(child), given);
    EXPECT_EQ(inheritedOf(child), Lines());
    // Length has no inherited query, so the own length data is asked for with false as the last
    // argument. isSet shows that the length now belongs to the element. On a freshly derived
    // element the same query answers false.
    const LENGTH_DATA* own = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(child, &own, false), RC_SUCCESS);
    EXPECT_TRUE(own->isSet);

    // What the chain holds from now on no longer reaches the element.
    setFill(lineage.grand.get(), &kBlue);
    addFixedValues(lineage.grand.get(), {3});
    setDescription(lineage.grand.get(), "other");
    setRepeatMin(lineage.parent.get(), 8);
    setLength(lineage.parent.get(), 2, LENGTH_BYTE);
    EXPECT_EQ(StructureElementSetMustMatch(lineage.parent.get(), false), RC_SUCCESS);
    EXPECT_EQ(propertiesOf(child), given);

    // Nor does cutting the link change it, nor the parents going.
    link(child, nullptr);
    lineage.parent.reset();
    lineage.grand.reset();
    EXPECT_EQ(propertiesOf(child), given);
}

TEST(ElementInherit, ApplyParentKeepsWhatTheElementSetsItself)
{
    Lineage lineage;
    StructureElement* child = lineage.child.get();
    // These settings are the child's own before the apply, and each differs from what the chain
    // offers. White is chosen as the fill because it equals the default, so an apply that judged
    // by the answer could take it for unset and put red in its place.
    setFill(child, &kWhite);
    setRepeatMin(child, 8);
    setLength(child, 2, LENGTH_BYTE);
    setDescription(child, "mine");
    addFixedValues(child, {7});
    // False is own only once set over true: the flag starts false.
    EXPECT_EQ(StructureElementSetUnused(child, true), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetUnused(child, false), RC_SUCCESS);
    const std::string expected =
        "repeat 8..1 other + 1, must match true, limits 5..9, fill 1,1,1, stroke 0,0,1, "
        "length 2B, description mine, unused false, fixed [7]";
    EXPECT_EQ(propertiesOf(child), expected);

    Events events;
    events.observe(child);
    ASSERT_EQ(StructureElementApplyParent(child), RC_SUCCESS);
    // Only what the child lacks is announced: repeat maximum, must match, both limits and stroke.
    // The numbers 30, 34, 16, 1, 48, 26 and 28 from the full apply are missing, because the child
    // already owns those properties.
    EXPECT_EQ(changesIn(events.take()), std::vector<uint32_t>({31, 23, 24, 25, 39}));
    // Cutting the link afterwards proves the mix is complete. The properties taken over no longer
    // need the chain, and those set before are untouched.
    link(child, nullptr);
    EXPECT_EQ(propertiesOf(child), expected);
}

TEST(ElementInherit, ApplyParentLeavesLimitsThatNoParentSets)
{
    // The parent sets a length of 4 bytes and nothing else. The child has no length of its own and
    // takes "4B" with the apply.
    ElementPtr parent = newBinary("p", 4);
    ElementPtr child = newBinary("c");
    link(child.get(), parent.get());
    ASSERT_EQ(StructureElementApplyParent(child.get()), RC_SUCCESS);

    // The defaults the chain ends with become own; a limit that is none and an empty list stay inherited.
    EXPECT_EQ(inheritedOf(child.get()), Lines({"min value", "max value", "fixed values"}));
    EXPECT_EQ(propertiesOf(child.get()),
              "repeat 1..1, must match false, limits <none>..<none>, fill 1,1,1, "
              "stroke 0,0,0, length 4B, description <none>, unused false, fixed []");
    // The limit is still looked up in the chain, so the new 5 shows. The fill became the child's
    // own white during the apply, so red no longer reaches it. A default taken over is as final as
    // a set value.
    setMinValue(parent.get(), 5);
    setFill(parent.get(), &kRed);
    EXPECT_EQ(minValueOf(child.get()), "5");
    EXPECT_EQ(fillOf(child.get()), "1,1,1");
}

// Without a parent the call succeeds and announces nothing. The defaults are not written to the
// element, unlike in the case of a parent that sets nothing.
TEST(ElementInherit, ApplyParentWithoutParentDoesNothing)
{
    ElementPtr element = newBinary("e");
    Events events;
    events.observe(element.get());
    EXPECT_EQ(StructureElementApplyParent(element.get()), RC_SUCCESS);
    EXPECT_EQ(events.take(), Lines());
    EXPECT_EQ(propertiesOf(element.get()),
              "repeat 1..1, must match false, limits <none>..<none>, fill 1,1,1, "
              "stroke 0,0,0, length 0B, description <none>, unused false, fixed []");
}

// Here the apply does change an answer. The element answers 2 from its own structure before, and
// the parent element answers 4 from its structure. The apply writes 4 as the element's own count,
// which then wins over the structure's 2.
TEST(ElementInherit, ApplyParentTakesTheRepeatMinOfTheParentsStructure)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr base = newStructure(grammar.get(), "base");
    StructurePtr derived = newStructure(grammar.get(), "derived");
    ASSERT_EQ(StructureSetRepeatMin(base.get(), 4, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetRepeatMin(derived.get(), 2, nullptr), RC_SUCCESS);
    StructureElement* parent = ownElementOf(base.get());
    StructureElement* element = ownElementOf(derived.get());
    link(element, parent);
    EXPECT_EQ(repeatMinOf(element), "2") << "its own structure's";
    ASSERT_EQ(StructureElementApplyParent(element), RC_SUCCESS);
    EXPECT_EQ(repeatMinOf(element), "4");
    EXPECT_FALSE(flag(StructureElementQueryRepeatMinInherited, element));
}

// ---- Deriving ----

TEST(ElementInherit, DerivedElementSharesNameAndSetsNothingItself)
{
    Lineage lineage;
    StructureElement* parent = lineage.parent.get();
    StructureElement* derived = nullptr;
    // The derived element is made with its link to the parent already in place, and the caller
    // owns the handle.
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent), RC_SUCCESS);
    ElementPtr owned(derived);

    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(derived, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    // The two names are compared as pointers, not as texts. The derived element uses its parent's
    // string instead of making a second one.
    TarnString* parentName = nullptr;
    TarnString* name = nullptr;
    EXPECT_EQ(StructureElementQueryName(parent, &parentName), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryName(derived, &name), RC_SUCCESS);
    EXPECT_EQ(name, parentName) << "the same string";
    EXPECT_EQ(parentOf(derived), parent);

    EXPECT_EQ(inheritedOf(derived), allInherited());
    EXPECT_EQ(propertiesOf(derived), propertiesOf(parent));
    // The length itself already answers as the parent's. This checks that it comes through the
    // chain, because a default stored at creation would hide later changes in the parent.
    const LENGTH_DATA* own = nullptr;
    EXPECT_EQ(StructureElementQueryEffectiveLengthData(derived, &own, false), RC_SUCCESS);
    EXPECT_FALSE(own->isSet) << "no default length of its own";
    // Starts from an address that is not null, so the null expected below has to be written by the
    // query. The pointer is just compared and not followed.
    Structure* enclosing = reinterpret_cast<Structure*>(&lineage);
    EXPECT_EQ(StructureElementQueryEnclosingStructure(derived, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);

    // The derived element keeps its parent, and so the name, after every other handle went.
    lineage.parent.reset();
    lineage.grand.reset();
    EXPECT_EQ(nameOf(derived), "p");
}

TEST(ElementInherit, DerivedStructureElementHoldsANewStructureExtendingTheParents)
{
    // Declared first, so the watch outlives the grammar, the structures and the elements created
    // after it.
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr base = newStructure(grammar.get(), "base");
    ElementPtr a = newBinary("a", 2);
    ElementPtr b = newBinary("b", 4);
    append(base.get(), a.get());
    append(base.get(), b.get());
    StructureElement* parent = ownElementOf(base.get());

    // Stays a raw pointer because the test destroys it by hand further down and looks at what was
    // freed. An owning pointer would destroy it a second time.
    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent), RC_SUCCESS);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(derived, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_STRUCTURE);
    EXPECT_EQ(parentOf(derived), parent);
    Structure* structure = structureOf(derived);
    ASSERT_NE(structure, nullptr);
    // The derived element does not share the parent's structure. It gets a new one in the same
    // grammar, whose parent is the original, so the link exists between the elements and between
    // the structures.
    EXPECT_NE(structure, base.get());
    EXPECT_EQ(parentOf(structure), base.get());
    EXPECT_EQ(ownElementOf(structure), derived) << "the handle handed out is the structure's own element";
    EXPECT_EQ(nameOf(derived), "base");
    Grammar* answered = nullptr;
    EXPECT_EQ(StructureQueryGrammar(structure, &answered), RC_SUCCESS);
    EXPECT_EQ(answered, grammar.get());

    // The parent's elements once each, derived from them.
    ASSERT_EQ(namesIn(structure), Lines({"a", "b"}));
    // Each element of the base is matched by a derived one with the original as its parent. It
    // sets no length itself, so "2B" is answered through that link.
    StructureElement* derivedA = elementAt(structure, 0);
    EXPECT_NE(derivedA, a.get());
    EXPECT_EQ(parentOf(derivedA), a.get());
    EXPECT_EQ(parentOf(elementAt(structure, 1)), b.get());
    EXPECT_EQ(lengthTextOf(derivedA), "2B");

    // The one handle frees the new structure and its elements; the parent structure keeps its own.
    watch.watch(structure);
    watch.watch(derivedA);
    EXPECT_EQ(StructureElementDestroy(derived), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(structure));
    EXPECT_TRUE(watch.freed(derivedA));
    EXPECT_EQ(namesIn(base.get()), Lines({"a", "b"}));
    EXPECT_EQ(lengthTextOf(a.get()), "2B");
}

// The inner structure is derived as well and not merely referred to. Otherwise a change made below
// the derived structure would reach the original inner one.
TEST(ElementInherit, DerivedStructureElementDerivesNestedStructures)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr base = newStructure(grammar.get(), "base");
    StructurePtr inner = newStructure(grammar.get(), "inner");
    ElementPtr x = newBinary("x", 1);
    append(inner.get(), x.get());
    append(base.get(), ownElementOf(inner.get()));

    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, ownElementOf(base.get())), RC_SUCCESS);
    ElementPtr owned(derived);
    Structure* structure = structureOf(derived);
    ASSERT_EQ(namesIn(structure), Lines({"inner"}));
    StructureElement* nested = elementAt(structure, 0);
    // The check repeats at the second level what holds at the first: new element, new structure,
    // parents pointing to the originals, and down to x the same again.
    EXPECT_EQ(parentOf(nested), ownElementOf(inner.get()));
    Structure* nestedStructure = structureOf(nested);
    ASSERT_NE(nestedStructure, nullptr);
    EXPECT_NE(nestedStructure, inner.get());
    EXPECT_EQ(parentOf(nestedStructure), inner.get());
    ASSERT_EQ(namesIn(nestedStructure), Lines({"x"}));
    EXPECT_EQ(parentOf(elementAt(nestedStructure, 0)), x.get());
}

// ---- Copying ----

TEST(ElementInherit, CopyTakesWhatTheSourceSetsAndTheDescriptionItAnswers)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    // The description is set on the parent alone. The copy has no parent and still has to show
    // "about", so it must have been read as the source answers it.
    ElementPtr parent = newBinary("p");
    setDescription(parent.get(), "about");
    ElementPtr source = newBinary("source");
    append(structure.get(), source.get());
    StructureElement* s = source.get();
    link(s, parent.get());
    // Texts that name variables stay as expressions, so the length and the repeat minimum test the
    // copying of expressions. Fixed values, limits and colours test the copying of values.
    setLength(s, 0, LENGTH_BIT, "other * 2");
    EXPECT_EQ(StructureElementSetUnused(s, true), RC_SUCCESS);
    setRepeatMin(s, 0, "other + 1");
    setRepeatMax(s, 4);
    EXPECT_EQ(StructureElementSetMustMatch(s, true), RC_SUCCESS);
    setMinValue(s, 5);
    setMaxValue(s, 9);
    setStroke(s, &kBlue);
    setFill(s, &kRed);
    addFixedValues(s, {1, 2});
    EXPECT_EQ(StructureElementSetComment(s, text("note").get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetDisabled(s, true), RC_SUCCESS);

    StructureElement* copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, s), RC_SUCCESS);
    ElementPtr owned(copy);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(copy, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    EXPECT_EQ(nameOf(copy), "source");
    EXPECT_EQ(propertiesOf(copy), propertiesOf(s));
    EXPECT_EQ(propertiesOf(copy),
              "repeat 1 other + 1..4, must match true, limits 5..9, fill 1,0,0, stroke 0,0,1, "
              "length 0b other * 2, description about, unused true, fixed [1,2]");
    // The copy has no parent, so nothing counts as inherited. The answers compared above are
    // therefore what the copy holds itself.
    EXPECT_EQ(inheritedOf(copy), Lines());

    // Not copied: comment, disabled flag, parent, enclosing structure.
    EXPECT_EQ(commentOf(copy), "<none>");
    EXPECT_FALSE(flag(StructureElementQueryDisabled, copy));
    EXPECT_EQ(parentOf(copy), nullptr);
    // Starts as the structure that holds the source, so an unwritten result would fail the
    // comparison with null.
    Structure* enclosing = structure.get();
    EXPECT_EQ(StructureElementQueryEnclosingStructure(copy, &enclosing), RC_SUCCESS);
    EXPECT_EQ(enclosing, nullptr);

    // Values and expressions of its own.
    Value* sourceValue = nullptr;
    Value* copyValue = nullptr;
    EXPECT_EQ(StructureElementQueryMinValue(s, &sourceValue), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryMinValue(copy, &copyValue), RC_SUCCESS);
    EXPECT_NE(copyValue, sourceValue);
    EXPECT_EQ(StructureElementQueryMaxValue(s, &sourceValue), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryMaxValue(copy, &copyValue), RC_SUCCESS);
    EXPECT_NE(copyValue, sourceValue);
    for (const int32_t index : {0, 1}) {
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(s, index, &sourceValue), RC_SUCCESS);
        EXPECT_EQ(StructureElementQueryFixedValueByIndex(copy, index, &copyValue), RC_SUCCESS);
        EXPECT_NE(copyValue, sourceValue) << index;
    }
    Expression* sourceExpression = nullptr;
    Expression* copyExpression = nullptr;
    EXPECT_EQ(StructureElementQueryLengthExpression(s, &sourceExpression), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryLengthExpression(copy, &copyExpression), RC_SUCCESS);
    EXPECT_NE(copyExpression, nullptr);
    EXPECT_NE(copyExpression, sourceExpression);

    // Compared in both directions, because the comparison skips some properties that the first
    // element does not set and can answer differently when the two are swapped.
    EXPECT_EQ(StructureElementCompare(s, copy), 0);
    EXPECT_EQ(StructureElementCompare(copy, s), 0);

    // The copy outlives its source.
    const std::string copied = propertiesOf(copy);
    // The structure holds the source too, so it has to let go of it before the last handle is
    // dropped. Just then do the following answers prove that the copy needs nothing from it.
    ASSERT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    source.reset();
    parent.reset();
    EXPECT_EQ(propertiesOf(copy), copied);
}

// The child sets nothing itself, so its copy falls back to the defaults, such as white fill and no
// limits. The copy gets no parent either, so the inherited answers are lost and not hidden.
// Applying the parent before copying would keep them.
TEST(ElementInherit, CopyLeavesOutWhatTheSourceInherits)
{
    Lineage lineage;
    StructureElement* copy = nullptr;
    ASSERT_EQ(StructureElementCopy(&copy, lineage.child.get()), RC_SUCCESS);
    ElementPtr owned(copy);
    // Only the description is taken as answered; the kind's length is the source's own, which is not set.
    EXPECT_EQ(propertiesOf(copy), "repeat 1..1, must match false, limits <none>..<none>, fill 1,1,1, "
                                  "stroke 0,0,0, length 0B, description about, unused false, fixed []");
    TarnString* description = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(copy, &description), RC_SUCCESS);
    TarnString* sourceDescription = nullptr;
    EXPECT_EQ(StructureElementQueryDescription(lineage.grand.get(), &sourceDescription), RC_SUCCESS);
    EXPECT_NE(description, sourceDescription) << "a copy of the text";
}

TEST(ElementInherit, CopyOfAStructureElementHoldsADistinctStructure)
{
    // Watches the copied structure in each round. The copies are destroyed by hand, so their end
    // can be checked inside the loop.
    FreeWatch watch;
    GrammarPtr grammar = newGrammar();
    StructurePtr source = newStructure(grammar.get(), "s");
    ElementPtr a = newBinary("a", 2);
    ElementPtr b = newBinary("b", 4);
    append(source.get(), a.get());
    append(source.get(), b.get());

    // The structure's own element, and an element that only holds the structure.
    StructureElement* holder = nullptr;
    ASSERT_EQ(StructureElementCreate(&holder, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    ElementPtr ownedHolder(holder);
    ASSERT_EQ(StructureElementStructureSetStructure(holder, source.get()), RC_SUCCESS);
    // The second original holds the structure without being its own element. In both rounds the
    // copy has to become the own element of the copied structure, so that one handle is enough to
    // free it.
    for (StructureElement* original : {ownElementOf(source.get()), holder}) {
        StructureElement* copy = nullptr;
        ASSERT_EQ(StructureElementCopy(&copy, original), RC_SUCCESS);
        Structure* copied = structureOf(copy);
        ASSERT_NE(copied, nullptr);
        EXPECT_NE(copied, source.get());
        EXPECT_EQ(ownElementOf(copied), copy);
        EXPECT_EQ(namesIn(copied), Lines({"a", "b"}));
        EXPECT_NE(elementAt(copied, 0), a.get());
        EXPECT_EQ(lengthTextOf(elementAt(copied, 1)), "4B");
        // Has to come before the renaming below, which makes the two differ on purpose.
        EXPECT_EQ(StructureElementCompare(original, copy), 0);

        // Naming the element names its structure, too. The source keeping "s" shows that the name
        // belongs to the copied structure alone.
        EXPECT_EQ(StructureElementSetName(copy, text("t").get()), RC_SUCCESS);
        EXPECT_EQ(nameOf(copied), "t");
        EXPECT_EQ(nameOf(source.get()), "s");
        EXPECT_NE(StructureElementCompare(original, copy), 0);

        watch.watch(copied);
        EXPECT_EQ(StructureElementDestroy(copy), RC_SUCCESS);
        EXPECT_TRUE(watch.freed(copied)) << "the one handle frees the copied structure";
        EXPECT_EQ(namesIn(source.get()), Lines({"a", "b"}));
    }
}

TEST(ElementInherit, CopyFixedValuesAppendsNewValuesOfTheSourcesOwnList)
{
    ElementPtr sourceParent = newBinary("sp");
    addFixedValues(sourceParent.get(), {5});
    ElementPtr source = newBinary("s");
    addFixedValues(source.get(), {1, 2});
    // Has a parent with a value and no list of its own, so it answers 5 while there is nothing of
    // its own to copy.
    ElementPtr inheriting = newBinary("i");
    link(inheriting.get(), sourceParent.get());

    ElementPtr targetParent = newBinary("tp");
    addFixedValues(targetParent.get(), {8});
    Observed o;
    StructureElement* target = o.element.get();
    link(target, targetParent.get());
    o.events.take();

    // A source that inherits its list gives nothing, and nothing is announced.
    EXPECT_EQ(StructureElementCopyFixedValues(target, inheriting.get()), RC_SUCCESS);
    EXPECT_EQ(o.events.take(), Lines());
    EXPECT_EQ(fixedValuesOf(target), "8");
    EXPECT_TRUE(flag(StructureElementQueryFixedValuesInherited, target));

    // The target's list becomes its own (28), then each copy is added (26).
    EXPECT_EQ(StructureElementCopyFixedValues(target, source.get()), RC_SUCCESS);
    // Becoming own is one announcement, and each of the two added values is a further one, with
    // the full nesting each time. That makes three groups of six lines.
    Lines expected = announced(28, 40);
    for (int i = 0; i < 2; ++i) {
        const Lines added = announced(26, 40);
        expected.insert(expected.end(), added.begin(), added.end());
    }
    EXPECT_EQ(o.events.take(), expected);
    // The inherited 8 is not merged in. Once the list is the target's own, the parent's values no
    // longer apply.
    EXPECT_EQ(fixedValuesOf(target), "1,2") << "its own list, not the parent's";
    EXPECT_FALSE(flag(StructureElementQueryFixedValuesInherited, target));
    Value* sourceValue = nullptr;
    Value* targetValue = nullptr;
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(source.get(), 0, &sourceValue), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryFixedValueByIndex(target, 0, &targetValue), RC_SUCCESS);
    EXPECT_NE(targetValue, sourceValue);

    EXPECT_EQ(StructureElementCopyFixedValues(target, source.get()), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(target), "1,2,1,2") << "appended";

    // An own empty list hides the parent's in the copy as it does in the source.
    ElementPtr empty = newBinary("empty");
    link(empty.get(), sourceParent.get());
    ASSERT_EQ(StructureElementSetFixedValuesInherited(empty.get(), false), RC_SUCCESS);
    ElementPtr other = newBinary("other");
    link(other.get(), targetParent.get());
    // There are no values to add, but the list of the target still becomes own. It answers an
    // empty list afterwards instead of the 8 its parent offers.
    EXPECT_EQ(StructureElementCopyFixedValues(other.get(), empty.get()), RC_SUCCESS);
    EXPECT_EQ(fixedValuesOf(other.get()), "");
    EXPECT_FALSE(flag(StructureElementQueryFixedValuesInherited, other.get()));
}

// ---- Comparing ----

int signOf(int number)
{
    // Both comparisons give 0 or 1, so the difference is 1, 0 or -1. For -7 it is 0 - 1 = -1.
    // Nothing is negated, so the lowest int works as well.
    return (number > 0) - (number < 0);
}

TEST(ElementInherit, CompareFindsTheFirstDifference)
{
    using Setup = std::function<void(StructureElement * a, StructureElement * b)>;
    // EXACT compares the returned number itself and SIGN just its direction. SIGN is used where
    // texts or values are compared and the size of the result carries no meaning.
    enum Match { EXACT, SIGN };
    // Both directions are listed because the comparison is not always a mirror image. The setup
    // receives two fresh elements with the given names and kinds.
    struct Case {
        const char* what;
        Setup setup;
        int forward;  // a against b
        int backward; // b against a
        Match match;
        const char* nameA;
        const char* nameB;
        STRUCTURE_ELEMENT_TYPE kindA;
        STRUCTURE_ELEMENT_TYPE kindB;
    };
    using E = StructureElement*;
    // One above the range of an unsigned 32-bit number. Cut to 32 bits it would be 0 and equal to
    // the other side, so these rows fail if the counts are narrowed before they are compared.
    const int64_t big = int64_t(1) << 32;
    // Several properties count just when the first element sets them: a description against none
    // gives 1 forward and 0 backward. Texts order in reverse, so "a" against "b" is positive.
    // Counts of fixed values are subtracted, 1 - 3 = -2. Must match answers 1 in both directions
    // when both set it differently. Rows named "before" set two properties that point in opposite
    // directions, which shows the one looked at first.
    const Case cases[] = {
        {"nothing differs", [](E, E) {}, 0, 0, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"comments only",
         [](E a, E) { EXPECT_EQ(StructureElementSetComment(a, text("note").get()), RC_SUCCESS); }, 0, 0,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"disabled only", [](E a, E) { EXPECT_EQ(StructureElementSetDisabled(a, true), RC_SUCCESS); }, 0, 0,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"description against none", [](E a, E) { setDescription(a, "d"); }, 1, 0, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"description against none, then names", [](E a, E) { setDescription(a, "d"); }, 1, -1, SIGN, "x", "y",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"descriptions", [](E a, E b) { setDescription(a, "a"); setDescription(b, "b"); }, 1, -1, SIGN, "e",
         "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"description before name", [](E a, E b) { setDescription(a, "b"); setDescription(b, "a"); }, -1, 1,
         SIGN, "a", "b", ELEMENT_BINARY, ELEMENT_BINARY},
        {"names", [](E, E) {}, 1, -1, SIGN, "a", "b", ELEMENT_BINARY, ELEMENT_BINARY},
        {"name before colour", [](E a, E) { setFill(a, &kRed); }, 1, -1, SIGN, "a", "b", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"fill against none", [](E a, E) { setFill(a, &kRed); }, -1, 1, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"stroke against none", [](E a, E) { setStroke(a, &kRed); }, 1, -1, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"fill before stroke", [](E a, E b) { setFill(a, &kRed); setStroke(b, &kRed); }, -1, 1, EXACT, "e",
         "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"own white fill against none", [](E a, E) { setFill(a, &kWhite); }, 0, 0, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"kinds", [](E, E) {}, -7, 7, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_STRUCTURE},
        {"colour before kind", [](E a, E) { setFill(a, &kRed); }, -1, 1, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_STRUCTURE},
        {"binary length not set", [](E, E b) { setLength(b, 4, LENGTH_BYTE); }, 0, 1, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"binary lengths", [](E a, E b) { setLength(a, 4, LENGTH_BYTE); setLength(b, 8, LENGTH_BYTE); }, -1, 1,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"binary length units", [](E a, E b) { setLength(a, 4, LENGTH_BYTE); setLength(b, 4, LENGTH_BIT); },
         -1, 1, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"binary length texts",
         [](E a, E b) { setLength(a, 0, LENGTH_BYTE, "x + 1"); setLength(b, 0, LENGTH_BYTE, "y + 1"); }, 1,
         -1, SIGN, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"length before repeat counts",
         [](E a, E b) {
             // The lengths 4 and 8 call for -1 and the repeat minimums 9 and 1 would call for 1.
             // The expected -1 shows that the length decides and the counts are not reached.
             setLength(a, 4, LENGTH_BYTE); setLength(b, 8, LENGTH_BYTE);
             setRepeatMin(a, 9); setRepeatMin(b, 1);
         },
         -1, 1, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min", [](E a, E b) { setRepeatMin(a, 5); setRepeatMin(b, 3); }, 1, -1, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min set by one", [](E a, E) { setRepeatMin(a, 5); }, 1, 0, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"repeat min beyond 32 bits", [big](E a, E b) { setRepeatMin(a, big); setRepeatMin(b, 0); }, 1, -1,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min far apart", [](E a, E b) { setRepeatMin(a, INT64_MIN); setRepeatMin(b, 1); }, -1, 1,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min texts", [](E a, E b) { setRepeatMin(a, 0, "x + 1"); setRepeatMin(b, 0, "y + 1"); }, 1, -1,
         SIGN, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min text against value", [](E a, E b) { setRepeatMin(a, 0, "x"); setRepeatMin(b, 1); }, -1, 1,
         SIGN, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat max", [](E a, E b) { setRepeatMax(a, 5); setRepeatMax(b, 3); }, 1, -1, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat max beyond 32 bits", [big](E a, E b) { setRepeatMax(a, big); setRepeatMax(b, 0); }, 1, -1,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"repeat min before max",
         [](E a, E b) { setRepeatMin(a, 5); setRepeatMax(a, 1); setRepeatMin(b, 3); setRepeatMax(b, 9); }, 1,
         -1, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"must match set by one",
         [](E a, E) { EXPECT_EQ(StructureElementSetMustMatch(a, true), RC_SUCCESS); }, 1, 0, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"must match equal to the other's unset",
         [](E a, E) { EXPECT_EQ(StructureElementSetMustMatch(a, false), RC_SUCCESS); }, 0, 0, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"must match",
         [](E a, E b) {
             // Both sides set the flag, to different values. The result says that they differ and
             // gives no order, so it is 1 whichever element comes first.
             EXPECT_EQ(StructureElementSetMustMatch(a, true), RC_SUCCESS);
             EXPECT_EQ(StructureElementSetMustMatch(b, false), RC_SUCCESS);
         },
         1, 1, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"min value against none", [](E a, E) { setMinValue(a, 5); }, 1, 0, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"min values", [](E a, E b) { setMinValue(a, 5); setMinValue(b, 7); }, -1, 1, SIGN, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"max value against none", [](E a, E) { setMaxValue(a, 5); }, 1, 0, EXACT, "e", "e", ELEMENT_BINARY,
         ELEMENT_BINARY},
        {"max values", [](E a, E b) { setMaxValue(a, 5); setMaxValue(b, 7); }, -1, 1, SIGN, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"min before max",
         [](E a, E b) { setMinValue(a, 7); setMaxValue(a, 1); setMinValue(b, 5); setMaxValue(b, 9); }, 1, -1,
         SIGN, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"must match before limits",
         [](E a, E b) {
             // The minimums 1 and 9 would give a negative result forward. The expected 1 can just
             // come from the flag, so the flag is looked at before the limits.
             EXPECT_EQ(StructureElementSetMustMatch(a, true), RC_SUCCESS);
             EXPECT_EQ(StructureElementSetMustMatch(b, false), RC_SUCCESS);
             setMinValue(a, 1); setMinValue(b, 9);
         },
         1, 1, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"fixed value counts", [](E a, E b) { addFixedValues(a, {1, 2}); addFixedValues(b, {1}); }, 1, -1,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"fixed value counts far apart", [](E a, E b) { addFixedValues(a, {1}); addFixedValues(b, {1, 2, 3}); },
         -2, 2, EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"fixed values set by one", [](E a, E) { addFixedValues(a, {1, 2}); }, 2, 0, EXACT, "e", "e",
         ELEMENT_BINARY, ELEMENT_BINARY},
        {"fixed values", [](E a, E b) { addFixedValues(a, {1, 2}); addFixedValues(b, {1, 3}); }, -1, 1, SIGN,
         "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"equal fixed values", [](E a, E b) { addFixedValues(a, {1, 2}); addFixedValues(b, {1, 2}); }, 0, 0,
         EXACT, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
        {"limits before fixed values",
         [](E a, E b) { setMinValue(a, 7); setMinValue(b, 5); addFixedValues(a, {1}); addFixedValues(b, {2}); },
         1, -1, SIGN, "e", "e", ELEMENT_BINARY, ELEMENT_BINARY},
    };
    // Elements are created directly instead of through newBinary, because some rows need two
    // different kinds. Each one is given to an owner before the next creation, which may end the
    // test early.
    for (const Case& c : cases) {
        StructureElement* a = nullptr;
        StructureElement* b = nullptr;
        ASSERT_EQ(StructureElementCreate(&a, c.kindA, text(c.nameA).get(), false), RC_SUCCESS);
        ElementPtr ownedA(a);
        ASSERT_EQ(StructureElementCreate(&b, c.kindB, text(c.nameB).get(), false), RC_SUCCESS);
        ElementPtr ownedB(b);
        c.setup(a, b);
        const int forward = StructureElementCompare(a, b);
        const int backward = StructureElementCompare(b, a);
        // The result is reduced to its sign for SIGN rows alone. For the others the number has to
        // match, as with the 2 for two fixed values against none.
        EXPECT_EQ(c.match == SIGN ? signOf(forward) : forward, c.forward) << c.what;
        EXPECT_EQ(c.match == SIGN ? signOf(backward) : backward, c.backward) << c.what << ", backward";
    }
}

// Colours are compared as answered, inherited or default, and not as stored. A derived element
// that sets no colour therefore equals its parent.
TEST(ElementInherit, CompareTakesColoursAsTheElementsAnswerThem)
{
    ElementPtr parent = newBinary("e");
    setFill(parent.get(), &kRed);
    setStroke(parent.get(), &kBlue);
    setDescription(parent.get(), "about");
    StructureElement* derived = nullptr;
    ASSERT_EQ(StructureElementCreateDerived(&derived, parent.get()), RC_SUCCESS);
    ElementPtr owned(derived);
    EXPECT_EQ(StructureElementCompare(derived, parent.get()), 0);
    EXPECT_EQ(StructureElementCompare(parent.get(), derived), 0);

    // A plain element of that name and description answers white and black.
    ElementPtr plain = newBinary("e");
    setDescription(plain.get(), "about");
    EXPECT_EQ(StructureElementCompare(derived, plain.get()), -1);
    EXPECT_EQ(StructureElementCompare(plain.get(), derived), 1);
}

// A missing element on either side gives 0, the same as for equal elements. Callers who need to
// tell the two apart have to check for null first.
TEST(ElementInherit, CompareWithAMissingElementIsZero)
{
    ElementPtr element = newBinary("e");
    setDescription(element.get(), "d");
    EXPECT_EQ(StructureElementCompare(element.get(), nullptr), 0);
    EXPECT_EQ(StructureElementCompare(nullptr, element.get()), 0);
    EXPECT_EQ(StructureElementCompare(nullptr, nullptr), 0);
}

// ---- Nesting ----

// Structures s0 .. s(n-1), each holding the next one's own element.
std::vector<StructurePtr> nestedChain(Grammar* grammar, int n)
{
    // The vector keeps a handle to each structure, so callers can reach any level through its
    // index while they hold it.
    std::vector<StructurePtr> chain;
    for (int i = 0; i < n; ++i)
        chain.push_back(newStructure(grammar, ("s" + std::to_string(i)).c_str()));
    // Links from the innermost pair outwards, so each structure is complete below before it goes
    // into the next one. The number of links is one less than n: for 3 structures s2 goes into s1
    // and then s1 into s0.
    for (int i = n - 1; i > 0; --i)
        append(chain[i - 1].get(), ownElementOf(chain[i].get()));
    return chain;
}

// The deepest nesting that can be built (a chain of STRUCTURE_MAX_DEPTH links) derives, copies and compares;
// one more link is refused when the chain is built. Deeper recursion is stopped by the guard (see the
// structure that holds itself below).
TEST(ElementInherit, DeriveCopyAndCompareReachTheDeepestNesting)
{
    // The wording has to match the traced message. If the message changes and this text does not,
    // the checks for its absence pass without testing anything.
    const std::string tooDeep = "Structures nested deeper than 1000 levels";
    {
        // STRUCTURE_MAX_DEPTH + 1 structures make a chain with exactly the allowed number of
        // links. Appending one more structure to the innermost adds a link and is refused with the
        // range error.
        GrammarPtr grammar = newGrammar();
        const std::vector<StructurePtr> chain = nestedChain(grammar.get(), STRUCTURE_MAX_DEPTH + 1);
        StructurePtr extra = newStructure(grammar.get(), "extra");
        EXPECT_EQ(StructureAppendElement(chain.back().get(), ownElementOf(extra.get()), nullptr),
                  RC_OUT_OF_RANGE);
    }
    // Counts structures, not links, so the two rounds run one link below the limit and exactly at
    // it. An off-by-one in a depth check would show in the second round.
    for (const int depth : {int(STRUCTURE_MAX_DEPTH), int(STRUCTURE_MAX_DEPTH) + 1}) {
        bytes_test::TraceLines trace;
        GrammarPtr grammar = newGrammar();
        const std::vector<StructurePtr> chain = nestedChain(grammar.get(), depth);
        StructureElement* top = ownElementOf(chain[0].get());
        // Checked before the operations, so a message caused by building the chain is not blamed
        // on the copy. A chain that was refused would make the rest of the round pointless, hence
        // the stop.
        ASSERT_FALSE(trace.contains(tooDeep)) << depth << ": the chain itself is allowed";

        StructureElement* made = nullptr;
        // Succeeding is not enough. The trace is checked as well, so a copy that stopped at some
        // level and still returned success would be found by the message.
        EXPECT_EQ(StructureElementCopy(&made, top), RC_SUCCESS) << depth;
        EXPECT_NE(made, nullptr) << depth;
        ElementPtr copy(made);
        EXPECT_FALSE(trace.contains(tooDeep)) << depth;

        // Emptied before each operation, so a message found afterwards belongs to that operation.
        trace.clear();
        EXPECT_EQ(StructureElementCompare(top, top), 0) << depth;
        EXPECT_FALSE(trace.contains(tooDeep)) << depth;

        trace.clear();
        made = nullptr;
        EXPECT_EQ(StructureElementCreateDerived(&made, top), RC_SUCCESS) << depth;
        EXPECT_NE(made, nullptr) << depth;
        ElementPtr derived(made);
        EXPECT_FALSE(trace.contains(tooDeep)) << depth;
        // Deriving such a deep chain must not alter the original: the top structure still holds
        // its one element.
        EXPECT_EQ(namesIn(chain[0].get()), Lines({"s1"})) << depth;
    }
}

TEST(ElementInherit, DerivingAStructureThatHoldsItselfIsRefused)
{
    // Collects messages from the start, so the reason for the refusal can be checked together with
    // the result code.
    bytes_test::TraceLines trace;
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get(), "t");
    // An element of the structure standing for the structure itself, through its parent element: each
    // derived structure holds one more derived structure.
    ElementPtr self = newStructureElement();
    link(self.get(), ownElementOf(structure.get()));
    append(structure.get(), self.get());

    StructureElement* derived = nullptr;
    // The caller's pointer has to stay null, so there is no half-built structure to free. The
    // original still holds its one element afterwards.
    EXPECT_EQ(StructureElementCreateDerived(&derived, ownElementOf(structure.get())), RC_OUT_OF_RANGE);
    EXPECT_EQ(derived, nullptr);
    EXPECT_TRUE(trace.contains("Structure derives from itself through its elements"));
    EXPECT_EQ(countOf(structure.get()), 1);
    EXPECT_EQ(elementAt(structure.get(), 0), self.get());
}

// ---- Missing arguments ----

TEST(ElementInherit, MissingElementIsRefused)
{
    ElementPtr element = newBinary("e");
    StructureElement* out = nullptr;
    // Pairs the name of a call with its result. The name is printed on failure, since the
    // comparison itself shows just two codes.
    struct Case {
        const char* call;
        RC rc;
    };
    // The calls run while this table is being filled, not in the loop below. The checks after the
    // loop therefore see the state after the last of them. The limit setters are given null as the
    // value, so no reference is left without an owner when they refuse.
    const Case cases[] = {
        {"StructureElementCreateDerived", StructureElementCreateDerived(&out, nullptr)},
        {"StructureElementCopy", StructureElementCopy(&out, nullptr)},
        {"StructureElementCopyFixedValues target", StructureElementCopyFixedValues(nullptr, element.get())},
        {"StructureElementCopyFixedValues source", StructureElementCopyFixedValues(element.get(), nullptr)},
        {"StructureElementApplyParent", StructureElementApplyParent(nullptr)},
        {"StructureElementSetMustMatch", StructureElementSetMustMatch(nullptr, true)},
        {"StructureElementSetMinValue", StructureElementSetMinValue(nullptr, nullptr)},
        {"StructureElementSetMaxValue", StructureElementSetMaxValue(nullptr, nullptr)},
        {"StructureElementAddFixedValue", StructureElementAddFixedValue(nullptr, numberValue(1).get())},
        {"StructureElementSetFixedValuesInherited", StructureElementSetFixedValuesInherited(nullptr, true)},
        {"StructureElementSetRepeatMin", StructureElementSetRepeatMin(nullptr, 1, nullptr)},
        {"StructureElementSetRepeatMax", StructureElementSetRepeatMax(nullptr, 1, nullptr)},
        {"StructureElementSetFillColor", StructureElementSetFillColor(nullptr, &kRed)},
        {"StructureElementSetStrokeColor", StructureElementSetStrokeColor(nullptr, &kRed)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, RC_INVALID_PARAMETER) << c.call;
    // Neither creating call may touch its result when it refuses. The element that took part in
    // both fixed value copies has to be unchanged as well, so its list is still empty.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fixedValuesOf(element.get()), "");
}

} // namespace
