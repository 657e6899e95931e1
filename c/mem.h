// Public header, installed for host programs (include/plenwood/c).
// Engine allocation: every record and buffer of the engine goes through these.
#ifndef PLENWOOD_MEM_H
#define PLENWOOD_MEM_H

#include "c/rc.h"

#include <stddef.h>

// Whether AddressSanitizer checks this build: GCC says so with a macro, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PLENWOOD_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLENWOOD_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef PLENWOOD_ADDRESS_SANITIZED
#define PLENWOOD_ADDRESS_SANITIZED 0
#endif

// Uninitialised memory; NULL for size 0 or when none is left. The caller frees it with MemFree.
void* MemAlloc(size_t size);
// Zero-filled memory; NULL for size 0 or when none is left. The caller frees it with MemFree.
void* MemAllocZero(size_t size);
// Resizes like realloc (a NULL pointer allocates); NULL when none is left, the old block then stays.
void* MemRealloc(void* pointer, size_t size);
// Frees; NULL is allowed.
void MemFree(void* pointer);
// Frees and returns RC_SUCCESS, for collections that need an element destructor with a result code.
RC MemFreeElement(void* pointer);

// Memory of `size` bytes at a multiple of `alignment` (a power of two), uninitialised; NULL when none is
// left. Freed with MemFreeAligned, which leaves out the free hook that tests set (c/testing.h): such memory
// holds blocks of its own (a slab's chunk) and the hook hears of those one by one (MemNoteFree).
void* MemAllocAligned(size_t alignment, size_t size);
void MemFreeAligned(void* pointer);
// Calls the free hook on a block that an allocator of its own takes back (a slab), as MemFree would.
void MemNoteFree(void* pointer);

// Allocates one zero-filled record of type T (a plain struct), or NULL.
template <typename T> T* MemAllocRecord()
{
    return static_cast<T*>(MemAllocZero(sizeof(T)));
}

#endif
