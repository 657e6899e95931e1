/*
 * Picks the code that handles an element by its kind and turns bytes of the mapped data into
 * values. StructureElementMap is the entry for one element: offsets are read here, while the other
 * kinds it accepts go through the descriptor found in the kind table. Number reads try a small
 * window of bytes kept in the mapper first and fall back to the byte view when the window can't
 * serve them. Lengths and byte orders that depend on the mapping are resolved before the bytes are
 * read. Per-thread counters bound how deep structures nest and how much one operation may make or
 * compare.
 */
#include "c/elementkind.h"

#include "c/byteview.h"
#include "c/elementbinary.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"

#include <string.h>

#include <algorithm>

ENGINE_SOURCE("c/elementkind");

// The lookup compares each entry's kind field, so the order here carries no meaning. A new kind
// needs an entry and a matching ELEMENT_KIND_COUNT.
const ElementKindDescriptor* const ElementKindTable[ELEMENT_KIND_COUNT] = {
    &ElementKindBinary, &ElementKindCustom, &ElementKindGrammarRef, &ElementKindNumber,    &ElementKindOffset,
    &ElementKindScript, &ElementKindString, &ElementKindStructure,  &ElementKindStructRef,
};

RC ElementKindLookup(uint32_t kind, const ElementKindDescriptor** descriptor)
{
    RC_REQUIRE(descriptor != nullptr);
    for (const ElementKindDescriptor* entry : ElementKindTable) {
        if (entry != nullptr && entry->kind == kind) {
            *descriptor = entry;
            return RC_SUCCESS;
        }
    }
    // An unknown kind is traced and fails with RC_NOT_FOUND; the caller's descriptor pointer is
    // left unchanged.
    TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid element type '%d'", static_cast<int>(kind));
    return RC_FAIL(RC_NOT_FOUND);
}

RC StructureElementDefaultIsEditable(ElementKindData* data, LogSrc* log, bool* editable)
{
    (void)data;
    (void)log;
    RC_REQUIRE(editable != nullptr);
    *editable = true;
    return RC_SUCCESS;
}

const char* StructureElementMessageName(StructureElement* element)
{
    TarnString* name = nullptr;
    // A failed query, a missing name and a name without text all give the same fallback, so the
    // result is never null and can go straight into a message.
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || name == nullptr)
        return "unnamed";
    const char* text = StringGetUTF8String(name);
    return text != nullptr ? text : "unnamed";
}

RC StructureElementMapLength(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, int64_t* length,
                             LENGTH_UNIT* unit)
{
    // The stored value is the answer unless the length has an expression, whose result then
    // replaces it. The unit comes from the stored data in both cases and may be left out by
    // passing null.
    const LENGTH_DATA* data = nullptr;
    RC_TRY(StructureElementQueryEffectiveLengthData(element, &data, true));
    *length = data->value;
    if (unit != nullptr)
        *unit = data->unit;
    if (data->expression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(runtime, data->expression, length));
    return RC_SUCCESS;
}

RC StructureElementMapByteOrder(MAPPING_RUNTIME_DATA* runtime, ENDIAN_TYPE own, int64_t bits,
                                ENDIAN_TYPE* order)
{
    // A field of one byte or less has no byte order.
    *order = bits > 8 ? own : ENDIAN_BIG;
    // Only a dynamic order needs the mapper. A dynamic field of 16 bits takes the mapper's current
    // order, while one of 8 bits was already settled as big-endian above.
    if (*order == ENDIAN_DYNAMIC)
        RC_TRY(StructureMapperQueryEndianness(runtime, order));
    return RC_SUCCESS;
}

// The bytes of a whole-byte field from the mapper's window, refilled from the view when the field lies
// outside it; NULL when the field cannot be served so (then the view answers, with its own errors).
static const uint8_t* windowBytes(StructureMapper* mapper, ByteView* view, uint64_t byte, uint64_t count)
{
    // The change counter ties the window to one state of the byte array: once the bytes change,
    // the counters differ and the window is refilled.
    uint64_t counter = 0;
    if (mapper->byteArray == nullptr ||
        ByteArrayQueryChangeCounter(mapper->byteArray, &counter) != RC_SUCCESS)
        return nullptr;
    // The subtractions are ordered so that none can wrap. With a window of 16 bytes starting at
    // 100, a field of 4 bytes at 110 leaves 6 and is served from offset 10; at 114 only 2 are
    // left, so the window is refilled.
    if (counter == mapper->windowCounter && byte >= mapper->windowStart &&
        byte - mapper->windowStart <= mapper->windowLength &&
        count <= mapper->windowLength - (byte - mapper->windowStart))
        return mapper->window + (byte - mapper->windowStart);
    BYTEARRAYLENGTH length = 0;
    if (count > sizeof mapper->window || ByteArrayQueryLength(mapper->byteArray, &length) != RC_SUCCESS ||
        byte >= length || count > length - byte)
        return nullptr;
    // The new window starts at the requested byte and reaches as far ahead as the array allows, so
    // the fields that follow can often be served without another view access.
    const BYTEARRAYRANGE range = {byte, std::min<uint64_t>(sizeof mapper->window, length - byte)};
    const uint8_t* bytes = nullptr;
    // Emptied before the access, so a failure doesn't leave the old range marked as valid.
    mapper->windowLength = 0;
    if (ByteViewAccess(view, &range, &bytes) != RC_SUCCESS)
        return nullptr;
    memcpy(mapper->window, bytes, range.length);
    mapper->windowStart = byte;
    mapper->windowLength = range.length;
    mapper->windowCounter = counter;
    return mapper->window;
}

RC StructureElementMapReadNumber(MAPPING_RUNTIME_DATA* runtime, uint64_t position, int64_t bits, bool isFloat,
                                 ENDIAN_TYPE order, SIGNED_TYPE signedType, Value** value)
{
    RC_REQUIRE(runtime != nullptr && bits > 0);
    ByteView* view = runtime->byteView;
    const BYTEARRAYRANGE range = {position, static_cast<uint64_t>(bits)};
    const uint8_t* bytes = nullptr;
    // The window works in whole bytes, so both position and size must be multiples of 8 bits.
    // Position 24 with 16 bits asks for 2 bytes at byte 3; position 20 goes to the view, whose
    // range is counted in bits.
    if (position % 8 == 0 && bits % 8 == 0)
        bytes = windowBytes(runtime, view, position / 8, static_cast<uint64_t>(bits) / 8);
    if (bytes == nullptr)
        RC_TRY(ByteViewAccessBits(view, &range,
                                  order == ENDIAN_LITTLE ? BYTEVIEW_ALIGN_LEFT : BYTEVIEW_ALIGN_RIGHT, &bytes,
                                  nullptr));
    Value* created = nullptr;
    RC_TRY(ValueCreate(&created));
    // Holds the new value until it is complete, so a failed conversion destroys it and the
    // caller's pointer is not written.
    ScopedRef<Value, ValueDestroy> read(created);
    RC_TRY(ValueSetFromBytes(read.get(), bytes, static_cast<uint64_t>(bits), isFloat, order, signedType));
    RC_TRY(ValueSetBitSize(read.get(), static_cast<uint32_t>(bits)));
    *value = read.release();
    return RC_SUCCESS;
}

// `N` bytes as an integer, most significant first for big-endian; the compiler makes each a load.
template <unsigned N> static inline uint64_t loadWhole(const uint8_t* data, bool big)
{
    uint64_t bits = 0;
    if (big) {
        for (unsigned k = 0; k < N; k++)
            bits = (bits << 8) | data[k];
    } else {
        for (unsigned k = 0; k < N; k++)
            bits |= static_cast<uint64_t>(data[k]) << (8 * k);
    }
    return bits;
}

RC StructureMapperReadWholeNumber(StructureMapper* mapper, uint64_t byte, uint32_t count, ENDIAN_TYPE order,
                                  SIGNED_TYPE signedType, Value* into, bool* read, VALUE_TYPE* type,
                                  uint64_t* payload)
{
    *read = false;
    // Success with `read` still false means the window could not serve the field, and the caller
    // has to read it another way.
    const uint8_t* data = windowBytes(mapper, mapper->byteView, byte, count);
    if (data == nullptr)
        return RC_SUCCESS;
    // Any order other than big is read as little-endian, so a dynamic order has to be resolved
    // before the call.
    const bool big = order == ENDIAN_BIG;
    uint64_t bits = 0;
    switch (count) {
    case 1: bits = data[0]; break;
    case 2: bits = loadWhole<2>(data, big); break;
    case 3: bits = loadWhole<3>(data, big); break;
    case 4: bits = loadWhole<4>(data, big); break;
    case 5: bits = loadWhole<5>(data, big); break;
    case 6: bits = loadWhole<6>(data, big); break;
    case 7: bits = loadWhole<7>(data, big); break;
    case 8: bits = loadWhole<8>(data, big); break;
    default: return RC_FAIL(RC_INVALID_PARAMETER);
    }
    VALUE_TYPE kind = VALUE_NUMBER_UNSIGNED;
    if (signedType == SIGNED_TYPE_YES) {
        kind = VALUE_NUMBER_SIGNED;
        // The sign bit sits in the most significant byte, which comes first in big-endian and last
        // in little-endian data.
        const uint8_t top = big ? data[0] : data[count - 1];
        // Negative numbers get ones in all higher bits. One byte 0xFE becomes 0xFFFFFFFFFFFFFFFE,
        // which is -2. Eight bytes already fill the integer, and a shift by 64 would be undefined.
        if ((top & 0x80) != 0 && count < 8)
            bits |= ~UINT64_C(0) << (8 * count);
    }
    RC_TRY(ValueSetWholeNumber(into, kind, bits, count * 8));
    if (type != nullptr)
        *type = kind;
    if (payload != nullptr)
        *payload = bits;
    *read = true;
    return RC_SUCCESS;
}

RC StructureElementDestroyKindData(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    const ElementKindDescriptor* descriptor = nullptr;
    // The descriptor is looked up while the kind is still there, as the clearing below erases it
    // too. If the kind's own destroy fails, the data is not cleared.
    RC_TRY(ElementKindLookup(data->kind, &descriptor));
    if (descriptor->destroy != nullptr)
        RC_TRY(descriptor->destroy(data));
    memset(static_cast<void*>(data), 0, sizeof *data);
    return RC_SUCCESS;
}

// One count per thread, so nesting in one thread doesn't use up the limit of another and no lock
// is needed.
static thread_local uint32_t nestingDepth = 0;

StructureNesting::StructureNesting() : result_(RC_SUCCESS)
{
    // A chain of STRUCTURE_MAX_DEPTH links has one structure more than links.
    if (nestingDepth > STRUCTURE_MAX_DEPTH) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structures nested deeper than 1000 levels");
        result_ = RC_FAIL(RC_OUT_OF_RANGE);
        return;
    }
    nestingDepth++;
}

StructureNesting::~StructureNesting()
{
    // A refused constructor didn't raise the count, so only a successful one lowers it.
    if (result_ == RC_SUCCESS)
        nestingDepth--;
}

// Kept per thread and per kind of operation: how many budgets are open, and what they have used
// together.
static thread_local uint32_t openOperations[OPERATION_KINDS] = {};
static thread_local uint32_t spentOnOperation[OPERATION_KINDS] = {};

template <OperationKind kind> OperationBudget<kind>::OperationBudget()
{
    // Only the outermost budget resets the amount spent. One opened inside another finds the count
    // at 1 and goes on with the same total, so nested work can't start afresh.
    if (openOperations[kind]++ == 0)
        spentOnOperation[kind] = 0;
}

template <OperationKind kind> OperationBudget<kind>::~OperationBudget()
{
    openOperations[kind]--;
}

template <OperationKind kind> RC OperationBudget<kind>::charge()
{
    // Indexed by the kind, so the texts must stay in the order of OperationKind.
    static const char* const overspent[OPERATION_KINDS] = {
        "More than 65536 elements derived or copied at once",
        "More than 65536 structures compared at once",
    };
    // Tested before counting, so exactly STRUCTURE_MAX_MADE charges succeed and the next one
    // fails.
    if (spentOnOperation[kind] >= STRUCTURE_MAX_MADE) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", overspent[kind]);
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    spentOnOperation[kind]++;
    return RC_SUCCESS;
}

// The member bodies are defined in this source file, so each kind used elsewhere has to be
// instantiated here.
template class OperationBudget<OPERATION_MAKE_ELEMENTS>;
template class OperationBudget<OPERATION_COMPARE_STRUCTURES>;

// An offset field is an unsigned number of 1 to 8 bytes; an evaluated length is held to that as the
// setter holds a stored one: 1 to 8 bytes, or 1 to 64 bits.
static int64_t offsetFieldBits(int64_t length, LENGTH_UNIT unit)
{
    // The limit is applied in the field's own unit before converting to bits. A length of 12 bytes
    // becomes 8 and gives 64 bits, 0 bytes becomes 1 and gives 8, and 12 bits stays 12.
    const int64_t most = unit == LENGTH_BIT ? 64 : 8;
    const int64_t limited = length < 1 ? 1 : length > most ? most : length;
    return unit == LENGTH_BIT ? limited : limited * 8;
}

static RC mapOffset(StructureMapper* mapper, StructureElement* element, uint64_t position, int64_t remaining,
                    Value** value, int64_t* length, bool* exceeded)
{
    int64_t stored = 0;
    Expression* expression = nullptr;
    LENGTH_UNIT unit = LENGTH_BYTE;
    RC_TRY(StructureElementOffsetQueryLength(element, &stored, nullptr, &expression, &unit));
    if (expression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, expression, &stored));
    const int64_t bits = offsetFieldBits(stored, unit);
    // A field that doesn't fit is not an error: the warning is logged, `exceeded` is set, the
    // length the field would need is reported, and the value stays NULL.
    if (bits > remaining) {
        RC_TRY(StructureMapperLog(
            mapper, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(position), "OFF", 1, SEVERITY_WARNING,
            "Failed to read offset element '%s' of structure '%s' - has length '%ld' but only '%ld' bits "
            "are available",
            StructureElementMessageName(element), StructureMapperStructureNameOf(mapper, element), bits,
            remaining < 0 ? 0 : remaining));
        *length = bits;
        *exceeded = true;
        return RC_SUCCESS;
    }
    ENDIAN_TYPE own = ENDIAN_BIG;
    RC_TRY(StructureElementOffsetQueryEndianess(element, &own));
    ENDIAN_TYPE order = ENDIAN_BIG;
    RC_TRY(StructureElementMapByteOrder(mapper, own, bits, &order));
    RC_TRY(StructureElementMapReadNumber(mapper, position, bits, false, order, SIGNED_TYPE_NO, value));
    *length = bits;
    return RC_SUCCESS;
}

RC StructureElementMap(StructureMapper* mapper, StructureElement* element, uint64_t position,
                       int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    // The answers are cleared before the element and mapper are checked, so the early failures
    // below leave defined results.
    RC_REQUIRE(value != nullptr && length != nullptr && exceeded != nullptr);
    *value = nullptr;
    *length = 0;
    *exceeded = false;
    if (result != nullptr)
        *result = false;
    RC_REQUIRE(element != nullptr && mapper != nullptr);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    switch (kind) {
    case ELEMENT_BINARY:
    case ELEMENT_CUSTOM:
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_NUMBER:
    case ELEMENT_SCRIPT:
    case ELEMENT_STRING: {
        const ElementKindDescriptor* descriptor = nullptr;
        RC_TRY(ElementKindLookup(kind, &descriptor));
        // A kind whose descriptor has no map function succeeds with the cleared answers.
        if (descriptor->map != nullptr)
            RC_TRY(descriptor->map(mapper, element, position, remaining, value, length, exceeded, result));
        return RC_SUCCESS;
    }
    case ELEMENT_OFFSET:
        RC_TRY(mapOffset(mapper, element, position, remaining, value, length, exceeded));
        return RC_SUCCESS;
    // Kinds without a case above are traced, and the call returns success with a NULL value and
    // length 0.
    default:
        TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid element type '%d'", static_cast<int>(kind));
        return RC_SUCCESS;
    }
}
