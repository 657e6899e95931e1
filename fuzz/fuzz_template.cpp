// Binary templates from the input, mapped through the driver script with the tests' stand-in template
// packages (tests/c/data/python): whatever tree the packages build, or however they fail, the driver's
// results must stay consistent and the mapping must end. The input is the template text of a script element
// followed by a 4-byte number, over 256 fixed bytes; one mapper maps every input, so its Python engine is
// made once. Counts of more than three digits are skipped: the notation's repeat would otherwise only measure
// time.
#include "c/elementscript.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"

#include "fuzz_mapping.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

const char* const kGrammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="G" start="S"><structure name="S" id="1">
<scriptelement name="t" id="2"><script name="T" type="Element"><source language="BinaryTemplate">big;</source>
</script></scriptelement><number name="n" id="3" type="integer" length="4"/></structure></grammar></ufwb>
)";

struct Target {
    fuzz_mapping::QuietLog log;
    Grammar* grammar = nullptr;
    ByteArray* array = nullptr;
    StructureMapper* mapper = nullptr;
    Script* script = nullptr;

    Target()
    {
        // Read once, as Python starts: before the first engine.
        setenv("PLENWOOD_PYTHON_PATH", PLENWOOD_SOURCE_DIR "/tests/c/data/python", 1);
        grammar = fuzz_mapping::readGrammar(kGrammar, strlen(kGrammar));
        if (grammar == nullptr)
            abort();
        std::vector<uint8_t> bytes(256);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        fuzz_mapping::require(ByteArrayCreate(&array), "ByteArrayCreate");
        fuzz_mapping::require(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()),
                              "ByteArrayInsertBytes");
        fuzz_mapping::require(StructureMapperCreate(&mapper, 0, grammar, array, log.source),
                              "StructureMapperCreate");
        Structure* structure = nullptr;
        bool found = false;
        TarnString* name = nullptr;
        fuzz_mapping::require(StringCreateFromUtf8String(&name, nullptr, "S"), "StringCreateFromUtf8String");
        fuzz_mapping::require(GrammarQueryNodeByName(grammar, name, &structure, &found),
                              "GrammarQueryNodeByName");
        StringDestroy(name);
        StructureElement* element = nullptr;
        fuzz_mapping::require(StructureQueryElementByIndex(structure, 0, &element),
                              "StructureQueryElementByIndex");
        fuzz_mapping::require(StructureElementScriptQueryScript(element, &script),
                              "StructureElementScriptQueryScript");
    }
};

bool countsSmall(const uint8_t* data, size_t size)
{
    size_t digits = 0;
    for (size_t i = 0; i < size; i++) {
        digits = isdigit(data[i]) ? digits + 1 : 0;
        if (digits > 3)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    static Target target;
    if (size == 0 || size > 4096 || !countsSmall(data, size))
        return 0;
    TarnString* source = nullptr;
    fuzz_mapping::require(StringCreate(&source, nullptr), "StringCreate");
    // Text that is not UTF-8 is refused by the string; the template then stays the last one.
    if (StringSetUTF8String(source, reinterpret_cast<const char*>(data), size) == RC_SUCCESS)
        fuzz_mapping::require(ScriptSetSource(target.script, source), "ScriptSetSource");
    StringDestroy(source);
    Results* results = nullptr;
    fuzz_mapping::require(ResultsCreate(&results), "ResultsCreate");
    bool failed = false;
    fuzz_mapping::require(StructureMapperProcessFile(target.mapper, results, &failed, nullptr),
                          "StructureMapperProcessFile");
    uint32_t count = 0;
    fuzz_mapping::require(ResultsQueryResultCount(results, &count), "ResultsQueryResultCount");
    fuzz_mapping::require(ResultsDestroy(results), "ResultsDestroy");
    return 0;
}
