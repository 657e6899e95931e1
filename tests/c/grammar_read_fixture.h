// Reading grammar documents in tests: a document given as text read through a memory stream into a new
// grammar, and lookups of what it made by name.
#ifndef PLENWOOD_TESTS_GRAMMAR_READ_FIXTURE_H
#define PLENWOOD_TESTS_GRAMMAR_READ_FIXTURE_H

#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/structure.h"
#include "c/structurereader.h"
#include "c/twgrammar.h"

#include "grammar_fixture.h"
#include "log_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace grammar_read_test {

using namespace grammar_test;

using ManagerPtr = Owned<GrammarManager, GrammarManagerDestroy>;

// The path of a grammar fixture below tests/c/data/grammars.
inline std::string fixturePath(const std::string& name)
{
    return std::string(PLENWOOD_SOURCE_DIR) + "/tests/c/data/grammars/" + name;
}

inline RC destroyStream(GioStream* stream)
{
    return GioDestroy(stream);
}
using StreamPtr = Owned<GioStream, destroyStream>;

// A memory stream holding the bytes, positioned at the start.
inline StreamPtr memoryStream(const std::string& bytes)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
    EXPECT_EQ(GioWrite(stream, bytes.data(), bytes.size()), RC_SUCCESS);
    EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    return StreamPtr(stream);
}

// Reads the document into the grammar; the version lands in `version` when given.
inline RC readDocument(Grammar* grammar, const std::string& document, Log* log = nullptr,
                       std::string* version = nullptr)
{
    StreamPtr stream = memoryStream(document);
    char text[GRAMMAR_VERSION_SIZE] = "unset";
    const RC rc = GrammarReadFromStream(grammar, text, stream.get(), "test.xml", log);
    if (version != nullptr)
        *version = text;
    return rc;
}

// A document with the grammar's structures inside the usual envelope.
inline std::string grammarDocument(const std::string& structures,
                                   const std::string& grammarAttributes = "name=\"G\" start=\"S\"")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ufwb version=\"1.12\">\n<grammar " +
           grammarAttributes + ">\n" + structures + "\n</grammar>\n</ufwb>\n";
}

// The top-level structure of that name, NULL when there is none.
inline Structure* structureNamed(Grammar* grammar, const char* name)
{
    Structure* structure = nullptr;
    bool found = false;
    EXPECT_EQ(GrammarQueryNodeByName(grammar, text(name).get(), &structure, &found), RC_SUCCESS);
    return found ? structure : nullptr;
}

inline int32_t nodeCount(Grammar* grammar)
{
    int32_t count = -1;
    EXPECT_EQ(GrammarQueryNodeCount(grammar, &count), RC_SUCCESS);
    return count;
}

inline std::vector<std::string> nodeNames(Grammar* grammar)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < nodeCount(grammar); i++) {
        Structure* structure = nullptr;
        EXPECT_EQ(GrammarQueryNodeByIndex(grammar, i, &structure), RC_SUCCESS);
        names.push_back(nameOf(structure));
    }
    return names;
}

inline bool contains(const std::vector<std::string>& messages, const std::string& wanted)
{
    for (const std::string& message : messages)
        if (message.find(wanted) != std::string::npos)
            return true;
    return false;
}

} // namespace grammar_read_test

#endif
