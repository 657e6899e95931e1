// Fixed-length strings padded with NULs: one rule for every encoding, and no export writes a control byte.
#include "c/gio.h"
#include "c/results.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mapping_test;

std::string exportOf(Results* results, RESULTS_EXPORT_FORMAT format)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    EXPECT_EQ(ResultsExportToFile(results, stream, format), RC_SUCCESS);
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &count), RC_SUCCESS);
    std::string text;
    if (data != nullptr)
        text.assign(reinterpret_cast<const char*>(data), count);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return text;
}

// The text in the encoding (UTF-16LE: each byte as a unit), padded with NUL characters to `units`.
Bytes paddedText(const std::string& text, bool wide, size_t units)
{
    Bytes bytes;
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        if (wide)
            bytes.push_back(0);
    }
    bytes.resize(units * (wide ? 2 : 1), 0);
    return bytes;
}

TEST(ElementStringPadding, OneRuleForEveryEncodingAndNoControlByteInAnExport)
{
    const struct {
        const char* what;
        std::string text;     // before the padding
        const char* shown;    // the value in the text form: control bytes as U+FFFD
        const char* xmlShown; // the value in XML: what XML cannot hold as U+FFFD, the rest escaped
    } texts[] = {
        {"NUL padding", "hello.txt", "hello.txt", "hello.txt"},
        {"a NUL inside the text", std::string("hello\0txt", 9), "hello\xEF\xBF\xBDtxt",
         "hello\xEF\xBF\xBDtxt"},
        {"a line break and a tab", "a\nb\tc",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c",
         "a&#10;b&#9;c"},
    };
    for (const auto& t : texts) {
        for (const char* encoding : {"", "UTF-8", "ISO-8859-1", "US-ASCII", "windows-1252", "UTF-16LE"}) {
            SCOPED_TRACE(std::string(t.what) + ", encoding '" + encoding + "'");
            const bool wide = std::string(encoding) == "UTF-16LE";
            const size_t units = 100;
            const std::string attribute =
                *encoding != '\0' ? std::string(" encoding=\"") + encoding + "\"" : "";
            Mapping m("<structure name=\"S\" length=\"remaining\"><string name=\"s\" type=\"fixed-length\" "
                      "length=\"" +
                          std::to_string(units * (wide ? 2 : 1)) + "\"" + attribute + "/></structure>",
                      paddedText(t.text, wide, units));
            ASSERT_EQ(m.run(), RC_SUCCESS);
            EXPECT_EQ(exportOf(m.results.get(), EXPORT_RESULTS_FORMAT_TEXT),
                      std::string("    S [0] (0)\n    {\n        s: \"") + t.shown + "\" [0]\n    }\n");
            const std::string xml = exportOf(m.results.get(), EXPORT_RESULTS_FORMAT_XML);
            EXPECT_NE(
                xml.find(std::string("<string name=\"s\" iteration=\"0\" value=\"") + t.xmlShown + "\"/>"),
                std::string::npos)
                << xml;
        }
    }
}

} // namespace
