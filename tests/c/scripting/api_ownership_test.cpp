// Who owns the records behind script objects: a script releases only what its object holds, and an object
// keeps what it stands for (a result also its container) for as long as the script keeps the object.
#include "c/error.h"
#include "c/mem.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/testing.h"

#include "tests/c/api_fixture.h"
#include "tests/c/mapping_fixture.h"
#include "python_engine_fixture.h"

#include <gtest/gtest.h>
#if PLENWOOD_ADDRESS_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// ---- Releasing records a script does not own ----

// "S": a byte, a Python script element holding `source`, a byte; mapped twice by one mapper, so that a
// record the script freed would be used again by the second run.
struct ScriptElementMapping : mapping_test::Mapping {
    explicit ScriptElementMapping(const std::string& source)
        : mapping_test::Mapping(R"(<structure name="S" id="1"><binary name="first" id="2" length="1"/>)"
                                R"(<scriptelement name="x" id="3"><script name="X" type="Element">)"
                                R"(<source language="Python">)" +
                                    source +
                                    R"(</source></script></scriptelement>)"
                                    R"(<binary name="last" id="4" length="1"/></structure>)",
                                bytes_test::countingBytes(4))
    {
    }
    // The lines of both runs, each run's code in front.
    Lines twice()
    {
        Lines all;
        for (int i = 0; i < 2; i++) {
            all.push_back("rc " + std::to_string(run()));
            for (const std::string& line : lines())
                all.push_back(line);
        }
        return all;
    }
};

struct ReleaseCase {
    const char* name;
    const char* source;
};

// Each tries to release a record that the mapper, not the script, holds. Whatever the attempt raises, the
// mapping ends as one with a harmless script does.
const ReleaseCase kReleaseCases[] = {
    {"DeleteMapper", "delete_StructureMapper(currentMapper)"},
    {"DeleteByteViewAgain", "for i in range(4):\n    delete_ByteView(currentByteView)"},
    {"DeleteCurrentResults", "delete_Results(currentMapper.getCurrentResults())"},
    {"DeleteResult", "delete_Result(currentMapper.getCurrentResults().getRootResult())"},
    {"DeleteThroughExtension", "import _tarnwick\n_tarnwick.delete_StructureMapper(currentMapper)\n"
                               "for i in range(4):\n    _tarnwick.delete_ByteView(currentByteView)"},
    {"DeleteBorrowedTwice", "import _tarnwick\nr = currentMapper.getCurrentResults()\n"
                            "for i in range(4):\n    _tarnwick.delete_Results(r)"},
    {"OwnMapper", "currentMapper.thisown = True\ndel currentMapper"},
    {"AcquireMapper", "currentMapper.this.acquire()\ndel currentMapper"},
    {"OwnThroughThis", "currentMapper.this.own(1)\ncurrentByteView.this.own(True)\n"
                       "del currentMapper, currentByteView"},
    {"DeleteThenOwn", "import _tarnwick\nv = currentMapper.getCurrentByteView()\n"
                      "_tarnwick.delete_ByteView(v)\nv.thisown = True\nv.getByteArray()\ndel v"},
};

class ApiOwnershipReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ApiOwnershipReleaseTest, AScriptReleasesNoRecordItDoesNotOwn)
{
    // Each attempt is caught, so that a refusal does not end the script before the next attempt.
    std::string guarded = "import sys\n";
    std::string body = GetParam().source;
    guarded += "try:\n";
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        guarded += "    " + body.substr(start, end - start) + "\n";
        start = end + 1;
    }
    guarded += "except Exception as e:\n    print(type(e).__name__)\n";
    ScriptElementMapping harmless("pass");
    ScriptElementMapping hostile(guarded);
    EXPECT_EQ(hostile.twice(), harmless.twice());
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiOwnershipReleaseTest, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// The raw destructors are not among the module's names, and an object lets go of a record at most once.
TEST(ApiOwnershipPython, DestructorsAreNotModuleNamesAndRunOnce)
{
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    EXPECT_EQ(api.run("import tarnwick\n"
                      "return ' '.join(n for n in dir(tarnwick) if n.startswith('delete_')),"
                      " ' '.join(n for n in globals() if n.startswith('delete_')),"
                      " callable(tarnwick._tarnwick.delete_Value)"),
              (Lines{"t:", "t:", "b:1"}));
    // A released object stands for no record any more: its methods refuse instead of reading freed memory.
    const Lines answer = api.run("import _tarnwick\n"
                                 "v = Value()\n"
                                 "first = err(_tarnwick.delete_Value, v)\n"
                                 "second = err(_tarnwick.delete_Value, v)\n"
                                 "return first, second.startswith('RuntimeError'), v.thisown,"
                                 " err(setattr, v, 'thisown', True).startswith('no error')");
    EXPECT_EQ(answer, (Lines{"t:no error", "b:1", "b:0", "b:0"}));
    // Nor can an owning object give its record up: nothing would release it then.
    EXPECT_EQ(
        api.run("v = Value()\n"
                "return err(setattr, v, 'thisown', False).split(':')[0], err(v.this.disown).split(':')[0],"
                " err(v.this.own, 0).split(':')[0], v.thisown, err(v.this.own, 1)"),
        (Lines{"t:TypeError", "t:TypeError", "t:TypeError", "b:1", "t:no error"}));
}

// A thread a script starts runs beside the mapping, whose records take no lock: each call it makes is
// refused. A mapping it starts is refused too; it used to wait for good for the lock its joining script
// held. Letting go of what it holds stays allowed, or its objects could never be collected.
TEST(ApiOwnershipPython, AThreadAScriptStartsIsRefusedTheApi)
{
    ScriptElementMapping mapping(mapping_test::escaped(
        "import threading\n"
        "held = Results()\n"
        "seen = []\n"
        "def use():\n"
        "    global held\n"
        "    calls = (('mapper', lambda: currentMapper.getCurrentResults()),\n"
        "             ('view', lambda: currentByteView.getLength()),\n"
        "             ('held results', lambda: held.getRootResult()),\n"
        "             ('new value', lambda: Value()),\n"
        "             ('mapping', lambda: StructureMapper(currentMapper.getCurrentGrammar(),\n"
        "                                                 currentMapper.getCurrentByteArray(), "
        "None).process()))\n"
        "    for name, call in calls:\n"
        "        try:\n"
        "            call()\n"
        "            seen.append(name + ' allowed')\n"
        "        except RuntimeError as e:\n"
        "            seen.append(name + ' refused: ' + str(e))\n"
        "    del held\n"
        "    seen.append('released')\n"
        "t = threading.Thread(target=use)\n"
        "t.start()\n"
        "t.join()\n"
        "for line in seen:\n"
        "    print(line)\n"));
    bool finished = python_test::finishesWithin(std::chrono::seconds(30),
                                                [&mapping] { EXPECT_EQ(mapping.run(), RC_SUCCESS); });
    ASSERT_TRUE(finished) << "the mapping waits for its script's thread for good";
    const std::string refused = " refused: tarnwick can't be used from a thread a script started";
    for (const char* name : {"mapper", "view", "held results", "new value", "mapping"})
        EXPECT_TRUE(mapping_test::logged(mapping.log, name + refused))
            << name << testing::PrintToString(mapping.log.messages());
    EXPECT_TRUE(mapping_test::logged(mapping.log, "released"));
    ScriptElementMapping harmless("pass");
    ASSERT_EQ(harmless.run(), RC_SUCCESS);
    EXPECT_EQ(mapping.lines(), harmless.lines());
}

// What such a thread lets go of is released once the script's run ends: a mapper the script made, whose
// release enters the script's engine, stopped the thread, and the script joining it, for good.
TEST(ApiOwnershipPython, WhatAScriptThreadLetsGoOfIsReleasedAfterTheRun)
{
    const char* const drops[] = {"m", "i", "m, i"};
    for (const char* dropped : drops) {
        SCOPED_TRACE(dropped);
        ScriptElementMapping mapping(mapping_test::escaped(
            std::string("import sys, threading\n"
                        "if not hasattr(sys, 'nested'):\n"
                        "    sys.nested = 1\n"
                        "    m = StructureMapper(currentMapper.getCurrentGrammar(),"
                        " currentMapper.getCurrentByteArray(), None)\n"
                        "    m.process()\n"
                        "    i = iter(StructureIterator(currentMapper.getCurrentGrammar()))\n"
                        "    def drop():\n"
                        "        global ") +
            dropped + "\n        del " + dropped +
            "\n"
            "    t = threading.Thread(target=drop)\n"
            "    t.start()\n"
            "    t.join()\n"
            "    print('joined')\n"));
        const bool finished = python_test::finishesWithin(
            std::chrono::seconds(30), [&mapping] { EXPECT_EQ(mapping.run(), RC_SUCCESS); });
        ASSERT_TRUE(finished) << "the script's thread waits for good to let go of its objects";
        EXPECT_TRUE(mapping_test::logged(mapping.log, "joined"))
            << testing::PrintToString(mapping.log.messages());
    }
}

// Names a script adds to the module every engine shares go with the script's interpreter, and what they
// name with them: kept there, it outlived its interpreter and was never freed.
TEST(ApiOwnershipPython, NamesAddedToTheSharedModuleGoWithTheirInterpreter)
{
    {
        ScriptElementMapping mapping("import tarnwick, _tarnwick\n"
                                     "tarnwick.kept = [Results(), currentMapper.getCurrentResults()]\n"
                                     "_tarnwick.kept = Value()\n");
        ASSERT_EQ(mapping.run(), RC_SUCCESS);
    }
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    EXPECT_EQ(
        api.run("import tarnwick, _tarnwick\n"
                "return hasattr(tarnwick, 'kept'), hasattr(_tarnwick, 'kept'), callable(tarnwick.Results)"),
        (Lines{"b:0", "b:0", "b:1"}));
}

// A mapper's object kept where every engine reaches it outlives the mapper: its methods are refused.
TEST(ApiOwnershipPython, AMapperObjectOutlivingItsMapperIsRefused)
{
    {
#if PLENWOOD_ADDRESS_SANITIZED
        // The stashed object belongs to an interpreter that ends before the object does, and is never freed:
        // a known leak of objects kept in a shared class, not what this test checks.
        __lsan::ScopedDisabler stashIsKnownToLeak;
#endif
        ScriptElementMapping mapping("import tarnwick\ntarnwick.Value.kept = currentMapper");
        ASSERT_EQ(mapping.run(), RC_SUCCESS);
    }
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    const char* invalid = nullptr;
    ErrorQueryText(RC_INVALID_PARAMETER, &invalid);
    EXPECT_EQ(api.run("import tarnwick\n"
                      "m = tarnwick.Value.kept\n"
                      "del tarnwick.Value.kept\n"
                      "return err(m.getCurrentOffset), err(m.process), m.thisown"),
              (Lines{std::string("t:OSError: StructureMapperQueryCurrentOffset: ") + invalid,
                     std::string("t:OSError: StructureMapperProcessFile: ") + invalid, "b:0"}));
}

// ---- Results and results outliving what made them ----

class ApiOwnershipTest : public api_test::ApiTest {
protected:
    ApiOwnershipTest()
        : grammar(
              mapping_test::grammarOf(R"(<structure name="S" id="1">)"
                                      R"(<number name="a" id="2" type="integer" length="1"/>)"
                                      R"(<number name="b" id="3" type="integer" length="1"/></structure>)")),
          array(mapping_test::arrayOf({1, 2, 3, 4}))
    {
        api.global("g", "Grammar", grammar.get());
        api.global("a", "ByteArray", array.get());
        // facts(r): what a result answers about itself, as one text.
        api.run(pick("function facts(r)\n"
                     "  return table.concat({r:getType(), r:getLevel(), r:getIteration(), r:getStartBitPos(),"
                     " r:getBitLength(), tostring(r:getName())}, ' ')\n"
                     "end",
                     "global facts\n"
                     "def facts(r):\n"
                     "    return ' '.join(str(x) for x in (r.getType(), r.getLevel(), r.getIteration(),"
                     " r.getStartBitPos(), r.getBitLength(), r.getName()))"));
    }

    // Runs `keep` (which leaves results in `kept`), reads their facts, runs `drop`, collects, reads them
    // again: both readings, which must agree.
    void expectKeptResultsAnswerAlike(const std::string& keep, const std::string& drop)
    {
        const std::string read = pick("local t = {} for i, r in ipairs(kept) do t[i] = facts(r) end\n"
                                      "return table.concat(t, '|')",
                                      "global kept\nreturn '|'.join(facts(r) for r in kept)");
        api.run(keep);
        const std::string before = api.answer(read);
        api.run(drop);
        api.run(pick("collectgarbage() collectgarbage()", "import gc\ngc.collect()"));
        const std::string after = api.answer(read);
        EXPECT_EQ(before.rfind("t:", 0), 0u) << before;
        EXPECT_EQ(after, before);
    }

    mapping_test::GrammarPtr grammar;
    mapping_test::ArrayPtr array;
};

TEST_P(ApiOwnershipTest, AResultOutlivesItsContainerProxy)
{
    expectKeptResultsAnswerAlike(
        pick("rs = tarnwick.Results()\n"
             "local s = rs:addStructureStart(g:getStructureByName('S'), 3, 2, 'named', true)\n"
             "kept = {rs:getRootResult(), s}",
             "global rs, kept\n"
             "rs = Results()\n"
             "s = rs.addStructureStart(g.getStructureByName('S'), 3, 2, 'named', True)\n"
             "kept = [rs.getRootResult(), s]"),
        pick("rs = nil", "global rs\ndel rs"));
}

// A second run replaces the mapper's current container: results of the first stay whole.
TEST_P(ApiOwnershipTest, AResultOutlivesTheRunThatMadeIt)
{
    expectKeptResultsAnswerAlike(pick("m = tarnwick.StructureMapper(g, a, nil)\n"
                                      "m:process()\n"
                                      "local current = m:getCurrentResults()\n"
                                      "kept = {current:getResultByName('b'), current:getRootResult()}",
                                      "global m, kept\n"
                                      "m = StructureMapper(g, a, None)\n"
                                      "m.process()\n"
                                      "current = m.getCurrentResults()\n"
                                      "kept = [current.getResultByName('b'), current.getRootResult()]"),
                                 pick("collectgarbage() m:process() m:process() m = nil",
                                      "global m\nm.process()\nm.process()\ndel m"));
}

// Cut results answer their own queries, even after new results took the places they had in their container.
TEST_P(ApiOwnershipTest, ACutResultKeepsItsOwnAnswers)
{
    expectKeptResultsAnswerAlike(
        pick("rs = tarnwick.Results()\n"
             "local e = g:getStructureByName('S'):getElementByName('b')\n"
             "local el = rs:addElement(e, 2, 5, tarnwick.Value())\n"
             "kept = {el, rs:addStructureStart(g:getStructureByName('S'), 1, 0, 'cut', true)}",
             "global rs, kept\n"
             "rs = Results()\n"
             "e = g.getStructureByName('S').getElementByName('b')\n"
             "el = rs.addElement(e, 2, 5, Value())\n"
             "kept = [el, rs.addStructureStart(g.getStructureByName('S'), 1, 0, 'cut', True)]"),
        pick("rs:cut(kept[1])\n"
             "local e = g:getStructureByName('S'):getElementByName('a')\n"
             "for i = 1, 50 do rs:addStructureStart(g:getStructureByName('S'), 9, 7, 'new', true)"
             " rs:addElement(e, 4, 3, nil) end\n"
             "rs = nil",
             "global rs\n"
             "rs.cut(kept[0])\n"
             "e = g.getStructureByName('S').getElementByName('a')\n"
             "for i in range(50):\n"
             "    rs.addStructureStart(g.getStructureByName('S'), 9, 7, 'new', True)\n"
             "    rs.addElement(e, 4, 3, None)\n"
             "del rs"));
}

// An object of a result holds its container: while the script keeps only the result, the container lives.
TEST_P(ApiOwnershipTest, AResultObjectHoldsItsContainer)
{
    uint64_t before = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&before), RC_SUCCESS);
    api.run(pick("kept = tarnwick.Results():getRootResult() collectgarbage() collectgarbage()",
                 "global kept\nkept = Results().getRootResult()"));
    uint64_t holding = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&holding), RC_SUCCESS);
    EXPECT_EQ(holding, before + 1);
    api.run(pick("kept = nil collectgarbage() collectgarbage()", "global kept\nkept = None"));
    uint64_t after = 0;
    ASSERT_EQ(ResultsQueryContainerCount(&after), RC_SUCCESS);
    EXPECT_EQ(after, before);
}

API_TEST_LANGUAGES(ApiOwnershipTest);

} // namespace
