#include "HashValuePanel/hashvaluetask.h"

#include "Helpers/pooltask.h"
#include "c/byteview.h"
#include "c/error.h"

#include <algorithm>

ENGINE_SOURCE("src/HashValuePanel/hashvaluetask");

// The most a digest asks its byte view for at once, within a piece.
static const uint64_t kReadSize = 8 << 20;

namespace {

struct ViewDeleter {
    void operator()(ByteView* view) const { RC_RELEASE(ByteViewDestroy, view); }
};

// One digest of a whole array, read in as many calls of advance as its reader likes: the one loop behind
// both the whole digest at once and the pool task's shares.
class DigestRun {
public:
    // Makes the digest object and a view of its own over the array, and starts the digest.
    RC begin(ByteArray* array, int type)
    {
        hash.reset(HashValue::create(type));
        RC_REQUIRE(hash != nullptr);
        ByteView* created = nullptr;
        RC_TRY(ByteViewCreate(&created, array));
        view.reset(created);
        RC_TRY(ByteViewQueryLength(view.get(), &length));
        hash->init();
        return RC_SUCCESS;
    }

    // Reads on for at most `budget` bytes, telling `progress` (may be empty) the text before each piece.
    // RC_SUCCESS with *finished set once the digest is ready, RC_CANCELED (not traced) as soon as `cancel`
    // (may be NULL) is seen set, or the failing code of a read or of the digest.
    RC advance(uint64_t budget, const std::function<void(const QString&)>& progress,
               const std::atomic<bool>* cancel, bool* finished)
    {
        *finished = false;
        uint64_t spent = 0;
        for (;;) {
            if (cancel != nullptr && cancel->load())
                return RC_CANCELED;
            // An empty array has no piece to read, only its one progress text: its digest is that of no data.
            if (position >= length && (length > 0 || announced))
                break;
            if (spent >= budget)
                return RC_SUCCESS;
            if (!announced) {
                if (text.size() > 30)
                    text = QStringLiteral("still computing...");
                if (progress)
                    progress(text);
                announced = true;
                continue;
            }
            // Each piece is read in smaller ranges: the view's buffer stays in the processor's cache, and a
            // cancel need not wait for a whole piece.
            const uint64_t pieceEnd = pieceStart + std::min(length - pieceStart, HashValueTask::pieceSize);
            const BYTEARRAYRANGE range = {position,
                                          std::min({pieceEnd - position, kReadSize, budget - spent})};
            const uint8_t* bytes = nullptr;
            RC_TRY(ByteViewAccess(view.get(), &range, &bytes));
            hash->update(bytes, range.length);
            position += range.length;
            spent += range.length;
            if (position == pieceEnd) {
                text += QLatin1Char('.');
                pieceStart = pieceEnd;
                announced = false;
            }
        }
        hash->finish();
        if (hash->failed())
            return RC_FAIL(RC_INCONSISTENT_STATE);
        *finished = true;
        return RC_SUCCESS;
    }

    QString digest() const { return hash->value(); }

private:
    std::unique_ptr<HashValue> hash;
    std::unique_ptr<ByteView, ViewDeleter> view;
    BYTEARRAYLENGTH length = 0;
    uint64_t position = 0;
    uint64_t pieceStart = 0;
    bool announced = false; // the progress text of the piece at pieceStart has gone out
    QString text = QStringLiteral("Computing...");
};

} // namespace

// What one kind's task holds between its shares.
struct HashValueTask::Job {
    ~Job() { RC_RELEASE(ByteArrayDestroy, array); }

    ByteArray* array = nullptr; // a reference of the job's own
    int type = 0;
    bool begun = false;
    DigestRun run;
};

HashValueTask::HashValueTask(QObject* parent) : QObject(parent) {}

HashValueTask::~HashValueTask()
{
    cancel();
    wait();
}

void HashValueTask::cancel()
{
    for (const std::unique_ptr<PoolTask>& task : tasks)
        task->cancel();
}

void HashValueTask::wait()
{
    for (const std::unique_ptr<PoolTask>& task : tasks)
        task->wait();
    tasks.clear();
}

void HashValueTask::start(ByteArray* array)
{
    cancel();
    wait();
    if (array == nullptr)
        return;
    for (int type : {HASH_VALUE_TYPE_MD5, HASH_VALUE_TYPE_SHA1, HASH_VALUE_TYPE_SHA256}) {
        // The reference is taken here, on the caller's thread, so that the array outlives a task that has
        // not begun yet even when its owner lets go of it.
        auto job = std::make_shared<Job>();
        job->type = type;
        const RC rc = ByteArrayRetain(&job->array, array);
        if (rc != RC_SUCCESS) {
            job->array = nullptr;
            emit signalHashValueFailed(type, RC_FAIL(rc));
            continue;
        }
        tasks.push_back(std::make_unique<PoolTask>(
            [this, job](const std::atomic<bool>& cancelled) { return runShare(*job, cancelled); }));
    }
}

bool HashValueTask::runShare(Job& job, const std::atomic<bool>& cancelled)
{
    RC rc = RC_SUCCESS;
    if (!job.begun) {
        job.begun = true;
        rc = job.run.begin(job.array, job.type);
    }
    bool finished = false;
    if (rc == RC_SUCCESS) {
        rc = job.run.advance(
            PoolTask::shareSize,
            [&](const QString& text) {
                if (!cancelled.load())
                    emit signalHashValueUpdate(job.type, text);
            },
            &cancelled, &finished);
    }
    if (cancelled.load() || rc == RC_CANCELED)
        return false;
    if (rc != RC_SUCCESS) {
        emit signalHashValueFailed(job.type, rc);
        return false;
    }
    if (!finished)
        return true;
    emit signalHashValueUpdate(job.type, job.run.digest());
    return false;
}

RC HashValueTask::compute(ByteArray* array, int type, const std::function<void(const QString&)>& progress,
                          const std::atomic<bool>* cancel, QString* digest)
{
    RC_REQUIRE(array != nullptr && digest != nullptr);
    DigestRun run;
    RC_TRY(run.begin(array, type));
    bool finished = false;
    const RC rc = run.advance(UINT64_MAX, progress, cancel, &finished);
    if (rc == RC_CANCELED)
        return rc;
    RC_TRY(rc);
    *digest = run.digest();
    return RC_SUCCESS;
}
