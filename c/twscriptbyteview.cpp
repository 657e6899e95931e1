// `tarnwick.ByteView`: the file object binary-template drivers read the mapped bytes through. A raw,
// seekable io stream over an engine byte view; only the engine makes one, holding a reference of its own
// on the view. Its module "tarnwick" stays out of sys.modules: scripts know the script API's ByteView by
// that name.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Generated/bindings.h"
#include "c/byteview.h"
#include "c/error.h"
#include "c/testing.h"
#include "c/twscriptimpl.h"

#include <string.h>

#include <algorithm>

namespace {

// Largest piece one access copies: a huge read never asks the view for more at once.
constexpr uint64_t kReadPiece = 1024 * 1024;

// What the type adds to io.RawIOBase's instances; it sits after the base's own layout, whatever that is.
struct ByteViewFields {
    ByteView* handle;
    int64_t position; // 0 .. the view's length
};

PyTypeObject* gType = nullptr;
PyObject* gModule = nullptr;
PyObject* gBaseClose = nullptr;
Py_ssize_t gFieldsOffset = 0;

} // namespace

static ByteViewFields* fieldsOf(PyObject* self)
{
    return reinterpret_cast<ByteViewFields*>(reinterpret_cast<char*>(self) + gFieldsOffset);
}

// The stream's view; NULL with ValueError once it has none.
static ByteView* openHandle(PyObject* self)
{
    if (PyRefuseScriptThread())
        return nullptr;
    ByteView* handle = fieldsOf(self)->handle;
    if (handle == nullptr)
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return handle;
}

// The view's length; -1 with a Python error when there is no handle or the query fails.
static int64_t lengthOf(PyObject* self)
{
    ByteView* handle = openHandle(self);
    if (handle == nullptr)
        return -1;
    BYTEARRAYLENGTH length = 0;
    const RC rc = ByteViewQueryLength(handle, &length);
    if (rc != RC_SUCCESS) {
        const char* why = nullptr;
        ErrorQueryText(rc, &why);
        PyErr_Format(PyExc_OSError, "ByteViewQueryLength: %s", why != nullptr ? why : "failed");
        return -1;
    }
    return static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
}

static void dropHandle(PyObject* self)
{
    ByteView* handle = fieldsOf(self)->handle;
    fieldsOf(self)->handle = nullptr;
    if (handle != nullptr)
        ByteViewDestroy(handle);
}

static PyObject* byteViewRead(PyObject* self, PyObject* arguments)
{
    PyObject* sizeObject = Py_None;
    if (!PyArg_ParseTuple(arguments, "|O:read", &sizeObject))
        return nullptr;
    long size = -1;
    if (sizeObject != Py_None) {
        size = PyLong_AsLong(sizeObject);
        if (size == -1 && PyErr_Occurred())
            return nullptr;
    }
    const int64_t length = lengthOf(self);
    if (length < 0)
        return nullptr;
    ByteViewFields* fields = fieldsOf(self);
    const uint64_t remaining =
        fields->position < length ? static_cast<uint64_t>(length - fields->position) : 0;
    const uint64_t wanted = size < 0 ? remaining : std::min<uint64_t>(static_cast<uint64_t>(size), remaining);
    if (wanted > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError,
                        "requested number of bytes is more than a Python string can hold");
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
    if (bytes == nullptr)
        return nullptr;
    char* out = PyBytes_AS_STRING(bytes);
    for (uint64_t done = 0; done < wanted;) {
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(fields->position) + done,
                                      std::min(kReadPiece, wanted - done)};
        const uint8_t* piece = nullptr;
        const RC rc = ByteViewAccess(fields->handle, &range, &piece);
        if (rc != RC_SUCCESS) {
            Py_DECREF(bytes);
            const char* why = nullptr;
            ErrorQueryText(rc, &why);
            PyErr_Format(PyExc_OSError, "ByteViewAccess: %s", why != nullptr ? why : "failed");
            return nullptr;
        }
        memcpy(out + done, piece, range.length);
        done += range.length;
    }
    fields->position += static_cast<int64_t>(wanted);
    return bytes;
}

// The offset argument of seek as a 64-bit number, saturated at the ends of the range.
static bool seekOffset(PyObject* offset, int64_t* number)
{
    if (PyFloat_Check(offset)) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning, "integer argument expected, got float", 1) < 0)
            return false;
        const double value = PyFloat_AS_DOUBLE(offset);
        if (value != value) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            return false;
        }
        *number = value >= 9.2233720368547758e18    ? INT64_MAX
                  : value <= -9.2233720368547758e18 ? INT64_MIN
                                                    : static_cast<int64_t>(value);
        return true;
    }
    PyObject* index = PyNumber_Index(offset);
    if (index == nullptr)
        return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && overflow == 0 && PyErr_Occurred())
        return false;
    *number = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : value;
    return true;
}

static PyObject* byteViewSeek(PyObject* self, PyObject* arguments)
{
    PyObject* offsetObject = nullptr;
    int whence = 0;
    if (!PyArg_ParseTuple(arguments, "O|i:seek", &offsetObject, &whence))
        return nullptr;
    int64_t offset = 0;
    if (!seekOffset(offsetObject, &offset))
        return nullptr;
    const int64_t length = lengthOf(self);
    if (length < 0)
        return nullptr;
    int64_t& position = fieldsOf(self)->position;
    switch (whence) {
    case 0:
        if (offset >= 0)
            position = offset;
        break;
    case 1: {
        int64_t moved = 0;
        if (__builtin_add_overflow(position, offset, &moved))
            moved = offset > 0 ? INT64_MAX : 0;
        position = std::max<int64_t>(moved, 0);
        break;
    }
    case 2:
        // length + offset for offset <= 0 cannot wrap: both sides are within the signed range.
        position = offset > 0 ? length : std::max<int64_t>(length + offset, 0);
        break;
    default:
        PyErr_Format(PyExc_ValueError, "invalid whence (%d, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    position = std::min(position, length);
    Py_RETURN_NONE;
}

static PyObject* byteViewTell(PyObject* self, PyObject*)
{
    if (openHandle(self) == nullptr)
        return nullptr;
    return PyLong_FromLongLong(fieldsOf(self)->position);
}

static PyObject* byteViewTrue(PyObject*, PyObject*)
{
    Py_RETURN_TRUE;
}

// Closing drops the view: a closed stream reads nothing, as io streams do.
static PyObject* byteViewClose(PyObject* self, PyObject*)
{
    dropHandle(self);
    return PyObject_CallOneArg(gBaseClose, self);
}

// io closes the stream as it goes; the reference is dropped even when a script marked it closed by hand.
static void byteViewFinalize(PyObject* self)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (gType->tp_base->tp_finalize != nullptr)
        gType->tp_base->tp_finalize(self);
    dropHandle(self);
    PyErr_Restore(type, value, traceback);
}

static PyMethodDef kMethods[] = {
    {"read", byteViewRead, METH_VARARGS, "Read from ByteView handle"},
    {"seek", byteViewSeek, METH_VARARGS, "Seek ByteView handle"},
    {"tell", byteViewTell, METH_NOARGS, "Tell ByteView handle"},
    {"readable", byteViewTrue, METH_NOARGS, nullptr},
    {"seekable", byteViewTrue, METH_NOARGS, nullptr},
    {"close", byteViewClose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("PythonByteView objects")},
    {Py_tp_methods, kMethods},
    {Py_tp_finalize, reinterpret_cast<void*>(byteViewFinalize)},
    {0, nullptr},
};

static PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "tarnwick", "Tarnwick module", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

static bool readyType()
{
    if (gType != nullptr)
        return true;
    PyObject* io = PyImport_ImportModule("io");
    PyObject* base = io != nullptr ? PyObject_GetAttrString(io, "RawIOBase") : nullptr;
    Py_XDECREF(io);
    if (base == nullptr || !PyType_Check(base)) {
        Py_XDECREF(base);
        return false;
    }
    gBaseClose = PyObject_GetAttrString(base, "close");
    PyTypeObject* baseType = reinterpret_cast<PyTypeObject*>(base);
    gFieldsOffset = baseType->tp_basicsize;
    // Instances can only come from the engine: a handle from Python would be any number.
    PyType_Spec spec = {"tarnwick.ByteView", static_cast<int>(gFieldsOffset + sizeof(ByteViewFields)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};
    PyObject* bases = PyTuple_Pack(1, base);
    PyObject* type =
        bases != nullptr && gBaseClose != nullptr ? PyType_FromSpecWithBases(&spec, bases) : nullptr;
    Py_XDECREF(bases);
    Py_DECREF(base);
    if (type == nullptr) {
        Py_CLEAR(gBaseClose);
        return false;
    }
    gType = reinterpret_cast<PyTypeObject*>(type);
    return true;
}

extern "C" int _InitPythonByteView(void)
{
    if (!readyType())
        return -1;
    if (gModule != nullptr)
        return 0;
    PyObject* module = PyModule_Create(&kModule);
    if (module == nullptr)
        return -1;
    const int added = PyModule_AddObjectRef(module, "ByteView", reinterpret_cast<PyObject*>(gType));
    if (added < 0) {
        Py_DECREF(module);
        return added;
    }
    gModule = module;
    return added;
}

PyObject* PythonByteViewCreate(ByteView* view, uint64_t position)
{
    if (gType == nullptr) {
        PyErr_SetString(PyExc_SystemError, "tarnwick.ByteView is not ready");
        return nullptr;
    }
    PyObject* made = gType->tp_alloc(gType, 0);
    if (made == nullptr)
        return nullptr;
    ByteViewFields* fields = fieldsOf(made);
    fields->handle = nullptr;
    fields->position = 0;
    if (view != nullptr) {
        ByteViewRetain(&fields->handle, view);
        const int64_t length = lengthOf(made);
        if (length < 0) {
            Py_DECREF(made);
            return nullptr;
        }
        fields->position = static_cast<int64_t>(std::min<uint64_t>(position, static_cast<uint64_t>(length)));
    }
    return made;
}

// The type derives from the main interpreter's io.RawIOBase; a sub-interpreter has an io module of its own,
// whose RawIOBase learns of the type here so that isinstance holds there too.
bool PythonByteViewRegister(void)
{
    if (gType == nullptr)
        return true;
    PyObject* io = PyImport_ImportModule("io");
    PyObject* base = io != nullptr ? PyObject_GetAttrString(io, "RawIOBase") : nullptr;
    PyObject* registered =
        base != nullptr ? PyObject_CallMethod(base, "register", "O", reinterpret_cast<PyObject*>(gType))
                        : nullptr;
    Py_XDECREF(registered);
    Py_XDECREF(base);
    Py_XDECREF(io);
    return registered != nullptr;
}

PyObject* PythonByteViewModule(void)
{
    return gModule;
}
