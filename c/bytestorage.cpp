#include "c/bytestorage.h"

#include "c/error.h"
#include "c/gio.h"
#include "c/gioimpl.h"
#include "c/lock.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/trace.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

ENGINE_SOURCE("c/bytestorage");

struct _ByteStorage {
    RecordHeader header;
    void* backEnd; // NULL once released by a teardown that failed later on
    const ByteStorageFunctions* functions;
    Semaphore* semaphore;
    BYTE_STORAGE_TYPE type;
};

namespace {
// A memory back end over a buffer that never moves. Only an appendable one grows, and only into room it
// had from the start, so bytes once counted never change and pointers to them stay valid. The count is
// published with release order, so a reader that sees it also sees the bytes below it.
struct MemoryBackEnd {
    uint8_t* data;
    std::atomic<uint64_t> count;
    uint64_t capacity;
    bool appendable;
};

struct StreamBackEnd {
    GioStream* stream;
};
} // namespace

// Makes room for `length` more bytes after the buffer's count.
static RC reserveAfter(GrowArray<uint8_t>* buffer, uint64_t length)
{
    if (length > UINT32_MAX - static_cast<uint64_t>(buffer->count))
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (buffer->reserve(buffer->count + length) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

static MemoryBackEnd* newMemoryBackEnd()
{
    void* memory = MemAllocZero(sizeof(MemoryBackEnd));
    return memory != nullptr ? new (memory) MemoryBackEnd() : nullptr;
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
    *length = static_cast<MemoryBackEnd*>(backEnd)->count.load(std::memory_order_acquire);
    return RC_SUCCESS;
}

static RC memoryQueryPointer(void* backEnd, const BYTEARRAYRANGE* range, const uint8_t** pointer)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && pointer != nullptr);
    const MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (!ByteRangeInside(range, memory->count.load(std::memory_order_acquire)))
        return RC_FAIL(RC_OUT_OF_RANGE);
    *pointer = memory->data + range->offset;
    return RC_SUCCESS;
}

static RC memoryAppendRange(void* backEnd, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer)
{
    RC_REQUIRE(backEnd != nullptr && range != nullptr && buffer != nullptr);
    const MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(backEnd);
    if (!ByteRangeInside(range, memory->count.load(std::memory_order_acquire)))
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
    if (!ByteRangeInside(range, memory->count.load(std::memory_order_acquire)))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(GioWrite(stream, memory->data + range->offset, range->length));
    return RC_SUCCESS;
}

static RC streamDestroy(void* backEnd)
{
    RC_REQUIRE(backEnd != nullptr);
    StreamBackEnd* holder = static_cast<StreamBackEnd*>(backEnd);
    // A stream that could not close keeps the holder's reference, so a later teardown tries again.
    RC_TRY(GioDestroy(holder->stream));
    MemFree(holder);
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
    ByteStorage* created = RecordCreate<ByteStorage>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->backEnd = backEnd;
    created->functions = functions;
    created->type = type;
    created->semaphore = nullptr;
    const RC rc = SemaphoreCreate(&created->semaphore, 1, 1);
    if (rc != RC_SUCCESS) {
        RecordFree(created);
        return RC_FAIL(rc);
    }
    *storage = created;
    return RC_SUCCESS;
}

RC ByteStorageCreateFromMemory(ByteStorage** storage, const void* data, uint64_t size, bool adopt)
{
    RC_REQUIRE(storage != nullptr && data != nullptr);
    MemoryBackEnd* memory = newMemoryBackEnd();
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
    memory->count.store(size, std::memory_order_relaxed);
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

// Reads a descriptor from its position to its end into a MemAlloc block; RC_EFBIG when it holds more than
// limit bytes. An empty file gives a NULL block and size 0.
static RC readWhole(int descriptor, uint64_t limit, uint8_t** data, uint64_t* size)
{
    // One byte beyond the limit tells a file of exactly `limit` bytes from a longer one.
    const uint64_t bound = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
    struct Block {
        uint8_t* bytes;
        ~Block() { MemFree(bytes); }
    } block{nullptr};
    uint64_t capacity = 0;
    uint64_t count = 0;
    for (;;) {
        if (count == capacity) {
            const uint64_t grown = capacity > bound / 2 ? bound : std::max<uint64_t>(4096, capacity * 2);
            const uint64_t wanted = std::min(grown, bound);
            void* moved = MemRealloc(block.bytes, static_cast<size_t>(wanted));
            if (moved == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            block.bytes = static_cast<uint8_t*>(moved);
            capacity = wanted;
        }
        uint64_t got = 0;
        RC_TRY(GioPlatformReadDescriptor(descriptor, block.bytes + count, capacity - count, &got));
        if (got == 0)
            break;
        count += got;
        if (count > limit)
            return RC_FAIL(RC_EFBIG);
    }
    *size = count;
    if (count == 0) {
        *data = nullptr; // the block goes with `block`
        return RC_SUCCESS;
    }
    // Give back the room the doubling left unused; the larger block does as well if that fails.
    void* fitted = count < capacity ? MemRealloc(block.bytes, static_cast<size_t>(count)) : nullptr;
    *data = static_cast<uint8_t*>(fitted != nullptr ? fitted : block.bytes);
    block.bytes = nullptr;
    return RC_SUCCESS;
}

// A stream storage over the file at a path, read on demand; a refused open gives the system's reason.
static RC createOnDemand(ByteStorage** storage, const char* path)
{
    GioStream* stream = nullptr;
    RC_TRY(GioCreateFile(&stream));
    RC rc = GioOpenFile(stream, GIO_OPEN_READ, path);
    if (rc != RC_SUCCESS) {
        RC reason = RC_SUCCESS;
        if (GioQueryOpenFailure(stream, &reason) == RC_SUCCESS && reason != RC_SUCCESS)
            rc = reason;
    } else {
        rc = ByteStorageCreateFromFile(storage, stream);
    }
    RC_RELEASE(GioDestroy, stream);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteStorageCreateFromPath(ByteStorage** storage, const char* path, uint64_t wholeReadLimit)
{
    RC_REQUIRE(storage != nullptr && path != nullptr);
    int descriptor = -1;
    bool sizeReliable = false;
    RC_TRY(GioPlatformOpenForReading(path, &descriptor, &sizeReliable));
    if (sizeReliable) {
        // The descriptor only told what kind of file this is; the stream opens the path itself.
        GioPlatformCloseDescriptor(descriptor);
        RC_TRY(createOnDemand(storage, path));
        return RC_SUCCESS;
    }
    uint8_t* data = nullptr;
    uint64_t size = 0;
    const RC rc = readWhole(descriptor, wholeReadLimit, &data, &size);
    GioPlatformCloseDescriptor(descriptor);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    // An empty file adopts a static byte: a storage of capacity 0 never frees what it holds, and copying
    // 0 bytes would be refused.
    static const uint8_t kNothing = 0;
    const RC made = ByteStorageCreateFromMemory(storage, size > 0 ? data : &kNothing, size, true);
    if (made != RC_SUCCESS) {
        MemFree(data);
        return RC_FAIL(made);
    }
    return RC_SUCCESS;
}

RC ByteStorageCreateAppendable(ByteStorage** storage, uint64_t capacity)
{
    RC_REQUIRE(storage != nullptr && capacity > 0);
    MemoryBackEnd* memory = newMemoryBackEnd();
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    memory->data =
        capacity <= SIZE_MAX ? static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(capacity))) : nullptr;
    if (memory->data == nullptr) {
        MemFree(memory);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    memory->capacity = capacity;
    memory->appendable = true;
    const RC rc = createStorage(storage, memory, &ByteStorageMemoryFunctions, BYTE_STORAGE_TYPE_MEMORY);
    if (rc != RC_SUCCESS) {
        MemFree(memory->data);
        MemFree(memory);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// The appendable memory back end of a storage, or NULL.
static MemoryBackEnd* appendableBackEnd(const ByteStorage* storage)
{
    if (storage->functions != &ByteStorageMemoryFunctions || storage->backEnd == nullptr)
        return nullptr;
    MemoryBackEnd* memory = static_cast<MemoryBackEnd*>(storage->backEnd);
    return memory->appendable ? memory : nullptr;
}

uint64_t ByteStorageQueryRoom(const ByteStorage* storage)
{
    const MemoryBackEnd* memory = storage != nullptr ? appendableBackEnd(storage) : nullptr;
    if (memory == nullptr)
        return 0;
    return memory->capacity - memory->count.load(std::memory_order_relaxed);
}

RC ByteStorageAppendPattern(ByteStorage* storage, const void* pattern, uint64_t patternLength,
                            uint64_t length, uint64_t* offset)
{
    RC_REQUIRE(storage != nullptr && pattern != nullptr && patternLength > 0 && offset != nullptr);
    MemoryBackEnd* memory = appendableBackEnd(storage);
    if (memory == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    // Only the editing thread appends, so the count read here is the latest.
    const uint64_t count = memory->count.load(std::memory_order_relaxed);
    if (length > memory->capacity - count)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    uint8_t* target = memory->data + count;
    const size_t total = static_cast<size_t>(length);
    size_t filled = static_cast<size_t>(std::min(patternLength, length));
    if (filled > 0)
        memcpy(target, pattern, filled);
    // Doubling copies of what is already there: log(length / pattern) calls of memcpy.
    while (filled < total) {
        const size_t n = std::min(filled, total - filled);
        memcpy(target + filled, target, n);
        filled += n;
    }
    memory->count.store(count + length, std::memory_order_release);
    *offset = count;
    return RC_SUCCESS;
}

RC ByteStorageRetain(ByteStorage** out, ByteStorage* storage)
{
    RC_REQUIRE(out != nullptr && storage != nullptr);
    RecordRetain(storage);
    *out = storage;
    return RC_SUCCESS;
}

RC ByteStorageDestroy(ByteStorage* storage)
{
    RC_REQUIRE(storage != nullptr);
    RC_TRY(RecordRelease(storage, [storage]() -> RC {
        // Each part is forgotten once released, so a teardown that failed can be run again.
        if (storage->backEnd != nullptr) {
            RC_TRY(storage->functions->destroy(storage->backEnd));
            storage->backEnd = nullptr;
        }
        RC_TRY_RELEASE(SemaphoreDestroy, storage->semaphore);
        RecordFree(storage);
        return RC_SUCCESS;
    }));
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
        const RC locked = ByteStorageLock(storage);
        if (locked != RC_SUCCESS)
            return locked;
        // The unlock runs whatever the step gave.
        FirstFailure failure;
        failure.keep(step(&part));
        failure.keep(ByteStorageUnlock(storage));
        if (failure.result() != RC_SUCCESS)
            return failure.result();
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
