// The grammar dump: fixtures dump completely and the same on every read, every property it is meant to show
// tells two grammars apart (inherited ones too), references print as paths, and the portable dump leaves out
// exactly what a grammar file cannot carry.
#include "tests/c/grammar_dump.h"

#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/grammarmgr.h"
#include "c/structure.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_read_fixture.h"
#include "tests/c/log_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace grammar_read_test;
using grammar_dump::DumpGrammar;
using grammar_dump::DumpOptions;

namespace {

// The fixture's dump, read through a manager of its own: a shared manager would hand out its cached grammar.
std::string dumpFixture(const std::string& name, const DumpOptions& options = {})
{
    // EXPECT is used throughout because ASSERT returns without a value and so only compiles in
    // functions that return void. After a failed step the code therefore runs on and must cope
    // with what the step left behind.
    GrammarManager* made = nullptr;
    EXPECT_EQ(GrammarManagerCreate(&made), RC_SUCCESS);
    ManagerPtr manager(made);
    log_test::LogMessages log;
    Grammar* grammar = nullptr;
    char version[GRAMMAR_VERSION_SIZE] = "";
    const std::string path = std::string(PLENWOOD_SOURCE_DIR) + "/tests/c/data/grammars/" + name;
    EXPECT_EQ(GrammarManagerReadGrammarFile(manager.get(), version, text(path).get(), log.log(), &grammar),
              RC_SUCCESS)
        << name;
    // Takes over the grammar that the manager handed out. It is declared after the manager and so
    // is destroyed before it, since locals go in reverse order.
    GrammarPtr held(grammar);
    // A failed read gives an empty string instead of passing null on, because DumpGrammar(nullptr)
    // returns text of its own ("grammar: none") that could be mistaken for a dump. The empty
    // string then fails the caller's search for a structure line.
    return grammar != nullptr ? DumpGrammar(grammar, options) : std::string();
}

// The document's dump; the document must read without a message, so that a case tests what it means to.
std::string dumpDocument(const std::string& document, const DumpOptions& options = {})
{
    // The log must outlive the read, as its messages are compared afterwards.
    log_test::LogMessages log;
    GrammarPtr grammar = newGrammar();
    EXPECT_EQ(readDocument(grammar.get(), document, log.log()), RC_SUCCESS) << document;
    // Comparing with an empty list rather than testing for emptiness makes a failure print the
    // messages themselves. A read that succeeds but logs something still fails here, so a misspelt
    // attribute that the reader reports cannot pass as a real case.
    EXPECT_EQ(log.messages(), std::vector<std::string>()) << document;
    return DumpGrammar(grammar.get(), options);
}

// Splits at newlines without keeping them. The newline that ends the last line adds no empty line:
// "a\nb\n" gives "a" and "b", and an empty dump gives no lines at all.
std::vector<std::string> linesOf(const std::string& dump)
{
    std::vector<std::string> lines;
    std::istringstream stream(dump);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The inverse of linesOf for a dump that ends in a newline: each line gets one back, so an edited
// list of lines can be compared with a whole dump as text.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// Counts leading spaces only, tabs are not indentation here. An empty or all-space line gives
// npos, the largest size_t, so endOfItem takes such a line as deeper than its neighbours and keeps
// it inside the item.
size_t indentOf(const std::string& line)
{
    return line.find_first_not_of(' ');
}

// Strips the indentation but leaves the end of the line alone, so expected lines must match up to
// their last character, such as the closing "" in `length: 5 bytes ""`.
std::string trimmed(const std::string& line)
{
    const size_t indent = indentOf(line);
    // The npos of a blank line has to be caught first, because substr throws when its start lies
    // beyond the end of the string.
    return indent == std::string::npos ? std::string() : line.substr(indent);
}

// The lines [first, end) of the item whose line is `first`: it and the lines indented deeper below it.
size_t endOfItem(const std::vector<std::string>& lines, size_t first)
{
    size_t end = first + 1;
    while (end < lines.size() && indentOf(lines[end]) > indentOf(lines[first]))
        end++;
    return end;
}

// Finds the first line at or after `from` whose trimmed text equals the header as a whole, so
// "structure S" does not stop at "structure S/R". The result is lines.size() when there is none,
// which callers must check before they use it as an index.
size_t find(const std::vector<std::string>& lines, const std::string& header, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); i++)
        if (trimmed(lines[i]) == header)
            return i;
    return lines.size();
}

// The section's lines without their indentation: the header's item with everything below it; none when the
// dump has no such header.
std::vector<std::string> section(const std::string& dump, const std::string& header)
{
    // The lines are kept in a local because both the search and the walk over the item index into
    // the same list.
    const std::vector<std::string> lines = linesOf(dump);
    // A missing header has to be caught before the loop below: endOfItem would answer lines.size()
    // + 1 for it, and the loop would read past the end of the list.
    const size_t first = find(lines, header);
    std::vector<std::string> found;
    if (first == lines.size())
        return found;
    // Items nested in this one belong to the section as well, with their own headers and lines.
    // That is how a test finds "element #0.B" in the section "structure #0", and it also means
    // that a line expected of a structure is looked for among the lines of its elements too.
    for (size_t i = first; i < endOfItem(lines, first); i++)
        found.push_back(trimmed(lines[i]));
    return found;
}

// Compares whole lines, unlike `contains` of the read fixture, which looks for a part of a
// message. Meant for the trimmed lines that `section` returns, as an indented line would not
// match.
bool has(const std::vector<std::string>& lines, const std::string& wanted)
{
    for (const std::string& line : lines)
        if (line == wanted)
            return true;
    return false;
}

// ---- Fixtures ----

// Every fixture, the invalid ones too, as paths below the fixture folder.
std::vector<std::string> fixtureNames()
{
    const std::filesystem::path folder = std::string(PLENWOOD_SOURCE_DIR) + "/tests/c/data/grammars";
    std::vector<std::string> names;
    // The names are made relative to the folder, subfolders included, because dumpFixture puts the
    // folder in front again.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".xml")
            names.push_back(entry.path().lexically_relative(folder).string());
    // Directory iteration comes in no specified order. Sorting makes the order of the checks, and
    // so of any failure output, the same on each machine.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads each fixture four times, each time through a new manager: twice for the full dump and
// twice for the portable one. Anything that varies between reads, such as an address or the order
// of an unordered container, would make the pairs differ.
TEST(GrammarDump, FixturesDumpCompletelyAndAlikeOnEveryRead)
{
    const std::vector<std::string> names = fixtureNames();
    // A lower bound and not an exact count, so that fixtures can be added freely. It fails when
    // the folder is empty or its files are not found, where the loop would otherwise pass without
    // testing anything.
    EXPECT_GE(names.size(), 13u);
    for (const std::string& name : names) {
        const std::string first = dumpFixture(name);
        // The text "<rc" anywhere in a dump is taken as the sign that the dump is not complete, so
        // no fixture may produce it, including through a name or description of its own.
        EXPECT_EQ(first.find("<rc"), std::string::npos) << name << "\n" << first;
        // The newline in front demands a structure at the very start of a line, thus a top-level
        // one, and not on the first line of the dump. An empty dump from a failed read is caught
        // here too.
        EXPECT_NE(first.find("\nstructure "), std::string::npos) << name;
        EXPECT_EQ(dumpFixture(name), first) << name;
        // The option set to true selects the portable dump. Only its stability is checked here,
        // its content has a test of its own at the end.
        EXPECT_EQ(dumpFixture(name, DumpOptions{true}), dumpFixture(name, DumpOptions{true})) << name;
    }
}

// ---- One property at a time ----

struct Difference {
    // Names the case in failure output, where it is the only hint at which entry of the table went
    // wrong.
    const char* what;
    // Both are complete documents, and each must read without any message, as dumpDocument insists
    // on that. They should differ in the one property under test and in little else.
    std::string before;
    std::string after;
    std::string header;   // the item whose lines must show the difference
    std::string expected; // a line of that item in the dump of `after`, and not in that of `before`
};

// The usual content of "S": one integer of one byte. Its id 2 is fixed, so a case that adds more
// content must pick other ids, and it can point at this element with "id:2", as the repeat count
// case does.
const char* const kNumber = R"(<number name="N" id="2" type="integer" length="1"/>)";

// A document with the top-level structure "S" (id 1) holding the inner text.
std::string inS(const std::string& attributes, const std::string& inner = kNumber)
{
    // The attributes go in after the id with a space already in place, so they can be empty or a
    // list, but must not repeat name or id: an attribute given twice is not well-formed XML.
    return grammarDocument(R"(<structure name="S" id="1" )" + attributes + ">" + inner + "</structure>");
}

// "S" holding the element "N" of the kind (id 2) and what else is given, beside structures "T" and "U".
std::string element(const std::string& kind, const std::string& attributes, const std::string& inner = "",
                    const std::string& before = "")
{
    // Elements for the element under test to refer to. "A" and "B" stand before it, so expressions
    // can name them and offsets can point at them with "id:3" and "id:4", which print as S.A and
    // S.B.
    const std::string others = R"(<number name="A" id="3" type="integer" length="1"/>)"
                               R"(<number name="B" id="4" type="integer" length="2"/>)";
    // The two scripts are there for custom elements, which choose one by "id:50" or "id:51". The
    // text in `before` lands directly in front of the element's tag, which is where an XML comment
    // must be to become the comment of "N". "T" and "U" follow "S" as targets of references.
    return grammarDocument(R"(<scripts><script name="One" type="DataType" id="50"><source language="Lua">)"
                           R"(a</source></script><script name="Two" type="DataType" id="51">)"
                           R"(<source language="Lua">b</source></script></scripts>)"
                           R"(<structure name="S" id="1">)" +
                           others + before + "<" + kind + R"( name="N" id="2" )" + attributes + ">" + inner +
                           "</" + kind +
                           R"(></structure><structure name="T" id="5"><binary name="C" id="6" length="1"/>)"
                           R"(</structure><structure name="U" id="7"><binary name="D" id="8" length="1"/>)"
                           R"(</structure>)");
}

// Type and length are already set, so the attributes given must not contain them again. Cases that
// change either one call `element` with "number" and spell out the whole list.
std::string number(const std::string& attributes, const std::string& inner = "",
                   const std::string& before = "")
{
    return element("number", R"(type="integer" length="1" )" + attributes, inner, before);
}

// "S" extends "P", both holding "N", each with the attributes given.
std::string derived(const std::string& parentAttributes, const std::string& childAttributes = "")
{
    // The child "N" has the same name as the parent's and by default sets neither type nor length,
    // so what the dump shows for S.N beyond its name comes from P.N. The parent's attributes
    // follow its type, so a length may be given there, as the inherited length case does.
    return grammarDocument(
        R"(<structure name="P" id="10"><number name="N" id="11" type="integer" )" + parentAttributes +
        R"(/></structure><structure name="S" id="1" extends="P"><number name="N" id="2" )" + childAttributes +
        "/></structure>");
}

// Two structures "S" and "T" inside a grammar of the attributes, with the inner text before them.
std::string grammarWith(const std::string& attributes, const std::string& inner = "")
{
    // Here the attributes replace the whole default list of the grammar, so name and start must be
    // among them. "T" is present in both documents of a pair so that start can move from "S" to
    // "T" with nothing else changing.
    return grammarDocument(
        inner + R"(<structure name="S" id="1">)" + kNumber +
            R"(</structure><structure name="T" id="3"><binary name="B" id="4" length="1"/>)"
            R"(</structure>)",
        attributes);
}

// For attributes other than name and start, which are already set here and would be given twice.
// Cases that change those two use grammarWith directly.
std::string withGrammar(const std::string& attributes, const std::string& inner = "")
{
    return grammarWith(R"(name="G" start="S" )" + attributes, inner);
}

// The grammar's only script, written in Lua. The source text is inserted as it is, so it must not
// contain characters that XML reserves. The case for the language writes out its own document, as
// the language is not a parameter.
std::string grammarScript(const std::string& attributes, const std::string& source = "a",
                          const std::string& description = "")
{
    return withGrammar("", "<scripts><script " + attributes + ">" + description +
                               R"(<source language="Lua">)" + source + "</source></script></scripts>");
}

// To add a property, give two documents that differ in it, the trimmed header of the item that
// shows it, and the exact line expected. That line must not occur anywhere in the same item of
// `before`, nested items included. For a property with a default, `before` usually leaves it unset
// and `after` sets something else. For inherited properties the change is made on "P" and expected
// on "S" or its "N".
const std::vector<Difference>& differences()
{
    // The expected lines show the dump's form and not the document's. A length or repeat prints a
    // number followed by its expression in quotes: "5" gives `5 bytes ""`, while "N * 2" gives `0
    // bytes "N * 2"`. Mask values lose leading zeros, 0x06 becoming 0x6, and the delimiter "0D 0A"
    // prints as 0D0A. A newline in a description prints as a backslash and an n, which is why the
    // raw string shows it that way. In the fixed value count case, the attribute and the child
    // element add up to 2.
    static const std::vector<Difference> cases = {
        // The grammar.
        {"grammar name", withGrammar(""), grammarWith(R"(name="H" start="S")"), "grammar", R"(name: "H")"},
        {"start", withGrammar(""), grammarWith(R"(name="G" start="T")"), "grammar", "start: T"},
        {"author", withGrammar(""), withGrammar(R"(author="A")"), "grammar", R"(author: "A")"},
        {"email", withGrammar(""), withGrammar(R"(email="a@b")"), "grammar", R"(email: "a@b")"},
        {"file extension", withGrammar(""), withGrammar(R"(fileextension="bin")"), "grammar",
         R"(file extension: "bin")"},
        {"uti", withGrammar(""), withGrammar(R"(uti="public.data")"), "grammar", R"(uti: "public.data")"},
        {"complete", withGrammar(R"(complete="no")"), withGrammar(R"(complete="yes")"), "grammar",
         "complete: yes"},
        {"grammar description", withGrammar(""), withGrammar("", "<description>Line\none</description>"),
         "grammar", R"(description: "Line\none")"},
        {"script name", grammarScript(R"(name="X" type="Generic")"),
         grammarScript(R"(name="Y" type="Generic")"), "grammar", R"(name: "Y")"},
        {"script type", grammarScript(R"(name="X" type="Generic")"), grammarScript(R"(name="X" type="File")"),
         "grammar", "type: File"},
        {"script language", grammarScript(R"(name="X" type="Generic")"),
         withGrammar("", R"(<scripts><script name="X" type="Generic"><source language="Python">a</source>)"
                         R"(</script></scripts>)"),
         "grammar", "language: Python"},
        {"script source", grammarScript(R"(name="X" type="Generic")"),
         grammarScript(R"(name="X" type="Generic")", "b"), "grammar", R"(source: "b")"},
        {"script description", grammarScript(R"(name="X" type="Generic")"),
         grammarScript(R"(name="X" type="Generic")", "a", "<description>D</description>"), "grammar",
         R"(description: "D")"},

        // Structures.
        {"structure name", inS(""),
         grammarDocument(R"(<structure name="R" id="1">)" + std::string(kNumber) + "</structure>",
                         R"(name="G" start="R")"),
         "structure R", R"(name: "R")"},
        {"structure comment", inS(""),
         grammarDocument("<!--c-->" + std::string(R"(<structure name="S" id="1">)") + kNumber +
                         "</structure>"),
         "structure S", R"(comment: "c")"},
        {"structure description", inS(""), inS("", "<description>D</description>" + std::string(kNumber)),
         "structure S", R"(description: "D")"},
        {"structure disabled", inS(""), inS(R"(disabled="yes")"), "structure S", "disabled: yes"},
        {"floating", inS(""), inS(R"(floating="yes")"), "structure S", "floating: yes"},
        {"debug", inS(""), inS(R"(debug="yes")"), "structure S", "debug: yes"},
        {"structure length", inS(R"(length="4")"), inS(R"(length="5")"), "structure S",
         R"(length: 5 bytes "")"},
        {"structure length text", inS(R"(length="4")"), inS(R"(length="N * 2")"), "structure S",
         R"(length: 0 bytes "N * 2")"},
        {"structure length unit", inS(R"(length="4")"), inS(R"(length="4" lengthunit="bit")"), "structure S",
         R"(length: 4 bits "")"},
        {"length offset", inS(""), inS(R"(lengthoffset="2")"), "structure S", "length offset: 2"},
        {"alignment", inS(""), inS(R"(alignment="4")"), "structure S", "alignment: 4"},
        {"structure repeat min", inS(""), inS(R"(repeatmin="0")"), "structure S", R"(repeat min: 0 "")"},
        {"structure repeat max", inS(""), inS(R"(repeatmax="N")"), "structure S", R"(repeat max: 1 "N")"},
        {"repeat count element", inS("", std::string(kNumber) + R"(<structure name="R" id="3"/>)"),
         inS("", std::string(kNumber) + R"(<structure name="R" id="3" repeat="id:2"/>)"), "structure S/R",
         "repeat count element: S.N"},
        {"order", inS(""), inS(R"(order="variable")"), "structure S", "order: variable"},
        {"structure value expression", inS(""), inS(R"(valueexpression="N")"), "structure S",
         R"(value expression: "N")"},
        {"default encoding", inS(""), inS(R"(encoding="UTF-8")"), "structure S", R"(encoding: "UTF-8")"},
        {"default endianness", inS(""), inS(R"(endian="little")"), "structure S", "endianness: little"},
        {"default signedness", inS(""), inS(R"(signed="yes")"), "structure S", "signed: yes"},
        {"structure stroke colour", inS(""), inS(R"(strokecolor="102030")"), "structure S",
         "stroke colour: 102030"},
        {"structure fill colour", inS(""), inS(R"(fillcolor="A0B0C0")"), "structure S",
         "fill colour: A0B0C0"},
        {"parent structure",
         grammarDocument(
             R"(<structure name="P" id="10"/><structure name="S" id="1"><number name="N" id="2"/>)"
             R"(</structure>)"),
         derived(""), "structure S", "parent: P"},
        {"building block", inS(""),
         grammarDocument(R"(<structure name="E" id="5"/><structure name="S" id="1" consists-of="E">)" +
                         std::string(kNumber) + "</structure>"),
         "structure S", "building block: E"},
        {"floating structures", derived(""),
         grammarDocument(R"(<structure name="P" id="10"><number name="N" id="11" type="integer" length="1"/>)"
                         R"(</structure><structure name="S" id="1" extends="P" floating="yes"/>)"),
         "structure P", "floating: S"},
        {"inherited structure property", derived(""),
         grammarDocument(R"(<structure name="P" id="10" endian="little"><number name="N" id="11" )"
                         R"(type="integer" length="1"/></structure><structure name="S" id="1" extends="P">)"
                         R"(<number name="N" id="2"/></structure>)"),
         "structure S", "endianness: little"},

        // What every element has.
        {"element name", inS(""), inS("", R"(<number name="M" id="2" type="integer" length="1"/>)"),
         "element S.M", R"(name: "M")"},
        {"kind", number(""), element("binary", R"(length="1")"), "element S.N", "kind: binary"},
        {"element comment", number(""), number("", "", "<!--c-->"), "element S.N", R"(comment: "c")"},
        {"element description", number(""), number("", "<description>D</description>"), "element S.N",
         R"(description: "D")"},
        {"element disabled", number(""), number(R"(disabled="yes")"), "element S.N", "disabled: yes"},
        {"unused", number(""), number(R"(unused="yes")"), "element S.N", "unused: yes"},
        {"must match", number(""), number(R"(mustmatch="yes")"), "element S.N", "must match: yes"},
        {"min value", number(R"(minval="1")"), number(R"(minval="2")"), "element S.N",
         R"(min value: unsigned "2" name "" description "")"},
        {"max value", number(R"(maxval="1")"), number(R"(maxval="2")"), "element S.N",
         R"(max value: unsigned "2" name "" description "")"},
        {"element repeat min", number(""), number(R"(repeatmin="2")"), "element S.N", R"(repeat min: 2 "")"},
        {"element repeat max", number(""), number(R"(repeatmax="A")"), "element S.N", R"(repeat max: 1 "A")"},
        {"element stroke colour", number(""), number(R"(strokecolor="010203")"), "element S.N",
         "stroke colour: 010203"},
        {"element fill colour", number(""), number(R"(fillcolor="FEFDFC")"), "element S.N",
         "fill colour: FEFDFC"},
        {"fixed value", number(R"(fixedval="1")"), number(R"(fixedval="2")"), "element S.N",
         R"(value: unsigned "2" name "" description "")"},
        {"fixed value count", number(R"(fixedval="1")"),
         number(R"(fixedval="1")", R"(<fixedvalue value="1"/>)"), "element S.N", "fixed values: 2"},
        {"fixed value name and description", number("", R"(<fixedvalue name="V" value="1"/>)"),
         number("", R"(<fixedvalue name="W" value="1"><description>D</description></fixedvalue>)"),
         "element S.N", R"(value: unsigned "1" name "W" description "D")"},
        {"element script",
         number("", R"(<script name="X" type="Element"><source language="Lua">a</source>)"
                    R"(</script>)"),
         number("", R"(<script name="X" type="Element"><source language="Lua">b</source></script>)"),
         "element S.N", R"(source: "b")"},

        // Inherited element properties: the derived "N" sets none of them.
        {"parent element",
         grammarDocument(R"(<structure name="P" id="10"/><structure name="S" id="1"><number name="N" id="2" )"
                         R"(type="integer" length="1"/></structure>)"),
         derived("", R"(type="integer" length="1")"), "element S.N", "parent: P.N"},
        {"inherited fill colour", derived(R"(fillcolor="FF0000")"), derived(R"(fillcolor="00FF00")"),
         "element S.N", "fill colour: 00FF00"},
        {"inherited must match", derived(""), derived(R"(mustmatch="yes")"), "element S.N",
         "must match: yes"},
        {"inherited fixed value", derived(R"(fixedval="1")"), derived(R"(fixedval="2")"), "element S.N",
         R"(value: unsigned "2" name "" description "")"},
        {"inherited display", derived(""), derived(R"(display="hex")"), "element S.N", "display: hex"},
        {"inherited length", derived(""), derived(R"(length="3")"), "element S.N", R"(length: 3 bytes "")"},

        // Binary and custom elements.
        {"binary length", element("binary", R"(length="1")"), element("binary", R"(length="2")"),
         "element S.N", R"(length: 2 bytes "")"},
        {"custom script", element("custom", R"(script="id:50" length="1")"),
         element("custom", R"(script="id:51" length="1")"), "element S.N", R"(name: "Two")"},
        {"custom length", element("custom", R"(script="id:50" length="1")"),
         element("custom", R"(script="id:50" length="2")"), "element S.N", R"(length: 2 bytes "")"},

        // Grammar references and script elements.
        {"grammar file name", element("grammarref", R"(filename="a.xml")"),
         element("grammarref", R"(filename="b.xml")"), "element S.N", R"(file name: "b.xml")"},
        {"grammar uti", element("grammarref", R"(uti="a")"), element("grammarref", R"(uti="b")"),
         "element S.N", R"(uti: "b")"},
        {"grammar file extension", element("grammarref", R"(fileextension="a")"),
         element("grammarref", R"(fileextension="b")"), "element S.N", R"(file extension: "b")"},
        {"script element script",
         element("scriptelement", "",
                 R"(<script name="X" type="Element"><source language="Lua">a</source>)"
                 R"(</script>)"),
         element("scriptelement", "",
                 R"(<script name="X" type="Element"><source language="Lua">b</source>)"
                 R"(</script>)"),
         "element S.N", R"(source: "b")"},

        // Numbers.
        {"number type", number(""), element("number", R"(type="float" length="4")"), "element S.N",
         "type: float"},
        {"number signedness", number(""), number(R"(signed="yes")"), "element S.N", "signed: yes"},
        {"number endianness", number(""), number(R"(endian="little")"), "element S.N", "endianness: little"},
        {"number display", number(""), number(R"(display="octal")"), "element S.N", "display: octal"},
        {"byte alignment", number(""), number(R"(bytealignment="right")"), "element S.N",
         "byte alignment: right"},
        {"number value expression", number(""), number(R"(valueexpression="A + 1")"), "element S.N",
         R"(value expression: "A + 1")"},
        {"number length", number(""), element("number", R"(type="integer" length="2")"), "element S.N",
         R"(length: 2 bytes "")"},
        {"number length unit", number(""), element("number", R"(type="integer" length="3" lengthunit="bit")"),
         "element S.N", R"(length: 3 bits "")"},
        {"mask count", number("", R"(<mask name="M" value="0x01"/>)"),
         number("", R"(<mask name="M" value="0x01"/><mask name="L" value="0x02"/>)"), "element S.N",
         "masks: 2"},
        {"mask name", number("", R"(<mask name="M" value="0x01"/>)"),
         number("", R"(<mask name="L" value="0x01"/>)"), "element S.N", R"(name: "L")"},
        {"mask value", number("", R"(<mask name="M" value="0x01"/>)"),
         number("", R"(<mask name="M" value="0x06"/>)"), "element S.N", "value: 0x6"},
        {"mask description", number("", R"(<mask name="M" value="0x01"/>)"),
         number("", R"(<mask name="M" value="0x01"><description>D</description></mask>)"), "element S.N",
         R"(description: "D")"},
        {"mask fixed value",
         number("", R"(<mask name="M" value="0x01"><fixedvalue name="V" value="0"/></mask>)"),
         number("", R"(<mask name="M" value="0x01"><fixedvalue name="V" value="1"/></mask>)"), "element S.N",
         R"(value: unsigned "1" name "V" description "")"},

        // Offsets.
        {"offset length", element("offset", R"(length="1")"), element("offset", R"(length="4")"),
         "element S.N", R"(length: 4 bytes "")"},
        {"offset endianness", element("offset", ""), element("offset", R"(endian="little")"), "element S.N",
         "endianness: little"},
        {"offset display", element("offset", ""), element("offset", R"(display="decimal")"), "element S.N",
         "display: decimal"},
        {"follow null reference", element("offset", ""), element("offset", R"(follownullreference="no")"),
         "element S.N", "follow null reference: no"},
        {"additional offset", element("offset", ""), element("offset", R"(additional="8")"), "element S.N",
         R"(additional offset: 8 bytes "")"},
        {"additional offset text", element("offset", R"(additional="8")"),
         element("offset", R"(additional="A")"), "element S.N", R"(additional offset: 0 bytes "A")"},
        {"referenced structure", element("offset", R"(references="T")"),
         element("offset", R"(references="U")"), "element S.N", "referenced structure: U"},
        {"referenced size", element("offset", R"(referenced-size="id:3")"),
         element("offset", R"(referenced-size="id:4")"), "element S.N", "referenced size: S.B"},
        {"relative to", element("offset", R"(relative-to="id:3")"),
         element("offset", R"(relative-to="id:4")"), "element S.N", "relative to: S.B"},
        {"offset value expression", element("offset", ""), element("offset", R"(valueexpression="A")"),
         "element S.N", R"(value expression: "A")"},

        // Strings and structure references.
        {"string type", element("string", R"(type="zero-terminated")"), element("string", R"(type="pascal")"),
         "element S.N", "type: pascal"},
        {"string length", element("string", R"(type="fixed-length" length="2")"),
         element("string", R"(type="fixed-length" length="3")"), "element S.N", R"(length: 3 bytes "")"},
        {"string encoding", element("string", R"(type="zero-terminated")"),
         element("string", R"(type="zero-terminated" encoding="UTF-16")"), "element S.N",
         R"(encoding: "UTF-16")"},
        {"delimiter", element("string", R"(type="delimiter-terminated" delimiter="00")"),
         element("string", R"(type="delimiter-terminated" delimiter="0D 0A")"), "element S.N",
         "delimiter: 0D0A"},
        {"referenced structure of a structure reference", element("structref", R"(structure="T")"),
         element("structref", R"(structure="U")"), "element S.N", "structure: U"},
    };
    // The table is a static local, built on the first call and kept until the program ends, so a
    // reference to it can be returned.
    return cases;
}

// Three checks for each case: the dumps differ at all, the new line appears in the right item, and
// it was not there before. The last one keeps a case from passing on a line that both dumps
// contain.
TEST(GrammarDump, EachPropertyTellsGrammarsApart)
{
    for (const Difference& difference : differences()) {
        // Adds the label to any failure within this round of the loop, including those inside
        // dumpDocument, which does not know the case.
        SCOPED_TRACE(difference.what);
        const std::string before = dumpDocument(difference.before);
        const std::string after = dumpDocument(difference.after);
        EXPECT_NE(before, after);
        const std::vector<std::string> shown = section(after, difference.header);
        EXPECT_TRUE(has(shown, difference.expected)) << after;
        // Where a case renames the item, as with "structure R" or "element S.M", the earlier dump
        // has no such header. The section is then empty and the check holds.
        EXPECT_FALSE(has(section(before, difference.header), difference.expected)) << before;
    }
}

// ---- Paths ----

TEST(GrammarDump, ReferencesArePathsOfNames)
{
    // In a path, a slash leads to a nested structure and a dot to an element.
    // Container/Records/Inner.Deep is thus the element "Deep" of "Inner", which lies in "Records",
    // which lies in "Container".
    const std::string dump = dumpFixture("all-kinds.xml");
    EXPECT_TRUE(has(section(dump, "grammar"), "start: Container"));
    const std::vector<std::string> offset = section(dump, "element Container.IndexOffset");
    // A reference to a structure prints the structure's path, one to an element prints the path of
    // its structure, a dot and its name.
    EXPECT_TRUE(has(offset, "referenced structure: Index"));
    EXPECT_TRUE(has(offset, "referenced size: Container.RecordCount"));
    EXPECT_TRUE(has(offset, "relative to: Container.Magic"));
    const std::vector<std::string> records = section(dump, "structure Container/Records");
    EXPECT_TRUE(has(records, "repeat count element: Container.RecordCount"));
    // Nested structures are items inside the item of the structure around them, so their header is
    // one of its lines.
    EXPECT_TRUE(has(records, "structure Container/Records/Inner"));
    EXPECT_TRUE(has(section(dump, "element Container/Records/Inner.Deep"), R"(name: "Deep")"));
    EXPECT_TRUE(has(section(dump, "structure Index"), "building block: Entry"));

    // Inheritance reaches into nested structures: the parent of "Data" in "WideHeader" is the
    // "Data" in "Header", and the elements in them pair up in the same way.
    const std::string inherited = dumpFixture("inheritance.xml");
    EXPECT_TRUE(has(section(inherited, "structure WideHeader/Data"), "parent: Header/Data"));
    EXPECT_TRUE(has(section(inherited, "element WideHeader/Data.Height"), "parent: Header/Data.Height"));
}

TEST(GrammarDump, SharedNamesAreNumberedByIndex)
{
    // Named siblings are unique (the reader renames, the model refuses), nameless ones share "".
    GrammarPtr grammar = newGrammar();
    // Both are created without a name, so a path made of names alone would be the same for the
    // two.
    StructurePtr first = newStructure(grammar.get());
    StructurePtr second = newStructure(grammar.get());
    StructurePtr referring = newStructure(grammar.get(), "S");
    // The two structures get equal content, an element "B" of one byte each. Only the number in
    // the path can then tell which of them a line of the dump means.
    for (Structure* structure : {first.get(), second.get()})
        ASSERT_EQ(StructureAppendElement(structure, newBinary("B", 1).get(), nullptr), RC_SUCCESS);
    // One out pointer serves both creations below. Each result goes into an owner of its own
    // before the pointer is overwritten, otherwise the first element would be lost.
    StructureElement* made = nullptr;
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_STRUCTURE_REF, text("R").get(), true), RC_SUCCESS);
    ElementPtr reference(made);
    // Both references aim at the second nameless structure, so a dump that took the first match
    // for an empty name would print #0 and fail.
    ASSERT_EQ(StructureElementStructRefSetStructure(reference.get(), second.get()), RC_SUCCESS);
    ASSERT_EQ(StructureElementCreate(&made, ELEMENT_OFFSET, text("O").get(), true), RC_SUCCESS);
    ElementPtr offset(made);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(offset.get(), elementNamed(second.get(), "B")), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(referring.get(), reference.get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(referring.get(), offset.get(), nullptr), RC_SUCCESS);
    // The order of adding decides the numbers expected below: the first nameless structure is #0
    // and the second #1. "S" has a name that no sibling shares and prints without a number.
    for (Structure* structure : {first.get(), second.get(), referring.get()})
        ASSERT_EQ(GrammarAddNode(grammar.get(), structure), RC_SUCCESS);

    const std::string dump = DumpGrammar(grammar.get());
    EXPECT_TRUE(has(section(dump, "structure #0"), "element #0.B"));
    EXPECT_TRUE(has(section(dump, "structure #1"), "element #1.B"));
    EXPECT_TRUE(has(section(dump, "element S.R"), "structure: #1"));
    EXPECT_TRUE(has(section(dump, "element S.O"), "relative to: #1.B"));
}

// A structure element holding the structure.
ElementPtr holding(Structure* structure)
{
    // Created without a name, in contrast to the named elements of the test above. The structure
    // it holds supplies the name seen in the dump's path.
    StructureElement* made = nullptr;
    EXPECT_EQ(StructureElementCreate(&made, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    ElementPtr element(made);
    EXPECT_EQ(StructureElementStructureSetStructure(element.get(), structure), RC_SUCCESS);
    return element;
}

// Structures can be reached by several ways: as a node, through an element that holds them, or by
// reference. The dump must describe each one in a single place and only name it elsewhere, or its
// output would repeat and a reference back to a structure around it would never end.
TEST(GrammarDump, StructuresReachedTwiceOrOutsideAreNotWalked)
{
    GrammarPtr grammar = newGrammar();
    // "Back" lies inside "S" and refers to "S", a loop by reference. "T" comes before "S", so it
    // has already been dumped as a node when the walk of "S" reaches it again.
    ASSERT_EQ(
        readDocument(grammar.get(),
                     grammarDocument(R"(<structure name="T" id="5"><binary name="C" id="6" length="1"/>)"
                                     R"(</structure><structure name="S" id="1"><structure name="I" id="2">)"
                                     R"(<structref name="Back" id="3" structure="S"/></structure>)"
                                     R"(<binary name="D" id="4" length="1"/></structure>)")),
        RC_SUCCESS);
    // Plain pointers into the grammar, which this test does not release, so they are of use only
    // while the grammar lives.
    Structure* s = structureNamed(grammar.get(), "S");
    Structure* t = structureNamed(grammar.get(), "T");
    // "T" held by the grammar and by an element of "S" ("S" holding itself the model refuses).
    ASSERT_EQ(StructureAppendElement(s, holding(t).get(), nullptr), RC_SUCCESS);
    // A parent structure and a parent element that no structure of the grammar holds.
    StructurePtr outside = newStructure(grammar.get(), "Away");
    ASSERT_EQ(StructureAppendElement(outside.get(), newBinary("X", 1).get(), nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureSetParent(s, outside.get(), false), RC_SUCCESS);
    // "D" gets the parent "X" directly, so an element's parent outside the grammar is tested apart
    // from that of its structure.
    ASSERT_EQ(StructureElementSetParent(elementNamed(s, "D"), elementNamed(outside.get(), "X"), false),
              RC_SUCCESS);

    const std::string dump = DumpGrammar(grammar.get());
    // The reference prints only the path of "S", although the walk is still inside "S" at that
    // point.
    EXPECT_TRUE(has(section(dump, "element S/I.Back"), "structure: S"));
    // Comparing the whole section with one line shows that nothing is listed below the header. The
    // path is where "T" was met, and the name after "as" is where its content can be found.
    EXPECT_EQ(section(dump, "structure S/T (as T)"), std::vector<std::string>{"structure S/T (as T)"});
    EXPECT_TRUE(has(section(dump, "structure S"), "parent: Away (outside)"));
    // The element prints as a bare "X" and not "Away.X": no path leads to it, as its structure is
    // not part of the grammar.
    EXPECT_TRUE(has(section(dump, "element S.D"), "parent: X (outside)"));
    // Being named as a parent must not draw the outside structure's elements into the dump.
    EXPECT_EQ(dump.find("element Away"), std::string::npos);
    EXPECT_EQ(dump.find("<rc"), std::string::npos);
    EXPECT_EQ(DumpGrammar(nullptr), "grammar: none\n");
}

// ---- The portable dump ----

// The full dump with the item under `header` whose line starts with the label (and its lines below) taken
// out; the header must be there.
void dropLine(std::vector<std::string>& lines, const std::string& header, const std::string& label)
{
    // The ASSERTs in these helpers only leave the helper itself. The test goes on with unchanged
    // lines, already marked as failed, and its final comparison then fails as well.
    const size_t first = find(lines, header);
    ASSERT_LT(first, lines.size()) << header;
    const size_t end = endOfItem(lines, first);
    // Takes the first line that starts with the label and a colon. The colon keeps "length" from
    // matching "length offset: 2", and rfind with position 0 tests the start of the line only.
    for (size_t i = first + 1; i < end; i++)
        if (trimmed(lines[i]).rfind(label + ":", 0) == 0) {
            // Lines below the label go with it, so dropping "fixed values" also removes the values
            // listed under it. The erase makes `end` out of date, hence the return straight after
            // it.
            lines.erase(lines.begin() + i, lines.begin() + endOfItem(lines, i));
            return;
        }
    FAIL() << header << " has no " << label;
}

void replaceSection(std::vector<std::string>& lines, const std::string& header,
                    const std::string& replacement)
{
    const size_t first = find(lines, header);
    ASSERT_LT(first, lines.size()) << header;
    // The indentation has to be copied before the erase removes the line it comes from. The index
    // `first` stays usable afterwards, as it then marks the gap where the replacement goes, even
    // at the end of the list.
    const std::string indent = lines[first].substr(0, indentOf(lines[first]));
    lines.erase(lines.begin() + first, lines.begin() + endOfItem(lines, first));
    lines.insert(lines.begin() + first, indent + replacement);
}

// Changes one line and leaves the lines below it in place, whereas replaceSection puts a single
// line in place of a whole item.
void replaceLine(std::vector<std::string>& lines, const std::string& header, const std::string& from,
                 const std::string& to)
{
    const size_t first = find(lines, header);
    ASSERT_LT(first, lines.size()) << header;
    const size_t at = find(lines, from, first);
    // The search runs on to the end of the dump, so a hit must also lie within the item. Otherwise
    // the same line in a later item would be changed. A search without a hit gives lines.size(),
    // which fails this check too.
    ASSERT_LT(at, endOfItem(lines, first)) << header << " has no " << from;
    lines[at] = lines[at].substr(0, indentOf(lines[at])) + to;
}

TEST(GrammarDump, PortableDumpLeavesOutExactlyWhatFilesCannotCarry)
{
    GrammarPtr grammar = newGrammar();
    // One element for each thing the portable dump treats differently, plus "B", whose fixed value
    // it must keep. "N" has limits just as "O" does, because limits are to disappear from the
    // offset but not from the number.
    ASSERT_EQ(
        readDocument(
            grammar.get(),
            grammarDocument(
                R"(<structure name="S" id="1">)"
                R"(<number name="N" id="2" type="integer" length="2" bytealignment="left" minval="1" maxval="9"/>)"
                R"(<number name="E" id="3" type="float" length="4"/>)"
                R"(<offset name="O" id="4" length="4" minval="1" maxval="9" fixedval="5" references="S"/>)"
                R"(<grammarref name="G" id="5" filename="other.xml"/>)"
                R"(<scriptelement name="X" id="6"><script name="Run" type="Element">)"
                R"(<source language="Lua">a</source></script></scriptelement>)"
                R"(<binary name="B" id="7" length="1" fixedval="00"/></structure>)")),
        RC_SUCCESS);
    // Only the model gives a number the exponent display.
    Structure* s = structureNamed(grammar.get(), "S");
    ASSERT_EQ(StructureElementNumberSetDisplay(elementNamed(s, "E"), NUMBER_DISPLAY_EXPONENT), RC_SUCCESS);

    // The expected text is made by editing the full dump rather than written out. The edits below
    // are thus the complete list of differences, and a line that the portable dump loses or adds
    // beyond them fails the comparison.
    const std::string full = DumpGrammar(grammar.get());
    std::vector<std::string> expected = linesOf(full);
    dropLine(expected, "element S.N", "byte alignment");
    // "E" sets no byte alignment, yet the full dump prints one for it, so the line has to go here
    // as well as from "N".
    dropLine(expected, "element S.E", "byte alignment");
    // The exponent display is not left out but shown as decimal, so the line remains with another
    // value.
    replaceLine(expected, "element S.E", "display: exponent", "display: decimal");
    dropLine(expected, "element S.O", "min value");
    dropLine(expected, "element S.O", "max value");
    dropLine(expected, "element S.O", "fixed values");
    // Grammar references and script elements shrink to one line with path, kind and name. The file
    // name and the script's content go with the rest of the item.
    replaceSection(expected, "element S.G", R"(element S.G: grammarref "G")");
    replaceSection(expected, "element S.X", R"(element S.X: script "X")");
    EXPECT_EQ(DumpGrammar(grammar.get(), DumpOptions{true}), joined(expected));
    // What stays of the offset and the number is still there.
    EXPECT_TRUE(has(section(full, "element S.O"), "fixed values: 1"));
    // This line is in the full dump and no edit above touches it, so the equality just checked
    // means that the portable dump has it too.
    EXPECT_TRUE(has(section(full, "element S.N"), R"(min value: unsigned "1" name "" description "")"));
}

} // namespace
