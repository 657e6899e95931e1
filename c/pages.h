// Private to the engine: not installed, not for host programs.
// Pages: memory taken straight from the system in aligned regions and given back whole, for allocators that
// carve records out of large regions (c/slab.h).
//
// Threads: any; the calls share nothing.
#ifndef PLENWOOD_PAGES_H
#define PLENWOOD_PAGES_H

#include "c/rc.h"

#include <stddef.h>

// A zero-filled region of `size` bytes aligned to `alignment` (both powers of two, size a multiple of the
// page size), its pages touched only when first used. With `hugePages` the system is asked to back it with
// large pages, so that filling it costs one fault instead of hundreds. The caller gives it back with
// PagesUnmap and the same size.
RC PagesMap(size_t size, size_t alignment, bool hugePages, void** region);
// Gives a region of PagesMap back to the system.
RC PagesUnmap(void* region, size_t size);
// Tells the system that a region's pages hold nothing needed: it may take them back when it runs short, after
// which they read as zeros; until then they stay resident and a write to them costs no fault. The region
// stays the caller's.
RC PagesMarkFree(void* region, size_t size);

// Arrays that double into the millions (the results' insertion list, the children of a root): from
// PAGES_LARGE_ARRAY bytes on they live in regions of their own that ask for large pages, so that filling them
// costs a fault per 2 MiB instead of one per 4 KiB; smaller ones, and every one under the address sanitizer
// (which checks heap bounds, not regions), on the heap. Resizes like realloc, keeping min(oldBytes, newBytes)
// bytes: NULL when memory is short, the old array then stays. The caller tells the sizes it asked for.
enum : size_t { PAGES_LARGE_ARRAY = 1024 * 1024 };
void* PagesResizeArray(void* array, size_t oldBytes, size_t newBytes);
// Frees an array of PagesResizeArray given the size it was last resized to; NULL is allowed.
void PagesFreeArray(void* array, size_t bytes);

#endif
