#include "c/mem.h"

#include <stdlib.h>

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
    free(pointer);
}

RC MemFreeElement(void* pointer)
{
    free(pointer);
    return RC_SUCCESS;
}
