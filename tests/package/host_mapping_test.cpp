// A host program that uses only the installed headers maps a file whose grammar runs a Lua and a Python
// script element. Built twice, against the static archive and against the shared library, so that a
// shared engine that cannot run its embedded interpreters (Python's extension modules and the script API
// module need the interpreter's symbols) fails here.
#include <c/bytearray.h>
#include <c/error.h>
#include <c/gio.h>
#include <c/grammarmgr.h>
#include <c/log.h>
#include <c/results.h>
#include <c/structuremapper.h>
#include <c/strutil.h>
#include <c/twgrammar.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string>* gMessages = nullptr;

// A destination whose handle is null counts as not made, so it gets one.
RC openRecorder(void** handle, void*)
{
    static int recorder;
    *handle = &recorder;
    return RC_SUCCESS;
}

// The mapper hands over only the messages that matter unless the destination asks for every one.
RC askForEverything(void*, uint32_t* mask)
{
    *mask = LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES;
    return RC_SUCCESS;
}

RC recordMessage(void*, const LOG_POS*, const char*, const char* text, int32_t, int32_t, bool)
{
    gMessages->push_back(text != nullptr ? text : "");
    return RC_SUCCESS;
}

// A scratch folder with a grammar and a data file, removed afterwards.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char pattern[] = "/tmp/plenwood-host-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    ~Scratch()
    {
        for (const std::string& file : files)
            unlink(file.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
        files.push_back(path);
        return path;
    }
    std::vector<std::string> files;
};

std::string grammarWithScripts(const std::string& lua, const std::string& python)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ufwb version=\"1.12\">\n"
           "  <grammar name=\"Host\" start=\"File\">\n"
           "    <structure name=\"File\" id=\"1\" endian=\"little\">\n"
           "      <scriptelement name=\"LuaPart\" id=\"2\"><script name=\"L\" type=\"Element\" id=\"3\">"
           "<source language=\"Lua\">" + lua + "</source></script></scriptelement>\n"
           "      <scriptelement name=\"PythonPart\" id=\"4\"><script name=\"P\" type=\"Element\" id=\"5\">"
           "<source language=\"Python\">" + python + "</source></script></scriptelement>\n"
           "      <number name=\"Tail\" id=\"6\" type=\"integer\" length=\"1\"/>\n"
           "    </structure>\n"
           "  </grammar>\n"
           "</ufwb>\n";
}

// What one mapping said: the log's texts and the results exported as text.
struct Mapped {
    std::vector<std::string> messages;
    std::string text;
};

Mapped mapFile(const std::string& grammarPath, const std::string& dataPath)
{
    Mapped out;
    gMessages = &out.messages;
    static const LOGDEST_FUNCTIONS functions = {openRecorder, nullptr, recordMessage, nullptr,
                                                nullptr,      nullptr, nullptr,       askForEverything};
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
    EXPECT_EQ(LogCreate(&log), RC_SUCCESS);
    EXPECT_EQ(LogSrcCreate(&source), RC_SUCCESS);
    EXPECT_EQ(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr), RC_SUCCESS);
    EXPECT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
    EXPECT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
    EXPECT_EQ(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES), RC_SUCCESS);

    StringFactory* strings = nullptr;
    TarnString* path = nullptr;
    GrammarManager* manager = nullptr;
    Grammar* grammar = nullptr;
    ByteStorage* storage = nullptr;
    ByteArray* bytes = nullptr;
    StructureMapper* mapper = nullptr;
    Results* results = nullptr;
    GioStream* stream = nullptr;
    EXPECT_EQ(StringFactoryQueryDefault(&strings), RC_SUCCESS);
    EXPECT_EQ(StringCreateFromUtf8String(&path, strings, grammarPath.c_str()), RC_SUCCESS);
    EXPECT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    EXPECT_EQ(GrammarManagerReadGrammarFile(manager, nullptr, path, log, &grammar), RC_SUCCESS);
    EXPECT_EQ(ByteStorageCreateFromPath(&storage, dataPath.c_str(), 1 << 20), RC_SUCCESS);
    EXPECT_EQ(ByteArrayCreate(&bytes), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(bytes, storage), RC_SUCCESS);
    EXPECT_EQ(StructureMapperCreate(&mapper, 0, grammar, bytes, source), RC_SUCCESS);
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    bool failed = true;
    EXPECT_EQ(StructureMapperProcessFile(mapper, results, &failed, nullptr), RC_SUCCESS);
    EXPECT_FALSE(failed);
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), RC_SUCCESS);
    EXPECT_EQ(ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_TEXT), RC_SUCCESS);
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(GioMemoryQueryData(stream, &data, &size), RC_SUCCESS);
    out.text.assign(reinterpret_cast<const char*>(data), size);

    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_EQ(ResultsDestroy(results), RC_SUCCESS);
    EXPECT_EQ(StructureMapperDestroy(mapper), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(bytes), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    EXPECT_EQ(GrammarDestroy(grammar, nullptr), RC_SUCCESS);
    EXPECT_EQ(GrammarManagerDestroy(manager), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(path), RC_SUCCESS);
    EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
    EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    gMessages = nullptr;
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    for (const std::string& line : lines)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// The engine this binary runs is the library it was meant to link, not another copy.
TEST(HostLinkedEngine, RunsFromTheLibraryItLinks)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&StructureMapperCreate), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const bool inSharedLibrary = std::string(info.dli_fname).find("libtarnengine.so") != std::string::npos;
    EXPECT_EQ(inSharedLibrary, PLENWOOD_HOST_SHARED != 0) << info.dli_fname;
}

// Each script reads the file's first bytes through the script API, and the Python one also calls into an
// extension module loaded from the interpreter's library folder, which finds the interpreter's symbols only
// when the engine makes them visible to it.
TEST(HostLinkedEngine, MapsLuaAndPythonScriptElements)
{
    struct Case {
        const char* what;
        unsigned char first;
        unsigned char second;
    };
    const Case cases[] = {
        {"small bytes", 0x05, 0x41},
        {"high bytes", 0xF0, 0x7E},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const std::string grammar = scratch.write(
            "host.xml",
            grammarWithScripts("print('lua ' .. currentByteView:readByte(currentOffset) * 3) return 1",
                               "import _json\n"
                               "print('python', _json.encode_basestring_ascii("
                               "chr(currentByteView.readByte(currentOffset)) + chr(0xe9)))\n"));
        const std::string data = scratch.write("data.bin", std::string{char(c.first), char(c.second), 'Z'});
        const Mapped mapped = mapFile(grammar, data);

        const std::string lua = "lua " + std::to_string(c.first * 3);
        char escaped[16];
        snprintf(escaped, sizeof escaped, "%c", c.second);
        const std::string python = std::string("python \"") + escaped + "\\u00e9\"";
        EXPECT_TRUE(contains(mapped.messages, lua)) << c.what << ": no '" << lua << "'";
        EXPECT_TRUE(contains(mapped.messages, python)) << c.what << ": no '" << python << "'";
        // The Lua element covered one byte, the Python one none: the number after them is the second byte.
        const std::string tail = "Tail: " + std::to_string(c.second);
        EXPECT_NE(mapped.text.find(tail), std::string::npos) << c.what << ": " << mapped.text;
        if (HasFailure()) {
            for (const std::string& message : mapped.messages)
                ADD_FAILURE() << c.what << " logged: " << message;
        }
    }
}

} // namespace
