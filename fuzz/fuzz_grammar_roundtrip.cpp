// Grammar documents read, written and read back: any input that reads without error is written by id and
// then by name; each written document must read back, write the same bytes again, and give a grammar whose
// dump equals the first grammar's (less what the format cannot carry). At the end every record is released
// (LeakSanitizer).
#include "tests/c/grammar_dump.h"

#include "fuzz_mapping.h"

#include "c/element.h"
#include "c/elementstructure.h"
#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/structure.h"
#include "c/structurereader.h"
#include "c/structurewriter.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    fprintf(stderr, "grammar round trip: %s\n%s\n", what, detail.c_str());
    abort();
}

using fuzz_mapping::require;

// What the grammar writes; `rc` receives the writer's code.
std::string writeGrammar(Grammar* grammar, bool byId, RC* rc)
{
    GioStream* stream = nullptr;
    require(GioCreateMemory(&stream), "GioCreateMemory");
    require(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    *rc = GrammarWriteToStream(grammar, GRAMMAR_FILE_VERSION, stream, byId, false);
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    require(GioMemoryQueryData(stream, &bytes, &count), "GioMemoryQueryData");
    std::string text(reinterpret_cast<const char*>(bytes), count);
    require(GioDestroy(stream), "GioDestroy");
    return text;
}

// Whether a structure inherits, through its parents, a structure it lies within: what reading derives for it
// then depends on the order the links are made in, and grows with every read.
bool inheritsItsEnclosure(Structure* structure, int depth = 0)
{
    if (depth > STRUCTURE_MAX_DEPTH)
        return true;
    Structure* parent = nullptr;
    StructureQueryParent(structure, &parent);
    for (int links = 0; parent != nullptr && links <= STRUCTURE_MAX_DEPTH; ++links) {
        Structure* enclosing = structure;
        for (int levels = 0; enclosing != nullptr && levels <= STRUCTURE_MAX_DEPTH; ++levels) {
            if (enclosing == parent)
                return true;
            Structure* next = nullptr;
            StructureQueryEnclosingStructure(enclosing, &next);
            enclosing = next;
        }
        Structure* next = nullptr;
        StructureQueryParent(parent, &next);
        parent = next;
    }
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; ++i) {
        StructureElement* element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        Structure* nested = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) == RC_SUCCESS &&
            StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_STRUCTURE &&
            StructureElementStructureQueryStructure(element, &nested) == RC_SUCCESS && nested != nullptr &&
            inheritsItsEnclosure(nested, depth + 1))
            return true;
    }
    return false;
}

bool anyInheritsItsEnclosure(Grammar* grammar)
{
    int32_t count = 0;
    GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; i < count; ++i) {
        Structure* structure = nullptr;
        if (GrammarQueryNodeByIndex(grammar, i, &structure) == RC_SUCCESS && inheritsItsEnclosure(structure))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // GRAMMAR_ROUNDTRIP_DEBUG=<file> traces the engine into the file, for replaying an input.
    static const char* debugTrace = getenv("GRAMMAR_ROUNDTRIP_DEBUG");
    static const bool traced = [] {
        const TraceSettings settings = {debugTrace, debugTrace != nullptr ? 9 : -1, nullptr, nullptr};
        return TraceCreate(nullptr, &settings) == RC_SUCCESS;
    }();
    (void)traced;

    fuzz_mapping::QuietLog quiet;
    GrammarManager* manager = nullptr;
    require(GrammarManagerCreate(&manager), "GrammarManagerCreate");

    RC rc = RC_SUCCESS;
    const char* document = reinterpret_cast<const char*>(data);
    Grammar* original = fuzz_mapping::readGrammar(document, size, manager, quiet.log);
    if (original != nullptr) {
        grammar_dump::DumpOptions portable;
        portable.portableOnly = true;
        const std::string dump = grammar_dump::DumpGrammar(original, portable);
        // Ids past 32 bits, handed out after a file's largest ones, have no form in a file (a reference to
        // one is refused): such a grammar is only written.
        uint32_t idCounter = 0;
        require(GrammarQueryIdCounter(original, &idCounter), "GrammarQueryIdCounter");
        // Nor can a grammar whose structures inherit what they are nested in be rebuilt exactly.
        const bool recursive = anyInheritsItsEnclosure(original);
        for (bool byId : {true, false}) {
            const std::string first = writeGrammar(original, byId, &rc);
            if (idCounter > INT32_MAX || recursive)
                continue;
            if (rc != RC_SUCCESS)
                fail("write failed", std::to_string(static_cast<int>(rc)));
            Grammar* again = fuzz_mapping::readGrammar(first.data(), first.size(), manager, quiet.log);
            if (again == nullptr)
                fail("written document does not read", first);
            const std::string second = writeGrammar(again, byId, &rc);
            if (rc != RC_SUCCESS)
                fail("second write failed", first);
            if (second != first)
                fail("second write differs", first + "\n----\n" + second);
            const std::string dumpAgain = grammar_dump::DumpGrammar(again, portable);
            if (dumpAgain != dump)
                fail("read back differently", first + "\n----\n" + dump + "\n----\n" + dumpAgain);
            require(GrammarDestroy(again, nullptr), "GrammarDestroy");
        }
        require(GrammarDestroy(original, nullptr), "GrammarDestroy");
    }

    require(GrammarManagerDestroy(manager), "GrammarManagerDestroy");
    return 0;
}
