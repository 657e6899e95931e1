// What a Python script may not do to the process that runs it: end it (the exits, aborts, execs and
// signals aimed at the process are refused and logged), overflow the C stack of the thread it runs on (the
// recursion limit follows that thread's stack), or take memory without bound (each engine's interpreter is
// held to PYTHON_MEMORY_LIMIT). The rest of the standard library stays as it is.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/testing.h"
#include "c/twscriptimpl.h"

#include "c/env.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/trace.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

ENGINE_SOURCE("c/twscriptpythonguard");

// GCC names a sanitized build with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLENWOOD_PYTHON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLENWOOD_PYTHON_SANITIZED 1
#endif
#endif
#ifndef PLENWOOD_PYTHON_SANITIZED
#define PLENWOOD_PYTHON_SANITIZED 0
#endif

// ---- Memory ----
//
// Every domain's blocks carry a header naming the account charged for them, so that a free credits the
// account that paid, whichever interpreter frees it. The account is that of the interpreter running when
// the block was made. The raw domain is called without the interpreter lock, where the running interpreter
// cannot be told: its blocks carry no account (they are the interpreters' own bookkeeping, not objects).

namespace {

struct MemoryAccount {
    PyInterpreterState* interpreter;
    int64_t bytes; // of live blocks, headers included: above 0 while any block names the account
    int64_t limit;
    bool listed; // its interpreter may still allocate
};

struct alignas(16) BlockHeader {
    MemoryAccount* account;
    size_t size;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps the blocks' 16-byte alignment");

struct Domain {
    PyMemAllocatorEx base;
    bool accounted;
};

Domain gDomains[3];
bool gMemoryInstalled = false;
// The accounts of the interpreters that may allocate; read and changed with the interpreter lock held.
// Never destroyed: Python allocates until the process is gone.
GrowArray<MemoryAccount*>& gAccounts = *new GrowArray<MemoryAccount*>();
// Blocks of the object and memory domains alive, whichever interpreter made them.
std::atomic<int64_t> gBlocksAlive{0};

} // namespace

static MemoryAccount* currentAccount()
{
    if (gAccounts.count == 0)
        return nullptr;
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (state == nullptr)
        return nullptr;
    for (MemoryAccount* account : gAccounts)
        if (account->interpreter == state->interp)
            return account;
    return nullptr;
}

static bool charge(MemoryAccount* account, size_t size)
{
    if (account == nullptr)
        return true;
    if (size > static_cast<uint64_t>(account->limit) ||
        static_cast<int64_t>(size) > account->limit - account->bytes)
        return false;
    account->bytes += static_cast<int64_t>(size);
    return true;
}

static void credit(MemoryAccount* account, size_t size)
{
    if (account == nullptr)
        return;
    account->bytes -= static_cast<int64_t>(size);
    if (account->bytes == 0 && !account->listed)
        MemFree(account);
}

// What a block of `size` bytes takes with its header. An empty block still gets one byte: the pointer
// handed out would otherwise point just past the end of what was allocated, where it names no block
// (LeakSanitizer reports such a block as leaked, and two empty blocks must differ).
static size_t blockTotal(size_t size)
{
    return (size == 0 ? 1 : size) + sizeof(BlockHeader);
}

// A block of `total` bytes (header included) charged to the running engine's account, when its domain is
// accounted; NULL past the account's limit or when none is left.
static void* newBlock(Domain* domain, size_t total, bool zeroed)
{
    MemoryAccount* account = domain->accounted ? currentAccount() : nullptr;
    if (!charge(account, total))
        return nullptr;
    void* block = zeroed ? domain->base.calloc(domain->base.ctx, 1, total)
                         : domain->base.malloc(domain->base.ctx, total);
    BlockHeader* header = static_cast<BlockHeader*>(block);
    if (header == nullptr) {
        credit(account, total);
        return nullptr;
    }
    header->account = account;
    header->size = total;
    if (domain->accounted)
        gBlocksAlive.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
}

static void* accountedMalloc(void* context, size_t size)
{
    if (size > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    return newBlock(static_cast<Domain*>(context), blockTotal(size), false);
}

static void* accountedCalloc(void* context, size_t count, size_t elementSize)
{
    if (elementSize != 0 && count > (SIZE_MAX - sizeof(BlockHeader)) / elementSize)
        return nullptr;
    return newBlock(static_cast<Domain*>(context), blockTotal(count * elementSize), true);
}

static void accountedFree(void* context, void* block)
{
    if (block == nullptr)
        return;
    Domain* domain = static_cast<Domain*>(context);
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    MemoryAccount* account = header->account;
    const size_t total = header->size;
    domain->base.free(domain->base.ctx, header);
    if (domain->accounted)
        gBlocksAlive.fetch_sub(1, std::memory_order_relaxed);
    credit(account, total);
}

static void* accountedRealloc(void* context, void* block, size_t size)
{
    if (block == nullptr)
        return accountedMalloc(context, size);
    Domain* domain = static_cast<Domain*>(context);
    if (size > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    MemoryAccount* account = header->account;
    const size_t old = header->size;
    const size_t total = blockTotal(size);
    // The block stays with the account that paid for it.
    if (total > old && !charge(account, total - old))
        return nullptr;
    BlockHeader* moved = static_cast<BlockHeader*>(domain->base.realloc(domain->base.ctx, header, total));
    if (moved == nullptr) {
        if (total > old)
            credit(account, total - old);
        return nullptr;
    }
    moved->size = total;
    if (total < old)
        credit(account, old - total); // the block's header keeps the account above 0
    return moved + 1;
}

void PythonMemoryInstall(bool plainMalloc)
{
    if (gMemoryInstalled)
        return;
    const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; ++i) {
        // With plainMalloc every domain sits on the raw domain's malloc, as Python's "malloc" choice does.
        PyMem_GetAllocator(plainMalloc ? PYMEM_DOMAIN_RAW : domains[i], &gDomains[i].base);
        gDomains[i].accounted = domains[i] != PYMEM_DOMAIN_RAW;
    }
    for (int i = 0; i < 3; ++i) {
        PyMemAllocatorEx wrapper = {&gDomains[i], accountedMalloc, accountedCalloc, accountedRealloc,
                                    accountedFree};
        PyMem_SetAllocator(domains[i], &wrapper);
    }
    gMemoryInstalled = true;
}

RC PythonMemoryAttach(ScriptEngine* engine, int64_t limit)
{
    RC_REQUIRE(engine != nullptr && engine->memoryAccount == nullptr);
    if (!gMemoryInstalled)
        return RC_SUCCESS;
    MemoryAccount* account = static_cast<MemoryAccount*>(MemAllocZero(sizeof(MemoryAccount)));
    if (account == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    account->interpreter = PyThreadState_GetInterpreter(PyThreadState_Get());
    account->limit = limit;
    account->listed = true;
    if (gAccounts.append(account) != RC_SUCCESS) {
        MemFree(account);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    engine->memoryAccount = account;
    return RC_SUCCESS;
}

void PythonMemoryDetach(ScriptEngine* engine, bool interpreterEnds)
{
    MemoryAccount* account = static_cast<MemoryAccount*>(engine->memoryAccount);
    engine->memoryAccount = nullptr;
    // An interpreter kept alive (a thread of its scripts would not stop) stays held to its limit.
    if (account == nullptr || !interpreterEnds)
        return;
    for (uint32_t i = 0; i < gAccounts.count; ++i)
        if (gAccounts[i] == account) {
            gAccounts.removeAt(i);
            break;
        }
    account->listed = false;
    if (account->bytes == 0)
        MemFree(account);
}

int64_t PythonMemoryQueryBlocks(void)
{
    return gBlocksAlive.load(std::memory_order_relaxed);
}

int64_t PythonMemoryQueryHeld(ScriptEngine* engine)
{
    const MemoryAccount* account = static_cast<const MemoryAccount*>(engine->memoryAccount);
    return account != nullptr ? account->bytes : -1;
}

// ---- Stack ----

namespace {
// C stack one level of Python recursion may take, with room to spare: the deepest C paths measured
// (attribute lookups and repr re-entering Python code, comparison and repr of nested containers) take
// 150 to 750 bytes a level; the host's own frames between, instrumented by a sanitizer, several times that.
#if PLENWOOD_PYTHON_SANITIZED
constexpr uint64_t kStackPerLevel = 8 * 1024;
#else
constexpr uint64_t kStackPerLevel = 2 * 1024;
#endif
// Kept free for what runs below the deepest level: the error being raised, the host's own frames.
constexpr uint64_t kStackReserve = 128 * 1024;
constexpr int kLowestLimit = 50;
// When the stack cannot be found: Python's own default.
constexpr int kUnknownStackLimit = 1000;
} // namespace

static int levelsFor(uint64_t stack)
{
    const uint64_t usable = stack > kStackReserve ? stack - kStackReserve : 0;
    const uint64_t levels = usable / kStackPerLevel;
    if (levels < static_cast<uint64_t>(kLowestLimit))
        return kLowestLimit;
    return levels > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(levels);
}

int PythonRecursionBound(void)
{
    uint64_t remaining = 0;
    uint64_t threadDefault = 0;
    if (EnvQueryStack(&remaining, &threadDefault) != RC_SUCCESS)
        return kUnknownStackLimit;
    // The limit is the interpreter's: a thread its scripts start gets it with a stack of the default size.
    const uint64_t smaller = threadDefault != 0 && threadDefault < remaining ? threadDefault : remaining;
    return levelsFor(smaller);
}

void PythonBoundRecursion(void)
{
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (state == nullptr)
        return;
    int wanted = Py_GetRecursionLimit();
    const int bound = PythonRecursionBound();
    if (wanted > bound)
        wanted = bound;
    if (state->recursion_limit == wanted)
        return;
    const int depth = state->recursion_limit - state->recursion_remaining;
    state->recursion_limit = wanted;
    state->recursion_remaining = wanted - depth;
}

// ---- Refused calls ----

namespace {

enum GuardKind {
    GUARD_REFUSE,     // never: ends or replaces the process
    GUARD_KILL,       // os.kill: refused when aimed at this process or its group
    GUARD_KILLPG,     // os.killpg: refused for this process's group
    GUARD_EXIT,       // sys.exit: logged; it only ends the script's thread or run
    GUARD_RECURSION,  // sys.setrecursionlimit: held to the stack
    GUARD_STACK_SIZE, // _thread.stack_size: no thread smaller than the default
};

struct Guard {
    const char* module;
    const char* name;
    const char* shown; // as scripts usually name it
    GuardKind kind;
};

const Guard kGuards[] = {
    {"posix", "_exit", "os._exit", GUARD_REFUSE},
    {"posix", "abort", "os.abort", GUARD_REFUSE},
    {"posix", "execv", "os.execv", GUARD_REFUSE},
    {"posix", "execve", "os.execve", GUARD_REFUSE},
    {"posix", "kill", "os.kill", GUARD_KILL},
    {"posix", "killpg", "os.killpg", GUARD_KILLPG},
    {"signal", "raise_signal", "signal.raise_signal", GUARD_REFUSE},
    {"signal", "pthread_kill", "signal.pthread_kill", GUARD_REFUSE},
    {"signal", "alarm", "signal.alarm", GUARD_REFUSE},
    {"signal", "setitimer", "signal.setitimer", GUARD_REFUSE},
    {"faulthandler", "_sigsegv", "faulthandler._sigsegv", GUARD_REFUSE},
    {"faulthandler", "_sigabrt", "faulthandler._sigabrt", GUARD_REFUSE},
    {"faulthandler", "_sigfpe", "faulthandler._sigfpe", GUARD_REFUSE},
    {"faulthandler", "_fatal_error", "faulthandler._fatal_error", GUARD_REFUSE},
    {"faulthandler", "_fatal_error_c_thread", "faulthandler._fatal_error_c_thread", GUARD_REFUSE},
    {"faulthandler", "_read_null", "faulthandler._read_null", GUARD_REFUSE},
    {"faulthandler", "_stack_overflow", "faulthandler._stack_overflow", GUARD_REFUSE},
    {"sys", "exit", "sys.exit", GUARD_EXIT},
    {"sys", "setrecursionlimit", "sys.setrecursionlimit", GUARD_RECURSION},
    {"_thread", "stack_size", "threading.stack_size", GUARD_STACK_SIZE},
};

// Modules that copied the guarded functions into their own names as they were imported.
const char* const kCopyingModules[] = {"os", "threading"};

// What a guard function is bound to: its entry and the function it stands for, out of a script's reach.
// The cycle collector sees the hold on the original: the original's module holds the guard in its
// dictionary, and a ring it could not see would keep that module and its types alive after the
// interpreter ends, every time one ends.
struct GuardHold {
    PyObject ob_base;
    const Guard* guard;
    PyObject* original;
};

// A type of the main interpreter, as every sub-interpreter's guards are bound to one.
PyTypeObject* gHoldType = nullptr;

} // namespace

static void logRefusal(const char* format, const char* what)
{
    ScriptEngineLogError(PythonCurrentEngine(), format, what);
}

static PyObject* refuse(const Guard* guard)
{
    logRefusal("Python script refused: '%s'", guard->shown);
    PyErr_Format(PyExc_PermissionError, "%s is refused in scripts", guard->shown);
    return nullptr;
}

// The first two positional arguments as integers; false with the exception the original would raise.
static bool twoNumbers(PyObject* arguments, long long* first, long long* second)
{
    if (!PyTuple_Check(arguments) || PyTuple_GET_SIZE(arguments) != 2) {
        PyErr_SetString(PyExc_TypeError, "expected two integer arguments");
        return false;
    }
    *first = PyLong_AsLongLong(PyTuple_GET_ITEM(arguments, 0));
    if (*first == -1 && PyErr_Occurred())
        return false;
    *second = PyLong_AsLongLong(PyTuple_GET_ITEM(arguments, 1));
    return !(*second == -1 && PyErr_Occurred());
}

static PyObject* guarded(PyObject* self, PyObject* arguments, PyObject* keywords)
{
    const GuardHold* hold = reinterpret_cast<const GuardHold*>(self);
    const Guard* guard = hold->guard;
    PyObject* original = hold->original;
    if (original == nullptr) {
        // Its interpreter is ending and the collector let go of the original already.
        PyErr_SetString(PyExc_RuntimeError, "guarded function is gone");
        return nullptr;
    }
    int64_t process = 0;
    int64_t group = 0;
    switch (guard->kind) {
    case GUARD_REFUSE:
        return refuse(guard);
    case GUARD_KILL:
    case GUARD_KILLPG: {
        long long target = 0;
        long long signal = 0;
        if (keywords == nullptr && twoNumbers(arguments, &target, &signal)) {
            EnvQueryProcess(&process, &group);
            // Signal 0 only asks whether the target exists.
            const bool self = guard->kind == GUARD_KILL
                                  ? target == process || target == 0 || target == -1 || target == -group
                                  : target == group || target == 0;
            if (signal != 0 && self)
                return refuse(guard);
        }
        PyErr_Clear();
        break;
    }
    case GUARD_EXIT:
        logRefusal("Python script asked to end the process: '%s' ends its run only", guard->shown);
        break;
    case GUARD_RECURSION: {
        if (keywords != nullptr || !PyTuple_Check(arguments) || PyTuple_GET_SIZE(arguments) != 1)
            break;
        const long wanted = PyLong_AsLong(PyTuple_GET_ITEM(arguments, 0));
        if (wanted == -1 && PyErr_Occurred())
            return nullptr;
        const int bound = PythonRecursionBound();
        if (wanted <= bound)
            break;
        char text[96];
        snprintf(text, sizeof(text), "%ld lowered to %d", wanted, bound);
        logRefusal("Python recursion limit held to the stack: %s", text);
        PyObject* lowered = Py_BuildValue("(i)", bound);
        if (lowered == nullptr)
            return nullptr;
        PyObject* result = PyObject_Call(original, lowered, nullptr);
        Py_DECREF(lowered);
        return result;
    }
    case GUARD_STACK_SIZE: {
        if (keywords != nullptr || !PyTuple_Check(arguments) || PyTuple_GET_SIZE(arguments) != 1)
            break;
        const long long size = PyLong_AsLongLong(PyTuple_GET_ITEM(arguments, 0));
        if (size == -1 && PyErr_Occurred())
            return nullptr;
        uint64_t remaining = 0;
        uint64_t threadDefault = 0;
        EnvQueryStack(&remaining, &threadDefault);
        if (size > 0 && static_cast<uint64_t>(size) < threadDefault) {
            logRefusal("Python script refused: '%s' below the default size", guard->shown);
            PyErr_Format(PyExc_ValueError, "%s: threads of scripts get at least %llu bytes of stack",
                         guard->shown, static_cast<unsigned long long>(threadDefault));
            return nullptr;
        }
        break;
    }
    }
    return PyObject_Call(original, arguments, keywords);
}

static PyMethodDef kGuardMethod = {"guarded", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};

static int traverseHold(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<GuardHold*>(self)->original);
    return 0;
}

static int clearHold(PyObject* self)
{
    Py_CLEAR(reinterpret_cast<GuardHold*>(self)->original);
    return 0;
}

static void deallocHold(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clearHold(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyType_Slot kHoldSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverseHold)},
    {Py_tp_clear, reinterpret_cast<void*>(clearHold)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocHold)},
    {0, nullptr},
};

// Made once, in the main interpreter, where the first guards go.
static bool readyHoldType()
{
    if (gHoldType != nullptr)
        return true;
    PyType_Spec spec = {"tarnwick.guard", static_cast<int>(sizeof(GuardHold)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        kHoldSlots};
    gHoldType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return gHoldType != nullptr;
}

// A new hold on the original for the guard; NULL with a Python error set.
static PyObject* newHold(const Guard& guard, PyObject* original)
{
    GuardHold* hold = PyObject_GC_New(GuardHold, gHoldType);
    if (hold == nullptr)
        return nullptr;
    hold->guard = &guard;
    Py_INCREF(original);
    hold->original = original;
    PyObject_GC_Track(hold);
    return reinterpret_cast<PyObject*>(hold);
}

// Replaces the module's function by its guard, and every name of the copying modules that held it.
static bool installGuard(const Guard& guard, PyObject* copying[], size_t copyingCount)
{
    PyObject* module = PyImport_ImportModule(guard.module);
    if (module == nullptr)
        return false;
    PyObject* original = PyObject_GetAttrString(module, guard.name);
    if (original == nullptr) {
        // A platform without the function has nothing to guard.
        PyErr_Clear();
        Py_DECREF(module);
        return true;
    }
    if (PyCFunction_Check(original) && PyCFunction_GET_FUNCTION(original) ==
                                           reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded))) {
        Py_DECREF(original);
        Py_DECREF(module);
        return true; // the module is shared with an interpreter guarded before
    }
    PyObject* hold = newHold(guard, original);
    PyObject* function = hold != nullptr ? PyCFunction_NewEx(&kGuardMethod, hold, nullptr) : nullptr;
    bool done = function != nullptr && PyObject_SetAttrString(module, guard.name, function) == 0;
    for (size_t i = 0; done && i < copyingCount; ++i) {
        PyObject* dictionary = PyModule_GetDict(copying[i]);
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        PyObject* names = PyList_New(0);
        done = names != nullptr;
        while (done && PyDict_Next(dictionary, &position, &name, &value))
            if (value == original)
                done = PyList_Append(names, name) == 0;
        for (Py_ssize_t n = 0; done && n < PyList_GET_SIZE(names); ++n)
            done = PyDict_SetItem(dictionary, PyList_GET_ITEM(names, n), function) == 0;
        Py_XDECREF(names);
    }
    Py_XDECREF(function);
    Py_XDECREF(hold);
    Py_DECREF(original);
    Py_DECREF(module);
    return done;
}

bool PythonGuardsInstall(void)
{
    PyObject* copying[sizeof(kCopyingModules) / sizeof(kCopyingModules[0])] = {};
    const size_t copyingCount = sizeof(kCopyingModules) / sizeof(kCopyingModules[0]);
    bool done = readyHoldType();
    for (size_t i = 0; done && i < copyingCount; ++i) {
        copying[i] = PyImport_ImportModule(kCopyingModules[i]);
        done = copying[i] != nullptr;
    }
    for (const Guard& guard : kGuards)
        if (done)
            done = installGuard(guard, copying, copyingCount);
    for (PyObject* module : copying)
        Py_XDECREF(module);
    return done;
}
