// Mapping in tests: a grammar read from its text, a byte array of given bytes, a mapper over both with a log
// whose messages the test reads back, and the results written as compact lines.
#ifndef PLENWOOD_TESTS_MAPPING_FIXTURE_H
#define PLENWOOD_TESTS_MAPPING_FIXTURE_H

#include "c/bytearray.h"
#include "c/element.h"
#include "c/gio.h"
#include "c/mask.h"
#include "c/results.h"
#include "c/structuremapper.h"

#include "bytes_fixture.h"
#include "grammar_read_fixture.h"
#include "log_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mapping_test {

using namespace grammar_read_test;
using bytes_test::Bytes;
using log_test::LogMessages;

using ArrayPtr = Owned<ByteArray, ByteArrayDestroy>;
using MapperPtr = Owned<StructureMapper, StructureMapperDestroy>;
using ResultsPtr = Owned<Results, ResultsDestroy>;

inline ArrayPtr arrayOf(const Bytes& bytes)
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (array != nullptr && !bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return ArrayPtr(array);
}

// Text as it stands inside an element of a grammar document (a script's source, say).
inline std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// A grammar read from the structures' text; the test fails when the reader refuses it.
inline GrammarPtr grammarOf(const std::string& structures,
                            const std::string& attributes = "name=\"G\" start=\"S\"")
{
    GrammarPtr grammar = newGrammar();
    EXPECT_EQ(readDocument(grammar.get(), grammarDocument(structures, attributes)), RC_SUCCESS);
    return grammar;
}

// Environment 0: the engines have interpreters of their own, as no calling script lends one.
inline MapperPtr mapperOf(Grammar* grammar, ByteArray* array, LogSrc* log, uint32_t environment = 0)
{
    StructureMapper* mapper = nullptr;
    EXPECT_EQ(StructureMapperCreate(&mapper, environment, grammar, array, log), RC_SUCCESS);
    return MapperPtr(mapper);
}

inline ResultsPtr newResults()
{
    Results* results = nullptr;
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    return ResultsPtr(results);
}

inline std::string nameOfElement(StructureElement* element)
{
    TarnString* name = nullptr;
    EXPECT_EQ(StructureElementQueryName(element, &name), RC_SUCCESS);
    return utf8Of(name);
}

inline std::string valueText(Value* value)
{
    if (value == nullptr)
        return "-";
    StringPtr text = owned_test::text("");
    EXPECT_EQ(ValueQueryStringRepresentation(value, text.get(), NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
    return utf8Of(text.get());
}

// One line per result in insertion order, indented by level: "S name[iteration] @start", "E @start+length"
// (the gap an end result closes),
// "name[iteration] @start+length = value", "mask = value"; positions and lengths in bits.
inline std::vector<std::string> linesOf(Results* results)
{
    std::vector<std::string> lines;
    const auto add = [](Result* result, void* context) -> RC {
        if (result == nullptr)
            return RC_SUCCESS;
        auto* out = static_cast<std::vector<std::string>*>(context);
        uint32_t type = 0;
        int32_t level = 0;
        int64_t start = 0;
        int64_t length = 0;
        EXPECT_EQ(ResultQueryType(result, &type), RC_SUCCESS);
        EXPECT_EQ(ResultQueryLevel(result, &level), RC_SUCCESS);
        EXPECT_EQ(ResultQueryStartBits(result, &start), RC_SUCCESS);
        EXPECT_EQ(ResultQueryLengthBits(result, &length), RC_SUCCESS);
        std::ostringstream line;
        line << std::string(static_cast<size_t>(std::max(level, 0)) * 2, ' ');
        if (type == RESULT_STRUCTURE_START_TYPE) {
            Structure* structure = nullptr;
            int32_t iteration = 0;
            EXPECT_EQ(ResultQueryStructure(result, &structure, &iteration), RC_SUCCESS);
            TarnString* name = nullptr;
            EXPECT_EQ(ResultQueryName(result, &name), RC_SUCCESS);
            line << "S " << (structure == nullptr ? std::string("Root") : utf8Of(name)) << "[" << iteration
                 << "] @" << start;
        } else if (type == RESULT_STRUCTURE_END_TYPE) {
            line << "E @" << start << "+" << length;
        } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            StructureElement* element = nullptr;
            Value* value = nullptr;
            int32_t iteration = 0;
            EXPECT_EQ(ResultQueryStructureElement(result, &element, &value, &iteration), RC_SUCCESS);
            line << nameOfElement(element) << "[" << iteration << "] @" << start << "+" << length << " = "
                 << valueText(value);
        } else if (type == RESULT_MASK_TYPE) {
            Mask* mask = nullptr;
            Value* value = nullptr;
            EXPECT_EQ(ResultQueryMask(result, &mask), RC_SUCCESS);
            EXPECT_EQ(ResultQueryValue(result, &value), RC_SUCCESS);
            TarnString* name = nullptr;
            EXPECT_EQ(MaskQueryName(mask, &name), RC_SUCCESS);
            line << utf8Of(name) << " = " << valueText(value);
        }
        out->push_back(line.str());
        return RC_SUCCESS;
    };
    EXPECT_EQ(ResultsWalk(results, add, &lines), RC_SUCCESS);
    return lines;
}

// The text dump of a whole-file mapping.
inline std::string dumpOf(StructureMapper* mapper, RC* rc = nullptr)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
    const RC dumped = StructureMapperDumpFile(mapper, stream);
    if (rc != nullptr)
        *rc = dumped;
    else
        EXPECT_EQ(dumped, RC_SUCCESS);
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return text;
}

// Whether one of the log's messages contains the text.
inline bool logged(const LogMessages& log, const std::string& text)
{
    for (const std::string& message : log.messages())
        if (message.find(text) != std::string::npos)
            return true;
    return false;
}

inline size_t loggedCount(const LogMessages& log, const std::string& text)
{
    size_t count = 0;
    for (const std::string& message : log.messages())
        if (message.find(text) != std::string::npos)
            count++;
    return count;
}

// A whole mapping of a grammar text over bytes: the grammar, the array, the log, the mapper and its results.
struct Mapping {
    explicit Mapping(const std::string& structures, const Bytes& bytes, bool withLog = true,
                     const std::string& attributes = "name=\"G\" start=\"S\"")
        : log(true), grammar(grammarOf(structures, attributes)), array(arrayOf(bytes)), results(newResults())
    {
        mapper = mapperOf(grammar.get(), array.get(), withLog ? log.source() : nullptr);
    }
    // Maps the whole array; the result code of the run.
    RC run()
    {
        failed = false;
        return StructureMapperProcessFile(mapper.get(), results.get(), &failed, nullptr);
    }
    std::vector<std::string> lines() { return linesOf(results.get()); }

    LogMessages log;
    GrammarPtr grammar;
    ArrayPtr array;
    ResultsPtr results;
    MapperPtr mapper;
    bool failed = false;
};

} // namespace mapping_test

#endif
