/*
 * Flattens nested teardowns into one loop per thread: the outermost call drains the queue, while a
 * call made inside a teardown normally just appends and returns success before its record is torn
 * down.
 */
#include "c/record.h"

#include "c/array.h"
#include "c/error.h"

namespace {
struct PendingTeardown {
    FNRECORDTEARDOWN teardown;
    void* record;
};

struct TeardownQueue {
    bool running = false;
    GrowArray<PendingTeardown> pending;
};

thread_local TeardownQueue queue;
} // namespace

RC RecordRunTeardown(FNRECORDTEARDOWN teardown, void* record)
{
    // Without room to wait in, the teardown runs where it is: deeper, but never lost.
    if (queue.running && queue.pending.append({teardown, record}) == RC_SUCCESS)
        return RC_SUCCESS;
    if (queue.running)
        return teardown(record);
    queue.running = true;
    FirstFailure failures;
    failures.keep(teardown(record));
    while (queue.pending.count > 0) {
        // Copied and removed before the call, since the teardown may append and overwrite or move
        // this slot.
        const PendingTeardown next = queue.pending[queue.pending.count - 1];
        queue.pending.removeAt(queue.pending.count - 1);
        failures.keep(next.teardown(next.record));
    }
    queue.running = false;
    return failures.result();
}
