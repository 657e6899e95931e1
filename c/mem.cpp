/*
 * Wraps the C heap for the engine and reports blocks to an optional hook as they are freed.
 * MemFree and MemFreeElement both pass through MemNoteFree, which calls the hook; the aligned pair
 * leaves it out. Blocks from the aligned pair and from the other allocators each go back through
 * their own free function, so that the hook sees the right ones.
 */
#include "c/mem.h"

#include "c/testing.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>

// Shared by all threads, hence atomic. Relaxed order is enough to read and write the pointer
// itself, but it does not publish other data that a hook might rely on.
static std::atomic<FNMEMFREEHOOK> freeHook{nullptr};

// A null hook turns the reporting off.
void MemSetFreeHook(FNMEMFREEHOOK hook)
{
    freeHook.store(hook, std::memory_order_relaxed);
}

void* MemAlloc(size_t size)
{
    // malloc may return either null or a unique pointer for size 0; the test makes it null on
    // every system.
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

void MemNoteFree(void* pointer)
{
    // Read once into a local, so that another thread clearing the hook between the test and the
    // call cannot lead to a call through null.
    const FNMEMFREEHOOK hook = freeHook.load(std::memory_order_relaxed);
    if (hook != nullptr && pointer != nullptr)
        hook(pointer);
}

void MemFree(void* pointer)
{
    // The hook runs before free, while the block still belongs to the caller and its contents can
    // be read.
    MemNoteFree(pointer);
    free(pointer);
}

void* MemAllocAligned(size_t alignment, size_t size)
{
    // aligned_alloc wants a size that is a multiple of the alignment.
    if (size == 0 || size > SIZE_MAX - alignment)
        return nullptr;
    // Rounds the size up to the next multiple of the alignment: 100 bytes at 64 give 163 with the
    // low six bits cleared, which is 128. The bit trick needs a power of two, and the test above
    // keeps the sum from wrapping.
    return aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1));
}

void MemFreeAligned(void* pointer)
{
    // Memory from aligned_alloc goes back through plain free, with no call to the hook.
    free(pointer);
}

RC MemFreeElement(void* pointer)
{
    // Freeing cannot report a failure, so the result is a constant that suits callers expecting a
    // code.
    MemFree(pointer);
    return RC_SUCCESS;
}
