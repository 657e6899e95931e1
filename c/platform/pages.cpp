#include "c/pages.h"

#include "c/error.h"
#include "c/mem.h"

#include <string.h>

#include <stdint.h>
#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGES_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PAGES_LEAK_CHECKED)
#define PAGES_LEAK_CHECKED 1
#endif
#ifdef PAGES_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

ENGINE_SOURCE("c/platform/pages");

RC PagesMap(size_t size, size_t alignment, bool hugePages, void** region)
{
    RC_REQUIRE(region != nullptr && size > 0 && (size & (size - 1)) == 0 && alignment > 0 &&
               (alignment & (alignment - 1)) == 0);
    // The system aligns to pages only: map the slack too and give back what lies outside the aligned part.
    const size_t slack = alignment > 4096 ? alignment : 0;
    if (size > SIZE_MAX - slack)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    void* mapped = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = slack == 0 ? base : (base + alignment - 1) & ~(uintptr_t{alignment} - 1);
    if (aligned > base)
        munmap(mapped, aligned - base);
    if (slack > aligned - base)
        munmap(reinterpret_cast<void*>(aligned + size), slack - (aligned - base));
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    // Only advice: a system without large pages maps small ones. Without the wish, small pages even where
    // the system would give large ones by itself, so that a small region costs what it uses.
    madvise(reinterpret_cast<void*>(aligned), size, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)hugePages;
#endif
#ifdef PAGES_LEAK_CHECKED
    // The leak checker looks for pointers in the heap, not in mapped pages: records carved here hold the only
    // pointers to much of what they own.
    __lsan_register_root_region(reinterpret_cast<void*>(aligned), size);
#endif
    *region = reinterpret_cast<void*>(aligned);
    return RC_SUCCESS;
}

RC PagesUnmap(void* region, size_t size)
{
    RC_REQUIRE(region != nullptr && size > 0);
#ifdef PAGES_LEAK_CHECKED
    __lsan_unregister_root_region(region, size);
#endif
    if (munmap(region, size) != 0)
        return RC_FAIL(RC_INVALID_PARAMETER);
    return RC_SUCCESS;
}

RC PagesMarkFree(void* region, size_t size)
{
    RC_REQUIRE(region != nullptr && size > 0);
#ifdef MADV_FREE
    if (madvise(region, size, MADV_FREE) != 0)
        return RC_FAIL(RC_INVALID_PARAMETER);
#endif
    return RC_SUCCESS;
}

// The region an array of `bytes` lives in: 0 for the heap, else the power of two at or above it.
static size_t arrayRegion(size_t bytes)
{
    if (PLENWOOD_ADDRESS_SANITIZED || bytes < PAGES_LARGE_ARRAY)
        return 0;
    size_t region = 2 * PAGES_LARGE_ARRAY;
    while (region < bytes && region <= SIZE_MAX / 2)
        region *= 2;
    return region >= bytes ? region : 0;
}

void* PagesResizeArray(void* array, size_t oldBytes, size_t newBytes)
{
    const size_t oldRegion = array == nullptr ? 0 : arrayRegion(oldBytes);
    const size_t newRegion = arrayRegion(newBytes);
    if (newRegion == 0 && oldRegion == 0)
        return MemRealloc(array, newBytes);
    if (newRegion != 0 && newRegion == oldRegion)
        return array;
    void* grown = nullptr;
    if (newRegion == 0)
        grown = MemAlloc(newBytes);
    else if (PagesMap(newRegion, 2 * PAGES_LARGE_ARRAY, true, &grown) != RC_SUCCESS)
        grown = nullptr;
    if (grown == nullptr)
        return nullptr;
    if (array != nullptr)
        memcpy(grown, array, oldBytes < newBytes ? oldBytes : newBytes);
    PagesFreeArray(array, oldBytes);
    return grown;
}

void PagesFreeArray(void* array, size_t bytes)
{
    if (array == nullptr)
        return;
    const size_t region = arrayRegion(bytes);
    if (region == 0)
        MemFree(array);
    else if (PagesUnmap(array, region) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "array", "PagesUnmap");
}
