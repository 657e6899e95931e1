// What the mapping benches share: grammars read from XML text or from files through a manager, one whole-file
// mapping timed, figures a child process hands back through shared memory, and the child's own memory and
// I/O counters from /proc/self.
#ifndef PLENWOOD_BENCH_MAPPING_BENCH_H
#define PLENWOOD_BENCH_MAPPING_BENCH_H

#include "bench/bytes_bench.h"
#include "bench/grammar_bench.h"
#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"
#include "c/grammarmgr.h"
#include "c/mem.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace mapping_bench {

using bytes_bench::secondsSince;
using grammar_bench::require;
using grammar_bench::requireRc;

// The usual envelope around a grammar's structures; S is the start structure unless said otherwise.
inline std::string grammarDocument(const std::string& structures, const char* start = "S")
{
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ufwb version=\"1.12\">\n<grammar name=\"Bench\" "
               "start=\"") +
           start + "\">\n" + structures + "\n</grammar>\n</ufwb>\n";
}

// A grammar (no manager) read from the document's text; the caller releases it with releaseGrammar.
inline Grammar* grammarOf(const std::string& document)
{
    static const int owner = 0;
    Grammar* grammar = nullptr;
    GioStream* stream = nullptr;
    requireRc(GrammarCreate(&grammar, nullptr, true, "bench", &owner), "GrammarCreate");
    requireRc(GioCreateMemory(&stream), "GioCreateMemory");
    requireRc(GioOpen(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, nullptr), "GioOpen");
    requireRc(GioWrite(stream, document.data(), document.size()), "GioWrite");
    requireRc(GioSeek(stream, 0, GIO_SEEK_SET), "GioSeek");
    char version[GRAMMAR_VERSION_SIZE] = "";
    requireRc(GrammarReadFromStream(grammar, version, stream, "bench.xml", nullptr), "GrammarReadFromStream");
    requireRc(GioDestroy(stream), "GioDestroy");
    return grammar;
}

inline void releaseGrammar(Grammar* grammar)
{
    static const int owner = 0;
    requireRc(GrammarDestroy(grammar, &owner), "GrammarDestroy");
}

inline TarnString* newText(const std::string& utf8)
{
    TarnString* text = nullptr;
    requireRc(StringCreateFromUtf8String(&text, nullptr, utf8.c_str()), "StringCreateFromUtf8String");
    return text;
}

// A grammar file of the manager, read and cached under its path; the caller holds one reference.
inline Grammar* grammarFromFile(GrammarManager* manager, const std::string& path)
{
    TarnString* name = newText(path);
    Grammar* grammar = nullptr;
    char version[GRAMMAR_VERSION_SIZE] = "";
    requireRc(GrammarManagerReadGrammarFile(manager, version, name, nullptr, &grammar),
              "GrammarManagerReadGrammarFile");
    requireRc(StringDestroy(name), "StringDestroy");
    return grammar;
}

// The file's bytes read into one memory storage, so that a mapping reads them through pointers and not
// through the file stream; exits on failure.
inline ByteArray* memoryArray(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    require(file != nullptr, "fopen");
    require(fseek(file, 0, SEEK_END) == 0, "fseek");
    const long size = ftell(file);
    require(size > 0 && fseek(file, 0, SEEK_SET) == 0, "ftell");
    void* bytes = MemAlloc(static_cast<size_t>(size));
    require(bytes != nullptr && fread(bytes, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size),
            "fread");
    fclose(file);
    ByteStorage* storage = nullptr;
    ByteArray* array = nullptr;
    requireRc(ByteStorageCreateFromMemory(&storage, bytes, static_cast<uint64_t>(size), true),
              "ByteStorageCreateFromMemory");
    requireRc(ByteArrayCreate(&array), "ByteArrayCreate");
    requireRc(ByteArrayAppend(array, storage), "ByteArrayAppend");
    requireRc(ByteStorageDestroy(storage), "ByteStorageDestroy");
    return array;
}

// Page faults of this process so far (getrusage): minor ones a fresh page's first touch costs, major ones
// a read from the device.
// Page faults and CPU seconds: what a run costs apart from the wait for a loaded machine.
struct Faults {
    long minor = 0;
    long major = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
};

inline Faults faultsNow()
{
    struct rusage usage = {};
    require(getrusage(RUSAGE_SELF, &usage) == 0, "getrusage");
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return Faults{usage.ru_minflt, usage.ru_majflt, seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// One whole-file mapping of a grammar over an array, without a log (no message is formatted).
struct Run {
    double seconds = 0;
    bool failed = false;
    RC rc = RC_SUCCESS;
    uint64_t added = 0; // results added, the root not counted
    Faults faults;      // taken during StructureMapperProcessFile alone
};

// Faults per 1,000 results added.
inline double perThousand(long faults, uint64_t added)
{
    return added == 0 ? 0 : static_cast<double>(faults) * 1000.0 / static_cast<double>(added);
}

inline Run mapFile(Grammar* grammar, ByteArray* array, Results* results, StructureMapper** keep = nullptr)
{
    StructureMapper* mapper = nullptr;
    requireRc(StructureMapperCreate(&mapper, 1, grammar, array, nullptr), "StructureMapperCreate");
    Run run;
    const Faults before = faultsNow();
    const auto started = std::chrono::steady_clock::now();
    run.rc = StructureMapperProcessFile(mapper, results, &run.failed, nullptr);
    run.seconds = secondsSince(started);
    const Faults after = faultsNow();
    run.faults = Faults{after.minor - before.minor, after.major - before.major,
                        after.userSeconds - before.userSeconds, after.systemSeconds - before.systemSeconds};
    requireRc(ResultsQueryAddedCount(results, &run.added), "ResultsQueryAddedCount");
    if (keep != nullptr)
        *keep = mapper;
    else
        requireRc(StructureMapperDestroy(mapper), "StructureMapperDestroy");
    return run;
}

// Walks the results of a grammar whose records are the structures at level 2 (root 0, the start structure 1):
// `onRecord` at each record's start, `onField` for each element result of a record (level 3).
struct RecordWalk {
    std::function<void()> onRecord;
    std::function<RC(StructureElement* element, Value* value)> onField;
};

inline RC visitRecordResult(Result* result, void* context)
{
    if (result == nullptr)
        return RC_SUCCESS;
    const auto* walk = static_cast<const RecordWalk*>(context);
    uint32_t type = 0;
    int32_t level = 0;
    if (const RC rc = ResultQueryType(result, &type); rc != RC_SUCCESS)
        return rc;
    if (const RC rc = ResultQueryLevel(result, &level); rc != RC_SUCCESS)
        return rc;
    if (type == RESULT_STRUCTURE_START_TYPE && level == 2) {
        walk->onRecord();
    } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE && level == 3) {
        StructureElement* element = nullptr;
        Value* value = nullptr;
        int32_t iteration = 0;
        if (const RC rc = ResultQueryStructureElement(result, &element, &value, &iteration); rc != RC_SUCCESS)
            return rc;
        return walk->onField(element, value);
    }
    return RC_SUCCESS;
}

inline void walkRecords(Results* results, const RecordWalk& walk)
{
    requireRc(ResultsWalk(results, visitRecordResult, const_cast<RecordWalk*>(&walk)), "ResultsWalk");
}

// A counter of /proc/self/io (rchar: bytes asked of read calls; read_bytes: bytes fetched from the device).
inline long long ioCounter(const char* field)
{
    return grammar_bench::procCounter("/proc/self/io", field);
}

// Runs the sections a program's first argument names (all without one); 2 with a usage line for a name it
// does not know, else whether every section that ran succeeded.
struct Section {
    const char* name;
    bool (*run)();
};
inline int runSections(int argc, char** argv, const char* program, std::initializer_list<Section> sections)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, grammar_bench::countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    const char* only = argc > 1 ? argv[1] : nullptr;
    bool known = only == nullptr;
    bool ok = true;
    for (const Section& section : sections)
        if (only == nullptr || strcmp(only, section.name) == 0) {
            known = true;
            ok = section.run() && ok;
        }
    TraceDestroy(nullptr);
    if (!known) {
        fprintf(stderr, "usage: %s [", program);
        const char* separator = "";
        for (const Section& section : sections) {
            fprintf(stderr, "%s%s", separator, section.name);
            separator = "|";
        }
        fprintf(stderr, "]\n");
        return 2;
    }
    return ok ? 0 : 1;
}

// Figures a child process fills in for its parent: a block of shared memory that outlives the fork.
template <typename Figures> class SharedFigures {
public:
    SharedFigures()
    {
        void* block =
            mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        require(block != MAP_FAILED, "mmap");
        figures_ = new (block) Figures();
    }
    ~SharedFigures() { munmap(figures_, sizeof(Figures)); }
    SharedFigures(const SharedFigures&) = delete;
    SharedFigures& operator=(const SharedFigures&) = delete;
    Figures* operator->() { return figures_; }
    Figures& operator*() { return *figures_; }

private:
    Figures* figures_;
};

// inChild with this process's pending output written first, so that a child leaving through exit() does not
// print it again.
template <typename Work> bytes_bench::ChildRun runInChild(Work work)
{
    fflush(stdout);
    fflush(stderr);
    return bytes_bench::inChild(work);
}

// The child's resident memory when its work starts, and the growth of its high-water mark since.
struct MemoryWatch {
    long startKiB = grammar_bench::statusKiB("VmRSS");
    long growthKiB() const { return grammar_bench::statusKiB("VmHWM") - startKiB; }
};

// How many leading samples a mapping's walk and the reference agree on (their common length when equal).
template <typename Sample>
inline size_t firstDifference(const std::vector<Sample>& ours, const std::vector<Sample>& expected)
{
    size_t at = 0;
    while (at < ours.size() && at < expected.size() && ours[at] == expected[at])
        at++;
    return at;
}

} // namespace mapping_bench

#endif
