// Classes ByteArray, ByteView, TarnString, StringFactory, Log, LogSrc and LogDest: bytes, strings and logs.
%{
#include "c/bytearraywrite.h"
#include "c/bytestorage.h"
#include "c/gio.h"

// One script edit of the array inside its own bracket, so that observers see one begin and one end for it.
// The bracket is closed whatever the edit gave; the edit's failure is reported before the close's.
template <typename Edit>
static void bytesEdit(ByteArray* array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE& range, Edit edit)
{
    apiReport(ByteArrayStartEditing(array, change, &range), "ByteArrayStartEditing");
    edit();
    apiReport(ByteArrayEndEditing(array), "ByteArrayEndEditing");
}

// A byte range of a script: negative numbers keep their bits, so that the engine refuses them as ranges
// beyond the end instead of the wrapper reading them as small lengths.
static inline BYTEARRAYRANGE bytesRange(long long offset, long long length)
{
    return BYTEARRAYRANGE{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
}

// The bit range of a byte position and length; false (reported under the operation's name) when the bits
// do not fit, and then nothing may be called.
static bool bytesBitRange(long long position, long long length, const char* operation, BYTEARRAYRANGE* range)
{
    int64_t bitPosition = 0;
    int64_t bitLength = 0;
    if (apiReport(apiBytesToBits(position, &bitPosition), operation) != RC_SUCCESS ||
        apiReport(apiBytesToBits(length, &bitLength), operation) != RC_SUCCESS)
        return false;
    *range = bytesRange(bitPosition, bitLength);
    return true;
}

// The bits of a bit field read for an integer: left-aligned for big endian, right-aligned for little.
static const uint8_t* bytesAccessBits(ByteView* view, long long bitOffset, long long bitLength, ENDIAN_TYPE order)
{
    const BYTEARRAYRANGE range = bytesRange(bitOffset, bitLength);
    const uint32_t alignment = order == ENDIAN_LITTLE ? BYTEVIEW_ALIGN_LEFT : BYTEVIEW_ALIGN_RIGHT;
    const uint8_t* bytes = nullptr;
    if (apiReport(ByteViewAccessBits(view, &range, alignment, &bytes, nullptr), "ByteViewAccessBits") !=
        RC_SUCCESS)
        return nullptr;
    return bytes;
}

// The text of a view's range decoded from an encoding, copied for the caller (MemFree); NULL when there is
// none. The temporary string goes whatever happened.
static char* bytesReadString(ByteView* view, long long offset, long long length, const char* encoding)
{
    const BYTEARRAYRANGE range = bytesRange(offset, length);
    const uint8_t* bytes = nullptr;
    if (apiReport(ByteViewAccess(view, &range, &bytes), "ByteViewAccess") != RC_SUCCESS)
        bytes = nullptr;
    // After a failed access the string gets no bytes, and its refusal is the one the script sees.
    TarnString* string = nullptr;
    char* copy = nullptr;
    if (apiReport(StringCreateFromCodepageStringWithLength(&string, nullptr, encoding,
                                                           reinterpret_cast<const char*>(bytes), range.length),
                  "StringCreateFromCodepageStringWithLength") == RC_SUCCESS) {
        const char* text = nullptr;
        if (apiReport(StringQueryUTF8String(string, &text), "StringQueryUTF8String") == RC_SUCCESS &&
            text != nullptr) {
            const size_t size = strlen(text) + 1;
            copy = static_cast<char*>(MemAlloc(size));
            if (copy != nullptr)
                memcpy(copy, text, size);
            else
                apiReport(RC_OUT_OF_MEMORY, "StringQueryUTF8String");
        }
    }
    RC_RELEASE(StringDestroy, string);
    return copy;
}

// A script's log message: its text is the argument of the format, never the format itself.
static void bytesLogMessage(LogSrc* source, uint32_t flags, const char* tag, int number, int severity,
                            const char* message)
{
    const LOG_POS position = {};
    apiReport(LogSrcMessage(source, flags, &position, tag != nullptr ? tag : "(null)", number, severity, "%s",
                            message != nullptr ? message : "(null)"),
              "LogSrcMessage");
}
%}

// The classes have no Python doc strings: the signatures written for the rest of the module are cleared
// from their proxies when each class body ends.
#ifdef SWIGPYTHON
%pythoncode %{
def _api_undocumented(members):
    members['__doc__'] = None
    for member in members.values():
        if getattr(member, '__doc__', None) is not None:
            try:
                member.__doc__ = None
            except (AttributeError, TypeError):
                pass
%}
%define API_UNDOCUMENTED
%pythoncode %{
    _api_undocumented(locals())
%}
%enddef
#else
%define API_UNDOCUMENTED
%enddef
#endif

// Pattern bytes: scripts have no `BYTE *` objects, so a pattern is nil/None (refused by the engine) except
// for Python fillRange, whose pattern is bytes or a str's UTF-8 bytes.
#ifdef SWIGPYTHON
%typemap(in) (BYTE const *pattern, size_t patternSize) (Py_ssize_t size = 0, char* data = nullptr)
%{ if ($input == Py_None) {
       $1 = nullptr;
       $2 = 0;
   } else {
       if (PyBytes_Check($input)) {
           if (PyBytes_AsStringAndSize($input, &data, &size) != 0)
               SWIG_fail;
       } else if (PyUnicode_Check($input)) {
           const char* text = PyUnicode_AsUTF8AndSize($input, &size);
           if (text == nullptr)
               SWIG_fail;
           data = const_cast<char*>(text);
       } else {
           SWIG_exception_fail(SWIG_TypeError,
                               "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
       }
       $1 = ($1_ltype)data;
       $2 = static_cast<size_t>(size);
   } %}

// readString's out text is the Python result: a str, None when there is none.
%typemap(in, numinputs=0) char **pText (char* text = nullptr) %{ $1 = &text; %}
%typemap(argout) char **pText
%{ Py_DECREF($result);
   $result = SWIG_FromCharPtr(text$argnum); %}
%typemap(freearg) char **pText %{ MemFree(text$argnum); %}
#endif

#ifdef SWIGLUA
// The out text must be a `char **` object; nil is no place to store it.
%typemap(in, checkfn="lua_isuserdata") char **pText
%{ if (!SWIG_IsOK(SWIG_ConvertPtr(L, $input, (void**)&$1, $descriptor(char **), 0)))
       SWIG_fail_ptr("$symname", $argnum, $descriptor(char **)); %}
#endif

// Checks the wrapper makes before calling the engine.
%contract ByteView::readByte(long long offset) {
require:
    offset >= 0;
}
%contract ByteView::readUnsignedInt(long long offset, long long length, ENDIAN_TYPE endian) {
require:
    offset >= 0;
    length > 0;
    length <= 8;
    endian == ENDIAN_TYPE_BIG || endian == ENDIAN_TYPE_LITTLE;
}
%contract ByteView::readSignedIntBits(long long bitOffset, long long bitLength, ENDIAN_TYPE endian) {
require:
    bitOffset >= 0;
    bitLength > 0;
    bitLength <= 64;
    endian == ENDIAN_TYPE_BIG || endian == ENDIAN_TYPE_LITTLE;
}
%contract ByteView::readUnsignedIntBits(long long bitOffset, long long bitLength, ENDIAN_TYPE endian) {
require:
    bitOffset >= 0;
    bitLength > 0;
    bitLength <= 64;
    endian == ENDIAN_TYPE_BIG || endian == ENDIAN_TYPE_LITTLE;
}
%{
enum { ENDIAN_TYPE_BIG = ENDIAN_BIG, ENDIAN_TYPE_LITTLE = ENDIAN_LITTLE };
%}

%extend ByteArray {
    ByteArray()
    {
        ByteArray* made = nullptr;
        apiReport(ByteArrayCreate(&made), "ByteArrayCreate");
        return made;
    }
    long long getLength()
    {
        BYTEARRAYLENGTH length = 0;
        apiReport(ByteArrayQueryLength($self, &length), "ByteArrayQueryLength");
        return static_cast<long long>(length);
    }
    void deleteRange(long long offset, long long length)
    {
        const BYTEARRAYRANGE range = bytesRange(offset, length);
        bytesEdit($self, BYTEARRAY_CHANGE_DELETE, range,
                  [&] { apiReport(ByteArrayDeleteRange($self, &range), "ByteArrayDeleteRange"); });
    }
    void fillRange(long long offset, long long length, BYTE const *pattern, size_t patternSize)
    {
        const BYTEARRAYRANGE range = bytesRange(offset, length);
        bytesEdit($self, BYTEARRAY_CHANGE_SCRIPT_FILL_RANGE, range, [&] {
            apiReport(ByteArrayFillRange($self, &range, pattern, patternSize), "ByteArrayFillRange");
        });
    }
    void writeSignedInt(long long value, long long position, long long length, ENDIAN_TYPE endian)
    {
        BYTEARRAYRANGE bits;
        if (bytesBitRange(position, length, "ByteArrayWriteSignedInt", &bits))
            apiReport(ByteArrayWriteSignedInt($self, &bits, value, endian), "ByteArrayWriteSignedInt");
    }
    void writeSignedIntBits(long long value, long long bitPosition, long long bitLength, ENDIAN_TYPE endian)
    {
        const BYTEARRAYRANGE bits = bytesRange(bitPosition, bitLength);
        apiReport(ByteArrayWriteSignedInt($self, &bits, value, endian), "ByteArrayWriteSignedInt");
    }
    void writeUnsignedInt(unsigned long long value, long long position, long long length, ENDIAN_TYPE endian)
    {
        BYTEARRAYRANGE bits;
        if (bytesBitRange(position, length, "ByteArrayWriteUnsignedInt", &bits))
            apiReport(ByteArrayWriteUnsignedInt($self, &bits, value, endian), "ByteArrayWriteUnsignedInt");
    }
    void writeUnsignedIntBits(unsigned long long value, long long bitPosition, long long bitLength,
                              ENDIAN_TYPE endian)
    {
        const BYTEARRAYRANGE bits = bytesRange(bitPosition, bitLength);
        apiReport(ByteArrayWriteUnsignedInt($self, &bits, value, endian), "ByteArrayWriteUnsignedInt");
    }
    void insertByte(long long position, unsigned char byte)
    {
        const BYTEARRAYRANGE range = bytesRange(position, 1);
        bytesEdit($self, BYTEARRAY_CHANGE_SCRIPT_INSERT_BYTE, range, [&] {
            apiReport(ByteArrayInsertBytes($self, range.offset, &byte, 1), "ByteArrayInsertBytes");
        });
    }
    void replaceByte(long long position, unsigned char byte)
    {
        const BYTEARRAYRANGE range = bytesRange(position, 1);
        bytesEdit($self, BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE, range, [&] {
            // A byte that cannot go leaves nothing to replace: inserting would lengthen the array.
            if (apiReport(ByteArrayDeleteRange($self, &range), "ByteArrayDeleteRange") == RC_SUCCESS)
                apiReport(ByteArrayInsertBytes($self, range.offset, &byte, 1), "ByteArrayInsertBytes");
        });
    }
    void appendFile(const char* path)
    {
        GioStream* stream = apiOpenFile(path, kApiReadFile);
        if (stream == nullptr)
            return;
        ByteStorage* storage = nullptr;
        if (apiReport(ByteStorageCreateFromFile(&storage, stream), "ByteStorageCreateFromFile") == RC_SUCCESS) {
            apiReport(ByteArrayAppend($self, storage), "ByteArrayAppend");
            if (apiReport(ByteStorageDestroy(storage), "ByteStorageDestroy") != RC_SUCCESS)
                RC_RELEASE(ByteStorageDestroy, storage);
        }
        apiCloseFile(stream, RC_SUCCESS);
    }
    void writeToFile(const char* path)
    {
        GioStream* stream = apiOpenFile(path, kApiWriteFile);
        if (stream == nullptr)
            return;
        apiCloseFile(stream, apiReport(ByteArrayWriteToStream($self, stream), "ByteArrayWriteToStream"));
    }
    API_UNDOCUMENTED
}

%extend ByteView {
    ByteView(ByteArray* pByteArray)
    {
        ByteView* made = nullptr;
        apiReport(ByteViewCreate(&made, pByteArray), "ByteViewCreate");
        return made;
    }
    ByteArray* getByteArray()
    {
        ByteArray* array = nullptr;
        apiReport(ByteViewQueryByteArray($self, &array), "ByteViewQueryByteArray");
        return array;
    }
    long long getLength()
    {
        BYTEARRAYLENGTH length = 0;
        apiReport(ByteViewQueryLength($self, &length), "ByteViewQueryLength");
        return static_cast<long long>(length);
    }
    // -1 when the sequence is not there: no match can start before the data.
    long long findByteSequence(long long offset, long long length, BYTE const *sequence, size_t sequenceSize)
    {
        ByteViewSearch search = {};
        search.kind = BYTEVIEW_SEARCH_BYTES;
        search.start = static_cast<uint64_t>(offset);
        search.length = static_cast<uint64_t>(length);
        search.patternLength = sequenceSize;
        search.pattern = sequence;
        BYTEARRAYRANGE found = {0, 0};
        bool hit = false;
        if (apiReport(ByteViewFind($self, &search, &found, &hit), "ByteViewFind") != RC_SUCCESS || !hit)
            return -1;
        return static_cast<long long>(found.offset);
    }
    int readByte(long long offset)
    {
        const BYTEARRAYRANGE range = bytesRange(offset, 1);
        const uint8_t* bytes = nullptr;
        if (apiReport(ByteViewAccess($self, &range, &bytes), "ByteViewAccess") != RC_SUCCESS || bytes == nullptr)
            return 0;
        return bytes[0];
    }
    // The integer reads convert nothing after a failed access: a range the view cannot give is their
    // failure (IndexError in Python), as for readByte.
    long long readSignedInt(long long offset, long long length, ENDIAN_TYPE endian)
    {
        const BYTEARRAYRANGE range = bytesRange(offset, length);
        const uint8_t* bytes = nullptr;
        int64_t value = 0;
        if (apiReport(ByteViewAccess($self, &range, &bytes), "ByteViewAccess") == RC_SUCCESS)
            apiReport(QuerySignedIntFromData(&value, bytes, static_cast<size_t>(length), endian),
                      "QuerySignedIntFromData");
        return value;
    }
    long long readSignedIntBits(long long bitOffset, long long bitLength, ENDIAN_TYPE endian)
    {
        const uint8_t* bytes = bytesAccessBits($self, bitOffset, bitLength, endian);
        int64_t value = 0;
        if (bytes != nullptr)
            apiReport(QuerySignedIntFromDataBits(&value, bytes, static_cast<uint64_t>(bitLength), endian),
                      "QuerySignedIntFromDataBits");
        return value;
    }
    unsigned long long readUnsignedInt(long long offset, long long length, ENDIAN_TYPE endian)
    {
        const BYTEARRAYRANGE range = bytesRange(offset, length);
        const uint8_t* bytes = nullptr;
        uint64_t value = 0;
        if (apiReport(ByteViewAccess($self, &range, &bytes), "ByteViewAccess") == RC_SUCCESS)
            apiReport(QueryUnsignedIntFromData(&value, bytes, static_cast<size_t>(length), endian),
                      "QueryUnsignedIntFromData");
        return value;
    }
    unsigned long long readUnsignedIntBits(long long bitOffset, long long bitLength, ENDIAN_TYPE endian)
    {
        const uint8_t* bytes = bytesAccessBits($self, bitOffset, bitLength, endian);
        uint64_t value = 0;
        if (bytes != nullptr)
            apiReport(QueryUnsignedIntFromData(&value, bytes, static_cast<size_t>((bitLength + 7) / 8), endian),
                      "QueryUnsignedIntFromData");
        return value;
    }
    // Lua stores a copy of the text through the out pointer, for the script to keep; Python returns it.
    void readString(char **pText, long long offset, long long length, const char* encoding)
    {
        char* text = bytesReadString($self, offset, length, encoding);
#ifdef SWIGLUA
        if (pText != nullptr)
            *pText = text;
        else
            MemFree(text);
#else
        *pText = text;
#endif
    }
    API_UNDOCUMENTED
}

%extend TarnString {
    TarnString(StringFactory* pStringFactory)
    {
        TarnString* made = nullptr;
        apiReport(StringCreate(&made, pStringFactory), "StringCreate");
        return made;
    }
    const char* getEncoding()
    {
        StringEncoding encoding = nullptr;
        apiReport(StringQueryEncoding($self, &encoding), "StringQueryEncoding");
        return encoding;
    }
    API_UNDOCUMENTED
}

%extend StringFactory {
    StringFactory()
    {
        StringFactory* made = nullptr;
        apiReport(StringFactoryCreate(&made, nullptr, 0), "StringFactoryCreate");
        return made;
    }
    API_UNDOCUMENTED
}

%extend Log {
    Log()
    {
        Log* made = nullptr;
        if (apiReport(LogCreate(&made), "LogCreate") == RC_SUCCESS)
            apiReport(LogSetSeverityMask(made, LOG_MASK_ALL_SEVERITIES), "LogSetSeverityMask");
        return made;
    }
    void attachSource(LogSrc* pLogSrc) { apiReport(LogAttachSrc($self, pLogSrc), "LogAttachSrc"); }
    void attachDestination(LogDest* pLogDest) { apiReport(LogAttachDest($self, pLogDest), "LogAttachDest"); }
    API_UNDOCUMENTED
}

%extend LogSrc {
    LogSrc()
    {
        LogSrc* made = nullptr;
        apiReport(LogSrcCreate(&made), "LogSrcCreate");
        return made;
    }
    void logMessage(const char* tag, int number, int severity, const char* message)
    {
        bytesLogMessage($self, 0, tag, number, severity, message);
    }
    void logMessageForced(const char* tag, int number, int severity, const char* message)
    {
        bytesLogMessage($self, LOG_MESSAGE_FORCED, tag, number, severity, message);
    }
    void logMessageHighlight(const char* tag, int number, int severity, const char* message)
    {
        bytesLogMessage($self, LOG_MESSAGE_FORCED | LOG_MESSAGE_HIGHLIGHT, tag, number, severity, message);
    }
    API_UNDOCUMENTED
}

%extend LogDest {
    LogDest(const char* path)
    {
        LogDest* made = nullptr;
        if (apiReport(LogDestCreate(&made, LOGDEST_FLUSH), "LogDestCreate") == RC_SUCCESS &&
            apiReport(LogDestOpen(made, path), "LogDestOpen") != RC_SUCCESS) {
#ifdef SWIGPYTHON
            // Python answers the failed open with its exception alone: no proxy would hold the record.
            RC_RELEASE(LogDestDestroy, made);
#endif
        }
        return made;
    }
    API_UNDOCUMENTED
}
