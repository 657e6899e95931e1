// Mappings at the edges: what far offsets, nested grammars, hostile grammars and a cancel cost. Every
// mapping runs in a child process of its own, so that its peak memory and its reads are its own.
//   sparse      a 6 GiB sparse file whose first 8 bytes point at a 16-byte trailer in its last bytes (both
//               written with pwrite): time (aim under 2 s), peak RSS (aim under 150 MB) and bytes read from
//               the file (rchar of /proc/self/io, aim under 1 MB); the trailer's values must be found.
//   grammarref  a start structure holding one grammar-reference element (repeatmax unlimited) naming a
//   grammar
//               file of one u8, read through a grammar manager, over 10,000 bytes: time per element (aim
//               under 1 ms); 10,000 bytes must be mapped through it.
//   hostile     grammars that try to loop or blow up: time and peak RSS each (no aims but an end).
//   cancel      a mapping over 128 MB cancelled from another thread after 200 ms: the time from the cancel
//               call to the run's return, five runs.
// Without arguments all run; `bench_map_limits cancel` runs one.
#include "bench/mapping_bench.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mapping_bench;
using bytes_bench::ChildRun;
using bytes_bench::ScratchFile;

// Decimal megabytes: 128 * kMB is 128,000,000 bytes, not 134,217,728. The sparse section's size is
// binary instead (6 GiB by shift), so the two units must not be mixed in one figure.
const uint64_t kMB = 1000000;

// Element results of that name in a whole walk.
struct NameCount {
    // Borrowed, not copied: the string must outlive the walk that compares against it.
    const char* name;
    uint64_t count = 0;
};

// Callback for ResultsWalk, with the NameCount as its context. A query that fails hands its code
// back to the walk, and resultsNamed requires the walk to succeed, so a failed query is meant to
// surface there and not as a low count.
RC countNamed(Result* result, void* context)
{
    // A null result counts as nothing and is no error.
    if (result == nullptr)
        return RC_SUCCESS;
    auto* counting = static_cast<NameCount*>(context);
    uint32_t type = 0;
    if (const RC rc = ResultQueryType(result, &type); rc != RC_SUCCESS)
        return rc;
    // Structures have results and names too; without this test a structure sharing the element's
    // name would be counted with it.
    if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return RC_SUCCESS;
    TarnString* name = nullptr;
    if (const RC rc = ResultQueryName(result, &name); rc != RC_SUCCESS)
        return rc;
    // The null test comes first because strcmp needs a string; an unnamed element is passed over.
    if (name != nullptr && strcmp(StringGetUTF8String(name), counting->name) == 0)
        counting->count++;
    return RC_SUCCESS;
}

uint64_t resultsNamed(Results* results, const char* name)
{
    NameCount counting;
    counting.name = name;
    requireRc(ResultsWalk(results, countNamed, &counting), "ResultsWalk");
    return counting.count;
}

// The unsigned value of the latest element result of that name; false when there is none.
bool latestValue(Results* results, const char* name, uint64_t* number)
{
    // The value is a scratch object that lives for this one lookup and is destroyed whether or not
    // the name was found. When nothing is found *number keeps what the caller put there, so
    // callers initialise it.
    Value* value = nullptr;
    requireRc(ValueCreate(&value), "ValueCreate");
    bool found = false;
    requireRc(StructureMapperFindValueByName(results, name, value, &found), "StructureMapperFindValueByName");
    if (found)
        requireRc(ValueQueryNumberUnsigned(value, number), "ValueQueryNumberUnsigned");
    requireRc(ValueDestroy(value), "ValueDestroy");
    return found;
}

void writeText(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "w");
    // The conditions run left to right, so nothing is written to a file that failed to open.
    // fclose is checked as well because buffered text may reach the file only then, and a full
    // disk would otherwise leave a cut grammar unnoticed.
    require(file != nullptr && fputs(text.c_str(), file) >= 0 && fclose(file) == 0, path.c_str());
}

// ---- Sparse ----

const char kTrailerGrammar[] = R"(
<structure name="S" length="remaining" endian="little" signed="no">
    <offset name="toTrailer" length="8" references="id:7"/>
</structure>
<structure name="Trailer" id="7" endian="little" signed="no">
    <number name="magic" type="integer" length="8"/>
    <number name="count" type="integer" length="8"/>
</structure>)";

const uint64_t kTrailerMagic = 0x524C494154574E50ull; // "PNWTAILR" read little-endian
const uint64_t kTrailerCount = 123456789;

// Filled in by the child and read by the parent after it ends, so it holds plain numbers and
// flags; a std::string or vector here would point into the child's own heap.
struct SparseFigures {
    double seconds;
    long growthKiB;
    long long rchar;
    long long readBytes;
    uint64_t added;
    bool failed;
    bool found;
};

bool sparseSection()
{
    // The ull suffix is needed: 6 << 30 does not fit in a 32-bit int. The size is 6,442,450,944
    // bytes, more than a 32-bit offset can reach.
    const uint64_t size = 6ull << 30;
    ScratchFile file("map_sparse");
    file.makeSparse(size);
    {
        // Opened without O_TRUNC so that the file keeps its 6 GiB length, and closed again within
        // this block, before the child is started.
        const int fd = open(file.path().c_str(), O_WRONLY);
        uint8_t offset[8];
        uint8_t trailer[16];
        const uint64_t target = size - 16;
        // Writes three numbers byte by byte, lowest byte first, to match endian="little" in the
        // grammar whatever the host's order. The target is 6,442,450,928 (0x17FFFFFF0), so offset
        // becomes F0 FF FF 7F 01 00 00 00. In the trailer the magic takes bytes 0 to 7 and the
        // count bytes 8 to 15, the order of the Trailer structure's elements.
        for (int i = 0; i < 8; i++) {
            offset[i] = static_cast<uint8_t>(target >> (8 * i));
            trailer[i] = static_cast<uint8_t>(kTrailerMagic >> (8 * i));
            trailer[8 + i] = static_cast<uint8_t>(kTrailerCount >> (8 * i));
        }
        // Comparing with the full length makes a short write fail too. The two writes touch the
        // first 8 and the last 16 bytes; what lies between stays a hole that reads as zeros.
        require(fd >= 0 && pwrite(fd, offset, 8, 0) == 8 &&
                    pwrite(fd, trailer, 16, static_cast<off_t>(target)) == 16 && close(fd) == 0,
                "pwrite");
    }
    // Must exist before the child starts, since the child writes through it and the parent reads
    // it afterwards.
    SharedFigures<SparseFigures> figures;
    const ChildRun child = runInChild([&]() {
        MemoryWatch memory;
        const long long rchar = ioCounter("rchar");
        const long long readBytes = ioCounter("read_bytes");
        // Started before the grammar is parsed and the file opened, so this section's time covers
        // both; the other sections report the mapping alone.
        const auto started = std::chrono::steady_clock::now();
        Grammar* grammar = grammarOf(grammarDocument(kTrailerGrammar));
        ByteArray* array = bytes_bench::openArray(file.path());
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "ResultsCreate");
        const Run run = mapFile(grammar, array, results);
        // The clock, the memory and the read counters are taken before the trailer is looked up
        // below, so that checking the values adds nothing to the figures.
        figures->seconds = secondsSince(started);
        figures->growthKiB = memory.growthKiB();
        figures->rchar = ioCounter("rchar") - rchar;
        figures->readBytes = ioCounter("read_bytes") - readBytes;
        figures->added = run.added;
        figures->failed = run.failed || run.rc != RC_SUCCESS;
        uint64_t magic = 0;
        uint64_t count = 0;
        // Finding the names is not enough: the values must match what was written, which shows
        // that the offset was followed to the right place. The count is looked up only after the
        // magic was found.
        figures->found = latestValue(results, "magic", &magic) && latestValue(results, "count", &count) &&
                         magic == kTrailerMagic && count == kTrailerCount;
        // Results, array and grammar are left to the end of the child process, so tearing them
        // down costs no measured time.
        return true;
    });
    require(child.ok, "the mapping child");
    printf("Sparse: a 6 GiB sparse file, an 8-byte offset at its start pointing at a 16-byte trailer at its "
           "end\n");
    printf("  time            %9.1f ms   (grammar read, file opened and mapped; aim: under 2 s)\n",
           figures->seconds * 1e3);
    printf(
        "  peak RSS        %9.1f MB   (the child's, %.1f MB of it grown while mapping; aim: under 150 MB)\n",
        child.peakKiB / 1024.0, figures->growthKiB / 1024.0);
    printf(
        "  read            %9lld bytes asked of read calls (rchar), %lld fetched from the disk (aim: under "
        "1 MB)\n",
        figures->rchar, figures->readBytes);
    printf("  results         %9llu, trailer %s\n", static_cast<unsigned long long>(figures->added),
           figures->found ? "found with its values" : "NOT FOUND");
    // Success depends on correctness alone. The aims for time, memory and bytes read are printed
    // for the reader and do not fail the section.
    return !figures->failed && figures->found;
}

// ---- Grammar references ----

const int kReferences = 10000;

bool grammarRefSection()
{
    ScratchFile byteGrammar("grammar_u8.xml");
    ScratchFile outerGrammar("grammar_refs.xml");
    ScratchFile data("grammar_refs.bin");
    // ScratchFile prefixes its names; the reference names the file as it lies beside the outer grammar.
    const std::string byteGrammarName = byteGrammar.path().substr(byteGrammar.path().rfind('/') + 1);
    // Both grammars must be on disk before the child runs, because the outer one refers to this
    // one by file name.
    writeText(byteGrammar.path(),
              grammarDocument(
                  R"(<structure name="B"><number name="v" type="integer" length="1"/></structure>)", "B"));
    writeText(outerGrammar.path(), grammarDocument(R"(
<structure name="S" length="remaining">
    <grammarref name="g" filename=")" + byteGrammarName +
                                                   R"(" repeatmax="unlimited"/>
</structure>)"));
    std::vector<uint8_t> bytes(kReferences);
    // The pattern wraps at 256, so byte 37 is 259 - 256 = 3. The values are not compared later;
    // the check is on how many bytes were mapped.
    for (int i = 0; i < kReferences; i++)
        bytes[i] = static_cast<uint8_t>(i * 7);
    data.write(bytes);

    struct Figures {
        double seconds;
        long growthKiB;
        uint64_t added;
        uint64_t mapped;
        bool failed;
    };
    SharedFigures<Figures> figures;
    const ChildRun child = runInChild([&]() {
        MemoryWatch memory;
        GrammarManager* manager = nullptr;
        // The outer grammar is read through this manager, which is what lets its filename
        // attribute lead to the second file.
        requireRc(GrammarManagerCreate(&manager), "GrammarManagerCreate");
        Grammar* grammar = grammarFromFile(manager, outerGrammar.path());
        ByteArray* array = bytes_bench::openArray(data.path());
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "ResultsCreate");
        const Run run = mapFile(grammar, array, results);
        // The run's own time, so reading the two grammar files is left out of the time per
        // element.
        figures->seconds = run.seconds;
        figures->growthKiB = memory.growthKiB();
        figures->added = run.added;
        figures->failed = run.failed || run.rc != RC_SUCCESS;
        // The name "v" occurs only in the nested grammar, so this counts the bytes that went
        // through the reference. The walk comes after the memory figure is taken and does not add
        // to it.
        figures->mapped = resultsNamed(results, "v");
        return true;
    });
    require(child.ok, "the mapping child");
    printf(
        "\nGrammar references: one grammarref element, repeatmax unlimited, to a grammar of one u8, over %d "
        "bytes\n",
        kReferences);
    // Seconds times 1e6 over 10,000 elements: a run of 50 ms prints 5.0 us per element, and the
    // aim of 1 ms would allow 10 s in all.
    printf("  time            %9.1f ms, %.1f us per element   (aim: under 1 ms per element)\n",
           figures->seconds * 1e3, figures->seconds * 1e6 / kReferences);
    printf("  peak RSS        %9.1f MB grown, %llu results, %llu bytes mapped through the nested grammar\n",
           figures->growthKiB / 1024.0, static_cast<unsigned long long>(figures->added),
           static_cast<unsigned long long>(figures->mapped));
    // The count must match exactly, so a mapping that stops early fails here even when it reports
    // success.
    return !figures->failed && figures->mapped == static_cast<uint64_t>(kReferences);
}

// ---- Hostile grammars ----

std::string repeated(const std::string& text, int times, const std::string& separator)
{
    // Joins the copies with the separator between them and none at the end: "1" three times with
    // "+" gives "1+1+1". Zero times gives an empty string; a negative count would turn into a huge
    // size in the reserve.
    std::string out;
    out.reserve((text.size() + separator.size()) * times);
    for (int i = 0; i < times; i++) {
        if (i > 0)
            out += separator;
        out += text;
    }
    return out;
}

// One grammar body and the bytes it is mapped over. The text in structures goes through
// grammarDocument before it is read, so it holds the structures alone.
struct HostileCase {
    const char* what;
    std::string structures;
    std::vector<uint8_t> bytes;
};

std::vector<HostileCase> hostileCases()
{
    std::vector<uint8_t> megabyte(kMB);
    // A fixed start state gives the same bytes in each run, so timings of different builds
    // compare. Unsigned arithmetic wraps by definition, and bits 16 to 23 are taken because the
    // low bits of such a generator repeat after short periods. The first byte comes out as 198.
    uint32_t state = 1;
    for (uint8_t& byte : megabyte) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    std::vector<HostileCase> cases;
    // The reference stands before the number, so each level of nesting begins at the same position
    // with no byte consumed; running out of data can never end the recursion.
    cases.push_back({"structure holding itself at its own start", R"(
<structure name="S" id="1">
    <structref name="again" structure="id:1"/>
    <number name="a" type="integer" length="1"/>
</structure>)",
                     megabyte});
    // An unlimited repeat normally ends when the bytes do, but a match of 0 bits leaves the
    // position where it was.
    cases.push_back({"floating structure matching 0 bits, repeated", R"(
<structure name="Nothing" id="2" floating="yes"/>
<structure name="S" length="remaining">
    <structref name="r" structure="id:2" repeatmax="unlimited"/>
</structure>)",
                     megabyte});
    cases.push_back({"floating structure of 0 bits among blocks", R"(
<structure name="Block" id="1">
    <number name="k" type="integer" length="1"/>
</structure>
<structure name="Empty" id="2" floating="yes" consists-of="Block" length="4"/>
<structure name="S" id="3" consists-of="Block" length="remaining">
    <structref name="r" structure="id:1" repeatmax="unlimited"/>
</structure>)",
                     megabyte});
    // The expression is 399,999 characters long and sums to 200,000, which fits in the megabyte.
    // The strain lies in its number of terms, not in the length it yields.
    cases.push_back({"length expression of 200,000 terms",
                     R"(<structure name="S" length="remaining"><binary name="b" length=")" +
                         repeated("1", 200000, "+") + R"("/></structure>)",
                     megabyte});
    // Four bytes of 0xFF go in front of the megabyte and are read as the count 4,294,967,295,
    // while only 1,000,000 one-byte repeats can follow. Work or memory set aside by the count and
    // not by the data would show in the figures.
    std::vector<uint8_t> counted(megabyte.size() + 4);
    std::fill(counted.begin(), counted.begin() + 4, 0xFF);
    std::copy(megabyte.begin(), megabyte.end(), counted.begin() + 4);
    cases.push_back({"repeat count 0xFFFFFFFF over 1 MB", R"(
<structure name="S" length="remaining" endian="little" signed="no">
    <number name="c" id="9" type="integer" length="4"/>
    <structure name="R" repeat="id:9" repeatmax="unlimited"><number name="x" type="integer" length="1"/></structure>
</structure>)",
                     counted});
    std::vector<uint8_t> far(megabyte);
    // Eight equal bytes make the offset 0xF0F0F0F0F0F0F0F0 in either byte order. Its top bit is
    // set, so the grammar's signed="no" is what makes it a huge position and not a negative one.
    std::fill(far.begin(), far.begin() + 8, 0xF0);
    cases.push_back({"offset far behind the end", R"(
<structure name="S" length="remaining" endian="little" signed="no">
    <offset name="p" length="8" references="id:7"/>
</structure>
<structure name="T" id="7"><number name="t" type="integer" length="1"/></structure>)",
                     far});
    // Node n occupies bytes 2n and 2n + 1, and both hold 2n + 2, the position of the next node:
    // node 0 holds 2 and 2, node 39 at 78 holds 80 and 80. Two ways on from each of 40 nodes make
    // 2^40 paths, about 1.1 million million, through only 82 bytes, so following each path
    // separately would not end in practice.
    std::vector<uint8_t> nodes;
    for (uint8_t node = 0; node < 40; node++) {
        nodes.push_back(static_cast<uint8_t>(2 * node + 2));
        nodes.push_back(static_cast<uint8_t>(2 * node + 2));
    }
    // The closing pair at position 80 holds 0, which is also the position of the first node.
    nodes.push_back(0);
    nodes.push_back(0);
    cases.push_back({"40 nodes, two pointers each to the next", R"(
<structure name="S" id="1">
    <offset name="p" length="1" references="id:1"/>
    <offset name="q" length="1" references="id:1"/>
</structure>)",
                     nodes});
    return cases;
}

bool hostileSection()
{
    struct Figures {
        double readSeconds;
        double mapSeconds;
        long growthKiB;
        uint64_t added;
        RC rc;
    };
    printf("\nHostile grammars: each in a child; the grammar read and the mapping timed apart\n");
    printf("  %-46s %9s %9s %9s %10s %4s\n", "case", "bytes", "read ms", "map ms", "peak MB", "results");
    // A child that fails ends the section with false and the cases after it do not run. A mapping
    // that returns a failure code is an accepted outcome, because refusing such a grammar is one
    // way of coming to an end.
    for (const HostileCase& hostile : hostileCases()) {
        ScratchFile data("map_hostile.bin");
        data.write(hostile.bytes);
        SharedFigures<Figures> figures;
        const ChildRun child = runInChild([&]() {
            // Begun before the grammar is read, so the growth includes what parsing costs, which
            // matters for the 200,000-term expression.
            MemoryWatch memory;
            const auto reading = std::chrono::steady_clock::now();
            Grammar* grammar = grammarOf(grammarDocument(hostile.structures));
            figures->readSeconds = secondsSince(reading);
            ByteArray* array = bytes_bench::openArray(data.path());
            Results* results = nullptr;
            requireRc(ResultsCreate(&results), "ResultsCreate");
            const Run run = mapFile(grammar, array, results);
            figures->mapSeconds = run.seconds;
            figures->growthKiB = memory.growthKiB();
            figures->added = run.added;
            // Kept for the printed row and not required to be a success.
            figures->rc = run.rc;
            return true;
        });
        // Printed before the child's outcome is tested, so that the row names the case that
        // failed.
        printf("  %-46s %9zu %9.1f %9.1f %10.1f %llu%s\n", hostile.what, hostile.bytes.size(),
               figures->readSeconds * 1e3, figures->mapSeconds * 1e3, figures->growthKiB / 1024.0,
               static_cast<unsigned long long>(figures->added),
               child.ok ? (figures->rc == RC_SUCCESS ? "" : "  (mapping returned a failure)")
                        : "  CHILD FAILED");
        if (!child.ok)
            return false;
    }
    printf("  peak MB: the growth of the child's high-water mark from its start\n");
    return true;
}

// ---- Cancel ----

const char kRecordGrammar[] = R"(
<structure name="S" length="remaining" endian="little" signed="no">
    <structure name="Record" repeatmax="unlimited">
        <number name="a" type="integer" length="4"/>
        <number name="b" type="integer" length="4"/>
        <number name="c" type="integer" length="4"/>
        <number name="d" type="integer" length="4"/>
    </structure>
</structure>)";

const int kCancelRuns = 5;

bool cancelSection()
{
    ScratchFile data("map_cancel");
    // At 16 bytes a record this is 8,000,000 records, meant to keep the mapping busy well past the
    // 200 ms at which it is cancelled. The file is made once and shared by the runs.
    data.makeRandom(128 * kMB, 3);
    struct Figures {
        double latency; // seconds from the cancel call to the return
        double mapped;  // seconds the run took in all
        uint64_t added;
        bool cancelledInTime; // the cancel came before the run ended
    };
    std::vector<double> latencies;
    printf(
        "\nCancel: a mapping of 128 MB of records, StructureMapperCancel from another thread after 200 ms\n");
    for (int i = 0; i < kCancelRuns; i++) {
        SharedFigures<Figures> figures;
        const ChildRun child = runInChild([&]() {
            Grammar* grammar = grammarOf(grammarDocument(kRecordGrammar));
            ByteArray* array = bytes_bench::openArray(data.path());
            Results* results = nullptr;
            requireRc(ResultsCreate(&results), "ResultsCreate");
            StructureMapper* mapper = nullptr;
            requireRc(StructureMapperCreate(&mapper, 1, grammar, array, nullptr), "StructureMapperCreate");
            // A plain variable written by the other thread; reading it is allowed only after the
            // join below, which orders the write before the read.
            std::chrono::steady_clock::time_point cancelled;
            // Atomic because this thread clears it while the canceller may be reading it.
            std::atomic<bool> running{true};
            const auto started = std::chrono::steady_clock::now();
            std::thread canceller([&]() {
                // Waits until a point counted from the start of the run, so the time taken to
                // launch the thread does not push the cancel later.
                std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
                // Taken before the cancel call, so the latency includes the call itself.
                cancelled = std::chrono::steady_clock::now();
                figures->cancelledInTime = running.load();
                StructureMapperCancel(mapper);
            });
            bool failed = false;
            // The return code is not required to be a success here, unlike in the other sections,
            // since a cancelled run is the expected outcome.
            StructureMapperProcessFile(mapper, results, &failed, nullptr);
            // Read straight after the return, ahead of the join, so that waiting for the canceller
            // is not counted.
            const auto returned = std::chrono::steady_clock::now();
            running.store(false);
            // Has to come before cancelled is read and before the locals the thread refers to go
            // away; destroying a std::thread that was never joined would also terminate the
            // process.
            canceller.join();
            // Negative when the run ended first: a return at 150 ms and a cancel at 200 ms give
            // -50 ms, and the printed row then says that the run ended before the cancel.
            figures->latency = std::chrono::duration<double>(returned - cancelled).count();
            figures->mapped = std::chrono::duration<double>(returned - started).count();
            requireRc(ResultsQueryAddedCount(results, &figures->added), "ResultsQueryAddedCount");
            return true;
        });
        require(child.ok, "the mapping child");
        printf("  run %d: cancel to return %8.3f ms, run %7.1f ms, %llu results when it stopped%s\n", i + 1,
               figures->latency * 1e3, figures->mapped * 1e3, static_cast<unsigned long long>(figures->added),
               figures->cancelledInTime ? "" : "  (the run ended before the cancel)");
        latencies.push_back(figures->latency);
    }
    // With five runs the median is the third latency in order. max_element is dereferenced, so
    // kCancelRuns must be at least 1.
    printf("  median %.3f ms, worst %.3f ms\n", bytes_bench::median(latencies) * 1e3,
           *std::max_element(latencies.begin(), latencies.end()) * 1e3);
    // This section reports latencies and sets no limit on them; it fails only through the checks
    // above.
    return true;
}

} // namespace

// The quoted words are the names a caller can give to run one section. Each section returns
// whether its own checks held, and the outcome of runSections becomes the exit code.
int main(int argc, char** argv)
{
    return runSections(argc, argv, "bench_map_limits",
                       {{"sparse", sparseSection},
                        {"grammarref", grammarRefSection},
                        {"hostile", hostileSection},
                        {"cancel", cancelSection}});
}
