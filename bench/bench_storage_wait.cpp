// How long a 4 KiB read (the GUI's next line) waits while a task on another thread reads the same file in
// 50 MiB chunks through a view of its own. The storage takes its semaphore per sub-read of at most 1 MiB;
// the reference holds it for the whole 50 MiB read.
#include "bench/bytes_bench.h"

#include <atomic>
#include <thread>

using namespace bytes_bench;

struct Waits {
    double maximum;
    double p999;
    double p99;
    double median;
    int reads;
};

enum TaskMode { NO_TASK, SUB_READS, WHOLE_READ };

// `wholeRead`: the task holds the semaphore around one 50 MiB table read instead of taking it per sub-read.
static Waits measure(ByteArray* array, const std::string& path, uint64_t size, TaskMode mode)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> guiWaiting{false};
    std::thread task([&] {
        ByteView* view = nullptr;
        ByteViewCreate(&view, array);
        ByteArrayPiece piece;
        ByteArrayQueryPiece(array, 0, &piece);
        // The reference reads with a stream of its own while it holds the storage's semaphore, which keeps
        // the semaphore exactly as long as one 50 MiB read of the storage did.
        GioStream* stream = nullptr;
        GioCreateFile(&stream);
        GioOpenFile(stream, GIO_OPEN_READ, path.c_str());
        std::vector<uint8_t> buffer(50u << 20);
        const uint64_t chunk = buffer.size();
        for (uint64_t offset = 0; mode != NO_TASK && !stop.load();
             offset = (offset + chunk) % (size - chunk)) {
            if (mode == WHOLE_READ) {
                uint64_t got = 0;
                ByteStorageLock(piece.storage);
                GioSeek(stream, static_cast<int64_t>(offset), GIO_SEEK_SET);
                GioRead(stream, buffer.data(), chunk, &got);
                ByteStorageUnlock(piece.storage);
                // Hands over to a waiting reader as the storage does between sub-reads, so both rows
                // differ only in how long the semaphore is held.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                while (guiWaiting.load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            } else {
                const BYTEARRAYRANGE range = {offset, chunk};
                const uint8_t* bytes = nullptr;
                ByteViewAccess(view, &range, &bytes);
            }
        }
        GioDestroy(stream);
        ByteViewDestroy(view);
    });

    ByteView* gui = nullptr;
    ByteViewCreate(&gui, array);
    std::vector<double> waits;
    uint64_t state = 12345;
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < 3.0) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const BYTEARRAYRANGE line = {(state >> 20) % (size - 4096), 4096};
        const uint8_t* bytes = nullptr;
        const auto before = std::chrono::steady_clock::now();
        guiWaiting = true;
        ByteViewAccess(gui, &line, &bytes);
        guiWaiting = false;
        waits.push_back(secondsSince(before) * 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    task.join();
    ByteViewDestroy(gui);
    std::sort(waits.begin(), waits.end());
    return Waits{waits.back(), waits[waits.size() * 999 / 1000], waits[waits.size() * 99 / 100],
                 waits[waits.size() / 2], static_cast<int>(waits.size())};
}

int main()
{
    silenceTrace();
    const uint64_t size = 400ull << 20;
    ScratchFile file("storage_wait.bin");
    file.makeRandom(size, 6);
    timeCommand("cat '" + file.path() + "' >/dev/null");
    ByteArray* array = openArray(file.path());
    const Waits idle = measure(array, file.path(), size, NO_TASK);
    const Waits ours = measure(array, file.path(), size, SUB_READS);
    const Waits whole = measure(array, file.path(), size, WHOLE_READ);
    ByteArrayDestroy(array);
    printf(
        "wait of a 4 KiB view read while another thread reads 50 MiB chunks of the same file (3 s each)\n");
    printf("%-34s %9s %9s %9s %9s %7s\n", "", "max [ms]", "p99.9", "p99", "median", "reads");
    const struct {
        const char* name;
        const Waits& waits;
    } rows[] = {{"no other reader (machine noise)", idle},
                {"semaphore per 1 MiB sub-read", ours},
                {"semaphore for the whole 50 MiB", whole}};
    for (const auto& row : rows)
        printf("%-34s %9.3f %9.3f %9.3f %9.3f %7d\n", row.name, row.waits.maximum, row.waits.p999,
               row.waits.p99, row.waits.median, row.waits.reads);
    printf("longest wait: %.1fx shorter per sub-read; p99.9 %.1fx shorter\n", whole.maximum / ours.maximum,
           whole.p999 / ours.p999);
    return 0;
}
