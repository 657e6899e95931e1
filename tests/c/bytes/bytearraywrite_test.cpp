/*
 * Checks writes of integers, bit strings and byte ranges into a byte array, where bit 0 is the top
 * bit of byte 0. A slow model, which copies the field one bit at a time, gives the expected bytes,
 * and small tables with hand-worked results back it up. Observers attached to the array either log
 * the notifications of a write or refuse one of them, so the order of steps and the undoing of a
 * failed write can be seen. A memory stream with a read counter shows which edits touch the stored
 * bytes; the counter is global, so a test sets it to zero just before the step it measures.
 */
#include "c/bytearraywrite.h"

#include "tests/c/bytes_fixture.h"
#include "c/byteorder.h"

#include <functional>

namespace {

using namespace bytes_test;

// Owns a byte array for the length of a test.
struct ArrayHolder {
    ByteArray* array = nullptr;

    // The checks are EXPECT and not ASSERT because ASSERT returns from the enclosing function with
    // a void expression, which a constructor does not allow.
    explicit ArrayHolder(const Bytes& bytes)
    {
        EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    // Takes ownership: the destructor destroys the array, so the caller must not. Null is accepted
    // here and can be filled in later through the public member.
    explicit ArrayHolder(ByteArray* adopted) : array(adopted) {}
    ~ArrayHolder() { EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS); }
    // A copy would hold the same pointer and destroy the array a second time.
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
};

// A value buffer holding the given bytes.
struct ValueBuffer {
    GrowArray<uint8_t> buffer;

    explicit ValueBuffer(const Bytes& bytes)
    {
        EXPECT_EQ(buffer.insertAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())), RC_SUCCESS);
    }
};

// Bits count from the most significant end of each byte. Bit 10 is in byte 1 at shift 7 - 2 = 5,
// so it is the 0x20 bit. The caller must keep bit below bytes.size() * 8, as there is no range
// check.
bool bitAt(const Bytes& bytes, uint64_t bit)
{
    return ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
}

void setBitAt(Bytes& bytes, uint64_t bit, bool on)
{
    // The same numbering as in bitAt: bit 10 gives 0x80 >> 2 = 0x20. Operands are widened to int
    // by the | and ~ below, hence the casts back to one byte.
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    bytes[bit / 8] = static_cast<uint8_t>(on ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
}

// The bytes after bits [offset, offset + length) took the last `length` bits of the value, one bit at a time.
Bytes merged(Bytes bytes, uint64_t offset, uint64_t length, const Bytes& value)
{
    // Leading bits of the value that are passed over. A 3-byte value for a 20-bit field skips 4
    // bits. The value must have at least length bits, or this unsigned subtraction wraps round.
    const uint64_t skip = value.size() * 8 - length;
    for (uint64_t i = 0; i < length; i++)
        setBitAt(bytes, offset + i, bitAt(value, skip + i));
    return bytes;
}

// The low count bytes of a value, most significant first for big-endian.
Bytes bytesOf(uint64_t value, size_t count, ENDIAN_TYPE order)
{
    Bytes bytes(count);
    // For 0xABC in two bytes, big-endian shifts by 8 and then 0, giving 0A BC; little-endian
    // shifts by 0 and then 8, giving BC 0A. Count must not pass 8, since a shift by 64 or more is
    // undefined. An order other than ENDIAN_BIG is treated as little-endian.
    for (size_t k = 0; k < count; k++)
        bytes[k] = static_cast<uint8_t>(value >> (8 * (order == ENDIAN_BIG ? count - 1 - k : k)));
    return bytes;
}

// Reads a big-endian bit field back the way scripts and grammars do.
void readBigField(ByteArray* array, uint64_t offset, uint32_t length, int64_t* signedValue,
                  uint64_t* unsignedValue)
{
    ByteView* view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const BYTEARRAYRANGE field = {offset, length};
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    // Right alignment puts the last bit of the field in the last bit of the bytes, so a 12-bit
    // field arrives as two bytes with four spare bits on top.
    ASSERT_EQ(ByteViewAccessBits(view, &field, BYTEVIEW_ALIGN_RIGHT, &bytes, &count), RC_SUCCESS);
    EXPECT_EQ(count, (length + 7) / 8u);
    // The signed query gets the width in bits, since it must know which bit is the sign. The
    // unsigned query gets whole bytes, so it yields the field's value only when the spare bits
    // above the field are zero.
    EXPECT_EQ(QuerySignedIntFromDataBits(signedValue, bytes, length, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(QueryUnsignedIntFromData(unsignedValue, bytes, static_cast<size_t>(count), ENDIAN_BIG),
              RC_SUCCESS);
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
}

TEST(ArrayMergeBits, ReplacesExactlyTheFieldWithTheValuesLastBits)
{
    const Bytes original = randomBytes(6, 11);
    // Sixteen offsets start the field at every bit of the first two bytes, and the lengths run up
    // to the last of the 48 bits, so fields within one byte, across bytes and on byte boundaries
    // all occur.
    for (uint64_t offset = 0; offset < 16; offset++) {
        for (uint64_t length = 1; offset + length <= 48; length++) {
            // Values of just enough bytes and of more: the last bits count either way.
            for (const size_t extra : {size_t(0), size_t(2)}) {
                SCOPED_TRACE(testing::Message()
                             << "offset " << offset << " length " << length << " extra " << extra);
                // Length stays below 64, so offset * 64 + length is a different seed for each pair
                // of offset and length.
                const Bytes value =
                    randomBytes((length + 7) / 8 + extra, static_cast<uint32_t>(offset * 64 + length));
                ValueBuffer work(original);
                ASSERT_EQ(ArrayMergeBits(&work.buffer, value.data(), value.size(), offset, length),
                          RC_SUCCESS);
                EXPECT_EQ(Bytes(work.buffer.begin(), work.buffer.end()),
                          merged(original, offset, length, value));
            }
        }
    }
}

TEST(ArrayMergeBits, RefusesFieldsOutsideTheBufferAndShortValues)
{
    const Bytes original = {0x12, 0x34};
    const Bytes value = {0xFF, 0xFF, 0xFF};
    ValueBuffer work(original);
    // The buffer has 16 bits: 4 + 13 ends at bit 17, and offset 17 already starts beyond the end.
    // In the third call the field fits, but 9 bits cannot come from a value of one byte.
    EXPECT_EQ(ArrayMergeBits(&work.buffer, value.data(), 3, 4, 13), RC_INVALID_PARAMETER);
    EXPECT_EQ(ArrayMergeBits(&work.buffer, value.data(), 3, 17, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(ArrayMergeBits(&work.buffer, value.data(), 1, 0, 9), RC_INVALID_PARAMETER);
    EXPECT_EQ(ArrayMergeBits(&work.buffer, nullptr, 3, 0, 4), RC_INVALID_PARAMETER);
    EXPECT_EQ(ArrayMergeBits(nullptr, value.data(), 3, 0, 4), RC_INVALID_PARAMETER);
    // A field of no bits succeeds and changes nothing. The comparison after it also shows that the
    // refused calls above left the buffer untouched.
    EXPECT_EQ(ArrayMergeBits(&work.buffer, value.data(), 3, 5, 0), RC_SUCCESS);
    EXPECT_EQ(Bytes(work.buffer.begin(), work.buffer.end()), original);
    // The largest length that fits at offset 4. The top nibble 1 of 0x12 stays and the other 12
    // bits become ones, giving 1F FF.
    EXPECT_EQ(ArrayMergeBits(&work.buffer, value.data(), 3, 4, 12), RC_SUCCESS);
    EXPECT_EQ(Bytes(work.buffer.begin(), work.buffer.end()), Bytes({0x1F, 0xFF}));
}

// One row of the table: write value into bits of before and expect after. The value is held as
// signed and cast for the unsigned writer, so one table serves both functions.
struct WriteCase {
    const char* name;
    Bytes before;
    BYTEARRAYRANGE bits;
    bool isSigned;
    int64_t value;
    ENDIAN_TYPE order;
    Bytes after;
};

TEST(ByteArrayWrite, FieldsTakeTheirBitsAndKeepTheirNeighbours)
{
    // Rows can be checked by hand. In the last one, 0x12 is binary 10010 and the field has 3 bits,
    // so only 010 is stored; bits 2 to 4 of 11111111 turn into 11010111, which is 0xD7. A value
    // too large for its field is cut, not refused.
    const WriteCase cases[] = {
        {"high nibble", {0xFF}, {4, 4}, false, 0xA, ENDIAN_BIG, {0xFA}},
        {"low nibble", {0xFF}, {0, 4}, false, 0xA, ENDIAN_BIG, {0xAF}},
        {"signed inside a byte", {0x00}, {2, 4}, true, -1, ENDIAN_BIG, {0x3C}},
        {"12 bits across two bytes", {0x00, 0x00}, {4, 12}, false, 0xABC, ENDIAN_BIG, {0x0A, 0xBC}},
        // Little-endian fields take the last bits of the little-endian bytes: BC 0A gives C0A.
        {"12 bits little", {0x00, 0x00}, {4, 12}, false, 0xABC, ENDIAN_LITTLE, {0x0C, 0x0A}},
        {"whole bytes big", {0x12, 0x34, 0x56}, {8, 16}, false, 0xBEEF, ENDIAN_BIG, {0x12, 0xBE, 0xEF}},
        {"whole bytes little", {0x12, 0x34, 0x56}, {8, 16}, false, 0xBEEF, ENDIAN_LITTLE, {0x12, 0xEF, 0xBE}},
        {"negative whole bytes", {0x12, 0x34, 0x56}, {0, 16}, true, -2, ENDIAN_LITTLE, {0xFE, 0xFF, 0x56}},
        {"one bit", {0x00, 0x00}, {9, 1}, false, 1, ENDIAN_BIG, {0x00, 0x40}},
        {"value wider than the field", {0xFF}, {2, 3}, true, 0x12, ENDIAN_BIG, {0xD7}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayHolder holder(c.before);
        const RC rc = c.isSigned ? ByteArrayWriteSignedInt(holder.array, &c.bits, c.value, c.order)
                                 : ByteArrayWriteUnsignedInt(holder.array, &c.bits,
                                                             static_cast<uint64_t>(c.value), c.order);
        ASSERT_EQ(rc, RC_SUCCESS);
        EXPECT_EQ(contentOf(holder.array), c.after);
    }
}

TEST(ByteArrayWrite, SuccessiveWritesReadBackThroughBitFields)
{
    ArrayHolder holder(Bytes{0xFF, 0x00, 0x00, 0x00});
    // The three fields do not overlap, so each later write must leave the earlier ones intact.
    // They cover bits 4 to 7, 10 to 13 and 20 to 31.
    const BYTEARRAYRANGE nibble = {4, 4}, signedField = {10, 4}, wide = {20, 12};
    ASSERT_EQ(ByteArrayWriteUnsignedInt(holder.array, &nibble, 0xA, ENDIAN_BIG), RC_SUCCESS);
    ASSERT_EQ(ByteArrayWriteSignedInt(holder.array, &signedField, -1, ENDIAN_BIG), RC_SUCCESS);
    ASSERT_EQ(ByteArrayWriteUnsignedInt(holder.array, &wide, 0xABC, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(contentOf(holder.array), Bytes({0xFA, 0x3C, 0x0A, 0xBC}));

    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    readBigField(holder.array, 4, 4, &signedValue, &unsignedValue);
    EXPECT_EQ(unsignedValue, 0xAu);
    readBigField(holder.array, 10, 4, &signedValue, &unsignedValue);
    EXPECT_EQ(signedValue, -1);
    readBigField(holder.array, 20, 12, &signedValue, &unsignedValue);
    EXPECT_EQ(unsignedValue, 0xABCu);
    // The same 12 bits read as signed: the top bit of 0xABC is set, so the result is 2748 - 4096 =
    // -1348.
    EXPECT_EQ(signedValue, 0xABC - 0x1000);
}

TEST(ByteArrayWrite, BitFieldsAtEveryOffsetKeepTheirNeighbours)
{
    const Bytes original = randomBytes(12, 5);
    for (const uint32_t width : {1u, 4u, 12u, 33u, 64u}) {
        // Width 64 has its own branch in these three lines because shifting a 64-bit one by 64 is
        // undefined, and shifting a signed one by 63 would not give a usable limit.
        const uint64_t mask = width == 64 ? ~UINT64_C(0) : (UINT64_C(1) << width) - 1;
        const int64_t minimum = width == 64 ? INT64_MIN : -(INT64_C(1) << (width - 1));
        const int64_t maximum = width == 64 ? INT64_MAX : (INT64_C(1) << (width - 1)) - 1;
        for (uint64_t shift = 0; shift < 8; shift++) {
            const uint64_t offset = 8 + shift; // a byte before the field, and at least one after
            for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
                // Values need not fit the field. The last one needs 35 bits, so all widths but 64
                // keep only its low bits, and -1 fills the field with ones at every width.
                for (const int64_t value :
                     {INT64_C(-1), minimum, maximum, INT64_C(0), INT64_C(0x5DEECE66D)}) {
                    SCOPED_TRACE(testing::Message() << "width " << width << " offset " << offset << " order "
                                                    << order << " value " << value);
                    const BYTEARRAYRANGE field = {offset, width};
                    const Bytes expected =
                        merged(original, offset, width,
                               bytesOf(static_cast<uint64_t>(value), (width + 7) / 8, order));

                    // Both writers start from a fresh copy and must leave the same bytes, since
                    // only the low bits of the value are stored, whatever its sign.
                    ArrayHolder signedArray(original);
                    ASSERT_EQ(ByteArrayWriteSignedInt(signedArray.array, &field, value, order), RC_SUCCESS);
                    EXPECT_EQ(contentOf(signedArray.array), expected);
                    ArrayHolder unsignedArray(original);
                    ASSERT_EQ(ByteArrayWriteUnsignedInt(unsignedArray.array, &field,
                                                        static_cast<uint64_t>(value), order),
                              RC_SUCCESS);
                    EXPECT_EQ(contentOf(unsignedArray.array), expected);

                    // The helper decodes big-endian only, so little-endian writes are checked by
                    // their bytes alone.
                    if (order == ENDIAN_BIG) {
                        int64_t signedBack = 0;
                        uint64_t unsignedBack = 0;
                        readBigField(signedArray.array, offset, width, &signedBack, &unsignedBack);
                        EXPECT_EQ(signedBack, signExtend(static_cast<uint64_t>(value), width));
                        EXPECT_EQ(unsignedBack, static_cast<uint64_t>(value) & mask);
                    }
                }
            }
        }
    }
}

TEST(ByteArrayWrite, FileBackedArrayKeepsTheBytesAroundTheField)
{
    ScratchFolder folder;
    const Bytes original = randomBytes(16, 3);
    ArrayHolder holder(fileArray(folder.write("data.bin", original)));
    // Bits 37 to 56 touch bytes 4 to 7, and neither end is on a byte boundary, so the outer bits
    // of bytes 4 and 7 must come from the file.
    const BYTEARRAYRANGE field = {37, 20};
    ASSERT_EQ(ByteArrayWriteSignedInt(holder.array, &field, -12345, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(contentOf(holder.array),
              merged(original, 37, 20, bytesOf(static_cast<uint64_t>(-12345), 3, ENDIAN_BIG)));
    // Bytes 0 to 3 and 8 to 15 remain as windows onto the file, with the four rewritten bytes as
    // one piece between them.
    EXPECT_EQ(piecesOf(holder.array).size(), 3u);
}

// A memory stream that counts the reads made of it.
int streamReads = 0;

// Counts the call, then passes it on unchanged to the memory stream, so contents and errors are
// those of the plain stream.
RC countingRead(void* handle, void* buffer, uint64_t length, uint64_t* countRead)
{
    streamReads++;
    return GioMemoryFunctions.read(handle, buffer, length, countRead);
}

// Builds an array whose bytes lie in a memory stream that counts its reads. The caller owns the
// result. Building it may itself move the counter, so reset streamReads afterwards.
ByteArray* countedStreamArray(const Bytes& bytes)
{
    // Static, so the table with the replaced read function still exists after this function
    // returns, when arrays are still read through it.
    static GioFunctions counting = GioMemoryFunctions;
    counting.read = countingRead;
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreate(&stream, &counting), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
    EXPECT_EQ(GioWrite(stream, bytes.data(), bytes.size()), RC_SUCCESS);
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    // Gives up the local hold on the stream; the storage is given up the same way below, once it
    // is appended. The array goes on reading through both, so each owner must keep what it was
    // given alive.
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    return array;
}

// On byte boundaries the value's first bytes are used, here BE EF with 99 left over, whereas
// ArrayMergeBits takes the last bits.
TEST(ByteArrayWrite, ByteAlignedWritesTakeTheValuesFirstBytesWithoutReading)
{
    ArrayHolder holder(countedStreamArray(Bytes{0x10, 0x20, 0x30, 0x40}));
    streamReads = 0;
    const BYTEARRAYRANGE bits = {8, 16};
    ValueBuffer value(Bytes{0xBE, 0xEF, 0x99});
    ASSERT_EQ(ByteArrayWriteBits(holder.array, &bits, &value.buffer), RC_SUCCESS);
    // Must come before contentOf, which has to read the stream to fetch the bytes 10 and 40 and so
    // moves the counter.
    EXPECT_EQ(streamReads, 0);
    EXPECT_EQ(piecesOf(holder.array).size(), 3u);
    EXPECT_EQ(contentOf(holder.array), Bytes({0x10, 0xBE, 0xEF, 0x40}));

    // A field inside a byte needs the bits around it.
    streamReads = 0;
    // Bits 1 to 4 of 0x10 become 0011, so 00010000 turns into 00011000, which is 0x18. The other
    // four bits of that byte have to be read first.
    const BYTEARRAYRANGE inside = {1, 4};
    ASSERT_EQ(ByteArrayWriteUnsignedInt(holder.array, &inside, 3, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_GT(streamReads, 0);
    EXPECT_EQ(contentOf(holder.array), Bytes({0x18, 0xBE, 0xEF, 0x40}));
}

TEST(ByteArrayWrite, ReplaceBytesTakesTheValuesFirstBytes)
{
    ArrayHolder holder(Bytes{1, 2, 3, 4, 5});
    // Offset and length count bytes here, not bits as in ByteArrayWriteBits, so bytes 1 to 3 are
    // replaced and the fourth value byte is unused.
    const BYTEARRAYRANGE range = {1, 3};
    ValueBuffer value(Bytes{0xA1, 0xA2, 0xA3, 0xA4});
    ASSERT_EQ(ByteArrayReplaceBytes(holder.array, &range, &value.buffer), RC_SUCCESS);
    EXPECT_EQ(contentOf(holder.array), Bytes({1, 0xA1, 0xA2, 0xA3, 5}));
}

TEST(ByteArrayWrite, EachWriteIsOneBracketWithOneDeleteAndOneInsert)
{
    struct Write {
        const char* name;
        std::function<RC(ByteArray*)> run;
        // The whole bytes the write touches, as observers should be told. Bits 4 to 15 give bytes
        // 0 and 1, so a field inside bytes is widened to byte boundaries.
        BYTEARRAYRANGE bytes;
    };
    const Write writes[] = {
        {"inside bytes",
         [](ByteArray* array) {
             const BYTEARRAYRANGE bits = {4, 12};
             return ByteArrayWriteUnsignedInt(array, &bits, 0xABC, ENDIAN_BIG);
         },
         {0, 2}},
        {"whole bytes",
         [](ByteArray* array) {
             const BYTEARRAYRANGE bits = {8, 16};
             return ByteArrayWriteSignedInt(array, &bits, -3, ENDIAN_LITTLE);
         },
         {1, 2}},
        {"replace",
         [](ByteArray* array) {
             const BYTEARRAYRANGE range = {2, 2};
             ValueBuffer value(Bytes{9, 9});
             return ByteArrayReplaceBytes(array, &range, &value.buffer);
         },
         {2, 2}},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        ArrayHolder holder(Bytes{0xFF, 0, 0, 0});
        Recorder recorder;
        // Attached after the array is filled, so the log holds only the calls made by the write
        // under test.
        ASSERT_EQ(ByteArrayAddObserver(holder.array, Recorder::observe, &recorder), RC_SUCCESS);
        ASSERT_EQ(write.run(holder.array), RC_SUCCESS);
        const BYTEARRAY_CHANGE kind = BYTEARRAY_CHANGE_VALUE_WRITE;
        const BYTEARRAYPOS o = write.bytes.offset;
        const BYTEARRAYLENGTH n = write.bytes.length;
        // The edit opens first and closes last, with the complete delete and then the complete
        // insert inside it. All six calls carry the same byte range and the same kind of change,
        // since as many bytes go in as come out.
        EXPECT_EQ(recorder.calls, std::vector<Call>({call(true, kind, BYTEARRAY_OPERATION_EDIT, o, n),
                                                     call(true, kind, BYTEARRAY_OPERATION_DELETE, o, n),
                                                     call(false, kind, BYTEARRAY_OPERATION_DELETE, o, n),
                                                     call(true, kind, BYTEARRAY_OPERATION_INSERT, o, n),
                                                     call(false, kind, BYTEARRAY_OPERATION_INSERT, o, n),
                                                     call(false, kind, BYTEARRAY_OPERATION_EDIT, o, n)}));
    }
}

// Refuses one notification, once.
struct Refuser {
    bool begin;
    BYTEARRAY_OPERATION operation;
    bool refused = false;
    std::vector<Call> calls;

    static RC observe(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                      BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
    {
        Refuser* self = static_cast<Refuser*>(context);
        // Logged before the decision to refuse, so the refused call is in the list too. A null
        // range is stored as {0, 0} with its flag false.
        self->calls.push_back(Call{begin, change, operation, range != nullptr,
                                   range != nullptr ? *range : BYTEARRAYRANGE{0, 0}});
        if (!self->refused && begin == self->begin && operation == self->operation) {
            // Set before returning, so that notifications sent later, by the undoing or by a
            // second attempt, are all accepted.
            self->refused = true;
            return RC_CANCELED;
        }
        return RC_SUCCESS;
    }
};

TEST(ByteArrayWrite, FailedWriteLeavesTheArrayAsItWas)
{
    struct Refusal {
        bool begin;
        BYTEARRAY_OPERATION operation;
    };
    // A refusal at the begin of the delete comes before any change. The later three come when
    // bytes are already gone or already replaced, so the write has to restore them.
    const Refusal refusals[] = {{true, BYTEARRAY_OPERATION_INSERT},
                                {false, BYTEARRAY_OPERATION_INSERT},
                                {true, BYTEARRAY_OPERATION_DELETE},
                                {false, BYTEARRAY_OPERATION_DELETE}};
    ScratchFolder folder;
    const Bytes original = {0x12, 0x34, 0x56, 0x78, 0x9A};
    const std::string file = folder.write("data.bin", original);
    for (const Refusal& refusal : refusals) {
        for (const bool fromFile : {false, true}) {
            for (const bool aligned : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << (refusal.begin ? "begin " : "end ") << refusal.operation
                             << (fromFile ? " file" : " memory") << (aligned ? " aligned" : " inside bytes"));
                // The memory case starts with a null array and creates it below into the same
                // holder, so both cases are destroyed in the same way.
                ArrayHolder holder(fromFile ? fileArray(file) : nullptr);
                if (!fromFile) {
                    ASSERT_EQ(ByteArrayCreate(&holder.array), RC_SUCCESS);
                    ASSERT_EQ(ByteArrayInsertBytes(holder.array, 0, original.data(), original.size()),
                              RC_SUCCESS);
                }
                Refuser refuser{refusal.begin, refusal.operation, false, {}};
                ASSERT_EQ(ByteArrayAddObserver(holder.array, Refuser::observe, &refuser), RC_SUCCESS);
                // Both fields touch bytes 1 to 3. The aligned one covers them fully; the other
                // runs from bit 12 to bit 27 and shares bytes 1 and 3 with bits that must stay.
                const BYTEARRAYRANGE bits = aligned ? BYTEARRAYRANGE{8, 24} : BYTEARRAYRANGE{12, 16};
                // The observer's own code comes back to the caller unchanged.
                EXPECT_EQ(ByteArrayWriteUnsignedInt(holder.array, &bits, 0xFFFFFF, ENDIAN_BIG), RC_CANCELED);
                EXPECT_TRUE(refuser.refused);
                EXPECT_EQ(contentOf(holder.array), original);
                // The bracket was closed.
                ASSERT_FALSE(refuser.calls.empty());
                EXPECT_FALSE(refuser.calls.back().begin);
                EXPECT_EQ(refuser.calls.back().operation, BYTEARRAY_OPERATION_EDIT);

                // The next write goes through.
                ASSERT_EQ(ByteArrayWriteUnsignedInt(holder.array, &bits, 0xFFFFFF, ENDIAN_BIG), RC_SUCCESS);
                // The aligned write gives 12 FF FF FF 9A. The 16-bit one takes only the last 16
                // ones and gives 12 3F FF F8 9A.
                EXPECT_EQ(contentOf(holder.array),
                          merged(original, bits.offset, bits.length, Bytes(3, 0xFF)));
            }
        }
    }
}

// A write or fill refused after its delete puts the old pieces back by reference: no byte is read, and the
// pieces are the same windows onto the same storages as before.
TEST(ByteArrayWrite, RefusedEditsPutThePiecesBackWithoutReading)
{
    const struct {
        const char* name;
        bool begin;
        std::function<RC(ByteArray*)> run;
    } edits[] = {
        {"write refused at its insert", true,
         [](ByteArray* array) {
             // Bytes 2 to 7, which reach into all three pieces of the array. The field is on byte
             // boundaries, so the write has no need to read its neighbours.
             const BYTEARRAYRANGE bits = {16, 48};
             return ByteArrayWriteUnsignedInt(array, &bits, 0xAABBCCDDEEFF, ENDIAN_BIG);
         }},
        {"fill refused after its insert", false,
         [](ByteArray* array) {
             // Bytes 1 to 9, again across all three pieces. The refusal comes at the end of the
             // insert, so the fill bytes are already in and must be taken out before the old
             // pieces return.
             const BYTEARRAYRANGE range = {1, 9};
             return ByteArrayFillRange(array, &range, "z", 1);
         }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        ArrayHolder holder(countedStreamArray(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
        // Splits the stream's window in two: four bytes, then the two inserted ones, then the
        // remaining eight.
        ASSERT_EQ(ByteArrayInsertBytes(holder.array, 4, "MM", 2), RC_SUCCESS);
        const std::vector<ByteArrayPiece> before = piecesOf(holder.array);
        ASSERT_EQ(before.size(), 3u);
        Refuser refuser{edit.begin, BYTEARRAY_OPERATION_INSERT, false, {}};
        ASSERT_EQ(ByteArrayAddObserver(holder.array, Refuser::observe, &refuser), RC_SUCCESS);
        streamReads = 0;
        EXPECT_EQ(edit.run(holder.array), RC_CANCELED);
        // Checked before contentOf below, which reads the stream.
        EXPECT_EQ(streamReads, 0);
        const std::vector<ByteArrayPiece> after = piecesOf(holder.array);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); i++) {
            EXPECT_EQ(after[i].start, before[i].start);
            EXPECT_EQ(after[i].storage, before[i].storage);
            EXPECT_EQ(after[i].storageOffset, before[i].storageOffset);
            EXPECT_EQ(after[i].length, before[i].length);
        }
        EXPECT_EQ(contentOf(holder.array), Bytes({1, 2, 3, 4, 'M', 'M', 5, 6, 7, 8, 9, 10, 11, 12}));
    }
}

TEST(ByteArrayWrite, FailedFillLeavesTheArrayAsItWas)
{
    // A fill deletes and then inserts like a value write; refused anywhere, the old bytes stay.
    const BYTEARRAY_OPERATION operations[] = {BYTEARRAY_OPERATION_INSERT, BYTEARRAY_OPERATION_DELETE};
    ScratchFolder folder;
    const Bytes original = {'A', 'B', 'C', 'D', 'E', 'F'};
    const std::string file = folder.write("fill.bin", original);
    for (const BYTEARRAY_OPERATION operation : operations) {
        for (const bool begin : {true, false}) {
            SCOPED_TRACE(testing::Message() << (begin ? "begin " : "end ") << operation);
            ArrayHolder holder(fileArray(file));
            Refuser refuser{begin, operation, false, {}};
            ASSERT_EQ(ByteArrayAddObserver(holder.array, Refuser::observe, &refuser), RC_SUCCESS);
            const BYTEARRAYRANGE range = {1, 3};
            EXPECT_EQ(ByteArrayFillRange(holder.array, &range, "xy", 2), RC_CANCELED);
            EXPECT_TRUE(refuser.refused);
            EXPECT_EQ(contentOf(holder.array), original);
            // The refuser acts once, so the same fill now succeeds. The two-byte pattern repeats
            // and is cut at the end of the range: three bytes take x, y, x.
            ASSERT_EQ(ByteArrayFillRange(holder.array, &range, "xy", 2), RC_SUCCESS);
            EXPECT_EQ(contentOf(holder.array), (Bytes{'A', 'x', 'y', 'x', 'E', 'F'}));
        }
    }
}

TEST(ByteArrayWrite, RefusedWritesChangeNothingAndNotifyNoOne)
{
    ArrayHolder holder(Bytes{1, 2, 3, 4});
    Recorder recorder;
    ASSERT_EQ(ByteArrayAddObserver(holder.array, Recorder::observe, &recorder), RC_SUCCESS);
    // The array has 32 bits. The range called fine lies well inside it, so the calls that use it
    // can fail only because of their other argument.
    const BYTEARRAYRANGE empty = {4, 0}, tooWide = {0, 65}, fine = {4, 8};
    EXPECT_EQ(ByteArrayWriteUnsignedInt(holder.array, &empty, 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(ByteArrayWriteSignedInt(holder.array, &tooWide, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayWriteSignedInt(holder.array, &fine, 1, ENDIAN_UNKNOWN), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayWriteSignedInt(nullptr, &fine, 1, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayWriteSignedInt(holder.array, nullptr, 1, ENDIAN_BIG), RC_INVALID_PARAMETER);

    // Beyond the array: inside bytes the read refuses (2), on byte boundaries the delete (11).
    const BYTEARRAYRANGE pastInside = {28, 8}, pastAligned = {24, 16}, wraps = {UINT64_MAX - 3, 8};
    EXPECT_EQ(ByteArrayWriteUnsignedInt(holder.array, &pastInside, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayWriteUnsignedInt(holder.array, &pastAligned, 1, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayWriteUnsignedInt(holder.array, &wraps, 1, ENDIAN_BIG), RC_INVALID_PARAMETER);

    // Values shorter than the field are never read past their end.
    ValueBuffer one(Bytes{0xAA});
    // All three ranges lie inside the array and need more than the 8 bits on offer, so the short
    // value is the only ground for refusal.
    const BYTEARRAYRANGE twoBytes = {0, 16}, nineBits = {3, 9}, range = {0, 2};
    EXPECT_EQ(ByteArrayWriteBits(holder.array, &twoBytes, &one.buffer), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayWriteBits(holder.array, &nineBits, &one.buffer), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayReplaceBytes(holder.array, &range, &one.buffer), RC_INVALID_PARAMETER);
    ValueBuffer three(Bytes{7, 7, 7});
    // Here the value is long enough and the range is at fault: bytes 2 to 4 of an array of four.
    const BYTEARRAYRANGE pastEnd = {2, 3};
    EXPECT_EQ(ByteArrayReplaceBytes(holder.array, &pastEnd, &three.buffer), RC_INVALID_PARAMETER);

    // An empty bit field is no write at all.
    const BYTEARRAYRANGE noBits = {5, 0};
    EXPECT_EQ(ByteArrayWriteBits(holder.array, &noBits, &one.buffer), RC_SUCCESS);

    // Not even the opening of an edit was announced, so observers need not handle an edit that was
    // refused for its arguments.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(contentOf(holder.array), Bytes({1, 2, 3, 4}));
}

} // namespace
