/*
 * Drives an XML writer through small documents and compares the bytes that reach a stream, or the
 * tree libxml2 parses back from them, with what is expected. A MemoryDocument pairs a writer with
 * a memory stream, Text supplies engine strings, and Parsed turns finished output back into a
 * tree. Output is buffered, so a test writes first, then closes or destroys the writer, and only
 * then looks at the stream. The failure tests use FailingStream instead, whose static flags and
 * close counter are reset by its open function, so they handle one stream at a time. A stream
 * outlives the writer opened on it and is destroyed last.
 */
#include "c/twxmlwriter.h"

#include "c/gio.h"
#include "c/strutil.h"
#include "tests/c/bytes_fixture.h"
#include "tests/c/locale_fixture.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace {

using bytes_test::TraceLines;

// Expected only where a test calls XmlWriterStartDocument; without that call the output begins
// directly with the root element.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A writer opened on a memory stream; text() closes the writer and hands back what reached the stream.
class MemoryDocument {
public:
    // Leaves the document unstarted, so that a test decides whether a declaration is written. The
    // checks are EXPECT and not ASSERT because ASSERT returns from the function, which a
    // constructor does not allow.
    explicit MemoryDocument(bool closeStream = false)
    {
        EXPECT_EQ(GioCreateMemory(&stream_), RC_SUCCESS);
        EXPECT_EQ(GioOpenFile(stream_, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
        EXPECT_EQ(XmlWriterCreate(&writer_), RC_SUCCESS);
        EXPECT_EQ(XmlWriterOpen(writer_, stream_, closeStream), RC_SUCCESS);
    }
    // The writer goes first: destroying one that is still open finishes its document, and that
    // needs the stream.
    ~MemoryDocument()
    {
        EXPECT_EQ(XmlWriterDestroy(writer_), RC_SUCCESS);
        EXPECT_EQ(GioDestroy(stream_), RC_SUCCESS);
    }
    // A copy would destroy the same writer and stream a second time.
    MemoryDocument(const MemoryDocument&) = delete;
    MemoryDocument& operator=(const MemoryDocument&) = delete;

    XmlWriter* writer() const { return writer_; }
    GioStream* stream() const { return stream_; }

    // Closing comes before the query because buffered output and the end tags of open elements
    // reach the stream only then. The result is a copy, so it stays valid after the stream is
    // gone. The writer accepts no further elements afterwards.
    std::string text()
    {
        EXPECT_EQ(XmlWriterClose(writer_), RC_SUCCESS);
        const uint8_t* data = nullptr;
        uint64_t count = 0;
        EXPECT_EQ(GioMemoryQueryData(stream_, &data, &count), RC_SUCCESS);
        return data != nullptr ? std::string(reinterpret_cast<const char*>(data), count) : std::string();
    }

private:
    GioStream* stream_ = nullptr;
    XmlWriter* writer_ = nullptr;
};

// An engine string made from UTF-8 or UTF-16, released with the holder.
class Text {
public:
    explicit Text(const char* utf8)
    {
        EXPECT_EQ(StringCreateFromUtf8String(&string_, nullptr, utf8), RC_SUCCESS);
    }
    // Passes the length explicitly, so a zero unit inside the text is kept and does not end it. An
    // unpaired or forbidden unit can be handed over this way too.
    explicit Text(const std::u16string& units)
    {
        EXPECT_EQ(
            StringCreateFromUtf16String(&string_, nullptr, units.data(), static_cast<int64_t>(units.size())),
            RC_SUCCESS);
    }
    ~Text() { EXPECT_EQ(StringDestroy(string_), RC_SUCCESS); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    TarnString* get() const { return string_; }

private:
    TarnString* string_ = nullptr;
};

// The document parsed back by libxml2 itself; NULL when it is not well-formed.
struct Parsed {
    // No parser options are given, so libxml2 does not try to recover from errors and a malformed
    // document yields NULL. The file name only labels its messages.
    explicit Parsed(const std::string& text)
        : document(xmlReadMemory(text.data(), static_cast<int>(text.size()), "written.xml", nullptr, 0))
    {
    }
    ~Parsed()
    {
        if (document != nullptr)
            xmlFreeDoc(document);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    xmlNodePtr root() const { return document != nullptr ? xmlDocGetRootElement(document) : nullptr; }
    // Returns "<absent>" for a missing attribute, which keeps it apart from one that is present
    // but empty. xmlGetProp hands over an allocated string, so it is copied and then freed.
    std::string attribute(const char* name) const
    {
        xmlChar* value = xmlGetProp(root(), BAD_CAST name);
        const std::string copy = value != nullptr ? reinterpret_cast<const char*>(value) : "<absent>";
        xmlFree(value);
        return copy;
    }
    // The text of the root's first child node of the type.
    std::string child(xmlElementType type) const
    {
        for (xmlNodePtr node = root()->children; node != nullptr; node = node->next)
            if (node->type == type)
                return node->content != nullptr ? reinterpret_cast<const char*>(node->content) : "";
        return "<absent>";
    }

    xmlDocPtr document;
};

// The element is never ended explicitly: ending the document closes it, and having no content it
// becomes a single empty tag followed by a line feed.
TEST(XmlWriter, OneElementWithAnAttributeIsTheDeclarationAndTheElement)
{
    MemoryDocument out;
    ASSERT_EQ(XmlWriterStartDocument(out.writer()), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "ufwb"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttribute(out.writer(), "version", "1.12"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterEndDocument(out.writer()), RC_SUCCESS);
    EXPECT_EQ(out.text(), kDeclaration + "<ufwb version=\"1.12\"/>\n");
}

// grammar sits at level 1 and gets 4 blanks, its children at level 2 get 8. An element holding
// text stays on one line, since a break or indentation inside it would become part of the text.
TEST(XmlWriter, ChildrenAreIndentedFourBlanksPerLevel)
{
    MemoryDocument out;
    Text text("t");
    ASSERT_EQ(XmlWriterStartDocument(out.writer()), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "ufwb"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "grammar"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "structure"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterEndElement(out.writer()), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "description"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteString(out.writer(), text.get()), RC_SUCCESS);
    // Closing ends the document and every element still open.
    EXPECT_EQ(out.text(), kDeclaration + "<ufwb>\n"
                                         "    <grammar>\n"
                                         "        <structure/>\n"
                                         "        <description>t</description>\n"
                                         "    </grammar>\n"
                                         "</ufwb>\n");
}

TEST(XmlWriter, WritesEachAttributeForm)
{
    locale_test::CommaLocaleScope scope; // numbers must not take the locale's decimal comma
    // Without an active comma locale 1.5 would print as 1.50 anyway, and the test would prove
    // nothing about the locale.
    ASSERT_TRUE(scope.active()) << scope.problem();
    MemoryDocument out;
    // An empty string must still give an attribute, n="", and not drop it.
    Text empty("");
    Text value("x y");
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeBool(out.writer(), "t", true), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeBool(out.writer(), "f", false), RC_SUCCESS);
    // The smallest values are used because their magnitude has no positive counterpart in the same
    // type, so a conversion that negates first would overflow.
    ASSERT_EQ(XmlWriterWriteAttributeInt(out.writer(), "i", INT32_MIN), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeInt64(out.writer(), "l", INT64_MIN), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeString(out.writer(), "s", value.get()), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeString(out.writer(), "n", empty.get()), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttributeFormat(out.writer(), "d", "%.2f|%d", 1.5, 12345), RC_SUCCESS);
    ASSERT_EQ(XmlWriterEndElement(out.writer()), RC_SUCCESS);
    EXPECT_EQ(out.text(),
              "<e t=\"yes\" f=\"no\" i=\"-2147483648\" l=\"-9223372036854775808\" s=\"x y\" n=\"\" "
              "d=\"1.50|12345\"/>\n");
}

TEST(XmlWriter, FormattedAttributeIsCutAt1023BytesOnACharacterBoundary)
{
    // All inputs but the first are 1024 bytes long, one over the limit. With 1022 letters and a
    // two-byte character, byte 1023 would be half of it, so the cut moves back to 1022. In the
    // last two the character ends exactly at byte 1023, as in 1021 + 2, so only the "b" goes;
    // trimming too eagerly would lose the character as well.
    const struct {
        std::string text;
        std::string kept;
    } cases[] = {
        {std::string(2000, 'a'), std::string(1023, 'a')},
        {std::string(1022, 'a') + "\xC3\xA9", std::string(1022, 'a')},                    // é would be split
        {std::string(1021, 'a') + "\xE2\x82\xAC", std::string(1021, 'a')},                // so would €
        {std::string(1020, 'a') + "\xF0\x9F\x98\x80", std::string(1020, 'a')},            // and 😀
        {std::string(1021, 'a') + "\xC3\xA9" + "b", std::string(1021, 'a') + "\xC3\xA9"}, // é fits whole
        {std::string(1019, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(1019, 'a') + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        MemoryDocument out;
        ASSERT_EQ(XmlWriterStartDocument(out.writer()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteAttributeFormat(out.writer(), "v", "%s", c.text.c_str()), RC_SUCCESS);
        // Parsing is part of the check: half a character left at the cut would be malformed UTF-8,
        // and the document would not load.
        const Parsed parsed(out.text());
        ASSERT_NE(parsed.document, nullptr);
        EXPECT_EQ(parsed.attribute("v"), c.kept) << c.text.size();
    }
}

TEST(XmlWriter, CommentsGetABlankAfterHyphensXmlForbidsThere)
{
    // XML allows neither two hyphens in a row in a comment nor a hyphen right before the closing
    // mark. In "a--b-" the first hyphen is followed by another and the last ends the text, so both
    // get a blank, while the second, followed by "b", does not. That gives "a- -b- ".
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"a--b-", "a- -b- "}, {"---", "- - - "}, {"-a", "-a"}, {"a-b", "a-b"}, {"", ""}, {"-", "- "},
    };
    for (const auto& c : cases) {
        MemoryDocument out;
        Text comment(c.text);
        ASSERT_EQ(XmlWriterStartDocument(out.writer()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteComment(out.writer(), comment.get()), RC_SUCCESS);
        const std::string text = out.text();
        // The raw bytes are searched first, markers included, so the blanks are seen exactly where
        // they were written; the parse then shows that the result is a legal comment.
        EXPECT_NE(text.find(std::string("<!--") + c.written + "-->"), std::string::npos) << text;
        const Parsed parsed(text);
        ASSERT_NE(parsed.document, nullptr) << text;
        EXPECT_EQ(parsed.child(XML_COMMENT_NODE), c.written);
    }
}

TEST(XmlWriter, HostileTextsReadBackUnchanged)
{
    // Each text breaks if written raw. A parser turns line feeds and tabs in attribute values into
    // blanks and a carriage return in content into a line feed, so these need character
    // references. "&amp; &#65;" must have its ampersands escaped again, or it would read back as
    // "& A".
    const char* const texts[] = {
        "a--b-",
        "]]>",
        "<![CDATA[x]]>",
        "\"quoted\" 'single'",
        "a < b && c > d",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "line\nbreak\ttab\r\nend",
        "  blanks  ",
        "&amp; &#65;",
        "\xEF\xBF\xBD",
    };
    for (const char* hostile : texts) {
        MemoryDocument out;
        Text text(hostile);
        ASSERT_EQ(XmlWriterStartDocument(out.writer()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteAttribute(out.writer(), "plain", hostile), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteAttributeString(out.writer(), "string", text.get()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteAttributeFormat(out.writer(), "format", "%s", hostile), RC_SUCCESS);
        // The comment is only required to leave the document well-formed here; its text is not
        // compared, because hyphens in it may gain blanks.
        ASSERT_EQ(XmlWriterWriteComment(out.writer(), text.get()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "t"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteString(out.writer(), text.get()), RC_SUCCESS);
        const std::string written = out.text();
        const Parsed parsed(written);
        ASSERT_NE(parsed.document, nullptr) << written;
        EXPECT_EQ(parsed.attribute("plain"), hostile) << written;
        EXPECT_EQ(parsed.attribute("string"), hostile) << written;
        EXPECT_EQ(parsed.attribute("format"), hostile) << written;
        // The comment is also a child of the root, so the lookup asks for the last element, which
        // is "t".
        const xmlNodePtr element = xmlLastElementChild(parsed.root());
        ASSERT_NE(element, nullptr) << written;
        // The content is an allocated copy that the caller must free.
        xmlChar* content = xmlNodeGetContent(element);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)), hostile) << written;
        xmlFree(content);
        EXPECT_EQ(parsed.child(XML_CDATA_SECTION_NODE), "<absent>") << written; // never a section
    }
}

TEST(XmlWriter, RefusesTextsXmlCannotHoldAndWritesNothing)
{
    // The string "a\x1F" "b" is split in two because a hexadecimal escape takes in every hex digit
    // that follows, and "b" is one.
    const char* const plain[] = {
        "\x01",
        "a\x1F"
        "b",
        "\x7F\x0B",         // DEL is allowed, the vertical tab is not
        "\xEF\xBF\xBE",     // U+FFFE
        "\xEF\xBF\xBF",     // U+FFFF
        "\xC3",             // cut short
        "\xC0\xAF",         // overlong
        "\xE0\x80\xAF",     // overlong
        "\xED\xA0\x80",     // surrogate
        "\xF4\x90\x80\x80", // beyond U+10FFFF
        "\xFF",
        "a\x80",
    };
    TraceLines trace;
    for (const char* text : plain) {
        MemoryDocument out;
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
        // Drops the lines of earlier rounds, which would otherwise satisfy the search below.
        trace.clear();
        EXPECT_EQ(XmlWriterWriteAttribute(out.writer(), "bad", text), RC_XML_WRITE);
        EXPECT_EQ(XmlWriterWriteAttributeFormat(out.writer(), "bad", "%s", text), RC_XML_WRITE);
        EXPECT_TRUE(trace.contains("testXmlwriterFilename: Error at xmlTextWriterWriteString"));
        // A refused attribute must leave neither a name nor an open quote behind, and the element
        // must still take further attributes. The expected output therefore holds "good" alone.
        ASSERT_EQ(XmlWriterWriteAttribute(out.writer(), "good", "1"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterEndElement(out.writer()), RC_SUCCESS);
        EXPECT_EQ(out.text(), "<e good=\"1\"/>\n");
    }

    // Engine strings reach the same check: controls, a zero inside the text, the two non-characters.
    const std::u16string strings[] = {u"\u0001", std::u16string(u"a\0b", 3), u"\uFFFE", u"x\uFFFF",
                                      u"\u001B[0m"};
    for (const std::u16string& units : strings) {
        MemoryDocument out;
        Text text(units);
        ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
        trace.clear();
        EXPECT_EQ(XmlWriterWriteAttributeString(out.writer(), "bad", text.get()), RC_XML_WRITE);
        EXPECT_TRUE(trace.contains("testXmlwriterFilename: Error at xmlTextWriterWriteString"));
        EXPECT_EQ(XmlWriterWriteComment(out.writer(), text.get()), RC_XML_WRITE);
        EXPECT_TRUE(trace.contains("testXmlwriterFilename: Error at xmlTextWriterWriteComment"));
        // Refusal has to come before the start tag is closed for content. Had the tag been closed
        // first, the element would end as "<e></e>" instead of "<e/>".
        EXPECT_EQ(XmlWriterWriteString(out.writer(), text.get()), RC_XML_WRITE);
        ASSERT_EQ(XmlWriterEndElement(out.writer()), RC_SUCCESS);
        EXPECT_EQ(out.text(), "<e/>\n");
    }

    // Tab, line feed and carriage return are characters XML holds.
    MemoryDocument out;
    ASSERT_EQ(XmlWriterStartElement(out.writer(), "e"), RC_SUCCESS);
    // This document is not read back. Its element is still open when the writer is destroyed,
    // which must succeed as well.
    EXPECT_EQ(XmlWriterWriteAttribute(out.writer(), "ok", "\t\n\r"), RC_SUCCESS);
}

// Streams whose write or close fails, counting closes.
struct FailingStream {
    // The flags are static because the table holds plain functions, and the handle they receive
    // belongs to the memory stream, leaving no room for state of their own.
    static inline bool failWrite = false;
    static inline bool failClose = false;
    static inline int closes = 0;

    static RC write(void* handle, const void* buffer, uint64_t length)
    {
        if (failWrite)
            return RC_FILE_WRITE;
        return GioMemoryFunctions.write(handle, buffer, length);
    }
    // The real close runs even when a failure is to be reported, so the memory handle is still
    // released and only the result is replaced.
    static RC close(void* handle)
    {
        closes++;
        const RC rc = GioMemoryFunctions.close(handle);
        return failClose ? RC_FILE_CLOSE : rc;
    }
    static GioStream* open(bool writeFails, bool closeFails)
    {
        // Takes over the memory stream's table and replaces two entries; the rest work as usual.
        // Being static, the table is built once and outlives the streams that use it.
        static const GioFunctions functions = [] {
            GioFunctions f = GioMemoryFunctions;
            f.write = write;
            f.close = close;
            return f;
        }();
        // Set on each open, so nothing carries over from an earlier stream. The caller owns the
        // returned stream and must destroy it.
        failWrite = writeFails;
        failClose = closeFails;
        closes = 0;
        GioStream* stream = nullptr;
        EXPECT_EQ(GioCreate(&stream, &functions), RC_SUCCESS);
        EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
        return stream;
    }
};

// Writes a small document; libxml2 holds it in its buffer until the end.
void writeSmallDocument(XmlWriter* writer)
{
    EXPECT_EQ(XmlWriterStartDocument(writer), RC_SUCCESS);
    EXPECT_EQ(XmlWriterStartElement(writer, "ufwb"), RC_SUCCESS);
    EXPECT_EQ(XmlWriterWriteAttribute(writer, "version", "1.12"), RC_SUCCESS);
}

TEST(XmlWriter, AFailingStreamMakesCloseAndDestroyReport)
{
    TraceLines trace;
    // A failing write and a failing close are each tried through an explicit close and through
    // destroy alone. The third case joins a failing write with a request to close the stream.
    const struct {
        bool writeFails;
        bool closeFails;
        bool closeStream;
        bool destroyOnly;
    } cases[] = {
        {true, false, false, false},
        {false, true, true, false},
        {true, false, true, true},
        {false, true, true, true},
    };
    for (const auto& c : cases) {
        GioStream* stream = FailingStream::open(c.writeFails, c.closeFails);
        XmlWriter* writer = nullptr;
        ASSERT_EQ(XmlWriterCreate(&writer), RC_SUCCESS);
        ASSERT_EQ(XmlWriterOpen(writer, stream, c.closeStream), RC_SUCCESS);
        writeSmallDocument(writer);
        trace.clear();
        if (!c.destroyOnly) {
            EXPECT_EQ(XmlWriterClose(writer), RC_XML_WRITE);
            // A failed close still leaves the writer closed, so the error is reported once and the
            // later close and destroy have nothing left to fail on.
            EXPECT_EQ(XmlWriterClose(writer), RC_SUCCESS); // closed all the same
            EXPECT_EQ(XmlWriterDestroy(writer), RC_SUCCESS);
        } else {
            EXPECT_EQ(XmlWriterDestroy(writer), RC_XML_WRITE); // and freed: the sanitizer sees no leak
        }
        EXPECT_TRUE(trace.contains("testXmlwriterFilename: Error at xmlTextWriterEndDocument"));
        // The stream is closed exactly once when asked for, even if the write before it failed,
        // and not at all otherwise. The count is taken before GioDestroy so that it reflects the
        // writer alone.
        EXPECT_EQ(FailingStream::closes, c.closeStream ? 1 : 0);
        // Lifted so that a close made while the stream is torn down would not report a failure.
        FailingStream::failClose = false;
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    }
}

TEST(XmlWriter, AWriteFailingInTheMiddleFailsTheNextOperations)
{
    TraceLines trace;
    GioStream* stream = FailingStream::open(true, false);
    XmlWriter* writer = nullptr;
    ASSERT_EQ(XmlWriterCreate(&writer), RC_SUCCESS);
    ASSERT_EQ(XmlWriterOpen(writer, stream, false), RC_SUCCESS);
    writeSmallDocument(writer);
    // More than libxml2 buffers, so that its write reaches the stream before the end.
    RC rc = RC_SUCCESS;
    // An indented line such as the one for id 0 takes 24 bytes, so a full run makes about 25,900.
    // The loop stops at the first failure and keeps its code; if none came, rc would stay
    // RC_SUCCESS and the check below would fail.
    for (int i = 0; i < 1000 && rc == RC_SUCCESS; i++) {
        rc = XmlWriterStartElement(writer, "structure");
        if (rc == RC_SUCCESS)
            rc = XmlWriterWriteAttributeInt(writer, "id", i);
        if (rc == RC_SUCCESS)
            rc = XmlWriterEndElement(writer);
    }
    EXPECT_EQ(rc, RC_XML_WRITE);
    // The failure is not forgotten after being returned once: destroying the writer reports it
    // again.
    EXPECT_EQ(XmlWriterDestroy(writer), RC_XML_WRITE);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
}

TEST(XmlWriter, ClosesTheStreamOnlyWhenAskedTo)
{
    for (const bool closeStream : {false, true}) {
        MemoryDocument out(closeStream);
        writeSmallDocument(out.writer());
        // Reading works in both rounds, so the memory stream keeps its data available after it has
        // been closed.
        EXPECT_EQ(out.text(), kDeclaration + "<ufwb version=\"1.12\"/>\n");
        bool open = false;
        ASSERT_EQ(GioQueryOpen(out.stream(), &open), RC_SUCCESS);
        EXPECT_EQ(open, !closeStream);
    }
}

TEST(XmlWriter, LifecycleOutsideItsOrder)
{
    TraceLines trace;
    XmlWriter* writer = nullptr;
    ASSERT_EQ(XmlWriterCreate(&writer), RC_SUCCESS);
    EXPECT_EQ(XmlWriterClose(writer), RC_SUCCESS); // never opened: nothing to do
    EXPECT_EQ(XmlWriterStartElement(writer, "e"), RC_INVALID_PARAMETER);
    EXPECT_EQ(XmlWriterOpen(nullptr, nullptr, false), RC_INVALID_PARAMETER);

    GioStream* first = nullptr;
    GioStream* second = nullptr;
    ASSERT_EQ(GioCreateMemory(&first), RC_SUCCESS);
    ASSERT_EQ(GioCreateMemory(&second), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(first, GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(second, GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterOpen(writer, first, false), RC_SUCCESS);
    // A second open is refused without replacing the first stream: "<a/>" below still ends up in
    // the first.
    EXPECT_EQ(XmlWriterOpen(writer, second, false), RC_INCONSISTENT_STATE);
    EXPECT_EQ(XmlWriterEndDocument(writer), RC_SUCCESS); // not started: nothing
    ASSERT_EQ(XmlWriterStartElement(writer, "a"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterEndElement(writer), RC_SUCCESS);
    ASSERT_EQ(XmlWriterClose(writer), RC_SUCCESS);
    // A closed writer answers as one never opened does, with RC_INVALID_PARAMETER.
    EXPECT_EQ(XmlWriterEndElement(writer), RC_INVALID_PARAMETER);

    // Closed, the writer opens again on another stream.
    ASSERT_EQ(XmlWriterOpen(writer, second, false), RC_SUCCESS);
    writeSmallDocument(writer);
    // No close precedes this, so destroy itself must end the document and deliver it to the second
    // stream, as the check further down confirms.
    EXPECT_EQ(XmlWriterDestroy(writer), RC_SUCCESS);

    // The two contents are compared separately to show that reopening carried nothing over: the
    // first has no declaration because its document was never started, while the second is
    // complete with one.
    const uint8_t* data = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(GioMemoryQueryData(first, &data, &count), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), count), "<a/>\n");
    ASSERT_EQ(GioMemoryQueryData(second, &data, &count), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), count),
              kDeclaration + "<ufwb version=\"1.12\"/>\n");
    EXPECT_EQ(GioDestroy(first), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(second), RC_SUCCESS);
}

} // namespace
