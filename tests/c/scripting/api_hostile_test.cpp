// A hostile Python script: seeded random calls of every method of every class of the module, on objects of
// every class and None, with arguments that are wrong in kind, count and range. Whatever a call raises is
// caught; the host must survive, stay clean under the sanitizers, and the script's engine must still answer.
// PLENWOOD_HOSTILE_CALLS sets the number of calls (default 100,000).
#include "tests/c/api_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Left out: the proxies' own machinery and iterator makers, and files outside the run's folder. Calls that
// free results other objects stand for (`cut`, a mapper's `process`/`dump` replacing its current results)
// are in: every object holds what it stands for.
const char* const kHostileScript = R"(
import inspect, os, random, tempfile
SKIP = {'thisown', 'this', 'results', 'structures', 'elements', 'next', 'acquire', 'disown', 'own', 'append'}

def run(seed, calls):
    rng = random.Random(seed)
    here = os.getcwd()
    folder = tempfile.mkdtemp(prefix='plenwood-hostile-')
    os.chdir(folder)
    try:
        return walk(rng, calls, folder)
    finally:
        os.chdir(here)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)

def bounded(name, args, folder):
    # A fill past the end stores every byte it adds, and a file the array was written to, appended again
    # and again, doubles it: calls that would only measure the machine's memory and disk.
    if name == 'fillRange':
        return any(type(x) is int and abs(x) > 1 << 16 for x in args[1:3])
    return name == 'appendFile' and folder + '/out' in args

def walk(rng, calls, folder):
    g = Grammar(None)
    s = Structure(g)
    g.addStructure(s)
    e = Element(ELEMENT_NUMBER, 'e', True)
    s.appendElement(e)
    a = ByteArray()
    a.insertByte(0, 7)
    rs = Results()
    log = Log()
    src = LogSrc()
    log.attachSource(src)
    # Every object made is kept to the end, so that later calls meet them in every state.
    pool = [g, s, e, Element(ELEMENT_STRING, 's', True), Element(ELEMENT_STRUCTURE, 't', True), Mask(),
            a, ByteView(a), rs, rs.getRootResult(), Value(), TarnString(None), StringFactory(), log, src,
            GrammarManager(), StructureMapper(g, a, src)]
    numbers = [0, 1, 2, 3, 4, 7, 8, 64, 255, 256, -1, -8, 2**31 - 1, 2**31, -2**31, 2**32, 2**60, 2**61,
               2**63 - 1, -2**63, 2**64, float('nan'), float('inf'), -0.5, 2.5]
    texts = ['', 'x', 'UTF-8', 'ISO-8859-1', 'e', 'id:1', '100% %s %n', folder + '/out',
             '/nonexistent/dir/f', '\u00e9\u4e2d']
    others = [None, True, False, b'', b'ab', b'\x00' * 9, [], {}, object()]
    classes = [Grammar, GrammarManager, Structure, Element, Mask, ByteArray, ByteView, Results, Result,
               StructureMapper, Value, TarnString, StringFactory, Log, LogSrc]
    def arity(function):
        try:
            return len(inspect.signature(function).parameters)
        except (TypeError, ValueError):
            return 1

    methods = []
    for cls in classes:
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith('_') and name not in SKIP:
                methods.append((cls, name, arity(member)))
    makers = [(cls, arity(cls.__init__) - 1) for cls in classes]

    def count(right):
        # Mostly the count the method takes, so that calls reach the engine; sometimes any count.
        return right if rng.randrange(4) else rng.randrange(6)

    def argument():
        kind = rng.randrange(4)
        if kind == 0:
            return rng.choice(numbers)
        if kind == 1:
            return rng.choice(texts)
        if kind == 2:
            return rng.choice(others)
        return rng.choice(pool)

    done = 0
    for _ in range(calls):
        choice = rng.randrange(10)
        if choice == 0:
            cls, right = rng.choice(makers)
            target, args = cls, [argument() for _ in range(count(right))]
        else:
            cls, name, right = rng.choice(methods)
            # Mostly an object of the method's own class, so that calls get past the type check.
            mine = [obj for obj in pool[:40] if isinstance(obj, cls)]
            receiver = rng.choice(mine) if mine and rng.randrange(3) else rng.choice(pool + [None])
            target = getattr(cls, name)
            args = [receiver] + [argument() for _ in range(max(count(right) - 1, 0))]
        if choice != 0 and bounded(name, args, folder):
            continue
        try:
            made = target(*args)
            done += 1
        except Exception:
            continue
        if hasattr(made, 'this') and len(pool) < 2000:
            pool.append(made)
        if rng.randrange(50) == 0:
            obj = rng.choice(pool)
            try:
                obj.dummy = argument()
            except Exception:
                pass
    return done
)";

TEST(ApiHostilePython, RandomCallsNeverCrashTheHost)
{
    log_test::LogMessages log;
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    const char* configured = getenv("PLENWOOD_HOSTILE_CALLS");
    const long calls = configured != nullptr ? atol(configured) : 100000;
    const std::string seed = ::testing::FLAGS_gtest_random_seed != 0
                                 ? std::to_string(::testing::FLAGS_gtest_random_seed)
                                 : std::string("20261214");
    // The script's functions are defined inside the probe, which then runs them.
    const std::string piece =
        std::string(kHostileScript) + "return run(" + seed + ", " + std::to_string(calls) + ")";
    const std::vector<std::string> answer = api.run(piece);
    ASSERT_EQ(answer.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(answer[0].rfind("s:", 0), 0u) << answer[0];
    // Some calls got through: the run reached the engine, not only the argument checks.
    EXPECT_GT(atol(answer[0].c_str() + 2), calls / 20) << answer[0];
    EXPECT_EQ(api.answer("return 1 + 1"), "s:2");
}

} // namespace
