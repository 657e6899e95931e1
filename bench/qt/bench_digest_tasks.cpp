// The three digest tasks of a window (MD5, SHA-1 and SHA-256 at once on the global pool, a share at a time)
// over a 1 GiB regular file, against md5sum, sha1sum and sha256sum run in parallel on the same file in the
// same run, warm cache. Then the time until a 15-byte file's digests arrive while two other 1 GiB files
// hash, with the pool's own thread count and with two threads (ours only). The digests must agree.
#include "HashValuePanel/hashvaluetask.h"
#include "bench/bytes_bench.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <map>
#include <mutex>

using namespace bytes_bench;

namespace {

// Hears one HashValueTask on the pool threads that emit; a digest (not a progress text) releases `digests`.
class Listener {
public:
    explicit Listener(HashValueTask* task)
    {
        QObject::connect(
            task, &HashValueTask::signalHashValueUpdate, task,
            [this](int type, QString text) {
                if (text.startsWith(QLatin1String("Computing")) || text.startsWith(QLatin1String("still")))
                    return;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heard[type] = text.toStdString();
                }
                digests.release();
            },
            Qt::DirectConnection);
        QObject::connect(
            task, &HashValueTask::signalHashValueFailed, task,
            [](int type, int code) {
                fprintf(stderr, "digest %d failed with %d\n", type, code);
                exit(1);
            },
            Qt::DirectConnection);
    }
    void waitForDigests() { digests.acquire(3); }
    std::string digest(int type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard[type];
    }

private:
    QSemaphore digests;
    std::mutex mutex;
    std::map<int, std::string> heard;
};

struct Kind {
    int type;
    const char* tool;
};
const Kind kKinds[] = {{HASH_VALUE_TYPE_MD5, "md5sum"},
                       {HASH_VALUE_TYPE_SHA1, "sha1sum"},
                       {HASH_VALUE_TYPE_SHA256, "sha256sum"}};

// Seconds until the three digests of the file have arrived; the digests are checked against the tools'.
double ourDigests(const std::string& path, bool check)
{
    ByteArray* array = openArray(path);
    HashValueTask task;
    Listener listener(&task);
    const auto start = std::chrono::steady_clock::now();
    task.start(array);
    listener.waitForDigests();
    const double seconds = secondsSince(start);
    task.wait();
    ByteArrayDestroy(array);
    for (const Kind& kind : kKinds)
        if (check &&
            listener.digest(kind.type) != commandOutput(std::string(kind.tool) + " '" + path + "'")) {
            fprintf(stderr, "%s: digests differ\n", kind.tool);
            exit(1);
        }
    return seconds;
}

// Seconds until the small file's three digests have arrived while the two big files hash from the start.
double smallBehindTwoBig(const std::string& small, const std::string& bigA, const std::string& bigB)
{
    ByteArray* arrays[] = {openArray(bigA), openArray(bigB)};
    HashValueTask bigTasks[2];
    Listener listenerA(&bigTasks[0]), listenerB(&bigTasks[1]);
    for (int i = 0; i < 2; i++)
        bigTasks[i].start(arrays[i]);
    const double seconds = ourDigests(small, false);
    for (HashValueTask& task : bigTasks)
        task.cancel();
    for (HashValueTask& task : bigTasks)
        task.wait();
    for (ByteArray* array : arrays)
        ByteArrayDestroy(array);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    silenceTrace();
    const uint64_t size = 1ull << 30;
    ScratchFile file("digest_tasks_1GiB.bin");
    ScratchFile otherA("digest_tasks_otherA.bin");
    ScratchFile otherB("digest_tasks_otherB.bin");
    ScratchFile small("digest_tasks_small.bin");
    file.makeRandom(size, 29);
    otherA.makeRandom(size, 31);
    otherB.makeRandom(size, 37);
    small.write(
        std::vector<uint8_t>{'f', 'i', 'f', 't', 'e', 'e', 'n', ' ', 'b', 'y', 't', 'e', 's', '!', '\n'});
    for (const ScratchFile* warm : {&file, &otherA, &otherB})
        timeCommand("cat '" + warm->path() + "' >/dev/null");

    const std::string quoted = "'" + file.path() + "'";
    const std::string parallelTools = "md5sum " + quoted + " >/dev/null & sha1sum " + quoted +
                                      " >/dev/null & sha256sum " + quoted + " >/dev/null & wait";
    std::vector<double> ours, reference;
    for (int round = 0; round < 3; round++) {
        ours.push_back(ourDigests(file.path(), round == 0));
        reference.push_back(timeCommand(parallelTools));
    }
    const double o = median(ours), r = median(reference);
    printf("three digests of 1 GiB of random bytes at once, warm cache, median of 3 (pool of %d threads)\n",
           QThreadPool::globalInstance()->maxThreadCount());
    printf("ours (HashValueTask)                  %.3f s\n", o);
    printf("md5sum & sha1sum & sha256sum          %.3f s\n", r);
    printf("ratio ours / reference                %.2fx\n", o / r);

    printf("\nuntil a 15-byte file's three digests arrive while two other 1 GiB files hash, median of 3 "
           "(ours)\n");
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    std::vector<double> alone;
    for (int round = 0; round < 3; round++)
        alone.push_back(ourDigests(small.path(), round == 0));
    printf("idle pool                             %.4f s\n", median(alone));
    for (int limit : {threads, 2}) {
        QThreadPool::globalInstance()->setMaxThreadCount(limit);
        std::vector<double> behind;
        for (int round = 0; round < 3; round++)
            behind.push_back(smallBehindTwoBig(small.path(), otherA.path(), otherB.path()));
        printf("pool of %d threads                     %.4f s\n", limit, median(behind));
    }
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    return 0;
}
