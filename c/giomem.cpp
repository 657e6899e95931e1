// The memory back end of streams: a growable byte buffer with a read position.
#include "c/error.h"
#include "c/gio.h"
#include "c/gioimpl.h"
#include "c/mem.h"
#include "c/pages.h"

#include <string.h>

#include <algorithm>
#include <new>

// Keeps a stream's whole content in one growable array and serves it through the operation table
// at the end. Writes extend the count and never touch the position, while reads and seeks move the
// position and never the count. Opening sets the access flags and the starting position, so it has
// to come before the first read or write. Closing keeps the bytes, which stay available to a
// reopen or a data query until the handle is destroyed.
ENGINE_SOURCE("c/giomem");

namespace {
// The bytes written: doubled when full, in regions of large pages once large (an export of millions of
// results is hundreds of megabytes), not zero-filled since writes only append.
struct MemoryBuffer {
    uint8_t* data;
    uint32_t count;
    // The size data was allocated with; resizing and freeing both pass it on, so the two fields
    // must change together.
    uint32_t capacity;
};

struct MemoryHandle {
    MemoryBuffer buffer;
    uint64_t position;
    bool writable;
    bool readable;
};
} // namespace

static RC memoryCreate(void** handle)
{
    RC_REQUIRE(handle != nullptr);
    // Both access flags start false, so reads and writes give RC_INVALID_CONTEXT until memoryOpen
    // sets them.
    void* memory = MemAllocZero(sizeof(MemoryHandle));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *handle = new (memory) MemoryHandle();
    return RC_SUCCESS;
}

static RC memoryDestroy(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    PagesFreeArray(h->buffer.data, h->buffer.capacity);
    h->~MemoryHandle();
    MemFree(h);
    return RC_SUCCESS;
}

// Append wins over truncate: with both set and 10 bytes held, the bytes stay and the position
// becomes 10. Without either flag the old content is kept and read from the start.
static RC memoryOpen(void* handle, uint32_t flags, const TarnString* path)
{
    RC_REQUIRE(handle != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    h->readable = (flags & GIO_OPEN_READ) != 0;
    h->writable = (flags & GIO_OPEN_WRITE) != 0;
    if (flags & GIO_OPEN_APPEND) {
        h->position = h->buffer.count;
    } else {
        // Only the count is reset; the allocation stays for the next writes.
        if (flags & GIO_OPEN_TRUNCATE)
            h->buffer.count = 0;
        h->position = 0;
    }
    return RC_SUCCESS;
}

static RC memoryReopen(void* handle, uint32_t flags)
{
    RC_TRY(memoryOpen(handle, flags, nullptr));
    return RC_SUCCESS;
}

static RC memoryClose(void* handle)
{
    return RC_SUCCESS;
}

static RC memoryRead(void* handle, void* buffer, uint64_t length, uint64_t* countRead)
{
    RC_REQUIRE(handle != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    if (!h->readable)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // Seeks keep the position inside the data, but a truncating reopen can still leave it beyond.
    const uint64_t available = h->position < h->buffer.count ? h->buffer.count - h->position : 0;
    // With 10 bytes held and the position at 8, a read of 5 gives 2. At the end it succeeds with a
    // count of 0, where the file back end returns RC_FILE_READ.
    const uint64_t n = length < available ? length : available;
    if (n > 0) {
        RC_REQUIRE(buffer != nullptr);
        memcpy(buffer, h->buffer.data + h->position, static_cast<size_t>(n));
    }
    h->position += n;
    if (countRead != nullptr)
        *countRead = n;
    return RC_SUCCESS;
}

static RC memoryWrite(void* handle, const void* buffer, uint64_t length)
{
    RC_REQUIRE(handle != nullptr && buffer != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    if (!h->writable)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // Comparing with the room left cannot wrap, as count + length could for a huge length, and it
    // keeps the count within 32 bits.
    if (length > UINT32_MAX - h->buffer.count)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // Writes always append after the last valid byte; the read position is not theirs. The buffer doubles,
    // so a stream written in small pieces (an export) costs linear time, not quadratic.
    const uint64_t needed = h->buffer.count + length;
    if (needed > h->buffer.capacity) {
        uint64_t capacity = h->buffer.capacity < 256 ? 256 : h->buffer.capacity;
        // For 1250 bytes needed, 256 grows to 2048. The doubling is 64-bit so that it can pass
        // 2^31 without wrapping; the cap below still covers needed, thanks to the check above.
        while (capacity < needed)
            capacity *= 2;
        capacity = std::min<uint64_t>(capacity, UINT32_MAX);
        void* grown = PagesResizeArray(h->buffer.data, h->buffer.capacity, static_cast<size_t>(capacity));
        if (grown == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        h->buffer.data = static_cast<uint8_t*>(grown);
        h->buffer.capacity = static_cast<uint32_t>(capacity);
    }
    memcpy(h->buffer.data + h->buffer.count, buffer, static_cast<size_t>(length));
    h->buffer.count += static_cast<uint32_t>(length);
    return RC_SUCCESS;
}

static RC memorySeek(void* handle, int64_t offset, int32_t whence)
{
    RC_REQUIRE(handle != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    // 128 bits hold the sum of any unsigned 64-bit position and signed offset without overflow.
    __int128 base = 0;
    if (whence == 0)
        base = 0;
    else if (whence == 1)
        base = h->position;
    else if (whence == 2)
        base = h->buffer.count;
    else
        return RC_SUCCESS;
    const __int128 target = base + offset;
    // The end itself is a valid target: with 10 bytes, offset 0 from the end gives 10, while
    // offset 1 fails and leaves the position alone.
    if (target < 0 || target > h->buffer.count)
        return RC_FAIL(RC_FILE_SEEK);
    h->position = static_cast<uint64_t>(target);
    return RC_SUCCESS;
}

static RC memoryTell(void* handle, uint64_t* position)
{
    RC_REQUIRE(handle != nullptr && position != nullptr);
    *position = static_cast<MemoryHandle*>(handle)->position;
    return RC_SUCCESS;
}

RC GioMemoryQueryHandleData(void* handle, const uint8_t** data, uint64_t* count)
{
    RC_REQUIRE(handle != nullptr && data != nullptr && count != nullptr);
    MemoryHandle* h = static_cast<MemoryHandle*>(handle);
    *data = h->buffer.data;
    *count = h->buffer.count;
    return RC_SUCCESS;
}

// Entries follow the slot order of GioFunctions. The empty slot is flush: a write is in the buffer
// as soon as it returns.
const GioFunctions GioMemoryFunctions = {
    memoryCreate, memoryDestroy, memoryOpen, memoryReopen, memoryClose,
    memoryRead,   memoryWrite,   nullptr,    memorySeek,   memoryTell,
};
