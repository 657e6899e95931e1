// Classes Structure, Element and Mask: the grammar model as scripts read and change it.
%{
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstring.h"
#include "c/textformat.h"

#include <float.h>

// A structure count that scripts give as an int but the engine keeps unsigned: a negative one is refused
// (code 2) under the operation's name before it is called, as a wrapped huge count would be taken.
static bool apiCountFits(int count, const char* operation)
{
    if (count >= 0)
        return true;
    apiReport(RC_OUT_OF_RANGE, operation);
    return false;
}

// A Lua number as a colour channel: a float cannot hold every double, and the cast is undefined beyond
// its range.
static inline float apiNumberToFloat(double number)
{
    if (number > FLT_MAX)
        return FLT_MAX;
    if (number < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(number);
}

// An element's length as scripts read it: its expression text when it has one, else the value in decimal.
// The buffer lives until the wrapper has copied the text for the script.
static const char* elementLengthText(StructureElement* element)
{
    static thread_local char buffer[128];
    int64_t value = 0;
    TarnString* text = nullptr;
    LENGTH_UNIT unit = LENGTH_BYTE;
    if (apiReport(StructureElementQueryLengthData(element, &value, &text, &unit),
                  "StructureElementQueryLengthData") != RC_SUCCESS)
        return nullptr;
    if (text != nullptr)
        return apiTextOf(text);
    memset(buffer, 0, sizeof(buffer));
    TextFormat(buffer, sizeof(buffer), nullptr, "%lld", static_cast<long long>(value));
    return buffer;
}
%}

// Enumerations travel as plain integers; the engine's enumerations have a fixed underlying type, so any
// int a script gives is a value they can hold.
typedef int LENGTH_UNIT;
typedef int SIGNED_TYPE;
typedef int ORDER_TYPE;
typedef int STRUCTURE_ELEMENT_TYPE;
typedef int NUMBER_DISPLAY_TYPE;
typedef int NUMBER_TYPE;
typedef int STRING_LENGTH_TYPE;

#ifdef SWIGLUA
%typemap(in, checkfn="lua_isnumber") float
%{ $1 = apiNumberToFloat(lua_tonumber(L, $input)); %}
#endif

%extend Structure {
    Structure(Grammar* pGrammar)
    {
        Structure* made = nullptr;
        apiReport(StructureCreate(&made, pGrammar, kScriptReference), "StructureCreate");
        return made;
    }
    void addFloatingStructure(Structure* pStructure)
    {
        apiReport(StructureAddFloatingStructure($self, pStructure), "StructureAddFloatingStructure");
    }
    Grammar* getGrammar()
    {
        Grammar* grammar = nullptr;
        apiReport(StructureQueryGrammar($self, &grammar), "StructureQueryGrammar");
        return grammar;
    }
    void setAlignment(int iAlignment)
    {
        if (apiCountFits(iAlignment, "StructureSetAlignment"))
            apiReport(StructureSetAlignment($self, static_cast<uint64_t>(iAlignment)),
                      "StructureSetAlignment");
    }
    int getAlignment()
    {
        uint64_t alignment = 0;
        apiReport(StructureQueryAlignment($self, &alignment), "StructureQueryAlignment");
        return alignment > INT32_MAX ? INT32_MAX : static_cast<int>(alignment);
    }
    const char* getDescription() { return apiQueryText($self, StructureQueryDescription, "StructureQueryDescription"); }
    const char* getName() { return apiQueryText($self, StructureQueryName, "StructureQueryName"); }
    void setName(const char* p8zName) { apiSetText($self, StructureSetName, p8zName, "StructureSetName"); }
    bool getDisabled()
    {
        bool disabled = false;
        apiReport(StructureQueryDisabled($self, &disabled), "StructureQueryDisabled");
        return disabled;
    }
    void setDisabled(bool fbDisabled)
    {
        apiReport(StructureSetDisabled($self, fbDisabled), "StructureSetDisabled");
    }
    void setLength(const char* p8zLength, LENGTH_UNIT eLengthUnit)
    {
        ApiText length(p8zLength);
        if (length.ok())
            apiReport(StructureSetLength($self, 0, length.get(), eLengthUnit), "StructureSetLength");
    }
    void setRepeatMin(const char* p8zRepeatMin)
    {
        ApiText repeat(p8zRepeatMin);
        if (repeat.ok())
            apiReport(StructureSetRepeatMin($self, 0, repeat.get()), "StructureSetRepeatMin");
    }
    void setRepeatMax(const char* p8zRepeatMax)
    {
        ApiText repeat(p8zRepeatMax);
        if (repeat.ok())
            apiReport(StructureSetRepeatMax($self, 0, repeat.get()), "StructureSetRepeatMax");
    }
    int getElementCount()
    {
        int32_t count = 0;
        apiReport(StructureQueryElementCount($self, &count), "StructureQueryElementCount");
        return count;
    }
    Element* getElementByIndex(int index)
    {
        StructureElement* element = nullptr;
        apiReport(StructureQueryElementByIndex($self, index, &element), "StructureQueryElementByIndex");
        return element;
    }
    Element* getElementByName(const char* name)
    {
        ApiText text(name);
        StructureElement* element = nullptr;
        if (text.ok())
            apiReport(StructureQueryElementByName($self, text.get(), &element, nullptr),
                      "StructureQueryElementByName");
        return element;
    }
    void setBuildingBlock(Structure* pStructure)
    {
        apiReport(StructureSetBuildingBlock($self, pStructure), "StructureSetBuildingBlock");
    }
    void setDefaultEncoding(const char* pszDefaultEncoding)
    {
        apiReport(StructureSetDefaultEncoding($self, pszDefaultEncoding), "StructureSetDefaultEncoding");
    }
    const char* getDefaultEncoding()
    {
        StringEncoding encoding = nullptr;
        apiReport(StructureQueryDefaultEncoding($self, &encoding), "StructureQueryDefaultEncoding");
        return encoding;
    }
    void setDefaultEndianness(ENDIAN_TYPE eEndian)
    {
        apiReport(StructureSetDefaultEndianness($self, eEndian), "StructureSetDefaultEndianness");
    }
    void setDefaultSigned(SIGNED_TYPE eSigned)
    {
        apiReport(StructureSetDefaultSigned($self, eSigned), "StructureSetDefaultSigned");
    }
    // Declared in this order: the messages of a call matching neither list them so.
    void setDescription(const char* pszDescription)
    {
        apiSetText($self, StructureSetDescription, pszDescription, "StructureSetDescription");
    }
    void setDescription(TarnString* pString)
    {
        apiReport(StructureSetDescription($self, pString), "StructureSetDescription");
    }
    void setEnclosingStructure(Structure* pStructure)
    {
        apiReport(StructureSetEnclosingStructure($self, pStructure), "StructureSetEnclosingStructure");
    }
    void setFloating(bool fbFloating)
    {
        apiReport(StructureSetFloating($self, fbFloating), "StructureSetFloating");
    }
    void setLengthOffset(int iLengthOffset)
    {
        if (apiCountFits(iLengthOffset, "StructureSetLengthOffset"))
            apiReport(StructureSetLengthOffset($self, static_cast<uint32_t>(iLengthOffset)),
                      "StructureSetLengthOffset");
    }
    void setRepeatCountElement(Element* pElement)
    {
        apiReport(StructureSetRepeatCountElement($self, pElement), "StructureSetRepeatCountElement");
    }
    void setElementOrder(ORDER_TYPE eOrder)
    {
        apiReport(StructureSetOrder($self, eOrder), "StructureSetOrder");
    }
    void setParent(HSTRUCTURE hStructureParent, bool fbFillDerivedElements)
    {
        apiReport(StructureSetParent($self, hStructureParent, fbFillDerivedElements), "StructureSetParent");
    }
    int appendElement(Element* element)
    {
        int32_t index = 0;
        apiReport(StructureAppendElement($self, element, &index), "StructureAppendElement");
        return index;
    }
    void insertElementAtIndex(Element* element, int iIndex)
    {
        apiReport(StructureInsertElementAtIndex($self, element, iIndex), "StructureInsertElementAtIndex");
    }
    void deleteElementAtIndex(int iIndex)
    {
        apiReport(StructureDeleteElementAtIndex($self, iIndex), "StructureDeleteElementAtIndex");
    }
#ifdef SWIGPYTHON
    %pythoncode %{
    def elements(self):
        r"""elements(Structure self) -> ElementIterator"""
        return ElementIterator(self)
    %}
#endif
}

%extend Element {
    Element(STRUCTURE_ELEMENT_TYPE eType, const char* p8zName, bool fbSetDefaults)
    {
        StructureElement* made = nullptr;
        ApiText name(p8zName, true);
        if (name.ok())
            apiReport(StructureElementCreate(&made, eType, name.get(), fbSetDefaults),
                      "StructureElementCreate");
        return made;
    }
    // Python raises a missing name or comment as the text query's refusal; other text getters stay quiet.
    const char* getName() { return apiQueryText($self, StructureElementQueryName, "StructureElementQueryName", true); }
    void setName(const char* p8zName)
    {
        apiSetText($self, StructureElementSetName, p8zName, "StructureElementSetName");
    }
    const char* getComment()
    {
        return apiQueryText($self, StructureElementQueryComment, "StructureElementQueryComment", true);
    }
    const char* getDescription()
    {
        return apiQueryText($self, StructureElementQueryDescription, "StructureElementQueryDescription");
    }
    void setDescription(const char* p8zDescription)
    {
        apiSetText($self, StructureElementSetDescription, p8zDescription, "StructureElementSetDescription");
    }
    void addFixedValue(Value* value)
    {
        apiReport(StructureElementAddFixedValue($self, value), "StructureElementAddFixedValue");
    }
    Structure* getEnclosingStructure()
    {
        Structure* structure = nullptr;
        apiReport(StructureElementQueryEnclosingStructure($self, &structure),
                  "StructureElementQueryEnclosingStructure");
        return structure;
    }
    const char* getLength() { return elementLengthText($self); }
    LENGTH_UNIT getLengthUnit()
    {
        LENGTH_UNIT unit = LENGTH_BYTE;
        apiReport(StructureElementQueryLengthData($self, nullptr, nullptr, &unit),
                  "StructureElementQueryLengthData");
        return unit;
    }
    void setColorRgb(float red, float green, float blue)
    {
        const RGBCOLOR color = {red, green, blue};
        apiReport(StructureElementSetFillColor($self, &color), "StructureElementSetFillColor");
    }
    void setLength(const char* p8zLength, LENGTH_UNIT eLengthUnit)
    {
        ApiText length(p8zLength);
        if (length.ok())
            apiReport(StructureElementSetLength($self, 0, length.get(), eLengthUnit),
                      "StructureElementSetLength");
    }
    STRUCTURE_ELEMENT_TYPE getType()
    {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        apiReport(StructureElementQueryType($self, &kind), "StructureElementQueryType");
        return kind;
    }
    bool mustMatch()
    {
        bool must = false;
        apiReport(StructureElementQueryMustMatch($self, &must), "StructureElementQueryMustMatch");
        return must;
    }
    void setMustMatch(bool fbMustMatch)
    {
        apiReport(StructureElementSetMustMatch($self, fbMustMatch), "StructureElementSetMustMatch");
    }
    Value* getMinValue()
    {
        Value* value = nullptr;
        apiReport(StructureElementQueryMinValue($self, &value), "StructureElementQueryMinValue");
        return value;
    }
    Value* getMaxValue()
    {
        Value* value = nullptr;
        apiReport(StructureElementQueryMaxValue($self, &value), "StructureElementQueryMaxValue");
        return value;
    }
    Element* getParent()
    {
        StructureElement* parent = nullptr;
        apiReport(StructureElementQueryParent($self, &parent), "StructureElementQueryParent");
        return parent;
    }
    NUMBER_DISPLAY_TYPE getNumberDisplayType()
    {
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_NOT_SET;
        apiReport(StructureElementNumberQueryDisplay($self, &display), "StructureElementNumberQueryDisplay");
        return display;
    }
    void setNumberDisplayType(NUMBER_DISPLAY_TYPE numberDisplayType)
    {
        apiReport(StructureElementNumberSetDisplay($self, numberDisplayType),
                  "StructureElementNumberSetDisplay");
    }
    void setNumberType(NUMBER_TYPE eNumberType)
    {
        apiReport(StructureElementNumberSetType($self, eNumberType), "StructureElementNumberSetType");
    }
    NUMBER_TYPE getNumberType()
    {
        NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
        apiReport(StructureElementNumberQueryType($self, &type), "StructureElementNumberQueryType");
        return type;
    }
    void setEndianness(ENDIAN_TYPE eEndian)
    {
        apiReport(StructureElementNumberSetEndianess($self, eEndian), "StructureElementNumberSetEndianess");
    }
    ENDIAN_TYPE getEndianness()
    {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        apiReport(StructureElementNumberQueryEndianess($self, &endianness),
                  "StructureElementNumberQueryEndianess");
        return endianness;
    }
    void setSigned(bool signedElement)
    {
        apiReport(StructureElementNumberSetSigned($self, signedElement ? SIGNED_TYPE_YES : SIGNED_TYPE_NO),
                  "StructureElementNumberSetSigned");
    }
    bool isSigned()
    {
        SIGNED_TYPE signedType = SIGNED_TYPE_NOT_SET;
        apiReport(StructureElementNumberQuerySigned($self, &signedType), "StructureElementNumberQuerySigned");
        return signedType == SIGNED_TYPE_YES;
    }
    void setAdditionalOffset(const char* p8zAdditionalOffset)
    {
        ApiText offset(p8zAdditionalOffset);
        if (offset.ok())
            apiReport(StructureElementOffsetSetAdditionalOffset($self, 0, offset.get(), LENGTH_BYTE),
                      "StructureElementOffsetSetAdditionalOffset");
    }
    const char* getEncoding()
    {
        StringEncoding encoding = nullptr;
        apiReport(StructureElementStringQueryEncoding($self, &encoding),
                  "StructureElementStringQueryEncoding");
        return encoding;
    }
    void setEncoding(const char* pszEncoding)
    {
        apiReport(StructureElementStringSetEncoding($self, pszEncoding), "StructureElementStringSetEncoding");
    }
    unsigned int getBytesPerChar()
    {
        uint64_t bytes = 1;
        apiReport(StructureElementStringQueryBytesPerChar($self, &bytes),
                  "StructureElementStringQueryBytesPerChar");
        return bytes > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(bytes);
    }
    STRING_LENGTH_TYPE getLengthType()
    {
        STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
        apiReport(StructureElementStringQueryType($self, &type), "StructureElementStringQueryType");
        return type;
    }
    Structure* getStructure()
    {
        Structure* structure = nullptr;
        apiReport(StructureElementStructureQueryStructure($self, &structure),
                  "StructureElementStructureQueryStructure");
        return structure;
    }
}

// Python's Mask methods carry no doc strings, unlike those of the other classes.
%feature("noautodoc") Mask::Mask;
%feature("noautodoc") Mask::getName;
%feature("noautodoc") Mask::getDescription;
%feature("noautodoc") Mask::getValue;
%extend Mask {
    Mask()
    {
        Mask* made = nullptr;
        apiReport(MaskCreate(&made), "MaskCreate");
        return made;
    }
    const char* getName() { return apiQueryText($self, MaskQueryName, "MaskQueryName"); }
    const char* getDescription() { return apiQueryText($self, MaskQueryDescription, "MaskQueryDescription"); }
    unsigned long long getValue()
    {
        uint64_t value = 0;
        apiReport(MaskQueryValue($self, &value), "MaskQueryValue");
        return value;
    }
}
