// A grammar's effective properties as text, one property a line, indented by nesting, for comparing two
// grammars: the grammar writer's round trip compares the dump of a grammar read from a file with the dump of
// the same grammar written and read back. Shared by the tests and the fuzz targets, so it uses nothing but
// the engine's public headers and the standard library.
//
// What a dump leaves out, because a write by name makes it anew: ids (references are printed as paths of
// names, "Outer/Inner" for a structure, "Outer/Inner.Field" for an element, "#<index>" after a step whose
// name a sibling shares) and the grammar's file name. A getter that fails prints "<rc N>" where its value
// would stand; the dump goes on.
#ifndef PLENWOOD_TESTS_GRAMMAR_DUMP_H
#define PLENWOOD_TESTS_GRAMMAR_DUMP_H

#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"
#include "c/value.h"
#include "c/xmlutil.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace grammar_dump {

// Both dumps of a comparison need the same setting, because it removes whole lines and rewrites
// some values. The default prints everything the dumper asks for.
struct DumpOptions {
    // Leave out what a grammar file cannot carry, so that a grammar read from any input dumps the same after
    // a write and a re-read: the byte alignment of numbers, min/max/fixed values of offset elements, grammar-
    // reference and script elements (each reduced to one line with its kind and name), the name of a script
    // without one (a file names it "unnamed"), and the exponent
    // display of numbers (dumped as decimal).
    bool portableOnly = false;
};

namespace detail {

// Stands without quotes, so a failed text getter cannot be mistaken for a text that happens to
// hold the same characters, which would print inside quotes.
inline std::string rcText(RC rc)
{
    return "<rc " + std::to_string(rc) + ">";
}

// Control characters, quotes and backslashes escaped, so that every property stays on its line.
inline void appendEscaped(std::string& out, const char* bytes, size_t length)
{
    // Runs by length and not to a terminator, so a zero byte inside a text shows as \x00 instead
    // of cutting the line short.
    for (size_t i = 0; i < length; i++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test against 0x20 below would escape them. With it, UTF-8 sequences such as C3 A9 pass
        // through unchanged.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Escaping the backslash itself keeps the output unambiguous: a line feed prints as \n,
        // while a backslash followed by the letter n prints as \\n.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // The longest result is a backslash, an x, two digits and the terminator, 5 bytes in
            // all. Byte 0x01 becomes \x01.
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The text without quotes; an absent text is empty.
inline std::string plain(const TarnString* string)
{
    // Serves names that become steps of a path, where quotes would be in the way. The result is
    // escaped already, so it can go to header() or line() as it is.
    if (string == nullptr)
        return std::string();
    const char* bytes = nullptr;
    uint32_t length = 0;
    const RC rc = StringQueryUTF8Bytes(string, &bytes, &length);
    // The code takes the place of the name, so the element or structure still gets a path and its
    // siblings keep their positions.
    if (rc != RC_SUCCESS)
        return rcText(rc);
    std::string out;
    // A successful query may still hand out no bytes; that counts as an empty text.
    if (bytes != nullptr)
        appendEscaped(out, bytes, length);
    return out;
}

// The text in quotes. Absent and empty print alike: the model treats them alike, and a writer may leave an
// empty text out.
inline std::string quoted(const TarnString* string)
{
    if (string == nullptr)
        return "\"\"";
    const char* bytes = nullptr;
    uint32_t length = 0;
    const RC rc = StringQueryUTF8Bytes(string, &bytes, &length);
    if (rc != RC_SUCCESS)
        return rcText(rc);
    std::string out = "\"";
    if (bytes != nullptr)
        appendEscaped(out, bytes, length);
    out += '"';
    return out;
}

// Unlike the overload for TarnString, this one tells absent from empty: a null pointer prints none
// without quotes, an empty string prints a pair of quotes. The text must end in a zero byte, as
// strlen measures it.
inline std::string quoted(const char* text)
{
    if (text == nullptr)
        return "none";
    std::string out = "\"";
    appendEscaped(out, text, strlen(text));
    out += '"';
    return out;
}

inline std::string yesNo(bool value)
{
    return value ? "yes" : "no";
}

// Keeps two different unnamed values different in the dump, where a fixed word would make them
// compare equal. A negative enum value arrives here converted to unsigned, so -1 would print as
// ?18446744073709551615.
inline std::string unknown(uint64_t value)
{
    return "?" + std::to_string(value);
}

// Two digits a byte and no separators: the bytes 0D 0A print as 0D0A. A null pointer and a count
// of zero both give none, so the two are not told apart.
inline std::string hexBytes(const uint8_t* bytes, uint64_t count)
{
    if (bytes == nullptr || count == 0)
        return "none";
    std::string out;
    for (uint64_t i = 0; i < count; i++) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X", bytes[i]);
        out += hex;
    }
    return out;
}

// "RRGGBB": each channel times 255 truncated, modulo 256; "none" without a colour.
inline std::string colourText(const RGBCOLOR* colour)
{
    if (colour == nullptr)
        return "none";
    std::string out;
    // Three traced channels: 0.5 gives 127.5, truncated to 127, printed 7F; 2.0 gives 510, less
    // 256 is 254, printed FE; -0.1 gives -25.5, truncated to -25, plus 256 is 231, printed E7.
    for (const float channel : {colour->red, colour->green, colour->blue}) {
        const double scaled = static_cast<double>(channel) * 255.0;
        // An infinity or a NaN has no remainder to convert, and turning such a double into an
        // integer is undefined. Two dashes hold the channel's place, so the text keeps its six
        // characters.
        if (!isfinite(scaled)) {
            out += "--";
            continue;
        }
        // The remainder of the truncated double equals int modulo 256 wherever int holds it, and is defined
        // everywhere else.
        double byte = fmod(trunc(scaled), 256.0);
        // fmod keeps the sign of its first argument, so a negative channel leaves a remainder
        // between -255 and 0 that has to be moved up into the byte range before the cast to
        // unsigned.
        if (byte < 0)
            byte += 256.0;
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned>(byte) & 0xFFu);
        out += hex;
    }
    return out;
}

inline std::string unitText(LENGTH_UNIT unit)
{
    // A number that matches no enumerator falls out of the switch and prints through unknown().
    // The other switches of this kind below work the same way.
    switch (unit) {
    case LENGTH_BYTE:
        return "bytes";
    case LENGTH_BIT:
        return "bits";
    case LENGTH_UNSPECIFIED:
        return "unspecified";
    }
    return unknown(unit);
}

// "value unit "text"".
inline std::string lengthText(int64_t value, const TarnString* text, LENGTH_UNIT unit)
{
    // A length of 4 bytes without an expression text prints as 4 bytes "". The number and the text
    // are both kept, since either may differ between two grammars.
    return std::to_string(value) + " " + unitText(unit) + " " + quoted(text);
}

// "value "text"".
inline std::string countText(int64_t value, const TarnString* text)
{
    return std::to_string(value) + " " + quoted(text);
}

// The words files use, where there is one.
inline std::string endianText(ENDIAN_TYPE endianness)
{
    // Answered before XmlEndianName is asked, so the undefined state gets a word of its own and
    // does not depend on what that function returns for it.
    if (endianness == ENDIAN_UNDEFINED)
        return "undefined";
    const char* name = XmlEndianName(endianness);
    return name != nullptr ? name : unknown(endianness);
}

inline std::string signedText(SIGNED_TYPE signedType)
{
    switch (signedType) {
    case SIGNED_TYPE_NOT_SET:
        return "not set";
    case SIGNED_TYPE_NO:
        return "no";
    case SIGNED_TYPE_YES:
        return "yes";
    }
    return unknown(signedType);
}

inline std::string orderText(ORDER_TYPE order)
{
    switch (order) {
    case ORDER_FIXED:
        return "fixed";
    case ORDER_VARIABLE:
        return "variable";
    }
    return unknown(order);
}

inline std::string displayText(NUMBER_DISPLAY_TYPE display)
{
    // Taken out first for the same reason as the undefined endianness above; a display without a
    // file word prints as its number.
    if (display == NUMBER_DISPLAY_NOT_SET)
        return "not set";
    const char* name = XmlDisplayName(display);
    return name != nullptr ? name : unknown(display);
}

inline std::string numberTypeText(NUMBER_TYPE type)
{
    switch (type) {
    case NUMBER_TYPE_NOT_SET:
        return "not set";
    case NUMBER_INTEGER:
        return "integer";
    case NUMBER_FLOAT:
        return "float";
    }
    return unknown(type);
}

// The reader keeps "no" as 1, a number the model does not name.
inline std::string byteAlignmentText(BYTE_ALIGNMENT alignment)
{
    // The switch runs over the plain number because 1 has no enumerator that could serve as its
    // label.
    switch (static_cast<uint32_t>(alignment)) {
    case BYTE_ALIGNMENT_NOT_SET:
        return "not set";
    case 1:
        return "no";
    case BYTE_ALIGNMENT_LEFT:
        return "left";
    case BYTE_ALIGNMENT_RIGHT:
        return "right";
    }
    return unknown(alignment);
}

inline std::string stringTypeText(STRING_LENGTH_TYPE type)
{
    switch (type) {
    case STRING_LENGTH_NOT_SET:
        return "not set";
    case STRING_LENGTH_FIXED:
        return "fixed-length";
    case STRING_LENGTH_ZERO_TERMINATED:
        return "zero-terminated";
    case STRING_LENGTH_PASCAL:
        return "pascal";
    case STRING_LENGTH_DELIMITER_TERMINATED:
        return "delimiter-terminated";
    }
    return unknown(type);
}

inline std::string valueTypeText(VALUE_TYPE type)
{
    switch (type) {
    case VALUE_NONE:
        return "none";
    case VALUE_BINARY:
        return "binary";
    case VALUE_BOOLEAN:
        return "boolean";
    case VALUE_NUMBER_UNSIGNED:
        return "unsigned";
    case VALUE_NUMBER_SIGNED:
        return "signed";
    case VALUE_NUMBER_FLOAT:
        return "float";
    case VALUE_STRING:
        return "string";
    }
    return unknown(static_cast<uint32_t>(type));
}

inline std::string scriptTypeText(SCRIPT_TYPE type)
{
    // The name is tested before use because a std::string must not be built from a null pointer; a
    // type without a name prints as its number.
    const char* name = ScriptTypeName(type);
    return name != nullptr ? name : unknown(type);
}

inline std::string elementKindText(STRUCTURE_ELEMENT_TYPE kind)
{
    // The name function is asked only for kinds inside this range. A new element kind past
    // ELEMENT_STRUCTURE_REF would print as a number until the upper bound here is moved.
    return kind >= ELEMENT_BINARY && kind <= ELEMENT_STRUCTURE_REF ? StructureElementTypeName(kind, false)
                                                                   : unknown(kind);
}

// Every step's name, with "#<index>" where another sibling bears the same name.
inline std::vector<std::string> stepsOf(const std::vector<std::string>& names)
{
    // Counting takes a pass of its own, because the first of two equal names can get its index
    // only once the second has been seen.
    std::unordered_map<std::string, int> uses;
    for (const std::string& name : names)
        uses[name]++;
    std::vector<std::string> steps;
    // The index is the position among all siblings, not a count of the equal ones: A, B, A becomes
    // A#0, B, A#2. Two siblings without names become #0 and #1, while a lone one stays empty. The
    // result has one step for each name, in the same order, and the callers index it in step with
    // their own lists.
    for (size_t i = 0; i < names.size(); i++)
        steps.push_back(uses[names[i]] > 1 ? names[i] + "#" + std::to_string(i) : names[i]);
    return steps;
}

// Works in two passes. The first walks the tree, gives each structure and element it meets a path
// and queues what to print in items_; the second prints the grammar's own properties and then the
// queue. Items and path maps hold bare pointers, so the grammar has to stay alive and unchanged
// during run(). Nothing is reset between runs, so one object serves for one run.
class Dumper {
public:
    Dumper(Grammar* grammar, const DumpOptions& options) : grammar_(grammar), options_(options) {}

    std::string run()
    {
        // A null grammar still gives a text, so two missing grammars compare equal and a missing
        // one differs from any real one.
        if (grammar_ == nullptr)
            return "grammar: none\n";
        // Without them the dump goes on: no root means no root to tell apart, no factory the default one.
        const RC rootRc = GrammarQueryRootNode(grammar_, &root_);
        // valueText() hands this factory to StringCreate, so whatever a failed query may have left
        // in it is dropped here.
        if (GrammarQueryStringFactory(grammar_, &factory_) != RC_SUCCESS)
            factory_ = nullptr;
        // Paths first, so that references to what comes later print as paths too.
        collectTopLevel();
        header(0, "grammar");
        // Printed after the header so that the failure stands among the grammar's properties; a
        // successful query leaves no line.
        if (rootRc != RC_SUCCESS)
            line(1, "root", rcText(rootRc));
        dumpGrammar();
        // The queue is in print order already: parents come before their elements, and a nested
        // structure comes right after the element that holds it.
        for (const Item& item : items_)
            dumpItem(item);
        return out_;
    }

private:
    // ITEM_STRUCTURE_AGAIN stands for a further meeting with a structure that was queued in full
    // before; ITEM_NOTE carries a finished line, such as a failure found during the walk.
    enum ItemKind { ITEM_STRUCTURE, ITEM_STRUCTURE_AGAIN, ITEM_ELEMENT, ITEM_NOTE };
    // The kind decides which pointer is set: structure for the two structure kinds, element for an
    // element, neither for a note.
    struct Item {
        ItemKind kind;
        // Counted in levels, not in spaces; header() and line() turn a level into two spaces.
        int indent;
        Structure* structure;
        StructureElement* element;
        std::string text; // the path; the line of a note
    };

    // ---- The tree and its paths ----

    std::string structureName(Structure* structure)
    {
        // The name goes through plain(), because it ends up inside a path or before "(outside)",
        // not as a quoted value.
        TarnString* name = nullptr;
        const RC rc = StructureQueryName(structure, &name);
        return rc != RC_SUCCESS ? rcText(rc) : plain(name);
    }

    std::string elementName(StructureElement* element)
    {
        TarnString* name = nullptr;
        const RC rc = StructureElementQueryName(element, &name);
        return rc != RC_SUCCESS ? rcText(rc) : plain(name);
    }

    // Queued rather than written to out_ at once: the walk runs before the grammar's header is
    // printed, so a direct line would land at the very top instead of where the missing item
    // belongs.
    void note(int indent, const std::string& text)
    {
        items_.push_back({ITEM_NOTE, indent, nullptr, nullptr, text});
    }

    // Takes three steps that have to stay in this order: fetch all the structures, form their
    // steps from the full list of names, then walk them. The steps cannot be formed while
    // fetching, because whether a name needs an index depends on siblings still to come.
    void collectTopLevel()
    {
        int32_t count = 0;
        const RC rc = GrammarQueryNodeCount(grammar_, &count);
        if (rc != RC_SUCCESS) {
            note(0, "structures: " + rcText(rc));
            return;
        }
        // The three lists run in parallel, one entry for each index, failures included. That keeps
        // the i of a step, of a structure and of its code the same.
        std::vector<Structure*> structures;
        std::vector<RC> codes;
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; i++) {
            Structure* structure = nullptr;
            const RC queried = GrammarQueryNodeByIndex(grammar_, i, &structure);
            structures.push_back(structure);
            codes.push_back(queried);
            // A structure that could not be fetched takes part with its code or an empty text as
            // its name. Leaving it out would shift the positions of those after it.
            names.push_back(queried != RC_SUCCESS  ? rcText(queried)
                            : structure != nullptr ? structureName(structure)
                                                   : std::string());
        }
        const std::vector<std::string> steps = stepsOf(names);
        for (int32_t i = 0; i < count; i++) {
            // The failure takes one line in the place of the structure, and the walk goes on with
            // the next one.
            if (codes[i] != RC_SUCCESS || structures[i] == nullptr) {
                note(0, "structure " + std::to_string(i) + ": " +
                            (codes[i] != RC_SUCCESS ? rcText(codes[i]) : std::string("none")));
                continue;
            }
            // The top-level structures' own elements are the root's: their paths start at the root's "".
            StructureElement* own = nullptr;
            // Element i of the root is taken as the one that holds top-level structure i, so with
            // a step Header it gets the path ".Header". Only the map learns of it and no item is
            // queued. Should the query fail, nothing but this path is lost, and a reference to the
            // element prints as its name with "(outside)".
            if (root_ != nullptr && StructureQueryElementByIndex(root_, i, &own) == RC_SUCCESS &&
                own != nullptr)
                elementPaths_.emplace(own, "." + steps[i]);
            collectStructure(structures[i], steps[i], 0);
        }
    }

    // The structure, its elements in order and the structures of its structure elements, depth first. A
    // structure met again is not walked again, which also ends a structure that holds itself.
    void collectStructure(Structure* structure, const std::string& path, int level)
    {
        // Two levels for each step down: one for the elements of a structure, one more for a
        // structure inside an element. At level 1 the structure stands at indent 2, which is 4
        // spaces, and its elements at indent 3, which is 6.
        const int indent = 2 * level;
        // One call both tests and registers. The path has to be in the map before the elements are
        // walked, or a structure that holds itself would be entered again and again. The first
        // path met stays the one that references print.
        if (!structurePaths_.emplace(structure, path).second) {
            items_.push_back({ITEM_STRUCTURE_AGAIN, indent, structure, nullptr, path});
            return;
        }
        items_.push_back({ITEM_STRUCTURE, indent, structure, nullptr, path});
        // Bounds the recursion. The test comes after the structure was registered and queued, so
        // its own properties still print and just its elements give way to the note. Those
        // elements have no path, so a reference to one of them prints as "(outside)".
        if (level >= STRUCTURE_MAX_DEPTH) {
            note(indent + 1,
                 "elements: <nested deeper than " + std::to_string(STRUCTURE_MAX_DEPTH) + " levels>");
            return;
        }
        int32_t count = 0;
        const RC rc = StructureQueryElementCount(structure, &count);
        if (rc != RC_SUCCESS) {
            note(indent + 1, "elements: " + rcText(rc));
            return;
        }
        // Parallel lists by index, built in full before the steps are formed, as for the top
        // level.
        std::vector<StructureElement*> elements;
        std::vector<RC> codes;
        std::vector<std::string> names;
        for (int32_t i = 0; i < count; i++) {
            StructureElement* element = nullptr;
            const RC queried = StructureQueryElementByIndex(structure, i, &element);
            elements.push_back(element);
            codes.push_back(queried);
            names.push_back(queried != RC_SUCCESS ? rcText(queried)
                            : element != nullptr  ? elementName(element)
                                                  : std::string());
        }
        const std::vector<std::string> steps = stepsOf(names);
        for (int32_t i = 0; i < count; i++) {
            // A code is looked at before the pointer, since the pointer means nothing after a
            // failed query.
            if (codes[i] != RC_SUCCESS || elements[i] == nullptr) {
                note(indent + 1, "element " + std::to_string(i) + ": " +
                                     (codes[i] != RC_SUCCESS ? rcText(codes[i]) : std::string("none")));
                continue;
            }
            StructureElement* element = elements[i];
            // A dot joins an element to the structure that holds it, while a slash, below, joins
            // nested structures: Outer/Inner.Field is the element Field in the structure reached
            // through Inner.
            const std::string elementPath = path + "." + steps[i];
            // An element that is already in the map keeps its first path, as emplace does not
            // overwrite.
            elementPaths_.emplace(element, elementPath);
            // Queued before the recursion below, so that the element's lines come out ahead of
            // those of the structure it holds.
            items_.push_back({ITEM_ELEMENT, indent + 1, nullptr, element, elementPath});
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            Structure* nested = nullptr;
            // Only an element that holds its structure is followed. A structure reference is
            // printed as a path later and not entered, so the walk keeps to the tree of nested
            // structures. A failure in this chain is passed over here, because dumpElement() and
            // dumpKind() ask the same getters again and print the code.
            if (StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE &&
                StructureElementStructureQueryStructure(element, &nested) == RC_SUCCESS && nested != nullptr)
                collectStructure(nested, path + "/" + steps[i], level + 1);
        }
    }

    std::string structurePath(Structure* structure)
    {
        // This test has to come first: when there is no root, root_ is null as well, and a null
        // structure would otherwise print as "(root)".
        if (structure == nullptr)
            return "none";
        // The root is answered here because the walk starts at its children and does not register
        // the root itself.
        if (structure == root_)
            return "(root)";
        const auto found = structurePaths_.find(structure);
        // Reached for a structure the walk did not meet. Its bare name is weaker than a path but
        // still comparable between two grammars, which an address would not be.
        return found != structurePaths_.end() ? found->second : structureName(structure) + " (outside)";
    }

    std::string elementPath(StructureElement* element)
    {
        if (element == nullptr)
            return "none";
        // Complete from the first printed line on, as the walk ends before printing starts. An
        // element that comes later in the grammar is therefore found like an earlier one.
        const auto found = elementPaths_.find(element);
        return found != elementPaths_.end() ? found->second : elementName(element) + " (outside)";
    }

    // ---- Lines ----

    void header(int indent, const std::string& text)
    {
        // The text goes out as it is, so it must be free of line breaks. Names that reach this
        // point were escaped by plain() or quoted().
        out_.append(2 * static_cast<size_t>(indent), ' ');
        out_ += text;
        out_ += '\n';
    }

    // Label and value are not escaped here either; the helpers that form the values see to it.
    void line(int indent, const char* label, const std::string& value)
    {
        out_.append(2 * static_cast<size_t>(indent), ' ');
        out_ += label;
        out_ += ": ";
        out_ += value;
        out_ += '\n';
    }

    // One getter's value: `query(&value)`, then `format(value)`, or the getter's code.
    template <typename T, typename Query, typename Format>
    void property(int indent, const char* label, Query query, Format format)
    {
        // T occurs in no parameter that could fix it, so each caller names it. The braces set the
        // value to zero or null first, so a getter that succeeds without writing prints a steady
        // result instead of an indeterminate one.
        T value{};
        const RC rc = query(&value);
        // The formatter runs on success alone and so needs no handling of failed queries, though
        // it does have to cope with a null pointer.
        line(indent, label, rc != RC_SUCCESS ? rcText(rc) : format(value));
    }

    // A text getter: `query(&text)`.
    template <typename Query> void text(int indent, const char* label, Query query)
    {
        // A null text needs no test here, because quoted() prints it as an empty one.
        property<TarnString*>(indent, label, query, [](TarnString* value) { return quoted(value); });
    }

    // An expression getter: `query(&expression)`, printed as the expression's text.
    template <typename Query> void expression(int indent, const char* label, Query query)
    {
        Expression* held = nullptr;
        const RC rc = query(&held);
        // No expression and an expression with an empty text give the same line, in keeping with
        // how quoted() treats texts.
        if (rc != RC_SUCCESS || held == nullptr) {
            line(indent, label, rc != RC_SUCCESS ? rcText(rc) : "\"\"");
            return;
        }
        // The expression was found, but its text can still fail; property() then prints that
        // second code under the same label.
        text(indent, label, [&](TarnString** value) { return ExpressionQueryText(held, value); });
    }

    // type "text" name "name" description "description"
    // A fixed value is matched by its bits: in the portable dump a signed and an unsigned integer of the same
    // bits are the same, as a file types them by the element's sign.
    std::string valueText(const Value* value, bool byBits = false)
    {
        // Puts everything on one line, so a difference in type, content, name or description shows
        // as one changed line. Each part that fails prints its own code, and the parts after it
        // are still asked for.
        if (value == nullptr)
            return "none";
        VALUE_TYPE type = VALUE_NONE;
        RC rc = ValueQueryType(value, &type);
        if (rc != RC_SUCCESS)
            return rcText(rc);
        std::string out = valueTypeText(type);
        uint64_t bits = 0;
        // The unsigned getter stands last in the chain, so it is called only in a portable dump
        // and for an integer type. If it fails, the branch below prints the value with its type as
        // usual.
        if (byBits && options_.portableOnly &&
            (type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED) &&
            ValueQueryNumberUnsigned(value, &bits) == RC_SUCCESS) {
            char text[32];
            // The word "integer" replaces the type already in out, so a value whose bits read as
            // 0xFF prints integer 0xFF whether it is signed or unsigned. The longest text takes 27
            // bytes with its terminator: 10 before the digits, up to 16 digits and 1 for the end.
            snprintf(text, sizeof text, "integer 0x%llX", static_cast<unsigned long long>(bits));
            out = text;
        } else if (type != VALUE_NONE) {
            // The representation is a string made here, so it has to be destroyed here. That
            // happens once quoted() has copied its bytes, and only where StringCreate succeeded.
            TarnString* representation = nullptr;
            rc = StringCreate(&representation, factory_);
            if (rc == RC_SUCCESS) {
                // Decimal whatever display the element asks for, so a change of display shows on
                // the display line and does not also alter the line of each value.
                rc = ValueQueryStringRepresentation(value, representation, NUMBER_DISPLAY_DECIMAL);
                out += " " + (rc != RC_SUCCESS ? rcText(rc) : quoted(representation));
                StringDestroy(representation);
            } else {
                out += " " + rcText(rc);
            }
        }
        TarnString* name = nullptr;
        // The same rc serves each query in turn, so it has to be turned into text before the next
        // call overwrites it.
        rc = ValueQueryName(value, &name);
        out += " name " + (rc != RC_SUCCESS ? rcText(rc) : quoted(name));
        TarnString* description = nullptr;
        rc = ValueQueryDescription(value, &description);
        out += " description " + (rc != RC_SUCCESS ? rcText(rc) : quoted(description));
        return out;
    }

    // A value getter: `query(&value)`.
    template <typename Query> void value(int indent, const char* label, Query query, bool byBits = false)
    {
        // byBits is set for fixed values and left off for min and max values. In a portable dump,
        // a min value that changes from signed to unsigned therefore still shows as a difference.
        property<Value*>(indent, label, query, [&](Value* held) { return valueText(held, byBits); });
    }

    // A script getter: `query(&script)`, the script's properties on the lines below.
    template <typename Query> void script(int indent, const char* label, Query query)
    {
        Script* held = nullptr;
        const RC rc = query(&held);
        // A missing script takes one line. A script that is there opens a block, with its
        // properties one level deeper.
        if (rc != RC_SUCCESS || held == nullptr) {
            line(indent, label, rc != RC_SUCCESS ? rcText(rc) : "none");
            return;
        }
        header(indent, std::string(label) + ":");
        TarnString* name = nullptr;
        const RC nameRc = ScriptQueryName(held, &name);
        // Applies to a name that is null, not to one that is empty, which prints as a pair of
        // quotes. If the name query failed, text() below asks again and prints the code.
        if (options_.portableOnly && nameRc == RC_SUCCESS && name == nullptr)
            line(indent + 1, "name", "\"unnamed\""); // the name a file gives a script without one
        else
            text(indent + 1, "name", [&](TarnString** value) { return ScriptQueryName(held, value); });
        property<SCRIPT_TYPE>(
            indent + 1, "type", [&](SCRIPT_TYPE* type) { return ScriptQueryType(held, type); },
            scriptTypeText);
        // The language name is wrapped in a std::string so that both arms of the choice in
        // property() agree with the text of a code.
        property<SCRIPT_LANGUAGE>(
            indent + 1, "language",
            [&](SCRIPT_LANGUAGE* language) { return ScriptQueryLanguage(held, language); },
            [](SCRIPT_LANGUAGE language) { return std::string(ScriptLanguageName(language)); });
        text(indent + 1, "source", [&](TarnString** value) { return ScriptQuerySource(held, value); });
        text(indent + 1, "description",
             [&](TarnString** value) { return ScriptQueryDescription(held, value); });
    }

    // ---- The grammar ----

    void dumpGrammar()
    {
        // The order of the lines is part of the format: both dumps come from this same sequence,
        // so a property moved or added here changes both sides alike.
        text(1, "name", [&](TarnString** value) { return GrammarQueryName(grammar_, value); });
        // Printed as a path, which works because the walk has filled the map by the time this
        // runs.
        property<Structure*>(
            1, "start", [&](Structure** start) { return GrammarQueryStartNode(grammar_, start); },
            [&](Structure* start) { return structurePath(start); });
        text(1, "author", [&](TarnString** value) { return GrammarQueryAuthor(grammar_, value); });
        text(1, "email", [&](TarnString** value) { return GrammarQueryEmail(grammar_, value); });
        text(1, "file extension",
             [&](TarnString** value) { return GrammarQueryFileExtension(grammar_, value); });
        text(1, "uti", [&](TarnString** value) { return GrammarQueryUTI(grammar_, value); });
        property<bool>(
            1, "complete", [&](bool* complete) { return GrammarQueryComplete(grammar_, complete); }, yesNo);
        text(1, "description", [&](TarnString** value) { return GrammarQueryDescription(grammar_, value); });
        // The scripts print in the order in which the query delivers them, so two grammars with
        // the same scripts in another order give different dumps.
        GrowArray<Script*> scripts;
        const RC rc = GrammarQueryAllScripts(grammar_, &scripts);
        line(1, "scripts", rc != RC_SUCCESS ? rcText(rc) : std::to_string(scripts.count));
        // The scripts are already at hand, while script() expects a getter, so the lambda hands
        // out entry i and reports success. A null entry prints as none.
        if (rc == RC_SUCCESS)
            for (uint32_t i = 0; i < scripts.count; i++)
                script(2, "script", [&](Script** held) {
                    *held = scripts.data[i];
                    return RC_SUCCESS;
                });
    }

    // Turns one queued entry into lines. Items do not depend on one another here, since the walk
    // settled their order, depth and paths.
    void dumpItem(const Item& item)
    {
        switch (item.kind) {
        case ITEM_STRUCTURE:
            dumpStructure(item.structure, item.text, item.indent);
            break;
        case ITEM_STRUCTURE_AGAIN:
            // One line in place of a second full dump: a structure first met under Outer/First and
            // held again by Second prints as structure Outer/Second (as Outer/First). A change in
            // which elements share a structure thus shows up.
            header(item.indent, "structure " + item.text + " (as " + structurePath(item.structure) + ")");
            break;
        case ITEM_ELEMENT:
            dumpElement(item.element, item.text, item.indent);
            break;
        case ITEM_NOTE:
            header(item.indent, item.text);
            break;
        }
    }

    // ---- Structures ----

    void dumpStructure(Structure* structure, const std::string& path, int indent)
    {
        // The path is not enough to tell the structure's name, since a nested one is called after
        // its element and a step may carry an index; the name follows as a property of its own.
        header(indent, "structure " + path);
        const int in = indent + 1;
        text(in, "name", [&](TarnString** value) { return StructureQueryName(structure, value); });
        text(in, "comment", [&](TarnString** value) { return StructureQueryComment(structure, value); });
        text(in, "description",
             [&](TarnString** value) { return StructureQueryDescription(structure, value); });
        property<bool>(
            in, "disabled", [&](bool* flag) { return StructureQueryDisabled(structure, flag); }, yesNo);
        property<bool>(
            in, "floating", [&](bool* flag) { return StructureQueryFloating(structure, flag); }, yesNo);
        property<bool>(
            in, "debug", [&](bool* flag) { return StructureQueryDebug(structure, flag); }, yesNo);
        {
            // Several results come from one call, which property() cannot take, so the length has
            // a block of its own. The local lengthText hides the function of that name, hence the
            // detail:: in front of the call.
            int64_t length = 0;
            TarnString* lengthText = nullptr;
            LENGTH_UNIT unit = LENGTH_BYTE;
            const RC rc = StructureQueryLength(structure, &length, &lengthText, nullptr, &unit);
            line(in, "length", rc != RC_SUCCESS ? rcText(rc) : detail::lengthText(length, lengthText, unit));
        }
        property<uint32_t>(
            in, "length offset",
            [&](uint32_t* offset) { return StructureQueryLengthOffset(structure, offset); },
            [](uint32_t offset) { return std::to_string(offset); });
        property<uint64_t>(
            in, "alignment",
            [&](uint64_t* alignment) { return StructureQueryAlignment(structure, alignment); },
            [](uint64_t alignment) { return std::to_string(alignment); });
        // The two repeat bounds go through repeat() because each is a number together with a text,
        // either of which may change alone.
        repeat(in, "repeat min", [&](int64_t* count, TarnString** repeatText) {
            return StructureQueryRepeatMin(structure, count, repeatText, nullptr);
        });
        repeat(in, "repeat max", [&](int64_t* count, TarnString** repeatText) {
            return StructureQueryRepeatMax(structure, count, repeatText, nullptr);
        });
        // Names the element by its path, so two grammars agree here even though the pointers
        // differ.
        property<StructureElement*>(
            in, "repeat count element",
            [&](StructureElement** element) { return StructureQueryRepeatCountElement(structure, element); },
            [&](StructureElement* element) { return elementPath(element); });
        property<ORDER_TYPE>(
            in, "order", [&](ORDER_TYPE* order) { return StructureQueryOrder(structure, order); }, orderText);
        text(in, "value expression",
             [&](TarnString** value) { return StructureQueryValueExpression(structure, value); });
        property<StringEncoding>(
            in, "encoding",
            [&](StringEncoding* encoding) { return StructureQueryDefaultEncoding(structure, encoding); },
            [](StringEncoding encoding) { return quoted(encoding); });
        property<ENDIAN_TYPE>(
            in, "endianness",
            [&](ENDIAN_TYPE* endianness) { return StructureQueryDefaultEndianness(structure, endianness); },
            endianText);
        property<SIGNED_TYPE>(
            in, "signed",
            [&](SIGNED_TYPE* signedType) { return StructureQueryDefaultSigned(structure, signedType); },
            signedText);
        property<const RGBCOLOR*>(
            in, "stroke colour",
            [&](const RGBCOLOR** colour) { return StructureQueryStrokeColor(structure, colour); },
            colourText);
        property<const RGBCOLOR*>(
            in, "fill colour",
            [&](const RGBCOLOR** colour) { return StructureQueryFillColor(structure, colour); }, colourText);
        // A structure directly below the root prints "(root)" when its parent is the root node.
        property<Structure*>(
            in, "parent", [&](Structure** parent) { return StructureQueryParent(structure, parent); },
            [&](Structure* parent) { return structurePath(parent); });
        property<Structure*>(
            in, "building block",
            [&](Structure** block) { return StructureQueryBuildingBlock(structure, block); },
            [&](Structure* block) { return structurePath(block); });
        int32_t floating = 0;
        const RC rc = StructureQueryFloatingStructureCount(structure, &floating);
        line(in, "floating structures", rc != RC_SUCCESS ? rcText(rc) : std::to_string(floating));
        // A failed count ends the loop before its first pass. The structures print as paths and
        // are not walked from here, so one that no element holds shows its name with "(outside)".
        for (int32_t i = 0; rc == RC_SUCCESS && i < floating; i++)
            property<Structure*>(
                in + 1, "floating",
                [&](Structure** held) { return StructureQueryFloatingStructureByIndex(structure, i, held); },
                [&](Structure* held) { return structurePath(held); });
    }

    // Shared by structures and elements, whose getters differ but deliver the same pair. A count
    // of 1 without a text prints as 1 "".
    template <typename Query> void repeat(int indent, const char* label, Query query)
    {
        int64_t count = 0;
        TarnString* repeatText = nullptr;
        const RC rc = query(&count, &repeatText);
        line(indent, label, rc != RC_SUCCESS ? rcText(rc) : countText(count, repeatText));
    }

    // ---- Elements ----

    void dumpElement(StructureElement* element, const std::string& path, int indent)
    {
        // Asked before anything is printed, because the kind decides whether the element shrinks
        // to one line, which values are left out and which getters of its own follow.
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        const RC kindRc = StructureElementQueryType(element, &kind);
        // Returns before the common properties, so the scripts, colours and repeat bounds of such
        // an element are missing from a portable dump too. A failed kind query does not count as a
        // match and leads to the full form.
        if (options_.portableOnly && kindRc == RC_SUCCESS &&
            (kind == ELEMENT_GRAMMAR_REF || kind == ELEMENT_SCRIPT)) {
            TarnString* name = nullptr;
            const RC rc = StructureElementQueryName(element, &name);
            header(indent, "element " + path + ": " + elementKindText(kind) + " " +
                               (rc != RC_SUCCESS ? rcText(rc) : quoted(name)));
            return;
        }
        header(indent, "element " + path);
        const int in = indent + 1;
        // What a file cannot give an offset.
        const bool offsetValues = !(options_.portableOnly && kindRc == RC_SUCCESS && kind == ELEMENT_OFFSET);
        text(in, "name", [&](TarnString** value) { return StructureElementQueryName(element, value); });
        line(in, "kind", kindRc != RC_SUCCESS ? rcText(kindRc) : elementKindText(kind));
        text(in, "comment", [&](TarnString** value) { return StructureElementQueryComment(element, value); });
        text(in, "description",
             [&](TarnString** value) { return StructureElementQueryDescription(element, value); });
        property<bool>(
            in, "disabled", [&](bool* flag) { return StructureElementQueryDisabled(element, flag); }, yesNo);
        property<bool>(
            in, "unused", [&](bool* flag) { return StructureElementQueryUnused(element, flag); }, yesNo);
        property<bool>(
            in, "must match", [&](bool* flag) { return StructureElementQueryMustMatch(element, flag); },
            yesNo);
        // The flag is false for just one case, an offset in a portable dump; other kinds print
        // their min and max values in both dumps. Leaving the lines out, rather than printing
        // none, keeps the two sides of a comparison alike.
        if (offsetValues) {
            value(in, "min value",
                  [&](Value** held) { return StructureElementQueryMinValue(element, held); });
            value(in, "max value",
                  [&](Value** held) { return StructureElementQueryMaxValue(element, held); });
        }
        repeat(in, "repeat min", [&](int64_t* count, TarnString** repeatText) {
            return StructureElementQueryRepeatMin(element, count, repeatText, nullptr);
        });
        repeat(in, "repeat max", [&](int64_t* count, TarnString** repeatText) {
            return StructureElementQueryRepeatMax(element, count, repeatText, nullptr);
        });
        property<const RGBCOLOR*>(
            in, "stroke colour",
            [&](const RGBCOLOR** colour) { return StructureElementQueryStrokeColor(element, colour); },
            colourText);
        property<const RGBCOLOR*>(
            in, "fill colour",
            [&](const RGBCOLOR** colour) { return StructureElementQueryFillColor(element, colour); },
            colourText);
        if (offsetValues) {
            int32_t count = 0;
            const RC rc = StructureElementQueryFixedValueCount(element, &count);
            line(in, "fixed values", rc != RC_SUCCESS ? rcText(rc) : std::to_string(count));
            // Values are listed by index, so their order counts in a comparison. The true at the
            // end asks valueText() to go by the bits in a portable dump.
            for (int32_t i = 0; rc == RC_SUCCESS && i < count; i++) {
                value(
                    in + 1, "value",
                    [&](Value** held) { return StructureElementQueryFixedValueByIndex(element, i, held); },
                    true);
            }
        }
        // This is the script attached to the element in general. A custom or script element has a
        // further one of its own, which dumpKind() prints under another label.
        script(in, "script", [&](Script** held) { return StructureElementQueryScript(element, held); });
        property<StructureElement*>(
            in, "parent",
            [&](StructureElement** parent) { return StructureElementQueryParent(element, parent); },
            [&](StructureElement* parent) { return elementPath(parent); });
        // Without a known kind there is no telling which of the specific getters fit, so they are
        // left alone. The kind line above already shows the code.
        if (kindRc == RC_SUCCESS)
            dumpKind(element, kind, in);
    }

    // For binary, custom and number elements, which share one length getter. Offsets and strings
    // have getters of their own and print their lengths in their own functions.
    void elementLength(StructureElement* element, int indent)
    {
        int64_t length = 0;
        TarnString* lengthText = nullptr;
        LENGTH_UNIT unit = LENGTH_BYTE;
        const RC rc = StructureElementQueryLengthData(element, &length, &lengthText, &unit);
        line(indent, "length", rc != RC_SUCCESS ? rcText(rc) : detail::lengthText(length, lengthText, unit));
    }

    // Each kind reaches only the getters made for it. A kind without a case here prints its common
    // properties and nothing more.
    void dumpKind(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind, int in)
    {
        switch (kind) {
        case ELEMENT_BINARY:
            elementLength(element, in);
            break;
        case ELEMENT_CUSTOM: {
            script(in, "custom script",
                   [&](Script** held) { return StructureElementCustomQueryScript(element, held); });
            elementLength(element, in);
            break;
        }
        // Reached in a full dump only, since dumpElement() returns early for this kind in a
        // portable one. The same goes for ELEMENT_SCRIPT below.
        case ELEMENT_GRAMMAR_REF: {
            text(in, "file name",
                 [&](TarnString** value) { return StructureElementGrammarRefQueryFileName(element, value); });
            text(in, "uti",
                 [&](TarnString** value) { return StructureElementGrammarRefQueryUTI(element, value); });
            text(in, "file extension", [&](TarnString** value) {
                return StructureElementGrammarRefQueryFileExtension(element, value);
            });
            break;
        }
        case ELEMENT_NUMBER:
            dumpNumber(element, in);
            break;
        case ELEMENT_OFFSET:
            dumpOffset(element, in);
            break;
        case ELEMENT_SCRIPT: {
            script(in, "element script",
                   [&](Script** held) { return StructureElementScriptQueryScript(element, held); });
            break;
        }
        case ELEMENT_STRING:
            dumpString(element, in);
            break;
        case ELEMENT_STRUCTURE:
            // Just the path: the structure's own lines follow as the next item in the queue. For a
            // structure that was met before, this is the path of the first meeting.
            property<Structure*>(
                in, "structure",
                [&](Structure** structure) {
                    return StructureElementStructureQueryStructure(element, structure);
                },
                [&](Structure* structure) { return structurePath(structure); });
            break;
        // The resolved structure and the stored name are two properties. Printing both shows a
        // reference that kept its name but no longer leads to a structure, as the first line then
        // says none.
        case ELEMENT_STRUCTURE_REF: {
            property<Structure*>(
                in, "structure",
                [&](Structure** structure) {
                    return StructureElementStructRefQueryStructure(element, structure);
                },
                [&](Structure* structure) { return structurePath(structure); });
            text(in, "structure name", [&](TarnString** value) {
                return StructureElementStructRefQueryStructureName(element, value);
            });
            break;
        }
        case ELEMENT_NONE:
            break;
        }
    }

    // Prints the number's own properties, then its length, then its masks as nested blocks, since
    // each mask has fixed values of its own.
    void dumpNumber(StructureElement* element, int in)
    {
        property<NUMBER_TYPE>(
            in, "type", [&](NUMBER_TYPE* type) { return StructureElementNumberQueryType(element, type); },
            numberTypeText);
        property<SIGNED_TYPE>(
            in, "signed",
            [&](SIGNED_TYPE* signedType) { return StructureElementNumberQuerySigned(element, signedType); },
            signedText);
        property<ENDIAN_TYPE>(
            in, "endianness",
            [&](ENDIAN_TYPE* endianness) {
                return StructureElementNumberQueryEndianess(element, endianness);
            },
            endianText);
        property<NUMBER_DISPLAY_TYPE>(
            in, "display",
            [&](NUMBER_DISPLAY_TYPE* display) {
                return StructureElementNumberQueryDisplay(element, display);
            },
            [&](NUMBER_DISPLAY_TYPE display) {
                // A file names no exponent display; it reads back as decimal.
                return displayText(options_.portableOnly && display == NUMBER_DISPLAY_EXPONENT
                                       ? NUMBER_DISPLAY_DECIMAL
                                       : display);
            });
        // The line is dropped whole in a portable dump, not printed with a neutral word, so
        // neither side of a comparison has it.
        if (!options_.portableOnly)
            property<BYTE_ALIGNMENT>(
                in, "byte alignment",
                [&](BYTE_ALIGNMENT* alignment) {
                    return StructureElementNumberQueryByteAlignment(element, alignment);
                },
                byteAlignmentText);
        expression(in, "value expression", [&](Expression** held) {
            return StructureElementNumberQueryValueExpression(element, held);
        });
        elementLength(element, in);
        int32_t count = 0;
        const RC rc = StructureElementNumberQueryMaskCount(element, &count);
        line(in, "masks", rc != RC_SUCCESS ? rcText(rc) : std::to_string(count));
        // Each mask counted leaves at least one line, because a failed or null one is named as
        // such and the loop moves on.
        for (int32_t i = 0; rc == RC_SUCCESS && i < count; i++) {
            Mask* mask = nullptr;
            const RC queried = StructureElementNumberQueryMaskByIndex(element, i, &mask);
            if (queried != RC_SUCCESS || mask == nullptr) {
                line(in + 1, "mask", queried != RC_SUCCESS ? rcText(queried) : "none");
                continue;
            }
            dumpMask(mask, in + 1);
        }
    }

    void dumpMask(const Mask* mask, int indent)
    {
        header(indent, "mask:");
        const int in = indent + 1;
        text(in, "name", [&](TarnString** value) { return MaskQueryName(mask, value); });
        property<uint64_t>(
            in, "value", [&](uint64_t* bits) { return MaskQueryValue(mask, bits); },
            [](uint64_t bits) {
                char hex[24];
                // The cast matches the format, as uint64_t is unsigned long on some platforms.
                // There is no padding, so 15 prints as 0xF; the longest text, with 16 digits,
                // takes 19 bytes with its terminator and fits the buffer.
                snprintf(hex, sizeof(hex), "0x%llX", static_cast<unsigned long long>(bits));
                return std::string(hex);
            });
        text(in, "description", [&](TarnString** value) { return MaskQueryDescription(mask, value); });
        int32_t count = 0;
        const RC rc = MaskQueryFixedValueCount(mask, &count);
        line(in, "fixed values", rc != RC_SUCCESS ? rcText(rc) : std::to_string(count));
        for (int32_t i = 0; rc == RC_SUCCESS && i < count; i++) {
            // Fixed values of a mask follow the same rule as those of an element: a portable dump
            // compares them by their bits, not by their signed or unsigned type.
            value(
                in + 1, "value", [&](Value** held) { return MaskQueryFixedValueByIndex(mask, i, held); },
                true);
        }
    }

    // Much of an offset is references to a structure and to other elements. All of them print as
    // paths, so they stay comparable after the grammar has been read anew.
    void dumpOffset(StructureElement* element, int in)
    {
        {
            int64_t length = 0;
            TarnString* lengthText = nullptr;
            LENGTH_UNIT unit = LENGTH_BYTE;
            const RC rc = StructureElementOffsetQueryLength(element, &length, &lengthText, nullptr, &unit);
            line(in, "length", rc != RC_SUCCESS ? rcText(rc) : detail::lengthText(length, lengthText, unit));
        }
        property<ENDIAN_TYPE>(
            in, "endianness",
            [&](ENDIAN_TYPE* endianness) {
                return StructureElementOffsetQueryEndianess(element, endianness);
            },
            endianText);
        property<NUMBER_DISPLAY_TYPE>(
            in, "display",
            [&](NUMBER_DISPLAY_TYPE* display) {
                return StructureElementOffsetQueryDisplay(element, display);
            },
            displayText);
        property<bool>(
            in, "follow null reference",
            [&](bool* follow) { return StructureElementOffsetQueryFollowNullReference(element, follow); },
            yesNo);
        // The getter hands out a pointer to a whole record, so absent can be told from zero: no
        // record prints none, a record of 0 bytes prints 0 bytes "".
        property<const LENGTH_DATA*>(
            in, "additional offset",
            [&](const LENGTH_DATA** additional) {
                return StructureElementOffsetQueryAdditionalOffset(element, additional, true);
            },
            [](const LENGTH_DATA* additional) {
                return additional == nullptr
                           ? std::string("none")
                           : lengthText(additional->value, additional->expressionText, additional->unit);
            });
        // The structure and the stored name are kept apart, as for a structure reference, so a
        // name that leads nowhere remains visible.
        property<Structure*>(
            in, "referenced structure",
            [&](Structure** structure) {
                return StructureElementOffsetQueryReferencedStructure(element, structure);
            },
            [&](Structure* structure) { return structurePath(structure); });
        text(in, "referenced structure name", [&](TarnString** value) {
            return StructureElementOffsetQueryReferencedStructureName(element, value);
        });
        // The element that holds the size and the one the offset is relative to may stand later in
        // the grammar; their paths are known all the same, because the walk is finished.
        property<StructureElement*>(
            in, "referenced size",
            [&](StructureElement** size) { return StructureElementOffsetQueryReferencedSize(element, size); },
            [&](StructureElement* size) { return elementPath(size); });
        property<StructureElement*>(
            in, "relative to",
            [&](StructureElement** relative) {
                return StructureElementOffsetQueryRelativeTo(element, relative);
            },
            [&](StructureElement* relative) { return elementPath(relative); });
        expression(in, "value expression", [&](Expression** held) {
            return StructureElementOffsetQueryValueExpression(element, held);
        });
    }

    // The length is printed for each string type, also where the type does not rest on one, so a
    // stray value that gets lost in a round trip is noticed.
    void dumpString(StructureElement* element, int in)
    {
        property<STRING_LENGTH_TYPE>(
            in, "type",
            [&](STRING_LENGTH_TYPE* type) { return StructureElementStringQueryType(element, type); },
            stringTypeText);
        {
            int64_t length = 0;
            TarnString* lengthText = nullptr;
            LENGTH_UNIT unit = LENGTH_BYTE;
            const RC rc = StructureElementStringQueryLength(element, &length, &lengthText, &unit);
            line(in, "length", rc != RC_SUCCESS ? rcText(rc) : detail::lengthText(length, lengthText, unit));
        }
        property<StringEncoding>(
            in, "encoding",
            [&](StringEncoding* encoding) { return StructureElementStringQueryEncoding(element, encoding); },
            [](StringEncoding encoding) { return quoted(encoding); });
        {
            // Printed in hex rather than as text, because a delimiter is raw bytes whose meaning
            // depends on the encoding. A single zero byte prints as 00, which differs from the
            // none of an absent delimiter.
            const uint8_t* bytes = nullptr;
            uint32_t count = 0;
            const RC rc = StructureElementStringQueryDelimiter(element, &bytes, &count);
            line(in, "delimiter", rc != RC_SUCCESS ? rcText(rc) : hexBytes(bytes, count));
        }
        property<uint64_t>(
            in, "bytes per char",
            [&](uint64_t* bytesPerChar) {
                return StructureElementStringQueryBytesPerChar(element, bytesPerChar);
            },
            [](uint64_t bytesPerChar) { return std::to_string(bytesPerChar); });
    }

    // Borrowed from the caller: the class has no destructor that would release it.
    Grammar* grammar_;
    // A copy, so the caller's options, often a temporary default, need not outlive the call.
    DumpOptions options_;
    // Stays null when the grammar has no root to give; structurePath() and collectTopLevel() allow
    // for that.
    Structure* root_ = nullptr;
    StringFactory* factory_ = nullptr;
    // Filled by the walk and read once by run(). Its order is the order of the output.
    std::vector<Item> items_;
    // Keyed by address, which marks a structure as visited and holds its first path at the same
    // time.
    std::unordered_map<const Structure*, std::string> structurePaths_;
    std::unordered_map<const StructureElement*, std::string> elementPaths_;
    // Grows as the second pass prints; the walk does not write to it.
    std::string out_;
};

} // namespace detail

// The grammar's effective properties as text (see the top of this file); never fails.
inline std::string DumpGrammar(Grammar* grammar, const DumpOptions& options = {})
{
    // Each call builds a new dumper, so no path or item carries over from one grammar to the next.
    // The text is returned by value and stays valid after the grammar is gone.
    return detail::Dumper(grammar, options).run();
}

} // namespace grammar_dump

#endif
