// String elements: their defaults, the type, length, encoding and delimiter with what each takes from the
// parent element, the announcements of the setters, which encoding names resolve where, copying, comparing
// and changing kinds, and how string properties stay with string elements.
#include "c/elementstring.h"

#include "c/element.h"
#include "c/elementkind.h"
#include "c/strfactory.h"
#include "c/structure.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;
using Lines = std::vector<std::string>;

// Serves as the release function in FactoryPtr. It gives up the caller's handle only: an element
// the factory was set on goes on using it, as the end of EncodingNamesResolveInTheNearestFactory
// shows.
inline RC destroyFactory(StringFactory* factory)
{
    return StringFactoryDestroy(factory);
}
using FactoryPtr = Owned<StringFactory, destroyFactory>;

// Makes a factory of its own, apart from the default one that interned() asks when it gets no
// factory. A failed creation is reported, but the test goes on with a null pointer.
FactoryPtr newFactory()
{
    StringFactory* factory = nullptr;
    EXPECT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS);
    return FactoryPtr(factory);
}

// With defaults false the element has no string property set, which the inheritance and comparison
// tests build on. The text made from the name is a temporary that lives until the create call has
// returned.
ElementPtr newString(const char* name, bool defaults = false)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, ELEMENT_STRING, text(name).get(), defaults), RC_SUCCESS);
    return ElementPtr(element);
}

// A child element deriving from the parent.
void link(StructureElement* child, StructureElement* parent)
{
    EXPECT_EQ(StructureElementSetParent(child, parent, false), RC_SUCCESS);
}

// The variable starts as STRING_LENGTH_PASCAL, so a getter that succeeded without writing its
// answer could not pass for "not set".
STRING_LENGTH_TYPE typeOf(StructureElement* element)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_PASCAL;
    EXPECT_EQ(StructureElementStringQueryType(element, &type), RC_SUCCESS);
    return type;
}

// Puts the three answers of the getter into one string: a length of 5 bytes reads "5B", and a
// length given as text reads "0B other + 1". The start value -99 would show up in that string if
// the getter wrote nothing.
std::string stringLengthOf(StructureElement* element)
{
    int64_t value = -99;
    TarnString* text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
    EXPECT_EQ(StructureElementStringQueryLength(element, &value, &text, &unit), RC_SUCCESS);
    return lengthText(value, unit, text);
}

// Returns the interned pointer itself. EXPECT_EQ on it compares addresses and so tells which
// factory the name belongs to, while EXPECT_STREQ compares only the characters.
StringEncoding encodingOf(StructureElement* element)
{
    StringEncoding encoding = nullptr;
    EXPECT_EQ(StructureElementStringQueryEncoding(element, &encoding), RC_SUCCESS);
    return encoding;
}

// The name a factory interns for the text (the default factory for none).
StringEncoding interned(const char* name, StringFactory* factory = nullptr)
{
    StringEncoding encoding = nullptr;
    EXPECT_EQ(StringFactoryQueryEncodingName(factory, &encoding, name), RC_SUCCESS);
    return encoding;
}

// Both outputs start with values that are no answer, a non-null pointer and 99, so a getter that
// wrote neither fails the check below. That check holds the rule that the pointer is null exactly
// when the count is 0. The bytes are read by count, not up to a terminating zero.
std::string delimiterOf(StructureElement* element)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>("x");
    uint32_t count = 99;
    EXPECT_EQ(StructureElementStringQueryDelimiter(element, &bytes, &count), RC_SUCCESS);
    EXPECT_EQ(bytes == nullptr, count == 0);
    return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), count) : "<none>";
}

// The count comes from strlen, so "\r\n" passes 2 bytes and "" passes 0, and a delimiter holding a
// zero byte cannot be set this way.
RC setDelimiter(StructureElement* element, const char* bytes)
{
    return StructureElementStringSetDelimiter(element, reinterpret_cast<const uint8_t*>(bytes),
                                              static_cast<uint32_t>(strlen(bytes)));
}

// Expects success, so it is of no use for a null element: the getter answers that with
// RC_INVALID_PARAMETER, and PropertiesStayWithStringElements calls it directly for this reason.
bool encodingInherited(StructureElement* element)
{
    bool inherited = false;
    EXPECT_EQ(StructureElementStringQueryEncodingIsInherited(element, &inherited), RC_SUCCESS);
    return inherited;
}

const char* const kIso = "ISO_8859-1:1987";

// ---- Defaults ----

TEST(StringElement, NewElementSetsNothingItsDefaultsMakeItFixedLength)
{
    ElementPtr plain = newString("plain");
    // The getter and the stored field differ here: the kind data already holds
    // STRING_LENGTH_FIXED, but as long as typeIsSet is false the getter answers "not set". Code
    // that reads the field directly must look at the flag too.
    EXPECT_EQ(typeOf(plain.get()), STRING_LENGTH_NOT_SET);
    EXPECT_EQ(StructureElementQueryKindData(plain.get())->string.type, STRING_LENGTH_FIXED);
    EXPECT_EQ(stringLengthOf(plain.get()), "0B");
    EXPECT_EQ(delimiterOf(plain.get()), "<none>");
    uint64_t bytesPerChar = 0;
    EXPECT_EQ(StructureElementStringQueryBytesPerChar(plain.get(), &bytesPerChar), RC_SUCCESS);
    EXPECT_EQ(bytesPerChar, 1u);
    // No encoding was set and there is no parent or structure to ask, so the getter falls back to
    // ISO 8859-1 instead of answering null.
    EXPECT_STREQ(encodingOf(plain.get()), interned(kIso));

    ElementPtr defaults = newString("defaults", true);
    // Now the getter answers the same value that the plain element only stored, because the flag
    // is set. The defaults add no length and no delimiter.
    EXPECT_EQ(typeOf(defaults.get()), STRING_LENGTH_FIXED);
    EXPECT_TRUE(StructureElementQueryKindData(defaults.get())->string.typeIsSet);
    EXPECT_EQ(stringLengthOf(defaults.get()), "0B");
    EXPECT_EQ(delimiterOf(defaults.get()), "<none>");
}

// The defaults go through the setters: the type is announced, and a length of "actual", which a fixed-length
// string cannot have, becomes "remaining".
TEST(StringElement, DefaultsAnnounceTheTypeAndTurnActualIntoRemaining)
{
    struct Case {
        int64_t length; // 0: none set
        const char* after;
        Lines events;
    };
    // 38 is the change of the type and 16 that of the length, "+" before it and "-" after it. In
    // the second row the length change starts only after the type change has ended: observers see
    // two complete changes one after the other, not one inside the other.
    const Case cases[] = {
        {0, "0B", {"E+38", "E-38"}},
        {STRING_LENGTH_ACTUAL, "-1B", {"E+38", "E-38", "E+16", "E-16"}},
        {5, "5B", {"E+38", "E-38"}},
    };
    for (const Case& c : cases) {
        ElementPtr element = newString("s");
        // A length of 0 skips the setter, so that row starts from an element whose length was
        // never touched.
        if (c.length != 0) {
            EXPECT_EQ(StructureElementStringSetLength(element.get(), c.length, nullptr), RC_SUCCESS);
        }
        // Observing starts after the length was set, otherwise the setter's own E+16 and E-16
        // would stand in front of the events expected from the defaults.
        Events events;
        events.observe(element.get());
        EXPECT_EQ(StructureElementSetDefaults(element.get()), RC_SUCCESS);
        EXPECT_EQ(events.take(), c.events) << c.length;
        EXPECT_EQ(stringLengthOf(element.get()), c.after) << c.length;
        EXPECT_EQ(typeOf(element.get()), STRING_LENGTH_FIXED);
    }
}

TEST(StringElement, OnlyFixedLengthTurnsActualIntoRemaining)
{
    for (const STRING_LENGTH_TYPE type : {STRING_LENGTH_FIXED, STRING_LENGTH_ZERO_TERMINATED,
                                          STRING_LENGTH_PASCAL, STRING_LENGTH_DELIMITER_TERMINATED}) {
        ElementPtr element = newString("s");
        EXPECT_EQ(StructureElementStringSetLength(element.get(), STRING_LENGTH_ACTUAL, nullptr), RC_SUCCESS);
        EXPECT_EQ(StructureElementStringSetType(element.get(), type), RC_SUCCESS);
        EXPECT_EQ(typeOf(element.get()), type);
        // "-2B" is how STRING_LENGTH_ACTUAL reads when it is kept, and "-1B" is "remaining". The
        // length was set before the type, so it is the type setter that replaces it.
        EXPECT_EQ(stringLengthOf(element.get()), type == STRING_LENGTH_FIXED ? "-1B" : "-2B") << type;
    }
    ElementPtr element = newString("s");
    // A number that the setter does not take as a type is refused before anything is stored: the
    // element still answers "not set" afterwards.
    EXPECT_EQ(StructureElementStringSetType(element.get(), static_cast<STRING_LENGTH_TYPE>(5)),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(typeOf(element.get()), STRING_LENGTH_NOT_SET);
}

// ---- Setters ----

TEST(StringElement, SettersAnnounceEveryCallThroughStructureAndGrammar)
{
    struct Case {
        const char* what;
        std::function<RC(StructureElement*)> call;
        uint32_t change;
    };
    const Case cases[] = {
        {"type", [](StructureElement* e) { return StructureElementStringSetType(e, STRING_LENGTH_PASCAL); },
         38},
        {"encoding", [](StructureElement* e) { return StructureElementStringSetEncoding(e, "UTF-8"); }, 11},
        {"delimiter", [](StructureElement* e) { return setDelimiter(e, ";"); }, 9},
        {"length", [](StructureElement* e) { return StructureElementStringSetLength(e, 3, nullptr); }, 16},
    };
    for (const Case& c : cases) {
        // Each case gets its own grammar, structure and element, so no setting and no observer of
        // one case reaches the next.
        GrammarPtr grammar = newGrammar();
        StructurePtr structure = newStructure(grammar.get());
        ElementPtr element = newString("e");
        append(structure.get(), element.get());
        Events events;
        events.observe(grammar.get());
        events.observe(structure.get());
        events.observe(element.get());
        const std::string e = std::to_string(c.change);
        // The order is the rule tested here: the announcements go from the outside in, grammar,
        // structure, element, and the ends come back in reverse. The structure and the grammar
        // report 40 whatever the property, and only the element names the change, for example E+38
        // for the type.
        const Lines notified = {grammarEvent(40, true), "S+40", "E+" + e, "E-" + e, "S-40",
                                grammarEvent(40, false)};
        // The same value again is announced again: the setters do not compare.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(c.call(element.get()), RC_SUCCESS) << c.what;
            EXPECT_EQ(events.take(), notified) << c.what << " round " << round;
        }
    }
}

TEST(StringElement, VetoedSetterStoresNothing)
{
    ElementPtr element = newString("e");
    Events events;
    events.observe(element.get());
    // The veto answers the announcement that comes before the change. A setter that stored its
    // value first and announced it afterwards would fail the checks below. The observer's code
    // comes back as the result of the setter.
    for (const char* veto : {"E+38", "E+11", "E+9"})
        events.veto(veto, RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureElementStringSetType(element.get(), STRING_LENGTH_PASCAL), RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureElementStringSetEncoding(element.get(), "UTF-8"), RC_INVALID_CONTEXT);
    EXPECT_EQ(setDelimiter(element.get(), ";"), RC_INVALID_CONTEXT);
    EXPECT_EQ(typeOf(element.get()), STRING_LENGTH_NOT_SET);
    EXPECT_STREQ(encodingOf(element.get()), interned(kIso));
    EXPECT_EQ(delimiterOf(element.get()), "<none>");
    // Nor does a vetoed encoding leave a factory behind.
    EXPECT_EQ(StructureElementQueryKindData(element.get())->string.factory, nullptr);
}

// String properties belong to string elements: another kind refuses the setters and answers the getters as
// no element does, and a parent chain ends at an element of another kind.
TEST(StringElement, PropertiesStayWithStringElements)
{
    // The arguments are ones a string element takes, so a refusal can only come from the kind of
    // the element or from the null pointer.
    const std::function<RC(StructureElement*)> setters[] = {
        [](StructureElement* e) { return StructureElementStringSetType(e, STRING_LENGTH_PASCAL); },
        [](StructureElement* e) { return StructureElementStringSetEncoding(e, "UTF-8"); },
        [](StructureElement* e) { return setDelimiter(e, ";"); },
        [](StructureElement* e) { return StructureElementStringSetLength(e, 3, nullptr); },
        [](StructureElement* e) { return StructureElementStringSetStringFactory(e, nullptr); },
    };
    ElementPtr binary = newBinary("b", 4);
    for (const auto& set : setters) {
        // The two refusals have different codes: an element of the wrong kind is
        // RC_INVALID_CONTEXT, no element at all is RC_INVALID_PARAMETER.
        EXPECT_EQ(set(binary.get()), RC_INVALID_CONTEXT);
        EXPECT_EQ(set(nullptr), RC_INVALID_PARAMETER);
    }
    // The length setter was among those called, with 3. The binary element must still have the 4
    // bytes it was made with.
    EXPECT_EQ(lengthTextOf(binary.get()), "4B");

    // The cast gives both entries of the list the same type; a bare nullptr beside a
    // StructureElement pointer would not let the compiler deduce one.
    for (StructureElement* element : {binary.get(), static_cast<StructureElement*>(nullptr)}) {
        EXPECT_EQ(typeOf(element), STRING_LENGTH_NOT_SET);
        EXPECT_EQ(stringLengthOf(element), "0B");
        EXPECT_EQ(delimiterOf(element), "<none>");
        EXPECT_STREQ(encodingOf(element), interned(kIso));
        // For the binary element the variable starts true, so the getter has to write false
        // itself. For no element the call is refused and need not write anything, so the variable
        // starts false.
        bool inherited = element == nullptr ? false : true;
        EXPECT_EQ(StructureElementStringQueryEncodingIsInherited(element, &inherited),
                  element == nullptr ? RC_INVALID_PARAMETER : RC_SUCCESS);
        EXPECT_FALSE(inherited) << "another kind takes no encoding";
        uint64_t bytesPerChar = 0;
        EXPECT_EQ(StructureElementStringQueryBytesPerChar(element, &bytesPerChar), RC_SUCCESS);
        EXPECT_EQ(bytesPerChar, 1u);
    }

    // A string element below a binary one takes nothing from it, although the common length getter does.
    ElementPtr child = newString("c");
    link(child.get(), binary.get());
    EXPECT_EQ(stringLengthOf(child.get()), "0B");
    EXPECT_EQ(lengthTextOf(child.get()), "4B");

    // Nor from a string element above the binary one.
    ElementPtr top = newString("t");
    EXPECT_EQ(StructureElementStringSetType(top.get(), STRING_LENGTH_PASCAL), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(top.get(), "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(top.get(), ";"), RC_SUCCESS);
    // The chain is now c, b, t. The string getters asked for c stop at b, so nothing set on t
    // comes through.
    link(binary.get(), top.get());
    EXPECT_EQ(typeOf(child.get()), STRING_LENGTH_NOT_SET);
    EXPECT_EQ(delimiterOf(child.get()), "<none>");
    EXPECT_STREQ(encodingOf(child.get()), interned(kIso));
}

// ---- Inheritance ----

TEST(StringElement, UnsetPropertiesComeFromTheParentString)
{
    ElementPtr grand = newString("g");
    ElementPtr parent = newString("p");
    ElementPtr child = newString("c");
    link(parent.get(), grand.get());
    link(child.get(), parent.get());
    // Everything is set on the topmost element, so the getters have to go two steps up from the
    // child, past a parent that sets nothing.
    EXPECT_EQ(StructureElementStringSetType(grand.get(), STRING_LENGTH_DELIMITER_TERMINATED), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetLength(grand.get(), 7, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(grand.get(), "UTF-16"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(grand.get(), "|"), RC_SUCCESS);
    EXPECT_EQ(typeOf(child.get()), STRING_LENGTH_DELIMITER_TERMINATED);
    EXPECT_EQ(stringLengthOf(child.get()), "7B");
    EXPECT_STREQ(encodingOf(child.get()), "UTF-16");
    EXPECT_EQ(delimiterOf(child.get()), "|");
    EXPECT_TRUE(encodingInherited(child.get()));

    // The nearest one that sets a property wins; an empty delimiter and type 0 are not settings.
    EXPECT_EQ(StructureElementStringSetType(parent.get(), STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(parent.get(), "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(parent.get(), ""), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetType(child.get(), STRING_LENGTH_NOT_SET), RC_SUCCESS);
    EXPECT_EQ(typeOf(child.get()), STRING_LENGTH_ZERO_TERMINATED);
    EXPECT_STREQ(encodingOf(child.get()), "UTF-8");
    // The parent's delimiter has a count of 0, so the search goes past it to the "|" two levels
    // up, while type and encoding already stop at the parent.
    EXPECT_EQ(delimiterOf(child.get()), "|");

    // Its own settings, and no encoding name takes the parent's again.
    EXPECT_EQ(StructureElementStringSetEncoding(child.get(), "UTF-16"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(child.get(), "\r\n"), RC_SUCCESS);
    EXPECT_STREQ(encodingOf(child.get()), "UTF-16");
    EXPECT_FALSE(encodingInherited(child.get()));
    EXPECT_EQ(delimiterOf(child.get()), "\r\n");
    // A null name takes the child's own setting away. What shows then is the parent's UTF-8, not
    // the UTF-16 of the topmost element, because the search starts anew from the nearest one.
    EXPECT_EQ(StructureElementStringSetEncoding(child.get(), nullptr), RC_SUCCESS);
    EXPECT_STREQ(encodingOf(child.get()), "UTF-8");
}

// Without an own or inherited encoding the enclosing structure's default applies, and without a structure
// ISO 8859-1.
TEST(StringElement, EncodingFallsBackToTheStructureThenIso)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr parent = newString("p");
    ElementPtr element = newString("e");
    link(element.get(), parent.get());

    EXPECT_STREQ(encodingOf(element.get()), kIso);
    // The parent element is linked but sets no encoding either, and the fixed fallback to ISO
    // 8859-1 does not count as inherited.
    EXPECT_FALSE(encodingInherited(element.get()));

    append(structure.get(), element.get());
    EXPECT_STREQ(encodingOf(element.get()), kIso);
    // The name is the same as before, but it now comes from the structure, and that does count as
    // inherited. The name alone cannot tell the two cases apart.
    EXPECT_TRUE(encodingInherited(element.get()));
    EXPECT_EQ(StructureSetDefaultEncoding(structure.get(), "UTF-16"), RC_SUCCESS);
    // The structure's default is looked up when the getter is called. An element appended earlier
    // follows a later change of it.
    EXPECT_STREQ(encodingOf(element.get()), "UTF-16");

    EXPECT_EQ(StructureElementStringSetEncoding(parent.get(), "UTF-8"), RC_SUCCESS);
    // The parent element goes before the structure: its UTF-8 hides the structure's UTF-16,
    // although the parent itself is in no structure.
    EXPECT_STREQ(encodingOf(element.get()), "UTF-8");
    EXPECT_TRUE(encodingInherited(element.get()));
}

// Names resolve in the element's own factory, else in its grammar's, else in the default one; the element
// keeps the factory its encoding belongs to.
TEST(StringElement, EncodingNamesResolveInTheNearestFactory)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    StringFactory* grammarFactory = nullptr;
    // This must stop the test on failure: with a null grammarFactory, interned() would ask the
    // default factory and the checks below would compare against the wrong one.
    ASSERT_EQ(GrammarQueryStringFactory(grammar.get(), &grammarFactory), RC_SUCCESS);

    ElementPtr loose = newString("loose");
    EXPECT_EQ(StructureElementStringSetEncoding(loose.get(), "UTF-8"), RC_SUCCESS);
    // The text would be "UTF-8" in whichever factory interned it, so only the address shows that
    // an element outside a grammar used the default one.
    EXPECT_EQ(encodingOf(loose.get()), interned("UTF-8"));

    ElementPtr listed = newString("listed");
    append(structure.get(), listed.get());
    EXPECT_EQ(StructureElementStringSetEncoding(listed.get(), "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(encodingOf(listed.get()), interned("UTF-8", grammarFactory));
    // Setting the encoding also stored the grammar's factory in the element. The interned name
    // belongs to that factory, so the element needs it even when the grammar is gone.
    EXPECT_EQ(StructureElementQueryKindData(listed.get())->string.factory, grammarFactory);

    FactoryPtr own = newFactory();
    ElementPtr owning = newString("owning");
    append(structure.get(), owning.get());
    EXPECT_EQ(StructureElementStringSetStringFactory(owning.get(), own.get()), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(owning.get(), "UTF-8"), RC_SUCCESS);
    // The element is listed in the structure too, so the grammar's factory was within reach; the
    // one set on the element goes first.
    EXPECT_EQ(encodingOf(owning.get()), interned("UTF-8", own.get()));

    // A new factory takes the encoding over before the old one goes; none hands it to the default factory.
    FactoryPtr other = newFactory();
    EXPECT_EQ(StructureElementStringSetStringFactory(owning.get(), other.get()), RC_SUCCESS);
    EXPECT_EQ(encodingOf(owning.get()), interned("UTF-8", other.get()));
    EXPECT_EQ(StructureElementStringSetStringFactory(owning.get(), nullptr), RC_SUCCESS);
    // Null means the default factory here, not the grammar's, although the element is still listed
    // in a structure of that grammar.
    EXPECT_EQ(encodingOf(owning.get()), interned("UTF-8"));

    // A factory the caller lets go of stays with the element, with the encoding it interned.
    StringFactory* kept = nullptr;
    // A plain pointer is used because the handle is given up by hand below; a FactoryPtr would
    // give it up a second time at the end of the test.
    ASSERT_EQ(StringFactoryCreate(&kept, nullptr, 0), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetStringFactory(owning.get(), kept), RC_SUCCESS);
    EXPECT_EQ(StringFactoryDestroy(kept), RC_SUCCESS);
    // Interning a name that is new to the factory needs the factory itself to be alive, not just a
    // name it handed out earlier.
    EXPECT_EQ(StructureElementStringSetEncoding(owning.get(), "UTF-16"), RC_SUCCESS);
    EXPECT_STREQ(encodingOf(owning.get()), "UTF-16");
}

// ---- Copy, compare, kinds ----

TEST(StringElement, CopyKeepsEverySettingAndOutlivesTheSource)
{
    GrammarPtr grammar = newGrammar();
    StructurePtr structure = newStructure(grammar.get());
    ElementPtr source = newString("s");
    append(structure.get(), source.get());
    EXPECT_EQ(StructureElementStringSetType(source.get(), STRING_LENGTH_DELIMITER_TERMINATED), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(source.get(), "UTF-16"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(source.get(), "\n;"), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetLength(source.get(), 0, text("other + 1").get()), RC_SUCCESS);

    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCopy(&made, source.get()), RC_SUCCESS);
    ElementPtr copy(made);
    // Compared both ways because a comparison looks only at what its first element sets: a setting
    // that one of the two lacks would go unnoticed in one direction.
    EXPECT_EQ(StructureElementCompare(copy.get(), source.get()), 0);
    EXPECT_EQ(StructureElementCompare(source.get(), copy.get()), 0);
    const StringKindData& copied = StructureElementQueryKindData(copy.get())->string;
    EXPECT_TRUE(copied.typeIsSet);
    EXPECT_TRUE(copied.encodingIsSet);
    EXPECT_TRUE(copied.delimiterIsSet);
    // The delimiter bytes are duplicated, not shared, so either element can free its own without
    // touching the other's.
    EXPECT_NE(copied.delimiter, StructureElementQueryKindData(source.get())->string.delimiter);

    // The source, its structure and its grammar go; the copy keeps its own delimiter and the factory its
    // encoding belongs to.
    EXPECT_EQ(StructureDeleteElementAtIndex(structure.get(), 0), RC_SUCCESS);
    source.reset();
    structure.reset();
    grammar.reset();
    EXPECT_EQ(typeOf(copy.get()), STRING_LENGTH_DELIMITER_TERMINATED);
    EXPECT_STREQ(encodingOf(copy.get()), "UTF-16");
    EXPECT_EQ(delimiterOf(copy.get()), "\n;");
    EXPECT_EQ(stringLengthOf(copy.get()), "0B other + 1");
}

TEST(StringElement, CompareLooksAtWhatTheFirstSets)
{
    struct Case {
        const char* what;
        // The second element's parent is passed along so that a case can give b a value it only
        // inherits.
        std::function<void(StructureElement* a, StructureElement* b, StructureElement* bParent)> setUp;
        int expected;
    };
    const auto type = [](StructureElement* e, STRING_LENGTH_TYPE t) {
        EXPECT_EQ(StructureElementStringSetType(e, t), RC_SUCCESS);
    };
    const auto encoding = [](StructureElement* e, const char* name) {
        EXPECT_EQ(StructureElementStringSetEncoding(e, name), RC_SUCCESS);
    };
    const auto length = [](StructureElement* e, int64_t value) {
        EXPECT_EQ(StructureElementStringSetLength(e, value, nullptr), RC_SUCCESS);
    };
    const auto delimiter = [](StructureElement* e, const char* bytes) {
        EXPECT_EQ(setDelimiter(e, bytes), RC_SUCCESS);
    };
    const Case cases[] = {
        {"nothing set", [](StructureElement*, StructureElement*, StructureElement*) {}, 0},
        {"only b sets",
         [&](StructureElement*, StructureElement* b, StructureElement*) { type(b, STRING_LENGTH_PASCAL); },
         0},
        {"type smaller",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             type(a, STRING_LENGTH_FIXED);
             type(b, STRING_LENGTH_PASCAL);
         },
         -1},
        {"type against b's inherited one",
         [&](StructureElement* a, StructureElement*, StructureElement* p) {
             // The type of a is its own, but the one it is held against is read from b with
             // inheritance: b sets none and answers its parent's, so the two are equal. In the
             // next case the parent sets none either, and the result is 1.
             type(a, STRING_LENGTH_PASCAL);
             type(p, STRING_LENGTH_PASCAL);
         },
         0},
        {"type against b's unset one",
         [&](StructureElement* a, StructureElement*, StructureElement*) { type(a, STRING_LENGTH_PASCAL); },
         1},
        {"length greater",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             length(a, 9);
             length(b, 4);
         },
         1},
        {"encoding against none",
         [&](StructureElement* a, StructureElement*, StructureElement*) { encoding(a, "UTF-8"); }, 1},
        {"encoding names",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             // The names are compared as text, not by number: at the fifth character "1" comes
             // before "8", so "UTF-16" is the smaller one.
             encoding(a, "UTF-16");
             encoding(b, "UTF-8");
         },
         -1},
        {"same encoding of other factories",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             // This handle ends when the set-up returns, before the comparison runs; a keeps the
             // factory. The two names then lie at different addresses, and the result 0 shows that
             // their text is compared.
             FactoryPtr factory = newFactory();
             EXPECT_EQ(StructureElementStringSetStringFactory(a, factory.get()), RC_SUCCESS);
             encoding(a, "UTF-8");
             encoding(b, "UTF-8");
         },
         0},
        {"delimiters of a delimited string",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             // Both types are set, and equal, because the type decides whether the delimiters are
             // compared at all.
             type(a, STRING_LENGTH_DELIMITER_TERMINATED);
             type(b, STRING_LENGTH_DELIMITER_TERMINATED);
             delimiter(a, "a");
             delimiter(b, "b");
         },
         -1},
        {"delimiters over the shorter count",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             type(a, STRING_LENGTH_DELIMITER_TERMINATED);
             type(b, STRING_LENGTH_DELIMITER_TERMINATED);
             // Only the first 2 bytes are compared, the smaller of the counts 2 and 3. A delimiter
             // that is the beginning of the other therefore counts as equal to it.
             delimiter(a, "ab");
             delimiter(b, "abc");
         },
         0},
        {"delimiters of a fixed-length string",
         [&](StructureElement* a, StructureElement* b, StructureElement*) {
             type(a, STRING_LENGTH_FIXED);
             type(b, STRING_LENGTH_FIXED);
             // These are the same delimiters that gave -1 for a delimited string. With a fixed
             // length they have no say.
             delimiter(a, "a");
             delimiter(b, "b");
         },
         0},
    };
    for (const Case& c : cases) {
        ElementPtr a = newString("s");
        ElementPtr b = newString("s");
        ElementPtr bParent = newString("p");
        link(b.get(), bParent.get());
        c.setUp(a.get(), b.get(), bParent.get());
        const int result = StructureElementCompare(a.get(), b.get());
        // The result is reduced to its sign, so the cases state an order and do not depend on how
        // large the returned number is.
        EXPECT_EQ(result < 0 ? -1 : result > 0 ? 1 : 0, c.expected) << c.what;
    }
}

TEST(StringElement, ChangingKindsStartsEmpty)
{
    ElementPtr element = newBinary("e", 4);
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_STRING), RC_SUCCESS);
    EXPECT_EQ(typeOf(element.get()), STRING_LENGTH_NOT_SET);
    // The 4 bytes of the binary element are not carried over into the string.
    EXPECT_EQ(stringLengthOf(element.get()), "0B");
    // Encoding and delimiter are filled in so that the change back has something to let go of: the
    // delimiter bytes and the factory the encoding belongs to.
    EXPECT_EQ(StructureElementStringSetEncoding(element.get(), "UTF-8"), RC_SUCCESS);
    EXPECT_EQ(setDelimiter(element.get(), ";"), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetType(element.get(), STRING_LENGTH_ZERO_TERMINATED), RC_SUCCESS);

    // And back: the string's data goes, what it held with it.
    EXPECT_EQ(StructureElementSetType(element.get(), ELEMENT_BINARY), RC_SUCCESS);
    // The binary data starts anew as well: the length is 0, not the 4 it had before it became a
    // string.
    EXPECT_EQ(lengthTextOf(element.get()), "0B");
    EXPECT_EQ(typeOf(element.get()), STRING_LENGTH_NOT_SET);
    EXPECT_EQ(delimiterOf(element.get()), "<none>");
}

} // namespace
