// Helpers of the byte-array benchmarks: big scratch files in /tmp (removed again), timing, runs in a child
// process, opening a file as a byte array the way the main window does, and the snprintf hex dump the
// hex view is measured against.
#ifndef PLENWOOD_BENCH_BYTES_BENCH_H
#define PLENWOOD_BENCH_BYTES_BENCH_H

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/gio.h"
#include "c/trace.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bytes_bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds of a shell command, spawn included.
inline double timeCommand(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "command failed: %s\n", command.c_str());
        exit(1);
    }
    return secondsSince(start);
}

// The first word of a shell command's output (a digest tool's digest).
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr)
        out += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    return out.substr(0, out.find(' '));
}

// A file in /tmp that is deleted with this object.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name) : path_("/tmp/plenwood_bench_" + name) {}
    ~ScratchFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

    // The file holding exactly these bytes.
    void write(const std::vector<uint8_t>& bytes) const
    {
        FILE* file = fopen(path_.c_str(), "wb");
        if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            fclose(file) != 0)
            exit(1);
    }

    // A sparse file of `size` bytes: nothing is written.
    void makeSparse(uint64_t size) const
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
            exit(1);
        close(fd);
    }

    // `size` pseudo-random bytes; `avoid` (when not negative) never occurs in them.
    void makeRandom(uint64_t size, uint64_t seed, int avoid = -1) const
    {
        FILE* file = fopen(path_.c_str(), "wb");
        if (file == nullptr)
            exit(1);
        std::vector<uint64_t> block(1 << 17);
        uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
        for (uint64_t done = 0; done < size;) {
            for (auto& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            uint8_t* bytes = reinterpret_cast<uint8_t*>(block.data());
            if (avoid >= 0)
                for (size_t i = 0; i < block.size() * 8; i++)
                    if (bytes[i] == avoid)
                        bytes[i] = static_cast<uint8_t>(avoid ^ 1);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
            if (fwrite(bytes, 1, n, file) != n)
                exit(1);
            done += n;
        }
        fclose(file);
    }

private:
    std::string path_;
};

// Opens a file read-only as a one-piece byte array; exits on failure.
inline ByteArray* openArray(const std::string& path)
{
    ByteArray* array = nullptr;
    GioStream* stream = nullptr;
    ByteStorage* storage = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS || GioCreateFile(&stream) != RC_SUCCESS ||
        GioOpenFile(stream, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, stream) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS) {
        fprintf(stderr, "cannot open %s as a byte array\n", path.c_str());
        exit(1);
    }
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    return array;
}

// What a run in a child process took: wall time (fork included), its peak resident memory, and whether it
// succeeded.
struct ChildRun {
    double seconds;
    long peakKiB;
    bool ok;
};

// Runs work() in a child process of its own, so that the peak memory is the work's alone; the child exits
// with whether work() returned true.
template <typename Work> ChildRun inChild(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
        _exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    return ChildRun{secondsSince(start), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The reference for the hex view: one line of the offset, hex and printable-text columns written with
// snprintf into `row`; returns the length of the line.
inline int hexDumpLine(const uint8_t* bytes, uint32_t count, uint64_t offset, char* row, size_t rowSize)
{
    int n = snprintf(row, rowSize, "0x%0*llX ", 6, static_cast<unsigned long long>(offset));
    for (uint32_t i = 0; i < count; ++i)
        n += snprintf(row + n, rowSize - n, "%02X ", bytes[i]);
    row[n++] = ' ';
    for (uint32_t i = 0; i < count; ++i)
        row[n++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    row[n] = '\0';
    return n;
}

inline void silenceTrace()
{
    TraceSettings settings = {nullptr, -1, nullptr, nullptr};
    TraceCreate(nullptr, &settings);
}

} // namespace bytes_bench

#endif
