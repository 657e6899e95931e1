#include "c/twxmlwriter.h"

#include "c/array.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/xmlutil.h"

#include <libxml/xmlwriter.h>

#include <stdarg.h>
#include <string.h>

ENGINE_SOURCE("c/twxmlwriter");

static const char* const kCreating = "testXmlwriterFilename: Error creating the xml writer";
static const char* const kSetIndent = "testXmlwriterFilename: Error at xmlTextWriterSetIndent";
static const char* const kStartDocument = "testXmlwriterFilename: Error at xmlTextWriterStartDocument";
static const char* const kEndDocument = "testXmlwriterFilename: Error at xmlTextWriterEndDocument";
static const char* const kWriteString = "testXmlwriterFilename: Error at xmlTextWriterWriteString";
static const char* const kWriteComment = "testXmlwriterFilename: Error at xmlTextWriterWriteComment";

enum { XML_FORMAT_BUFFER_SIZE = 1024 };

struct _XmlWriter {
    xmlOutputBufferPtr output; // owned by the text writer once that exists
    xmlTextWriterPtr writer;   // NULL while closed
    bool open;
    bool documentStarted;
    GioStream* stream; // not owned
    // Set by the stream callbacks: libxml2 drops the result of the last flush and of the close.
    bool streamFailed;
};

// The operation's trace line, then the usual failure line; the code is always RC_XML_WRITE.
static RC writeFailed(int line, const char* text)
{
    TraceMessage(nullptr, kEngineSource, line, "%s", text);
    return ErrorReport(kEngineSource, line, RC_XML_WRITE);
}

static int streamWrite(void* context, const char* bytes, int count)
{
    XmlWriter* writer = static_cast<XmlWriter*>(context);
    if (count < 0 || GioWrite(writer->stream, bytes, static_cast<uint64_t>(count)) != RC_SUCCESS) {
        writer->streamFailed = true;
        return -1;
    }
    return count;
}

static int streamClose(void* context)
{
    XmlWriter* writer = static_cast<XmlWriter*>(context);
    if (GioClose(writer->stream) != RC_SUCCESS) {
        writer->streamFailed = true;
        return -1;
    }
    return 0;
}

size_t XmlCharLength(const char* text, size_t length, size_t at, bool* allowed)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + at;
    const size_t left = length - at;
    const unsigned char lead = p[0];
    uint32_t code = 0;
    size_t n = 0;
    if (lead < 0x80) {
        code = lead;
        n = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        code = lead & 0x1Fu;
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        code = lead & 0x0Fu;
        n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        code = lead & 0x07u;
        n = 4;
    } else {
        return 0;
    }
    if (n > left)
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((p[k] & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (p[k] & 0x3Fu);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0; // overlong, surrogate or beyond Unicode
    *allowed =
        !((code < 0x20 && code != 0x09 && code != 0x0A && code != 0x0D) || code == 0xFFFE || code == 0xFFFF);
    return n;
}

// Whether the bytes are well-formed UTF-8 of characters XML 1.0 can hold: libxml2 writes whatever it is
// given, and a control character or a broken sequence would make the whole file unreadable.
static bool isXmlText(const char* text, size_t length)
{
    for (size_t i = 0; i < length;) {
        bool allowed = false;
        const size_t n = XmlCharLength(text, length, i, &allowed);
        if (n == 0 || !allowed)
            return false;
        i += n;
    }
    return true;
}

// The string's UTF-8 text, "" when it has none; its length tells an embedded zero, which XML cannot hold.
static RC utf8Of(const TarnString* string, const char** text, size_t* length)
{
    const char* bytes = nullptr;
    uint32_t count = 0;
    RC_TRY(StringQueryUTF8Bytes(string, &bytes, &count));
    *text = bytes != nullptr ? bytes : "";
    *length = bytes != nullptr ? count : 0;
    return RC_SUCCESS;
}

static RC requireOpen(const XmlWriter* writer)
{
    if (writer == nullptr || writer->writer == nullptr)
        return RC_INVALID_PARAMETER;
    return RC_SUCCESS;
}

RC XmlWriterCreate(XmlWriter** writer)
{
    RC_REQUIRE(writer != nullptr);
    XmlUseTrace();
    xmlCheckVersion(20907);
    XmlWriter* created = MemAllocRecord<XmlWriter>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *writer = created;
    return RC_SUCCESS;
}

// Frees a text writer that never reached the caller without closing the stream it was given.
static void abandonTextWriter(xmlTextWriterPtr textWriter, xmlOutputBufferPtr output)
{
    output->closecallback = nullptr;
    if (textWriter != nullptr)
        xmlFreeTextWriter(textWriter);
    else
        xmlOutputBufferClose(output);
}

RC XmlWriterOpen(XmlWriter* writer, GioStream* stream, bool closeStream)
{
    RC_REQUIRE(writer != nullptr && stream != nullptr);
    // A second open would lose the first text writer and its stream.
    if (writer->writer != nullptr)
        return RC_FAIL(RC_INCONSISTENT_STATE);
    XmlUseTrace();
    xmlOutputBufferPtr output = xmlOutputBufferCreateIO(
        streamWrite, closeStream ? streamClose : nullptr, writer, nullptr);
    if (output == nullptr)
        return writeFailed(__LINE__, kCreating);
    xmlTextWriterPtr textWriter = xmlNewTextWriter(output);
    if (textWriter == nullptr) {
        abandonTextWriter(nullptr, output);
        return writeFailed(__LINE__, kCreating);
    }
    if (xmlTextWriterSetIndent(textWriter, 1) < 0 ||
        xmlTextWriterSetIndentString(textWriter, BAD_CAST "    ") < 0) {
        abandonTextWriter(textWriter, output);
        return writeFailed(__LINE__, kSetIndent);
    }
    writer->output = output;
    writer->writer = textWriter;
    writer->stream = stream;
    writer->streamFailed = false;
    writer->documentStarted = false;
    writer->open = true;
    return RC_SUCCESS;
}

RC XmlWriterStartDocument(XmlWriter* writer)
{
    RC_TRY(requireOpen(writer));
    XmlUseTrace();
    if (xmlTextWriterStartDocument(writer->writer, nullptr, "UTF-8", nullptr) < 0)
        return writeFailed(__LINE__, kStartDocument);
    writer->documentStarted = true;
    return RC_SUCCESS;
}

RC XmlWriterEndDocument(XmlWriter* writer)
{
    RC_TRY(requireOpen(writer));
    if (!writer->documentStarted)
        return RC_SUCCESS;
    XmlUseTrace();
    // Left started on failure, so that closing tries again.
    if (xmlTextWriterEndDocument(writer->writer) < 0)
        return writeFailed(__LINE__, kEndDocument);
    writer->documentStarted = false;
    return RC_SUCCESS;
}

RC XmlWriterStartElement(XmlWriter* writer, const char* name)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr);
    XmlUseTrace();
    if (xmlTextWriterStartElement(writer->writer, BAD_CAST name) < 0)
        return writeFailed(__LINE__, kEndDocument);
    return RC_SUCCESS;
}

RC XmlWriterEndElement(XmlWriter* writer)
{
    RC_TRY(requireOpen(writer));
    XmlUseTrace();
    if (xmlTextWriterEndElement(writer->writer) < 0)
        return writeFailed(__LINE__, kEndDocument);
    return RC_SUCCESS;
}

// Every attribute writer ends here; the value's length is given so that an embedded zero is refused.
static RC writeAttribute(XmlWriter* writer, int line, const char* name, const char* text, size_t length)
{
    if (!isXmlText(text, length))
        return writeFailed(line, kWriteString);
    XmlUseTrace();
    if (xmlTextWriterWriteAttribute(writer->writer, BAD_CAST name, BAD_CAST text) < 0)
        return writeFailed(line, kWriteString);
    return RC_SUCCESS;
}

RC XmlWriterWriteAttribute(XmlWriter* writer, const char* name, const char* text)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr && text != nullptr);
    RC_TRY(writeAttribute(writer, __LINE__, name, text, strlen(text)));
    return RC_SUCCESS;
}

RC XmlWriterWriteAttributeString(XmlWriter* writer, const char* name, const TarnString* string)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr && string != nullptr);
    const char* text = nullptr;
    size_t length = 0;
    RC_TRY(utf8Of(string, &text, &length));
    RC_TRY(writeAttribute(writer, __LINE__, name, text, length));
    return RC_SUCCESS;
}

RC XmlWriterWriteAttributeBool(XmlWriter* writer, const char* name, bool value)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr);
    const char* text = value ? "yes" : "no";
    RC_TRY(writeAttribute(writer, __LINE__, name, text, strlen(text)));
    return RC_SUCCESS;
}

// Numbers are formatted here rather than by libxml2, whose formatting follows the process locale.
RC XmlWriterWriteAttributeInt(XmlWriter* writer, const char* name, int32_t value)
{
    RC_TRY(XmlWriterWriteAttributeInt64(writer, name, value));
    return RC_SUCCESS;
}

RC XmlWriterWriteAttributeInt64(XmlWriter* writer, const char* name, int64_t value)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr);
    char digits[TEXT_DECIMAL_SIZE + 1];
    char* end = digits + TEXT_DECIMAL_SIZE;
    *end = '\0';
    const char* p = TextFormatDecimal(value, end);
    RC_TRY(writeAttribute(writer, __LINE__, name, p, static_cast<size_t>(end - p)));
    return RC_SUCCESS;
}

// The length of the text without a UTF-8 sequence that the end cuts short.
static size_t completeUtf8Length(const char* text, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t lead = length;
    for (int back = 0; back < 4 && lead > 0; back++) {
        lead--;
        if (!StringIsUTF8ContinuationByte(p[lead]))
            break;
    }
    if (lead == length || StringIsUTF8ContinuationByte(p[lead]))
        return length;
    const size_t needed = p[lead] >= 0xF0 ? 4 : p[lead] >= 0xE0 ? 3 : p[lead] >= 0xC0 ? 2 : 1;
    return lead + needed > length ? lead : length;
}

RC XmlWriterWriteAttributeFormat(XmlWriter* writer, const char* name, const char* format, ...)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(name != nullptr && format != nullptr);
    char text[XML_FORMAT_BUFFER_SIZE];
    size_t length = 0;
    va_list arguments;
    va_start(arguments, format);
    const RC rc = TextFormatV(text, sizeof(text), &length, format, arguments);
    va_end(arguments);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    if (length == sizeof(text) - 1) {
        length = completeUtf8Length(text, length);
        text[length] = '\0';
    }
    RC_TRY(writeAttribute(writer, __LINE__, name, text, length));
    return RC_SUCCESS;
}

// The UTF-8 text of a string XML can hold; a failure as the operation's own.
static RC xmlTextOf(XmlWriter* writer, const TarnString* string, int line, const char* failure,
                    const char** text, size_t* length)
{
    RC_TRY(requireOpen(writer));
    RC_REQUIRE(string != nullptr);
    RC_TRY(utf8Of(string, text, length));
    if (!isXmlText(*text, *length))
        return writeFailed(line, failure);
    return RC_SUCCESS;
}

RC XmlWriterWriteString(XmlWriter* writer, const TarnString* string)
{
    const char* text = nullptr;
    size_t length = 0;
    RC_TRY(xmlTextOf(writer, string, __LINE__, kWriteString, &text, &length));
    XmlUseTrace();
    if (xmlTextWriterWriteString(writer->writer, BAD_CAST text) < 0)
        return writeFailed(__LINE__, kWriteString);
    return RC_SUCCESS;
}

RC XmlWriterWriteComment(XmlWriter* writer, const TarnString* string)
{
    const char* text = nullptr;
    size_t length = 0;
    RC_TRY(xmlTextOf(writer, string, __LINE__, kWriteComment, &text, &length));
    // "--" may not stand inside a comment, nor "-" at its end, where it would run into "-->".
    GrowArray<char> comment;
    if (comment.reserve(static_cast<uint64_t>(length) * 2 + 1) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    for (size_t i = 0; i < length; i++) {
        comment.append(text[i]);
        if (text[i] == '-' && (i + 1 == length || text[i + 1] == '-'))
            comment.append(' ');
    }
    comment.append('\0'); // room was reserved for every append: none can fail
    XmlUseTrace();
    if (xmlTextWriterWriteComment(writer->writer, BAD_CAST comment.data) < 0)
        return writeFailed(__LINE__, kWriteComment);
    return RC_SUCCESS;
}

RC XmlWriterClose(XmlWriter* writer)
{
    RC_REQUIRE(writer != nullptr);
    if (writer->writer == nullptr)
        return RC_SUCCESS;
    XmlUseTrace();
    // libxml2 keeps a failed output broken, so a later try could not succeed: the text writer goes in every
    // case, and everything that failed on the way is reported.
    bool failed = false;
    if (writer->documentStarted) {
        failed = xmlTextWriterEndDocument(writer->writer) < 0;
        writer->documentStarted = false;
    }
    // xmlFreeTextWriter flushes and closes too, but drops both results.
    if (xmlTextWriterFlush(writer->writer) < 0)
        failed = true;
    xmlFreeTextWriter(writer->writer);
    writer->writer = nullptr;
    writer->output = nullptr;
    writer->open = false;
    writer->stream = nullptr;
    if (writer->streamFailed)
        failed = true;
    writer->streamFailed = false;
    if (failed)
        return writeFailed(__LINE__, kEndDocument);
    return RC_SUCCESS;
}

RC XmlWriterDestroy(XmlWriter* writer)
{
    RC_REQUIRE(writer != nullptr);
    const RC rc = XmlWriterClose(writer);
    MemFree(writer);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}
