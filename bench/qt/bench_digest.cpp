// MD5, SHA-1 and SHA-256 of a 1 GiB file through the digest tasks' reader (a byte array over the file, a
// view of its own, pieces of 0x3200000 bytes), against md5sum, sha1sum and sha256sum on the same file in
// the same run, both from a warm page cache. The digests must agree.
#include "HashValuePanel/hashvaluetask.h"
#include "bench/bytes_bench.h"

using namespace bytes_bench;

int main()
{
    silenceTrace();
    const uint64_t size = 1ull << 30;
    ScratchFile file("digest_1GiB.bin");
    file.makeRandom(size, 23);
    timeCommand("cat '" + file.path() + "' >/dev/null");

    struct Kind {
        int type;
        const char* tool;
    };
    const Kind kinds[] = {{HASH_VALUE_TYPE_MD5, "md5sum"},
                          {HASH_VALUE_TYPE_SHA1, "sha1sum"},
                          {HASH_VALUE_TYPE_SHA256, "sha256sum"}};
    printf("digests of 1 GiB of random bytes, warm cache, median of 3\n");
    for (const Kind& kind : kinds) {
        const std::string command = std::string(kind.tool) + " '" + file.path() + "'";
        std::vector<double> ours, reference;
        QString digest;
        for (int round = 0; round < 3; round++) {
            const auto start = std::chrono::steady_clock::now();
            ByteArray* array = openArray(file.path());
            if (HashValueTask::compute(array, kind.type, {}, nullptr, &digest) != RC_SUCCESS)
                return 1;
            ByteArrayDestroy(array);
            ours.push_back(secondsSince(start));
            reference.push_back(timeCommand(command + " >/dev/null"));
        }
        if (digest.toStdString() != commandOutput(command)) {
            fprintf(stderr, "%s: digests differ\n", kind.tool);
            return 1;
        }
        const double o = median(ours), r = median(reference);
        printf("%-9s ours %.3f s (%.2f GiB/s), %s %.3f s, ratio %.2fx\n", kind.tool, o, 1.0 / o, kind.tool, r,
               o / r);
    }
    return 0;
}
