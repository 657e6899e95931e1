// A plugin that links the shared engine, for a host that loads it privately (dlopen with RTLD_LOCAL), so
// neither the engine's symbols nor those of the libraries it links are global in the process.
#include "host_mapping.h"

extern "C" __attribute__((visibility("default"))) void
plenwoodHostMap(const char* grammarPath, const char* dataPath, host_test::Mapped* out)
{
    *out = host_test::mapFile(grammarPath, dataPath);
}
