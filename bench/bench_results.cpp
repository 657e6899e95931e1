// Results as a mapping fills them: records of four u32 numbers (one grammar structure and four number
// elements shared by all, a value of its own for every element result), built by hand through
// ResultsAddStructureStart / ResultsAddStructureElement / ResultsAddStructureEnd.
//   memory   2.5 M records (12.5 M results: starts and elements): the growth of this process's resident
//            high-water mark while building, everything counted (records, values, the position index and
//            the groups a start makes with its first element), per result; aim at most 256 bytes, 128 hoped
//            for. Also the build time per result. It runs first, so that no other section's memory counts.
//   scaling  250 k and 1 M top-level starts added at falling positions, each ended at once: the time of
//            1 M over that of 250 k, aim at most 4.6 (a sorted array would make it about 16). Appends at
//            rising positions are shown beside as the cheapest path.
//   export   250 k records exported as text and as XML (ResultsExportToFile onto a file stream), against a
//            plain loop that fprintf's the same bytes from arrays built beforehand; the files are compared
//            byte for byte. Aim: text at most 3x the loop's time, XML at most 5x.
// Times are medians of three runs. Without arguments all three run; `bench_results export` runs one.
#include "bench/grammar_bench.h"
#include "c/element.h"
#include "c/elementnumber.h"
#include "c/gio.h"
#include "c/results.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace grammar_bench;

const int kMemoryRecords = 2500000;
const int kScalingSmall = 250000;
const int kScalingLarge = 1000000;
const int kExportRecords = 250000;
const int kElements = 4;
const int kRuns = 3;
const int64_t kRecordBits = kElements * 32;

const char kStructureName[] = "Record";

struct ElementSpec {
    const char* name;
    NUMBER_DISPLAY_TYPE display;
};

const ElementSpec kSpecs[kElements] = {
    {"id", NUMBER_DISPLAY_DECIMAL},
    {"flags", NUMBER_DISPLAY_HEX},
    {"size", NUMBER_DISPLAY_DECIMAL},
    {"checksum", NUMBER_DISPLAY_HEX},
};

// The number element k of record i holds.
uint32_t numberOf(int i, int k)
{
    const uint32_t mixed = static_cast<uint32_t>(i) * 2654435761u;
    switch (k) {
    case 0:
        return static_cast<uint32_t>(i);
    case 1:
        return mixed >> 20;
    case 2:
        return 16;
    default:
        return mixed;
    }
}

// ---- The grammar objects every result refers to ----

struct Grammar4 {
    BenchGrammar grammar;
    Structure* structure = nullptr;
    StructureElement* elements[kElements] = {};

    Grammar4()
    {
        TarnString* name = nullptr;
        requireRc(StructureCreate(&structure, grammar.grammar, "bench"), "StructureCreate");
        requireRc(StringCreateFromUtf8String(&name, nullptr, kStructureName), "StringCreateFromUtf8String");
        requireRc(StructureSetName(structure, name), "StructureSetName");
        requireRc(StringDestroy(name), "StringDestroy");
        for (int k = 0; k < kElements; k++) {
            requireRc(StringCreateFromUtf8String(&name, nullptr, kSpecs[k].name),
                      "StringCreateFromUtf8String");
            requireRc(StructureElementCreate(&elements[k], ELEMENT_NUMBER, name, false),
                      "StructureElementCreate");
            requireRc(StringDestroy(name), "StringDestroy");
            requireRc(StructureElementNumberSetDisplay(elements[k], kSpecs[k].display),
                      "StructureElementNumberSetDisplay");
        }
    }
    ~Grammar4()
    {
        for (StructureElement* element : elements)
            requireRc(StructureElementDestroy(element), "StructureElementDestroy");
        requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    }
    Grammar4(const Grammar4&) = delete;
    Grammar4& operator=(const Grammar4&) = delete;
};

Results* newResults()
{
    Results* results = nullptr;
    requireRc(ResultsCreate(&results), "ResultsCreate");
    return results;
}

// Record i at byte 16 i: a start, four u32 elements each with a value read from its bytes as a mapping
// reads it, and the end, which adds no result since the contents fill the structure.
void addRecord(Results* results, const Grammar4& objects, int i)
{
    requireRc(ResultsAddStructureStart(results, nullptr, objects.structure, kRecordBits * i, i, nullptr,
                                       false, nullptr),
              "ResultsAddStructureStart");
    for (int k = 0; k < kElements; k++) {
        const uint32_t number = numberOf(i, k);
        const uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        Value* value = nullptr;
        requireRc(ValueCreate(&value), "ValueCreate");
        requireRc(ValueSetFromBytes(value, bytes, 32, false, ENDIAN_LITTLE, SIGNED_TYPE_NO),
                  "ValueSetFromBytes");
        requireRc(ResultsAddStructureElement(results, nullptr, objects.elements[k], 32, 0, value, nullptr),
                  "ResultsAddStructureElement");
        requireRc(ValueDestroy(value), "ValueDestroy");
    }
    requireRc(ResultsAddStructureEnd(results, nullptr, 0, nullptr), "ResultsAddStructureEnd");
}

// ---- Memory ----

void memorySection()
{
    Grammar4 objects;
    const long peakBefore = statusKiB("VmHWM");
    Results* results = newResults();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kMemoryRecords; i++)
        addRecord(results, objects, i);
    const double seconds = secondsSince(started);
    const long peakAfter = statusKiB("VmHWM");
    uint32_t live = 0;
    requireRc(ResultsQueryLiveCount(results, &live), "ResultsQueryLiveCount");
    uint32_t entries = 0;
    requireRc(ResultsQueryResultCount(results, &entries), "ResultsQueryResultCount");

    const double count = static_cast<double>(kMemoryRecords) * (1 + kElements);
    const double perResult =
        (static_cast<double>(peakAfter) - static_cast<double>(peakBefore)) * 1024.0 / count;
    printf("Memory: %d records of a start and %d u32 elements (%.1f M results)\n", kMemoryRecords, kElements,
           count / 1e6);
    printf("  records alive   %10u (the root included)\n", live);
    printf("  index entries   %10u\n", entries);
    printf("  peak RSS        %10ld KiB -> %ld KiB\n", peakBefore, peakAfter);
    printf("  per result      %10.1f bytes of peak RSS growth   (aim: at most 256, hoped 128)\n", perResult);
    printf("  build           %10.1f ns per result (%.2f s)\n", seconds * 1e9 / count, seconds);
    const auto destroying = std::chrono::steady_clock::now();
    requireRc(ResultsDestroy(results), "ResultsDestroy");
    printf("  destroy         %10.1f ns per result (ResultsDestroy)\n",
           secondsSince(destroying) * 1e9 / count);
}

// ---- Scaling ----

// Seconds to add `count` top-level starts, each ended at once, at falling (or rising) positions.
double timeStarts(const Grammar4& objects, int count, bool falling)
{
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; run++) {
        Results* results = newResults();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++) {
            // Bit 0 is the root's: every position here lies above it.
            const int64_t bits = 8 * static_cast<int64_t>(falling ? count - i : i + 1);
            requireRc(ResultsAddStructureStart(results, nullptr, objects.structure, bits, 0, nullptr, false,
                                               nullptr),
                      "ResultsAddStructureStart");
            requireRc(ResultsAddStructureEnd(results, nullptr, bits, nullptr), "ResultsAddStructureEnd");
        }
        seconds.push_back(secondsSince(started));
        uint32_t entries = 0;
        requireRc(ResultsQueryResultCount(results, &entries), "ResultsQueryResultCount");
        require(entries == static_cast<uint32_t>(count) + 1, "one index entry per start");
        requireRc(ResultsDestroy(results), "ResultsDestroy");
    }
    return median(seconds);
}

void scalingSection()
{
    Grammar4 objects;
    const double small = timeStarts(objects, kScalingSmall, true);
    const double large = timeStarts(objects, kScalingLarge, true);
    const double rising = timeStarts(objects, kScalingLarge, false);
    printf("\nScaling: top-level starts at falling positions, each ended at once\n");
    printf("  %7d starts  %8.1f ms  %6.1f ns each\n", kScalingSmall, small * 1e3,
           small * 1e9 / kScalingSmall);
    printf("  %7d starts  %8.1f ms  %6.1f ns each\n", kScalingLarge, large * 1e3,
           large * 1e9 / kScalingLarge);
    printf("  ratio         %8.2f   (aim: at most 4.6; 4 is linear)\n", large / small);
    printf("  rising, %7d %8.1f ms  %6.1f ns each (appends, for comparison)\n", kScalingLarge, rising * 1e3,
           rising * 1e9 / kScalingLarge);
}

// ---- Export ----

std::string temporaryPath(const char* suffix)
{
    std::string path = std::string("/tmp/bench_results_XXXXXX") + suffix;
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    const int fd = mkstemps(buffer.data(), static_cast<int>(strlen(suffix)));
    require(fd >= 0, "mkstemps");
    close(fd);
    return buffer.data();
}

std::string contentsOf(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    require(file != nullptr, "fopen");
    std::string text;
    char buffer[1 << 16];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

// The export onto a file stream writing in place (an emptied file, no replacement file and no fsync), so
// that the export's own cost is what is timed; the text export leaves the stream open and it is closed here.
void exportOurs(Results* results, const std::string& path, RESULTS_EXPORT_FORMAT format)
{
    require(truncate(path.c_str(), 0) == 0, "truncate");
    GioStream* stream = nullptr;
    requireRc(GioCreateFile(&stream), "GioCreateFile");
    requireRc(GioOpenFile(stream, GIO_OPEN_WRITE, path.c_str()), "GioOpenFile");
    requireRc(ResultsExportToFile(results, stream, format), "ResultsExportToFile");
    if (format == EXPORT_RESULTS_FORMAT_TEXT)
        requireRc(GioClose(stream), "GioClose");
    requireRc(GioDestroy(stream), "GioDestroy");
}

// What the reference loop writes from: names and numbers in arrays, nothing looked up on the way.
struct Flat {
    std::vector<uint32_t> numbers; // kElements per record
};

void writeNumber(FILE* file, const char* before, int k, uint32_t number, const char* after)
{
    if (kSpecs[k].display == NUMBER_DISPLAY_HEX)
        fprintf(file, "%s0x%X%s", before, number, after);
    else
        fprintf(file, "%s%u%s", before, number, after);
}

void exportTextReference(const Flat& flat, const std::string& path)
{
    FILE* file = fopen(path.c_str(), "wb");
    require(file != nullptr, "fopen");
    for (int i = 0; i < kExportRecords; i++) {
        fprintf(file, "    %s [%d] (%lld)\n    {\n", kStructureName, i,
                static_cast<long long>(i) * kRecordBits / 8);
        for (int k = 0; k < kElements; k++) {
            fprintf(file, "        %s: ", kSpecs[k].name);
            writeNumber(file, "", k, flat.numbers[static_cast<size_t>(i) * kElements + k], " [0]\n");
        }
        fputs("    }\n", file);
    }
    require(fclose(file) == 0, "fclose");
}

void exportXmlReference(const Flat& flat, const std::string& path)
{
    static const char* const kDisplay[] = {"", "decimal", "exponent", "hex", "octal", "binary"};
    FILE* file = fopen(path.c_str(), "wb");
    require(file != nullptr, "fopen");
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<structure name=\"Root\" iteration=\"0\" startpos=\"0\">\n",
          file);
    for (int i = 0; i < kExportRecords; i++) {
        fprintf(file, "    <structure name=\"%s\" iteration=\"%d\" startpos=\"%lld\">\n", kStructureName, i,
                static_cast<long long>(i) * kRecordBits / 8);
        for (int k = 0; k < kElements; k++) {
            fprintf(file, "        <number name=\"%s\" iteration=\"0\" display=\"%s\" value=\"",
                    kSpecs[k].name, kDisplay[kSpecs[k].display]);
            writeNumber(file, "", k, flat.numbers[static_cast<size_t>(i) * kElements + k], "\"/>\n");
        }
        fputs("    </structure>\n", file);
    }
    fputs("</structure>\n", file);
    require(fclose(file) == 0, "fclose");
}

template <typename Write> double medianOf(Write write)
{
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; run++) {
        const auto started = std::chrono::steady_clock::now();
        write();
        seconds.push_back(secondsSince(started));
    }
    return median(seconds);
}

// Compares the two files; false (with where they part) when they differ.
bool sameBytes(const char* what, const std::string& oursPath, const std::string& referencePath, size_t* size)
{
    const std::string ours = contentsOf(oursPath);
    const std::string reference = contentsOf(referencePath);
    *size = ours.size();
    if (ours == reference) {
        printf("  %-4s files identical, %zu bytes\n", what, ours.size());
        return true;
    }
    size_t at = 0;
    while (at < ours.size() && at < reference.size() && ours[at] == reference[at])
        at++;
    const size_t from = at > 60 ? at - 60 : 0;
    printf("  %-4s files DIFFER at byte %zu (%zu against %zu bytes)\n  ours:      %s\n  reference: %s\n",
           what, at, ours.size(), reference.size(), ours.substr(from, 120).c_str(),
           reference.substr(from, 120).c_str());
    return false;
}

void printExport(const char* what, double ours, double reference, size_t bytes, const char* aim)
{
    printf("  %-4s ours %8.1f ms %7.1f MB/s   fprintf loop %8.1f ms %7.1f MB/s   ratio %5.2f%s\n", what,
           ours * 1e3, bytes / ours / 1e6, reference * 1e3, bytes / reference / 1e6, ours / reference, aim);
}

bool exportSection()
{
    Grammar4 objects;
    Results* results = newResults();
    Flat flat;
    flat.numbers.reserve(static_cast<size_t>(kExportRecords) * kElements);
    for (int i = 0; i < kExportRecords; i++) {
        addRecord(results, objects, i);
        for (int k = 0; k < kElements; k++)
            flat.numbers.push_back(numberOf(i, k));
    }
    const std::string oursText = temporaryPath(".txt");
    const std::string referenceText = temporaryPath("-reference.txt");
    const std::string oursXml = temporaryPath(".xml");
    const std::string referenceXml = temporaryPath("-reference.xml");

    const double text = medianOf([&] { exportOurs(results, oursText, EXPORT_RESULTS_FORMAT_TEXT); });
    const double textReference = medianOf([&] { exportTextReference(flat, referenceText); });
    const double xml = medianOf([&] { exportOurs(results, oursXml, EXPORT_RESULTS_FORMAT_XML); });
    const double xmlReference = medianOf([&] { exportXmlReference(flat, referenceXml); });

    printf("\nExport: %d records (%d results) onto a file\n", kExportRecords,
           kExportRecords * (1 + kElements));
    size_t textBytes = 0;
    size_t xmlBytes = 0;
    const bool same = sameBytes("text", oursText, referenceText, &textBytes) &
                      sameBytes("XML", oursXml, referenceXml, &xmlBytes);
    printExport("text", text, textReference, textBytes, "   (aim: at most 3)");
    printExport("XML", xml, xmlReference, xmlBytes, "   (aim: at most 5)");

    for (const std::string& path : {oursText, referenceText, oursXml, referenceXml})
        unlink(path.c_str());
    requireRc(ResultsDestroy(results), "ResultsDestroy");
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("memory") && !wanted("scaling") && !wanted("export")) {
        fprintf(stderr, "usage: bench_results [memory|scaling|export]\n");
        return 2;
    }
    int status = 0;
    if (wanted("memory"))
        memorySection();
    if (wanted("scaling"))
        scalingSection();
    if (wanted("export") && !exportSection())
        status = 1;
    TraceDestroy(nullptr);
    if (traceLines.load() != 0) {
        fprintf(stderr, "bench_results: %d trace lines: something failed on the way\n", traceLines.load());
        status = 1;
    }
    return status;
}
