// Grammar documents from the input mapped over a fixed 4 KB file (a counting pattern with a few pointers and
// lengths in it). Scripts are not allowed: a hostile grammar reaches every structure option, element kind,
// expression and offset, never an interpreter. Mapping must end (the target's -timeout) within its memory
// (-rss_limit_mb), and every record is released (LeakSanitizer).
#include "c/testing.h"

#include "fuzz_mapping.h"

#include <stdint.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    StructureMapperAllowScripts(false);
    static const std::vector<uint8_t> file = [] {
        std::vector<uint8_t> bytes(4096);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        // A few small numbers early on: lengths, counts and offsets that point inside the file.
        const uint8_t head[] = {0, 0, 0, 16, 0, 0, 0, 4, 3, 2, 1, 0, 0x10, 0, 0, 0};
        for (size_t i = 0; i < sizeof head; i++)
            bytes[i] = head[i];
        return bytes;
    }();
    Grammar* grammar = fuzz_mapping::readGrammar(reinterpret_cast<const char*>(data), size);
    if (grammar == nullptr)
        return 0;
    fuzz_mapping::mapAndExport(grammar, file.data(), file.size(), (size & 1) != 0);
    fuzz_mapping::require(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return 0;
}
