#include "c/env.h"

#include "c/error.h"
#include "c/fileutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

ENGINE_SOURCE("c/env");

RC EnvQueryTempPath(TarnString** path)
{
    RC_REQUIRE(path != nullptr);
    const char* fromEnvironment = getenv("TMPDIR");
    std::string directory =
        fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment : "/tmp";
    if (directory.back() != '/')
        directory += '/';
    TarnString* created = nullptr;
    RC_TRY(StringCreateFromUtf8String(&created, nullptr, directory.c_str()));
    *path = created;
    return RC_SUCCESS;
}

RC EnvQueryModuleFileName(TarnString** folder)
{
    RC_REQUIRE(folder != nullptr);
    // readlink does not say how long the target is: grow until it fits with room to spare.
    std::vector<char> buffer(256);
    ssize_t length = -1;
    for (;;) {
        length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return RC_FAIL(RC_MODULE_FILE_NAME);
        if (static_cast<size_t>(length) < buffer.size())
            break;
        if (buffer.size() >= (1u << 20))
            return RC_FAIL(RC_MODULE_FILE_NAME);
        buffer.resize(buffer.size() * 2);
    }
    const std::string program(buffer.data(), static_cast<size_t>(length));
    if (program.find('/') == std::string::npos)
        return RC_FAIL(RC_MODULE_FILE_NAME);
    TarnString* programPath = nullptr;
    RC_TRY(StringCreateFromUtf8String(&programPath, nullptr, program.c_str()));
    TarnString* directory = nullptr;
    const RC rc = PathSplit(&directory, nullptr, programPath);
    RC_RELEASE(StringDestroy, programPath);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    *folder = directory;
    return RC_SUCCESS;
}

ENDIAN_TYPE GetCurrentByteOrder(void)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return ENDIAN_LITTLE;
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return ENDIAN_BIG;
#else
    return ENDIAN_UNKNOWN;
#endif
}
