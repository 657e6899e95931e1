// A real format at scale: a ~200 MB tar of 87,933 members (sizes spread like a source tree's: most a few
// hundred bytes to a few KB, some far larger), written by Python's tarfile in the plain 512-byte header
// format, mapped with a script-free grammar of that format: each header's fields, the size read digit by
// digit from its octal text, the data and its padding to the next 512 bytes. StructureMapperProcessFile's
// time and peak resident growth (in a child of its own) against Python's tarfile listing every member, timed
// and measured inside Python in the same run; every 1,000th member's name and size must equal tarfile's. Aim:
// at most 1 s and 250 MB.
#include "bench/mapping_bench.h"

#include "c/element.h"
#include "c/value.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using namespace mapping_bench;
using bytes_bench::ChildRun;
using bytes_bench::ScratchFile;

// Builds a tar with a generated Python script, has the same script list it as the reference, then
// maps it with the grammar and compares the two. The normal run goes through tarSection: the
// archive must exist before listWithTarfile reads it, and the reference samples must exist before
// mapTar's child starts, because the comparison happens inside that child. Figures come back from
// the child as plain numbers, while timing and memory of the Python side arrive as text over a
// pipe. The callgrind mode skips both the reference and the child and maps once in this process.
const char kPython[] = "/usr/bin/python3";
const uint64_t kMembers = 87933;
// Passed to the script as well as used by the walk, so both sides pick members 0, 1000, 2000 and
// so on. With 87,933 members that makes 88 samples.
const uint64_t kSampleEvery = 1000;
// Eleven octal digits carry 33 bits, so sizes up to 8 GiB less one byte can be expressed. The
// twelfth byte of the field is taken by "sizeend" in the grammar.
const int kSizeDigits = 11;

// The header as the format lays it out. The size field's eleven octal digits are numbers of one byte each,
// so that the data's length is an expression over them and the grammar needs no script.
std::string tarGrammar()
{
    // Two texts grow together: the field declarations s0 to s10, and the sum that turns them back
    // into a number. The names must agree, since the sum refers to the fields by name.
    std::string digits;
    std::string size;
    for (int i = 0; i < kSizeDigits; i++) {
        const std::string name = "s" + std::to_string(i);
        digits += "        <number name=\"" + name + "\" type=\"integer\" length=\"1\"/>\n";
        // Each field holds the character code, so 48 is subtracted to get the digit, and the
        // weight is a power of eight. s0 weighs 2^30 and s10 weighs 1. For the text 00000002200
        // the sum is 2*512 + 2*64 = 1152.
        size += (i > 0 ? "+" : "") + std::string("(") + name + "-48)*" +
                std::to_string(uint64_t{1} << (3 * (kSizeDigits - 1 - i)));
    }
    // The field lengths before "data" must add up to 512, or every later member would be read at a
    // wrong offset. For a size of 1152 the padding is mod(512-128,512) = 384; for 1024 the inner
    // mod is 0 and the outer mod turns 512 into 0, so no extra block is skipped. An empty file has
    // neither data nor padding, hence repeatmin 0 on both. The fixed magic value keeps the zero
    // blocks that end the archive from being taken for another member, which leaves them to
    // "trailer".
    return R"x(
<structure name="S" length="remaining" endian="big" signed="no">
    <structure name="Member" repeatmax="unlimited">
        <string name="name" type="fixed-length" length="100"/>
        <string name="mode" type="fixed-length" length="8"/>
        <string name="uid" type="fixed-length" length="8"/>
        <string name="gid" type="fixed-length" length="8"/>
)x" + digits +
           R"x(        <binary name="sizeend" length="1"/>
        <string name="mtime" type="fixed-length" length="12"/>
        <string name="chksum" type="fixed-length" length="8"/>
        <string name="typeflag" type="fixed-length" length="1"/>
        <string name="linkname" type="fixed-length" length="100"/>
        <number name="magic" type="integer" length="4" fixedval="1970500705" mustmatch="yes"/>
        <string name="magicend" type="fixed-length" length="2"/>
        <string name="version" type="fixed-length" length="2"/>
        <string name="uname" type="fixed-length" length="32"/>
        <string name="gname" type="fixed-length" length="32"/>
        <string name="devmajor" type="fixed-length" length="8"/>
        <string name="devminor" type="fixed-length" length="8"/>
        <string name="prefix" type="fixed-length" length="155"/>
        <binary name="headerpad" length="12"/>
        <binary name="data" length=")x" +
           size + R"x(" repeatmin="0"/>
        <binary name="datapad" length="mod(512-mod()x" +
           size + R"x(,512),512)" repeatmin="0"/>
    </structure>
    <binary name="trailer" length="remaining" repeatmin="0"/>
</structure>)x";
}

// Writes the archive (with `write`), or lists it with tarfile and prints "tarfile <seconds> <members>
// <peak KiB growth>" and then "<size> <name>" of every 1,000th member.
const char kTarScript[] = R"(import random, resource, sys, tarfile, time, io

path = sys.argv[1]
if sys.argv[2] == "write":
    members = int(sys.argv[3])
    rng = random.Random(46)
    payload = bytes(rng.getrandbits(8) for _ in range(1 << 20)) * 3
    dirs = ["src", "src/core", "src/ui", "include", "tests", "docs", "tools/gen", "assets/icons"]
    exts = [".c", ".h", ".cpp", ".txt", ".md", ".png", ".json", ".py"]
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for i in range(members):
            # Mostly small files, a long tail of large ones; about 2.2 KB on average.
            size = min(int(rng.lognormvariate(6.6, 1.2)), 3 * (1 << 20) - 1)
            info = tarfile.TarInfo("%s/file%06d%s" % (rng.choice(dirs), i, rng.choice(exts)))
            info.size = size
            info.mtime = 1700000000 + i
            info.uname = "dev"
            info.gname = "dev"
            start = rng.randrange(0, len(payload) - size)
            tar.addfile(info, io.BytesIO(payload[start:start + size]))
    sys.exit(0)

every = int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.perf_counter()
with tarfile.open(path, "r") as tar:
    members = tar.getmembers()
seconds = time.perf_counter() - started
growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print("tarfile %.6f %d %d" % (seconds, len(members), growth))
for i in range(0, len(members), every):
    print("%d %s" % (members[i].size, members[i].name))
)";

struct Member {
    uint64_t size = 0;
    std::string name;
    bool operator==(const Member& other) const { return size == other.size && name == other.name; }
};

// What the Python side reports. The growth is a difference of ru_maxrss, which Linux gives in KiB,
// and the seconds cover opening and listing but not the start of the interpreter.
struct Reference {
    double seconds = 0;
    uint64_t members = 0;
    long growthKiB = 0;
    std::vector<Member> samples;
};

// Goes through the shell and waits for it, so the archive is complete when this returns. A nonzero
// exit status counts as failure.
void runScript(const std::string& script, const std::string& arguments)
{
    const std::string command = std::string(kPython) + " " + script + " " + arguments;
    require(system(command.c_str()) == 0, "the Python writer");
}

// Reads the script's output in the order it prints: one summary line, then one line per sample
// until the input ends.
Reference listWithTarfile(const std::string& script, const std::string& tar)
{
    const std::string command =
        std::string(kPython) + " " + script + " " + tar + " list " + std::to_string(kSampleEvery);
    FILE* pipe = popen(command.c_str(), "r");
    require(pipe != nullptr, "popen");
    Reference reference;
    // The scan formats need unsigned long long exactly, which uint64_t need not be, so the values
    // are read into locals first.
    unsigned long long members = 0;
    require(fscanf(pipe, " tarfile %lf %llu %ld", &reference.seconds, &members, &reference.growthKiB) == 3,
            "tarfile's figure");
    reference.members = members;
    unsigned long long size = 0;
    char name[512];
    // The name is read up to the next white space, which suffices because the script builds names
    // such as src/core/file000123.h without blanks. The width 511 leaves room for the terminator
    // in the 512-byte buffer. The loop ends at the end of the output, when fewer than two items
    // match.
    while (fscanf(pipe, " %llu %511s", &size, name) == 2)
        reference.samples.push_back(Member{size, name});
    // Checked last, after the output has been drained, so a script that printed its figures and
    // then failed is still noticed.
    require(pclose(pipe) == 0, "the Python reference");
    return reference;
}

// The name and size of every 1,000th member; a member without trailing bytes has no end result, so a sample is
// complete at the next member's start.
struct SampleWalk {
    uint64_t members = 0;
    bool sampling = false;
    Member current;
    std::vector<Member> samples;
};

// Called for the fields of every member, but returns at once unless the current one is a sample,
// which keeps string conversion away from the other 999 of each thousand.
RC sampleField(SampleWalk* walk, StructureElement* element, Value* value)
{
    if (!walk->sampling)
        return RC_SUCCESS;
    TarnString* elementName = nullptr;
    if (const RC rc = StructureElementQueryName(element, &elementName); rc != RC_SUCCESS)
        return rc;
    const std::string field = StringGetUTF8String(elementName);
    // Sorts fields by name: "name" gives the path, and an s followed by a digit is a part of the
    // size. The digit test keeps "sizeend" out, which also starts with s.
    if (field == "name") {
        TarnString* text = nullptr;
        if (const RC rc = ValueQueryString(value, &text); rc != RC_SUCCESS)
            return rc;
        // A null string becomes an empty name, which then shows up as a difference rather than a
        // crash.
        walk->current.name = text != nullptr ? StringGetUTF8String(text) : "";
    } else if (field.size() >= 2 && field[0] == 's' && field[1] >= '0' && field[1] <= '9') {
        uint64_t digit = 0;
        if (const RC rc = ValueQueryNumberUnsigned(value, &digit); rc != RC_SUCCESS)
            return rc;
        // Relies on the digits arriving most significant first and on size being 0 at the member's
        // start. The digits 2, 2, 0, 0 give 2, 18, 144, 1152. This recomputes the size
        // independently of the grammar's own length expression.
        walk->current.size = walk->current.size * 8 + (digit - '0');
    }
    return RC_SUCCESS;
}

// Holds plain numbers and flags because the child fills it and the parent reads it. The sampled
// names are strings in the child's own memory, so the comparison is made there and just its
// outcome is passed on.
struct TarFigures {
    double seconds;
    long growthKiB;
    uint64_t added;
    uint64_t members;
    uint64_t countedBytes; // what the container says it holds
    bool failed;
    bool same;
    size_t firstDifference;
};

TarFigures mapTar(const std::string& path, const std::vector<Member>& expected)
{
    SharedFigures<TarFigures> figures;
    const ChildRun child = runInChild([&]() {
        Grammar* grammar = grammarOf(grammarDocument(tarGrammar()));
        ByteArray* array = bytes_bench::openArray(path);
        Results* results = nullptr;
        requireRc(ResultsCreate(&results), "ResultsCreate");
        // Created after the grammar, array and empty results, so their memory is not part of the
        // growth. The growth is read straight after the mapping, before the walk below allocates
        // anything.
        MemoryWatch memory;
        const Run run = mapFile(grammar, array, results);
        figures->growthKiB = memory.growthKiB();
        figures->seconds = run.seconds;
        figures->added = run.added;
        figures->failed = run.failed || run.rc != RC_SUCCESS;
        requireRc(ResultsQueryMemoryUsage(results, &figures->countedBytes), "ResultsQueryMemoryUsage");
        // A small state machine over the records: a member's start finishes the previous sample,
        // if there was one, and decides whether the new member is to be sampled.
        SampleWalk walk;
        RecordWalk visit;
        visit.onRecord = [&]() {
            if (walk.sampling)
                walk.samples.push_back(walk.current);
            // The post-increment tests the member's index before counting it, so member 0 is a
            // sample and member 1 is not. The reset on the next line is what lets the size digits
            // accumulate from 0.
            walk.sampling = walk.members++ % kSampleEvery == 0;
            walk.current = Member{};
        };
        visit.onField = [&](StructureElement* element, Value* value) { return sampleField(&walk, element, value); };
        walkRecords(results, visit);
        // No further member start follows the last one, so a sample still open has to be stored
        // here. This matters when the last member is itself a sample, as with 1,001 members.
        if (walk.sampling)
            walk.samples.push_back(walk.current);
        figures->members = walk.members;
        figures->same = walk.samples == expected;
        const size_t at = firstDifference(walk.samples, expected);
        figures->firstDifference = at;
        // When our list is the shorter one, the first difference can lie just past its end, so the
        // index is checked before the sample is printed.
        if (!figures->same && at < walk.samples.size())
            fprintf(stderr, "  ours: %llu '%s'\n", static_cast<unsigned long long>(walk.samples[at].size),
                    walk.samples[at].name.c_str());
        return true;
    });
    require(child.ok, "the mapping child");
    return *figures;
}

bool tarSection()
{
    ScratchFile script("map_tar.py");
    {
        FILE* file = fopen(script.path().c_str(), "w");
        // The script must be closed before Python opens it, since text still in the stream's
        // buffer would be missing from the file.
        require(file != nullptr && fputs(kTarScript, file) >= 0 && fclose(file) == 0, "the Python script");
    }
    ScratchFile tar("map_tar.tar");
    runScript(script.path(), tar.path() + " write " + std::to_string(kMembers));
    // Opened just to learn the archive's length for the heading; the mapping opens the file
    // itself.
    FILE* file = fopen(tar.path().c_str(), "rb");
    require(file != nullptr && fseek(file, 0, SEEK_END) == 0, "the tar file");
    const long bytes = ftell(file);
    fclose(file);

    const Reference reference = listWithTarfile(script.path(), tar.path());
    const TarFigures ours = mapTar(tar.path(), reference.samples);
    printf("Tar: %llu members, %.1f MB, script-free grammar of the 512-byte header format\n",
           static_cast<unsigned long long>(reference.members), bytes / 1e6);
    printf("  %-10s %9s %10s %10s %12s %12s\n", "", "seconds", "peak MB", "results", "B/result", "B/member");
    // Bytes per result and per member are derived from the peak resident growth, not from the
    // container's own count, which is printed separately further down.
    printf("  %-10s %9.3f %10.1f %10llu %12.1f %12.1f\n", "ours", ours.seconds, ours.growthKiB / 1024.0,
           static_cast<unsigned long long>(ours.added), ours.growthKiB * 1024.0 / ours.added,
           ours.growthKiB * 1024.0 / reference.members);
    printf("  %-10s %9.3f %10.1f\n", "tarfile", reference.seconds, reference.growthKiB / 1024.0);
    // A ratio below 1 means the mapping was quicker or smaller than tarfile. The aim is printed
    // for the reader and does not affect the outcome.
    printf("  ours / tarfile: time %.2fx, memory %.2fx   (aim: at most 1 s and 250 MB)\n",
           ours.seconds / reference.seconds,
           static_cast<double>(ours.growthKiB) / static_cast<double>(reference.growthKiB));
    printf("  the container counts %.1f MB (%.1f B/result)\n", ours.countedBytes / 1e6,
           static_cast<double>(ours.countedBytes) / ours.added);
    // Success depends on correctness alone: the mapping finished, the member counts agree and the
    // samples match. The checks do not stop at the first problem, so one run reports them all.
    bool ok = true;
    if (ours.failed) {
        printf("  the mapping failed\n");
        ok = false;
    }
    if (ours.members != reference.members) {
        printf("  members: ours %llu, tarfile's %llu\n", static_cast<unsigned long long>(ours.members),
               static_cast<unsigned long long>(reference.members));
        ok = false;
    }
    if (!ours.same) {
        // The sample index times the interval gives the member's index: sample 3 is member 3000.
        printf("  sampled members DIFFER from tarfile's at sample %zu (member %llu)\n", ours.firstDifference,
               static_cast<unsigned long long>(ours.firstDifference * kSampleEvery));
        ok = false;
    } else {
        printf("  every %llu th member's name and size equal to tarfile's (%zu members)\n",
               static_cast<unsigned long long>(kSampleEvery), reference.samples.size());
    }
    return ok;
}

// One mapping of a smaller tar in this process: callgrind counts only StructureMapperProcessFile when told
// to (valgrind --tool=callgrind --toggle-collect='StructureMapperProcessFile*' bench_map_tar callgrind N).
bool callgrindSection(uint64_t members)
{
    ScratchFile script("map_tar_callgrind.py");
    {
        FILE* file = fopen(script.path().c_str(), "w");
        require(file != nullptr && fputs(kTarScript, file) >= 0 && fclose(file) == 0, "the Python script");
    }
    ScratchFile tar("map_tar_callgrind.tar");
    runScript(script.path(), tar.path() + " write " + std::to_string(members));
    Grammar* grammar = grammarOf(grammarDocument(tarGrammar()));
    ByteArray* array = bytes_bench::openArray(tar.path());
    Results* results = nullptr;
    requireRc(ResultsCreate(&results), "ResultsCreate");
    // Nothing is compared with tarfile here; the result is judged by the mapping's own status.
    const Run run = mapFile(grammar, array, results);
    uint64_t bytes = 0;
    requireRc(ResultsQueryMemoryUsage(results, &bytes), "ResultsQueryMemoryUsage");
    printf("callgrind: %llu results of %llu members in %.3f s (user %.3f s, system %.3f s, %ld faults), "
           "%.1f bytes per result held by the container\n",
           static_cast<unsigned long long>(run.added), static_cast<unsigned long long>(members), run.seconds,
           run.faults.userSeconds, run.faults.systemSeconds, run.faults.minor,
           static_cast<double>(bytes) / static_cast<double>(run.added));
    requireRc(ResultsDestroy(results), "ResultsDestroy");
    requireRc(ByteArrayDestroy(array), "ByteArrayDestroy");
    releaseGrammar(grammar);
    return !run.failed && run.rc == RC_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    // The callgrind word must come first, with an optional member count after it, 2000 by default.
    // Other arguments go to runSections.
    if (argc > 1 && strcmp(argv[1], "callgrind") == 0)
        return callgrindSection(argc > 2 ? strtoull(argv[2], nullptr, 10) : 2000) ? 0 : 1;
    return runSections(argc, argv, "bench_map_tar", {{"tar", tarSection}});
}
