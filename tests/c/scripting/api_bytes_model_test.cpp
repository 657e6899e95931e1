// One Python script makes many random ByteArray and ByteView calls with hostile arguments and checks the
// array against a bytearray model after every call: a call the model accepts changes the array as the
// model does and raises nothing; one it refuses raises and leaves the array as it was.
//
// PLENWOOD_API_MODEL_CALLS sets the number of calls (slow builds such as the sanitizer's use fewer).
#include "tests/c/api_fixture.h"
#include "tests/c/bytes_fixture.h"

#include <stdlib.h>

#include <string>

namespace {

// The words SEED and CALLS are placeholders, so this text is not runnable until they are replaced.
// Each edit function returns a call together with a closure that makes the same edit on model, or
// None for a refusal. That verdict is formed before the engine is called, and the closure runs
// after it, so the model keeps its old bytes when a call is refused. For example, op_write_bits
// with value 5, 4 bits at bit 6 and big order takes '0101': in byte 0 it clears 0x02 and sets
// 0x01, in byte 1 it clears 0x80 and sets 0x40.
const char* const kModelScript = R"(import random
rng = random.Random(SEED)
HOSTILE = [None, -1, 2**31, 2**63 - 1, -2**63, 2**63, 2**64, float('nan'), 'x', b'\x01', 1.5, 2**61, -2**61]
ENDIANS = [ENDIAN_TYPE_BIG, ENDIAN_TYPE_LITTLE, ENDIAN_TYPE_DYNAMIC, ENDIAN_TYPE_UNDEFINED, 7, -1]
INT64 = (-2**63, 2**63 - 1)

def is_int(x):
    return type(x) is int

def fits(x, low=INT64[0], high=INT64[1]):
    return is_int(x) and low <= x <= high

def u64(x):
    return x % 2**64

model = bytearray()
a = ByteArray()
views = [ByteView(a)]
log = []
counts = [0, 0]  # edits refused, edits made

def number(small):
    r = rng.random()
    if r < 0.08:
        return rng.choice(HOSTILE)
    if r < 0.15:
        return rng.choice([-1, 0, len(model), len(model) + 1, len(model) - 1])
    return rng.randrange(-2, small)

def endian():
    return rng.choice(ENDIANS) if rng.random() < 0.1 else rng.choice(ENDIANS[:2])

def pattern():
    r = rng.random()
    if r < 0.05:
        return rng.choice([None, b'', 5, 1.5])
    p = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4)))
    return p.decode('latin-1') if r < 0.15 and all(b < 128 for b in p) else p

def field_bytes(value, count, order):
    data = (value % 2**(8 * count)).to_bytes(count, 'big')
    return data if order == ENDIAN_TYPE_BIG else data[::-1]

def write_bits(bitpos, bitlen, bits):
    # bits: a string of '0'/'1' of length bitlen, most significant first
    for i, bit in enumerate(bits):
        p = bitpos + i
        mask = 0x80 >> (p % 8)
        if bit == '1':
            model[p // 8] |= mask
        else:
            model[p // 8] &= ~mask & 0xFF

def bad_kind(*args):
    return any(not is_int(x) for x in args)

# Each operation: a call on the engine and the model's answer, None when the call must be refused.
def op_insert():
    pos, byte = number(len(model) + 2), rng.randrange(256) if rng.random() < 0.9 else rng.choice([-1, 256, 300, None])
    def model_op():
        if bad_kind(pos, byte) or not fits(pos) or not 0 <= byte <= 255 or not 0 <= pos <= len(model):
            return None
        return lambda: model.insert(pos, byte)
    return ('insertByte', (pos, byte)), model_op()

def op_replace():
    pos, byte = number(len(model) + 2), rng.randrange(256) if rng.random() < 0.9 else rng.choice([-1, 256, None])
    def model_op():
        if bad_kind(pos, byte) or not fits(pos) or not 0 <= byte <= 255 or not 0 <= pos < len(model):
            return None
        def change():
            model[pos] = byte
        return change
    return ('replaceByte', (pos, byte)), model_op()

def op_delete():
    off, length = number(len(model) + 2), number(8)
    def model_op():
        if bad_kind(off, length) or not fits(off) or not fits(length):
            return None
        o, n = u64(off), u64(length)
        if n > len(model) or o > len(model) - n:
            return None
        def change():
            del model[o:o + n]
        return change
    return ('deleteRange', (off, length)), model_op()

def op_fill():
    off, p = number(len(model) + 2), pattern()
    length = number(12)
    if off == len(model) and is_int(length) and not 0 <= length <= 64:
        length = 64  # an append makes every byte asked for
    def model_op():
        if bad_kind(off, length) or not fits(off) or not fits(length):
            return None
        if not isinstance(p, (bytes, str)) or len(p) == 0:
            return None
        data = p.encode('utf-8') if isinstance(p, str) else p
        o, n = u64(off), u64(length)
        if n == 0:
            return None if o > len(model) else (lambda: None)
        if o > len(model) or (o < len(model) and n > len(model) - o):
            return None
        fill = (data * (n // len(data) + 1))[:n]
        def change():
            model[o:o + min(n, len(model) - o)] = fill
        return change
    return ('fillRange', (off, length, p)), model_op()

def op_write_int():
    signed = rng.random() < 0.5
    value = rng.randrange(-2**63, 2**63) if signed else rng.randrange(0, 2**64)
    if rng.random() < 0.05:
        value = rng.choice(HOSTILE)
    pos, length, order = number(len(model) + 2), number(10), endian()
    def model_op():
        low, high = (INT64 if signed else (0, 2**64 - 1))
        if bad_kind(value, pos, length, order) or not fits(value, low, high):
            return None
        if not fits(pos) or not fits(length) or not fits(pos * 8) or not fits(length * 8):
            return None
        if order not in (ENDIAN_TYPE_BIG, ENDIAN_TYPE_LITTLE) or not 1 <= length <= 8:
            return None
        if pos < 0 or pos + length > len(model):
            return None
        def change():
            model[pos:pos + length] = field_bytes(value, length, order)
        return change
    return ('writeSignedInt' if signed else 'writeUnsignedInt', (value, pos, length, order)), model_op()

def op_write_bits():
    signed = rng.random() < 0.5
    value = rng.randrange(-2**63, 2**63) if signed else rng.randrange(0, 2**64)
    if rng.random() < 0.05:
        value = rng.choice(HOSTILE)
    bitpos, bitlen, order = number(8 * len(model) + 4), number(66), endian()
    def model_op():
        low, high = (INT64 if signed else (0, 2**64 - 1))
        if bad_kind(value, bitpos, bitlen, order) or not fits(value, low, high):
            return None
        if not fits(bitpos) or not fits(bitlen):
            return None
        if order not in (ENDIAN_TYPE_BIG, ENDIAN_TYPE_LITTLE) or not 1 <= bitlen <= 64:
            return None
        if bitpos < 0 or bitpos + bitlen > 8 * len(model):
            return None
        count = (bitlen + 7) // 8
        bits = ''.join('{:08b}'.format(b) for b in field_bytes(value, count, order))[-bitlen:]
        return lambda: write_bits(bitpos, bitlen, bits)
    return ('writeSignedIntBits' if signed else 'writeUnsignedIntBits', (value, bitpos, bitlen, order)), model_op()

# Reads: the expected answer, or None when the call must raise.
def op_read():
    v = rng.choice(views)
    kind = rng.randrange(6)
    off = number(len(model) + 2)
    if kind == 0:
        expected = None if bad_kind(off) or not fits(off) or not 0 <= off < len(model) else model[off]
        return ('readByte', (off,)), expected, v
    if kind in (1, 2):
        n, order = number(10), endian()
        # Only the unsigned read has a contract on the order; the signed one reads any but big as little.
        ok = (not bad_kind(off, n, order) and fits(off) and fits(n) and 0 <= off and 1 <= n <= 8 and
              (kind == 2 or order in (ENDIAN_TYPE_BIG, ENDIAN_TYPE_LITTLE)) and off + n <= len(model))
        expected = None
        if ok:
            data = bytes(model[off:off + n])
            expected = int.from_bytes(data, 'big' if order == ENDIAN_TYPE_BIG else 'little', signed=(kind == 2))
        return ('readUnsignedInt' if kind == 1 else 'readSignedInt', (off, n, order)), expected, v
    if kind == 3:
        bitoff, bitlen = number(8 * len(model) + 4), number(66)
        ok = (not bad_kind(bitoff, bitlen) and fits(bitoff) and fits(bitlen) and bitoff >= 0 and
              1 <= bitlen <= 64 and bitoff + bitlen <= 8 * len(model))
        expected = None
        if ok:
            bits = ''.join('{:08b}'.format(b) for b in model)[bitoff:bitoff + bitlen]
            expected = int(bits, 2)
        return ('readUnsignedIntBits', (bitoff, bitlen, ENDIAN_TYPE_BIG)), expected, v
    if kind == 4:
        n = number(6)
        ok = not bad_kind(off, n) and fits(off) and fits(n) and n > 0 and 0 <= off and off + n <= len(model)
        expected = None
        if ok:
            # The text ends at its first zero byte: any answer will do then, but no error.
            data = bytes(model[off:off + n])
            expected = data.decode('latin-1') if 0 not in data else ...
        return ('readString', (off, n, 'ISO-8859-1')), expected, v
    return ('findByteSequence', (off, number(8), None, number(3))), None, v

def contents():
    v = views[0]
    n = v.getLength()
    data = bytearray()
    for i in range(0, n - n % 8, 8):
        data += v.readUnsignedInt(i, 8, ENDIAN_TYPE_BIG).to_bytes(8, 'big')
    for i in range(n - n % 8, n):
        data.append(v.readByte(i))
    return data

EDITS = [op_insert] * 6 + [op_replace] * 3 + [op_delete] * 3 + [op_fill] * 3 + [op_write_int] * 3 + [op_write_bits] * 3
for step in range(CALLS):
    r = rng.random()
    if r < 0.02:
        # Objects as None and of the wrong class are refused without a change.
        name, args = rng.choice([('getLength', ()), ('insertByte', (0, 1)), ('deleteRange', (0, 1))])
        target = rng.choice([None, views[0]])
        try:
            getattr(ByteArray, name)(target, *args)
            return 'step %d: %s on %r raised nothing' % (step, name, target)
        except (TypeError, OSError):
            pass
        try:
            ByteView(rng.choice([None, views[0], 5]))
            return 'step %d: a view of no array was made' % step
        except (TypeError, OSError):
            pass
        continue
    if r < 0.04:
        # Views come and go; the array one hands back is the same array.
        if len(views) < 4:
            views.append(ByteView(rng.choice(views).getByteArray()))
        elif len(views) > 1:
            views.pop(rng.randrange(1, len(views)))
        continue
    if r < 0.30:
        (name, args), expected, v = op_read()
        log.append((name, args))
        try:
            got = getattr(v, name)(*args)
        except (TypeError, OverflowError, OSError, IndexError, RuntimeError, MemoryError) as e:
            if expected is not None and expected is not ...:
                return 'step %d: %s%r raised %r, expected %r' % (step, name, args, e, expected)
            continue
        if expected is None:
            return 'step %d: %s%r answered %r, expected an error' % (step, name, args, got)
        if expected is not ... and got != expected:
            return 'step %d: %s%r answered %r, expected %r' % (step, name, args, got, expected)
        continue
    if len(model) > 96:
        # Keeps the array short, so that checking it after every call stays cheap.
        name, args = 'deleteRange', (0, rng.randrange(1, 64))
        change = lambda n=args[1]: model.__delitem__(slice(0, n))
    else:
        (name, args), change = rng.choice(EDITS)()
    log.append((name, args))
    before = bytes(model)
    try:
        getattr(a, name)(*args)
        raised = None
    except (TypeError, OverflowError, OSError, IndexError, RuntimeError, MemoryError) as e:
        raised = e
    if raised is None and change is None:
        return 'step %d: %s%r raised nothing, expected an error; last calls %r' % (step, name, args, log[-5:])
    if raised is not None and change is not None:
        return 'step %d: %s%r raised %r; last calls %r' % (step, name, args, raised, log[-5:])
    counts[change is not None] += 1
    if change is not None:
        change()
    if contents() != model:
        return 'step %d: after %s%r the array is %s, the model %s (before %s)' % (
            step, name, args, contents().hex(), model.hex(), before.hex())
# Both kinds of edit must have been tried often, or the model checks little.
return 'ok' if min(counts) > CALLS // 10 else 'only %d refused and %d made edits' % tuple(counts)
)";

// Of the script's steps about 2% pass wrong objects, 2% add or drop views, 26% read and 70% edit.
// Once the model exceeds 96 bytes the edit is a deletion of 1 to 63 bytes from the front, so 97
// bytes shrink to 34 at the least. After an edit the array is read back through views[0], which is
// never dropped and was made while the array was empty, so it also has to follow growth. The
// readback uses 8-byte reads and then single bytes: 19 bytes take reads at 0 and 8, then bytes 16
// to 18.
TEST(ApiBytesModelTest, RandomCallsAgreeWithABytearray)
{
    // Declared ahead of the other locals, so it is destroyed after them, api included.
    bytes_test::TraceLines trace;
    // Collects what is logged during the run for the check at the end. It has to be declared
    // before api, which is given its source: locals are destroyed in reverse order, so the source
    // outlives api.
    log_test::LogMessages log;
    // The script needs more than plain Python from this object: it uses ByteArray, ByteView and
    // the ENDIAN_TYPE names without importing or defining them, and it returns its verdict with
    // return statements outside any function of its own.
    api_test::ScriptApi api(SCRIPT_LANGUAGE_PYTHON, log.source());
    // Null when the variable is unset, which selects the default below. A variable that is set is
    // used as it stands, even when it is empty.
    const char* calls = getenv("PLENWOOD_API_MODEL_CALLS");
    // A copy, because the placeholders are replaced in place and the constant must stay as it is.
    // The replacements have to be finished before the script is run.
    std::string script = kModelScript;
    // Replaces the first occurrence only, which is enough for a name that stands once in the
    // script. The name must be present: otherwise find gives npos and std::string::replace throws
    // std::out_of_range. The value may differ in length from the name, as the string grows or
    // shrinks to fit.
    const auto replace = [&script](const std::string& name, const std::string& value) {
        script.replace(script.find(name), name.size(), value);
    };
    // A fixed seed makes the run repeatable: the script's draws depend on this generator and on
    // the model, not on what the engine answers. A step number in a failure therefore leads back
    // to the same call, and a run with fewer calls makes the first calls of a longer one.
    replace("SEED", "20250217");
    // The text is pasted into the Python source unchecked, so it must be a whole number in digits.
    // With the default, steps run from 0 to 99999 and the final check wants more than 10000
    // refused and more than 10000 accepted edits, out of about 70000 tried. A count of 0 cannot
    // pass, since no edit is then made.
    const std::string count = calls != nullptr ? calls : "100000";
    // The word stands in two places, the range of the main loop and the final threshold, and both
    // must get the same number. Each search starts again from the beginning, which ends only
    // because the count does not itself contain the word CALLS. The 5 is the length of that word.
    for (size_t at = script.find("CALLS"); at != std::string::npos; at = script.find("CALLS"))
        script.replace(at, 5, count);
    // The script returns at the first disagreement, so the array and the model never drift further
    // apart and the answer describes a single step. For a failed edit it also gives the arguments,
    // with either the last five calls or the bytes before and after.
    const std::string answer = api.answer(script);
    // The prefix "t:" marks a string value, the same form that textsOf gives. This is an EXPECT
    // and not an ASSERT, so that after a wrong answer the logged messages are still reported
    // below.
    EXPECT_EQ(answer, "t:ok");
    // A logged message fails the test even when the answer is ok, and each one is reported as its
    // own failure. The many refused calls must therefore show up as Python exceptions alone,
    // without leaving anything in this log.
    for (const std::string& message : log.messages())
        ADD_FAILURE() << message;
}

} // namespace
