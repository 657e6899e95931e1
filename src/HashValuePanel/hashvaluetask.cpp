#include "HashValuePanel/hashvaluetask.h"

#include "c/byteview.h"
#include "c/error.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

ENGINE_SOURCE("hashvaluetask");

// The most a task asks its byte view for at once, within a piece.
static const uint64_t kReadSize = 8 << 20;

HashValueTask::HashValueTask(QObject* parent) : QObject(parent) {}

HashValueTask::~HashValueTask()
{
    cancel();
    wait();
}

void HashValueTask::cancel()
{
    if (cancelled)
        cancelled->store(true);
}

void HashValueTask::wait()
{
    for (QFuture<void>& future : futures)
        future.waitForFinished();
    futures.clear();
}

void HashValueTask::start(ByteArray* array)
{
    cancel();
    wait();
    if (array == nullptr)
        return;
    cancelled = std::make_shared<std::atomic<bool>>(false);
    for (int type : {HASH_VALUE_TYPE_MD5, HASH_VALUE_TYPE_SHA1, HASH_VALUE_TYPE_SHA256}) {
        // The reference is taken here, on the caller's thread, so that the array outlives a task that has
        // not begun yet even when its owner lets go of it.
        ByteArray* held = nullptr;
        const RC rc = ByteArrayRetain(&held, array);
        if (rc != RC_SUCCESS) {
            emit signalHashValueFailed(type, RC_FAIL(rc));
            continue;
        }
        futures.append(QtConcurrent::run(QThreadPool::globalInstance(),
                                         [this, held, type, flag = cancelled] { run(held, type, flag); }));
    }
}

void HashValueTask::run(ByteArray* array, int type, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    QString digest;
    const RC rc = compute(
        array, type,
        [&](const QString& text) {
            if (!cancelFlag->load())
                emit signalHashValueUpdate(type, text);
        },
        cancelFlag.get(), &digest);
    RC_RELEASE(ByteArrayDestroy, array);
    if (cancelFlag->load() || rc == RC_CANCELED)
        return;
    if (rc == RC_SUCCESS)
        emit signalHashValueUpdate(type, digest);
    else
        emit signalHashValueFailed(type, rc);
}

namespace {
struct ViewDeleter {
    void operator()(ByteView* view) const { RC_RELEASE(ByteViewDestroy, view); }
};
} // namespace

RC HashValueTask::compute(ByteArray* array, int type, const std::function<void(const QString&)>& progress,
                          const std::atomic<bool>* cancel, QString* digest)
{
    RC_REQUIRE(array != nullptr && digest != nullptr);
    std::unique_ptr<HashValue> hash(HashValue::create(type));
    RC_REQUIRE(hash != nullptr);
    ByteView* created = nullptr;
    RC_TRY(ByteViewCreate(&created, array));
    std::unique_ptr<ByteView, ViewDeleter> view(created);
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteViewQueryLength(view.get(), &length));

    const auto isCancelled = [cancel] { return cancel != nullptr && cancel->load(); };
    hash->init();
    QString text = QStringLiteral("Computing...");
    uint64_t position = 0;
    do {
        if (isCancelled())
            return RC_CANCELED;
        if (text.size() > 30)
            text = QStringLiteral("still computing...");
        if (progress)
            progress(text);
        // An empty array has no piece to read: its digest is that of no data.
        if (length == 0)
            break;
        // Each piece is read in smaller ranges: the view's buffer stays in the processor's cache, and a
        // cancel need not wait for a whole piece.
        const uint64_t pieceEnd = position + std::min(length - position, pieceSize);
        while (position < pieceEnd) {
            if (isCancelled())
                return RC_CANCELED;
            const BYTEARRAYRANGE range = {position, std::min(pieceEnd - position, kReadSize)};
            const uint8_t* bytes = nullptr;
            RC_TRY(ByteViewAccess(view.get(), &range, &bytes));
            hash->update(bytes, range.length);
            position += range.length;
        }
        text += QLatin1Char('.');
    } while (position < length);

    hash->finish();
    if (hash->failed())
        return RC_FAIL(RC_INCONSISTENT_STATE);
    *digest = hash->value();
    return RC_SUCCESS;
}
