// The script API: module `tarnwick` in Lua and Python. SWIG makes tarnwick_wrap_lua.cpp,
// tarnwick_wrap_python.cpp and the Python module text tarnwick.py from this file; the engine-side
// operations of both bindings (class tables, object wrapping, errors) are written by hand in luabind.swg
// and pybind.swg and compiled into the same sources, next to SWIG's runtime they use.
%module tarnwick
// Every Python wrapper and proxy method carries its signature as its doc string.
%feature("autodoc", "1");

#ifdef SWIGLUA
%begin %{
// The engine links the C++ build of Lua, so that a script error unwinds C++ frames; its headers must not
// be read inside SWIG's extern "C" block.
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
%}
#endif

#ifdef SWIGPYTHON
%begin %{
#define PY_SSIZE_T_CLEAN
#include <Python.h>
%}
#endif

%{
#include "Generated/bindings.h"
#include "c/byteorder.h"
#include "c/error.h"
#include "c/results.h"
#include "c/structure.h"
#include "c/elementstructure.h"
#include "c/element.h"
#include "c/twgrammar.h"
#include "c/twscript.h"
#include "c/trace.h"
#include "c/mem.h"
#include "c/strutil.h"

#include <stdio.h>
#include <string.h>

ENGINE_SOURCE("Generated/tarnwick_wrap");

// The script classes carry the names scripts see; the engine's records behind them are tagged with a
// leading underscore. Only the code SWIG writes below this point uses the script names as types.
#define Log _Log
#define LogSrc _LogSrc
#define LogDest _LogDest
#define StringFactory _StringFactory
#define TarnString _TarnString
#define ByteArray _BYTEARRAY
#define ByteView _ByteView
#define Value _Value
#define Mask _Mask
#define Structure _Structure
#define Element _StructureElement
#define GrammarManager _GrammarManager
#define Grammar _Grammar
#define Results _Results
#define Result _Result
#define StructureMapper _StructureMapper

typedef uint8_t BYTE;
typedef int64_t INT64;
typedef uint64_t UINT64;

struct Tarnwick {
    HSCRIPTENGINE_MODULE hScriptEngineModuleLua;
};

static ENDIAN_TYPE GetCurrentByteOrder(void)
{
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t*>(&probe) == 1 ? ENDIAN_LITTLE : ENDIAN_BIG;
}
%}

typedef int ENDIAN_TYPE;
typedef unsigned char BYTE;
typedef long long INT64;
typedef unsigned long long UINT64;

#ifdef SWIGLUA
// Lua numbers are doubles: every integer parameter goes through the engine's checked conversion instead of
// a C cast, which is undefined for NaN and for values out of range.
%typemap(in, checkfn="lua_isnumber") int, short, long, signed char
%{ $1 = ($1_ltype)LuaNumberToInt32(lua_tonumber(L, $input)); %}
%typemap(in, checkfn="lua_isnumber") long long
%{ $1 = ($1_ltype)LuaNumberToSigned(lua_tonumber(L, $input)); %}
%typemap(in, checkfn="lua_isnumber") unsigned long long
%{ $1 = ($1_ltype)LuaNumberToUnsigned(lua_tonumber(L, $input)); %}
%typemap(in, checkfn="lua_isnumber") unsigned int, unsigned short, unsigned long
%{ SWIG_contract_assert((lua_tonumber(L, $input) >= 0), "number must not be negative");
   $1 = ($1_ltype)LuaNumberToUint32(lua_tonumber(L, $input)); %}
%typemap(in, checkfn="lua_isnumber") size_t
%{ SWIG_contract_assert((lua_tonumber(L, $input) >= 0), "number must not be negative");
   $1 = ($1_ltype)LuaNumberToUnsigned(lua_tonumber(L, $input)); %}
%typemap(in, checkfn="lua_isnumber") unsigned char
%{ SWIG_contract_assert((lua_tonumber(L, $input) >= 0), "number must not be negative");
   $1 = ($1_ltype)(LuaNumberToUnsigned(lua_tonumber(L, $input)) & 0xFF); %}
%typemap(in, checkfn="lua_isnumber") ENDIAN_TYPE
%{ $1 = LuaNumberToEndian(lua_tonumber(L, $input)); %}
// A module handle travels as the pointer itself in a non-owned object (nil for none): SWIG's by-value copy
// would be a block that no collector frees. A missing handle is refused.
%typemap(out) HSCRIPTENGINE_MODULE
%{ SWIG_NewPointerObj(L, $1, $descriptor(HSCRIPTENGINE_MODULE *), 0); SWIG_arg++; %}
%typemap(in, checkfn="lua_isuserdata") HSCRIPTENGINE_MODULE
%{ if (!SWIG_IsOK(SWIG_ConvertPtr(L, $input, (void**)&$1, $descriptor(HSCRIPTENGINE_MODULE *), 0)))
       SWIG_fail_ptr("$symname", $argnum, $descriptor(HSCRIPTENGINE_MODULE *)); %}
#endif

#ifdef SWIGPYTHON
%typemap(in) ENDIAN_TYPE (int number, int converted)
%{ converted = SWIG_AsVal_int($input, &number);
   if (!SWIG_IsOK(converted))
       SWIG_exception_fail(SWIG_ArgError(converted), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
   $1 = EndianFromInt(number); %}
// As in Lua: the handle itself in a non-owned object (None for none), a missing one refused.
%typemap(out) HSCRIPTENGINE_MODULE
%{ $result = SWIG_NewPointerObj($1, $descriptor(HSCRIPTENGINE_MODULE *), 0); %}
%typemap(in) HSCRIPTENGINE_MODULE (void* handle = 0, int converted = 0)
%{ converted = SWIG_ConvertPtr($input, &handle, $descriptor(HSCRIPTENGINE_MODULE *), 0);
   if (!SWIG_IsOK(converted))
       SWIG_exception_fail(SWIG_ArgError(converted), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
   if (handle == nullptr)
       SWIG_exception_fail(SWIG_ValueError, "invalid null reference " "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
   $1 = static_cast<HSCRIPTENGINE_MODULE>(handle); %}
// A destructor lets go of what its object owns, once: an object that does not own its record (a borrowed
// one, or one released already) is refused, and a released object no longer stands for the record, so that
// its methods refuse instead of reading freed memory. Applies to the receiver of every method.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, ($disown) ? SWIG_POINTER_RELEASE : 0);
  if (res == SWIG_ERROR_RELEASE_NOT_OWNED) {
    SWIG_exception_fail(SWIG_RuntimeError, "in method '" "$symname" "', the object does not own its record");
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (argp == nullptr && $input != Py_None) {
    if ($disown)
      return SWIG_Py_Void();
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', the object stands for no record any more");
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
#endif

// ---- Classes ----

%include "apicommon.swg"

// Every proxy of a reference-counted record holds one reference; collecting it releases that one.
%define API_RECORD_CLASS(Class)
API_RECORD_RESULT(Class)
API_DUMMY(Class)
%extend Class {
    ~Class() { apiRelease(SWIGTYPE_p_##Class, $self); }
}
%enddef
API_RECORD_CLASS(Log)
API_RECORD_CLASS(LogSrc)
API_RECORD_CLASS(LogDest)
API_RECORD_CLASS(StringFactory)
API_RECORD_CLASS(TarnString)
API_RECORD_CLASS(ByteArray)
API_RECORD_CLASS(ByteView)
API_RECORD_CLASS(Value)
API_RECORD_CLASS(Mask)
API_RECORD_CLASS(Element)
API_RECORD_CLASS(GrammarManager)
API_RECORD_CLASS(Structure)
API_RECORD_CLASS(Grammar)
API_RECORD_CLASS(Results)
API_RECORD_CLASS(Result)
API_DUMMY(StructureMapper)

// The handle of a script engine module is opaque to scripts and passed by value, so that a missing
// handle is refused before anything is stored.
struct Tarnwick {
    %extend {
        HSCRIPTENGINE_MODULE hScriptEngineModuleLua;
        Tarnwick() { return static_cast<Tarnwick*>(MemAllocZero(sizeof(Tarnwick))); }
        ~Tarnwick() { MemFree($self); }
    }
};
%{
static HSCRIPTENGINE_MODULE Tarnwick_hScriptEngineModuleLua_get(Tarnwick* self)
{
    return self->hScriptEngineModuleLua;
}
static void Tarnwick_hScriptEngineModuleLua_set(Tarnwick* self, HSCRIPTENGINE_MODULE module)
{
    self->hScriptEngineModuleLua = module;
}
%}

// ---- Module functions ----

ENDIAN_TYPE GetCurrentByteOrder(void);
int QueryDataFromDouble(BYTE *data, size_t size, double value, ENDIAN_TYPE order);
int QueryDataFromSignedInt(BYTE *data, size_t size, INT64 value, ENDIAN_TYPE order);
int QueryDataFromUnsignedInt(BYTE *data, size_t size, UINT64 value, ENDIAN_TYPE order);
int QueryDoubleFromData(double *value, BYTE const *data, size_t size, ENDIAN_TYPE order);
int QuerySignedIntFromData(INT64 *value, BYTE const *data, size_t size, ENDIAN_TYPE order);
int QuerySignedIntFromDataBits(INT64 *value, BYTE const *data, size_t size, ENDIAN_TYPE order);
int QueryUnsignedIntFromData(UINT64 *value, BYTE const *data, size_t size, ENDIAN_TYPE order);

#ifdef SWIGPYTHON
%{
static void debugLog(const char* message)
{
    ScriptEngineWriteDebug(message);
}
%}
void debugLog(const char *message);
#endif

// ---- Constants ----

%constant char *LOG_CLASS_NAME = "Log";
%constant char *LOGSRC_CLASS_NAME = "LogSrc";
%constant char *LOGDEST_CLASS_NAME = "LogDest";
%constant char *BYTE_ARRAY_CLASS_NAME = "ByteArray";
%constant char *BYTE_VIEW_CLASS_NAME = "ByteView";
%constant char *VALUE_CLASS_NAME = "Value";
%constant char *VALUE_BINARY_CLASS_NAME = "BinaryValue";
%constant char *VALUE_FLOAT_CLASS_NAME = "FloatValue";
%constant char *VALUE_UNSIGNED_CLASS_NAME = "UnsignedValue";
%constant char *VALUE_SIGNED_CLASS_NAME = "SignedValue";
%constant char *VALUE_STRING_CLASS_NAME = "StringValue";
%constant char *MASK_CLASS_NAME = "Mask";
%constant char *STRUCTURE_CLASS_NAME = "Structure";
%constant char *ELEMENT_CLASS_NAME = "Element";
%constant char *STRUCTURE_ELEMENT_CLASS_NAME = "StructureElement";
%constant char *GRAMMAR_MANAGER_CLASS_NAME = "GrammarManager";
%constant char *GRAMMAR_CLASS_NAME = "Grammar";
%constant char *RESULTS_CLASS_NAME = "Results";
%constant char *RESULT_CLASS_NAME = "Result";
%constant char *STRUCTURE_MAPPER_CLASS_NAME = "StructureMapper";

%constant int SEVERITY_UNKNOWN = 0;
%constant int SEVERITY_FATAL = 1;
%constant int SEVERITY_ERROR = 2;
%constant int SEVERITY_WARNING = 3;
%constant int SEVERITY_INFO = 4;
%constant int SEVERITY_VERBOSE = 5;
%constant int SEVERITY_DEBUG = 6;

%constant int VALUE_BINARY = 1;
%constant int VALUE_BOOLEAN = 2;
%constant int VALUE_NUMBER_UNSIGNED = 3;
%constant int VALUE_NUMBER_SIGNED = 4;
%constant int VALUE_NUMBER_FLOAT = 5;
%constant int VALUE_STRING = 6;

%constant int ENDIAN_TYPE_UNDEFINED = 0;
%constant int ENDIAN_TYPE_UNKNOWN = 1;
%constant int ENDIAN_TYPE_BIG = 2;
%constant int ENDIAN_TYPE_LITTLE = 3;
%constant int ENDIAN_TYPE_DYNAMIC = 4;

%constant int ENDIAN_UNDEFINED = 0;
%constant int ENDIAN_UNKNOWN = 1;
%constant int ENDIAN_BIG = 2;
%constant int ENDIAN_LITTLE = 3;
%constant int ENDIAN_DYNAMIC = 4;

// Constants of the element class: Lua has always named them after it.
#ifdef SWIGLUA
%constant int Element_NUMBER_INTEGER = 1;
%constant int Element_NUMBER_FLOAT = 2;
%constant int Element_STRING_LENGTH_FIXED = 1;
%constant int Element_STRING_LENGTH_ZERO_TERMINATED = 2;
%constant int Element_STRING_LENGTH_PASCAL = 3;
%constant int Element_STRING_LENGTH_DELIMITER_TERMINATED = 4;
#else
%constant int NUMBER_INTEGER = 1;
%constant int NUMBER_FLOAT = 2;
%constant int STRING_LENGTH_FIXED = 1;
%constant int STRING_LENGTH_ZERO_TERMINATED = 2;
%constant int STRING_LENGTH_PASCAL = 3;
%constant int STRING_LENGTH_DELIMITER_TERMINATED = 4;
#endif

%constant int LENGTH_BYTE = 0;
%constant int LENGTH_BIT = 1;
%constant int LENGTH_UNSPECIFIED = 2;
%constant int LENGTH_UNIT_BYTES = 0;
%constant int LENGTH_UNIT_BITS = 1;

%constant int ELEMENT_NONE = 0;
%constant int ELEMENT_BINARY = 1;
%constant int ELEMENT_CUSTOM = 2;
%constant int ELEMENT_GRAMMAR_REF = 3;
%constant int ELEMENT_NUMBER = 4;
%constant int ELEMENT_OFFSET = 5;
%constant int ELEMENT_SCRIPT = 6;
%constant int ELEMENT_STRING = 7;
%constant int ELEMENT_STRUCTURE = 8;
%constant int ELEMENT_STRUCTURE_REF = 9;

%constant int NUMBER_DISPLAY_DECIMAL = 1;
%constant int NUMBER_DISPLAY_EXPONENT = 2;
%constant int NUMBER_DISPLAY_HEX = 3;
%constant int NUMBER_DISPLAY_OCTAL = 4;
%constant int NUMBER_DISPLAY_BINARY = 5;

%constant int RESULT_STRUCTURE_START_TYPE = 1;
%constant int RESULT_STRUCTURE_END_TYPE = 2;
%constant int RESULT_STRUCTURE_ELEMENT_TYPE = 3;
%constant int RESULT_MASK_TYPE = 4;
%constant int RESULT_MULTI = 5;

%constant int EXPORT_RESULTS_FORMAT_TEXT = 1;
%constant int EXPORT_RESULTS_FORMAT_XML = 2;

// ---- Engine-side operations of each binding ----

#ifdef SWIGLUA
%include "luabind.swg"
#endif
#ifdef SWIGPYTHON
%include "pybind.swg"
#endif

// ---- Methods of the classes ----

// Each file extends its classes before they are declared below, so that the helpers it writes come before
// the methods SWIG writes at the declaration.
%include "apibytes.swg"
%include "apivalue.swg"
%include "apistructure.swg"
%include "apigrammar.swg"
%include "apimapper.swg"

%nodefaultctor;
%nodefaultdtor;
struct Log {};
struct LogSrc {};
struct LogDest {};
struct StringFactory {};
struct TarnString {};
struct ByteArray {};
struct ByteView {};
struct Value {};
struct Mask {};
struct Structure {};
struct Element {};
struct GrammarManager {};
struct Grammar {};
struct Results {};
struct Result {};
struct StructureMapper {};
%clearnodefaultctor;
%clearnodefaultdtor;

#ifdef SWIGPYTHON
%include "pyiterators.swg"
#endif
