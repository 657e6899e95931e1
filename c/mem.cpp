#include "c/mem.h"

#include <stdlib.h>

#include <atomic>

static std::atomic<FNMEMFREEHOOK> freeHook{nullptr};

void MemSetFreeHook(FNMEMFREEHOOK hook)
{
    freeHook.store(hook, std::memory_order_relaxed);
}

void* MemAlloc(size_t size)
{
    return size == 0 ? nullptr : malloc(size);
}

void* MemAllocZero(size_t size)
{
    return size == 0 ? nullptr : calloc(1, size);
}

void* MemRealloc(void* pointer, size_t size)
{
    return realloc(pointer, size);
}

void MemFree(void* pointer)
{
    const FNMEMFREEHOOK hook = freeHook.load(std::memory_order_relaxed);
    if (hook != nullptr && pointer != nullptr)
        hook(pointer);
    free(pointer);
}

RC MemFreeElement(void* pointer)
{
    MemFree(pointer);
    return RC_SUCCESS;
}
