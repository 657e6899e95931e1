// Opening a file as a byte array must cost the same for 8 MiB and 8 GiB: one piece, a seek and a tell,
// nothing read. Each size is opened in a child process of its own, so its peak RSS is its own.
#include "bench/bytes_bench.h"

using namespace bytes_bench;

struct Figures {
    double openMicroseconds;      // open as a byte array, median
    double firstLineMicroseconds; // plus the first 16 bytes through a view, median
    long peakKiB;
};

static Figures measure(const std::string& path)
{
    int channel[2];
    if (pipe(channel) != 0)
        exit(1);
    const ChildRun run = inChild([&] {
        close(channel[0]);
        silenceTrace();
        std::vector<double> opens;
        std::vector<double> lines;
        for (int i = 0; i < 2000; i++) {
            auto start = std::chrono::steady_clock::now();
            ByteArray* array = openArray(path);
            opens.push_back(secondsSince(start) * 1e6);
            ByteView* view = nullptr;
            ByteViewCreate(&view, array);
            const uint8_t* bytes = nullptr;
            const BYTEARRAYRANGE line = {0, 16};
            if (ByteViewAccess(view, &line, &bytes) != RC_SUCCESS)
                return false;
            lines.push_back(secondsSince(start) * 1e6);
            ByteViewDestroy(view);
            ByteArrayDestroy(array);
        }
        const double result[2] = {median(opens), median(lines)};
        return write(channel[1], result, sizeof result) == sizeof result;
    });
    close(channel[1]);
    // The child's few bytes wait in the pipe until it is read.
    double result[2] = {0, 0};
    if (!run.ok || read(channel[0], result, sizeof result) != sizeof result)
        exit(1);
    close(channel[0]);
    return Figures{result[0], result[1], run.peakKiB};
}

int main()
{
    ScratchFile small("open_8MiB.bin");
    ScratchFile large("open_8GiB.bin");
    small.makeSparse(8ull << 20);
    large.makeSparse(8ull << 30);
    const Figures s = measure(small.path());
    const Figures l = measure(large.path());
    printf("open as byte array (median of 2000, each size in its own process)\n");
    printf("%-8s %12s %18s %12s\n", "size", "open [us]", "open+line [us]", "peak RSS");
    printf("%-8s %12.1f %18.1f %9ld KiB\n", "8 MiB", s.openMicroseconds, s.firstLineMicroseconds, s.peakKiB);
    printf("%-8s %12.1f %18.1f %9ld KiB\n", "8 GiB", l.openMicroseconds, l.firstLineMicroseconds, l.peakKiB);
    printf("ratio 8 GiB / 8 MiB: open %.2fx, open+line %.2fx, peak RSS %.2fx (1024x the size)\n",
           l.openMicroseconds / s.openMicroseconds, l.firstLineMicroseconds / s.firstLineMicroseconds,
           static_cast<double>(l.peakKiB) / static_cast<double>(s.peakKiB));
    return 0;
}
