// The file object binary-template drivers read through, `tarnwick.ByteView`: handed to a Python function as a
// byte-view argument, it reads, seeks and tells over the engine view as io streams do, holds the view alive,
// and cannot be made from Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/testing.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"

#include "tests/c/log_fixture.h"
#include "python_engine_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace python_test;
using Texts = std::vector<std::string>;

// A view over `size` bytes whose byte i is (i * 7 + 3) mod 256, made of pieces of at most `piece` bytes.
struct View {
    // Checks are EXPECT because a fatal assertion cannot return from a constructor, so a failed
    // step is reported and construction goes on.
    explicit View(size_t size, size_t piece = SIZE_MAX)
    {
        ByteArray* made = nullptr;
        EXPECT_EQ(ByteArrayCreate(&made), RC_SUCCESS);
        array = made;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        // With the default piece the first insert takes the whole size and `at` jumps to SIZE_MAX,
        // which ends the loop. A size of 3 MiB + 11 with 700 KiB pieces makes five inserts: four
        // of 716,800 bytes and a last one of 278,539.
        for (size_t at = 0; at < size; at += piece) {
            const size_t count = std::min(piece, size - at);
            EXPECT_EQ(ByteArrayInsertBytes(array, at, bytes.data() + at, count), RC_SUCCESS);
        }
        EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    }
    ~View()
    {
        // A test that gives the view back itself sets this pointer to null, so that the reference
        // is not released twice.
        if (view != nullptr) {
            EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
        }
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }
    // A copy would hold the same two pointers, and both destructors would destroy them.
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    ByteArray* array = nullptr;
    ByteView* view = nullptr;
};

// A Python engine with the script's functions; call(f, view) hands the view (or none) to function f.
struct Streams {
    explicit Streams(const std::string& source) : engine(pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source()))
    {
        // The helper lines come before the test's source so that its functions can call them.
        // PERIOD follows the rule of View's bytes, which starts over after 256 of them;
        // expected(300) joins two periods and cuts the 512 bytes to 300.
        EXPECT_EQ(runSource(engine.get(), "import io, sys, warnings\n"
                                          "PERIOD = bytes((i * 7 + 3) & 255 for i in range(256))\n"
                                          "def expected(n):\n"
                                          "    return (PERIOD * (n // 256 + 1))[:n]\n" +
                                              source),
                  RC_SUCCESS);
    }
    // Gives back what the function returned as texts of type and value, such as "bool true"; a
    // list or tuple gives one text per item.
    Texts call(const char* function, ByteView* view, uint64_t start = 0)
    {
        ArgumentsPtr arguments = newArguments();
        // The pointer travels as a 64-bit number, a null view as 0. The last parameter carries the
        // stream's starting offset.
        EXPECT_EQ(ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_BYTE_VIEW,
                                        reinterpret_cast<uint64_t>(view), start),
                  RC_SUCCESS);
        EXPECT_EQ(callFunction(engine.get(), function, arguments.get()), RC_SUCCESS);
        return returned(engine.get());
    }

    // Stands before the engine because members are built in order of declaration and destroyed in
    // reverse: the engine takes its log source from here.
    log_test::LogMessages log;
    EnginePtr engine;
};

// Follows the position over the bytes 3, 10 and 17. Seeks before the start stop at 0 and seeks
// past the end at 3; the float 2.0 moves to 2 with a DeprecationWarning. From there read(-1) gives
// the rest, as a read without a size or with None does. seek answers None, not the new position.
TEST(PythonByteViewTest, ReadSeekAndTellFollowTheRules)
{
    Streams streams(R"(
def steps(f):
    out = []
    f.seek(-5, 2); out.append(f.tell())
    out.append(f.read()); out.append(f.tell())
    f.seek(10); out.append(f.tell())
    f.seek(0); f.seek(-1, 1); out.append(f.tell())
    f.seek(-1); out.append(f.tell())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f.seek(2.0)
    out.append((f.tell(), [w.category.__name__ + ": " + str(w.message) for w in caught]))
    out.append(f.read(-1)); out.append(f.read()); out.append(f.tell())
    f.seek(1); out.append(f.read(1)); out.append(f.read(0)); out.append(f.read(None))
    f.seek(1, 2); out.append(f.tell())
    out.append(f.seek(0))
    return repr(out)
)");
    View view(3);
    EXPECT_EQ(
        streams.call("steps", view.view),
        (Texts{
            "string [0, b'\\x03\\n\\x11', 3, 3, 0, 0, (2, ['DeprecationWarning: integer argument expected, "
            "got float']), b'\\x11', b'', 3, b'\\n', b'', b'\\x11', 3, None]"}));
}

TEST(PythonByteViewTest, TheTypeIsAnIoStreamScriptsCannotMake)
{
    // The last two facts tell the stream type from the script API's: both are called ByteView in a
    // module named tarnwick, but sys.modules holds the API's module, whose ByteView is another
    // type.
    Streams streams(R"(
def facts(f):
    t = type(f)
    return [t.__module__ + "." + t.__qualname__, t.__doc__, f.readable(), f.seekable(),
            isinstance(f, io.RawIOBase), f.read.__doc__, f.seek.__doc__, f.tell.__doc__,
            hasattr(sys.modules["tarnwick"], "StructureMapper"), "tarnwick" in sys.modules and
            sys.modules["tarnwick"].ByteView is not t]
def refusals(f):
    t = type(f)
    out = []
    for make in (lambda: t(12345), lambda: t(), lambda: t.__new__(t), lambda: io.RawIOBase.__new__(t),
                 lambda: object.__new__(t)):
        try:
            make()
            out.append("made")
        except TypeError:
            out.append("TypeError")
    return out
)");
    View view(4);
    EXPECT_EQ(streams.call("facts", view.view),
              (Texts{"string tarnwick.ByteView", "string PythonByteView objects", "bool true", "bool true",
                     "bool true", "string Read from ByteView handle", "string Seek ByteView handle",
                     "string Tell ByteView handle", "bool true", "bool true"}));
    // Calling the type, calling its own __new__ and calling the __new__ of RawIOBase or object on
    // it must each end in TypeError.
    EXPECT_EQ(streams.call("refusals", view.view), Texts(5, "string TypeError"));
}

// The type's own module holds it as "ByteView" and never enters sys.modules, where "tarnwick" is the script
// API's module.
TEST(PythonByteViewTest, TheTypesModuleStaysApart)
{
    Streams streams("pass\n");
    HSCRIPTENGINE_MODULE module = nullptr;
    ASSERT_EQ(ScriptEngineModuleQuery(SCRIPT_LANGUAGE_PYTHON, &module), RC_SUCCESS);
    // The module's mutex is taken before the GIL, and the two are given back in reverse order. The
    // assertion above may still return early because neither is held yet.
    MutexLock(&module->mutex);
    const PyGILState_STATE state = PyGILState_Ensure();
    // No assertion returns early here: the GIL and the mutex are given back below.
    PyObject* own = PythonByteViewModule();
    EXPECT_NE(own, nullptr);
    if (own != nullptr) {
        EXPECT_STREQ(PyModule_GetName(own), "tarnwick");
        // PyObject_GetAttrString gives a new reference, hence the Py_XDECREF, which also accepts
        // the null of a failed lookup.
        PyObject* doc = PyObject_GetAttrString(own, "__doc__");
        EXPECT_STREQ(doc != nullptr ? PyUnicode_AsUTF8(doc) : "", "Tarnwick module");
        Py_XDECREF(doc);
        PyObject* type = PyObject_GetAttrString(own, "ByteView");
        EXPECT_TRUE(type != nullptr && PyType_Check(type));
        Py_XDECREF(type);
    }
    // PyDict_GetItemString lends its reference, so nothing is released here. It gives null for an
    // absent key, which the second check rules out before it looks for the attribute.
    PyObject* registered = PyDict_GetItemString(PyImport_GetModuleDict(), "tarnwick");
    EXPECT_NE(registered, own);
    EXPECT_TRUE(registered != nullptr && PyObject_HasAttrString(registered, "StructureMapper"));
    PyGILState_Release(state);
    MutexUnlock(&module->mutex);
}

// A stream made from a null view behaves like a closed one: each operation raises ValueError with
// the text io uses for closed files. The same five attempts then run on a stream with a view after
// close(), behind the value of f.closed.
TEST(PythonByteViewTest, WithoutAViewEveryOperationRaises)
{
    Streams streams(R"(
def attempts(f):
    out = []
    for attempt in (lambda: f.read(), lambda: f.read(1), lambda: f.seek(0), lambda: f.seek(1.5), lambda: f.tell()):
        try:
            attempt()
            out.append("answered")
        except ValueError as error:
            out.append(str(error))
    return out
def closing(f):
    f.read(1)
    f.close()
    return [f.closed] + attempts(f)
)");
    Texts closed(5, "string I/O operation on closed file");
    EXPECT_EQ(streams.call("attempts", nullptr), closed);
    View view(4);
    closed.insert(closed.begin(), "bool true");
    EXPECT_EQ(streams.call("closing", view.view), closed);
}

// The start is cut to the view's length. In 8 bytes, offset 5 reads bytes 5 and 6, which are 5 * 7
// + 3 = 38 and 45, the characters & and -; offset 100 becomes 8 and reads nothing.
TEST(PythonByteViewTest, StartsAtTheOffsetGivenWithinTheView)
{
    Streams streams("def start(f):\n    return repr((f.tell(), f.read(2)))\n");
    View view(8);
    EXPECT_EQ(streams.call("start", view.view, 5), (Texts{"string (5, b'&-')"}));
    EXPECT_EQ(streams.call("start", view.view, 100), (Texts{"string (8, b'')"}));
}

// The stream holds a reference of its own: the view lives on after the engine side lets go of it.
TEST(PythonByteViewTest, TheStreamKeepsItsViewAlive)
{
    Streams streams(R"(
def keep(f):
    global kept
    kept = f
def readKept():
    kept.seek(0)
    return kept.read() == expected(300)
def drop():
    global kept
    del kept
    import gc
    gc.collect()
)");
    View view(300);
    streams.call("keep", view.view);
    ASSERT_EQ(ByteViewDestroy(view.view), RC_SUCCESS);
    view.view = nullptr;
    EXPECT_EQ(callFunction(streams.engine.get(), "readKept"), RC_SUCCESS);
    EXPECT_EQ(returned(streams.engine.get()), (Texts{"bool true"}));
    // The View object was declared after the engine and is destroyed before it, so the stream has
    // to let go here, ahead of the array's destruction.
    EXPECT_EQ(callFunction(streams.engine.get(), "drop"), RC_SUCCESS);
}

// A read of several MiB crosses pieces of the array and 1 MiB copies; the bytes come out in order.
TEST(PythonByteViewTest, LargeReadsCrossPiecesInOrder)
{
    Streams streams(R"(
def large(f):
    whole = expected(3 * 1024 * 1024 + 11)
    f.seek(100)
    first = f.read(2 * 1024 * 1024 + 5)
    rest = f.read()
    return first == whole[100:100 + len(first)], rest == whole[100 + len(first):], f.tell() == len(whole)
)");
    // The first read runs from 100 to 2,097,257 and the second takes the remaining 1,048,482
    // bytes, so both cross joins of the 700 KiB pieces.
    View view(3 * 1024 * 1024 + 11, 700 * 1024);
    EXPECT_EQ(streams.call("large", view.view), (Texts{"bool true", "bool true", "bool true"}));
}

// 100,000 random reads, seeks and tells with offsets and sizes at the ends of the 64-bit range, against a
// model of the rules: positions stay within 0..length, offsets saturate, sizes out of a C long's range are
// refused.
TEST(PythonByteViewTest, RandomOperationsMatchTheModel)
{
    // The script tracks a position of its own. A negative seek from the start leaves it alone,
    // whereas a relative seek or one from the end that falls below 0 lands on 0. Float offsets are
    // truncated towards zero, so -1 + 0.5 counts as 0; they are made only below 2**53, where a
    // double holds the integer exactly. A whence of 3 must raise ValueError and not move the
    // stream. The first mismatch returns a text naming the step and the call.
    Streams streams(R"(
import random
LOW, HIGH = -2**63, 2**63 - 1
def clamp(n):
    return max(LOW, min(HIGH, n))
def model(f, length, seed):
    rng = random.Random(seed)
    data = expected(length)
    position = 0
    f.seek(0)
    warnings.simplefilter("ignore", DeprecationWarning)
    edges = [0, 1, -1, 2, -2, length, length + 1, -length, -length - 1, HIGH, LOW, HIGH - 1, LOW + 1, 2**62,
             -2**62, 2**63, -2**63 - 1, 2**64, -2**64, 2**100]
    for step in range(100000):
        op = rng.randrange(3)
        if op == 0:
            size = rng.choice(edges + [None, rng.randrange(-3, length + 3)])
            try:
                got = f.read() if size is None else f.read(size)
            except OverflowError:
                if size is not None and LOW <= size <= HIGH:
                    return "step %d: read(%r) overflowed" % (step, size)
                continue
            if size is not None and not LOW <= size <= HIGH:
                return "step %d: read(%r) was not refused" % (step, size)
            count = length - position if size is None or size < 0 else min(size, length - position)
            if got != data[position:position + count]:
                return "step %d: read(%r) at %d gave %d bytes" % (step, size, position, len(got))
            position += count
        elif op == 1:
            offset = rng.choice(edges + [rng.randrange(-length - 3, length + 3)])
            whence = rng.choice([0, 1, 2, 0, 1, 2, 3])
            if rng.randrange(8) == 0 and abs(offset) < 2**53:
                offset = float(offset) + 0.5
            try:
                answer = f.seek(offset, whence)
            except ValueError:
                if whence != 3:
                    return "step %d: seek(%r, %d) raised" % (step, offset, whence)
                continue
            if whence == 3 or answer is not None:
                return "step %d: seek(%r, %d) answered %r" % (step, offset, whence, answer)
            n = clamp(int(offset))
            if whence == 0:
                position = n if n >= 0 else position
            elif whence == 1:
                position = max(clamp(position + n), 0)
            else:
                position = length if n > 0 else max(length + n, 0)
            position = min(position, length)
        elif f.tell() != position:
            return "step %d: tell() %d, model %d" % (step, f.tell(), position)
    return "agrees"
)");
    View view(1000);
    ArgumentsPtr arguments = newArguments();
    ASSERT_EQ(ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_BYTE_VIEW,
                                    reinterpret_cast<uint64_t>(view.view), 0),
              RC_SUCCESS);
    // The second argument is the model's length and must equal the size of the view; the third
    // seeds its generator, so a failing run can be repeated.
    ASSERT_EQ(ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_SIGNED, 1000, 0), RC_SUCCESS);
    ASSERT_EQ(ScriptArgumentListAdd(arguments.get(), SCRIPT_ARGUMENT_SIGNED, 20261214, 0), RC_SUCCESS);
    ASSERT_EQ(callFunction(streams.engine.get(), "model", arguments.get()), RC_SUCCESS);
    EXPECT_EQ(returned(streams.engine.get()), (Texts{"string agrees"}));
}

} // namespace
