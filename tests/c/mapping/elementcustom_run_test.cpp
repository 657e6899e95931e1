// Custom elements across a whole mapping run: a script starts once per run and ends with it, and each
// script's hook answers with its own globals however the elements of several scripts take turns.
#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mapping_test;

namespace {

struct Language {
    const char* name;
    const char* attribute; // the script's language in the grammar file
    // A data-type script: its top level prints "top", "init" prints "init", "terminate" prints "end"; the
    // byte hook answers 1.
    const char* counted;
};

const Language kLanguages[] = {
    {"Lua", "Lua",
     "print('top')\n"
     "function init() print('init') end\n"
     "function terminate() print('end') end\n"
     "function parseByteRange(e, v, a, b, r) return 1 end\n"},
    {"Python", "Python",
     "print('top')\n"
     "def init():\n    print('init')\n"
     "def terminate():\n    print('end')\n"
     "def parseByteRange(e, v, a, b, r):\n    return 1\n"},
};

std::string script(int id, const char* language, const std::string& source)
{
    return "<script name=\"S" + std::to_string(id) + "\" type=\"DataType\" language=\"" + language +
           "\" id=\"" + std::to_string(id) + "\"><source language=\"" + language + "\">" + escaped(source) +
           "</source></script>";
}

// S holds Record, repeated without limit, of the given elements.
std::string records(const std::string& scripts, const std::string& elements)
{
    return "<scripts>" + scripts +
           "</scripts>"
           "<structure name=\"S\" length=\"remaining\"><structure name=\"Record\" repeatmax=\"unlimited\">" +
           elements + "</structure></structure>";
}

// The start of every Record, in bits.
std::vector<std::string> recordStarts(const std::vector<std::string>& lines)
{
    std::vector<std::string> starts;
    for (const std::string& line : lines) {
        const size_t at = line.find("S Record[");
        if (at != std::string::npos)
            starts.push_back(line.substr(line.find('@', at) + 1));
    }
    return starts;
}

} // namespace

TEST(CustomElementRun, TheScriptStartsAndEndsOncePerRun)
{
    for (const Language& language : kLanguages) {
        Mapping mapping(records(script(1, language.attribute, language.counted),
                                "<custom name=\"c\" length=\"1\" script=\"id:1\"/>"),
                        Bytes(5, 0x41));
        for (size_t run = 1; run <= 2; ++run) {
            mapping.results = newResults();
            ASSERT_EQ(mapping.run(), RC_SUCCESS) << language.name;
            EXPECT_EQ(recordStarts(mapping.lines()), (std::vector<std::string>{"0", "8", "16", "24", "32"}))
                << language.name << " run " << run;
            for (const char* printed : {"'top'", "'init'", "'end'"})
                EXPECT_EQ(loggedCount(mapping.log, printed), run) << language.name << " " << printed;
        }
    }
}

TEST(CustomElementRun, EachScriptAnswersWithItsOwnGlobals)
{
    // Both scripts keep their answer in a global of the same name; a record is 1 + 2 bytes long only when
    // each element's hook reads its own.
    const auto answering = [](const char* language, int answer) {
        return std::string(language) == "Lua"
                   ? "size = " + std::to_string(answer) +
                         "\nfunction parseByteRange(e, v, a, b, r) return size end\n"
                   : "size = " + std::to_string(answer) +
                         "\ndef parseByteRange(e, v, a, b, r):\n    return size\n";
    };
    const struct {
        const char* first;
        const char* second;
    } cases[] = {{"Lua", "Lua"}, {"Python", "Python"}, {"Lua", "Python"}};
    for (const auto& c : cases) {
        Mapping mapping(
            records(script(1, c.first, answering(c.first, 1)) + script(2, c.second, answering(c.second, 2)),
                    "<custom name=\"a\" length=\"1\" script=\"id:1\"/>"
                    "<custom name=\"b\" length=\"1\" script=\"id:2\"/>"),
            Bytes(9, 0x41));
        ASSERT_EQ(mapping.run(), RC_SUCCESS) << c.first << " " << c.second;
        EXPECT_EQ(recordStarts(mapping.lines()), (std::vector<std::string>{"0", "24", "48"}))
            << c.first << " " << c.second;
    }
}

// One script maps elements of different names: each call hands the hook its own element, however the
// script objects of the last call are kept.
TEST(CustomElementRun, EachCallSeesItsOwnElement)
{
    const struct {
        const char* language;
        const char* hook;
    } cases[] = {
        {"Lua", "function parseByteRange(e, v, a, b, r) return string.len(e:getName()) end\n"},
        {"Python", "def parseByteRange(e, v, a, b, r):\n    return len(e.getName())\n"},
    };
    for (const auto& c : cases) {
        Mapping mapping(records(script(1, c.language, c.hook),
                                "<custom name=\"a\" length=\"1\" script=\"id:1\"/>"
                                "<custom name=\"bb\" length=\"1\" script=\"id:1\"/>"),
                        Bytes(9, 0x41));
        ASSERT_EQ(mapping.run(), RC_SUCCESS) << c.language;
        EXPECT_EQ(recordStarts(mapping.lines()), (std::vector<std::string>{"0", "24", "48"})) << c.language;
    }
}
