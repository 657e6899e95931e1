// What the script engines need of the two bindings of module `tarnwick`: opening the module, the class
// tables through which engine records are handed to scripts, and Python's errors and "this" name. The
// bindings themselves are generated from Generated/tarnwick.i.
#ifndef PLENWOOD_GENERATED_BINDINGS_H
#define PLENWOOD_GENERATED_BINDINGS_H

#include "c/rc.h"
#include "c/value.h"

#include <stddef.h>
#include <stdint.h>

struct lua_State;
typedef struct _object PyObject;
typedef struct _TarnString TarnString;
typedef struct _Results Results;
typedef struct _Result Result;
typedef struct _ScriptEngineModule* HSCRIPTENGINE_MODULE;

// ---- Lua ----

// Opens module `tarnwick` in the state (the global table "tarnwick"). Like every function here that touches
// a state, it must run inside a protected call: it allocates, and Lua errors unwind.
RC LuaOpenScriptModule(lua_State* state);
// The binding type of a script class by its exact name; NULL for a class the table does not have.
RC LuaQuerySwigType(const char* className, const void** type);
// Pushes an object of the type for the record, not owned by Lua (nil for NULL); with a name, it becomes
// that global instead.
RC LuaPushObject(lua_State* state, const void* type, const TarnString* name, void* record);

// Lua numbers as integer arguments: NaN gives 0, values beyond the type saturate; a negative number for
// an unsigned 64-bit parameter wraps (-1 gives 2^64-1).
inline int64_t LuaNumberToSigned(double number)
{
    int64_t value = 0;
    if (ValueConvertDoubleToSigned(number, &value))
        return value;
    return number != number ? 0 : number < 0 ? INT64_MIN : INT64_MAX;
}
inline uint64_t LuaNumberToUnsigned(double number)
{
    uint64_t value = 0;
    if (ValueConvertDoubleToUnsigned(number, &value))
        return value;
    return number != number ? 0 : number < 0 ? static_cast<uint64_t>(INT64_MIN) : UINT64_MAX;
}
inline int32_t LuaNumberToInt32(double number)
{
    const int64_t value = LuaNumberToSigned(number);
    return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}
inline uint32_t LuaNumberToUint32(double number)
{
    const uint64_t value = LuaNumberToUnsigned(number);
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}
// A byte order: a number outside the enumeration (which C++ leaves undefined past its range) gives
// ENDIAN_UNDEFINED, refused like any other order the operation does not take.
// A byte order from a script's number: outside the enumeration it is ENDIAN_UNDEFINED, which every
// operation refuses (a cast would make a value the type cannot hold).
inline ENDIAN_TYPE EndianFromInt(int64_t value)
{
    return value >= ENDIAN_UNDEFINED && value <= ENDIAN_DYNAMIC ? static_cast<ENDIAN_TYPE>(value)
                                                                : ENDIAN_UNDEFINED;
}
inline ENDIAN_TYPE LuaNumberToEndian(double number)
{
    return EndianFromInt(LuaNumberToSigned(number));
}

// ---- Python ----

// The extension module `_tarnwick`, for the interpreter's table of built-in modules.
extern "C" PyObject* PyInit__tarnwick(void);
// The Python module text `tarnwick` that imports it (embedded at build time).
extern const char kTarnwickPythonText[];
extern const size_t kTarnwickPythonSize;

RC PyQuerySwigType(const char* className, const void** type);
// A new reference to a proxy of the record, not owned by Python; None for NULL. RC_CREATE_PYTHON_OBJECT
// when nothing could be made (a Python error is then pending).
RC PyCreateObject(PyObject** object, const void* type, void* record);
// Sets attribute `name` of `object` to such a proxy.
RC PySetObjectVariable(PyObject* object, const void* type, const TarnString* name, void* record);
// The binding's cached "this" name object: engines keep their own across entries.
RC PySetThisName(PyObject* name);
RC PyQueryThisName(PyObject** name);
// Raises the exception of a non-zero code: "<name>: <text of the code>".
void PySetErrorFromCode(RC rc, const char* name);
// The exception class of a code, NULL for 0.
PyObject* SwigErrorFromCode(RC rc);
// True, with RuntimeError raised, when the calling thread is one a script started: it runs beside the
// mapping that ran the script, whose records take no lock, so it may use none of them.
bool PyRefuseScriptThread(void);
// True when the calling thread is one a script started: the record is then released by the next script run
// to end, as its release may need the lock that the script waiting for this thread holds.
bool PyDeferRelease(void* record, RC (*release)(void* record));
// The result added last whose name is the UTF-8 text, byte for byte (borrowed); NULL for none or a NULL
// text. A failing walk leaves the exception of the engine operation pending.
Result* ResultsQueryResultByName(Results* results, const char* name);

#endif
