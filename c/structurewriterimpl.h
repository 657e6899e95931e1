// Private to the engine: not installed, not for host programs.
// What the grammar writer's files share: the writer context of one document and the steps that write it.
//   c/structurewriter.cpp            the document and the grammar element, the entry points
//   c/structurewriteroutput.cpp      output (or counting it while probing), comparisons, value spelling
//   c/structurewriterrefs.cpp        references, and the walk that finds what references name
//   c/structurewritervalues.cpp      limits, fixed values and masks
//   c/structurewriterelements.cpp    elements of each kind against their baselines, and which are left out
//   c/structurewriterstructures.cpp  structures and their attributes
//
// What a structure or an element states is compared with what reading the file back would give it without
// the attribute (its parent's value, else the default), and written where the two differ: reading the file
// back then rebuilds the same values and the same inheritance, and writing that grammar again gives the
// same bytes.
#ifndef PLENWOOD_STRUCTUREWRITERIMPL_H
#define PLENWOOD_STRUCTUREWRITERIMPL_H

#include "c/array.h"
#include "c/element.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/lengthdata.h"
#include "c/structure.h"
#include "c/structurewriter.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/twxmlwriter.h"
#include "c/value.h"

#include <stdint.h>
#include <string>
#include <unordered_map>
#include <unordered_set>

typedef struct _Script Script;
typedef struct _Mask Mask;


// Kinds 1 to 9, for the table of default elements.
enum { KIND_SLOTS = 10 };

// Nesting a written grammar may have: the model refuses more.
enum { WRITER_MAX_DEPTH = STRUCTURE_MAX_DEPTH + 2 };

// The context of one document.
struct GrammarWriter {
    XmlWriter* xml = nullptr;
    Grammar* grammar = nullptr;
    bool byId = false;
    // While probing nothing is written: `emitted` counts what would be, beyond names and ids.
    bool probing = false;
    uint64_t emitted = 0;
    // While deciding whether a derived element may be left out: reading derives a left-out element from its
    // parent element alone, never from the defaults, also where the parent is linked late.
    bool againstParent = false;
    // Structures and elements that a reference names, and of those the ones a reference names by id.
    std::unordered_set<const void*> referenced;
    std::unordered_set<const void*> namedById;
    // Top-level structure names (UTF-8) and how many structures bear each.
    std::unordered_map<std::string, uint32_t> topLevelNames;
    // Elements as reading gives them without a parent element: the baseline of parentless elements.
    StructureElement* defaults[KIND_SLOTS] = {};
    // Derived elements already found to hold nothing of their own, or something.
    std::unordered_map<const StructureElement*, bool> omittable;
    // Structures in the order their definitions start in the document.
    std::unordered_map<const Structure*, uint32_t> order;
    GrowArray<Structure*> ordered;
    // Structures whose parent reading links only at the end of the file, after their elements were made
    // with their kind's defaults; and for their derived elements those defaults under the parent element.
    std::unordered_set<const Structure*> linkedLate;
    std::unordered_map<const StructureElement*, StructureElement*> lateBaselines;
    uint32_t depth = 0;

    GrammarWriter() = default;
    GrammarWriter(const GrammarWriter&) = delete;
    GrammarWriter& operator=(const GrammarWriter&) = delete;
    ~GrammarWriter(); // c/structurewriter.cpp
};

// ---- Output, or counting it while probing (c/structurewriteroutput.cpp) ----

RC GrammarWriterStartElement(GrammarWriter* w, const char* name);
// The start of an element whose name and id alone do not count as content.
RC GrammarWriterStartOwnElement(GrammarWriter* w, const char* name);
RC GrammarWriterEndElement(GrammarWriter* w);
RC GrammarWriterWriteAttribute(GrammarWriter* w, const char* name, const char* text);
RC GrammarWriterWriteAttributeString(GrammarWriter* w, const char* name, const TarnString* text);
RC GrammarWriterWriteAttributeBool(GrammarWriter* w, const char* name, bool value);
RC GrammarWriterWriteAttributeInt64(GrammarWriter* w, const char* name, int64_t value);
// Names and ids: what every written structure and element has, not content of its own.
RC GrammarWriterWriteName(GrammarWriter* w, const TarnString* name);
RC GrammarWriterWriteId(GrammarWriter* w, uint32_t id);
// "id:%u"; RC_INVALID_FORMAT for an id the format cannot read back.
RC GrammarWriterWriteIdReference(GrammarWriter* w, const char* name, uint32_t id);
RC GrammarWriterWriteComment(GrammarWriter* w, const TarnString* text);
RC GrammarWriterWriteDescription(GrammarWriter* w, const TarnString* description);
RC GrammarWriterWriteScript(GrammarWriter* w, Script* script);
RC GrammarWriterWriteColor(GrammarWriter* w, const char* name, const RGBCOLOR& color);
// A value as the reader reads it back for an element of the display; signedReading as for fixed values.
RC GrammarWriterWriteValueAttribute(GrammarWriter* w, const char* name, const Value* value,
                                    NUMBER_DISPLAY_TYPE display, bool signedReading);
// "length" (and "lengthunit"); a string's length counts bytes and has no unit.
RC GrammarWriterWriteLength(GrammarWriter* w, const LENGTH_DATA* length, bool stringLength);
RC GrammarWriterWriteEndian(GrammarWriter* w, ENDIAN_TYPE endianness);
// A repeat bound written where it differs from the baseline's: its text when it has one, else its number.
RC GrammarWriterWriteRepeat(GrammarWriter* w, const char* name, int64_t value, const TarnString* text,
                            int64_t baseValue, const TarnString* baseText);

bool GrammarWriterSameText(const TarnString* a, const TarnString* b);
bool GrammarWriterSameLength(const LENGTH_DATA* a, const LENGTH_DATA* b);
bool GrammarWriterSameValue(const Value* a, const Value* b);
// Whether the two colours are spelled the same in the file.
bool GrammarWriterSameColor(const RGBCOLOR& a, const RGBCOLOR& b);

// ---- References (c/structurewriterrefs.cpp) ----

// A string's UTF-8 bytes; empty for none.
std::string GrammarWriterUtf8Of(const TarnString* text);
// Finds what references name and the order of the structures; before anything is written.
RC GrammarWriterCollect(GrammarWriter* w);
// A reference to a structure, by id or by name as reading finds it back.
RC GrammarWriterStructureReference(GrammarWriter* w, const char* name, Structure* structure);
// A reference to an element, always by id.
RC GrammarWriterElementReference(GrammarWriter* w, const char* name, StructureElement* element);
// The record an element reference names: a structure element's structure, which reading resolves the same.
const void* GrammarWriterElementTarget(StructureElement* element);
bool GrammarWriterWritesId(GrammarWriter* w, const void* record, uint32_t id);

// ---- Limits, fixed values and masks (c/structurewritervalues.cpp) ----

// Minimum, maximum: written where they differ from the baseline's.
RC GrammarWriterWriteLimits(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                            NUMBER_DISPLAY_TYPE display, bool signedReading);
// Whether the limits written are floats, or signed.
RC GrammarWriterLimitTypes(StructureElement* element, StructureElement* baseline, bool* anyFloat,
                           bool* anySigned);
// The description (when given) and the element's own fixed values.
RC GrammarWriterWriteFixedValues(GrammarWriter* w, StructureElement* element, const TarnString* description,
                                 NUMBER_DISPLAY_TYPE display);
// The element's masks when they are its own, not its parent's.
RC GrammarWriterWriteMasks(GrammarWriter* w, StructureElement* element);

// ---- Elements (c/structurewriterelements.cpp) ----

RC GrammarWriterWriteElement(GrammarWriter* w, StructureElement* element);

// ---- Structures (c/structurewriterstructures.cpp) ----

RC GrammarWriterWriteStructure(GrammarWriter* w, Structure* structure);
// The parent a nested structure takes without "extends".
RC GrammarWriterImplicitParent(Structure* structure, Structure** parent);
// Whether the structure's parent is written as "extends".
RC GrammarWriterWritesExtends(Structure* structure, Structure* parent, bool* extends);

#endif
