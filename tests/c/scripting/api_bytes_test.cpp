// Byte arrays, byte views, strings and logs as Lua and Python scripts use them: every method with its
// engine results, contracts, argument errors and the differences between the languages.
#include "c/bytearray.h"
#include "c/error.h"

#include "tests/c/api_fixture.h"
#include "tests/c/bytes_fixture.h"

#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using bytes_test::ScratchFolder;

// Helpers both languages define: the module's names as globals (Lua), `mk("01 02")` a new array of those
// bytes, `hex(a)` its bytes, `val(f)` what a call answers ("ok" for nothing) or its error.
const char* const kLuaHelpers = R"(
for k, x in pairs(tarnwick) do _G[k] = x end
function mk(h)
  local a = ByteArray()
  local i = 0
  for b in h:gmatch('%x%x') do a:insertByte(i, tonumber(b, 16)); i = i + 1 end
  return a
end
function hex(a)
  local v = ByteView(a)
  local t = {}
  for i = 0, v:getLength() - 1 do t[#t + 1] = string.format('%02X', v:readByte(i)) end
  return table.concat(t, ' ')
end
function val(f)
  local ok, r = pcall(f)
  if not ok then return (tostring(r):gsub('^%[string ".-"%]:%d+: ', '')) end
  if r == nil then return 'ok' end
  return tostring(r)
end
)";

// The `global` line is needed because a piece may hold `return`, so its Python code runs inside a
// function: without it the three helpers would be local to this piece and later pieces could not
// call them. `mk` inserts at index i while the array holds i bytes, so it appends, and an empty
// string gives an empty array. `val` catches BaseException so that whatever the call raises comes
// back as "Type: message" instead of ending the piece.
const char* const kPythonHelpers = R"(global mk, hex, val
def mk(h):
    a = ByteArray()
    for i, b in enumerate(bytes.fromhex(h)):
        a.insertByte(i, b)
    return a
def hex(a):
    v = ByteView(a)
    return ' '.join('%02X' % v.readByte(i) for i in range(v.getLength()))
def val(f):
    try:
        r = f()
    except BaseException as e:
        return type(e).__name__ + ': ' + str(e)
    return 'ok' if r is None else str(r)
)";

// Asks the engine for the wording instead of repeating it in the tables, so a reworded error text
// does not break them. `text` starts as an empty string so that the conversion to std::string is
// valid even if the query leaves the pointer alone.
std::string errorText(RC rc)
{
    const char* text = "";
    ErrorQueryText(rc, &text);
    return text;
}

// Python's exception for an engine code, as the family maps it.
std::string raised(const char* type, const char* operation, RC rc)
{
    // Has the same shape as Python's `val`: the type, a colon, then the exception's message, which
    // is itself the operation and the engine's text. An out of range insert is thus expected as
    // "IndexError: ByteArrayInsertBytes: " and the text of RC_OUT_OF_RANGE.
    return std::string(type) + ": " + operation + ": " + errorText(rc);
}

// This is the bare text Lua answers; the Python columns put "RuntimeError: " in front of it. The
// argument numbers count the view itself as arg1, so arg2 is the offset and arg3 the length in
// bytes, from 1 to 8.
const std::string kReadContract =
    "Contract violation: require: "
    "(arg2>=0)&&(arg3>0)&&(arg3<=8)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)";
// The same rule for reads that count in bits: arg2 is a bit offset and arg3 a width of 1 to 64.
// Neither contract looks at the array's length, so a read past the end passes it and fails in the
// engine instead.
const std::string kBitsContract =
    "Contract violation: require: "
    "(arg2>=0)&&(arg3>0)&&(arg3<=64)&&(arg4==ENDIAN_TYPE_BIG||arg4==ENDIAN_TYPE_LITTLE)";

// A call, what Lua and Python answer, and the bytes after it ("=" : as before; pyAfter when Python's
// differ). A call starting "lua:" or "py:" runs in that language only.
struct CallCase {
    // Hex pairs for `mk`. With "=" this text is also compared with what `hex` prints, so it has to
    // be in that form: upper case, one space between pairs.
    const char* bytes;
    // Written in Python's syntax; `call` rewrites it for Lua.
    const char* call;
    // Holds `val`'s text without the "t:" tag, which runCases adds. It stays empty in a case for
    // Python only, where it is not compared, and the same goes for pyResult in a case for Lua
    // only.
    std::string luaResult;
    std::string pyResult;
    const char* after;
    // A null pointer means `after` holds for both languages. Inserting 300 needs it: Lua cuts 300
    // (0x12C) down to 0x2C and inserts that, while Python refuses the value and leaves the array
    // alone.
    const char* pyAfter;
};

// Fixture that runs one written call in either language. A test hands a table to runCases, which
// picks the cases and the expected column for the current language; `call` turns each case into a
// script piece around the helpers that SetUp defined, and the piece answers the result and the
// bytes left behind. SetUp has to succeed first, since each such piece uses `mk`, `val` and `hex`.
class ApiBytesTest : public api_test::ApiTest {
protected:
    // The helpers only define names and return nothing, so any answer here means the piece did not
    // load as intended. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_EQ(api.run(lua() ? kLuaHelpers : kPythonHelpers).size(), 0u); }

    // A call on `a` (an array of the bytes) or `v` (a view of it), written as Python writes it; Lua calls
    // methods with ':' and says nil for None. Answers what the call gave and the bytes after it.
    std::vector<std::string> call(const std::string& bytes, std::string expression)
    {
        // The array and its view are made afresh for each call, so no case sees an earlier case's
        // edits. The view exists before the call runs, so a read goes through a view made from the
        // same array that `hex` prints afterwards.
        std::string piece = "a = mk('" + bytes + "')\nv = ByteView(a)\n";
        if (lua()) {
            // Only a method name directly followed by "(" is changed, after the single names a or
            // v or after a closing bracket. "a.insertByte(0, 65)" becomes "a:insertByte(0, 65)"
            // and "Log().attachSource(v)" becomes "Log():attachSource(v)", but "(a.getLength)(v)"
            // keeps its dot, because a bracket follows the name. A case relies on that to pass the
            // wrong object as self.
            expression = std::regex_replace(expression, std::regex("(\\b[av]|\\))\\.(\\w+)\\("), "$1:$2(");
            // The word boundaries limit this to None as a whole word, but it does not know about
            // quotes: a None inside a string literal would be changed too.
            expression = std::regex_replace(expression, std::regex("\\bNone\\b"), "nil");
            // The call is wrapped in a function so that `val` can run it under pcall. `hex(a)`
            // comes second so that it shows the array as the call left it, also when the call
            // failed.
            piece += "return val(function() return " + expression + " end), hex(a)";
        } else {
            // A lambda holds one expression only, so a case cannot be a statement such as an
            // assignment.
            piece += "return val(lambda: " + expression + "), hex(a)";
        }
        return api.run(piece);
    }

    // Runs a table of calls in the fixture's language.
    void runCases(const std::vector<CallCase>& cases)
    {
        // Cases for the other language are passed over without a trace in the results, so a wrong
        // prefix would hide a case rather than fail it.
        for (const CallCase& c : cases) {
            std::string expression = c.call;
            // rfind with position 0 can only match at the start, so this is a prefix test that
            // does not search the rest of the text.
            if (expression.rfind("lua:", 0) == 0) {
                if (!lua())
                    continue;
                expression = expression.substr(4);
            } else if (expression.rfind("py:", 0) == 0) {
                if (lua())
                    continue;
                expression = expression.substr(3);
            }
            // pyAfter is looked at in Python only; Lua always uses `after`, even where both are
            // given.
            const char* after = !lua() && c.pyAfter != nullptr ? c.pyAfter : c.after;
            const std::string expectedAfter = std::string(after) == "=" ? c.bytes : after;
            // Both parts come back as script strings, which the answers mark with "t:". Numbers
            // such as 65 carry that tag as well, because `val` turns its result into text.
            const std::vector<std::string> expected = {"t:" + (lua() ? c.luaResult : c.pyResult),
                                                       "t:" + expectedAfter};
            // Compares result and bytes together and goes on after a failure, so one run shows
            // each failing case with its starting bytes and its call.
            EXPECT_EQ(call(c.bytes, expression), expected) << c.bytes << " / " << c.call;
        }
    }

    bytes_test::TraceLines trace;
};

// Each byte equals its own index, so an expected text shows directly which positions an edit
// moved, removed or overwrote.
const char* const kTen = "00 01 02 03 04 05 06 07 08 09";

// The languages report a refused edit differently: Python raises an exception naming the engine
// operation, while Lua's method simply answers nothing, which `val` shows as "ok". In Lua the
// result alone therefore cannot tell a refusal from a success, and only the unchanged bytes prove
// it. Values that cannot be converted are stopped earlier, with an error in Lua too, as for a
// negative number given as unsigned.
TEST_P(ApiBytesTest, EditsChangeTheArrayOrRefuseLeavingItAsItWas)
{
    // Bit offsets count from the highest bit of the first byte in the big endian cases. Writing 5
    // (101) at bit 4 with width 3 makes 00 into 0000 1010, or 0A, and FF into 1111 1011, or FB.
    // Writing -2 (1111 1110) over 8 bits from bit 4 spans two bytes and gives 0F E0. The large
    // number 2305843009213693952 is 2^61, which times 8 is 2^64 and just overflows 64 bits. 2^64 -
    // 2^11 is the largest double below 2^64, hence the bytes ending in F8 00.
    const std::vector<CallCase> cases = {
        {"", "a.getLength()", "0", "0", "=", nullptr},
        {"", "a.insertByte(0, 65)", "ok", "ok", "41", nullptr},
        {"41", "a.insertByte(1, 0xFF)", "ok", "ok", "41 FF", nullptr},
        {"41", "a.insertByte(2, 1)", "ok", raised("IndexError", "ByteArrayInsertBytes", RC_OUT_OF_RANGE), "=",
         nullptr},
        {"41", "a.insertByte(-1, 1)", "ok", raised("IndexError", "ByteArrayInsertBytes", RC_OUT_OF_RANGE),
         "=", nullptr},
        {"41", "a.insertByte(0, 300)", "ok",
         "OverflowError: in method 'ByteArray_insertByte', argument 3 of type 'unsigned char'", "2C 41", "="},
        {"41", "a.insertByte(0, -1)", "number must not be negative",
         "OverflowError: in method 'ByteArray_insertByte', argument 3 of type 'unsigned char'", "=", nullptr},
        {kTen, "a.replaceByte(3, 0)", "ok", "ok", "00 01 02 00 04 05 06 07 08 09", nullptr},
        {kTen, "a.replaceByte(10, 7)", "ok", raised("OSError", "ByteArrayDeleteRange", RC_INVALID_PARAMETER),
         "=", nullptr},
        {kTen, "a.deleteRange(0, 1)", "ok", "ok", "01 02 03 04 05 06 07 08 09", nullptr},
        {kTen, "a.deleteRange(8, 2)", "ok", "ok", "00 01 02 03 04 05 06 07", nullptr},
        {kTen, "a.deleteRange(5, -1)", "ok", raised("OSError", "ByteArrayDeleteRange", RC_INVALID_PARAMETER),
         "=", nullptr},
        {kTen, "a.deleteRange(9, 2)", "ok", raised("OSError", "ByteArrayDeleteRange", RC_INVALID_PARAMETER),
         "=", nullptr},
        {"00 00 00", "a.writeUnsignedInt(0x0102, 0, 2, ENDIAN_TYPE_BIG)", "ok", "ok", "01 02 00", nullptr},
        {"00 00 00", "a.writeUnsignedInt(0x0102, 0, 2, ENDIAN_TYPE_LITTLE)", "ok", "ok", "02 01 00", nullptr},
        {"00 00", "a.writeUnsignedIntBits(5, 4, 3, ENDIAN_TYPE_BIG)", "ok", "ok", "0A 00", nullptr},
        {"FF FF", "a.writeUnsignedIntBits(5, 4, 3, ENDIAN_TYPE_BIG)", "ok", "ok", "FB FF", nullptr},
        {"00 00", "a.writeSignedInt(-1, 1, 1, ENDIAN_TYPE_BIG)", "ok", "ok", "00 FF", nullptr},
        {"00 00", "a.writeSignedIntBits(-2, 4, 8, ENDIAN_TYPE_BIG)", "ok", "ok", "0F E0", nullptr},
        {"00 00", "a.writeUnsignedInt(1, 0, 9, ENDIAN_TYPE_BIG)", "ok",
         raised("IndexError", "ByteArrayWriteUnsignedInt", RC_OUT_OF_RANGE), "=", nullptr},
        {"00 00", "a.writeUnsignedInt(1, 0, 2, ENDIAN_TYPE_DYNAMIC)", "ok",
         raised("OSError", "ByteArrayWriteUnsignedInt", RC_INVALID_PARAMETER), "=", nullptr},
        {"00 00", "a.writeUnsignedInt(1, 0, 0, ENDIAN_TYPE_BIG)", "ok",
         raised("RuntimeError", "ByteArrayWriteUnsignedInt", RC_BUFFER_TOO_SMALL), "=", nullptr},
        // Byte units whose bits do not fit 64 bits are refused before anything is written.
        {"00 00", "a.writeSignedInt(1, 2305843009213693952, 1, ENDIAN_TYPE_BIG)", "ok",
         raised("IndexError", "ByteArrayWriteSignedInt", RC_OUT_OF_RANGE), "=", nullptr},
        {"00 00", "a.writeUnsignedInt(1, 0, 2305843009213693952, ENDIAN_TYPE_BIG)", "ok",
         raised("IndexError", "ByteArrayWriteUnsignedInt", RC_OUT_OF_RANGE), "=", nullptr},
        {"00 00", "py:a.writeUnsignedInt(-1, 0, 1, ENDIAN_TYPE_BIG)", "",
         "OverflowError: in method 'ByteArray_writeUnsignedInt', argument 2 of type 'unsigned long long'",
         "=", nullptr},
        {"00 00 00 00 00 00 00 00", "lua:a.writeUnsignedInt(2^64 - 2^11, 0, 8, ENDIAN_TYPE_BIG)", "ok", "",
         "FF FF FF FF FF FF F8 00", nullptr},
        // Python patterns are bytes or a str's UTF-8 bytes; Lua's a `BYTE *` scripts can only give as nil.
        {kTen, "py:a.fillRange(0, 5, b'ab')", "", "ok", "61 62 61 62 61 05 06 07 08 09", nullptr},
        {"", "py:a.fillRange(0, 5, 'ab')", "", "ok", "61 62 61 62 61", nullptr},
        {"", "py:a.fillRange(0, 2, '\\u00e9')", "", "ok", "C3 A9", nullptr},
        {kTen, "py:a.fillRange(8, 5, b'ab')", "",
         raised("OSError", "ByteArrayFillRange", RC_INVALID_PARAMETER), "=", nullptr},
        {kTen, "py:a.fillRange(0, 5, None)", "",
         raised("OSError", "ByteArrayFillRange", RC_INVALID_PARAMETER), "=", nullptr},
        {kTen, "py:a.fillRange(0, 5, b'')", "", raised("OSError", "ByteArrayFillRange", RC_INVALID_PARAMETER),
         "=", nullptr},
        {kTen, "py:a.fillRange(0, 5, 5)", "",
         "TypeError: in method 'ByteArray_fillRange', argument 4 of type 'BYTE const *'", "=", nullptr},
        {kTen, "lua:a.fillRange(0, 5, None, 2)", "ok", "", "=", nullptr},
        {kTen, "lua:a.fillRange(0, 5, 'ab', 2)",
         "Error in ByteArray::fillRange (arg 4), expected 'BYTE const *' got 'string'", "", "=", nullptr},
        {kTen, "lua:a.fillRange(0, 5, None, -1)", "number must not be negative", "", "=", nullptr},
    };
    runCases(cases);
}

// Failures come in two kinds here. Arguments that break the contract are errors in both languages.
// An engine failure raises in Python, but Lua gets the preset result: 0 for a number, which looks
// the same as a real zero, and -1 for a search. A signed byte read of length 9 has no contract
// error, unlike the unsigned one, and so ends in the second kind.
TEST_P(ApiBytesTest, ReadsAnswerTheBytesOrTheirPresetOrFailTheContract)
{
    // Worked values: 01 02 03 04 read big endian is 0x01020304, or 16909060; its bytes 1 and 2
    // read little endian are 0x0302, or 770. In FA 3C bits 4 to 7 are 1010, which is 10 unsigned
    // and -6 signed, and the 12 bits from bit 4 are 0xA3C, or 2620. Thirteen bits from there would
    // need a seventeenth bit. Lua prints the largest 64-bit value as 1.844674407371e+19 because
    // its number is a double shown with 14 digits.
    const std::vector<CallCase> cases = {
        {"41", "v.readByte(0)", "65", "65", "=", nullptr},
        {"41", "v.readByte(1)", "0", raised("IndexError", "ByteViewAccess", RC_OUT_OF_RANGE), "=", nullptr},
        {"41", "v.readByte(-1)", "Contract violation: require: (arg2>=0)",
         "RuntimeError: Contract violation: require: (arg2>=0)", "=", nullptr},
        {"01 02 03 04", "v.readUnsignedInt(0, 4, ENDIAN_TYPE_BIG)", "16909060", "16909060", "=", nullptr},
        {"01 02 03 04", "v.readUnsignedInt(1, 2, ENDIAN_TYPE_LITTLE)", "770", "770", "=", nullptr},
        {"01 02 03 04", "v.readUnsignedInt(2, 4, ENDIAN_TYPE_BIG)", "0",
         raised("IndexError", "ByteViewAccess", RC_OUT_OF_RANGE), "=", nullptr},
        {kTen, "v.readUnsignedInt(0, 9, ENDIAN_TYPE_BIG)", kReadContract, "RuntimeError: " + kReadContract,
         "=", nullptr},
        {kTen, "v.readUnsignedInt(0, 4, ENDIAN_TYPE_DYNAMIC)", kReadContract,
         "RuntimeError: " + kReadContract, "=", nullptr},
        {kTen, "v.readUnsignedInt(0, 4, 7)", kReadContract, "RuntimeError: " + kReadContract, "=", nullptr},
        {"FF FF FF FF FF FF FF FF", "v.readUnsignedInt(0, 8, ENDIAN_TYPE_BIG)", "1.844674407371e+19",
         "18446744073709551615", "=", nullptr},
        {"FF FE", "v.readSignedInt(0, 2, ENDIAN_TYPE_BIG)", "-2", "-2", "=", nullptr},
        {kTen, "v.readSignedInt(0, 9, ENDIAN_TYPE_BIG)", "0",
         raised("OSError", "QuerySignedIntFromData", RC_INVALID_PARAMETER), "=", nullptr},
        {"FA 3C", "v.readUnsignedIntBits(4, 4, ENDIAN_TYPE_BIG)", "10", "10", "=", nullptr},
        {"FA 3C", "v.readSignedIntBits(4, 4, ENDIAN_TYPE_BIG)", "-6", "-6", "=", nullptr},
        {"FA 3C", "v.readUnsignedIntBits(4, 12, ENDIAN_TYPE_BIG)", "2620", "2620", "=", nullptr},
        {"FF 7F", "v.readSignedIntBits(0, 16, ENDIAN_TYPE_LITTLE)", "32767", "32767", "=", nullptr},
        {"FA 3C", "v.readUnsignedIntBits(4, 13, ENDIAN_TYPE_BIG)", "0",
         raised("IndexError", "ByteViewAccessBits", RC_OUT_OF_RANGE), "=", nullptr},
        {"FA 3C", "v.readUnsignedIntBits(0, 65, ENDIAN_TYPE_BIG)", kBitsContract,
         "RuntimeError: " + kBitsContract, "=", nullptr},
        {"FA 3C", "v.readSignedIntBits(-1, 4, ENDIAN_TYPE_BIG)", kBitsContract,
         "RuntimeError: " + kBitsContract, "=", nullptr},
        {"FA 3C", "v.readSignedIntBits(0, 0, ENDIAN_TYPE_LITTLE)", kBitsContract,
         "RuntimeError: " + kBitsContract, "=", nullptr},
        {"61 62 63", "v.getLength()", "3", "3", "=", nullptr},
        {"61 62 63", "hex(v.getByteArray())", "61 62 63", "61 62 63", "=", nullptr},
        // Scripts have no pattern objects: the engine refuses the missing pattern, which Lua sees as no
        // match.
        {"61 62 63", "v.findByteSequence(0, 3, None, 1)", "-1",
         raised("OSError", "ByteViewFind", RC_INVALID_PARAMETER), "=", nullptr},
        {"61 62 63", "v.findByteSequence(0, 3, None, 0)", "-1",
         raised("OSError", "ByteViewFind", RC_INVALID_PARAMETER), "=", nullptr},
        {"61 62 63", "py:v.findByteSequence(0, 3, b'a', 1)", "",
         "TypeError: in method 'ByteView_findByteSequence', argument 4 of type 'BYTE const *'", "=", nullptr},
        {"61 62 63", "py:v.findByteSequence(0, 3, None, -1)", "",
         "OverflowError: in method 'ByteView_findByteSequence', argument 5 of type 'size_t'", "=", nullptr},
        // Python readString answers the text; Lua's needs a `char **` no script can have.
        {"61 62 63", "py:v.readString(0, 3, 'UTF-8')", "", "abc", "=", nullptr},
        {"E9 74 E9", "py:v.readString(0, 3, 'ISO-8859-1')", "", "\u00e9t\u00e9", "=", nullptr},
        {"61 62 63", "py:v.readString(1, 5, 'UTF-8')", "",
         raised("OSError", "StringCreateFromCodepageStringWithLength", RC_INVALID_PARAMETER), "=", nullptr},
        {"61 62 63", "py:v.readString(0, 3, None)", "",
         raised("OSError", "StringCreateFromCodepageStringWithLength", RC_INVALID_PARAMETER), "=", nullptr},
        {"61 62 63", "py:v.readString(0, 3, 5)", "",
         "TypeError: in method 'ByteView_readString', argument 5 of type 'char const *'", "=", nullptr},
        {"61 62 63", "py:v.readString(None, 3, 'UTF-8')", "",
         "TypeError: in method 'ByteView_readString', argument 3 of type 'long long'", "=", nullptr},
        {"61 62 63", "lua:v.readString(None, 0, 3, 'UTF-8')",
         "Error in ByteView::readString (arg 2), expected 'char **' got 'nil'", "", "=", nullptr},
        {"61 62 63", "lua:v.readString(a, 0, 3, 'UTF-8')",
         "Error in ByteView_readString (arg 2), expected 'char **' got 'ByteArray *'", "", "=", nullptr},
    };
    runCases(cases);
}

TEST_P(ApiBytesTest, IssueSequenceOfEditsGivesItsBytes)
{
    // Lua starts from `mk` because its fillRange takes no text pattern; Python fills five bytes
    // with the repeated "ab", which gives the same 61 62 61 62 61. Replacing index 3 gives 61 62
    // 61 00 61, inserting at the end adds FF, deleting the first byte leaves 62 61 00 61 FF, and
    // 0x0102 written little endian at offset 1 turns 61 00 into 02 01.
    const std::string piece =
        lua() ? "a = mk('61 62 61 62 61')\n"
                "a:replaceByte(3, 0); a:insertByte(5, 0xFF); a:deleteRange(0, 1)\n"
                "a:writeUnsignedInt(0x0102, 1, 2, ENDIAN_TYPE_LITTLE)\n"
                "return hex(a)"
              : "a = ByteArray(); a.fillRange(0, 5, b'ab'); a.replaceByte(3, 0); a.insertByte(5, 0xFF)\n"
                "a.deleteRange(0, 1); a.writeUnsignedInt(0x0102, 1, 2, ENDIAN_TYPE_LITTLE)\n"
                "return hex(a)";
    EXPECT_EQ(api.answer(piece), "t:62 02 01 61 FF");
}

// Wrong counts and kinds never reach the engine; the texts name the method and the argument.
TEST_P(ApiBytesTest, ArgumentErrorsNameMethodAndArgument)
{
    // A null error means that language has no expectation for the call, and the loop skips it.
    struct Case {
        const char* call;
        const char* luaError;
        const char* pyError;
    };
    // Numbers in the texts count the object as argument 1, so the first written argument of a
    // method is 2, while a constructor's first is 1. Lua's count does the same, so
    // `a.getLength(1)` has got 2 args. In Lua a plain value of the wrong kind is reported under
    // "Class::method", but a wrapped object of another class under "Class_method".
    const std::vector<Case> cases = {
        {"lua:a.getLength(1)", "Error in ByteArray::getLength expected 1..1 args, got 2", nullptr},
        {"py:a.getLength(1)", nullptr,
         "TypeError: ByteArray.getLength() takes 1 positional argument but 2 were given"},
        {"a.insertByte('x', 1)", "Error in ByteArray::insertByte (arg 2), expected 'long long' got 'string'",
         "TypeError: in method 'ByteArray_insertByte', argument 2 of type 'long long'"},
        {"a.deleteRange(None, 1)", "Error in ByteArray::deleteRange (arg 2), expected 'long long' got 'nil'",
         "TypeError: in method 'ByteArray_deleteRange', argument 2 of type 'long long'"},
        {"py:a.deleteRange(2**63, 1)", nullptr,
         "OverflowError: in method 'ByteArray_deleteRange', argument 2 of type 'long long'"},
        {"py:a.deleteRange(float('nan'), 1)", nullptr,
         "TypeError: in method 'ByteArray_deleteRange', argument 2 of type 'long long'"},
        {"a.writeSignedInt(1, 0, 1, 'big')",
         "Error in ByteArray::writeSignedInt (arg 5), expected 'ENDIAN_TYPE' got 'string'",
         "TypeError: in method 'ByteArray_writeSignedInt', argument 5 of type 'ENDIAN_TYPE'"},
        {"ByteView(v)", "Error in new_ByteView (arg 1), expected 'ByteArray *' got 'ByteView *'",
         "TypeError: in method 'new_ByteView', argument 1 of type 'ByteArray *'"},
        {"lua:ByteView()", "Error in ByteView::ByteView expected 1..1 args, got 0", nullptr},
        {"lua:(a.getLength)(v)",
         "Error in ByteArray_getLength (arg 1), expected 'ByteArray *' got 'ByteView *'", nullptr},
        {"py:ByteArray.getLength(v)", nullptr,
         "TypeError: in method 'ByteArray_getLength', argument 1 of type 'struct ByteArray *'"},
        {"TarnString(a)",
         "Error in new_TarnString (arg 1), expected 'StringFactory *' got 'ByteArray "
         "*'",
         "TypeError: in method 'new_TarnString', argument 1 of type 'StringFactory *'"},
        {"Log().attachSource(v)", "Error in Log_attachSource (arg 2), expected 'LogSrc *' got 'ByteView *'",
         "TypeError: in method 'Log_attachSource', argument 2 of type 'LogSrc *'"},
        {"LogSrc().logMessage('T', 1, 'x', 'm')",
         "Error in LogSrc::logMessage (arg 4), expected 'int' got 'string'",
         "TypeError: in method 'LogSrc_logMessage', argument 4 of type 'int'"},
        {"LogDest(5)", nullptr, "TypeError: in method 'new_LogDest', argument 1 of type 'char const *'"},
    };
    for (const Case& c : cases) {
        std::string expression = c.call;
        if (expression.rfind("lua:", 0) == 0 || expression.rfind("py:", 0) == 0) {
            // The first letter is enough to tell the prefixes apart, because the test above has
            // already made sure that one is there.
            if ((expression[0] == 'l') != lua())
                continue;
            // Cuts through the first colon, which is the prefix's own, so later colons in the call
            // stay.
            expression = expression.substr(expression.find(':') + 1);
        }
        const char* expected = lua() ? c.luaError : c.pyError;
        if (expected == nullptr)
            continue;
        // Only the first answer, the error text, is compared; the bytes after the call are not
        // checked in this test.
        EXPECT_EQ(call("00", expression)[0], std::string("t:") + expected) << c.call;
    }
}

// The placeholder attribute reads 0, takes an int and changes nothing of the record.
TEST_P(ApiBytesTest, DummyReadsZeroAndIgnoresWrites)
{
    // One object of each of the seven classes is written and read back. LogDest gets /dev/null so
    // that it has a path to open and leaves no file behind. The wrong kind of value is assigned
    // inside a named function in Python, since a lambda cannot hold an assignment.
    const std::string piece =
        lua()
            ? "local objects = {mk('01'), ByteView(mk('01')), TarnString(nil), StringFactory(), Log(), "
              "LogSrc(),\n"
              "                 LogDest('/dev/null')}\n"
              "local seen = {}\n"
              "for _, o in ipairs(objects) do o.dummy = 42; seen[#seen + 1] = tostring(o.dummy) end\n"
              "return table.concat(seen, ','), val(function() objects[1].dummy = 'x' end), hex(objects[1])"
            : "objects = [mk('01'), ByteView(mk('01')), TarnString(None), StringFactory(), Log(), LogSrc(),\n"
              "           LogDest('/dev/null')]\n"
              "seen = []\n"
              "for o in objects:\n"
              "    o.dummy = 42\n"
              "    seen.append(str(o.dummy))\n"
              "def setText(): objects[0].dummy = 'x'\n"
              "return ','.join(seen), val(setText), hex(objects[0])";
    // The object counts as argument 1 here too, so the assigned value is argument 2. Python's text
    // names the setter, Lua's the attribute.
    const std::string wrongKind =
        lua() ? "Error in ByteArray::dummy (arg 2), expected 'int' got 'string'"
              : "TypeError: in method 'ByteArray_dummy_set', argument 2 of type 'int'";
    EXPECT_EQ(api.run(piece), (std::vector<std::string>{"t:0,0,0,0,0,0,0", "t:" + wrongKind, "t:01"}));
}

// A proxy holds its own reference: the array a view hands out outlives both the view's proxy and the
// array's first proxy.
TEST_P(ApiBytesTest, ProxiesKeepTheirRecords)
{
    // The view and the first proxy are dropped before the collection, and the array is edited only
    // after it, so the edit would hit a released record if `g` did not hold a reference. Lua's
    // names are local, so no global keeps the proxies alive. Lua collects twice because a
    // userdata's finalizer runs in one cycle and its memory is freed in a later one.
    const std::string piece = lua() ? "local a = mk('07 08')\n"
                                      "local v = ByteView(a)\n"
                                      "a = nil\n"
                                      "local g = v:getByteArray()\n"
                                      "v = nil\n"
                                      "collectgarbage(); collectgarbage()\n"
                                      "g:insertByte(2, 9)\n"
                                      "return hex(g), g:getLength()"
                                    : "import gc\n"
                                      "a = mk('07 08')\n"
                                      "v = ByteView(a)\n"
                                      "a = None\n"
                                      "g = v.getByteArray()\n"
                                      "v = None\n"
                                      "gc.collect()\n"
                                      "g.insertByte(2, 9)\n"
                                      "return hex(g), g.getLength()";
    // Inserting at index 2 of a two byte array appends. The length is returned as a number, not
    // through `val`, so its tag differs between the languages.
    EXPECT_EQ(api.run(piece), (std::vector<std::string>{"t:07 08 09", pick("f:3", "s:3")}));
}

// Each script edit is one bracket: its observers see one begin and one end of the edit, of its kind.
TEST_P(ApiBytesTest, ObserversSeeOneBracketPerEdit)
{
    // Lives on the stack of one loop pass and reaches the observer as its context pointer, so the
    // observer has to be removed before the pass ends.
    struct Seen {
        int begins = 0;
        int ends = 0;
        std::vector<int> kinds;
    };
    // The lambda captures nothing, which is what lets it convert to a plain function pointer; all
    // it records goes through `context`.
    const FNBYTEARRAYCHANGE observe = [](ByteArray*, void* context, bool begin, BYTEARRAY_CHANGE change,
                                         BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE*) -> RC {
        Seen* seen = static_cast<Seen*>(context);
        // Notifications about other operations are ignored, so only the brackets of edits are
        // counted.
        if (operation == BYTEARRAY_OPERATION_EDIT) {
            (begin ? seen->begins : seen->ends)++;
            // Recorded at begin and at end alike, so a single bracket leaves its kind in the list
            // twice.
            seen->kinds.push_back(change);
        }
        return RC_SUCCESS;
    };
    struct Case {
        const char* call;
        BYTEARRAY_CHANGE kind;
    };
    const std::vector<Case> cases = {
        {"arr.insertByte(0, 1)", BYTEARRAY_CHANGE_SCRIPT_INSERT_BYTE},
        {"arr.replaceByte(3, 0)", BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE},
        {"arr.deleteRange(1, 2)", BYTEARRAY_CHANGE_DELETE},
        {"arr.fillRange(0, 2, b'x')", BYTEARRAY_CHANGE_SCRIPT_FILL_RANGE},
        {"arr.writeUnsignedInt(1, 0, 2, ENDIAN_TYPE_BIG)", BYTEARRAY_CHANGE_VALUE_WRITE},
        {"arr.writeSignedIntBits(1, 3, 9, ENDIAN_TYPE_BIG)", BYTEARRAY_CHANGE_VALUE_WRITE},
    };
    for (const Case& c : cases) {
        // A new array and new counts for each case keep one edit's notifications out of the next.
        ByteArray* array = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), RC_SUCCESS);
        Seen seen;
        // Added after the eight bytes are in place, so that this first insert is not counted as an
        // edit of the script.
        ASSERT_EQ(ByteArrayAddObserver(array, observe, &seen), RC_SUCCESS);
        api.global("arr", "ByteArray", array);
        std::string statement = c.call;
        if (lua()) {
            // The general rewrite in `call` only knows the names a and v, so this name gets its
            // own.
            statement = std::regex_replace(statement, std::regex("arr\\."), "arr:");
            // Lua's fill takes a pattern object no script has: the bracket still opens and closes.
            statement = std::regex_replace(statement, std::regex("b'x'"), "nil, 1");
        }
        // Python needs `global arr`: the assignment at the end would otherwise make the name local
        // to the whole piece, and the edit before it would fail on an unbound variable. Clearing
        // the name takes the script's global hold off the array before the test gives up its own.
        api.run(lua() ? statement + "\narr = nil" : "global arr\n" + statement + "\narr = None");
        EXPECT_EQ(seen.begins, 1) << c.call;
        EXPECT_EQ(seen.ends, 1) << c.call;
        EXPECT_EQ(seen.kinds, (std::vector<int>{c.kind, c.kind})) << c.call;
        // Comes before ByteArrayDestroy, while this test's own reference still guarantees that the
        // array exists.
        EXPECT_EQ(ByteArrayRemoveObserver(array, observe, &seen), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }
}

// Adds a scratch folder to the script fixture. Tests put files there or hand its paths to the
// scripts, then check both the file contents and the list of names, which shows whether a failed
// or finished write left anything extra behind.
class ApiBytesFileTest : public ApiBytesTest {
protected:
    ScratchFolder folder;
    // Single quotes delimit a string in both languages. Nothing is escaped, so a path holding a
    // quote or a backslash would break the piece or change the path.
    std::string quoted(const std::string& path) const { return "'" + path + "'"; }
};

TEST_P(ApiBytesFileTest, AppendFileReadsAFileAndRefusesAMissingOne)
{
    const std::string file = folder.write("in.bin", bytes_test::bytesOf("hello"));
    // The file's five bytes go after the 41 already in the array, so appending keeps what was
    // there.
    EXPECT_EQ(call("41", "a.appendFile(" + quoted(file) + ")"),
              (std::vector<std::string>{"t:ok", "t:41 68 65 6C 6C 6F"}));
    // Lua answers "ok" for the missing file as well, so the unchanged 41 is what shows that
    // nothing was read.
    EXPECT_EQ(call("41", "a.appendFile('" + folder.path() + "/missing')"),
              (std::vector<std::string>{"t:" + pick("ok", raised("OSError", "GioOpenFile", RC_FILE_OPEN)),
                                        "t:41"}));
    // A missing path is not an argument error: it passes the conversion and is refused when the
    // file is opened, with a different code from a file that does not exist.
    EXPECT_EQ(call("41", "a.appendFile(None)"),
              (std::vector<std::string>{
                  "t:" + pick("ok", raised("OSError", "GioOpenFile", RC_INVALID_PARAMETER)), "t:41"}));
}

TEST_P(ApiBytesFileTest, WriteToFileOntoItsOwnSourceKeepsTheData)
{
    const std::string file = folder.write("data.bin", bytes_test::bytesOf("hello"));
    // The target is the very file the array took its bytes from, so emptying it before those bytes
    // had been read would lose "hello". The second array reads the file anew, which separates what
    // was stored from what the first array still holds.
    const std::string piece = "a = ByteArray()\na.appendFile(" + quoted(file) + ")\na.insertByte(0, 0x41)\n" +
                              "a.writeToFile(" + quoted(file) + ")\nb = ByteArray()\nb.appendFile(" +
                              quoted(file) + ")\nreturn hex(a), hex(b)";
    // The file name is part of the text being rewritten. "data.bin" survives because its last "a"
    // follows a letter and so has no word boundary before it; a file named "a.bin" would become
    // "a:bin".
    const std::string script = lua() ? std::regex_replace(piece, std::regex("\\b([ab])\\."), "$1:") : piece;
    EXPECT_EQ(api.run(script), (std::vector<std::string>{"t:41 68 65 6C 6C 6F", "t:41 68 65 6C 6C 6F"}));
    EXPECT_EQ(ScratchFolder::read(file), bytes_test::bytesOf("Ahello"));
    // Only the target remains, so the write leaves no helper file next to it.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"data.bin"});
}

TEST_P(ApiBytesFileTest, WriteToFileThatCannotBeOpenedWritesNothing)
{
    // Three ways for a target to fail at opening: a device, a file in a folder that does not
    // exist, and a folder itself. All of them give the same operation and code.
    for (const std::string& path :
         {std::string("/dev/full"), folder.path() + "/no/such/x.bin", folder.path()}) {
        EXPECT_EQ(call("41", "a.writeToFile(" + quoted(path) + ")")[0],
                  "t:" + pick("ok", raised("OSError", "GioOpenFile", RC_FILE_OPEN)))
            << path;
    }
    EXPECT_TRUE(folder.names().empty());
}

// A replacement that cannot be completed at close leaves the target as it was, and counts as the
// method's failure.
TEST_P(ApiBytesFileTest, WriteToFileReportsAFailedCommit)
{
    const std::string file = folder.write("old.bin", bytes_test::bytesOf("old"));
    struct sigaction ignore = {}, previous = {};
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the engine can report, so this has to be in place
    // before the limit is lowered.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit limit = {}, saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Starts from the saved values and lowers only the soft limit. The hard limit stays, so the
    // process may raise the soft one again afterwards.
    limit = saved;
    limit.rlim_cur = 2; // the buffered bytes are written only when the stream closes
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The answer is only stored here and judged once the limit is back, so that the checks
    // themselves do not run under a two byte limit. Six bytes are enough to exceed it.
    const std::vector<std::string> answer = call("01 02 03 04 05 06", "a.writeToFile(" + quoted(file) + ")");
    // EXPECT rather than ASSERT, so that a failure here still lets the signal handler be restored.
    // The limit goes first: with the old handler back and the limit still low, a longer write
    // could end the process.
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
    // The failure is reported by GioDestroy, not by a write, because the data meets the limit only
    // when the stream closes.
    EXPECT_EQ(answer[0], "t:" + pick("ok", raised("RuntimeError", "GioDestroy", RC_COMMIT_SAVE_FILE)));
    EXPECT_EQ(ScratchFolder::read(file), bytes_test::bytesOf("old"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"old.bin"});
}

// A script's log writes through its own source, log and file destination; its text is never a format.
TEST_P(ApiBytesFileTest, LogWritesScriptMessagesToAFile)
{
    const std::string file = folder.path() + "/script.log";
    // Written once in Python's syntax and rewritten for Lua below. The last line logs through a
    // new source with no log attached, which Python reports as an error and Lua as "ok".
    std::string piece =
        "d = LogDest(" + quoted(file) +
        ")\nl = Log()\ns = LogSrc()\n"
        "l.attachDestination(d)\nl.attachSource(s)\n"
        // The source holds the log and the log its destination: their proxies may go.
        "l = None\nd = None\n" +
        std::string(lua() ? "collectgarbage(); collectgarbage()\n" : "import gc\ngc.collect()\n") +
        "s.logMessage('TAG', 7, SEVERITY_INFO, '100% %s %n')\n"
        "s.logMessage('TAG', 7, SEVERITY_UNKNOWN, 'dropped: no severity')\n"
        "s.logMessageForced(None, 2, SEVERITY_UNKNOWN, None)\n"
        "s.logMessageHighlight('X', 3, SEVERITY_ERROR, 'highlighted')\n"
        "return val(lambda: LogSrc().logMessage('T', 1, SEVERITY_ERROR, 'no log'))";
    if (lua()) {
        // Covers only the three one letter variables; the call on a new `LogSrc()` has no such
        // name and gets its own rule next.
        piece = std::regex_replace(piece, std::regex("\\b([lsd])\\.(\\w+)\\("), "$1:$2(");
        piece = std::regex_replace(piece, std::regex("LogSrc\\(\\)\\.logMessage"), "LogSrc():logMessage");
        piece = std::regex_replace(piece, std::regex("\\bNone\\b"), "nil");
        // The pattern is greedy and tied to the end of the piece, so the bracket it takes off is
        // the one that closes `val`, and "end" lands inside that call.
        piece = std::regex_replace(piece, std::regex("lambda: (.*)\\)$"), "function() return $1 end)");
    }
    EXPECT_EQ(api.answer(piece), "t:" + pick("ok", raised("OSError", "LogSrcMessage", RC_INVALID_PARAMETER)));
    // In Lua `s` is a global that outlives the piece. It is let go, and with it the log and the
    // destination it holds, before the file is read.
    api.run(lua() ? "s = nil; collectgarbage(); collectgarbage()" : "global s\ns = None");
    // The percent signs arrive untouched, and a missing text is written as "(null)". The ordinary
    // message of unknown severity is absent, while the forced one with the same severity is there.
    // Tag and number do not appear in the lines.
    EXPECT_EQ(ScratchFolder::read(file), bytes_test::bytesOf("100% %s %n\n(null)\nhighlighted\n"));
}

TEST_P(ApiBytesFileTest, LogDestOnAPathThatCannotBeOpenedIsStillMade)
{
    // Lua gets an object even though the path cannot be opened. Python's constructor raises the
    // open error instead, so there the script is left without one.
    const std::string piece = lua() ? "local d = LogDest('/nonexistent/x.log')\nreturn d ~= nil"
                                    : "return val(lambda: LogDest('/nonexistent/x.log'))";
    EXPECT_EQ(api.answer(piece), pick("b:1", "t:" + raised("OSError", "LogDestOpen", RC_FILE_OPEN)));
}

TEST_P(ApiBytesTest, StringsAndFactories)
{
    // A string has no encoding to report whether it is made without a factory or with a new one:
    // nil in Lua, None in Python. Both are turned into text so that they can be compared as
    // ordinary answers.
    const std::string piece =
        lua() ? "f = StringFactory()\n"
                "return tostring(TarnString(nil):getEncoding()), tostring(TarnString(f):getEncoding()), f ~= "
                "nil"
              : "f = StringFactory()\n"
                "return str(TarnString(None).getEncoding()), str(TarnString(f).getEncoding()), f is not None";
    EXPECT_EQ(api.run(piece),
              (std::vector<std::string>{pick("t:nil", "t:None"), pick("t:nil", "t:None"), "b:1"}));
}

API_TEST_LANGUAGES(ApiBytesTest);
// The derived fixture is a suite of its own, so the line above does not cover its tests.
API_TEST_LANGUAGES(ApiBytesFileTest);

TEST(ApiBytesPythonTest, ClassesHaveNoDocStrings)
{
    // Declared before the script engine that is given its source, so it is destroyed after it.
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    // `vars` lists only what a class defines itself, so documentation inherited from Python's own
    // object type is not counted. Functions, properties and the class's own text each add to the
    // list if they are not empty, and the answer is the length of that list.
    EXPECT_EQ(api.answer("import inspect\n"
                         "docs = []\n"
                         "for c in (ByteArray, ByteView, TarnString, StringFactory, Log, LogSrc, LogDest):\n"
                         "    members = [m for m in vars(c).values() if inspect.isfunction(m) or "
                         "isinstance(m, property)]\n"
                         "    docs += [m.__doc__ for m in members if m.__doc__]\n"
                         "    docs += [c.__doc__] if c.__doc__ else []\n"
                         "return len(docs)"),
              "s:0");
}

} // namespace
