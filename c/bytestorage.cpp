#include "c/bytestorage.h"

#include "c/error.h"
#include "c/gio.h"
#include "c/lock.h"
#include "c/mem.h"
#include "c/trace.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

ENGINE_SOURCE("c/bytestorage");

struct _ByteStorage {
    std::atomic<uint32_t> referenceCount;
    void* backEnd;
    const ByteStorageFunctions* functions;
    Semaphore* semaphore;
    BYTE_STORAGE_TYPE type;
};

namespace {
// A memory back end never grows after creation; lengths are 64-bit so that any fill fits.
struct MemoryBackEnd {
    uint8_t* data;
    uint64_t count;
    uint64_t capacity;
};

struct StreamBackEnd {
    GioStream* stream;
};
} // namespace

// Whether a range lies inside `size` bytes, written so that no sum can wrap.
// Makes room for `length` more bytes after the buffer's count.
static RC reserveAfter(GrowArray<uint8_t>* buffer, uint64_t length)
{
    if (length > UINT32_MAX - static_cast<uint64_t>(buffer->count))
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (buffer->reserve(buffer->count + length) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

static RC memoryDestroy(void* backEnd)
{
    RC_REQUIRE(backEnd != nullptr);
    MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (memory->capacity > 0)
        MemFree(memory->data);
    MemFree(memory);
    return RC_SUCCESS;
}

static RC memoryQueryLength(void* backEnd, uint64_t* length)
{
    RC_REQUIRE(backEnd != nullptr && length != nullptr);
    *length = static_cast<MemoryBackEnd*>(backEnd)->count;
    return RC_SUCCESS;
}

static RC memoryQueryPointer(void* backEnd, const BYTEARRAYRANGE* range, const uint8_t** pointer)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && pointer != nullptr);
    const MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (!ByteRangeInside(range, memory->count))
        return RC_FAIL(RC_OUT_OF_RANGE);
    *pointer = memory->data + range->offset;
    return RC_SUCCESS;
}

static RC memoryAppendRange(void* backEnd, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && buffer != nullptr);
    const MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (!ByteRangeInside(range, memory->count))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(reserveAfter(buffer, range->length));
    if (range->length > 0)
        memcpy(buffer->data + buffer->count, memory->data + range->offset,
               static_cast<size_t>(range->length));
    buffer->count += static_cast<uint32_t>(range->length);
    return RC_SUCCESS;
}

static RC memoryWriteRange(void* backEnd, const BYTEARRAYRANGE* range, GioStream* stream)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && stream != nullptr);
    const MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (!ByteRangeInside(range, memory->count))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(GioWrite(stream, memory->data + range->offset, range->length));
    return RC_SUCCESS;
}

static RC streamDestroy(void* backEnd)
{
    RC_REQUIRE(backEnd != nullptr);
    StreamBackEnd* holder = static_cast<StreamBackEnd*>(backEnd);
    const RC rc = GioDestroy(holder->stream);
    MemFree(holder);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC streamQueryLength(void* backEnd, uint64_t* length)
{
    RC_REQUIRE(backEnd != nullptr && length != nullptr);
    RC_TRY(GioQuerySize(static_cast<StreamBackEnd*>(backEnd)->stream, length));
    return RC_SUCCESS;
}

static RC streamAppendRange(void* backEnd, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && buffer != nullptr);
    GioStream* stream = static_cast<StreamBackEnd*>(backEnd)->stream;
    if (range->length == 0)
        return RC_SUCCESS;
    if (range->offset > static_cast<uint64_t>(INT64_MAX))
        return RC_FAIL(RC_FILE_SEEK);
    RC_TRY(reserveAfter(buffer, range->length));
    RC_TRY(GioSeek(stream, static_cast<int64_t>(range->offset), GIO_SEEK_SET));
    uint8_t* target = buffer->data + buffer->count;
    uint64_t got = 0;
    while (got < range->length) {
        uint64_t n = 0;
        const RC rc = GioRead(stream, target + got, range->length - got, &n);
        if (rc != RC_SUCCESS || n == 0) {
            // A file that shrank after opening ends early: the missing bytes are not the file's, so
            // nothing is appended and the caller learns of it.
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error reading '%ld' bytes from file",
                         static_cast<long>(range->length));
            return RC_FAIL(rc != RC_SUCCESS ? rc : RC_FILE_READ);
        }
        got += n;
    }
    buffer->count += static_cast<uint32_t>(got);
    return RC_SUCCESS;
}

static RC streamWriteRange(void* backEnd, const BYTEARRAYRANGE* range, GioStream* stream)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && stream != nullptr);
    if (range->offset > static_cast<uint64_t>(INT64_MAX) || range->length > static_cast<uint64_t>(INT64_MAX))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(GioCopy(stream, static_cast<int64_t>(range->offset), static_cast<int64_t>(range->length),
                   static_cast<StreamBackEnd*>(backEnd)->stream));
    return RC_SUCCESS;
}

const ByteStorageFunctions ByteStorageMemoryFunctions = {
    memoryDestroy, memoryQueryLength, memoryQueryPointer, memoryAppendRange, memoryWriteRange,
};

const ByteStorageFunctions ByteStorageStreamFunctions = {
    streamDestroy, streamQueryLength, nullptr, streamAppendRange, streamWriteRange,
};

// A storage record over a back end, with its semaphore; the back end is not released on failure.
static RC createStorage(ByteStorage** storage, void* backEnd, const ByteStorageFunctions* functions,
                        BYTE_STORAGE_TYPE type)
{
    void* memory = MemAllocZero(sizeof(ByteStorage));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ByteStorage* created = new (memory) ByteStorage;
    created->referenceCount.store(1);
    created->backEnd = backEnd;
    created->functions = functions;
    created->type = type;
    created->semaphore = nullptr;
    const RC rc = SemaphoreCreate(&created->semaphore, 1, 1);
    if (rc != RC_SUCCESS) {
        created->~_ByteStorage();
        MemFree(created);
        return RC_FAIL(rc);
    }
    *storage = created;
    return RC_SUCCESS;
}

RC ByteStorageCreateFromMemory(ByteStorage** storage, const void* data, uint64_t size, bool adopt)
{
    RC_REQUIRE(storage != nullptr && data != nullptr);
    MemoryBackEnd* memory = MemAllocRecord<MemoryBackEnd>();
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (adopt) {
        memory->data = static_cast<uint8_t*>(const_cast<void*>(data));
    } else {
        memory->data =
            size <= SIZE_MAX ? static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(size))) : nullptr;
        if (memory->data == nullptr) {
            MemFree(memory);
            return RC_FAIL(RC_OUT_OF_MEMORY);
        }
        memcpy(memory->data, data, static_cast<size_t>(size));
    }
    memory->count = size;
    memory->capacity = size;
    const RC rc = createStorage(storage, memory, &ByteStorageMemoryFunctions, BYTE_STORAGE_TYPE_MEMORY);
    if (rc != RC_SUCCESS) {
        // An adopted buffer stays the caller's when the storage could not be made.
        if (!adopt)
            MemFree(memory->data);
        MemFree(memory);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC ByteStorageCreateFromFile(ByteStorage** storage, GioStream* stream)
{
    RC_REQUIRE(storage != nullptr && stream != nullptr);
    StreamBackEnd* holder = MemAllocRecord<StreamBackEnd>();
    if (holder == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    RC_TRY(GioRetain(&holder->stream, stream));
    const RC rc = createStorage(storage, holder, &ByteStorageStreamFunctions, BYTE_STORAGE_TYPE_STREAM);
    if (rc != RC_SUCCESS) {
        RC_RELEASE(GioDestroy, holder->stream);
        MemFree(holder);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC ByteStorageRetain(ByteStorage** out, ByteStorage* storage)
{
    RC_REQUIRE(out != nullptr && storage != nullptr);
    storage->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = storage;
    return RC_SUCCESS;
}

RC ByteStorageDestroy(ByteStorage* storage)
{
    RC_REQUIRE(storage != nullptr);
    if (storage->referenceCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return RC_SUCCESS;
    // Unreachable from here on: everything is released, and the first failure reported.
    RC rc = storage->functions->destroy(storage->backEnd);
    const RC semaphore = SemaphoreDestroy(storage->semaphore);
    if (rc == RC_SUCCESS)
        rc = semaphore;
    storage->~_ByteStorage();
    MemFree(storage);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteStorageQueryType(ByteStorage* storage, BYTE_STORAGE_TYPE* type)
{
    RC_REQUIRE(storage != nullptr && type != nullptr);
    *type = storage->type;
    return RC_SUCCESS;
}

RC ByteStorageLock(ByteStorage* storage)
{
    RC_REQUIRE(storage != nullptr);
    const RC rc = SemaphoreWait(storage->semaphore, SEMAPHORE_WAIT_INFINITE, 0);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteStorageUnlock(ByteStorage* storage)
{
    RC_REQUIRE(storage != nullptr);
    RC_TRY(SemaphoreSignal(storage->semaphore));
    return RC_SUCCESS;
}

RC ByteStorageQueryLength(ByteStorage* storage, uint64_t* length)
{
    RC_REQUIRE(storage != nullptr && length != nullptr);
    RC_TRY(ByteStorageLock(storage));
    uint64_t queried = 0;
    const RC rc = storage->functions->queryLength(storage->backEnd, &queried);
    RC_TRY(ByteStorageUnlock(storage));
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    *length = queried;
    return RC_SUCCESS;
}

bool ByteStorageOffersPointer(const ByteStorage* storage)
{
    return storage != nullptr && storage->functions->queryPointer != nullptr;
}

RC ByteStorageQueryPointer(ByteStorage* storage, const BYTEARRAYRANGE* range, const uint8_t** pointer)
{
    RC_REQUIRE(storage != nullptr && range != nullptr && pointer != nullptr);
    if (storage->functions->queryPointer == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    RC_TRY(storage->functions->queryPointer(storage->backEnd, range, pointer));
    return RC_SUCCESS;
}

// Runs a step over each piece of at most BYTE_STORAGE_SUB_READ bytes of a range, each under the storage's
// semaphore; stops at the first failure and hands it back for the caller to trace.
template <typename Step>
static RC forEachSubRead(ByteStorage* storage, const BYTEARRAYRANGE* range, Step step)
{
    for (uint64_t done = 0; done < range->length;) {
        const BYTEARRAYRANGE part = {range->offset + done,
                                     std::min<uint64_t>(range->length - done, BYTE_STORAGE_SUB_READ)};
        RC rc = ByteStorageLock(storage);
        if (rc == RC_SUCCESS) {
            rc = step(&part);
            const RC unlocked = ByteStorageUnlock(storage);
            if (rc == RC_SUCCESS)
                rc = unlocked;
        }
        if (rc != RC_SUCCESS)
            return rc;
        done += part.length;
    }
    return RC_SUCCESS;
}

RC ByteStorageAppendRange(ByteStorage* storage, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer)
{
    RC_REQUIRE(storage != nullptr && range != nullptr && buffer != nullptr);
    if (range->offset > UINT64_MAX - range->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint32_t startCount = buffer->count;
    RC_TRY(reserveAfter(buffer, range->length));
    const RC rc = forEachSubRead(storage, range, [&](const BYTEARRAYRANGE* part) {
        return storage->functions->appendRange(storage->backEnd, part, buffer);
    });
    if (rc != RC_SUCCESS) {
        // Bytes of earlier sub-reads are no use without the rest.
        buffer->count = startCount;
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC ByteStorageWriteRange(ByteStorage* storage, const BYTEARRAYRANGE* range, GioStream* stream)
{
    RC_REQUIRE(storage != nullptr && range != nullptr && stream != nullptr);
    if (range->offset > UINT64_MAX - range->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const RC rc = forEachSubRead(storage, range, [&](const BYTEARRAYRANGE* part) {
        return storage->functions->writeRange(storage->backEnd, part, stream);
    });
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}
