// Reading grammar files: a generated grammar of 2,000 structures of 50 elements each (every kind, masks,
// fixed values, descriptions, comments, scripts, nested structures, structures extending others; about
// 8 MB) read from a file, beside xmllint on the same file in the same run:
//   validated  a new manager reads the file with schema validation (GrammarManagerCreate +
//              GrammarManagerReadGrammarFile), against `xmllint --noout --schema` with the same schema
//              (aim: at most 3x). Both compile the schema on each run.
//   plain      a grammar without manager reads it without validation (GrammarReadFromFile), against
//              `xmllint --noout`.
//   memory     peak resident memory of a validated read of 1,000 and of 2,000 structures, each in a process
//              of its own started afresh, so that none of this program's memory counts; aim: linear, the
//              growth of the second about twice the first's.
// Times are the median of five runs. Messages the reader logs are counted: a valid document
// gives none. Without arguments all three run; `bench_grammar_read plain` runs one.
#include "bench/grammar_bench.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace grammar_bench;

const int kStructures = 2000;
const int kElements = 50;
const int kRuns = 5;

// ---- The document ----

std::string structureName(int i)
{
    return "S" + std::to_string(i);
}

// The element j of structure i. A structure extending another has elements of the same names and kinds,
// which derive from the parent's.
void appendElement(std::string* out, int structures, int i, int j)
{
    const std::string name = "e" + std::to_string(j);
    switch (j % 10) {
    case 0:
        *out += "  <number name=\"" + name +
                "\" type=\"integer\" length=\"4\" signed=\"no\" endian=\"little\" display=\"hex\">\n"
                "    <description>Flags</description>\n"
                "    <fixedvalue name=\"none\" value=\"0\"/>\n"
                "    <mask name=\"low\" value=\"0xFFFF\">\n"
                "      <fixedvalue name=\"zero\" value=\"0\"/>\n"
                "    </mask>\n"
                "  </number>\n";
        break;
    case 1:
        *out += "  <binary name=\"" + name + "\" length=\"4\" fixedval=\"DEADBEEF\" mustmatch=\"yes\"/>\n";
        break;
    case 2:
        *out += "  <string name=\"" + name + "\" type=\"zero-terminated\" encoding=\"UTF-8\"/>\n";
        break;
    case 3:
        *out += "  <string name=\"" + name + "\" type=\"fixed-length\" length=\"16\" fixedval=\"MAGIC\"/>\n";
        break;
    case 4:
        *out += "  <offset name=\"" + name + "\" length=\"4\" references=\"" +
                structureName((i + 1) % structures) + "\" additional=\"2\"/>\n";
        break;
    case 5:
        *out += "  <number name=\"" + name +
                "\" type=\"float\" length=\"8\" minval=\"-1.5\" fillcolor=\"FFCC00\"/>\n";
        break;
    case 6:
        *out += "  <structref name=\"" + name + "\" structure=\"" + structureName((i + 7) % structures) +
                "\" repeatmax=\"2\"/>\n";
        break;
    case 7:
        *out += "  <custom name=\"" + name + "\" length=\"4\"/>\n";
        break;
    case 8:
        *out += "  <grammarref name=\"" + name + "\" filename=\"other.grammar\"/>\n";
        break;
    default:
        if (j == kElements - 1) {
            *out += "  <structure name=\"" + name +
                    "\" length=\"8\">\n"
                    "    <number name=\"v\" type=\"integer\" length=\"4\"/>\n"
                    "    <binary name=\"rest\" length=\"remaining\"/>\n"
                    "  </structure>\n";
        } else if (j == 19 && i % 20 == 0) {
            *out += "  <scriptelement name=\"" + name +
                    "\">\n"
                    "    <script name=\"check\" language=\"Lua\">\n"
                    "      <source>local n = 0</source>\n"
                    "    </script>\n"
                    "  </scriptelement>\n";
        } else {
            *out += "  <number name=\"" + name + "\" length=\"2\" repeatmax=\"unlimited\"/>\n";
        }
        break;
    }
}

std::string grammarText(int structures)
{
    std::string out;
    out.reserve(static_cast<size_t>(structures) * 4200);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ufwb version=\"1.12\">\n"
           "  <grammar name=\"Bench\" start=\"S0\" author=\"bench\" fileextension=\"bench\" "
           "uti=\"public.bench\" complete=\"yes\">\n"
           "    <description>Generated for the reader benchmark</description>\n"
           "    <scripts>\n"
           "  <script name=\"setup\" type=\"Generic\" language=\"Lua\">\n"
           "    <source>local setup = true</source>\n"
           "  </script>\n"
           "    </scripts>\n";
    for (int i = 0; i < structures; i++) {
        out += "<!-- record " + std::to_string(i) + " -->\n";
        out += "<structure name=\"" + structureName(i) + "\" id=\"" + std::to_string(100 + i) + "\"";
        if (i % 8 == 7)
            out += " extends=\"" + structureName(i - 1) + "\"";
        if (i % 5 == 0)
            out += " length=\"prev + 8\" endian=\"big\" signed=\"yes\"";
        out += " order=\"fixed\">\n";
        out += "  <description>Record " + std::to_string(i) + " of the benchmark grammar</description>\n";
        for (int j = 0; j < kElements; j++)
            appendElement(&out, structures, i, j);
        out += "</structure>\n";
    }
    out += "  </grammar>\n</ufwb>\n";
    return out;
}

std::string writeTemporary(const std::string& text)
{
    char path[] = "/tmp/bench_grammar_read_XXXXXX.grammar";
    const int fd = mkstemps(path, 8);
    require(fd >= 0, "mkstemps");
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        require(count > 0, "write");
        written += static_cast<size_t>(count);
    }
    close(fd);
    return path;
}

// ---- Reading ----

std::atomic<int> logMessages{0};
char firstMessage[512];

RC createDestination(void** handle, void*)
{
    *handle = nullptr;
    return RC_SUCCESS;
}

RC countMessage(void*, const LOG_POS*, const char* tag, const char* text, int32_t, int32_t, bool)
{
    if (logMessages.fetch_add(1) == 0)
        snprintf(firstMessage, sizeof firstMessage, "%s %s", tag != nullptr ? tag : "", text);
    return RC_SUCCESS;
}

// A log that counts what it is given.
struct CountingLog {
    Log* log = nullptr;
    LogDest* destination = nullptr;
    CountingLog()
    {
        static const LOGDEST_FUNCTIONS functions = {createDestination, nullptr, countMessage, nullptr,
                                                    nullptr,           nullptr, nullptr,      nullptr};
        requireRc(LogCreate(&log), "LogCreate");
        requireRc(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr),
                  "LogDestCreateWithFunctions");
        requireRc(LogAttachDest(log, destination), "LogAttachDest");
        requireRc(LogSetSeverityMask(log, LOG_MASK_ALL_SEVERITIES), "LogSetSeverityMask");
    }
    ~CountingLog()
    {
        requireRc(LogDestDestroy(destination), "LogDestDestroy");
        requireRc(LogDestroy(log), "LogDestroy");
    }
    CountingLog(const CountingLog&) = delete;
    CountingLog& operator=(const CountingLog&) = delete;
};

struct PathString {
    TarnString* string = nullptr;
    explicit PathString(const std::string& path)
    {
        requireRc(StringCreateFromUtf8String(&string, nullptr, path.c_str()), "StringCreateFromUtf8String");
    }
    ~PathString() { requireRc(StringDestroy(string), "StringDestroy"); }
    PathString(const PathString&) = delete;
    PathString& operator=(const PathString&) = delete;
};

int32_t structureCount(Grammar* grammar)
{
    int32_t count = 0;
    requireRc(GrammarQueryNodeCount(grammar, &count), "GrammarQueryNodeCount");
    return count;
}

// A new manager reads and validates the file; answers the structures read.
int32_t readValidated(const std::string& path, Log* log)
{
    PathString name(path);
    GrammarManager* manager = nullptr;
    requireRc(GrammarManagerCreate(&manager), "GrammarManagerCreate");
    Grammar* grammar = nullptr;
    char version[GRAMMAR_VERSION_SIZE];
    requireRc(GrammarManagerReadGrammarFile(manager, version, name.string, log, &grammar),
              "GrammarManagerReadGrammarFile");
    const int32_t count = structureCount(grammar);
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    requireRc(GrammarManagerDestroy(manager), "GrammarManagerDestroy");
    return count;
}

// A grammar without manager reads the file without validation; answers the structures read.
int32_t readPlain(const std::string& path, Log* log)
{
    PathString name(path);
    Grammar* grammar = nullptr;
    requireRc(GrammarCreate(&grammar, nullptr, true, "bench", nullptr), "GrammarCreate");
    requireRc(GrammarReadFromFile(grammar, nullptr, name.string, log), "GrammarReadFromFile");
    const int32_t count = structureCount(grammar);
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return count;
}

template <typename Read> double medianSeconds(Read read, int32_t* structures)
{
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; run++) {
        const auto start = std::chrono::steady_clock::now();
        *structures = read();
        seconds.push_back(secondsSince(start));
    }
    return median(seconds);
}

// Runs the command with its output thrown away; the median wall time, -1 when it failed.
double medianCommandSeconds(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; run++) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;
        int status = 0;
        waitpid(child, &status, 0);
        seconds.push_back(secondsSince(start));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
    }
    return median(seconds);
}

void printPair(const char* what, double ours, const char* reference, double theirs, const char* aim)
{
    printf("%s\n", what);
    printf("  reader   %8.1f ms\n", ours * 1e3);
    if (theirs > 0)
        printf("  %-8s %8.1f ms\n  ratio    %8.2f%s\n", reference, theirs * 1e3, ours / theirs, aim);
    else
        printf("  %-8s did not run\n", reference);
}

// ---- Memory ----

struct MemoryFigure {
    long peakKiB = -1;
    long startKiB = -1;
    int32_t structures = -1;
};

const char kChildSection[] = "child-read";

// The high-water mark of this process's own memory in KiB. Not getrusage's ru_maxrss, which an exec carries
// over from the spawning process.
long peakKiB()
{
    FILE* status = fopen("/proc/self/status", "r");
    require(status != nullptr, "/proc/self/status");
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

// The child's side: a process of its own (started afresh, not forked, so that none of this program's memory
// counts), which reads the file through a manager and prints its peak.
int childRead(const char* path)
{
    const long before = peakKiB();
    CountingLog log;
    const int32_t structures = readValidated(path, log.log);
    printf("%ld %ld %d\n", peakKiB(), before, structures);
    return 0;
}

MemoryFigure measureInChild(const std::string& path)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    require(length > 0, "readlink /proc/self/exe");
    self[length] = '\0';
    int channel[2];
    require(pipe(channel) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    std::string section = kChildSection;
    std::string file = path;
    char* argv[] = {self, &section[0], &file[0], nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    MemoryFigure figure;
    if (spawned == 0) {
        FILE* output = fdopen(channel[0], "r");
        if (output == nullptr ||
            fscanf(output, "%ld %ld %d", &figure.peakKiB, &figure.startKiB, &figure.structures) != 3)
            figure = MemoryFigure();
        if (output != nullptr)
            fclose(output);
        else
            close(channel[0]);
        waitpid(child, nullptr, 0);
    } else {
        close(channel[0]);
    }
    return figure;
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    if (argc == 3 && strcmp(argv[1], kChildSection) == 0) {
        const int status = childRead(argv[2]);
        TraceDestroy(nullptr);
        return status;
    }
    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("validated") && !wanted("plain") && !wanted("memory")) {
        fprintf(stderr, "usage: bench_grammar_read [validated|plain|memory]\n");
        return 2;
    }

    std::string full = writeTemporary(grammarText(kStructures));
    std::string half = writeTemporary(grammarText(kStructures / 2));
    FILE* file = fopen(full.c_str(), "rb");
    require(file != nullptr, "fopen");
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fclose(file);
    printf("Grammar of %d structures x %d elements: %.1f MB (%s)\n\n", kStructures, kElements, size / 1e6,
           full.c_str());

    int32_t structures = 0;
    CountingLog log;
    if (wanted("validated")) {
        const double validated = medianSeconds([&] { return readValidated(full, log.log); }, &structures);
        require(structures == kStructures, "every structure read (validated)");
        const double lintSchema =
            medianCommandSeconds({"xmllint", "--noout", "--schema", GRAMMAR_SCHEMA_PATH, full});
        printPair("Validated read (GrammarManagerReadGrammarFile)", validated, "xmllint", lintSchema,
                  "   (aim: at most 3)");
    }
    if (wanted("plain")) {
        const double plain = medianSeconds([&] { return readPlain(full, log.log); }, &structures);
        require(structures == kStructures, "every structure read (plain)");
        const double lint = medianCommandSeconds({"xmllint", "--noout", full});
        printPair("\nRead without manager (GrammarReadFromFile, no validation)", plain, "xmllint", lint, "");
    }
    if (wanted("memory")) {
        const MemoryFigure small = measureInChild(half);
        const MemoryFigure large = measureInChild(full);
        printf("\nPeak resident memory of a validated read, each in a process of its own\n");
        for (const MemoryFigure& figure : {small, large})
            printf("  %5d structures  %8ld KiB peak (%ld KiB before the read)\n", figure.structures,
                   figure.peakKiB, figure.startKiB);
        const long smallGrown = small.peakKiB - small.startKiB;
        const long largeGrown = large.peakKiB - large.startKiB;
        if (small.structures > 0 && large.structures > 0 && smallGrown > 0)
            printf("  ratio of the growth  %5.2f   (aim: near 2, linear)\n",
                   static_cast<double>(largeGrown) / static_cast<double>(smallGrown));
    }

    unlink(full.c_str());
    unlink(half.c_str());
    TraceDestroy(nullptr);
    int status = 0;
    if (logMessages.load() != 0) {
        fprintf(stderr, "bench_grammar_read: the reader logged %d messages, the first: %s\n",
                logMessages.load(), firstMessage);
        status = 1;
    }
    if (traceLines.load() != 0) {
        fprintf(stderr, "bench_grammar_read: %d trace lines: something failed on the way\n",
                traceLines.load());
        status = 1;
    }
    return status;
}
