// Private to the engine: not installed, not for host programs.
// Counted records: the reference count, its one release rule and the allocation of a record, written once
// and used by every counted engine record.
//
// A counted record is a struct whose first member is `RecordHeader header;`. It is made by RecordCreate
// (zero-filled, constructed, one reference), taken by RecordRetain and dropped by RecordRelease.
//
// The one rule for the last release: the record's teardown runs and, when it succeeds, frees the record.
// When the teardown fails it returns its code having left the record whole enough to be torn down again;
// the record is then kept with one reference, which stays the caller's, so that a later Destroy can finish
// the job. What the teardown had already released stays released.
//
// Counts are atomic because references are taken and dropped on several threads even where the rest of a
// record belongs to one thread; the last drop synchronises with every earlier one, so its teardown sees all
// that the other holders wrote.
#ifndef PLENWOOD_RECORD_H
#define PLENWOOD_RECORD_H

#include "c/mem.h"
#include "c/rc.h"

#include <stdint.h>

#include <atomic>
#include <new>
#include <type_traits>

// Four characters read as one number, first character in the low byte: RecordTag("GRAM").
constexpr uint32_t RecordTag(const char (&name)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}

struct RecordHeader {
    uint32_t tag; // four characters naming the record type, or 0 for records that carry none
    std::atomic<uint32_t> references;
};

// A record as RecordCreate makes it, in memory of sizeof(T) bytes the caller allocated elsewhere (a slab
// block). It is torn down with RecordDestruct and its memory given back by the caller.
template <typename T> T* RecordConstruct(void* memory, uint32_t tag = 0)
{
    static_assert(!std::is_polymorphic<T>::value, "records are plain structs");
    T* record = new (memory) T();
    record->header.tag = tag;
    record->header.references.store(1, std::memory_order_relaxed);
    return record;
}

// A zero-filled, constructed record of type T with one reference, or NULL when memory is short. T is
// freed only through RecordRelease or, before it was ever shared, RecordFree. Value-initialisation does
// the zeroing (T has no user-provided constructor), so the memory is not cleared twice.
template <typename T> T* RecordCreate(uint32_t tag = 0)
{
    void* memory = MemAlloc(sizeof(T));
    return memory == nullptr ? nullptr : RecordConstruct<T>(memory, tag);
}

// Destructs a record made by RecordConstruct; its memory stays the caller's.
template <typename T> void RecordDestruct(T* record)
{
    record->~T();
}

// Destructs and frees a record; for teardowns, and for a record that failed before it was handed out.
template <typename T> void RecordFree(T* record)
{
    RecordDestruct(record);
    MemFree(record);
}

template <typename T> void RecordRetain(T* record)
{
    record->header.references.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference. At the last one runs teardown(), which returns 0 after freeing the record (usually
// with RecordFree), or a failure with the record left alive; the record is then kept with one reference.
template <typename T, typename Teardown> RC RecordRelease(T* record, Teardown teardown)
{
    if (record->header.references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return RC_SUCCESS;
    const RC rc = teardown();
    if (rc != RC_SUCCESS)
        record->header.references.store(1, std::memory_order_relaxed);
    return rc;
}

// The current count, for assertions and diagnostics only: another thread may change it at once.
template <typename T> uint32_t RecordQueryReferences(const T* record)
{
    return record->header.references.load(std::memory_order_relaxed);
}

// The end of a record held by several kinds of reference under its own lock: its members are released once
// (it is emptied) when its holders say so, and it is freed once no reference is left. Only one of the two
// runs at a time; the record's lock guards these steps, the work itself runs outside it.
class RecordEnd {
public:
    enum Step { NOTHING, EMPTY, FREE };

    // After a release: empty when the holders say so and it was not emptied yet, free when it was emptied
    // and nothing refers to it.
    Step afterRelease(bool shouldEmpty, bool unreferenced)
    {
        if (busy_)
            return NOTHING;
        if (!done_ && shouldEmpty) {
            busy_ = true;
            return EMPTY;
        }
        if (done_ && unreferenced) {
            busy_ = true;
            return FREE;
        }
        return NOTHING;
    }

    // After the emptying: whether to free it now. Then the caller holds the claim, and nobody else frees it.
    bool emptiedNow(bool unreferenced)
    {
        done_ = true;
        busy_ = unreferenced;
        return unreferenced;
    }

    // Being emptied or emptied: it takes no more changes.
    bool emptied() const { return busy_ || done_; }

private:
    bool busy_ = false;
    bool done_ = false;
};

// Runs a teardown at once, or, when a teardown already runs on this thread, right after that one: records
// that release each other along a long chain are torn down in a loop, not a stack frame per record. The
// outermost call returns once every teardown it led to has run, with the first failure among them.
typedef RC (*FNRECORDTEARDOWN)(void* record);
RC RecordRunTeardown(FNRECORDTEARDOWN teardown, void* record);

#endif
