// Writing grammars in tests: a grammar written onto a memory stream as text, read back into a new grammar
// of a grammar manager (validated against the built-in schema while it is read), and the schema check of a
// written document by xmllint.
#ifndef PLENWOOD_TESTS_GRAMMAR_WRITE_FIXTURE_H
#define PLENWOOD_TESTS_GRAMMAR_WRITE_FIXTURE_H

#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/structurereader.h"
#include "c/structurewriter.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_read_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace grammar_write_test {

using namespace grammar_read_test;

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The document the grammar writes; `rc` receives the writer's code.
inline std::string written(Grammar* grammar, bool byId, RC* rc = nullptr)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    StreamPtr owned(stream);
    EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
    const RC result = GrammarWriteToStream(grammar, GRAMMAR_FILE_VERSION, stream, byId, false);
    if (rc != nullptr)
        *rc = result;
    else
        EXPECT_EQ(result, RC_SUCCESS);
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    return std::string(reinterpret_cast<const char*>(data), count);
}

// Grammars read through one manager, validated while read; each lives as long as the reader.
class ManagedReader {
public:
    ManagedReader()
    {
        GrammarManager* made = nullptr;
        EXPECT_EQ(GrammarManagerCreate(&made), RC_SUCCESS);
        manager_.reset(made);
    }

    // The document read into a new grammar of the manager; NULL when reading failed.
    Grammar* read(const std::string& document, RC* rc = nullptr)
    {
        Grammar* grammar = nullptr;
        EXPECT_EQ(GrammarCreate(&grammar, manager_.get(), true, "test", nullptr), RC_SUCCESS);
        grammars_.emplace_back(grammar);
        const RC result = readDocument(grammar, document, log_.log());
        if (rc != nullptr)
            *rc = result;
        return result == RC_SUCCESS ? grammar : nullptr;
    }

    Grammar* readFile(const std::string& path) { return read(fileText(path)); }

    log_test::LogMessages& log() { return log_; }

private:
    ManagerPtr manager_;
    log_test::LogMessages log_;
    std::vector<GrammarPtr> grammars_;
};

// Whether xmllint finds the document valid against the built-in schema; its complaints land in `output`.
inline bool schemaValid(const std::string& document, std::string* output = nullptr)
{
    char path[] = "/tmp/plenwood-grammar-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool wrote = write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    close(fd);
    const std::string command = "xmllint --noout --schema '" + std::string(PLENWOOD_SOURCE_DIR) +
                                "/c/grammarschema.xsd' '" + path + "' 2>&1";
    std::string text;
    int status = -1;
    if (wrote) {
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            size_t got = 0;
            while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                text.append(buffer, got);
            status = pclose(pipe);
        }
    }
    unlink(path);
    if (output != nullptr)
        *output = text;
    return status == 0;
}

} // namespace grammar_write_test

#endif
