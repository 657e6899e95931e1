// Whole-file mappings of many small records.
//   records  a start structure holding "Record" (repeatmax unlimited, four little-endian u32 numbers) over
//            32 MB and 128 MB of random bytes: StructureMapperProcessFile in MB/s, the 128 MB time over the
//            32 MB time (aim at most 4.6, 4 is linear), against Debian's Python reading the same file with
//            struct.iter_unpack('<4I') keeping every tuple in a list, and with the Kaitai Struct runtime
//            making a Record object per record (a KaitaiStruct subclass reading four u4le, as a compiled
//            spec would), every object kept; both timed inside Python. Every 4,096th record's four values
//            must equal Python's. Each mapping runs in a child of its own: its peak resident memory growth
//            over the results added gives bytes per result, everything counted (records, values, the
//            index, the byte view's cache), and getrusage's page faults per 1,000 results. The 32 MB file
//            is mapped a second time from a memory copy, to tell the file reads' share of the time, and a
//            second time in the first mapping's process after its results are destroyed (memory warm).
//   lookups  "Record" = {u8 tag; binary data length="hdrsize"}, hdrsize a header number read once before
//            the records; then the same with a length naming nothing, so that the lookup fails in every
//            record: 1 M records over 250 k, aim at most 4.6 each.
//   callgrind one mapping of the records grammar over 1 MB in this process, for counting instructions per
//            result: valgrind --tool=callgrind --toggle-collect='StructureMapperProcessFile*'
//            bench_map_records callgrind, then the total over the results it prints; `callgrind N` maps
//            N MB instead. Not run by default.
// Without arguments records and lookups run; `bench_map_records lookups` runs one.
#include "bench/mapping_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace mapping_bench;
using bytes_bench::ChildRun;
using bytes_bench::ScratchFile;

const char kPython[] = "/usr/bin/python3";
const uint64_t kMB = 1000000;
const uint64_t kSampleEvery = 4096;
const int kLookupRuns = 3;

// ---- Records ----

const char kRecordGrammar[] = R"(
<structure name="S" length="remaining" endian="little" signed="no">
    <structure name="Record" repeatmax="unlimited">
        <number name="a" type="integer" length="4"/>
        <number name="b" type="integer" length="4"/>
        <number name="c" type="integer" length="4"/>
        <number name="d" type="integer" length="4"/>
    </structure>
</structure>)";

// Times both Python readers inside Python, each keeping everything it read until its clock stops: struct's
// list of every tuple, and a Record object per record as a compiled Kaitai Struct spec of the grammar would
// make them (repeat until the end of the stream). Prints "struct <s> <records>", "kaitai <s> <records>" and
// then the four values of every 4,096th record, one record a line, as struct read them; exits when the
// two readers disagree on any sampled record.
const char kReferenceScript[] = R"(import struct, sys, time
from kaitaistruct import KaitaiStream, KaitaiStruct

class Records(KaitaiStruct):
    def __init__(self, _io, _parent=None, _root=None):
        self._io = _io
        self._parent = _parent
        self._root = _root if _root else self
        self._read()

    def _read(self):
        self.record = []
        i = 0
        while not self._io.is_eof():
            self.record.append(Records.Record(self._io, self, self._root))
            i += 1

    class Record(KaitaiStruct):
        def __init__(self, _io, _parent=None, _root=None):
            self._io = _io
            self._parent = _parent
            self._root = _root if _root else self
            self._read()

        def _read(self):
            self.a = self._io.read_u4le()
            self.b = self._io.read_u4le()
            self.c = self._io.read_u4le()
            self.d = self._io.read_u4le()

path = sys.argv[1]
every = int(sys.argv[2])

started = time.perf_counter()
with open(path, "rb") as f:
    data = f.read()
tuples = list(struct.iter_unpack("<4I", data))
struct_seconds = time.perf_counter() - started
count = len(tuples)
samples = tuples[::every]
del tuples, data

started = time.perf_counter()
with open(path, "rb") as f:
    parsed = Records(KaitaiStream(f))
kaitai_seconds = time.perf_counter() - started
records = len(parsed.record)
kaitai = [(r.a, r.b, r.c, r.d) for r in parsed.record[::every]]
del parsed

if kaitai != samples:
    sys.exit("kaitai and struct disagree")
print("struct %.6f %d" % (struct_seconds, count))
print("kaitai %.6f %d" % (kaitai_seconds, records))
for s in samples:
    print("%d %d %d %d" % s)
)";

struct Reference {
    double structSeconds = 0;
    double kaitaiSeconds = 0;
    uint64_t records = 0;
    std::vector<uint32_t> samples; // four per sampled record
};

Reference runReference(const std::string& scriptPath, const std::string& dataPath)
{
    const std::string command =
        std::string(kPython) + " " + scriptPath + " " + dataPath + " " + std::to_string(kSampleEvery);
    FILE* pipe = popen(command.c_str(), "r");
    require(pipe != nullptr, "popen");
    Reference reference;
    unsigned long long structCount = 0;
    unsigned long long kaitaiCount = 0;
    require(fscanf(pipe, " struct %lf %llu", &reference.structSeconds, &structCount) == 2,
            "python's struct figure");
    require(fscanf(pipe, " kaitai %lf %llu", &reference.kaitaiSeconds, &kaitaiCount) == 2,
            "python's kaitai figure");
    unsigned long values[4];
    while (fscanf(pipe, " %lu %lu %lu %lu", &values[0], &values[1], &values[2], &values[3]) == 4)
        for (unsigned long value : values)
            reference.samples.push_back(static_cast<uint32_t>(value));
    require(pclose(pipe) == 0, "the Python reference");
    require(structCount == kaitaiCount, "both Python readers read every record");
    reference.records = structCount;
    return reference;
}

struct Mapped {
    double seconds;
    uint64_t added;
    Faults faults;
    uint64_t records;
    bool failed;
    bool same;
    size_t firstDifference;
};

struct RecordFigures {
    Mapped first;
    long growthKiB;   // the first mapping's
    bool again;       // a second mapping ran in the same process
    Mapped second;
};

// Maps the array into the results and walks them for the sampled values.
Mapped mapAndSample(Grammar* grammar, ByteArray* array, Results* results, const std::vector<uint32_t>& expected,
                    const MemoryWatch* memory, long* growthKiB)
{
    const Run run = mapFile(grammar, array, results);
    if (memory != nullptr)
        *growthKiB = memory->growthKiB();
    Mapped mapped = {};
    mapped.seconds = run.seconds;
    mapped.added = run.added;
    mapped.faults = run.faults;
    mapped.failed = run.failed || run.rc != RC_SUCCESS;
    // The values of every 4,096th record.
    uint64_t records = 0;
    bool sampling = false;
    std::vector<uint32_t> values;
    RecordWalk walk;
    walk.onRecord = [&]() { sampling = records++ % kSampleEvery == 0; };
    walk.onField = [&](StructureElement*, Value* value) -> RC {
        uint64_t number = 0;
        if (!sampling)
            return RC_SUCCESS;
        if (const RC rc = ValueQueryNumberUnsigned(value, &number); rc != RC_SUCCESS)
            return rc;
        values.push_back(static_cast<uint32_t>(number));
        return RC_SUCCESS;
    };
    walkRecords(results, walk);
    mapped.records = records;
    mapped.same = values == expected;
    mapped.firstDifference = firstDifference(values, expected);
    return mapped;
}

// Maps the file in a child; the figures come back through shared memory. With `again` the results are
// destroyed and the same array mapped a second time in the same process, its memory warm.
RecordFigures mapRecords(const std::string& path, const std::vector<uint32_t>& expected, bool inMemory,
                         bool again)
{
    SharedFigures<RecordFigures> figures;
    const ChildRun child = runInChild([&]() {
        MemoryWatch memory;
        Grammar* grammar = grammarOf(grammarDocument(kRecordGrammar));
        ByteArray* array = inMemory ? memoryArray(path) : bytes_bench::openArray(path);
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "ResultsCreate");
        figures->first = mapAndSample(grammar, array, results, expected, &memory, &figures->growthKiB);
        figures->again = again;
        if (again) {
            requireRc(ResultsDestroy(results), "ResultsDestroy");
            requireRc(ResultsCreate(&results), "ResultsCreate");
            figures->second = mapAndSample(grammar, array, results, expected, nullptr, nullptr);
        }
        // The process ends here: the results go with it, as an application closing the file would not wait.
        return true;
    });
    require(child.ok, "the mapping child");
    return *figures;
}

// Prints one row of the records table; false (with why) when the mapping failed or differs from Python's.
bool printRecordsRow(uint64_t bytes, const char* how, const Mapped& ours, const long* growthKiB,
                     const Reference& reference)
{
    const double added = static_cast<double>(ours.added);
    printf("  %3llu MB%-9s %8.3f %7.1f %8.3f %8.3f %9.2fx %8.2fx %9llu", static_cast<unsigned long long>(bytes / kMB),
           how, ours.seconds, bytes / ours.seconds / 1e6, reference.structSeconds, reference.kaitaiSeconds,
           ours.seconds / reference.structSeconds, ours.seconds / reference.kaitaiSeconds,
           static_cast<unsigned long long>(ours.added));
    if (growthKiB != nullptr)
        printf(" %8.1f %9.1f", *growthKiB / 1024.0, *growthKiB * 1024.0 / added);
    else
        printf(" %8s %9s", "-", "-");
    printf(" %10.1f %10.2f %7.2f %7.2f\n", perThousand(ours.faults.minor, ours.added),
           perThousand(ours.faults.major, ours.added), ours.faults.userSeconds, ours.faults.systemSeconds);
    bool ok = true;
    if (ours.failed) {
        printf("  the mapping failed\n");
        ok = false;
    }
    if (ours.records != reference.records) {
        printf("  records: ours %llu, Python's %llu\n", static_cast<unsigned long long>(ours.records),
               static_cast<unsigned long long>(reference.records));
        ok = false;
    }
    if (!ours.same) {
        printf("  sampled values DIFFER from Python's at value %zu (record %llu)\n", ours.firstDifference,
               static_cast<unsigned long long>(ours.firstDifference / 4 * kSampleEvery));
        ok = false;
    }
    return ok;
}

bool recordsSection()
{
    ScratchFile script("map_records.py");
    {
        FILE* file = fopen(script.path().c_str(), "w");
        require(file != nullptr && fputs(kReferenceScript, file) >= 0 && fclose(file) == 0,
                "the Python script");
    }
    printf("Records: a start structure holding Record {4 x u32 little-endian}, repeatmax unlimited\n");
    printf("  references: Python struct.iter_unpack, every tuple kept in a list; the Kaitai Struct runtime\n"
           "  (Debian python3-kaitaistruct), a Record object per record kept, as its compiled spec makes them\n");
    printf("  %15s %8s %7s %8s %8s %10s %9s %9s %8s %9s %10s %10s %7s %7s\n", "bytes", "ours s", "MB/s",
           "struct s", "kaitai s", "vs struct", "vs kaitai", "results", "peak MB", "B/result", "minflt/1k",
           "majflt/1k", "user s", "sys s");
    bool ok = true;
    double seconds[2] = {};
    const uint64_t sizes[2] = {32 * kMB, 128 * kMB};
    RecordFigures warm = {};
    for (int i = 0; i < 2; i++) {
        ScratchFile data("map_records_" + std::to_string(sizes[i] / kMB));
        data.makeRandom(sizes[i], 7 + i);
        const Reference reference = runReference(script.path(), data.path());
        bool same = true;
        // The smaller file also from memory: what the file reads cost apart from the mapping itself. Its
        // first child maps the file a second time, memory warm.
        for (const bool inMemory : {false, true}) {
            if (inMemory && i > 0)
                break;
            const RecordFigures ours = mapRecords(data.path(), reference.samples, inMemory, i == 0 && !inMemory);
            if (!inMemory)
                seconds[i] = ours.first.seconds;
            same = printRecordsRow(sizes[i], inMemory ? " (memory)" : "", ours.first, &ours.growthKiB, reference) &&
                   same;
            if (ours.again) {
                same = printRecordsRow(sizes[i], " (again)", ours.second, nullptr, reference) && same;
                warm = ours;
            }
        }
        if (same)
            printf("  every %llu th record's values equal to Python's (%zu values)\n",
                   static_cast<unsigned long long>(kSampleEvery), reference.samples.size());
        ok = ok && same;
    }
    printf("  linearity: 128 MB over 32 MB %.2f   (aim: at most 4.6; 4 is linear)\n", seconds[1] / seconds[0]);
    printf("  second mapping of 32 MB in the same process (first's results destroyed): %.1f MB/s against the\n"
           "  first's %.1f MB/s; page faults minor %ld against %ld, major %ld against %ld   (must: at least 30 "
           "MB/s; aim 100)\n",
           sizes[0] / warm.second.seconds / 1e6, sizes[0] / warm.first.seconds / 1e6, warm.second.faults.minor,
           warm.first.faults.minor, warm.second.faults.major, warm.first.faults.major);
    printf("  ratios are our time over the reference's (below 1: faster); faults and CPU seconds (user, and the\n"
           "  system's, mostly first touches of fresh pages) are getrusage's during StructureMapperProcessFile alone,\n"
           "  faults per 1,000 results\n");
    return ok;
}

// ---- Lookups ----

// The header size names 3 bytes of data for every record.
std::string lookupGrammar(const char* lengthName)
{
    return std::string(R"(
<structure name="S" length="remaining">
    <number name="hdrsize" type="integer" length="1"/>
    <structure name="Record" repeatmax="unlimited">
        <number name="tag" type="integer" length="1"/>
        <binary name="data" length=")") +
           lengthName + R"(" repeatmin="0"/>
    </structure>
</structure>)";
}

struct LookupFigures {
    double seconds;
    uint64_t added;
    bool failed;
};

// Median of three mappings of the grammar over a file of `records` records; each in a child of its own.
LookupFigures timeLookups(const std::string& grammarText, const std::string& path)
{
    std::vector<double> seconds;
    LookupFigures last = {};
    for (int run = 0; run < kLookupRuns; run++) {
        SharedFigures<LookupFigures> figures;
        const ChildRun child = runInChild([&]() {
            Grammar* grammar = grammarOf(grammarDocument(grammarText));
            ByteArray* array = bytes_bench::openArray(path);
            Results* results = nullptr;
            requireRc(ResultsCreate(&results), "ResultsCreate");
            const Run mapped = mapFile(grammar, array, results);
            *figures = LookupFigures{mapped.seconds, mapped.added, mapped.failed || mapped.rc != RC_SUCCESS};
            return true;
        });
        require(child.ok, "the mapping child");
        seconds.push_back(figures->seconds);
        last = *figures;
    }
    last.seconds = bytes_bench::median(seconds);
    return last;
}

// A file of the header byte (3) and `records` records of a tag and, when `withData`, three data bytes.
void writeLookupFile(const ScratchFile& file, uint64_t records, bool withData)
{
    const uint64_t recordSize = withData ? 4 : 1;
    std::vector<uint8_t> bytes(1 + records * recordSize, 0xA0);
    bytes[0] = 3;
    for (uint64_t i = 0; i < records; i++)
        bytes[1 + recordSize * i] = static_cast<uint8_t>(i);
    file.write(bytes);
}

bool lookupsSection()
{
    const uint64_t counts[2] = {250000, 1000000};
    ScratchFile files[2] = {ScratchFile("map_lookups_250k"), ScratchFile("map_lookups_1m")};
    printf("\nLookups: Record {u8 tag; binary data length=NAME}, medians of %d runs\n", kLookupRuns);
    bool ok = true;
    struct Variant {
        const char* what;
        const char* name;
        bool found;
    };
    // Without a length the optional data is left out: those records are the tag alone.
    const Variant variants[] = {{"header field", "hdrsize", true},
                                {"name found nowhere", "nosuchfield", false}};
    for (const Variant& variant : variants) {
        const std::string grammar = lookupGrammar(variant.name);
        LookupFigures figures[2];
        for (int i = 0; i < 2; i++) {
            writeLookupFile(files[i], counts[i], variant.found);
            figures[i] = timeLookups(grammar, files[i].path());
            // S and the header, then a start, the tag and (when found) the data per record.
            const uint64_t expected = 2 + counts[i] * (variant.found ? 3 : 2);
            printf("  %-20s %8llu records %9.1f ms %7.0f ns per record   %llu results\n", variant.what,
                   static_cast<unsigned long long>(counts[i]), figures[i].seconds * 1e3,
                   figures[i].seconds * 1e9 / static_cast<double>(counts[i]),
                   static_cast<unsigned long long>(figures[i].added));
            if (figures[i].failed || figures[i].added != expected) {
                printf("  the mapping failed or left out records (%llu results expected)\n",
                       static_cast<unsigned long long>(expected));
                ok = false;
            }
        }
        printf("  %-20s ratio %.2f   (aim: at most 4.6; 4 is linear)\n", variant.what,
               figures[1].seconds / figures[0].seconds);
    }
    return ok;
}

// One mapping in this process: callgrind counts only StructureMapperProcessFile when told to.
bool callgrindSection(uint64_t megabytes)
{
    ScratchFile data("map_records_callgrind");
    data.makeRandom(megabytes * kMB, 7);
    Grammar* grammar = grammarOf(grammarDocument(kRecordGrammar));
    ByteArray* array = bytes_bench::openArray(data.path());
    Results* results = nullptr;
    requireRc(ResultsCreate(&results), "ResultsCreate");
    const Run run = mapFile(grammar, array, results);
    uint64_t bytes = 0;
    requireRc(ResultsQueryMemoryUsage(results, &bytes), "ResultsQueryMemoryUsage");
    printf("callgrind: %llu results over %llu bytes in %.3f s, %.1f bytes per result held by the container\n",
           static_cast<unsigned long long>(run.added), static_cast<unsigned long long>(megabytes * kMB),
           run.seconds, static_cast<double>(bytes) / static_cast<double>(run.added));
    requireRc(ResultsDestroy(results), "ResultsDestroy");
    requireRc(ByteArrayDestroy(array), "ByteArrayDestroy");
    releaseGrammar(grammar);
    return !run.failed && run.rc == RC_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "callgrind") == 0)
        return callgrindSection(argc > 2 ? strtoull(argv[2], nullptr, 10) : 1) ? 0 : 1;
    return runSections(argc, argv, "bench_map_records",
                       {{"records", recordsSection}, {"lookups", lookupsSection}});
}
