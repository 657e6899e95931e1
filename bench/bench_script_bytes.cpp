// Reading integers from a byte view in scripts.
//   Python  1,000,000 x view.readUnsignedInt(off, 4, ENDIAN_TYPE_BIG) in one loop of a Python function,
//           against struct.unpack_from(">I", buf, off) on a bytes copy of the same data in the same
//           interpreter. Aim: at most 6x.
//   Lua     the same loop with v:readUnsignedInt, reported beside a loop reading four string.byte values
//           of a Lua string copy.
// Times are medians of five runs of the whole loop, the offsets cycling over a 64 KiB array.
#include "bench/script_bench.h"
#include "c/bytearray.h"
#include "c/twscript.h"

#include <stdio.h>

namespace {

using script_bench::requireRc;

const int kRuns = 5;
const int kArrayBytes = 65536;

// An engine with the script loaded and run, and the array handed in as the global `array`.
ScriptEngine* makeEngine(SCRIPT_LANGUAGE language, const char* source, ByteArray* array)
{
    ScriptEngine* engine = nullptr;
    requireRc(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, language, nullptr, nullptr), "engine");
    requireRc(ScriptEngineSetGlobalObject(engine, "array", "ByteArray", array), "global");
    script_bench::run(engine, language, source);
    return engine;
}

double timeCall(ScriptEngine* engine, const char* function)
{
    return script_bench::medianSeconds(kRuns, [&] { script_bench::call(engine, function); });
}

const char* const kPython = R"(import struct
view = ByteView(array)
buf = bytes(view.readByte(i) for i in range(view.getLength()))
MASK = len(buf) - 8
def engineLoop():
    read = view.readUnsignedInt
    big = ENDIAN_TYPE_BIG
    total = 0
    for i in range(1000000):
        total += read(i % MASK, 4, big)
    return total
def referenceLoop():
    unpack = struct.unpack_from
    total = 0
    for i in range(1000000):
        total += unpack(">I", buf, i % MASK)[0]
    return total
assert engineLoop() == referenceLoop()
)";

const char* const kLua = R"(
local view = tarnwick.ByteView(array)
local bytes = {}
for i = 0, view:getLength() - 1 do bytes[#bytes + 1] = string.char(view:readByte(i)) end
local buf = table.concat(bytes)
local mask = #buf - 8
local big = tarnwick.ENDIAN_TYPE_BIG
function engineLoop()
  local total = 0
  for i = 0, 999999 do total = total + view:readUnsignedInt(i % mask, 4, big) end
  return total
end
function referenceLoop()
  local total = 0
  local byte = string.byte
  for i = 0, 999999 do
    local off = i % mask
    local a, b, c, d = byte(buf, off + 1, off + 4)
    total = total + ((a * 256 + b) * 256 + c) * 256 + d
  end
  return total
end
assert(engineLoop() == referenceLoop())
)";

// Times the script's engine loop against its reference loop in one engine, prints both and their ratio.
double measure(SCRIPT_LANGUAGE language, const char* source, ByteArray* array, const char* engineLabel,
               const char* referenceLabel, const char* aim)
{
    ScriptEngine* engine = makeEngine(language, source, array);
    const double ours = timeCall(engine, "engineLoop");
    const double reference = timeCall(engine, "referenceLoop");
    ScriptEngineDestroy(engine);
    printf("%-32s %8.1f ms\n", engineLabel, ours * 1e3);
    printf("%-32s %8.1f ms\n", referenceLabel, reference * 1e3);
    printf("ratio                            %8.2f (%s)\n", ours / reference, aim);
    return ours / reference;
}

} // namespace

int main()
{
    ByteArray* array = nullptr;
    requireRc(ByteArrayCreate(&array), "array");
    std::vector<uint8_t> data(kArrayBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    requireRc(ByteArrayInsertBytes(array, 0, data.data(), data.size()), "bytes");

    printf("1,000,000 reads of 4 big-endian bytes, median of %d runs\n", kRuns);
    const double python = measure(SCRIPT_LANGUAGE_PYTHON, kPython, array, "Python view.readUnsignedInt",
                                  "Python struct.unpack_from", "aim <= 6");
    measure(SCRIPT_LANGUAGE_LUA, kLua, array, "Lua v:readUnsignedInt", "Lua string.byte", "reported");

    requireRc(ByteArrayDestroy(array), "release");
    return python <= 6 ? 0 : 1;
}
