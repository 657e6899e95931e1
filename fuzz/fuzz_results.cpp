// Results operations decoded from the input and run by the model the results model test uses: structure
// starts, ends, elements, masks, cuts and walks checked against the model (counts and live and pooled records
// after every step; tree, list, position index, walk order and cursor every few steps and at the end); a
// disagreement aborts. Between steps the results
// are exported as text and as XML to memory (the XML must parse) and values shown as text, with elements,
// structures, masks and values of several kinds, so that export meets every shape the operations build.
// At the end the container is destroyed and every record must have been freed.
#include "tests/c/results_model.h"

#include "c/element.h"
#include "c/elementnumber.h"
#include "c/gio.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <libxml/parser.h>

#include <stdio.h>
#include <stdlib.h>

#include "fuzz_input.h"
#include "fuzz_trace.h"

namespace {

void fail(const std::string& problem, const std::string& history = "")
{
    fprintf(stderr, "results model disagrees: %s\n%s", problem.c_str(), history.c_str());
    abort();
}

void require(RC rc, const char* what)
{
    if (rc != RC_SUCCESS)
        fail(std::string(what) + " failed with " + std::to_string(rc));
}

TarnString* text(const char* utf8)
{
    TarnString* string = nullptr;
    require(StringCreateFromUtf8String(&string, nullptr, utf8), "StringCreateFromUtf8String");
    return string;
}

// The grammar objects results refer to, made once and shared by every input; the containers release what
// they hold of them when destroyed.
results_model::Objects* makeObjects()
{
    auto* objects = new results_model::Objects();
    Grammar* grammar = nullptr;
    require(GrammarCreate(&grammar, nullptr, true, "fuzz", nullptr), "GrammarCreate");
    const char* structureNames[] = {"header", "two words"};
    for (const char* name : structureNames) {
        Structure* structure = nullptr;
        require(StructureCreate(&structure, grammar, "fuzz"), "StructureCreate");
        TarnString* label = text(name);
        require(StructureSetName(structure, label), "StructureSetName");
        StringDestroy(label);
        objects->structures.push_back(structure);
    }
    // A structure shown by the value of its element "n".
    TarnString* expression = text("n");
    require(StructureSetValueExpression(objects->structures[0], expression), "StructureSetValueExpression");
    StringDestroy(expression);

    Value* number = nullptr;
    require(ValueCreate(&number), "ValueCreate");
    require(ValueSetNumberUnsigned(number, 0x1234), "ValueSetNumberUnsigned");
    Value* named = nullptr;
    require(ValueCreate(&named), "ValueCreate");
    require(ValueSetNumberUnsigned(named, 7), "ValueSetNumberUnsigned");
    TarnString* seven = text("seven <&>");
    require(ValueSetName(named, seven), "ValueSetName");
    StringDestroy(seven);
    Value* binary = nullptr;
    const uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    require(ValueCreate(&binary), "ValueCreate");
    require(ValueSetBinaryBits(binary, bytes, sizeof(bytes) * 8, 0), "ValueSetBinaryBits");
    Value* string = nullptr;
    require(ValueCreate(&string), "ValueCreate");
    TarnString* content = text("caf\xC3\xA9 \x01\"q\"");
    require(ValueSetString(string, content), "ValueSetString");
    StringDestroy(content);
    objects->values = {number, named, binary, string};

    const struct {
        STRUCTURE_ELEMENT_TYPE kind;
        const char* name;
    } elements[] = {{ELEMENT_NUMBER, "n"},
                    {ELEMENT_NUMBER, "flags"},
                    {ELEMENT_BINARY, "blob"},
                    {ELEMENT_STRING, "label"},
                    {ELEMENT_OFFSET, "next"}};
    for (const auto& e : elements) {
        StructureElement* element = nullptr;
        TarnString* name = text(e.name);
        require(StructureElementCreate(&element, e.kind, name, false), "StructureElementCreate");
        StringDestroy(name);
        objects->elements.push_back(element);
    }
    require(StructureElementNumberSetDisplay(objects->elements[1], NUMBER_DISPLAY_HEX),
            "StructureElementNumberSetDisplay");
    require(StructureElementAddFixedValue(objects->elements[0], named), "StructureElementAddFixedValue");

    Mask* mask = nullptr;
    require(MaskCreate(&mask), "MaskCreate");
    TarnString* maskName = text("low bits");
    require(MaskSetName(mask, maskName), "MaskSetName");
    StringDestroy(maskName);
    objects->masks.push_back(mask);
    objects->names.push_back(text("renamed"));
    return objects;
}

// Exports to memory; an XML document that was written must parse.
void exportTo(const results_model::Model& model, RESULTS_EXPORT_FORMAT format)
{
    GioStream* stream = nullptr;
    require(GioCreateMemory(&stream), "GioCreateMemory");
    require(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), "GioOpenFile");
    const RC rc = ResultsExportToFile(model.results(), stream, format);
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    require(GioMemoryQueryData(stream, &data, &count), "GioMemoryQueryData");
    if (rc == RC_SUCCESS && format == EXPORT_RESULTS_FORMAT_XML) {
        xmlDocPtr document =
            xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(count), "results.xml",
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (document == nullptr)
            fail("the XML export does not parse: " + std::string(reinterpret_cast<const char*>(data), count),
                 model.history());
        xmlFreeDoc(document);
    }
    require(GioDestroy(stream), "GioDestroy");
}

void showValue(Result* result, bool quote, bool fixedApart)
{
    TarnString* shown = nullptr;
    require(StringCreate(&shown, nullptr), "StringCreate");
    TarnString* fixedName = nullptr;
    ResultQueryStringRepresentation(result, shown, quote, fixedApart ? &fixedName : nullptr);
    StringDestroy(shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    static results_model::Objects* objects = makeObjects();
    InputChooser input(data, size);
    // Bounded, so that a run stays fast: the checks after each step walk every result.
    results_model::Model model(input, results_model::Model::CHOSEN, objects, 160, 10);
    model.allowRootCuts(input.below(4) == 0);
    model.probeOneIn(4);
    // Now and then positions are asked only at the end: the index waits through the run.
    model.checkAllEvery(input.below(4) == 0 ? 1000 : 8);
    for (int step = 0; step < 300 && !input.exhausted(); step++) {
        const uint32_t extra = input.below(32);
        if (extra == 0 || extra == 1) {
            exportTo(model, extra == 0 ? EXPORT_RESULTS_FORMAT_TEXT : EXPORT_RESULTS_FORMAT_XML);
        } else if (extra == 2) {
            const std::vector<Result*> listed = model.listed();
            if (!listed.empty())
                showValue(listed[input.below(static_cast<uint32_t>(listed.size()))], input.below(2) == 0,
                          input.below(2) == 0);
        }
        if (!model.step().empty())
            fail(model.problem(), model.history());
    }
    if (!model.finish().empty())
        fail(model.problem(), model.history());
    return 0;
}
