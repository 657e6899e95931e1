// TEMPORARY stand-in
#include "c/slab.h"
#include "c/mem.h"
#include <atomic>

SlabAllocator::SlabAllocator(size_t) {}
SlabAllocator::~SlabAllocator() {}
void* SlabAllocator::allocate() { return MemAlloc(256); }
void SlabAllocator::release(void* b) { MemFree(b); }
size_t SlabAllocator::liveBlocks() const { return 0; }
size_t SlabAllocator::reservedBytes() const { return 0; }
SharedSlab::SharedSlab(size_t) {}
SharedSlab::~SharedSlab() {}
void* SharedSlab::allocate() { return MemAlloc(256); }
void SharedSlab::release(void* b) { MemFree(b); }
