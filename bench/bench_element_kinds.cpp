// Elements of all nine kinds, as the grammar reader will make them, against a standard reference:
//   build    100,000 elements cycling through the nine kinds in 2,000 structures of one grammar, each made
//            and given its kind's properties through the setters, then released with the grammar; beside
//            Python's xml.etree.ElementTree building 100,000 elements with the same attribute texts in the
//            same run (aim: at most 3x). Also the heap bytes per element while the grammar lives (aim: at
//            most 1 KiB; the names and other texts included, so the figure is an upper bound of what the aim
//            counts).
//   notify   a setter announcing its change to four grammar callbacks, against the same setter with the
//            callbacks suspended: the cost of one notification (before and after, four callbacks each).
#include "bench/grammar_bench.h"
#include "c/element.h"
#include "c/elementbinary.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/mem.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace grammar_bench;

// The Python text in pythonSeconds repeats these two numbers as range(2000) and range(50), and the
// kind count as i % 9. Change them in both places, or the ratio compares trees of different sizes.
constexpr int kStructures = 2000;
constexpr int kElementsEach = 50;
constexpr int kElements = kStructures * kElementsEach;

// Makes engine strings from one factory, which it only points to. The factory has to outlive both
// this object and the calls to make.
struct Texts {
    StringFactory* factory;
    // The caller owns the returned string and gives it up with StringDestroy. addElement and
    // buildOnce do so as soon as the text has been handed to its element or structure.
    TarnString* make(const std::string& utf8)
    {
        TarnString* string = nullptr;
        requireRc(StringCreateFromUtf8String(&string, factory, utf8.c_str()), "StringCreateFromUtf8String");
        return string;
    }
};

// One element of the kind at position i, given what a grammar file would say of it.
void addElement(Grammar* grammar, Structure* structure, Structure* target, Script* dataType, Texts& texts,
                int i)
{
    // The nine kinds are taken as the enum values 1 to 9, so i = 0 gives 1, i = 8 gives 9 and i =
    // 9 gives 1 again. The Python list of kinds is indexed by the same i % 9.
    const STRUCTURE_ELEMENT_TYPE kind = static_cast<STRUCTURE_ELEMENT_TYPE>(1 + i % 9);
    TarnString* name = texts.make("e" + std::to_string(i));
    // A nested structure is not made by StructureElementCreate: a Structure is created and its own
    // element is appended to the parent. That element is only queried, so it is not destroyed
    // here, while the handle on the nested structure and the name are. The early return is needed
    // because the steps after the switch work on an element made by the other path.
    if (kind == ELEMENT_STRUCTURE) {
        Structure* nested = nullptr;
        requireRc(StructureCreate(&nested, grammar, "bench"), "StructureCreate");
        requireRc(StructureSetName(nested, name), "StructureSetName");
        StructureElement* own = nullptr;
        requireRc(StructureQueryOwnElement(nested, &own), "StructureQueryOwnElement");
        requireRc(StructureAppendElement(structure, own, nullptr), "StructureAppendElement");
        requireRc(StructureDestroy(nested, nullptr), "StructureDestroy");
        requireRc(StringDestroy(name), "StringDestroy");
        return;
    }
    StructureElement* element = nullptr;
    requireRc(StructureElementCreate(&element, kind, name, true), "StructureElementCreate");
    requireRc(StringDestroy(name), "StringDestroy");
    // Holds the extra text of the kinds that need one, the grammar reference and the script. It
    // stays null for the others, which is why its release after the switch is conditional.
    TarnString* scratch = nullptr;
    switch (kind) {
    case ELEMENT_BINARY:
        requireRc(StructureElementBinarySetLength(element, 16, nullptr, LENGTH_BYTE), "binary length");
        break;
    case ELEMENT_CUSTOM:
        requireRc(StructureElementSetLength(element, 2, nullptr, LENGTH_BYTE), "custom length");
        // One data type script, made by buildOnce, is shared by every custom element, whereas each
        // script element below gets a script of its own.
        requireRc(StructureElementCustomSetScript(element, dataType), "custom script");
        break;
    case ELEMENT_GRAMMAR_REF:
        scratch = texts.make("png");
        requireRc(StructureElementGrammarRefSetFileExtension(element, scratch), "grammar extension");
        break;
    case ELEMENT_NUMBER:
        requireRc(StructureElementNumberSetType(element, NUMBER_INTEGER), "number type");
        requireRc(StructureElementNumberSetLength(element, 4, nullptr, LENGTH_BYTE), "number length");
        requireRc(StructureElementNumberSetSigned(element, SIGNED_TYPE_YES), "number signed");
        requireRc(StructureElementNumberSetEndianess(element, ENDIAN_LITTLE), "number endianness");
        requireRc(StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_HEX), "number display");
        break;
    case ELEMENT_OFFSET:
        requireRc(StructureElementOffsetSetLength(element, 4, nullptr, LENGTH_BYTE), "offset length");
        requireRc(StructureElementOffsetSetEndianess(element, ENDIAN_LITTLE), "offset endianness");
        // The target is the first structure of the grammar. For the elements of that first
        // structure it is therefore the very structure that contains them.
        requireRc(StructureElementOffsetSetReferencedStructure(element, target), "offset structure");
        requireRc(StructureElementOffsetSetAdditionalOffset(element, 8, nullptr, LENGTH_BYTE), "additional");
        break;
    case ELEMENT_SCRIPT: {
        Script* script = nullptr;
        requireRc(ScriptCreate(&script), "ScriptCreate");
        scratch = texts.make("currentElement = 4");
        requireRc(ScriptSetSource(script, scratch), "ScriptSetSource");
        requireRc(StructureElementScriptSetScript(element, script), "script element script");
        // The element has been given the script by now, so this drops only the handle made here.
        // The source text follows through scratch after the switch.
        requireRc(ScriptDestroy(script), "ScriptDestroy");
        break;
    }
    case ELEMENT_STRING:
        requireRc(StructureElementStringSetType(element, STRING_LENGTH_ZERO_TERMINATED), "string type");
        requireRc(StructureElementStringSetEncoding(element, "UTF-8"), "string encoding");
        break;
    case ELEMENT_STRUCTURE_REF:
        requireRc(StructureElementStructRefSetStructure(element, target), "structure reference");
        break;
    default:
        break;
    }
    if (scratch != nullptr)
        requireRc(StringDestroy(scratch), "StringDestroy");
    // Appending comes after the properties are set, so the setters work on an element that is not
    // yet in a structure. The handle from the creation is then given up, and the element lives on
    // through its structure.
    requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    requireRc(StructureElementDestroy(element), "StructureElementDestroy");
}

// The times are in seconds. The bytes are the heap growth of the build divided by kElements, so
// the cost of the structures and the grammar is spread over the elements.
struct BuildFigures {
    double build = 0;
    double release = 0;
    double bytesPerElement = 0;
};

// Times one whole life of the grammar in two stretches. The clock is read before the heap is
// measured and restarted afterwards, so the measuring itself falls into neither figure.
BuildFigures buildOnce()
{
    BuildFigures figures;
    // Read before the grammar exists, so that the grammar, its string factory and the shared
    // script all count towards the bytes per element.
    const size_t before = heapInUse();
    auto start = std::chrono::steady_clock::now();
    Grammar* grammar = nullptr;
    requireRc(GrammarCreate(&grammar, nullptr, true, "bench", nullptr), "GrammarCreate");
    StringFactory* factory = nullptr;
    requireRc(GrammarQueryStringFactory(grammar, &factory), "GrammarQueryStringFactory");
    Texts texts{factory};
    Script* dataType = nullptr;
    requireRc(ScriptCreate(&dataType), "ScriptCreate");
    requireRc(ScriptSetType(dataType, SCRIPT_TYPE_DATA_TYPE), "ScriptSetType");
    Structure* target = nullptr;
    for (int s = 0; s < kStructures; s++) {
        Structure* structure = nullptr;
        requireRc(StructureCreate(&structure, grammar, "bench"), "StructureCreate");
        TarnString* name = texts.make("s" + std::to_string(s));
        requireRc(StructureSetName(structure, name), "StructureSetName");
        requireRc(StringDestroy(name), "StringDestroy");
        requireRc(GrammarAddNode(grammar, structure), "GrammarAddNode");
        // Set once, from the first structure, and before its elements are made, since they already
        // refer to it.
        if (target == nullptr)
            target = structure;
        // The running number goes on across structures, so 50 elements do not restart the cycle of
        // nine. Structure 1 begins at i = 50, and 50 % 9 = 5 gives it kind value 6 first.
        for (int e = 0; e < kElementsEach; e++)
            addElement(grammar, structure, target, dataType, texts, s * kElementsEach + e);
        // Gives up the handle from StructureCreate, while the grammar keeps the structure it was
        // given. Later rounds rely on that, because target still points to the first structure
        // after its handle is gone.
        requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    }
    figures.build = secondsSince(start);
    // Has to be read before GrammarDestroy, as the figure is meant for a living grammar.
    figures.bytesPerElement = bytesEach(before, heapInUse(), kElements);
    start = std::chrono::steady_clock::now();
    requireRc(ScriptDestroy(dataType), "ScriptDestroy");
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    figures.release = secondsSince(start);
    return figures;
}

// Runs a command and reads one number from its output; -1 when it could not run.
double commandNumber(const std::string& command)
{
    // popen starts a shell, so a missing program does not show here. It shows below, when the
    // output holds no number and fscanf does not return 1. The exit status is not looked at.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    double number = -1;
    if (fscanf(pipe, "%lf", &number) != 1)
        number = -1;
    pclose(pipe);
    return number;
}

// The reference: the same element and attribute texts as an ElementTree, built and released, in seconds.
double pythonSeconds()
{
    // The attribute texts mirror the setter calls in addElement, kind by kind, so a change to one
    // side belongs in the other as well. Each of the three runs includes dropping the tree and a
    // gc.collect(), to match build plus release. The program prints the middle one of the sorted
    // times, runs[1], in seconds.
    const std::string script =
        "import time, gc\n"
        "import xml.etree.ElementTree as ET\n"
        "kinds = ['binary', 'custom', 'grammarref', 'number', 'offset', 'scriptelement',\n"
        "         'string', 'structure', 'structref']\n"
        "def attributes(kind):\n"
        "    return {'binary': {'length': '16'},\n"
        "            'custom': {'length': '2', 'script': 'id:2'},\n"
        "            'grammarref': {'fileextension': 'png'},\n"
        "            'number': {'type': 'integer', 'length': '4', 'signed': 'yes',\n"
        "                       'endian': 'little', 'display': 'hex'},\n"
        "            'offset': {'length': '4', 'endian': 'little', 'references': 'id:3',\n"
        "                       'additional': '8'},\n"
        "            'scriptelement': {},\n"
        "            'string': {'type': 'zero-terminated', 'encoding': 'UTF-8'},\n"
        "            'structure': {},\n"
        "            'structref': {'structure': 'id:3'}}[kind]\n"
        "runs = []\n"
        "for run in range(3):\n"
        "    start = time.perf_counter()\n"
        "    root = ET.Element('ufwb')\n"
        "    grammar = ET.SubElement(root, 'grammar', name='bench')\n"
        "    i = 0\n"
        "    for s in range(2000):\n"
        "        structure = ET.SubElement(grammar, 'structure', name='s%d' % s)\n"
        "        for e in range(50):\n"
        "            kind = kinds[i % 9]\n"
        "            element = ET.SubElement(structure, kind, name='e%d' % i,\n"
        "                                    **attributes(kind))\n"
        "            if kind == 'scriptelement':\n"
        "                source = ET.SubElement(ET.SubElement(element, 'script'), 'source')\n"
        "                source.text = 'currentElement = 4'\n"
        "            i += 1\n"
        "    del root, grammar, structure, element\n"
        "    gc.collect()\n"
        "    runs.append(time.perf_counter() - start)\n"
        "runs.sort()\n"
        "print(runs[1])\n";
    // An array and not a pointer to a literal, because mkstemp writes the final name over the six
    // X characters.
    char path[] = "/tmp/bench_element_kinds_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    // A short write counts as a failure, since half a program could not give a usable time.
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    const double seconds = written ? commandNumber(std::string("python3 ") + path) : -1;
    // The file can go only now: commandNumber returns after the interpreter has ended. It is
    // removed on the failed write as well.
    unlink(path);
    return seconds;
}

// Heap bytes per element of the names alone: one string per element and per structure, as the build makes.
double nameBytesPerElement()
{
    BenchGrammar bench;
    Texts texts{bench.factory};
    std::vector<TarnString*> names;
    // Reserved before the heap is read, so the vector's own array is not counted as bytes of the
    // names.
    names.reserve(kElements + kStructures);
    const size_t before = heapInUse();
    for (int i = 0; i < kElements; i++)
        names.push_back(texts.make("e" + std::to_string(i)));
    for (int s = 0; s < kStructures; s++)
        names.push_back(texts.make("s" + std::to_string(s)));
    // Divided by kElements although 102,000 names were made. buildOnce divides in the same way, so
    // buildSection can subtract one figure from the other.
    const double each = bytesEach(before, heapInUse(), kElements);
    for (TarnString* name : names)
        requireRc(StringDestroy(name), "StringDestroy");
    return each;
}

// Compares medians of three on both sides. When Python gave no time, its line shows -1000.0 ms,
// from -1 times 1e3, and the ratio is left out.
void buildSection()
{
    std::vector<double> totals;
    // Overwritten in every round, so the split into build and release and the heap bytes come from
    // the third run. The two parts need not add up to the median printed beside them.
    BuildFigures last;
    for (int run = 0; run < 3; run++) {
        last = buildOnce();
        totals.push_back(last.build + last.release);
    }
    const double ours = median(totals);
    const double python = pythonSeconds();
    printf("build: %d elements of nine kinds in %d structures, made, set and released\n", kElements,
           kStructures);
    printf("  engine (median of 3)            %8.1f ms  (build %.1f, release %.1f in the last run)\n",
           ours * 1e3, last.build * 1e3, last.release * 1e3);
    printf("  Python xml.etree.ElementTree    %8.1f ms\n", python * 1e3);
    if (python > 0)
        printf("  ratio engine / ElementTree = %.2f (aim: at most 3)\n", ours / python);
    const double names = nameBytesPerElement();
    printf("  heap bytes per element: %.0f with its texts, %.0f without the names (aim: at most 1024)\n",
           last.bytesPerElement, last.bytesPerElement - names);
}

// Only adds one to the counter its registration passed as context, so the measured time is close
// to the bare cost of the notification.
RC onChange(Grammar*, const GRAMMAR_CHANGE_DATA*, void* context)
{
    ++*static_cast<uint64_t*>(context);
    return RC_SUCCESS;
}

// Measures the same loop with callbacks active and suspended, and takes the difference as the cost
// of notifying. The rounds alternate between the two, so a slow drift of the machine falls on both
// medians.
void notifySection()
{
    constexpr int kChanges = 1000000;
    BenchGrammar bench;
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, bench.grammar, "bench"), "StructureCreate");
    requireRc(GrammarAddNode(bench.grammar, structure), "GrammarAddNode");
    StructureElement* element = nullptr;
    requireRc(StructureElementCreate(&element, ELEMENT_NUMBER, nullptr, true), "StructureElementCreate");
    requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    // One counter per registration, so the check below can tell whether the first and the last
    // callback were told equally often. The callbacks hold the addresses of these counters.
    uint64_t calls[4] = {};
    for (uint64_t& count : calls)
        requireRc(GrammarAddChangeCallback(bench.grammar, onChange, &count), "GrammarAddChangeCallback");
    // Returns nanoseconds per change: 0.05 s for 1,000,000 changes is 50 ns. The value alternates
    // false, true and so on, and a run ends on true. The next run therefore starts with a real
    // change too, whether or not callbacks were active in between.
    auto run = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kChanges; i++)
            requireRc(StructureElementSetMustMatch(element, (i & 1) != 0), "StructureElementSetMustMatch");
        return secondsSince(start) * 1e9 / kChanges;
    };
    std::vector<double> on;
    std::vector<double> off;
    for (int round = 0; round < 3; round++) {
        on.push_back(run());
        requireRc(GrammarDisableChangeCallback(bench.grammar), "GrammarDisableChangeCallback");
        off.push_back(run());
        // Without this the next round would time suspended callbacks as active ones, and the count
        // checked after the loop would fall short.
        requireRc(GrammarEnableChangeCallback(bench.grammar, false), "GrammarEnableChangeCallback");
    }
    // Three active runs of 1,000,000 changes, each announced before and after, make 6,000,000
    // calls. The 2 leaves room for the very first setter call, which sets false and may find that
    // value already there.
    require(calls[0] == calls[3] && calls[0] >= 2u * 3 * kChanges - 2, "every callback told of every change");
    const double withCallbacks = median(on);
    const double suspended = median(off);
    printf("notify: a setter with four grammar callbacks, against the callbacks suspended\n");
    printf("  with callbacks                  %8.1f ns per change\n", withCallbacks);
    printf("  callbacks suspended             %8.1f ns per change\n", suspended);
    // Halved because a change is announced twice. With 130 ns active and 30 ns suspended, this
    // prints 50.0 ns, which covers all four callbacks together.
    printf("  one notification (before or after) to four callbacks: %.1f ns\n",
           (withCallbacks - suspended) / 2);
    requireRc(StructureElementDestroy(element), "StructureElementDestroy");
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
}

} // namespace

// Runs both sections without an argument and one of them for "build" or "notify". Any other word
// runs neither.
int main(int argc, char** argv)
{
    // Installed before any section runs, so that trace lines from the engine reach the counter
    // checked at the end.
    const TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    const std::string which = argc > 1 ? argv[1] : "";
    if (which.empty() || which == "build")
        buildSection();
    if (which.empty() || which == "notify")
        notifySection();
    // Checked after the sections, so the figures are already printed. A trace line during the run
    // would mean the engine had something to report, and its cost would be part of the times.
    require(traceLines.load() == 0, "running without trace lines");
    return 0;
}
