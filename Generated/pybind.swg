// Engine-side operations of the Python binding, compiled into the generated wrapper next to SWIG's runtime.
%header %{
static const struct {
    const char* name;
    swig_type_info** type;
} kPythonClasses[] = {
    {"ByteArray", &SWIGTYPE_p_ByteArray},
    {"ByteView", &SWIGTYPE_p_ByteView},
    {"GrammarManager", &SWIGTYPE_p_GrammarManager},
    {"Grammar", &SWIGTYPE_p_Grammar},
    {"LogSrc", &SWIGTYPE_p_LogSrc},
    {"Mask", &SWIGTYPE_p_Mask},
    {"Results", &SWIGTYPE_p_Results},
    {"Result", &SWIGTYPE_p_Result},
    {"Structure", &SWIGTYPE_p_Structure},
    {"Tarnwick", &SWIGTYPE_p_Tarnwick},
    {"Element", &SWIGTYPE_p_Element},
    {"StructureElement", &SWIGTYPE_p_Element},
    {"StructureMapper", &SWIGTYPE_p_StructureMapper},
    {"Value", &SWIGTYPE_p_Value},
};

RC PyQuerySwigType(const char* className, const void** type)
{
    if (className == nullptr || type == nullptr)
        return RC_INVALID_PARAMETER;
    *type = nullptr;
    for (const auto& entry : kPythonClasses) {
        if (strcmp(entry.name, className) == 0) {
            *type = *entry.type;
            break;
        }
    }
    return RC_SUCCESS;
}

// A record a wrapper hands out: a constructor's new one as it is; any other proxy of a reference-counted
// class takes a reference of its own, released when the proxy is collected. A record that cannot be held
// is not handed out: its proxy would own nothing.
static PyObject* apiNewRecord(void* record, swig_type_info* type, int flags)
{
    if (record == nullptr || (flags & SWIG_POINTER_OWN) != 0)
        return SWIG_NewPointerObj(record, type, flags);
    const bool held = apiRetain(type, record);
    if (!held && apiCounted(type)) {
        PyErr_Format(PyExc_RuntimeError, "the record of a '%s' object cannot be held", SWIG_TypePrettyName(type));
        return nullptr;
    }
    PyObject* object = SWIG_NewPointerObj(record, type, held ? flags | SWIG_POINTER_OWN : flags);
    if (object == nullptr && held)
        apiRelease(type, record);
    return object;
}

RC PyCreateObject(PyObject** object, const void* type, void* record)
{
    if (object == nullptr || type == nullptr)
        return RC_INVALID_PARAMETER;
    if (record == nullptr) {
        Py_INCREF(Py_None);
        *object = Py_None;
        return RC_SUCCESS;
    }
    *object = apiNewRecord(record, static_cast<swig_type_info*>(const_cast<void*>(type)), 0);
    return *object != nullptr ? RC_SUCCESS : RC_CREATE_PYTHON_OBJECT;
}

RC PySetObjectVariable(PyObject* object, const void* type, const TarnString* name, void* record)
{
    if (object == nullptr || name == nullptr)
        return RC_INVALID_PARAMETER;
    const char* text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS)
        return rc;
    PyObject* value = nullptr;
    rc = PyCreateObject(&value, type, record);
    if (rc != RC_SUCCESS)
        return rc;
    const int failed = PyObject_SetAttrString(object, text, value);
    Py_DECREF(value);
    return failed != 0 ? RC_SET_PYTHON_VARIABLE : RC_SUCCESS;
}

// The cached name holds a reference of its own, as SWIG's does; engines hold theirs.
RC PySetThisName(PyObject* name)
{
    Py_XINCREF(name);
    Py_XSETREF(Swig_This_global, name);
    return RC_SUCCESS;
}

RC PyQueryThisName(PyObject** name)
{
    if (name == nullptr)
        return RC_INVALID_PARAMETER;
    *name = Swig_This_global;
    return RC_SUCCESS;
}

PyObject* SwigErrorFromCode(RC rc)
{
    switch (rc) {
    case RC_SUCCESS:
        return nullptr;
    case RC_OUT_OF_MEMORY:
    case RC_ENOMEM:
        return PyExc_MemoryError;
    case RC_OUT_OF_RANGE:
        return PyExc_IndexError;
    case RC_MMAP:
    case RC_STAT:
    case RC_INVALID_PARAMETER:
    case RC_INVALID_CONTEXT:
    case RC_EIO:
        return PyExc_OSError;
    case RC_EFTYPE:
        return PyExc_TypeError;
    case RC_EOVERFLOW:
        return PyExc_OverflowError;
    default:
        if (rc >= RC_WRONG_CONTEXT && rc <= RC_FILE_FLUSH)
            return PyExc_OSError;
        return PyExc_RuntimeError;
    }
}

void PySetErrorFromCode(RC rc, const char* name)
{
    if (rc == RC_SUCCESS)
        return;
    const char* text = nullptr;
    ErrorQueryText(rc, &text);
    char message[256];
    snprintf(message, sizeof(message), "%s: %s", name != nullptr ? name : "", text);
    PyErr_SetString(SwigErrorFromCode(rc), message);
}
%}

%header %{
// Ownership is fixed when an object is made: SWIG's `acquire` and `own(True)` (behind `thisown`) would let a
// borrowed object's collection release the record, and `disown` or `own(False)` would leak an owned one, since
// no engine call takes a record over from a script.
static PyObject* refuseOwnershipChange()
{
    PyErr_SetString(PyExc_TypeError, "a script cannot change what an object owns");
    return nullptr;
}

static PyObject* guardedAcquire(PyObject* self, PyObject*)
{
    if (reinterpret_cast<SwigPyObject*>(self)->own == 0)
        return refuseOwnershipChange();
    Py_RETURN_NONE;
}

static PyObject* guardedDisown(PyObject* self, PyObject*)
{
    if (reinterpret_cast<SwigPyObject*>(self)->own != 0)
        return refuseOwnershipChange();
    Py_RETURN_NONE;
}

static PyObject* guardedOwn(PyObject* self, PyObject* args)
{
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &value))
        return nullptr;
    const bool owned = reinterpret_cast<SwigPyObject*>(self)->own != 0;
    if (value != nullptr) {
        const int wanted = PyObject_IsTrue(value);
        if (wanted < 0)
            return nullptr;
        if ((wanted != 0) != owned)
            return refuseOwnershipChange();
    }
    return PyBool_FromLong(owned);
}

static PyMethodDef kGuardedOwnership[] = {
    {"acquire", guardedAcquire, METH_NOARGS, "keeps ownership of what the object holds"},
    {"disown", guardedDisown, METH_NOARGS, "keeps ownership of what the object holds"},
    {"own", guardedOwn, METH_VARARGS, "whether the object owns its record"},
};

static int guardOwnership()
{
    PyTypeObject* type = SwigPyObject_type();
    for (PyMethodDef& method : kGuardedOwnership) {
        PyObject* descriptor = PyDescr_NewMethod(type, &method);
        if (descriptor == nullptr || PyDict_SetItemString(type->tp_dict, method.ml_name, descriptor) != 0) {
            Py_XDECREF(descriptor);
            return -1;
        }
        Py_DECREF(descriptor);
    }
    PyType_Modified(type);
    return 0;
}
%}

%init %{
  if (guardOwnership() != 0)
    return NULL;
%}
