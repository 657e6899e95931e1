// Inheritance in a grammar, driven by the input: structures extending others with and without re-derive,
// the take-over by name, derived, copied and compared elements and structures, elements made own from
// their parents, the grammar's structures added, inserted and deleted at any index. Checked on the way:
// after a parent change with re-derive every element name of the parent is found in the structure; a
// take-over by name answers the parent's element of that name or none; a structure compares equal to its
// copy, an element without parent to its copy. At the end every reference is dropped (LeakSanitizer).
#include "c/element.h"
#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t below(uint32_t bound) { return bound <= 1 ? 0 : (at_ < size_ ? data_[at_++] : 0) % bound; }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void fail(const char* problem)
{
    fprintf(stderr, "grammar inheritance: %s\n", problem);
    abort();
}

const char* const kNames[] = {"a", "b", "c", "d", "e", "x", "a-1", "s0", "s1"};
const char* const kLengths[] = {nullptr, "a * 2", "4", "(", "b + c"};

class Run {
public:
    explicit Run(Input& input) : in_(input)
    {
        if (GrammarCreate(&grammar_, nullptr, true, "fuzz", nullptr) != RC_SUCCESS)
            fail("no grammar");
        GrammarQueryStringFactory(grammar_, &factory_);
    }

    ~Run()
    {
        for (Structure* structure : structures_)
            StructureDestroy(structure, nullptr);
        if (GrammarDestroy(grammar_, nullptr) != RC_SUCCESS)
            fail("grammar release failed");
    }

    void step()
    {
        switch (in_.below(15)) {
        case 0:
            newStructure();
            break;
        case 1:
            appendBinary();
            break;
        case 2:
            appendStructure();
            break;
        case 3:
            setParent();
            break;
        case 4:
            takeOver();
            break;
        case 5:
            if (Structure* s = structure())
                StructureDeleteElementAtIndex(s, static_cast<int32_t>(in_.below(8)) - 1);
            break;
        case 6:
            copyStructure();
            break;
        case 7:
            copyElement();
            break;
        case 8:
            deriveElement();
            break;
        case 9:
            nodes();
            break;
        case 10:
            if (StructureElement* e = element())
                StructureElementApplyParent(e);
            break;
        case 11:
            linkElements();
            break;
        case 12:
            setProperty();
            break;
        case 13:
            if (Structure* s = structure())
                StructureApplyParent(s, in_.below(2) == 1);
            break;
        default:
            if (Structure* s = structure()) {
                Structure* other = structure();
                StructureCompare(s, other);
            }
            break;
        }
    }

private:
    TarnString* name(const char* text)
    {
        TarnString* string = nullptr;
        if (StringCreateFromUtf8String(&string, factory_, text) != RC_SUCCESS)
            fail("no string");
        return string;
    }

    Structure* structure()
    {
        if (structures_.empty())
            return nullptr;
        return structures_[in_.below(static_cast<uint32_t>(structures_.size()))];
    }

    StructureElement* element()
    {
        Structure* s = structure();
        int32_t count = 0;
        if (s == nullptr || StructureQueryElementCount(s, &count) != RC_SUCCESS || count == 0)
            return nullptr;
        StructureElement* e = nullptr;
        StructureQueryElementByIndex(s, static_cast<int32_t>(in_.below(static_cast<uint32_t>(count))), &e);
        return e;
    }

    void newStructure()
    {
        if (structures_.size() >= 8)
            return;
        Structure* created = nullptr;
        if (StructureCreate(&created, grammar_, "fuzz") != RC_SUCCESS)
            fail("no structure");
        if (in_.below(4) != 0) {
            TarnString* text = name(kNames[in_.below(9)]);
            StructureSetName(created, text);
            StringDestroy(text);
        }
        structures_.push_back(created);
    }

    void appendBinary()
    {
        Structure* s = structure();
        if (s == nullptr)
            return;
        TarnString* text = name(kNames[in_.below(9)]);
        StructureElement* e = nullptr;
        if (StructureElementCreate(&e, ELEMENT_BINARY, text, in_.below(2) == 1) != RC_SUCCESS)
            fail("no element");
        StringDestroy(text);
        if (const char* length = kLengths[in_.below(5)]) {
            TarnString* lengthText = name(length);
            StructureElementSetLength(e, 0, lengthText, LENGTH_BYTE);
            StringDestroy(lengthText);
        }
        StructureAppendElement(s, e, nullptr);
        StructureElementDestroy(e);
    }

    void appendStructure()
    {
        Structure* s = structure();
        Structure* nested = structure();
        StructureElement* own = nullptr;
        if (s != nullptr && nested != nullptr && StructureQueryOwnElement(nested, &own) == RC_SUCCESS)
            StructureAppendElement(s, own, nullptr);
    }

    // Every element name of the parent is found in the structure.
    static void checkTakenOver(Structure* s, Structure* parent)
    {
        int32_t count = 0;
        StructureQueryElementCount(parent, &count);
        for (int32_t i = 0; i < count; i++) {
            StructureElement* e = nullptr;
            TarnString* text = nullptr;
            StructureQueryElementByIndex(parent, i, &e);
            StructureElementQueryName(e, &text);
            bool found = false;
            if (text != nullptr && StructureQueryElementByName(s, text, nullptr, &found) == RC_SUCCESS && !found)
                fail("a parent's element name is missing after re-derive");
        }
    }

    void setParent()
    {
        Structure* s = structure();
        Structure* parent = in_.below(4) == 0 ? nullptr : structure();
        const bool rederive = in_.below(2) == 1;
        if (s != nullptr && StructureSetParent(s, parent, rederive) == RC_SUCCESS && rederive && parent != nullptr)
            checkTakenOver(s, parent);
    }

    void takeOver()
    {
        Structure* s = structure();
        if (s == nullptr)
            return;
        const uint32_t pick = in_.below(10);
        TarnString* text = pick < 9 ? name(kNames[pick]) : nullptr;
        const STRUCTURE_ELEMENT_TYPE kind = in_.below(2) == 1 ? ELEMENT_STRUCTURE : ELEMENT_BINARY;
        StructureElement* answer = nullptr;
        if (StructureQueryElementInherited(s, text, kind, &answer) == RC_SUCCESS && answer != nullptr) {
            Structure* parent = nullptr;
            StructureQueryParent(s, &parent);
            StructureElement* expected = nullptr;
            STRUCTURE_ELEMENT_TYPE answered = ELEMENT_NONE;
            StructureQueryElementByName(parent, text, &expected, nullptr);
            StructureElementQueryType(answer, &answered);
            if (answer != expected || answered != kind)
                fail("the take-over answered another element than the parent's of that name and kind");
        }
        if (text != nullptr)
            StringDestroy(text);
    }

    void copyStructure()
    {
        Structure* s = structure();
        Structure* copy = nullptr;
        if (s == nullptr)
            return;
        const RC rc = StructureCopy(&copy, s, "fuzz copy");
        if (copy == nullptr)
            return;
        if (rc == RC_SUCCESS && StructureCompare(s, copy) != 0)
            fail("a structure differs from its copy");
        if (in_.below(2) == 1)
            GrammarAddNode(grammar_, copy);
        StructureDestroy(copy, nullptr);
    }

    void copyElement()
    {
        StructureElement* e = element();
        StructureElement* copy = nullptr;
        if (e == nullptr || StructureElementCopy(&copy, e) != RC_SUCCESS)
            return;
        StructureElement* parent = nullptr;
        StructureElementQueryParent(e, &parent);
        if (parent == nullptr && StructureElementCompare(e, copy) != 0)
            fail("an element without parent differs from its copy");
        if (Structure* s = structure())
            StructureAppendElement(s, copy, nullptr);
        StructureElementDestroy(copy);
    }

    void deriveElement()
    {
        StructureElement* e = element();
        StructureElement* derived = nullptr;
        if (e == nullptr || StructureElementCreateDerived(&derived, e) != RC_SUCCESS)
            return;
        if (Structure* s = structure())
            StructureAppendElement(s, derived, nullptr);
        StructureElementDestroy(derived);
    }

    void nodes()
    {
        int32_t count = 0;
        GrammarQueryNodeCount(grammar_, &count);
        const int32_t index = static_cast<int32_t>(in_.below(static_cast<uint32_t>(count) + 3)) - 1;
        switch (in_.below(4)) {
        case 0:
            if (Structure* s = structure())
                GrammarAddNode(grammar_, s);
            break;
        case 1:
            if (Structure* s = structure())
                GrammarInsertNodeAtIndex(grammar_, s, index);
            break;
        case 2:
            GrammarDeleteNodeAtIndex(grammar_, index);
            break;
        default: {
            TarnString* text = name(kNames[in_.below(9)]);
            Structure* found = nullptr;
            bool present = false;
            if (GrammarQueryNodeByName(grammar_, text, &found, &present) != RC_SUCCESS || present != (found != nullptr))
                fail("a node by name answered inconsistently");
            StringDestroy(text);
        }
        }
    }

    void linkElements()
    {
        StructureElement* e = element();
        StructureElement* parent = in_.below(4) == 0 ? nullptr : element();
        if (e != nullptr)
            StructureElementSetParent(e, parent, in_.below(2) == 1);
    }

    void setProperty()
    {
        StructureElement* e = element();
        if (e == nullptr)
            return;
        static const RGBCOLOR kRed = {1, 0, 0};
        switch (in_.below(6)) {
        case 0:
            StructureElementSetFillColor(e, in_.below(2) == 1 ? &kRed : nullptr);
            break;
        case 1: {
            TarnString* text = in_.below(2) == 1 ? name(kLengths[1 + in_.below(4)]) : nullptr;
            StructureElementSetRepeatMin(e, static_cast<int64_t>(in_.below(256)) - 1, text);
            if (text != nullptr)
                StringDestroy(text);
            break;
        }
        case 2:
            StructureElementSetMustMatch(e, in_.below(2) == 1);
            break;
        case 3: {
            Value* value = nullptr;
            if (ValueCreate(&value) == RC_SUCCESS) {
                ValueSetNumberUnsigned(value, in_.below(256));
                StructureElementAddFixedValue(e, value);
                ValueDestroy(value);
            }
            break;
        }
        case 4:
            StructureElementSetFixedValuesInherited(e, in_.below(2) == 1);
            break;
        default: {
            Value* value = nullptr;
            if (ValueCreate(&value) == RC_SUCCESS) {
                ValueSetNumberUnsigned(value, in_.below(256));
                StructureElementSetMinValue(e, value); // takes the reference over
            }
        }
        }
    }

    Input& in_;
    Grammar* grammar_ = nullptr;
    StringFactory* factory_ = nullptr;
    std::vector<Structure*> structures_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silent = [] {
        const TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        return TraceCreate(nullptr, &settings) == RC_SUCCESS;
    }();
    (void)silent;
    Input input(data, size);
    Run run(input);
    for (int step = 0; step < 400 && !input.done(); step++)
        run.step();
    return 0;
}
