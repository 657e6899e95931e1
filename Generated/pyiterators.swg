// Python iterators over results, child results, a grammar's structures and a structure's elements, and the
// proxy subclasses scripts test with isinstance. Each iterator holds a reference on what it walks (a
// result's iterator also on its container), so it never reads a record the script let go of.
%{
struct ResultsIterator {
    Results* hResults;
    int iCurrentIndex;
};
struct ResultIterator {
    Result* hRootResult;
    int iCurrentIndex;
    Results* container;
};
struct StructureIterator {
    Structure* hRootStructure;
    int iCurrentIndex;
    Grammar* grammar;
};
struct ElementIterator {
    Structure* hStructure;
    int iCurrentIndex;
};

static const char* const kIteratorReference = "Reference in Python iterator";

static void holdResults(ResultsIterator* it, Results* results)
{
    Results* held = nullptr;
    if (results != nullptr)
        ResultsRetain(&held, results);
    RC_RELEASE(ResultsDestroy, it->hResults);
    it->hResults = held;
}

static void holdResult(ResultIterator* it, Result* result)
{
    Result* held = nullptr;
    Results* container = nullptr;
    if (result != nullptr) {
        ResultRetain(&held, result);
        Results* owner = nullptr;
        if (ResultQueryResults(result, &owner) == RC_SUCCESS && owner != nullptr)
            ResultsRetain(&container, owner);
    }
    RC_RELEASE(ResultDestroy, it->hRootResult);
    RC_RELEASE(ResultsDestroy, it->container);
    it->hRootResult = held;
    it->container = container;
}

static void holdStructure(Structure** slot, Structure* structure, const void* owner)
{
    Structure* held = nullptr;
    if (structure != nullptr)
        StructureCreateReference(&held, structure, kIteratorReference, owner);
    if (*slot != nullptr && StructureDestroy(*slot, owner) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "hStructure", "StructureDestroy");
    *slot = held;
}

static void holdRootStructure(StructureIterator* it, Grammar* grammar)
{
    Structure* root = nullptr;
    Grammar* held = nullptr;
    if (grammar != nullptr && GrammarQueryRootNode(grammar, &root) == RC_SUCCESS)
        GrammarCreateReference(&held, grammar, kIteratorReference, it);
    holdStructure(&it->hRootStructure, root, it);
    if (it->grammar != nullptr && GrammarDestroy(it->grammar, it) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "grammar", "GrammarDestroy");
    it->grammar = held;
}

// What a collected iterator held goes with it (see apiDrop).
static RC dropResultsIterator(void* record)
{
    ResultsIterator* it = static_cast<ResultsIterator*>(record);
    holdResults(it, nullptr);
    MemFree(it);
    return RC_SUCCESS;
}

static RC dropResultIterator(void* record)
{
    ResultIterator* it = static_cast<ResultIterator*>(record);
    holdResult(it, nullptr);
    MemFree(it);
    return RC_SUCCESS;
}

static RC dropStructureIterator(void* record)
{
    StructureIterator* it = static_cast<StructureIterator*>(record);
    holdRootStructure(it, nullptr);
    MemFree(it);
    return RC_SUCCESS;
}

static RC dropElementIterator(void* record)
{
    ElementIterator* it = static_cast<ElementIterator*>(record);
    holdStructure(&it->hStructure, nullptr, it);
    MemFree(it);
    return RC_SUCCESS;
}

// An int for Python, or NULL with the exception of the failing engine function.
static PyObject* countObject(RC rc, const char* function, int64_t count)
{
    if (rc != RC_SUCCESS) {
        PySetErrorFromCode(rc, function);
        return nullptr;
    }
    return PyLong_FromLongLong(count);
}

static PyObject* pastTheEnd()
{
    PyErr_SetObject(PyExc_RuntimeError, PyExc_StopIteration);
    return nullptr;
}

static PyObject* itemObject(RC rc, const char* function, void* record, swig_type_info* type)
{
    if (rc != RC_SUCCESS) {
        PySetErrorFromCode(rc, function);
        return nullptr;
    }
    return apiNewRecord(record, type, 0);
}

static PyObject* resultsItem(ResultsIterator* it, int index)
{
    uint32_t count = 0;
    RC rc = ResultsQueryResultCount(it->hResults, &count);
    if (rc != RC_SUCCESS)
        return countObject(rc, "ResultsQueryResultCount", 0);
    if (index < 0 || static_cast<uint32_t>(index) >= count)
        return pastTheEnd();
    Result* result = nullptr;
    rc = ResultsQueryResultByIndex(it->hResults, static_cast<uint32_t>(index), &result);
    return itemObject(rc, "ResultsQueryResultByIndex", result, SWIGTYPE_p_Result);
}

static PyObject* childItem(ResultIterator* it, int index)
{
    int32_t count = 0;
    RC rc = ResultQueryChildCount(it->hRootResult, &count);
    if (rc != RC_SUCCESS)
        return countObject(rc, "ResultQueryChildCount", 0);
    if (index < 0 || index >= count)
        return pastTheEnd();
    Result* child = nullptr;
    rc = ResultQueryChildByIndex(it->hRootResult, index, &child);
    return itemObject(rc, "ResultQueryChildByIndex", child, SWIGTYPE_p_Result);
}

static PyObject* elementItem(Structure* structure, int index, StructureElement** element)
{
    int32_t count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    if (rc != RC_SUCCESS)
        return countObject(rc, "StructureQueryElementCount", 0);
    if (index < 0 || index >= count)
        return pastTheEnd();
    rc = StructureQueryElementByIndex(structure, index, element);
    if (rc != RC_SUCCESS) {
        PySetErrorFromCode(rc, "StructureQueryElementByIndex");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject* structureItem(StructureIterator* it, int index)
{
    StructureElement* element = nullptr;
    PyObject* found = elementItem(it->hRootStructure, index, &element);
    if (found == nullptr)
        return nullptr;
    Py_DECREF(found);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    if (kind != ELEMENT_STRUCTURE) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid element type of element '%d' in root structure",
                     index);
        Py_RETURN_NONE;
    }
    Structure* structure = nullptr;
    const RC rc = StructureElementStructureQueryStructure(element, &structure);
    return itemObject(rc, "StructureElementStructureQueryStructure", structure, SWIGTYPE_p_Structure);
}

static PyObject* structureElementItem(ElementIterator* it, int index)
{
    StructureElement* element = nullptr;
    PyObject* found = elementItem(it->hStructure, index, &element);
    if (found == nullptr)
        return nullptr;
    Py_DECREF(found);
    return apiNewRecord(element, SWIGTYPE_p_Element, 0);
}

// The item at the current index, then one on; past the end nothing moves.
template <typename Iterator, typename Item> static PyObject* nextItem(Iterator* it, Item item)
{
    PyObject* result = item(it, it->iCurrentIndex);
    if (result != nullptr)
        ++it->iCurrentIndex;
    return result;
}
%}

%define ITERATOR_PROTOCOL
%pythoncode %{
    def __iter__(self):
        return self

    def __next__(self):
        if self.currentIndex() >= self.__len__():
            raise StopIteration
        return self.nextElement()
%}
%enddef

struct ResultsIterator {
    int iCurrentIndex;
    %extend {
        HPARSINGRESULTS hResults;
        ResultsIterator(Results* results)
        {
            ResultsIterator* it = static_cast<ResultsIterator*>(MemAllocZero(sizeof(ResultsIterator)));
            if (it != nullptr)
                holdResults(it, results);
            return it;
        }
        ~ResultsIterator() { apiDrop($self, dropResultsIterator); }
        int currentIndex() { return $self->iCurrentIndex; }
        PyObject* __len__()
        {
            uint32_t count = 0;
            const RC rc = ResultsQueryResultCount($self->hResults, &count);
            return countObject(rc, "ResultsQueryResultCount", count);
        }
        PyObject* __getitem__(int index) { return resultsItem($self, index); }
        PyObject* nextElement() { return nextItem($self, resultsItem); }
        ITERATOR_PROTOCOL
    }
};

struct ResultIterator {
    int iCurrentIndex;
    %extend {
        Result* hRootResult;
        ResultIterator(Result* result)
        {
            ResultIterator* it = static_cast<ResultIterator*>(MemAllocZero(sizeof(ResultIterator)));
            if (it != nullptr)
                holdResult(it, result);
            return it;
        }
        ~ResultIterator() { apiDrop($self, dropResultIterator); }
        int currentIndex() { return $self->iCurrentIndex; }
        PyObject* __len__()
        {
            int32_t count = 0;
            const RC rc = ResultQueryChildCount($self->hRootResult, &count);
            return countObject(rc, "ResultQueryChildCount", count);
        }
        PyObject* __getitem__(int index) { return childItem($self, index); }
        PyObject* nextElement() { return nextItem($self, childItem); }
        ITERATOR_PROTOCOL
    }
};

struct StructureIterator {
    int iCurrentIndex;
    %extend {
        HSTRUCTURE hRootStructure;
        StructureIterator(Grammar* grammar)
        {
            StructureIterator* it = static_cast<StructureIterator*>(MemAllocZero(sizeof(StructureIterator)));
            if (it != nullptr)
                holdRootStructure(it, grammar);
            return it;
        }
        ~StructureIterator() { apiDrop($self, dropStructureIterator); }
        int currentIndex() { return $self->iCurrentIndex; }
        PyObject* __len__()
        {
            int32_t count = 0;
            const RC rc = StructureQueryElementCount($self->hRootStructure, &count);
            return countObject(rc, "StructureQueryElementCount", count);
        }
        PyObject* __getitem__(int index) { return structureItem($self, index); }
        PyObject* nextElement() { return nextItem($self, structureItem); }
        ITERATOR_PROTOCOL
    }
};

struct ElementIterator {
    int iCurrentIndex;
    %extend {
        HSTRUCTURE hStructure;
        ElementIterator(Structure* structure)
        {
            ElementIterator* it = static_cast<ElementIterator*>(MemAllocZero(sizeof(ElementIterator)));
            if (it != nullptr)
                holdStructure(&it->hStructure, structure, it);
            return it;
        }
        ~ElementIterator() { apiDrop($self, dropElementIterator); }
        int currentIndex() { return $self->iCurrentIndex; }
        PyObject* __len__()
        {
            int32_t count = 0;
            const RC rc = StructureQueryElementCount($self->hStructure, &count);
            return countObject(rc, "StructureQueryElementCount", count);
        }
        PyObject* __getitem__(int index) { return structureElementItem($self, index); }
        PyObject* nextElement() { return nextItem($self, structureElementItem); }
        ITERATOR_PROTOCOL
    }
};

%{
static Results* ResultsIterator_hResults_get(ResultsIterator* it) { return it->hResults; }
static void ResultsIterator_hResults_set(ResultsIterator* it, Results* results) { holdResults(it, results); }
static Result* ResultIterator_hRootResult_get(ResultIterator* it) { return it->hRootResult; }
static void ResultIterator_hRootResult_set(ResultIterator* it, Result* result) { holdResult(it, result); }
static Structure* StructureIterator_hRootStructure_get(StructureIterator* it) { return it->hRootStructure; }
static void StructureIterator_hRootStructure_set(StructureIterator* it, Structure* structure)
{
    holdStructure(&it->hRootStructure, structure, it);
}
static Structure* ElementIterator_hStructure_get(ElementIterator* it) { return it->hStructure; }
static void ElementIterator_hStructure_set(ElementIterator* it, Structure* structure)
{
    holdStructure(&it->hStructure, structure, it);
}
%}

%pythoncode %{
class NumberValue(Value):
    r"""A fake number value class"""
    pass


class StringValue(Value):
    r"""A fake string value class"""
    pass


class BinaryElement(Element):
    r"""A fake binary element class"""
    pass


class GrammarRefElement(Element):
    r"""A fake grammar reference element class"""
    pass


class NumberElement(Element):
    r"""A fake number element class"""
    pass


class OffsetElement(Element):
    r"""A fake offset element class"""
    pass


class ScriptElement(Element):
    r"""A fake script element class"""
    pass


class StringElement(Element):
    r"""A fake string element class"""
    pass


class StructureElement(Element):
    r"""A fake structure element class"""
    pass


class StructureRefElement(Element):
    r"""A fake structure reference element class"""
    pass


# Every wrapper of the extension module is also reachable under its own name, but the destructors: only a
# proxy's collection calls them.
for _name in dir(_tarnwick):
    if not _name.startswith(("_", "delete_")) and _name not in globals():
        globals()[_name] = getattr(_tarnwick, _name)
del _name
%}
