// What the grammar-model benches share: timing, checks that stop the program when a call fails, a count of
// trace lines, a watch on one record's memory being freed, a grammar of its own, heap figures, and for the
// grammar-file benches a generated grammar document, a counting log, reference commands timed as child
// processes and this program run again as a child of its own.
#ifndef PLENWOOD_BENCH_GRAMMAR_BENCH_H
#define PLENWOOD_BENCH_GRAMMAR_BENCH_H

#include "c/log.h"
#include "c/mem.h"
#include "c/rc.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace grammar_bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
        exit(1);
    }
}

inline void requireRc(RC rc, const char* what)
{
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "%s: %s failed with %d\n", program_invocation_short_name, what, rc);
        exit(1);
    }
}

// Trace lines mean some call failed on the way: they are counted and shown, not written to a file.
inline std::atomic<int> traceLines{0};

inline RC countTraceLine(void*, const char* format, va_list arguments)
{
    if (traceLines.fetch_add(1) < 5) {
        fprintf(stderr, "trace: ");
        vfprintf(stderr, format, arguments);
        fprintf(stderr, "\n");
    }
    return RC_SUCCESS;
}

// Watches for one record's memory being freed, so a bench can tell that the last release freed it.
inline std::atomic<void*> watched{nullptr};
inline std::atomic<bool> watchedFreed{false};

inline void noteFree(void* pointer)
{
    if (pointer != nullptr && pointer == watched.load())
        watchedFreed.store(true);
}

inline void watch(void* record)
{
    watchedFreed.store(false);
    watched.store(record);
}

// A grammar of its own for each section; its last release must succeed.
struct BenchGrammar {
    Grammar* grammar = nullptr;
    StringFactory* factory = nullptr;
    explicit BenchGrammar(bool singleThreaded = true)
    {
        static const int owner = 0;
        requireRc(GrammarCreate(&grammar, nullptr, singleThreaded, "bench", &owner), "GrammarCreate");
        requireRc(GrammarQueryStringFactory(grammar, &factory), "GrammarQueryStringFactory");
    }
    ~BenchGrammar()
    {
        static const int owner = 0;
        requireRc(GrammarDestroy(grammar, &owner), "GrammarDestroy");
    }
    BenchGrammar(const BenchGrammar&) = delete;
    BenchGrammar& operator=(const BenchGrammar&) = delete;
};

// A counter of a /proc/self file of "name: value" lines (VmRSS and VmHWM of status in KiB, rchar and
// read_bytes of io); -1 when absent. Not getrusage's ru_maxrss, which an exec carries over from the spawning
// process.
inline long long procCounter(const char* file, const char* field)
{
    FILE* stream = fopen(file, "r");
    require(stream != nullptr, file);
    char line[256];
    long long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, stream) != nullptr)
        if (strncmp(line, field, length) == 0 && line[length] == ':' &&
            sscanf(line + length + 1, "%lld", &value) == 1)
            break;
    fclose(stream);
    return value;
}

inline long statusKiB(const char* field)
{
    return static_cast<long>(procCounter("/proc/self/status", field));
}

// Heap bytes the allocator hands out, summed over its arenas.
inline size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Signed: under a sanitizer's allocator the figures are not glibc's and may even shrink.
inline double bytesEach(size_t before, size_t after, size_t count)
{
    return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count);
}

// ---- The generated grammar document ----

// Elements in each structure of the generated grammar.
const int kGrammarElements = 50;

inline std::string benchStructureName(int i)
{
    return "S" + std::to_string(i);
}

// The element j of structure i. A structure extending another has elements of the same names and kinds,
// which derive from the parent's.
inline void appendBenchElement(std::string* out, int structures, int i, int j)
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
                benchStructureName((i + 1) % structures) + "\" additional=\"2\"/>\n";
        break;
    case 5:
        *out += "  <number name=\"" + name +
                "\" type=\"float\" length=\"8\" minval=\"-1.5\" fillcolor=\"FFCC00\"/>\n";
        break;
    case 6:
        *out += "  <structref name=\"" + name + "\" structure=\"" + benchStructureName((i + 7) % structures) +
                "\" repeatmax=\"2\"/>\n";
        break;
    case 7:
        *out += "  <custom name=\"" + name + "\" length=\"4\"/>\n";
        break;
    case 8:
        *out += "  <grammarref name=\"" + name + "\" filename=\"other.grammar\"/>\n";
        break;
    default:
        if (j == kGrammarElements - 1) {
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

// A grammar of the given number of structures of kGrammarElements elements each (every kind, masks, fixed
// values, descriptions, comments, scripts, nested structures, structures extending others): about 4,200
// bytes a structure.
inline std::string benchGrammarText(int structures)
{
    std::string out;
    out.reserve(static_cast<size_t>(structures) * 4200);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ufwb version=\"1.12\">\n"
           "  <grammar name=\"Bench\" start=\"S0\" author=\"bench\" fileextension=\"bench\" "
           "uti=\"public.bench\" complete=\"yes\">\n"
           "    <description>Generated for the grammar file benchmarks</description>\n"
           "    <scripts>\n"
           "  <script name=\"setup\" type=\"Generic\" language=\"Lua\">\n"
           "    <source>local setup = true</source>\n"
           "  </script>\n"
           "    </scripts>\n";
    for (int i = 0; i < structures; i++) {
        out += "<!-- record " + std::to_string(i) + " -->\n";
        out += "<structure name=\"" + benchStructureName(i) + "\" id=\"" + std::to_string(100 + i) + "\"";
        if (i % 8 == 7)
            out += " extends=\"" + benchStructureName(i - 1) + "\"";
        if (i % 5 == 0)
            out += " length=\"prev + 8\" endian=\"big\" signed=\"yes\"";
        out += " order=\"fixed\">\n";
        out += "  <description>Record " + std::to_string(i) + " of the benchmark grammar</description>\n";
        for (int j = 0; j < kGrammarElements; j++)
            appendBenchElement(&out, structures, i, j);
        out += "</structure>\n";
    }
    out += "  </grammar>\n</ufwb>\n";
    return out;
}

// Writes the text to a new file in /tmp named after the prefix; the caller unlinks it.
inline std::string writeTemporaryFile(const char* prefix, const std::string& text)
{
    std::string path = std::string("/tmp/") + prefix + "_XXXXXX.grammar";
    const int fd = mkstemps(&path[0], 8);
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

inline long long fileSize(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    require(file != nullptr, "fopen");
    fseeko(file, 0, SEEK_END);
    const long long size = ftello(file);
    fclose(file);
    return size;
}

// ---- Logs and strings ----

inline std::atomic<int> logMessages{0};
inline char firstLogMessage[512];

inline RC createCountingDestination(void** handle, void*)
{
    *handle = nullptr;
    return RC_SUCCESS;
}

inline RC countLogMessage(void*, const LOG_POS*, const char* tag, const char* text, int32_t, int32_t, bool)
{
    if (logMessages.fetch_add(1) == 0)
        snprintf(firstLogMessage, sizeof firstLogMessage, "%s %s", tag != nullptr ? tag : "", text);
    return RC_SUCCESS;
}

// A log that counts what it is given (logMessages): reading a valid document logs nothing.
struct CountingLog {
    Log* log = nullptr;
    LogDest* destination = nullptr;
    CountingLog()
    {
        static const LOGDEST_FUNCTIONS functions = {
            createCountingDestination, nullptr, countLogMessage, nullptr, nullptr, nullptr, nullptr, nullptr};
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

// A run's exit status: 1 when the reader logged or anything traced on the way, which the figures would hide.
inline int benchStatus(const char* program)
{
    int status = 0;
    if (logMessages.load() != 0) {
        fprintf(stderr, "%s: the reader logged %d messages, the first: %s\n", program, logMessages.load(),
                firstLogMessage);
        status = 1;
    }
    if (traceLines.load() != 0) {
        fprintf(stderr, "%s: %d trace lines: something failed on the way\n", program, traceLines.load());
        status = 1;
    }
    return status;
}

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

// ---- Child processes ----

// Runs the command `runs` times with its output thrown away; the median wall time, -1 when it failed.
inline double medianCommandSeconds(const std::vector<std::string>& arguments, int runs)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<double> seconds;
    for (int run = 0; run < runs; run++) {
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

// Runs this program again with the arguments, in a process started afresh (not forked, so that none of
// this program's memory counts), and hands back what it printed; empty when it could not start.
inline std::string runSelf(const std::vector<std::string>& arguments)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    require(length > 0, "readlink /proc/self/exe");
    self[length] = '\0';
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv{self};
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    int channel[2];
    require(pipe(channel) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(channel[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(got));
        waitpid(child, nullptr, 0);
    }
    close(channel[0]);
    return output;
}

} // namespace grammar_bench

#endif
