// Searching 1 GiB for a 4-byte pattern that sits at its very end, against `grep -c -F` and Python's
// mmap.find in the same run, warm page cache. Aim: at most 1.5 times the faster reference. The first byte
// of the pattern is common in the data (a candidate every 256 bytes); its second byte never occurs before
// the end, so there is exactly one match.
#include "bench/bytes_bench.h"

using namespace bytes_bench;

static const uint8_t kPattern[4] = {0x41, 0xFF, 0x7E, 0x13};

static double searchThroughView(const std::string& path, uint64_t size, uint64_t* position)
{
    const auto start = std::chrono::steady_clock::now();
    ByteArray* array = openArray(path);
    ByteView* view = nullptr;
    ByteViewCreate(&view, array);
    ByteViewSearch search = {};
    search.kind = BYTEVIEW_SEARCH_BYTES;
    search.start = 0;
    search.length = size;
    search.pattern = kPattern;
    search.patternLength = sizeof kPattern;
    BYTEARRAYRANGE hit = {0, 0};
    bool found = false;
    if (ByteViewFind(view, &search, &hit, &found) != RC_SUCCESS || !found)
        exit(1);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    *position = hit.offset;
    return secondsSince(start);
}

int main()
{
    silenceTrace();
    const uint64_t size = 1ull << 30;
    ScratchFile file("search_1GiB.bin");
    file.makeRandom(size - sizeof kPattern, 4, 0xFF);
    {
        FILE* out = fopen(file.path().c_str(), "ab");
        fwrite(kPattern, 1, sizeof kPattern, out);
        fclose(out);
    }
    ScratchFile patternFile("search_pattern.bin");
    {
        FILE* out = fopen(patternFile.path().c_str(), "wb");
        fwrite(kPattern, 1, sizeof kPattern, out);
        fclose(out);
    }
    ScratchFile script("search_mmap.py");
    {
        FILE* out = fopen(script.path().c_str(), "w");
        fprintf(out,
                "import mmap, sys\n"
                "with open(sys.argv[1], 'rb') as f:\n"
                "    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                "    assert m.find(bytes([0x41, 0xFF, 0x7E, 0x13])) == %llu\n",
                static_cast<unsigned long long>(size - sizeof kPattern));
        fclose(out);
    }
    const std::string grep =
        "LC_ALL=C grep -c -F -a -f '" + patternFile.path() + "' '" + file.path() + "' >/dev/null";
    const std::string python = "/usr/bin/python3 '" + script.path() + "' '" + file.path() + "'";
    const std::string python0 = "/usr/bin/python3 -c pass";
    timeCommand("cat '" + file.path() + "' >/dev/null"); // warm the page cache

    std::vector<double> ours, grepTimes, pythonTimes, pythonStart;
    uint64_t position = 0;
    for (int round = 0; round < 5; round++) {
        ours.push_back(searchThroughView(file.path(), size, &position));
        grepTimes.push_back(timeCommand(grep));
        pythonTimes.push_back(timeCommand(python));
        pythonStart.push_back(timeCommand(python0));
    }
    const double o = median(ours);
    const double g = median(grepTimes);
    // The interpreter's own start is not part of the search.
    const double p = median(pythonTimes) - median(pythonStart);
    printf("search for 4 bytes at the end of 1 GiB, warm cache, median of 5 (found at %llu)\n",
           static_cast<unsigned long long>(position));
    printf("ByteViewFind (100 MiB windows):   %.3f s\n", o);
    printf("grep -c -F:                        %.3f s\n", g);
    printf("python3 mmap.find (minus startup): %.3f s\n", p);
    printf("ratio ours / grep: %.2fx, ours / mmap.find: %.2fx, ours / faster: %.2fx (aim <= 1.5x)\n", o / g,
           o / p, o / std::min(g, p));
    return 0;
}
