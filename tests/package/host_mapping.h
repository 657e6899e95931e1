// A host's whole mapping through the public headers: grammar file and data file in, the log's texts and the
// results as text out. Shared by the host tests and the plugin they load, so it reports failures as text.
#ifndef PLENWOOD_TESTS_HOST_MAPPING_H
#define PLENWOOD_TESTS_HOST_MAPPING_H

#include <c/bytearray.h>
#include <c/gio.h>
#include <c/grammarmgr.h>
#include <c/log.h>
#include <c/results.h>
#include <c/structuremapper.h>
#include <c/strutil.h>
#include <c/twgrammar.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace host_test {

// Where recordMessage puts its texts. mapFile points it at its own result for the length of one
// mapping and clears it afterwards, so two mappings must not run at the same time, and a message
// outside a mapping would go through a null pointer.
inline std::vector<std::string>* gMessages = nullptr;

// A destination whose handle is null counts as not made, so it gets one.
inline RC openRecorder(void** handle, void*)
{
    // Just an address that is not null; the callbacks here ignore the handle they are given. It is
    // static so the address stays good after the call.
    static int recorder;
    *handle = &recorder;
    return RC_SUCCESS;
}

// The mapper hands over only the messages that matter unless the destination asks for every one.
inline RC askForEverything(void*, uint32_t* mask)
{
    *mask = LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES;
    return RC_SUCCESS;
}

inline RC recordMessage(void*, const LOG_POS*, const char*, const char* text, int32_t, int32_t, bool)
{
    // A missing text is kept as an empty entry, because building a std::string from a null pointer
    // is undefined.
    gMessages->push_back(text != nullptr ? text : "");
    return RC_SUCCESS;
}

// A scratch folder with a grammar and a data file, removed afterwards.
struct Scratch {
    std::string dir;
    Scratch()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/plenwood-host-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            failures += "mkdtemp failed\n";
        dir = pattern;
    }
    // rmdir removes empty folders only, so the files go first. A file put there without write() is
    // not in the list and would keep the folder alive.
    ~Scratch()
    {
        for (const std::string& file : files)
            unlink(file.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        // Binary mode, and a size taken from the string, let data files contain NUL bytes.
        FILE* file = fopen(path.c_str(), "wb");
        if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size())
            failures += "cannot write " + path + "\n";
        if (file != nullptr)
            fclose(file);
        // Recorded even when writing failed, so that a partly written file is removed as well.
        files.push_back(path);
        return path;
    }
    std::vector<std::string> files;
    std::string failures;
};

// Both scripts go into the XML as they are, so they must not contain characters such as < or &
// that XML reserves. The one-byte Tail follows the two script elements, so its value shows how
// many bytes they covered: if Lua covers one byte and Python none, Tail is the file's second byte.
inline std::string grammarWithScripts(const std::string& lua, const std::string& python)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ufwb version=\"1.12\">\n"
           "  <grammar name=\"Host\" start=\"File\">\n"
           "    <structure name=\"File\" id=\"1\" endian=\"little\">\n"
           "      <scriptelement name=\"LuaPart\" id=\"2\"><script name=\"L\" type=\"Element\" id=\"3\">"
           "<source language=\"Lua\">" +
           lua +
           "</source></script></scriptelement>\n"
           "      <scriptelement name=\"PythonPart\" id=\"4\"><script name=\"P\" type=\"Element\" id=\"5\">"
           "<source language=\"Python\">" +
           python +
           "</source></script></scriptelement>\n"
           "      <number name=\"Tail\" id=\"6\" type=\"integer\" length=\"1\"/>\n"
           "    </structure>\n"
           "  </grammar>\n"
           "</ufwb>\n";
}

// What one mapping said: the log's texts and the results exported as text.
struct Mapped {
    // Filled through gMessages while mapFile runs, in the order the log delivers them.
    std::vector<std::string> messages;
    std::string text;
    std::string failures; // "call: code" for each engine call that failed
};

// Notes the failure and lets the caller go on, so one broken step can be followed by lines for the
// steps that depended on it. The first line is the one to look at.
inline void check(Mapped& out, const char* call, RC rc)
{
    if (rc != RC_SUCCESS)
        out.failures += std::string(call) + ": " + std::to_string(rc) + "\n";
}

// Runs one mapping from start to finish: log, grammar, data, mapper, text export, teardown.
// Failures are collected in the result instead of stopping the run, and the caller must check them
// before trusting the text.
inline Mapped mapFile(const std::string& grammarPath, const std::string& dataPath)
{
    Mapped out;
    // Set before a destination exists, because messages can arrive as soon as the log is wired up,
    // including those from reading the grammar.
    gMessages = &out.messages;
    static const LOGDEST_FUNCTIONS functions = {openRecorder, nullptr, recordMessage, nullptr,
                                                nullptr,      nullptr, nullptr,       askForEverything};
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
    check(out, "LogCreate", LogCreate(&log));
    check(out, "LogSrcCreate", LogSrcCreate(&source));
    check(out, "LogDestCreateWithFunctions",
          LogDestCreateWithFunctions(&destination, 0, &functions, nullptr));
    check(out, "LogAttachSrc", LogAttachSrc(log, source));
    check(out, "LogAttachDest", LogAttachDest(log, destination));
    // The log has a mask of its own besides the one askForEverything gives for the destination, so
    // both are opened fully.
    check(out, "LogSetSeverityMask",
          LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES));

    StringFactory* strings = nullptr;
    TarnString* path = nullptr;
    GrammarManager* manager = nullptr;
    Grammar* grammar = nullptr;
    ByteStorage* storage = nullptr;
    ByteArray* bytes = nullptr;
    StructureMapper* mapper = nullptr;
    Results* results = nullptr;
    GioStream* stream = nullptr;
    check(out, "StringFactoryQueryDefault", StringFactoryQueryDefault(&strings));
    check(out, "StringCreateFromUtf8String", StringCreateFromUtf8String(&path, strings, grammarPath.c_str()));
    check(out, "GrammarManagerCreate", GrammarManagerCreate(&manager));
    check(out, "GrammarManagerReadGrammarFile",
          GrammarManagerReadGrammarFile(manager, nullptr, path, log, &grammar));
    check(out, "ByteStorageCreateFromPath", ByteStorageCreateFromPath(&storage, dataPath.c_str(), 1 << 20));
    check(out, "ByteArrayCreate", ByteArrayCreate(&bytes));
    check(out, "ByteArrayAppend", ByteArrayAppend(bytes, storage));
    check(out, "StructureMapperCreate", StructureMapperCreate(&mapper, 0, grammar, bytes, source));
    check(out, "ResultsCreate", ResultsCreate(&results));
    // Starts as true so that a call that returns early counts as no match. The flag is separate
    // from the return code: the call can succeed although the start structure did not fit the
    // data.
    bool failed = true;
    check(out, "StructureMapperProcessFile", StructureMapperProcessFile(mapper, results, &failed, nullptr));
    if (failed)
        out.failures += "the start structure did not match\n";
    check(out, "GioCreateMemory", GioCreateMemory(&stream));
    check(out, "GioOpen", GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr));
    check(out, "ResultsExportToFile", ResultsExportToFile(results, stream, EXPORT_RESULTS_FORMAT_TEXT));
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    check(out, "GioMemoryQueryData", GioMemoryQueryData(stream, &data, &size));
    // Copied now because the bytes were handed out by the stream, which is destroyed next.
    out.text.assign(reinterpret_cast<const char*>(data), size);

    // Users go before what they use: the mapper before its array, grammar and log source, the
    // array before its storage, and the log last. The string factory is the shared default, merely
    // queried above, so it is not destroyed here.
    check(out, "GioDestroy", GioDestroy(stream));
    check(out, "ResultsDestroy", ResultsDestroy(results));
    check(out, "StructureMapperDestroy", StructureMapperDestroy(mapper));
    check(out, "ByteArrayDestroy", ByteArrayDestroy(bytes));
    check(out, "ByteStorageDestroy", ByteStorageDestroy(storage));
    check(out, "GrammarDestroy", GrammarDestroy(grammar, nullptr));
    check(out, "GrammarManagerDestroy", GrammarManagerDestroy(manager));
    check(out, "StringDestroy", StringDestroy(path));
    check(out, "LogSrcDestroy", LogSrcDestroy(source));
    check(out, "LogDestDestroy", LogDestDestroy(destination));
    check(out, "LogDestroy", LogDestroy(log));
    // Cleared before returning, since the pointer refers to this function's local result.
    gMessages = nullptr;
    return out;
}

} // namespace host_test

// The plugin's entry point, looked up by name.
typedef void (*FNHOSTMAP)(const char* grammarPath, const char* dataPath, host_test::Mapped* out);

#endif
