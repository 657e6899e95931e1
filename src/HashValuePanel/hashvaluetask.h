// The digest tasks of an opened file: each reads the whole byte array through a byte view of its own on
// Qt's global thread pool, a bounded share at a time (see Helpers/pooltask.h), feeds one digest object and
// reports progress texts and the digest by signals, which reach receivers on other threads queued.
#ifndef PLENWOOD_HASHVALUETASK_H
#define PLENWOOD_HASHVALUETASK_H

#include "HashValuePanel/hashvalue.h"
#include "c/bytearray.h"
#include "c/rc.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class PoolTask;

class HashValueTask : public QObject {
    Q_OBJECT

public:
    // A progress text goes out before each piece of this many bytes (the last one may be shorter); the
    // reads within a piece are smaller.
    static constexpr uint64_t pieceSize = 0x3200000;

    explicit HashValueTask(QObject* parent = nullptr);
    // Cancels the running tasks and waits for them, so that none emits after this object is gone.
    ~HashValueTask() override;

    // Cancels and waits for the tasks of a previous start, then starts one task per kind (MD5, SHA-1,
    // SHA-256, in this order) over the array, which each task holds a reference on while it runs. A
    // NULL array starts nothing.
    void start(ByteArray* array);
    // Asks the running tasks to stop; each ends at its next read or share, and a cancelled task emits
    // nothing more.
    void cancel();
    // Waits until every task of the last start has ended; what a task has still to read after a share
    // that is running is read on this thread, none after cancel() (see PoolTask::wait).
    void wait();

    // The digest of the whole array, read through a view of its own, piece by piece.
    // `progress` (may be empty) receives "Computing...", with one more "." per piece read, before each
    // piece (replaced by "still computing..." once longer than 30 characters); `cancel` (may be NULL) is
    // checked between reads. 0 and the hex text in *digest, RC_CANCELED when cancelled (nothing
    // traced), or the failing code: a view, length, read or digest failure leaves *digest untouched.
    static RC compute(ByteArray* array, int type, const std::function<void(const QString&)>& progress,
                      const std::atomic<bool>* cancel, QString* digest);

signals:
    // A progress text, then the digest, of one kind (a HASH_VALUE_TYPE).
    void signalHashValueUpdate(int type, QString text);
    // The digest of a kind could not be computed; `code` is the failure's result code.
    void signalHashValueFailed(int type, int code);

private:
    struct Job;
    // One share of a kind's digest; true while more remains.
    bool runShare(Job& job, const std::atomic<bool>& cancelled);

    std::vector<std::unique_ptr<PoolTask>> tasks;
};

#endif
