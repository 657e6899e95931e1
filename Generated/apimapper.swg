// Classes StructureMapper, Results and Result: mappings run by scripts and the results they read and build.
%{
// The result whose name equals the text byte for byte, the latest added first; NULL when none. Python raises
// a failing walk or name query. A name that does not convert ends the walk with none.
static Result* findResultByName(Results* results, const char* name)
{
    if (name == nullptr)
        return nullptr;
    Result* result = nullptr;
    bool found = false;
    if (apiReport(ResultsQueryPrev(results, nullptr, &result, &found), "ResultsQueryPrev") != RC_SUCCESS)
        return nullptr;
    while (found && result != nullptr) {
        TarnString* own = nullptr;
        if (apiReport(ResultQueryName(result, &own), "ResultQueryName") != RC_SUCCESS)
            return nullptr;
        if (own != nullptr) {
            const char* text = nullptr;
            const RC rc = StringQueryUTF8String(own, &text);
            if (rc != RC_SUCCESS) {
                const char* why = nullptr;
                ErrorQueryText(rc, &why);
                TraceMessage(nullptr, kEngineSource, __LINE__, "Encountered error '%s' ('%d')", why,
                             static_cast<int>(rc));
                return nullptr;
            }
            if (strcmp(text, name) == 0)
                return result;
        }
        Result* previous = nullptr;
        if (apiReport(ResultsQueryPrev(results, result, &previous, &found), "ResultsQueryPrev") != RC_SUCCESS)
            return nullptr;
        result = previous;
    }
    return nullptr;
}

// A structure start added by a script. Lua adds it without a name for nil; Python raises the refused text
// and adds nothing.
static Result* addStructureStart(Results* results, Structure* structure, long long startPos, int iteration,
                                 const char* name, bool addSizeToEnclosing)
{
    Result* result = nullptr;
    int64_t startBits = 0;
    if (apiReport(apiBytesToBits(startPos, &startBits), "ResultsAddStructureStart") != RC_SUCCESS)
        return nullptr;
    ApiText text(name);
#ifdef SWIGPYTHON
    if (!text.ok())
        return nullptr;
#endif
    apiReport(ResultsAddStructureStart(results, nullptr, structure, startBits, iteration, text.get(),
                                       addSizeToEnclosing, &result),
              "ResultsAddStructureStart");
    return result;
}

// A structure mapping that stopped: Python hears it as a cancel of the operation, Lua only gets the length.
static void apiReportStop(RC rc, bool stopped, const char* operation)
{
#ifdef SWIGPYTHON
    if (rc == RC_SUCCESS && stopped)
        apiReport(RC_CANCELED, operation);
#else
    (void)rc;
    (void)stopped;
    (void)operation;
#endif
}
%}

#ifdef SWIGPYTHON
%{
Result* ResultsQueryResultByName(Results* results, const char* name)
{
    return findResultByName(results, name);
}
%}
#endif

typedef int RESULT_TYPE;
typedef int RESULTS_EXPORT_FORMAT;

// ---- StructureMapper ----

// An object of a mapper borrows it (the mapper owns the engines that hold `currentMapper`), and may be kept
// where it outlives it: every method of a mapper already destroyed gets no mapper, which the engine
// refuses, and its destructor does nothing.
%typemap(check) struct StructureMapper* self %{
    if (!StructureMapperIsLive($1))
        $1 = nullptr;
%}

// The container of a run belongs to the proxy; the mapper keeps its own reference while it is current.
%newobject StructureMapper::process;
%extend StructureMapper {
    StructureMapper(Grammar* pGrammar, ByteArray* pByteArray, LogSrc* pLogSrc)
    {
        StructureMapper* mapper = nullptr;
        apiReport(StructureMapperCreate(&mapper, 1, pGrammar, pByteArray, pLogSrc), "StructureMapperCreate");
        return mapper;
    }
    ~StructureMapper() { apiDrop($self, releaseRecord<StructureMapper, StructureMapperDestroy>); }
    unsigned long long mapStructure(Structure* pStructure)
    {
        int64_t length = 0;
        bool zero = false;
        bool stopped = false;
        bool zero2 = false;
        const RC rc = apiReport(StructureMapperProcessStructure($self, pStructure, &length, &zero, &stopped, &zero2),
                                "StructureMapperProcessStructure");
        apiReportStop(rc, stopped, "StructureMapperProcessStructure");
        return static_cast<uint64_t>(length);
    }
    unsigned long long mapStructureAtPosition(Structure* pStructure, unsigned long long llPos,
                                              unsigned long long llSize)
    {
        const uint64_t range[2] = {llPos, llSize};
        int64_t length = 0;
        bool zero = false;
        bool stopped = false;
        bool zero2 = false;
        const RC rc = apiReport(
            StructureMapperProcessStructureAtPosition($self, pStructure, range, &length, &zero, &stopped, &zero2),
            "StructureMapperProcessStructureAtPosition");
        apiReportStop(rc, stopped, "StructureMapperProcessStructureAtPosition");
        return static_cast<uint64_t>(length);
    }
    unsigned long long mapElementWithSize(Element* pElement, long long maxSize)
    {
        int64_t length = 0;
        bool notMatched = false;
        apiReport(StructureMapperProcessElementWithSize($self, pElement, maxSize, &length, &notMatched),
                  "StructureMapperProcessElementWithSize");
        return static_cast<uint64_t>(length);
    }
    unsigned long long mapElementWithSizeBits(Element* pElement, long long maxSizeBits)
    {
        int64_t length = 0;
        bool notMatched = false;
        apiReport(StructureMapperProcessElementWithSizeBits($self, pElement, maxSizeBits, &length, &notMatched),
                  "StructureMapperProcessElementWithSizeBits");
        return static_cast<uint64_t>(length);
    }
    void setDynamicEndianness(ENDIAN_TYPE eEndian)
    {
        apiReport(StructureMapperSetDynamicEndianness($self, eEndian), "StructureMapperSetDynamicEndianness");
    }
    ENDIAN_TYPE getDynamicEndianness()
    {
        ENDIAN_TYPE endianness = ENDIAN_UNDEFINED;
        apiReport(StructureMapperQueryDynamicEndianness($self, &endianness), "StructureMapperQueryDynamicEndianness");
        return endianness;
    }
    ByteArray* getCurrentByteArray()
    {
        ByteArray* array = nullptr;
        apiReport(StructureMapperQueryCurrentByteArray($self, &array), "StructureMapperQueryCurrentByteArray");
        return array;
    }
    ByteView* getCurrentByteView()
    {
        ByteView* view = nullptr;
        apiReport(StructureMapperQueryCurrentByteView($self, &view), "StructureMapperQueryCurrentByteView");
        return view;
    }
    Grammar* getCurrentGrammar()
    {
        Grammar* grammar = nullptr;
        apiReport(StructureMapperQueryCurrentGrammar($self, &grammar), "StructureMapperQueryCurrentGrammar");
        return grammar;
    }
    LogSrc* getCurrentLogSrc()
    {
        LogSrc* log = nullptr;
        apiReport(StructureMapperQueryCurrentLogSrc($self, &log), "StructureMapperQueryCurrentLogSrc");
        return log;
    }
    Results* getCurrentResults()
    {
        Results* results = nullptr;
        apiReport(StructureMapperQueryCurrentResults($self, &results), "StructureMapperQueryCurrentResults");
        return results;
    }
    Structure* getCurrentStructure()
    {
        Structure* structure = nullptr;
        apiReport(StructureMapperQueryCurrentStructure($self, &structure), "StructureMapperQueryCurrentStructure");
        return structure;
    }
    Element* getCurrentElement()
    {
        StructureElement* element = nullptr;
        apiReport(StructureMapperQueryCurrentStructureElement($self, &element),
                  "StructureMapperQueryCurrentStructureElement");
        return element;
    }
    Element* getCurrentStructureElement()
    {
        StructureElement* element = nullptr;
        apiReport(StructureMapperQueryCurrentStructureElement($self, &element),
                  "StructureMapperQueryCurrentStructureElement");
        return element;
    }
    unsigned long long getCurrentOffset()
    {
        int64_t offset = 0;
        apiReport(StructureMapperQueryCurrentOffset($self, &offset), "StructureMapperQueryCurrentOffset");
        return static_cast<uint64_t>(offset);
    }
    // Offsets from 2^63 on reach the engine as negative ones, which it refuses like any past the data.
    void setCurrentOffset(unsigned long long offset)
    {
        apiReport(StructureMapperSetCurrentOffset($self, static_cast<int64_t>(offset)),
                  "StructureMapperSetCurrentOffset");
    }
    unsigned long long getCurrentRemainingSize()
    {
        int64_t size = 0;
        apiReport(StructureMapperQueryCurrentRemainingSize($self, &size), "StructureMapperQueryCurrentRemainingSize");
        return static_cast<uint64_t>(size);
    }
    Results* process()
    {
        Results* results = nullptr;
        if (apiReport(ResultsCreate(&results), "ResultsCreate") != RC_SUCCESS)
            return nullptr;
        bool failed = false;
        bool zero = false;
        const RC rc =
            apiReport(StructureMapperProcessFile($self, results, &failed, &zero), "StructureMapperProcessFile");
#ifdef SWIGPYTHON
        // Raised instead of answered: no proxy comes to own the container.
        if (rc != RC_SUCCESS)
            RC_RELEASE(ResultsDestroy, results);
#else
        (void)rc;
#endif
        return results;
    }
    void dump(const char* pszOutputFile)
    {
        GioStream* stream = apiOpenFile(pszOutputFile, kApiWriteFile);
        if (stream != nullptr)
            apiCloseFile(stream, apiReport(StructureMapperDumpFile($self, stream), "StructureMapperDumpFile"));
    }
}

// ---- Results ----

%extend Results {
    Results()
    {
        Results* results = nullptr;
        apiReport(ResultsCreate(&results), "ResultsCreate");
        return results;
    }
    Result* addStructureStart(Structure* structure, long long startPos, int iteration, char* name,
                              bool addSizeToEnclosing)
    {
        return addStructureStart($self, structure, startPos, iteration, name, addSizeToEnclosing);
    }
    Result* addStructureStartAtPosition(Structure* structure, long long startPos, int iteration, char* name)
    {
        return addStructureStart($self, structure, startPos, iteration, name, false);
    }
    Result* addStructureEnd(long long endPos)
    {
        Result* result = nullptr;
        int64_t endBits = 0;
        if (apiReport(apiBytesToBits(endPos, &endBits), "ResultsAddStructureEnd") == RC_SUCCESS)
            apiReport(ResultsAddStructureEnd($self, nullptr, endBits, &result), "ResultsAddStructureEnd");
        return result;
    }
    Result* addElement(Element* element, long long length, int iteration, Value* value)
    {
        Result* result = nullptr;
        int64_t lengthBits = 0;
        if (apiReport(apiBytesToBits(length, &lengthBits), "ResultsAddStructureElement") == RC_SUCCESS)
            apiReport(ResultsAddStructureElement($self, nullptr, element, lengthBits, iteration, value, &result),
                      "ResultsAddStructureElement");
        return result;
    }
    Result* addElementBits(Element* element, long long length, int iteration, Value* value)
    {
        Result* result = nullptr;
        apiReport(ResultsAddStructureElement($self, nullptr, element, length, iteration, value, &result),
                  "ResultsAddStructureElement");
        return result;
    }
    // A result of another container, or a detached one, is refused by the engine (11).
    void cut(Result* result) { apiReport(ResultsCut($self, result), "ResultsCut"); }
    Result* getLastResult()
    {
        Result* result = nullptr;
        bool found = false;
        apiReport(ResultsQueryPrev($self, nullptr, &result, &found), "ResultsQueryPrev");
        return found ? result : nullptr;
    }
    Result* getPrevResult(Result* result)
    {
        Result* previous = nullptr;
        bool found = false;
        apiReport(ResultsQueryPrev($self, result, &previous, &found), "ResultsQueryPrev");
        return found ? previous : nullptr;
    }
    Result* getResultByName(const char* name)
    {
#ifdef SWIGPYTHON
        return ResultsQueryResultByName($self, name);
#else
        return findResultByName($self, name);
#endif
    }
    Result* getRootResult()
    {
        Result* root = nullptr;
        apiReport(ResultsQueryRootResult($self, &root), "ResultsQueryRootResult");
        return root;
    }
    // Without a path the export gets no stream, which it refuses.
    void exportToFile(const char* pszFileName, RESULTS_EXPORT_FORMAT eExportFormat)
    {
        if (pszFileName == nullptr) {
            apiReport(ResultsExportToFile($self, nullptr, eExportFormat), "ResultsExportToFile");
            return;
        }
        GioStream* stream = apiOpenFile(pszFileName, kApiWriteFile);
        if (stream != nullptr)
            apiCloseFile(stream,
                         apiReport(ResultsExportToFile($self, stream, eExportFormat), "ResultsExportToFile"));
    }
#ifdef SWIGPYTHON
    %pythoncode %{
    def results(self):
        return ResultsIterator(self)
    %}
#endif
}

// ---- Result ----

// Python documents this method with its bare signature, without the return type autodoc would add.
%feature("autodoc", "getStringRepresentation(Result self)") Result::getStringRepresentation;
%extend Result {
    // A detached structure start of the container, owned by the proxy, which holds the container too (as
    // every result proxy does).
    Result(HPARSINGRESULTS hResults)
    {
        Result* result = nullptr;
        Results* container = reinterpret_cast<Results*>(hResults);
        Results* held = nullptr;
        if (apiReport(ResultCreate(&result, container, RESULT_STRUCTURE_START_TYPE, nullptr), "ResultCreate") !=
            RC_SUCCESS)
            return nullptr;
        if (apiReport(ResultsRetain(&held, container), "ResultsRetain") != RC_SUCCESS)
            RC_RELEASE(ResultDestroy, result);
        return result;
    }
    Value* getValue()
    {
        Value* value = nullptr;
        apiReport(ResultQueryValue($self, &value), "ResultQueryValue");
        return value;
    }
    Mask* getMask()
    {
        Mask* mask = nullptr;
        apiReport(ResultQueryMask($self, &mask), "ResultQueryMask");
        return mask;
    }
    ByteView* getByteView()
    {
        ByteView* view = nullptr;
        apiReport(ResultQueryByteView($self, &view), "ResultQueryByteView");
        return view;
    }
    int getLevel()
    {
        int32_t level = 0;
        apiReport(ResultQueryLevel($self, &level), "ResultQueryLevel");
        return level;
    }
    int getIteration()
    {
        int32_t iteration = 0;
        bool single = false;
        apiReport(ResultQueryIteration($self, &iteration, &single), "ResultQueryIteration");
        return iteration;
    }
    long long getStartBytePos()
    {
        int64_t start = 0;
        apiReport(ResultQueryStart($self, &start), "ResultQueryStart");
        return start;
    }
    long long getStartBitPos()
    {
        int64_t start = 0;
        apiReport(ResultQueryStartBits($self, &start), "ResultQueryStartBits");
        return start;
    }
    long long getByteLength()
    {
        int64_t length = 0;
        apiReport(ResultQueryLength($self, &length), "ResultQueryLength");
        return length;
    }
    long long getBitLength()
    {
        int64_t length = 0;
        apiReport(ResultQueryLengthBits($self, &length), "ResultQueryLengthBits");
        return length;
    }
    const char* getName() { return apiQueryText($self, ResultQueryName, "ResultQueryName"); }
    Structure* getStructure()
    {
        Structure* structure = nullptr;
        int32_t iteration = 0;
        apiReport(ResultQueryStructure($self, &structure, &iteration), "ResultQueryStructure");
        return structure;
    }
    Element* getElement()
    {
        StructureElement* element = nullptr;
        Value* value = nullptr;
        int32_t iteration = 0;
        apiReport(ResultQueryStructureElement($self, &element, &value, &iteration), "ResultQueryStructureElement");
        return element;
    }
    void update(Value* value) { apiReport(ResultUpdateFile($self, value), "ResultUpdateFile"); }
    RESULT_TYPE getType()
    {
        uint32_t type = 0;
        apiReport(ResultQueryType($self, &type), "ResultQueryType");
        return static_cast<RESULT_TYPE>(type);
    }
#ifdef SWIGPYTHON
    // The value as the XML export writes it: strings unquoted, no fixed-value name in front.
    PyObject* getStringRepresentation()
    {
        TarnString* text = nullptr;
        if (apiReport(StringCreate(&text, nullptr), "StringCreate") != RC_SUCCESS)
            return nullptr;
        TarnString* fixedName = nullptr;
        const char* utf8 = nullptr;
        PyObject* answer = nullptr;
        if (apiReport(ResultQueryStringRepresentation($self, text, false, &fixedName),
                      "ResultQueryStringRepresentation") == RC_SUCCESS &&
            apiReport(StringQueryUTF8String(text, &utf8), "StringQueryUTF8String") == RC_SUCCESS)
            answer = PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(strlen(utf8)), "surrogateescape");
        RC_RELEASE(StringDestroy, text);
        return answer;
    }
    %pythoncode %{
    def results(self):
        return ResultIterator(self)
    %}
#endif
#ifdef SWIGLUA
    const char* __str__() { return "Result"; }
#endif
}
