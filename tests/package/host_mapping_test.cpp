// A host program that uses only the installed headers maps a file whose grammar runs a Lua and a Python
// script element. Built three times: linked against the static archive, linked against the shared library,
// and loading a plugin that links the shared library privately (dlopen with RTLD_LOCAL). A shared engine
// whose embedded Python cannot load its extension modules (they need the interpreter's symbols in the
// global scope) fails here.
#include "host_mapping.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

using host_test::Mapped;

// PLENWOOD_HOST_VARIANT, set by the build.
#define HOST_STATIC 0
#define HOST_SHARED 1
#define HOST_PLUGIN 2

Mapped mapThroughHost(const std::string& grammarPath, const std::string& dataPath)
{
#if PLENWOOD_HOST_VARIANT == HOST_PLUGIN
    // Loaded once and kept, as a host keeps a plugin: an embedded interpreter does not unload.
    static void* plugin = dlopen(PLENWOOD_HOST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    Mapped out;
    if (plugin == nullptr) {
        out.failures = std::string("dlopen: ") + dlerror();
        return out;
    }
    const FNHOSTMAP map = reinterpret_cast<FNHOSTMAP>(dlsym(plugin, "plenwoodHostMap"));
    if (map == nullptr) {
        out.failures = "no plenwoodHostMap in the plugin";
        return out;
    }
    map(grammarPath.c_str(), dataPath.c_str(), &out);
    return out;
#else
    return host_test::mapFile(grammarPath, dataPath);
#endif
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted)
{
    for (const std::string& line : lines)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// The engine this binary runs is the library it was meant to use, not another copy.
TEST(HostLinkedEngine, RunsFromTheLibraryItUses)
{
#if PLENWOOD_HOST_VARIANT == HOST_PLUGIN
    host_test::Scratch scratch;
    const std::string grammar = scratch.write("host.xml", host_test::grammarWithScripts("return 1", "pass"));
    const std::string data = scratch.write("data.bin", "xyz");
    const Mapped mapped = mapThroughHost(grammar, data);
    EXPECT_EQ(mapped.failures, "");
    // Privately loaded: the engine's symbols are not visible to the process.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "StructureMapperCreate"), nullptr);
#else
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&StructureMapperCreate), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const bool inSharedLibrary = std::string(info.dli_fname).find("libtarnengine.so") != std::string::npos;
    EXPECT_EQ(inSharedLibrary, PLENWOOD_HOST_VARIANT == HOST_SHARED) << info.dli_fname;
#endif
}

// Each script reads a byte of the file through the script API, and the Python one also calls into an
// extension module loaded from the interpreter's library folder.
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
        host_test::Scratch scratch;
        const std::string grammar = scratch.write(
            "host.xml", host_test::grammarWithScripts(
                            "print('lua ' .. currentByteView:readByte(currentOffset) * 3) return 1",
                            "import _json\n"
                            "print('python', _json.encode_basestring_ascii("
                            "chr(currentByteView.readByte(currentOffset)) + chr(0xe9)))\n"));
        const std::string data = scratch.write("data.bin", std::string{char(c.first), char(c.second), 'Z'});
        ASSERT_EQ(scratch.failures, "");
        const Mapped mapped = mapThroughHost(grammar, data);

        EXPECT_EQ(mapped.failures, "") << c.what;
        const std::string lua = "lua " + std::to_string(c.first * 3);
        const std::string python = std::string("python \"") + char(c.second) + "\\u00e9\"";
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
