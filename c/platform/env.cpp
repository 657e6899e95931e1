#include "c/env.h"

#include "c/error.h"
#include "c/fileutil.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

ENGINE_SOURCE("c/platform/env");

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

// A thread's stack does not move: it is looked up once per thread (for the main thread that reads
// /proc/self/maps), the default once per process.
static uint64_t defaultThreadStack()
{
    static const uint64_t size = [] {
        pthread_attr_t attributes;
        size_t bytes = 0;
        if (pthread_attr_init(&attributes) == 0) {
            if (pthread_attr_getstacksize(&attributes, &bytes) != 0)
                bytes = 0;
            pthread_attr_destroy(&attributes);
        }
        return static_cast<uint64_t>(bytes);
    }();
    return size;
}

RC EnvQueryPhysicalMemory(uint64_t* bytes)
{
    RC_REQUIRE(bytes != nullptr);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize), &total))
        total = UINT64_MAX;
    *bytes = total;
    return RC_SUCCESS;
}

RC EnvQueryStack(uint64_t* remaining, uint64_t* threadDefault)
{
    RC_REQUIRE(remaining != nullptr && threadDefault != nullptr);
    static thread_local uintptr_t bottom = 0;
    static thread_local uint64_t size = 0;
    *remaining = 0;
    *threadDefault = defaultThreadStack();
    if (bottom == 0) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0)
            return RC_FAIL(RC_NOT_IMPLEMENTED);
        void* low = nullptr;
        size_t bytes = 0;
        const bool found = pthread_attr_getstack(&attributes, &low, &bytes) == 0;
        pthread_attr_destroy(&attributes);
        if (!found || low == nullptr)
            return RC_FAIL(RC_NOT_IMPLEMENTED);
        bottom = reinterpret_cast<uintptr_t>(low);
        size = bytes;
    }
    // The stack grows down: what is left lies between its low end and this frame (the frame's address, not
    // a local's: a sanitizer may keep locals elsewhere).
    const uintptr_t at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    *remaining = at > bottom && at - bottom <= size ? at - bottom : 0;
    return RC_SUCCESS;
}

void EnvQueryProcess(int64_t* process, int64_t* group)
{
    if (process != nullptr)
        *process = getpid();
    if (group != nullptr)
        *group = getpgrp();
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

RC EnvShareLibrarySymbols(const void* address)
{
    RC_REQUIRE(address != nullptr);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    // RTLD_NOLOAD: only promotes the object already loaded, never loads a second copy.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    if (handle == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    // The object stays loaded through the engine's own dependency on it; this handle only counted once more.
    dlclose(handle);
    return RC_SUCCESS;
}
