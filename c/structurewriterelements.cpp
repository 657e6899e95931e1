// The grammar writer: elements of each kind, each against its baseline (what reading would give it without
// the attributes it states), and which derived elements are left out.

#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/structurewriterimpl.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/xmlutil.h"

#include <string.h>

// Writes one element of a grammar as XML, stating mainly what differs from a baseline that stands
// for what reading would give without the attribute. GrammarWriterWriteElement first asks
// mayBeOmitted, then sends a structure element to GrammarWriterWriteStructure and other kinds to
// writeElementBody, which picks the baseline and writes the comment, the common attributes, the
// content of the kind and an attached script. mayBeOmitted runs that same writing path with
// w->probing set and looks at whether w->emitted grew, so a new step must go through the
// GrammarWriter output functions to be counted. The set w->referenced must be complete before the
// first call, because the decisions to leave elements out rest on it and are cached in the writer.
ENGINE_SOURCE("c/structurewriterelements");

// ---- Baselines ----

// What an element would be without the properties it states: its parent element, else an element of its
// kind with the defaults reading gives one that derives from nothing.
static RC baselineOf(GrammarWriter* w, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                     StructureElement** baseline)
{
    // There are three outcomes: a late baseline, the parent element itself, or the shared default
    // element of the kind. On success the baseline is an element the writer or the grammar keeps,
    // so callers neither change nor release it.
    StructureElement* parent = nullptr;
    RC_TRY(StructureElementQueryParent(element, &parent));
    Structure* structure = nullptr;
    if (parent != nullptr)
        RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
    // The enclosing structure is looked up only for an element with a parent, and it is consulted
    // only in that case. While a probe has againstParent set this branch is skipped, because an
    // element left out of the file is derived from its parent alone.
    if (parent != nullptr && !w->againstParent && w->linkedLate.count(structure) != 0) {
        // Made with the defaults, linked to the parent element afterwards.
        StructureElement*& late = w->lateBaselines[element];
        // The map gives a null pointer for a new key, so the baseline is made on the first request
        // and found again on later ones. The reference stays valid while the map grows, which lets
        // the create call store straight into the slot. Creating it before setting the parent
        // follows the order of reading: defaults first, link afterwards.
        if (late == nullptr) {
            RC_TRY(StructureElementCreate(&late, kind, nullptr, true));
            RC_TRY(StructureElementSetParent(late, parent, false));
        }
        *baseline = late;
        return RC_SUCCESS;
    }
    // This is the ordinary derived element. It is also the way taken during a probe for an element
    // of a structure that is linked late.
    if (parent != nullptr) {
        *baseline = parent;
        return RC_SUCCESS;
    }
    // The kind indexes w->defaults, so it must be below KIND_SLOTS, which is 10: kind 9 passes and
    // kind 10 is refused. The cast to unsigned turns a negative value into a large one, so the
    // single comparison covers both ends.
    if (static_cast<uint32_t>(kind) >= KIND_SLOTS)
        return RC_FAIL(RC_INVALID_PARAMETER);
    // One default element serves the parentless elements of a kind throughout the document. It is
    // made when first needed, and baselineDefault recognises it later by its address in this
    // table.
    if (w->defaults[kind] == nullptr)
        RC_TRY(StructureElementCreate(&w->defaults[kind], kind, nullptr, true));
    *baseline = w->defaults[kind];
    return RC_SUCCESS;
}

// The structure whose defaults an element without the property takes: the one enclosing the last element
// of its chain.
static RC chainStructure(StructureElement* element, Structure** structure)
{
    StructureElement* walk = element;
    // The count bounds the walk, so it ends even if the parent links never reach null. Running out
    // of links is not an error here: the structure enclosing the element reached by then is used.
    for (uint32_t links = 0; links <= STRUCTURE_MAX_DEPTH; ++links) {
        StructureElement* parent = nullptr;
        RC_TRY(StructureElementQueryParent(walk, &parent));
        if (parent == nullptr)
            break;
        walk = parent;
    }
    RC_TRY(StructureElementQueryEnclosingStructure(walk, structure));
    return RC_SUCCESS;
}

// A property an element takes from the structure its chain ends in when nobody in the chain sets it: the
// baseline's value where the baseline has a parent element, else that structure's default.
template <typename T, typename OfElement, typename OfStructure>
static RC baselineDefault(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                          OfElement ofElement, OfStructure ofStructure, T* value)
{
    // Only a baseline taken from w->defaults belongs to no structure of the grammar, so only then
    // is the structure's default asked for. A parent element or a late baseline answers through
    // its own query. The baseline must not be null, since unused slots of the table are null and
    // would match it.
    bool kindDefault = false;
    for (StructureElement* made : w->defaults)
        kindDefault = kindDefault || made == baseline;
    Structure* structure = nullptr;
    if (kindDefault)
        RC_TRY(chainStructure(element, &structure));
    // When the chain ends in an element without an enclosing structure there is no structure
    // default to ask, and the value of the baseline element serves instead.
    if (structure != nullptr)
        RC_TRY(ofStructure(structure, value));
    else
        RC_TRY(ofElement(baseline, value));
    return RC_SUCCESS;
}

static RC effectiveLength(StructureElement* element, const LENGTH_DATA** length)
{
    RC_TRY(StructureElementQueryEffectiveLengthData(element, length, true));
    return RC_SUCCESS;
}

// Writes the element's length where it differs from the baseline's.
static RC writeElementLength(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    const LENGTH_DATA* own = nullptr;
    const LENGTH_DATA* base = nullptr;
    RC_TRY(effectiveLength(element, &own));
    RC_TRY(effectiveLength(baseline, &base));
    // Both lengths are the effective ones, so a length that merely arrives through the parent
    // compares equal and is not written.
    if (!GrammarWriterSameLength(own, base))
        RC_TRY(GrammarWriterWriteLength(w, own, false));
    return RC_SUCCESS;
}

// A repeat bound of an element, written where it differs from the baseline's.
static RC writeRepeat(GrammarWriter* w, const char* name,
                      RC (*query)(StructureElement*, int64_t*, TarnString**, Expression**),
                      StructureElement* element, StructureElement* baseline)
{
    int64_t value = 1;
    int64_t baseValue = 1;
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    // The expression is not asked for, because the bound is compared and written by its number and
    // text. Both sides are handed on, and GrammarWriterWriteRepeat decides whether they differ.
    RC_TRY(query(element, &value, &text, nullptr));
    RC_TRY(query(baseline, &baseValue, &baseText, nullptr));
    RC_TRY(GrammarWriterWriteRepeat(w, name, value, text, baseValue, baseText));
    return RC_SUCCESS;
}

// Writes the attributes shared by the kinds that go through writeElementBody, in a fixed order so
// that the same grammar gives the same bytes. The name goes out without a comparison, since each
// written element carries one. The two flags own and base are reused from one property to the
// next, so each query pair has to stay directly before its comparison.
static RC writeCommonAttributes(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                                TarnString* name)
{
    RC_TRY(GrammarWriterWriteName(w, name));
    bool own = false;
    bool base = false;
    RC_TRY(StructureElementQueryMustMatch(element, &own));
    RC_TRY(StructureElementQueryMustMatch(baseline, &base));
    if (own != base)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "mustmatch", own));
    uint32_t id = 0;
    RC_TRY(StructureElementQueryId(element, &id));
    // The id is left to GrammarWriterWritesId, not to a baseline, because an id belongs to one
    // element and is not inherited.
    if (GrammarWriterWritesId(w, element, id))
        RC_TRY(GrammarWriterWriteId(w, id));
    RC_TRY(StructureElementQueryUnused(element, &own));
    RC_TRY(StructureElementQueryUnused(baseline, &base));
    if (own != base)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "unused", own));
    RC_TRY(StructureElementQueryDisabled(element, &own));
    RC_TRY(StructureElementQueryDisabled(baseline, &base));
    if (own && !base)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "disabled", true));
    const RGBCOLOR* color = nullptr;
    const RGBCOLOR* baseColor = nullptr;
    RC_TRY(StructureElementQueryStrokeColor(element, &color));
    RC_TRY(StructureElementQueryStrokeColor(baseline, &baseColor));
    // A colour needs a value on both sides to be compared. The comparison is by spelling in the
    // file, so two colours that would be written alike do not produce an attribute.
    if (color != nullptr && baseColor != nullptr && !GrammarWriterSameColor(*color, *baseColor))
        RC_TRY(GrammarWriterWriteColor(w, "strokecolor", *color));
    RC_TRY(StructureElementQueryFillColor(element, &color));
    RC_TRY(StructureElementQueryFillColor(baseline, &baseColor));
    if (color != nullptr && baseColor != nullptr && !GrammarWriterSameColor(*color, *baseColor))
        RC_TRY(GrammarWriterWriteColor(w, "fillcolor", *color));
    RC_TRY(writeRepeat(w, "repeatmin", StructureElementQueryRepeatMin, element, baseline));
    RC_TRY(writeRepeat(w, "repeatmax", StructureElementQueryRepeatMax, element, baseline));
    return RC_SUCCESS;
}

static RC writeValueExpression(GrammarWriter* w, Expression* own, Expression* base)
{
    // The same pointer on both sides means an inherited expression, or none on either side, and
    // there is nothing to state.
    if (own == base)
        return RC_SUCCESS;
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    if (own != nullptr)
        RC_TRY(ExpressionQueryText(own, &text));
    if (base != nullptr)
        RC_TRY(ExpressionQueryText(base, &baseText));
    // Equal texts alone do not settle it: an expression that exists but has an empty text must
    // still count as different from no expression. With a baseline of "a+1" and no expression of
    // its own, the element gets past this test and states an empty valueexpression.
    if (GrammarWriterSameText(text, baseText) && (own == nullptr) == (base == nullptr))
        return RC_SUCCESS;
    // An empty text clears an expression the element would otherwise inherit.
    if (text != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, "valueexpression", text));
    else
        RC_TRY(GrammarWriterWriteAttribute(w, "valueexpression", ""));
    return RC_SUCCESS;
}

// The attributes of a number depend on each other when read back, so the steps are ordered: type,
// length, signed, endianness and display come before the limits. The local flags record what has
// really been written, and later steps use them instead of the values of the element.
static RC writeNumber(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    bool limitFloat = false;
    bool limitSigned = false;
    // This has to come first: whether float or signed limits will be written decides if type and
    // signed must be repeated although they equal the baseline. A number that inherits the float
    // type and states a float minimum of its own gets type="float" again, because otherwise the
    // reader would not take the limit as a float.
    RC_TRY(GrammarWriterLimitTypes(element, baseline, &limitFloat, &limitSigned));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    NUMBER_TYPE baseType = NUMBER_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQueryType(element, &type));
    RC_TRY(StructureElementNumberQueryType(baseline, &baseType));
    // The reader types "minval" and "maxval" by the element's own "type" and "signed".
    const bool typeWritten = (type != baseType || (limitFloat && type == NUMBER_FLOAT)) &&
                             (type == NUMBER_INTEGER || type == NUMBER_FLOAT);
    if (typeWritten)
        RC_TRY(GrammarWriterWriteAttribute(w, "type", type == NUMBER_FLOAT ? "float" : "integer"));
    // Reading the float type widens a shorter length to 32 bits: the length then follows it, whatever it is.
    const LENGTH_DATA* length = nullptr;
    RC_TRY(effectiveLength(element, &length));
    // Once the float type is written the length is stated without a comparison. A 16-bit length
    // equal to that of the baseline would come back as 32 bits if it were left out.
    if (typeWritten && type == NUMBER_FLOAT)
        RC_TRY(GrammarWriterWriteLength(w, length, false));
    else
        RC_TRY(writeElementLength(w, element, baseline));
    SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
    SIGNED_TYPE baseSigned = SIGNED_TYPE_NOT_SET;
    RC_TRY(StructureElementNumberQuerySigned(element, &signedType));
    // For a number without a parent the comparison is with the default of the structure. A signed
    // number in a structure whose default is signed therefore states nothing, unless its limits
    // require it.
    RC_TRY(baselineDefault(w, element, baseline, StructureElementNumberQuerySigned,
                           StructureQueryDefaultSigned, &baseSigned));
    // An unset signedness has no spelling in the file, so it does not count as a difference to be
    // written.
    const bool signedDiffers = signedType != baseSigned && signedType != SIGNED_TYPE_NOT_SET;
    const bool signedWritten =
        signedDiffers || (limitSigned && signedType == SIGNED_TYPE_YES && type != NUMBER_FLOAT);
    if (signedWritten)
        RC_TRY(GrammarWriterWriteAttribute(w, "signed", signedType == SIGNED_TYPE_YES ? "yes" : "no"));
    // Tells GrammarWriterWriteLimits how the reader will take the limits, judged by the attributes
    // actually present. An integer that inherits signed="yes" and has signed limits to write
    // repeats the attribute through limitSigned, so this is true. With type="float" written it is
    // false, since the limits are then read as floats.
    const bool limitsReadSigned =
        signedWritten && signedType == SIGNED_TYPE_YES && !(typeWritten && type == NUMBER_FLOAT);
    ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
    ENDIAN_TYPE baseEndianness = ENDIAN_UNDEFINED;
    RC_TRY(StructureElementNumberQueryEndianess(element, &endianness));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementNumberQueryEndianess,
                           StructureQueryDefaultEndianness, &baseEndianness));
    if (endianness != baseEndianness)
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    NUMBER_DISPLAY_TYPE baseDisplay = NUMBER_DISPLAY_NOT_SET;
    RC_TRY(StructureElementNumberQueryDisplay(element, &display));
    RC_TRY(StructureElementNumberQueryDisplay(baseline, &baseDisplay));
    // A display type for which XmlDisplayName has no word is passed over without an error. The
    // value is still used below, because it governs how limits and fixed values are spelled.
    if (display != baseDisplay)
        if (const char* text = XmlDisplayName(display))
            RC_TRY(GrammarWriterWriteAttribute(w, "display", text));
    RC_TRY(GrammarWriterWriteLimits(w, element, baseline, display, limitsReadSigned));
    Expression* expression = nullptr;
    Expression* baseExpression = nullptr;
    RC_TRY(StructureElementNumberQueryValueExpression(element, &expression));
    RC_TRY(StructureElementNumberQueryValueExpression(baseline, &baseExpression));
    RC_TRY(writeValueExpression(w, expression, baseExpression));
    TarnString* description = nullptr;
    TarnString* baseDescription = nullptr;
    RC_TRY(StructureElementQueryDescription(element, &description));
    RC_TRY(StructureElementQueryDescription(baseline, &baseDescription));
    // The description is compared here and not handed in by writeKindContent. A null pointer tells
    // GrammarWriterWriteFixedValues that there is no description to write, while the fixed values
    // are handled either way.
    RC_TRY(GrammarWriterWriteFixedValues(
        w, element, GrammarWriterSameText(description, baseDescription) ? nullptr : description, display));
    RC_TRY(GrammarWriterWriteMasks(w, element));
    return RC_SUCCESS;
}

static RC writeAdditionalOffset(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    const LENGTH_DATA* own = nullptr;
    const LENGTH_DATA* base = nullptr;
    RC_TRY(StructureElementOffsetQueryAdditionalOffset(element, &own, true));
    RC_TRY(StructureElementOffsetQueryAdditionalOffset(baseline, &base, true));
    // An offset that is not set states nothing, even when the baseline has one.
    if (!own->isSet || GrammarWriterSameLength(own, base))
        return RC_SUCCESS;
    // The file counts the additional offset in bytes: one held in bits is written as its byte count.
    if (own->unit == LENGTH_BIT && (own->expressionText != nullptr || own->value % 8 != 0)) {
        TarnString* name = nullptr;
        RC_TRY(StructureElementQueryName(element, &name));
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Additional offset of element '%s' in bits can't be written",
                     GrammarWriterUtf8Of(name).c_str());
        return RC_FAIL(RC_INVALID_FORMAT);
    }
    // An expression is written as its text and a plain number as bytes. For example 24 held in
    // bits becomes "3", whereas 12 bits or an expression counted in bits has already failed above
    // with RC_INVALID_FORMAT, because neither can be turned into a whole byte count.
    if (own->expressionText != nullptr)
        RC_TRY(GrammarWriterWriteAttributeString(w, "additional", own->expressionText));
    else
        RC_TRY(GrammarWriterWriteAttributeInt64(w, "additional",
                                                own->unit == LENGTH_BIT ? own->value / 8 : own->value));
    return RC_SUCCESS;
}

// Structures and elements that an offset refers to are compared by pointer, so two different
// structures that happen to share a name count as different targets.
// GrammarWriterStructureReference then chooses between id and name, while references to elements
// go by id.
static RC writeOffset(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    RC_TRY(writeElementLength(w, element, baseline));
    ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
    ENDIAN_TYPE baseEndianness = ENDIAN_UNDEFINED;
    RC_TRY(StructureElementOffsetQueryEndianess(element, &endianness));
    // An offset without a parent takes the byte order of its structure, just as a number does, so
    // only a departure from that default is written.
    RC_TRY(baselineDefault(w, element, baseline, StructureElementOffsetQueryEndianess,
                           StructureQueryDefaultEndianness, &baseEndianness));
    if (endianness != baseEndianness)
        RC_TRY(GrammarWriterWriteEndian(w, endianness));
    Structure* referenced = nullptr;
    Structure* baseReferenced = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedStructure(element, &referenced));
    RC_TRY(StructureElementOffsetQueryReferencedStructure(baseline, &baseReferenced));
    if (referenced != nullptr && referenced != baseReferenced)
        RC_TRY(GrammarWriterStructureReference(w, "references", referenced));
    StructureElement* target = nullptr;
    StructureElement* baseTarget = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedSize(element, &target));
    RC_TRY(StructureElementOffsetQueryReferencedSize(baseline, &baseTarget));
    if (target != nullptr && target != baseTarget)
        RC_TRY(GrammarWriterElementReference(w, "referenced-size", target));
    // The two target variables are used again here, so the referenced-size attribute must be
    // written before this query overwrites them.
    RC_TRY(StructureElementOffsetQueryRelativeTo(element, &target));
    RC_TRY(StructureElementOffsetQueryRelativeTo(baseline, &baseTarget));
    if (target != nullptr && target != baseTarget)
        RC_TRY(GrammarWriterElementReference(w, "relative-to", target));
    RC_TRY(writeAdditionalOffset(w, element, baseline));
    Expression* expression = nullptr;
    Expression* baseExpression = nullptr;
    RC_TRY(StructureElementOffsetQueryValueExpression(element, &expression));
    RC_TRY(StructureElementOffsetQueryValueExpression(baseline, &baseExpression));
    RC_TRY(writeValueExpression(w, expression, baseExpression));
    bool follow = false;
    bool baseFollow = false;
    RC_TRY(StructureElementOffsetQueryFollowNullReference(element, &follow));
    RC_TRY(StructureElementOffsetQueryFollowNullReference(baseline, &baseFollow));
    if (follow != baseFollow)
        RC_TRY(GrammarWriterWriteAttributeBool(w, "follownullreference", follow));
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
    NUMBER_DISPLAY_TYPE baseDisplay = NUMBER_DISPLAY_NOT_SET;
    RC_TRY(StructureElementOffsetQueryDisplay(element, &display));
    RC_TRY(StructureElementOffsetQueryDisplay(baseline, &baseDisplay));
    if (display != baseDisplay)
        if (const char* text = XmlDisplayName(display))
            RC_TRY(GrammarWriterWriteAttribute(w, "display", text));
    return RC_SUCCESS;
}

static RC writeStringKind(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    STRING_LENGTH_TYPE baseType = STRING_LENGTH_NOT_SET;
    RC_TRY(StructureElementStringQueryType(element, &type));
    RC_TRY(StructureElementStringQueryType(baseline, &baseType));
    const LENGTH_DATA* length = nullptr;
    const LENGTH_DATA* baseLength = nullptr;
    RC_TRY(effectiveLength(element, &length));
    RC_TRY(effectiveLength(baseline, &baseLength));
    const uint8_t* delimiter = nullptr;
    const uint8_t* baseDelimiter = nullptr;
    uint32_t count = 0;
    uint32_t baseCount = 0;
    RC_TRY(StructureElementStringQueryDelimiter(element, &delimiter, &count));
    RC_TRY(StructureElementStringQueryDelimiter(baseline, &baseDelimiter, &baseCount));
    // The count is tested before memcmp because an empty delimiter may come with a null pointer,
    // which memcmp must not be given even for a size of zero.
    const bool sameDelimiter =
        count == baseCount && (count == 0 || memcmp(delimiter, baseDelimiter, count) == 0);
    // The length and the delimiter are read only with the type that uses them.
    if (type != baseType || !GrammarWriterSameLength(length, baseLength) || !sameDelimiter) {
        // A difference in just one of type, length or delimiter brings out the type together with
        // what it uses. Two delimiter-terminated strings with different delimiters therefore
        // repeat the type, although it is the same, since the delimiter would not be read without
        // it.
        if (type == STRING_LENGTH_DELIMITER_TERMINATED) {
            RC_TRY(GrammarWriterWriteAttribute(w, "type", "delimiter-terminated"));
            std::string hex;
            // Each byte becomes two digits, high half first, so the bytes 0x20 0x09 give "2009".
            // The leading zero is kept, which leaves the text at exactly twice the byte count.
            for (uint32_t i = 0; i < count; ++i) {
                hex.push_back(static_cast<char>(kHexDigits[delimiter[i] >> 4]));
                hex.push_back(static_cast<char>(kHexDigits[delimiter[i] & 0x0F]));
            }
            RC_TRY(GrammarWriterWriteAttribute(w, "delimiter", hex.c_str()));
        } else if (type == STRING_LENGTH_ZERO_TERMINATED) {
            RC_TRY(GrammarWriterWriteAttribute(w, "type", "zero-terminated"));
        } else if (type == STRING_LENGTH_NOT_SET) {
            // A word the reader knows no type by: the type stays unset, as it is here.
            RC_TRY(GrammarWriterWriteAttribute(w, "type", "none"));
        } else {
            RC_TRY(GrammarWriterWriteAttribute(w, "type",
                                               type == STRING_LENGTH_PASCAL ? "pascal" : "fixed-length"));
            // Passing true marks a string length, which counts bytes and is written without a
            // unit. This branch also takes any type not tested above, and spells it as
            // fixed-length unless it is pascal.
            RC_TRY(GrammarWriterWriteLength(w, length, true));
        }
    }
    StringEncoding encoding = nullptr;
    StringEncoding baseEncoding = nullptr;
    RC_TRY(StructureElementStringQueryEncoding(element, &encoding));
    RC_TRY(baselineDefault(w, element, baseline, StructureElementStringQueryEncoding,
                           StructureQueryDefaultEncoding, &baseEncoding));
    // Encodings are compared by their exact name, so a different spelling counts as a difference.
    // An element without an encoding states nothing.
    if (encoding != nullptr && (baseEncoding == nullptr || strcmp(encoding, baseEncoding) != 0))
        RC_TRY(GrammarWriterWriteAttribute(w, "encoding", encoding));
    RC_TRY(GrammarWriterWriteLimits(w, element, baseline, NUMBER_DISPLAY_NOT_SET, false));
    return RC_SUCCESS;
}

static RC writeGrammarRef(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    using Query = RC (*)(StructureElement*, TarnString**);
    // Each row pairs an attribute with the query that supplies it, and the loop treats them alike.
    // The order of the rows is the order of the attributes in the file, so moving one changes the
    // bytes written.
    static const struct {
        const char* name;
        Query query;
    } texts[] = {{"filename", StructureElementGrammarRefQueryFileName},
                 {"uti", StructureElementGrammarRefQueryUTI},
                 {"fileextension", StructureElementGrammarRefQueryFileExtension}};
    for (const auto& text : texts) {
        TarnString* own = nullptr;
        TarnString* base = nullptr;
        RC_TRY(text.query(element, &own));
        RC_TRY(text.query(baseline, &base));
        if (own != nullptr && !GrammarWriterSameText(own, base))
            RC_TRY(GrammarWriterWriteAttributeString(w, text.name, own));
    }
    return RC_SUCCESS;
}

// Gives null for kinds without a tag of their own. A structure element is among them, since
// writeElementOrStructure sends it to GrammarWriterWriteStructure before a tag is needed.
static const char* elementTag(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return "binary";
    case ELEMENT_CUSTOM:
        return "custom";
    case ELEMENT_GRAMMAR_REF:
        return "grammarref";
    case ELEMENT_NUMBER:
        return "number";
    case ELEMENT_OFFSET:
        return "offset";
    case ELEMENT_SCRIPT:
        return "scriptelement";
    case ELEMENT_STRING:
        return "string";
    case ELEMENT_STRUCTURE_REF:
        return "structref";
    default:
        return nullptr;
    }
}

// A custom element's script, by id, where it differs from the baseline's.
static RC writeCustomScript(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    Script* script = nullptr;
    Script* baseScript = nullptr;
    RC_TRY(StructureElementCustomQueryScript(element, &script));
    RC_TRY(StructureElementCustomQueryScript(baseline, &baseScript));
    uint32_t id = 0;
    if (script != nullptr && script != baseScript)
        RC_TRY(ScriptQueryId(script, &id));
    // The id stays 0 when the element has no script or shares that of the baseline, so this one
    // test covers both. A script whose id is itself 0 is not referred to either.
    if (id != 0)
        RC_TRY(GrammarWriterWriteIdReference(w, "script", id));
    return RC_SUCCESS;
}

// A script element's script, written whole where it differs from the baseline's.
static RC writeElementScript(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    Script* script = nullptr;
    Script* baseScript = nullptr;
    RC_TRY(StructureElementScriptQueryScript(element, &script));
    RC_TRY(StructureElementScriptQueryScript(baseline, &baseScript));
    // ScriptCompare decides here, not the pointer as in writeCustomScript, because the script is
    // written whole: a separate script that compares equal to the one of the baseline need not be
    // repeated.
    if (script != nullptr && ScriptCompare(script, baseScript) != 0)
        RC_TRY(GrammarWriterWriteScript(w, script));
    return RC_SUCCESS;
}

static RC writeStructRef(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    Structure* structure = nullptr;
    Structure* baseStructure = nullptr;
    RC_TRY(StructureElementStructRefQueryStructure(element, &structure));
    RC_TRY(StructureElementStructRefQueryStructure(baseline, &baseStructure));
    if (structure != nullptr && structure != baseStructure)
        RC_TRY(GrammarWriterStructureReference(w, "structure", structure));
    return RC_SUCCESS;
}

// What an element of the kind states beyond the common attributes, its description included.
static RC writeKindContent(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                           STRUCTURE_ELEMENT_TYPE kind, const TarnString* description)
{
    // Within a case the attributes come before the description and other nested content, because
    // XML attributes belong to the start tag. The description given is null when it is inherited.
    // Binary and string elements pass it to GrammarWriterWriteFixedValues, which writes it along
    // with the values.
    switch (kind) {
    case ELEMENT_BINARY:
        RC_TRY(writeElementLength(w, element, baseline));
        RC_TRY(GrammarWriterWriteLimits(w, element, baseline, NUMBER_DISPLAY_NOT_SET, false));
        RC_TRY(GrammarWriterWriteFixedValues(w, element, description, NUMBER_DISPLAY_NOT_SET));
        break;
    case ELEMENT_CUSTOM:
        RC_TRY(writeElementLength(w, element, baseline));
        RC_TRY(writeCustomScript(w, element, baseline));
        // Fixed values of a custom element have no form in the file.
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    case ELEMENT_GRAMMAR_REF:
        RC_TRY(writeGrammarRef(w, element, baseline));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    case ELEMENT_NUMBER:
        // The description is not passed on, since writeNumber works it out from the baseline
        // itself. Writing it here as well would put it into the file twice.
        RC_TRY(writeNumber(w, element, baseline));
        break;
    case ELEMENT_OFFSET:
        RC_TRY(writeOffset(w, element, baseline));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    case ELEMENT_SCRIPT:
        RC_TRY(GrammarWriterWriteDescription(w, description));
        RC_TRY(writeElementScript(w, element, baseline));
        break;
    case ELEMENT_STRING:
        RC_TRY(writeStringKind(w, element, baseline));
        RC_TRY(GrammarWriterWriteFixedValues(w, element, description, NUMBER_DISPLAY_NOT_SET));
        break;
    case ELEMENT_STRUCTURE_REF:
        RC_TRY(writeStructRef(w, element, baseline));
        RC_TRY(GrammarWriterWriteDescription(w, description));
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

// An attached script, where the reader attaches it back.
static RC writeAttachedScript(GrammarWriter* w, StructureElement* element, StructureElement* baseline,
                              STRUCTURE_ELEMENT_TYPE kind)
{
    // The kinds turned away are custom, grammar reference and script elements. The script that
    // makes up a script element is a different property and is written by writeElementScript.
    if (kind != ELEMENT_BINARY && kind != ELEMENT_NUMBER && kind != ELEMENT_OFFSET &&
        kind != ELEMENT_STRING && kind != ELEMENT_STRUCTURE_REF)
        return RC_SUCCESS;
    Script* script = nullptr;
    Script* baseScript = nullptr;
    RC_TRY(StructureElementQueryScript(element, &script));
    RC_TRY(StructureElementQueryScript(baseline, &baseScript));
    if (script != nullptr && script != baseScript)
        RC_TRY(GrammarWriterWriteScript(w, script));
    return RC_SUCCESS;
}

// The comment before the element where it differs from the baseline's.
static RC writeElementComment(GrammarWriter* w, StructureElement* element, StructureElement* baseline)
{
    TarnString* text = nullptr;
    TarnString* baseText = nullptr;
    RC_TRY(StructureElementQueryComment(element, &text));
    RC_TRY(StructureElementQueryComment(baseline, &baseText));
    if (!GrammarWriterSameText(text, baseText))
        RC_TRY(GrammarWriterWriteComment(w, text));
    return RC_SUCCESS;
}

// Borrowed: the element's description, NULL where it is the baseline's.
static RC ownDescription(StructureElement* element, StructureElement* baseline, TarnString** description)
{
    TarnString* baseText = nullptr;
    RC_TRY(StructureElementQueryDescription(element, description));
    RC_TRY(StructureElementQueryDescription(baseline, &baseText));
    // Null means nothing to write, whether the element has no description or has the same one as
    // the baseline.
    if (GrammarWriterSameText(*description, baseText))
        *description = nullptr;
    return RC_SUCCESS;
}

static RC writeElementBody(GrammarWriter* w, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    const char* tag = elementTag(kind);
    // A kind without a tag is traced and skipped with success, so one such element does not stop
    // the rest of the document.
    if (tag == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element type '%d' not yet implemented",
                     static_cast<int>(kind));
        return RC_SUCCESS;
    }
    TarnString* name = nullptr;
    RC_TRY(StructureElementQueryName(element, &name));
    if (name == nullptr)
        return RC_FAIL(RC_INVALID_PARAMETER);
    StructureElement* baseline = nullptr;
    RC_TRY(baselineOf(w, element, kind, &baseline));
    // The comment stands before the element in the file, so it has to go out before the start tag
    // is opened. The name and the baseline are fetched earlier still, so a failure there leaves no
    // half-written element.
    RC_TRY(writeElementComment(w, element, baseline));
    // This start function does not count as content. With the ordinary one each probe would see
    // something emitted and no derived element could be left out.
    RC_TRY(GrammarWriterStartOwnElement(w, tag));
    RC_TRY(writeCommonAttributes(w, element, baseline, name));
    TarnString* description = nullptr;
    RC_TRY(ownDescription(element, baseline, &description));
    RC_TRY(writeKindContent(w, element, baseline, kind, description));
    RC_TRY(writeAttachedScript(w, element, baseline, kind));
    RC_TRY(GrammarWriterEndElement(w));
    return RC_SUCCESS;
}

// The element as it is written; a structure element as its structure with all its elements.
static RC writeElementOrStructure(GrammarWriter* w, StructureElement* element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    if (kind != ELEMENT_STRUCTURE) {
        RC_TRY(writeElementBody(w, element, kind));
        return RC_SUCCESS;
    }
    Structure* structure = nullptr;
    RC_TRY(StructureElementStructureQueryStructure(element, &structure));
    // A structure element without a structure writes nothing and still succeeds.
    if (structure != nullptr)
        RC_TRY(GrammarWriterWriteStructure(w, structure));
    return RC_SUCCESS;
}

// Declared ahead because the functions call each other: a probe writes an element, a structure
// writes its elements through GrammarWriterWriteElement, and that asks again whether each may be
// left out.
static bool mayBeOmitted(GrammarWriter* w, StructureElement* element);

// Serves both real writing and probing. In a probe, an element inside a structure that has to be
// written raises w->emitted even if it would show only a name, so the structure around it is kept
// too.
RC GrammarWriterWriteElement(GrammarWriter* w, StructureElement* element)
{
    if (mayBeOmitted(w, element))
        return RC_SUCCESS;
    // An element that is written at all is content of the structure being probed.
    if (w->probing)
        w->emitted++;
    RC_TRY(writeElementOrStructure(w, element));
    return RC_SUCCESS;
}

// A derived element that nothing refers to and that states nothing of its own beyond its name, kind and
// id: reading the file back derives it again, so it is left out. A structure element's structure counts
// with all its elements.
static bool mayBeOmitted(GrammarWriter* w, StructureElement* element)
{
    StructureElement* parent = nullptr;
    int32_t referrers = 0;
    // Any doubt keeps the element: a failed query counts like a missing parent. The reference test
    // uses GrammarWriterElementTarget because a structure element is recorded in w->referenced
    // under its structure, and a lookup by the element would miss it.
    if (StructureElementQueryParent(element, &parent) != RC_SUCCESS || parent == nullptr ||
        StructureElementQueryReferrerCount(element, &referrers) != RC_SUCCESS || referrers != 0 ||
        w->referenced.count(GrammarWriterElementTarget(element)) != 0)
        return false;
    // Without this cache an element deep in nested structures would be probed again for each
    // structure around it, and once more when it is really written.
    const auto known = w->omittable.find(element);
    if (known != w->omittable.end())
        return known->second;
    // Probes nest when a structure is probed with its elements. Only the outermost one may clear
    // w->probing, since clearing it earlier would send the rest of the probe to the file.
    const bool outer = !w->probing;
    const uint64_t before = w->emitted;
    w->probing = true;
    const bool againstParent = w->againstParent;
    // Makes baselineOf compare with the parent itself. The old value is put back afterwards, so an
    // element that is kept is then written against its late baseline where it has one.
    w->againstParent = true;
    const RC rc = writeElementOrStructure(w, element);
    // A failure counts as not omittable, so the error is not lost: the real write runs into it
    // again and returns it.
    const bool omit = rc == RC_SUCCESS && w->emitted == before;
    w->againstParent = againstParent;
    // An inner probe leaves w->emitted raised on purpose. If the outer probe starts at 0 and an
    // inner element states an attribute, the count is still above 0 when the outer one compares,
    // and the structure is kept. The outermost probe then sets the count back to where it began.
    if (outer) {
        w->probing = false;
        w->emitted = before;
    }
    w->omittable[element] = omit;
    return omit;
}
