// Private to the engine: not installed, not for host programs.
// What the grammar reader's files share: the reader context of one read, the attributes of the node being
// read, the id entries that resolve references, and the handlers the tag table calls.
//   c/structurereader.cpp            the document: input, nodes, the tag table, the entry points
//   c/structurereaderattributes.cpp  attribute values: texts, values, expressions, lengths, colours
//   c/structurereaderids.cpp         ids and names, references, and what is resolved after the document
//   c/structurereaderelements.cpp    elements of each kind
//   c/structurereaderstructures.cpp  structures and their parents
//   c/structurereadervalues.cpp      masks and fixed values
//   c/structurereadergrammar.cpp     the grammar, its scripts and descriptions
#ifndef PLENWOOD_STRUCTUREREADERIMPL_H
#define PLENWOOD_STRUCTUREREADERIMPL_H

#include "c/array.h"
#include "c/element.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mask.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurereader.h"
#include "c/strutil.h"
#include "c/value.h"

#include <libxml/xmlreader.h>

#include <map>
#include <stdint.h>
#include <string.h>

typedef struct _StringFactory StringFactory;

// Codes of the elements the reader knows; the tag stack holds them.
enum ReaderTag : uint32_t {
    TAG_NONE = 0,
    TAG_UFWB = 1,
    TAG_STRUCTURES = 2,
    TAG_STRUCTURE = 3,
    TAG_STRUCTREF = 4,
    TAG_GRAMMAR = 5,
    TAG_GRAMMARREF = 6,
    TAG_NUMBER = 8,
    TAG_BINARY = 9,
    TAG_CUSTOM = 10,
    TAG_OFFSET = 11,
    TAG_SCRIPTELEMENT = 12,
    TAG_SCRIPTS = 13,
    TAG_STRING = 14,
    TAG_FIXEDVALUE = 15,
    TAG_FIXEDVALUES = 16,
    TAG_MASK = 17,
    TAG_SCRIPT = 19,
    TAG_DESCRIPTION = 20,
};

// What an id or a top-level name stands for while a document is read: a structure, or an element (a
// placeholder number until its definition is read).
struct ReaderIdEntry {
    char label[256];
    int32_t id;
    bool defined;
    Structure* structure;      // a handle
    StructureElement* element; // a handle
    TarnString* name;          // key of the name collection
    // A structure made for a reference by name that its definition found by id: the entry that holds the
    // definition, to which what referred to this one is moved.
    ReaderIdEntry* alias;
};

struct ReaderOpenTag {
    uint32_t code;
    int depth;
};

// Where a reference to a structure not yet defined was stored, held until the read ends.
enum ReaderUseKind : uint8_t {
    USE_START,
    USE_OFFSET,
    USE_STRUCTREF,
    USE_BUILDING_BLOCK,
};

struct ReaderStructureUse {
    ReaderIdEntry* entry;
    ReaderUseKind kind;
    StructureElement* element; // a handle
    Structure* structure;      // a handle
};

struct ReaderDeferredParent {
    Structure* structure;
    ReaderIdEntry* parent;
};

// One attribute of the node being read; the value belongs to the node, or to `owned` when libxml2 had to
// assemble it.
struct ReaderAttribute {
    const char* name;
    const char* value;
    xmlChar* owned;
};

enum { MAX_ATTRIBUTES = 64 };

struct ReaderAttributes {
    ReaderAttribute items[MAX_ATTRIBUTES];
    int count = 0;
    ReaderAttributes() = default;
    ReaderAttributes(const ReaderAttributes&) = delete;
    ReaderAttributes& operator=(const ReaderAttributes&) = delete;
    ~ReaderAttributes()
    {
        for (int i = 0; i < count; i++)
            xmlFree(items[i].owned);
    }
    const char* get(const char* name) const
    {
        for (int i = 0; i < count; i++)
            if (strcmp(items[i].name, name) == 0)
                return items[i].value;
        return nullptr;
    }
};

// Orders the names of the top-level structures.
struct ReaderNameLess {
    bool operator()(const TarnString* a, const TarnString* b) const { return StringCompareExact(a, b) < 0; }
};

// The context of one read.
struct GrammarReader {
    Grammar* grammar = nullptr;
    LogSrc* log = nullptr;
    xmlTextReaderPtr xml = nullptr;
    char version[GRAMMAR_VERSION_SIZE] = {};
    char encoding[GRAMMAR_VERSION_SIZE] = {};
    int32_t nameless = 0;
    GrowArray<Structure*> structures;
    GrowArray<ReaderOpenTag> tags;
    GrowArray<ReaderDeferredParent> deferred;
    GrowArray<ReaderStructureUse> uses;
    StructureElement* element = nullptr; // a handle while it is being read
    Value* value = nullptr;
    Mask* mask = nullptr;
    TarnString* description = nullptr;
    bool descriptionOpen = false;
    TarnString* comment = nullptr;
    StringFactory* factory = nullptr;
    GrowArray<ReaderIdEntry*> entries;
    // Balanced trees, not sorted arrays: a document may define a great many structures.
    std::map<int32_t, ReaderIdEntry*> byId;
    std::map<const TarnString*, ReaderIdEntry*, ReaderNameLess> byName; // keys are the entries' names
    // Structures and elements that took their id from the file, in reading order: their ids win.
    GrowArray<void*> fileIds;
};


// ---- Messages (c/structurereader.cpp) ----

// The line and column of the node being read, for messages.
LOG_POS GrammarReaderPosition(const GrammarReader* reader);

#define READER_LOG(reader, flags, severity, ...)                                                             \
    do {                                                                                                     \
        const LOG_POS position_ = GrammarReaderPosition(reader);                                             \
        LogSrcMessage((reader)->log, (flags), &position_, "SRD", 2000, (severity), __VA_ARGS__);             \
    } while (0)

// A string's UTF-8 text for a message; "" for none.
inline const char* GrammarReaderText(const TarnString* string)
{
    const char* text = string != nullptr ? StringGetUTF8String(string) : nullptr;
    return text != nullptr ? text : "";
}

inline uint32_t GrammarReaderTopTag(const GrammarReader* reader)
{
    return reader->tags.count == 0 ? TAG_NONE : reader->tags.data[reader->tags.count - 1].code;
}

inline Structure* GrammarReaderTopStructure(const GrammarReader* reader)
{
    return reader->structures.count == 0 ? nullptr : reader->structures.data[reader->structures.count - 1];
}

// ---- Attribute values (c/structurereaderattributes.cpp) ----

// A new string of the grammar's factory; the caller owns it.
RC GrammarReaderMakeString(GrammarReader* reader, const char* utf8, TarnString** string);
// The attributes of the element node being read.
RC GrammarReaderCollectAttributes(GrammarReader* reader, ReaderAttributes* attributes);
// Hands the named attribute's text, where the node has it, to `set` as a string of the grammar's factory;
// the setter takes a reference of its own. Returns the first failing code untraced: the caller traces it.
template <typename Set>
RC GrammarReaderSetTextAttribute(GrammarReader* reader, const ReaderAttributes& attributes, const char* name,
                                 Set set)
{
    const char* text = attributes.get(name);
    if (text == nullptr)
        return RC_SUCCESS;
    TarnString* made = nullptr;
    const RC rc = GrammarReaderMakeString(reader, text, &made);
    if (rc != RC_SUCCESS)
        return rc;
    StringHolder holder(made);
    return set(made);
}
// A new value of the type from an attribute text; RC_NOT_IMPLEMENTED for a kind without value type.
RC GrammarReaderMakeValue(GrammarReader* reader, VALUE_TYPE type, const char* text, Value** made);
// The outcome of setting an expression attribute of the element or, without one, of the structure: a bad
// expression is logged and the attribute stays unset; any other failure is returned.
RC GrammarReaderExpressionSet(GrammarReader* reader, RC rc, StructureElement* element, Structure* structure,
                              const char* attribute, const char* text);
// A length text: "remaining" (and "actual" where not allowed) as -1, "actual" as -2, else an expression.
RC GrammarReaderParseLength(GrammarReader* reader, const char* text, const char* unitText, bool actualAllowed,
                            int64_t* value, StringHolder* expression, LENGTH_UNIT* unit);
// "length" and "lengthunit" of the element or, without one, of the structure.
RC GrammarReaderReadLength(GrammarReader* reader, const ReaderAttributes& attributes,
                           StructureElement* element, Structure* structure);
// An expression text held as a new string.
RC GrammarReaderReadExpression(GrammarReader* reader, const char* text, StringHolder* expression);
// "strokecolor" and "fillcolor" of the element or, without one, of the structure.
RC GrammarReaderReadColors(const ReaderAttributes& attributes, StructureElement* element,
                           Structure* structure);
// The XML comment read last becomes the element's or, without one, the structure's comment.
RC GrammarReaderTakeComment(GrammarReader* reader, StructureElement* element, Structure* structure);

// ---- Ids, names and references (c/structurereaderids.cpp) ----

// Releases an entry and what it holds.
RC GrammarReaderReleaseEntry(ReaderIdEntry* entry);
// An id of the file; 0 (none) for one below 1.
int32_t GrammarReaderFileId(const char* text);
// "id:" and a decimal id, else 0.
int32_t GrammarReaderReferenceId(const char* text);
// The entry of the structure a reference text names, made forward-declared when it is not known yet. NULL
// when the id belongs to an element (logged). The entry is the reader's.
RC GrammarReaderReferenceStructure(GrammarReader* reader, const char* text, const char* label,
                                   ReaderIdEntry** found);
// Notes where a structure still forward-declared was referred to.
RC GrammarReaderNoteUse(GrammarReader* reader, ReaderIdEntry* entry, ReaderUseKind kind,
                        StructureElement* element, Structure* structure);
// Borrowed: the element an "id:" reference names, a placeholder made when it is not known yet. A structure
// stands for its own element when `structures` is set; otherwise NULL (logged).
RC GrammarReaderReferenceElement(GrammarReader* reader, const char* text, const char* label, bool structures,
                                 bool earlier, StructureElement** element);
// A new reference to the element of a definition: the placeholder an earlier reference made becomes it.
RC GrammarReaderDefineElement(GrammarReader* reader, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                              int32_t id, StructureElement** made);
// The reader's entry of a structure definition, found or made.
RC GrammarReaderDefineStructure(GrammarReader* reader, const TarnString* name, int32_t id, bool topLevel,
                                ReaderIdEntry** defined);
// After the document: moves references to aliased structures, adds what was referred to but never
// defined, links late parents and makes the ids unique.
RC GrammarReaderFinish(GrammarReader* reader);

// ---- Handlers of the tag table ----

// c/structurereaderelements.cpp
RC GrammarReaderStartElement(GrammarReader* reader, STRUCTURE_ELEMENT_TYPE kind);
RC GrammarReaderEndElement(GrammarReader* reader);
RC GrammarReaderEndStructRef(GrammarReader* reader);
// c/structurereaderstructures.cpp
RC GrammarReaderStartStructure(GrammarReader* reader);
RC GrammarReaderEndStructure(GrammarReader* reader);
// Links the parents that were referred to before their definitions.
RC GrammarReaderApplyDeferredParents(GrammarReader* reader);
// c/structurereadervalues.cpp
RC GrammarReaderStartMask(GrammarReader* reader);
RC GrammarReaderEndMask(GrammarReader* reader);
RC GrammarReaderStartFixedValues(GrammarReader* reader);
RC GrammarReaderStartFixedValue(GrammarReader* reader);
RC GrammarReaderEndFixedValue(GrammarReader* reader);
// c/structurereadergrammar.cpp
RC GrammarReaderStartUfwb(GrammarReader* reader);
RC GrammarReaderStartGrammar(GrammarReader* reader);
RC GrammarReaderStartDescription(GrammarReader* reader);
RC GrammarReaderEndDescription(GrammarReader* reader);
RC GrammarReaderReadScript(GrammarReader* reader);

#endif
