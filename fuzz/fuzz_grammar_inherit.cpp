// Inheritance in a grammar, driven by the input: structures extending others with and without re-derive,
// the take-over by name, derived, copied and compared elements and structures, elements made own from
// their parents, the grammar's structures added, inserted and deleted at any index. Checked on the way:
// after a parent change with re-derive every element name of the parent is found in the structure; a
// take-over by name answers the parent's element of that name or none; a structure compares equal to its
// copy, an element without parent to its copy. At the end every reference is dropped (LeakSanitizer).
#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include "fuzz_trace.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <unordered_set>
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
        const uint32_t op = in_.below(15);
        if (verbose())
            fprintf(stderr, "op %u\n", op);
        switch (op) {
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

    // GRAMMAR_INHERIT_DEBUG set: each step and the lists after it go to stderr, for replaying an input.
    static bool verbose()
    {
        static const bool on = getenv("GRAMMAR_INHERIT_DEBUG") != nullptr;
        return on;
    }

    void show() const
    {
        for (size_t k = 0; k < structures_.size(); k++) {
            Structure* s = structures_[k];
            Structure* parent = nullptr;
            StructureQueryParent(s, &parent);
            TarnString* known = nullptr;
            StructureQueryName(s, &known);
            fprintf(stderr, "  s%zu '%s' (%p, parent %p):", k,
                    known != nullptr ? StringGetUTF8String(known) : "-", static_cast<void*>(s),
                    static_cast<void*>(parent));
            int32_t count = 0;
            StructureQueryElementCount(s, &count);
            for (int32_t i = 0; i < count; i++) {
                StructureElement* e = nullptr;
                TarnString* text = nullptr;
                StructureQueryElementByIndex(s, i, &e);
                StructureElementQueryName(e, &text);
                const char* utf8 = text != nullptr ? StringGetUTF8String(text) : nullptr;
                fprintf(stderr, " %s", utf8 != nullptr ? utf8 : "<none>");
                Structure* held = nullptr;
                StructureElement* linked = nullptr;
                StructureElementStructureQueryStructure(e, &held);
                StructureElementQueryParent(e, &linked);
                if (held != nullptr)
                    fprintf(stderr, "[%p]", static_cast<void*>(held));
                if (linked != nullptr)
                    fprintf(stderr, "<-%p", static_cast<void*>(linked));
            }
            fprintf(stderr, "\n");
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
            // Names the parent lists its elements under (a nameless structure's may follow its parent's),
            // except the structure itself or one it lies in: a structure cannot hold itself.
            StructureElement* listed = nullptr;
            Structure* held = nullptr;
            StructureElementStructureQueryStructure(e, &held);
            if (text == nullptr ||
                StructureQueryElementByName(parent, text, &listed, nullptr) != RC_SUCCESS || listed != e ||
                (held != nullptr && StructureIsWithin(s, held)))
                continue;
            bool found = false;
            if (StructureQueryElementByName(s, text, nullptr, &found) == RC_SUCCESS && !found) {
                if (verbose())
                    fprintf(stderr, "missing '%s' (%p from %p)\n", StringGetUTF8String(text),
                            static_cast<void*>(s), static_cast<void*>(parent));
                fail("a parent's element name is missing after re-derive");
            }
        }
    }

    void setParent()
    {
        Structure* s = structure();
        Structure* parent = in_.below(4) == 0 ? nullptr : structure();
        const bool rederive = in_.below(2) == 1 && mayGrow();
        Structure* old = nullptr;
        if (s == nullptr || StructureQueryParent(s, &old) != RC_SUCCESS)
            return;
        // The same parent again changes nothing.
        if (StructureSetParent(s, parent, rederive) == RC_SUCCESS && rederive && parent != nullptr &&
            parent != old)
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
            // One of the parent's elements, answering that name, of that kind (two may answer one name: one
            // listed under it, one nameless taking it from its parent).
            Structure* parent = nullptr;
            TarnString* answered = nullptr;
            STRUCTURE_ELEMENT_TYPE answeredKind = ELEMENT_NONE;
            StructureQueryParent(s, &parent);
            StructureElementQueryName(answer, &answered);
            StructureElementQueryType(answer, &answeredKind);
            bool inParent = false;
            int32_t count = 0;
            StructureQueryElementCount(parent, &count);
            for (int32_t i = 0; i < count && !inParent; i++) {
                StructureElement* e = nullptr;
                StructureQueryElementByIndex(parent, i, &e);
                inParent = e == answer;
            }
            if (!inParent || answeredKind != kind || answered == nullptr ||
                StringCompareUTF8Bytes(answered, text) != 0)
                fail("the take-over answered another element than the parent's of that name and kind");
        }
        if (text != nullptr)
            StringDestroy(text);
    }

    // Whether every element, down through the structures they hold, is listed under the name it answers:
    // a copy holds inherited names as its own, so an element answering a name it is not listed under (a
    // nameless structure taking its parent's) is listed otherwise in the copy.
    static bool namesSettled(Structure* s, int depth)
    {
        int32_t count = 0;
        if (depth > 20 || StructureQueryElementCount(s, &count) != RC_SUCCESS)
            return false;
        for (int32_t i = 0; i < count; i++) {
            StructureElement* e = nullptr;
            StructureElement* listed = nullptr;
            TarnString* text = nullptr;
            Structure* held = nullptr;
            StructureQueryElementByIndex(s, i, &e);
            StructureElementQueryName(e, &text);
            if (text == nullptr || StructureQueryElementByName(s, text, &listed, nullptr) != RC_SUCCESS ||
                listed != e)
                return false;
            StructureElementStructureQueryStructure(e, &held);
            if (held != nullptr && !namesSettled(held, depth + 1))
                return false;
        }
        return true;
    }

    void copyStructure()
    {
        if (!mayGrow())
            return;
        Structure* s = structure();
        Structure* copy = nullptr;
        if (s == nullptr)
            return;
        const RC rc = StructureCopy(&copy, s, "fuzz copy");
        if (copy == nullptr)
            return;
        if (rc == RC_SUCCESS && namesSettled(s, 0) && StructureCompare(s, copy) != 0)
            fail("a structure differs from its copy");
        if (in_.below(2) == 1)
            GrammarAddNode(grammar_, copy);
        StructureDestroy(copy, nullptr);
    }

    void copyElement()
    {
        if (!mayGrow())
            return;
        StructureElement* e = element();
        StructureElement* copy = nullptr;
        if (e == nullptr || StructureElementCopy(&copy, e) != RC_SUCCESS)
            return;
        // A structure element's copy holds a copy of its structure, whose name may come from a parent that
        // encloses it; the structures' own comparison is checked with their copies.
        StructureElement* parent = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureElementQueryParent(e, &parent);
        StructureElementQueryType(e, &kind);
        if (parent == nullptr && kind != ELEMENT_STRUCTURE && StructureElementCompare(e, copy) != 0) {
            if (verbose()) {
                TarnString* a = nullptr;
                TarnString* b = nullptr;
                StructureElementQueryName(e, &a);
                StructureElementQueryName(copy, &b);
                Structure* sa = nullptr;
                Structure* sb = nullptr;
                StructureElementStructureQueryStructure(e, &sa);
                StructureElementStructureQueryStructure(copy, &sb);
                fprintf(stderr, "compare %d names '%s' '%s' structures %p %p compare %d\n",
                        StructureElementCompare(e, copy), a ? StringGetUTF8String(a) : "-",
                        b ? StringGetUTF8String(b) : "-", static_cast<void*>(sa), static_cast<void*>(sb),
                        StructureCompare(sa, sb));
            }
            fail("an element without parent differs from its copy");
        }
        if (Structure* s = structure())
            StructureAppendElement(s, copy, nullptr);
        StructureElementDestroy(copy);
    }

    void deriveElement()
    {
        if (!mayGrow())
            return;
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
            if (GrammarQueryNodeByName(grammar_, text, &found, &present) != RC_SUCCESS ||
                present != (found != nullptr))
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

    // Copies, derived elements and re-derives may each double what they copy (a structure holding copies
    // of itself) up to the engine's limit per operation. They go on while the structures hold fewer than
    // kMostElements elements, nested ones counted, and a dozen times at most: operations on hundreds of
    // thousands of elements, asked for their colours through a thousand nested levels, made inputs run for
    // 20 s under the sanitizers.
    bool mayGrow()
    {
        if (grown_ >= 12 || heldElements() >= kMostElements)
            return false;
        grown_++;
        return true;
    }

    // The elements of the structures and of the structures they hold, counted up to kMostElements.
    size_t heldElements() const
    {
        std::vector<Structure*> pending(structures_.begin(), structures_.end());
        std::unordered_set<Structure*> seen(structures_.begin(), structures_.end());
        size_t count = 0;
        while (!pending.empty() && count < kMostElements) {
            Structure* s = pending.back();
            pending.pop_back();
            int32_t elements = 0;
            StructureQueryElementCount(s, &elements);
            for (int32_t i = 0; i < elements && count < kMostElements; i++, count++) {
                StructureElement* e = nullptr;
                Structure* held = nullptr;
                StructureQueryElementByIndex(s, i, &e);
                StructureElementStructureQueryStructure(e, &held);
                if (held != nullptr && seen.insert(held).second)
                    pending.push_back(held);
            }
        }
        return count;
    }

    static constexpr size_t kMostElements = 10000;
    Input& in_;
    int grown_ = 0;
    Grammar* grammar_ = nullptr;
    StringFactory* factory_ = nullptr;
    std::vector<Structure*> structures_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    Input input(data, size);
    Run run(input);
    // A long input is cut, as the operations on large structures are not cheap.
    for (int step = 0; step < 200 && !input.done(); step++) {
        run.step();
        if (Run::verbose())
            run.show();
    }
    return 0;
}
