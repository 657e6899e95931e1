/*
 * Puts one stream interface over interchangeable back ends. A stream pairs a table of functions
 * with the handle that table's create made, and the calls here check arguments and state, then
 * forward to the table. A stream has to be opened before data can be read, written or positioned;
 * the open flag kept here, not the back end, decides that. Size queries and copying are built from
 * the same seek, tell, read and write calls, so they work with any table and move the stream's
 * position.
 */
#include "c/gio.h"

#include "c/error.h"
#include "c/gioimpl.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/strutil.h"

#include <string.h>

#include <algorithm>

ENGINE_SOURCE("c/gio");

struct _GioStream {
    RecordHeader header;
    // Borrowed, not copied, so the table must outlive the stream. Its close, destroy, reopen and
    // flush entries may be null; open, read, write, seek and tell are called without a check and
    // must be present. The address also serves as the stream's kind, compared with
    // GioFileFunctions and GioMemoryFunctions.
    const GioFunctions* functions;
    void* handle;
    // Set only after the table's open succeeds, so a failed open can be followed by another
    // attempt.
    bool open;
};

// The caller's pointer is written only on success; when the back end's create fails, the new
// record is freed and the back end's code is passed on.
RC GioCreate(GioStream** stream, const GioFunctions* functions)
{
    RC_REQUIRE(stream != nullptr && functions != nullptr && functions->create != nullptr);
    GioStream* created = RecordCreate<GioStream>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->functions = functions;
    const RC rc = functions->create(&created->handle);
    if (rc != RC_SUCCESS) {
        RecordFree(created);
        return RC_FAIL(rc);
    }
    *stream = created;
    return RC_SUCCESS;
}

RC GioCreateFile(GioStream** stream)
{
    RC_TRY(GioCreate(stream, &GioFileFunctions));
    return RC_SUCCESS;
}

RC GioCreateMemory(GioStream** stream)
{
    RC_TRY(GioCreate(stream, &GioMemoryFunctions));
    return RC_SUCCESS;
}

// Hands back the same object, not a copy: the open state, handle and position are shared by all
// holders.
RC GioRetain(GioStream** out, GioStream* stream)
{
    RC_REQUIRE(out != nullptr && stream != nullptr);
    RecordRetain(stream);
    *out = stream;
    return RC_SUCCESS;
}

// The teardown runs as a callback given to RecordRelease, in the order close, destroy handle, free
// record. A failing step returns before the later ones.
RC GioDestroy(GioStream* stream)
{
    RC_REQUIRE(stream != nullptr);
    RC_TRY(RecordRelease(stream, [stream]() -> RC {
        // A failed close leaves the stream closed, so that a later destroy goes on with the handle.
        if (stream->open && stream->handle != nullptr && stream->functions->close != nullptr) {
            stream->open = false;
            RC_TRY(stream->functions->close(stream->handle));
        }
        stream->open = false;
        if (stream->handle != nullptr && stream->functions->destroy != nullptr) {
            RC_TRY(stream->functions->destroy(stream->handle));
            // Reached only when destroy succeeded; after a failure the handle and the record are
            // both kept.
            stream->handle = nullptr;
        }
        RecordFree(stream);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC GioOpen(GioStream* stream, uint32_t flags, const TarnString* path)
{
    RC_REQUIRE(stream != nullptr);
    if (stream->open)
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC_TRY(stream->functions->open(stream->handle, flags, path));
    stream->open = true;
    return RC_SUCCESS;
}

RC GioOpenFile(GioStream* stream, uint32_t flags, const char* path)
{
    RC_REQUIRE(stream != nullptr && path != nullptr);
    TarnString* pathString = nullptr;
    RC_TRY(StringCreateFromUtf8String(&pathString, nullptr, path));
    const RC rc = GioOpen(stream, flags, pathString);
    // Released before the result is checked, so the temporary string is let go on failure too.
    RC_RELEASE(StringDestroy, pathString);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// Needs a stream that is already open, and the open flag stays set whatever the back end answers.
RC GioReopen(GioStream* stream, uint32_t flags)
{
    RC_REQUIRE(stream != nullptr);
    if (!stream->open)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (stream->functions->reopen == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    RC_TRY(stream->functions->reopen(stream->handle, flags));
    return RC_SUCCESS;
}

// Closing a closed stream succeeds. Unlike in GioDestroy, a failed close leaves the stream marked
// open, so the call can be repeated.
RC GioClose(GioStream* stream)
{
    RC_REQUIRE(stream != nullptr);
    if (!stream->open)
        return RC_SUCCESS;
    if (stream->handle != nullptr && stream->functions->close != nullptr)
        RC_TRY(stream->functions->close(stream->handle));
    stream->open = false;
    return RC_SUCCESS;
}

// Every data operation needs an open stream: a closed one answers with 12, never with a crash.
static RC requireOpen(const GioStream* stream)
{
    if (stream == nullptr)
        return RC_INVALID_PARAMETER;
    if (!stream->open || stream->handle == nullptr)
        return RC_INVALID_CONTEXT;
    return RC_SUCCESS;
}

// A null buffer is accepted only for a length of 0, and even then the stream must be open.
RC GioRead(GioStream* stream, void* buffer, uint64_t length, uint64_t* countRead)
{
    RC_TRY(requireOpen(stream));
    RC_REQUIRE(buffer != nullptr || length == 0);
    RC_TRY(stream->functions->read(stream->handle, buffer, length, countRead));
    return RC_SUCCESS;
}

// A length of 0 succeeds before the open check, so it passes on a closed stream and with a null
// buffer.
RC GioWrite(GioStream* stream, const void* buffer, uint64_t length)
{
    RC_REQUIRE(stream != nullptr);
    if (length == 0)
        return RC_SUCCESS;
    RC_REQUIRE(buffer != nullptr);
    RC_TRY(requireOpen(stream));
    RC_TRY(stream->functions->write(stream->handle, buffer, length));
    return RC_SUCCESS;
}

RC GioWriteString(GioStream* stream, const char* text)
{
    RC_REQUIRE(stream != nullptr && text != nullptr);
    if (text[0] == '\0')
        return RC_SUCCESS;
    RC_TRY(GioWrite(stream, text, strlen(text)));
    return RC_SUCCESS;
}

// A table without flush counts as having nothing to flush, whereas a missing reopen is an error.
RC GioFlush(GioStream* stream)
{
    RC_TRY(requireOpen(stream));
    if (stream->functions->flush == nullptr)
        return RC_SUCCESS;
    RC_TRY(stream->functions->flush(stream->handle));
    return RC_SUCCESS;
}

RC GioSeek(GioStream* stream, int64_t offset, int32_t whence)
{
    RC_TRY(requireOpen(stream));
    RC_TRY(stream->functions->seek(stream->handle, offset, whence));
    return RC_SUCCESS;
}

RC GioTell(GioStream* stream, uint64_t* position)
{
    RC_TRY(requireOpen(stream));
    RC_REQUIRE(position != nullptr);
    RC_TRY(stream->functions->tell(stream->handle, position));
    return RC_SUCCESS;
}

// Measures by seeking to the end and back: at position 10 of a 100-byte stream it saves 10, reads
// 100 as the end and returns to 10. The size is stored only after the position is restored.
RC GioQuerySize(GioStream* stream, uint64_t* size)
{
    RC_REQUIRE(stream != nullptr && size != nullptr);
    uint64_t saved = 0;
    uint64_t end = 0;
    RC_TRY(GioTell(stream, &saved));
    RC_TRY(GioSeek(stream, 0, GIO_SEEK_END));
    RC_TRY(GioTell(stream, &end));
    RC_TRY(GioSeek(stream, static_cast<int64_t>(saved), GIO_SEEK_SET));
    *size = end;
    return RC_SUCCESS;
}

// Copies from an absolute offset in the source to the destination's current position. A length of
// 0 or less succeeds without touching either stream.
RC GioCopy(GioStream* destination, int64_t sourceOffset, int64_t length, GioStream* source)
{
    RC_REQUIRE(destination != nullptr && source != nullptr);
    if (length < 1)
        return RC_SUCCESS;
    const uint64_t bufferSize = std::min<uint64_t>(static_cast<uint64_t>(length), GIO_COPY_CHUNK);
    // The destructor frees the buffer on every return, including the early ones inside RC_TRY.
    struct Buffer {
        void* data;
        ~Buffer() { MemFree(data); }
    } buffer{MemAlloc(bufferSize)};
    if (buffer.data == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    RC_TRY(GioSeek(source, sourceOffset, GIO_SEEK_SET));
    uint64_t remaining = static_cast<uint64_t>(length);
    while (remaining > 0) {
        const uint64_t chunk = std::min<uint64_t>(remaining, GIO_COPY_CHUNK);
        uint64_t got = 0;
        RC_TRY(GioRead(source, buffer.data, chunk, &got));
        if (got != 0)
            RC_TRY(GioWrite(destination, buffer.data, got));
        remaining -= got;
        // A short read is taken as the source running out. If 10 bytes are asked for in one chunk
        // and 4 arrive, those 4 are already written when RC_FILE_READ is returned.
        if (got < chunk)
            return RC_FAIL(RC_FILE_READ);
    }
    return RC_SUCCESS;
}

// Acts on file streams only; for any other table it succeeds and does nothing.
RC GioDiscard(GioStream* stream)
{
    RC_REQUIRE(stream != nullptr);
    if (stream->functions == &GioFileFunctions && stream->handle != nullptr)
        RC_TRY(GioFileDiscardHandle(stream->handle));
    return RC_SUCCESS;
}

RC GioQueryOpen(GioStream* stream, bool* open)
{
    RC_REQUIRE(stream != nullptr && open != nullptr);
    *open = stream->open;
    return RC_SUCCESS;
}

// Does not ask for an open stream, since the handle exists from creation and the question arises
// after an open has failed.
RC GioQueryOpenFailure(GioStream* stream, RC* reason)
{
    RC_REQUIRE(stream != nullptr && reason != nullptr);
    if (stream->functions != &GioFileFunctions || stream->handle == nullptr)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    RC_TRY(GioFileQueryOpenFailure(stream->handle, reason));
    return RC_SUCCESS;
}

// Requires a stream made with the memory table, but not an open one: the data can be queried after
// GioClose as well.
RC GioMemoryQueryData(GioStream* stream, const uint8_t** data, uint64_t* count)
{
    RC_REQUIRE(stream != nullptr && data != nullptr && count != nullptr);
    RC_REQUIRE(stream->functions == &GioMemoryFunctions && stream->handle != nullptr);
    RC_TRY(GioMemoryQueryHandleData(stream->handle, data, count));
    return RC_SUCCESS;
}
