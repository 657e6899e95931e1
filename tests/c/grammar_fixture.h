// Helpers for the grammar model's tests: grammars, structures and elements released at the end of a scope,
// a recorder of every change notification (structures, elements, grammars) in the order they arrive, and a
// watch on the memory of chosen records that tells when, and under which tag, each was freed.
#ifndef PLENWOOD_TESTS_GRAMMAR_FIXTURE_H
#define PLENWOOD_TESTS_GRAMMAR_FIXTURE_H

#include "c/element.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/twgrammar.h"

#include "owned_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <stdio.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace grammar_test {

using namespace owned_test;

inline RC destroyGrammar(Grammar* grammar)
{
    return GrammarDestroy(grammar, nullptr);
}
inline RC destroyStructure(Structure* structure)
{
    return StructureDestroy(structure, nullptr);
}

using GrammarPtr = Owned<Grammar, destroyGrammar>;
using StructurePtr = Owned<Structure, destroyStructure>;
using ElementPtr = Owned<StructureElement, StructureElementDestroy>;

inline GrammarPtr newGrammar(bool singleThreaded = true)
{
    Grammar* grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr, singleThreaded, "test", nullptr), RC_SUCCESS);
    return GrammarPtr(grammar);
}

inline Structure* rootOf(Grammar* grammar)
{
    Structure* root = nullptr;
    EXPECT_EQ(GrammarQueryRootNode(grammar, &root), RC_SUCCESS);
    return root;
}

// A structure of the grammar, named when a name is given.
inline StructurePtr newStructure(Grammar* grammar, const char* name = nullptr)
{
    Structure* structure = nullptr;
    EXPECT_EQ(StructureCreate(&structure, grammar, "test"), RC_SUCCESS);
    if (structure != nullptr && name != nullptr) {
        EXPECT_EQ(StructureSetName(structure, text(name).get()), RC_SUCCESS);
    }
    return StructurePtr(structure);
}

// A binary element of a fixed length (no length set when value is 0).
inline ElementPtr newBinary(const char* name, int64_t length = 0, LENGTH_UNIT unit = LENGTH_BYTE)
{
    StructureElement* element = nullptr;
    StringPtr string = name != nullptr ? text(name) : nullptr;
    EXPECT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, string.get(), false), RC_SUCCESS);
    if (element != nullptr && length != 0) {
        EXPECT_EQ(StructureElementSetLength(element, length, nullptr, unit), RC_SUCCESS);
    }
    return ElementPtr(element);
}

// A structure element without a structure of its own.
inline ElementPtr newStructureElement()
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureElementCreate(&element, ELEMENT_STRUCTURE, nullptr, false), RC_SUCCESS);
    return ElementPtr(element);
}

// The effective name, "<none>" without one.
inline std::string nameOf(Structure* structure)
{
    TarnString* name = nullptr;
    EXPECT_EQ(StructureQueryName(structure, &name), RC_SUCCESS);
    return utf8Of(name);
}
inline std::string nameOf(StructureElement* element)
{
    TarnString* name = nullptr;
    EXPECT_EQ(StructureElementQueryName(element, &name), RC_SUCCESS);
    return utf8Of(name);
}

// The effective length as "6b", "4B" or "0B other + 1" (value, unit, text when one is kept).
const RGBCOLOR kRed = {1, 0, 0};
const RGBCOLOR kGreen = {0, 1, 0};
const RGBCOLOR kBlue = {0, 0, 1};

// "1 0 0", "none" without a colour.
inline std::string colourText(const RGBCOLOR* colour)
{
    if (colour == nullptr)
        return "none";
    char text[64];
    snprintf(text, sizeof(text), "%g %g %g", colour->red, colour->green, colour->blue);
    return text;
}

inline std::string lengthText(int64_t value, LENGTH_UNIT unit, const TarnString* text)
{
    return std::to_string(value) +
           (unit == LENGTH_BIT    ? "b"
            : unit == LENGTH_BYTE ? "B"
                                  : "?") +
           (text != nullptr ? " " + utf8Of(text) : "");
}

inline std::string lengthTextOf(StructureElement* element)
{
    int64_t value = -99;
    TarnString* text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
    EXPECT_EQ(StructureElementQueryLengthData(element, &value, &text, &unit), RC_SUCCESS);
    return lengthText(value, unit, text);
}

inline std::string lengthTextOf(Structure* structure)
{
    int64_t value = -99;
    TarnString* text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNSPECIFIED;
    EXPECT_EQ(StructureQueryLength(structure, &value, &text, nullptr, &unit), RC_SUCCESS);
    return lengthText(value, unit, text);
}

// "value", or "value text" when a text is kept (with its expression), of a structure's or an element's
// repeat count.
template <typename Record>
std::string repeatTextOf(RC (*query)(Record*, int64_t*, TarnString**, Expression**), Record* record)
{
    int64_t value = -99;
    TarnString* text = nullptr;
    Expression* expression = nullptr;
    EXPECT_EQ(query(record, &value, &text, &expression), RC_SUCCESS);
    EXPECT_EQ(text != nullptr, expression != nullptr) << "a text is kept with its expression";
    return std::to_string(value) + (text != nullptr ? " " + utf8Of(text) : "");
}

// The structure's own element, made on first request (borrowed).
inline StructureElement* ownElementOf(Structure* structure)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureQueryOwnElement(structure, &element), RC_SUCCESS);
    return element;
}

inline int32_t countOf(Structure* structure)
{
    int32_t count = -1;
    EXPECT_EQ(StructureQueryElementCount(structure, &count), RC_SUCCESS);
    return count;
}

inline StructureElement* elementAt(Structure* structure, int32_t index)
{
    StructureElement* element = nullptr;
    EXPECT_EQ(StructureQueryElementByIndex(structure, index, &element), RC_SUCCESS);
    return element;
}

// The element of that name in the structure's name index, NULL when there is none.
inline StructureElement* elementNamed(Structure* structure, const char* name)
{
    StructureElement* element = nullptr;
    bool found = false;
    EXPECT_EQ(StructureQueryElementByName(structure, text(name).get(), &element, &found), RC_SUCCESS);
    EXPECT_EQ(found, element != nullptr) << name;
    return element;
}

// The names of the structure's elements in list order.
inline std::vector<std::string> namesIn(Structure* structure)
{
    std::vector<std::string> names;
    const int32_t count = countOf(structure);
    for (int32_t i = 0; i < count; ++i)
        names.push_back(nameOf(elementAt(structure, i)));
    return names;
}

// Appends the element and gives the structure's handle on it; the caller's handle stays the caller's.
inline void append(Structure* structure, StructureElement* element)
{
    int32_t index = -1;
    EXPECT_EQ(StructureAppendElement(structure, element, &index), RC_SUCCESS);
}

// The grammar kind and scope of a structure change, as observers are to be told.
inline std::pair<uint32_t, uint32_t> grammarChangeOf(uint32_t change)
{
    switch (change) {
    case 6:
        return {0, 0};
    case 15:
    case 39:
        return {11, 1};
    case 30:
    case 31:
        return {11, 9};
    case 21:
        return {18, 9};
    case 32:
    case 33:
    case 34:
    case 35:
    case 38:
        return {13, 4};
    case 37:
        return {14, 2};
    default:
        return {12, 2};
    }
}

// The grammar callback's event for a structure change, as Events writes it, less the masked scope bits.
inline std::string grammarEvent(uint32_t change, bool before, uint32_t mask = 0)
{
    const auto kindScope = grammarChangeOf(change);
    return std::string("G") + (before ? "+" : "-") + std::to_string(kindScope.first) + "/" +
           std::to_string(kindScope.second & ~mask);
}

// Every notification in arrival order: "S+21" / "S-21" for a structure's callback before and after change
// 21 (the label given to observe() in place of S), "E+18" / "E-18" for an element's, "G+18/9" / "G-18/9"
// for a grammar callback's kind and scope. A veto makes the callback answer a code for one such event.
class Events {
public:
    Events() { current() = this; }
    ~Events() { current() = nullptr; }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    void observe(Structure* structure, const std::string& label = "S")
    {
        labels_[structure] = label;
        EXPECT_EQ(StructureSetCallbackData(structure, nullptr, nullptr, onStructure), RC_SUCCESS);
    }
    void observe(StructureElement* element, const std::string& label = "E")
    {
        labels_[element] = label;
        EXPECT_EQ(StructureElementSetCallbackData(element, nullptr, nullptr, onElement), RC_SUCCESS);
    }
    // The callback stays with the grammar until the grammar goes; it does nothing once the recorder is gone.
    void observe(Grammar* grammar, const std::string& label = "G")
    {
        labels_[grammar] = label;
        EXPECT_EQ(GrammarAddChangeCallback(grammar, onGrammar, grammar), RC_SUCCESS);
    }

    // Names another source (a grammar callback's context) in the events.
    void name(const void* source, const std::string& label) { labels_[source] = label; }

    void veto(const std::string& event, RC rc) { vetoes_[event] = rc; }

    // The events since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> events;
        events.swap(events_);
        return events;
    }

    // The grammar callback; its context names the source.
    static RC onGrammar(Grammar*, const GRAMMAR_CHANGE_DATA* change, void* context)
    {
        Events* events = current();
        if (events == nullptr)
            return RC_SUCCESS;
        EXPECT_EQ(change->data, 0u);
        return events->record(context, "G?",
                              (change->before ? "+" : "-") + std::to_string(change->change) + "/" +
                                  std::to_string(change->scope));
    }

private:
    static Events*& current()
    {
        static Events* events = nullptr;
        return events;
    }

    RC record(const void* source, const std::string& fallback, const std::string& event)
    {
        const auto label = labels_.find(source);
        const std::string line = (label != labels_.end() ? label->second : fallback) + event;
        events_.push_back(line);
        const auto veto = vetoes_.find(line);
        return veto != vetoes_.end() ? veto->second : RC_SUCCESS;
    }

    static RC onStructure(Structure* structure, bool before, STRUCTURE_CHANGE change)
    {
        Events* events = current();
        return events == nullptr
                   ? RC_SUCCESS
                   : events->record(structure, "S?", (before ? "+" : "-") + std::to_string(change));
    }
    static RC onElement(StructureElement* element, bool before, uint32_t change)
    {
        Events* events = current();
        return events == nullptr
                   ? RC_SUCCESS
                   : events->record(element, "E?", (before ? "+" : "-") + std::to_string(change));
    }
    std::map<const void*, std::string> labels_;
    std::map<std::string, RC> vetoes_;
    std::vector<std::string> events_;
};

// Watches the memory of chosen records: the four bytes a record starts with while it lives, and the tag it
// bore when MemFree took it. A watched block is forgotten once freed, so a later block at the same address
// is not mistaken for it (freeing it twice is for the address sanitizer to report).
class FreeWatch {
public:
    FreeWatch()
    {
        current() = this;
        MemSetFreeHook(onFree);
    }
    ~FreeWatch()
    {
        MemSetFreeHook(nullptr);
        current() = nullptr;
    }
    FreeWatch(const FreeWatch&) = delete;
    FreeWatch& operator=(const FreeWatch&) = delete;

    void watch(const void* record)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        watched_.insert(record);
        freed_.erase(record);
    }
    bool freed(const void* record) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return freed_.count(record) != 0;
    }
    // The tag the record bore when it was freed, "" while it lives.
    std::string tagAtFree(const void* record) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = freed_.find(record);
        return it != freed_.end() ? it->second : "";
    }

    // The four characters a live record starts with.
    static std::string tagOf(const void* record)
    {
        char tag[5] = {};
        memcpy(tag, record, 4);
        return tag;
    }

private:
    static FreeWatch*& current()
    {
        static FreeWatch* watch = nullptr;
        return watch;
    }
    static void onFree(void* pointer)
    {
        FreeWatch* self = current();
        if (self == nullptr)
            return;
        std::lock_guard<std::mutex> hold(self->mutex_);
        if (self->watched_.erase(pointer) != 0)
            self->freed_[pointer] = tagOf(pointer);
    }

    mutable std::mutex mutex_;
    std::set<const void*> watched_;
    std::map<const void*, std::string> freed_;
};

} // namespace grammar_test

#endif
