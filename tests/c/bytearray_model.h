// A byte array checked against a plain byte vector: the edit language shared by the model test and the
// fuzz target. Every step runs on both, then compares length, bytes read through views, the pieces and the
// observer calls. Steps return an empty text when both agree, otherwise what differed.
#ifndef PLENWOOD_TESTS_BYTEARRAY_MODEL_H
#define PLENWOOD_TESTS_BYTEARRAY_MODEL_H

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/gio.h"

#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace bytes_model {

using Bytes = std::vector<uint8_t>;

// Applies edits to an array and to a plain vector and reports where the two part ways. A step
// calls the array first, then works out from the vector which return code and which notifications
// that call should have given, and brings the vector up to date. The array's real notifications
// arrive through the registered observer and collect in one list, the predicted ones in another.
// The closing check compares codes, then state, and empties both lists once they match. A step
// that reports a difference can leave calls in the lists, so the steps after it may differ as
// well.
struct ObservedCall {
    bool begin;
    uint32_t change;
    uint32_t operation;
    bool hasRange;
    uint64_t offset;
    uint64_t length;

    // Lets whole call lists be compared as vectors, so the order and number of calls count as well
    // as their fields.
    bool operator==(const ObservedCall& o) const
    {
        return begin == o.begin && change == o.change && operation == o.operation && hasRange == o.hasRange &&
               offset == o.offset && length == o.length;
    }
};

// Change and operation are printed as raw numbers: a begin call with change 3, operation 1, offset
// 4 and length 2 reads "[begin 3/1 4+2]".
inline std::string describe(const std::vector<ObservedCall>& calls)
{
    std::ostringstream out;
    for (const ObservedCall& c : calls)
        out << (c.begin ? "[begin " : "[end ") << c.change << "/" << c.operation << " "
            << (c.hasRange ? std::to_string(c.offset) + "+" + std::to_string(c.length) : "null") << "]";
    return out.str();
}

class Model {
public:
    // Takes over one reference on the array; `initial` is its content.
    Model(ByteArray* array, Bytes initial) : array_(array), bytes_(std::move(initial))
    {
        // The array keeps this object's address as the observer context, so the model must stay
        // where it was built until the destructor removes the observer.
        ByteArrayAddObserver(array_, observe, this);
        ByteViewCreate(&view_, array_);
    }
    ~Model()
    {
        // The view and the observer go before the array reference is given up, because removing
        // the observer still needs the array. The function and context must be the same pair that
        // was registered.
        ByteViewDestroy(view_);
        ByteArrayRemoveObserver(array_, observe, this);
        ByteArrayDestroy(array_);
    }
    // A copy would destroy the same view and release the same array reference a second time, and
    // its own address would not be registered as an observer.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const Bytes& bytes() const { return bytes_; }
    ByteArray* array() const { return array_; }

    // Inserts bytes, optionally inside a bracket of the script's insert kind.
    std::string insert(uint64_t position, const Bytes& data, bool bracket)
    {
        const uint64_t length = bytes_.size();
        const BYTEARRAYRANGE range = {position, data.size()};
        if (bracket)
            ByteArrayStartEditing(array_, BYTEARRAY_CHANGE_SCRIPT_INSERT_BYTE, &range);
        // The kind given to the bracket is also expected on the insert inside it; without a
        // bracket the expected kind is 0.
        const uint32_t kind = bracket ? BYTEARRAY_CHANGE_SCRIPT_INSERT_BYTE : 0;
        // An empty vector's data() may be null, so an empty insert passes a pointer to "" instead.
        const RC rc = ByteArrayInsertBytes(
            array_, position, data.empty() ? static_cast<const void*>("") : data.data(), data.size());
        if (bracket)
            ByteArrayEndEditing(array_);

        if (bracket)
            expect(true, kind, BYTEARRAY_OPERATION_EDIT, &range);
        RC expected = RC_SUCCESS;
        // An empty insert is expected to succeed without an insert notification, even at a
        // position beyond the end.
        if (!data.empty()) {
            // The begin call is expected before the position is judged. Inserting 2 bytes at 6
            // into 4 bytes gives a begin without a matching end, and RC_OUT_OF_RANGE.
            expect(true, kind, BYTEARRAY_OPERATION_INSERT, &range);
            if (position > length) {
                expected = RC_OUT_OF_RANGE;
            } else {
                expect(false, kind, BYTEARRAY_OPERATION_INSERT, &range);
                bytes_.insert(bytes_.begin() + static_cast<long>(position), data.begin(), data.end());
            }
        }
        if (bracket)
            expect(false, kind, BYTEARRAY_OPERATION_EDIT, &range);
        return check("insert", rc, expected);
    }

    // Deletes a range, which may be hostile (beyond the end, or with a sum that wraps).
    std::string remove(uint64_t offset, uint64_t length)
    {
        const BYTEARRAYRANGE range = {offset, length};
        ByteArrayStartEditing(array_, BYTEARRAY_CHANGE_DELETE, &range);
        const RC rc = ByteArrayDeleteRange(array_, &range);
        ByteArrayEndEditing(array_);
        expect(true, BYTEARRAY_CHANGE_DELETE, BYTEARRAY_OPERATION_EDIT, &range);
        // The bracket's two calls are expected even when the delete is refused; applyDelete() adds
        // the inner pair only for a valid, non-empty range.
        const RC expected = applyDelete(offset, length, BYTEARRAY_CHANGE_DELETE);
        expect(false, BYTEARRAY_CHANGE_DELETE, BYTEARRAY_OPERATION_EDIT, &range);
        return check("delete", rc, expected);
    }

    // Predicts a fill as a delete of the range followed by an insert of the repeated pattern, both
    // inside one bracket. The refusals are tested in a fixed order, since one call can break
    // several rules at once: an empty pattern comes before a zero length, and that before the
    // range.
    std::string fill(uint64_t offset, uint64_t length, const Bytes& pattern)
    {
        const BYTEARRAYRANGE range = {offset, length};
        const uint32_t kind = BYTEARRAY_CHANGE_SCRIPT_FILL_RANGE;
        ByteArrayStartEditing(array_, BYTEARRAY_CHANGE_SCRIPT_FILL_RANGE, &range);
        const RC rc =
            ByteArrayFillRange(array_, &range, pattern.empty() ? nullptr : pattern.data(), pattern.size());
        ByteArrayEndEditing(array_);

        expect(true, kind, BYTEARRAY_OPERATION_EDIT, &range);
        const uint64_t size = bytes_.size();
        RC expected = RC_SUCCESS;
        if (pattern.empty()) {
            expected = RC_INVALID_PARAMETER;
        } else if (length == 0) {
            expected = offset > size ? RC_OUT_OF_RANGE : RC_SUCCESS;
        } else if (offset < size && length > size - offset) {
            // A range that starts inside the array must also end inside it: with 4 bytes, 2+3 is
            // refused because 3 > 2, and neither a delete nor an insert is expected.
            expected = RC_INVALID_PARAMETER;
        } else {
            // At offset == size there is nothing to delete and the fill appends: 4 bytes filled at
            // 4+3 become 7. Beyond the end only the insert's begin call is expected.
            if (offset < size)
                applyDelete(offset, length, kind);
            expect(true, kind, BYTEARRAY_OPERATION_INSERT, &range);
            if (offset > size) {
                expected = RC_OUT_OF_RANGE;
            } else {
                Bytes filled(static_cast<size_t>(length));
                // The pattern starts over when used up, and its last round may be cut: {1, 2} over
                // 5 bytes gives 1 2 1 2 1.
                for (size_t i = 0; i < filled.size(); i++)
                    filled[i] = pattern[i % pattern.size()];
                bytes_.insert(bytes_.begin() + static_cast<long>(offset), filled.begin(), filled.end());
                expect(false, kind, BYTEARRAY_OPERATION_INSERT, &range);
            }
        }
        expect(false, kind, BYTEARRAY_OPERATION_EDIT, &range);
        return check("fill", rc, expected);
    }

    // The script's replaceByte: a delete of one byte and an insert of one byte in one bracket.
    std::string replace(uint64_t position, uint8_t byte)
    {
        const BYTEARRAYRANGE range = {position, 1};
        const uint32_t kind = BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE;
        ByteArrayStartEditing(array_, BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE, &range);
        const RC deleted = ByteArrayDeleteRange(array_, &range);
        const RC inserted = ByteArrayInsertBytes(array_, position, &byte, 1);
        ByteArrayEndEditing(array_);

        expect(true, kind, BYTEARRAY_OPERATION_EDIT, &range);
        // At position == size the delete is refused but the insert still succeeds, so the array
        // grows by one byte. Beyond the end both are refused.
        const RC expectedDelete = applyDelete(position, 1, kind);
        expect(true, kind, BYTEARRAY_OPERATION_INSERT, &range);
        RC expectedInsert = RC_SUCCESS;
        if (position > bytes_.size()) {
            expectedInsert = RC_OUT_OF_RANGE;
        } else {
            bytes_.insert(bytes_.begin() + static_cast<long>(position), byte);
            expect(false, kind, BYTEARRAY_OPERATION_INSERT, &range);
        }
        expect(false, kind, BYTEARRAY_OPERATION_EDIT, &range);
        // The delete's code is compared without the state, because the vector and the expected
        // calls already include the insert; the state is compared once, with the insert's code.
        std::string problem = check("replace/delete", deleted, expectedDelete, false);
        if (problem.empty())
            problem = check("replace/insert", inserted, expectedInsert);
        return problem;
    }

    // Inserts (or with position = the length, appends) a whole storage holding `content`.
    std::string insertStorage(uint64_t position, ByteStorage* storage, const Bytes& content, bool append)
    {
        const RC rc =
            append ? ByteArrayAppend(array_, storage) : ByteArrayInsertStorage(array_, position, storage);
        // An append ignores the position passed in; the old end is taken here, before the vector
        // grows.
        if (append)
            position = bytes_.size();
        RC expected = RC_SUCCESS;
        const BYTEARRAYRANGE range = {position, content.size()};
        if (!content.empty()) {
            expect(true, 0, BYTEARRAY_OPERATION_INSERT, &range);
            if (position > bytes_.size()) {
                expected = RC_OUT_OF_RANGE;
            } else {
                bytes_.insert(bytes_.begin() + static_cast<long>(position), content.begin(), content.end());
                expect(false, 0, BYTEARRAY_OPERATION_INSERT, &range);
            }
        } else if (position > bytes_.size()) {
            // Unlike insert() with empty data, an empty storage beyond the end is expected to be
            // refused, though without any notification.
            expected = RC_OUT_OF_RANGE;
        }
        return check(append ? "append" : "insert storage", rc, expected);
    }

    // Any position is expected to be accepted, even one beyond the end; no notification is
    // expected.
    std::string push(uint64_t position)
    {
        stack_.push_back(position);
        return check("push", ByteArrayPushStartPosition(array_, position), RC_SUCCESS);
    }

    // Popping an empty stack is expected to succeed too, and the start position then reads 0.
    std::string pop()
    {
        if (!stack_.empty())
            stack_.pop_back();
        std::string problem = check("pop", ByteArrayPopStartPosition(array_), RC_SUCCESS);
        // Starts at 1 so that a query which leaves it untouched shows up when 0 is expected.
        BYTEARRAYPOS top = 1;
        ByteArrayQueryStartPosition(array_, &top);
        if (problem.empty() && top != (stack_.empty() ? 0 : stack_.back()))
            problem = "start position " + std::to_string(top);
        return problem;
    }

    // Reads a range through the long-lived view (whose cache must follow every change) or a fresh one.
    std::string read(uint64_t offset, uint64_t length, bool freshView)
    {
        ByteView* view = view_;
        if (freshView)
            ByteViewCreate(&view, array_);
        const uint8_t* data = nullptr;
        const BYTEARRAYRANGE range = {offset, length};
        const RC rc = ByteViewAccess(view, &range, &data);
        const uint64_t size = bytes_.size();
        RC expected = RC_SUCCESS;
        // Testing the length first keeps size - length from wrapping. With 4 bytes, 5+0 is out of
        // range, while 4+0 passes this test and is refused below for its zero length.
        if (length > size || offset > size - length)
            expected = RC_OUT_OF_RANGE;
        else if (length == 0)
            expected = RC_INVALID_PARAMETER;
        std::string problem = check("read", rc, expected, false);
        // The bytes are compared only after a successful access and before a fresh view is
        // destroyed.
        if (problem.empty() && rc == RC_SUCCESS && memcmp(data, bytes_.data() + offset, length) != 0)
            problem = "read " + std::to_string(offset) + "+" + std::to_string(length) + ": bytes differ";
        if (freshView)
            ByteViewDestroy(view);
        return problem;
    }

    // Everything the array can be asked about besides its bytes.
    std::string checkState(bool everyByte)
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array_, &length);
        if (length != bytes_.size())
            return "length " + std::to_string(length) + " instead of " + std::to_string(bytes_.size());
        int32_t count = 0;
        ByteArrayQueryPieceCount(array_, &count);
        BYTEARRAYPOS start = 0;
        // The pieces must be non-empty and follow each other without gap or overlap: 0+3 and 3+2
        // cover 5 bytes, which must be the vector's size.
        for (int32_t i = 0; i < count; i++) {
            ByteArrayPiece piece;
            if (ByteArrayQueryPiece(array_, i, &piece) != RC_SUCCESS || piece.start != start ||
                piece.length == 0)
                return "piece " + std::to_string(i) + " out of place";
            start += piece.length;
        }
        if (start != bytes_.size())
            return "pieces end at " + std::to_string(start);
        if (calls_ != expectedCalls_)
            return "observer calls " + describe(calls_) + " instead of " + describe(expectedCalls_);
        calls_.clear();
        expectedCalls_.clear();
        // An empty array is left out because read() expects a zero length to be refused.
        if (everyByte && !bytes_.empty())
            return read(0, bytes_.size(), true);
        return std::string();
    }

    // Writes the array over a file through a stream opened for replacing it.
    std::string writeTo(const std::string& file)
    {
        GioStream* stream = nullptr;
        GioCreateFile(&stream);
        RC rc = GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, file.c_str());
        if (rc == RC_SUCCESS)
            rc = ByteArrayWriteToStream(array_, stream);
        // The stream is destroyed even when opening or writing failed, and its result counts too,
        // so a failure that appears only on closing is reported.
        const RC closed = GioDestroy(stream);
        if (rc != RC_SUCCESS || closed != RC_SUCCESS)
            return "write-out failed: " + std::to_string(rc) + "/" + std::to_string(closed);
        return std::string();
    }

private:
    static RC observe(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                      BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
    {
        Model* self = static_cast<Model*>(context);
        // A missing range is stored as 0+0 with hasRange false, which keeps it apart from a real
        // 0+0 range.
        self->calls_.push_back(ObservedCall{
            begin, static_cast<uint32_t>(change), static_cast<uint32_t>(operation), range != nullptr,
            range != nullptr ? range->offset : 0, range != nullptr ? range->length : 0});
        return RC_SUCCESS;
    }

    void expect(bool begin, uint32_t change, uint32_t operation, const BYTEARRAYRANGE* range)
    {
        // Predicted calls carry a range in every case, so a notification with a null range counts
        // as a difference.
        expectedCalls_.push_back(ObservedCall{begin, change, operation, true, range->offset, range->length});
    }

    // The model's side of a delete with its notifications; the code the array should give.
    RC applyDelete(uint64_t offset, uint64_t length, uint32_t kind)
    {
        const uint64_t size = bytes_.size();
        // Compares without adding, since the sum may wrap: with 4 bytes, offset 3 and length
        // 2^64-1 would add up to 2. Past this test offset + length is at most the size, so the
        // erase below stays in bounds.
        if (offset > size || length > size - offset)
            return RC_INVALID_PARAMETER;
        // An empty delete succeeds without notifications, also at the very end of the array.
        if (length == 0)
            return RC_SUCCESS;
        const BYTEARRAYRANGE range = {offset, length};
        expect(true, kind, BYTEARRAY_OPERATION_DELETE, &range);
        bytes_.erase(bytes_.begin() + static_cast<long>(offset),
                     bytes_.begin() + static_cast<long>(offset + length));
        expect(false, kind, BYTEARRAY_OPERATION_DELETE, &range);
        return RC_SUCCESS;
    }

    // The vector and the expected calls must be up to date before this runs with state. A wrong
    // code is reported at once, without looking at the state.
    std::string check(const char* step, RC rc, RC expected, bool withState = true)
    {
        if (rc != expected)
            return std::string(step) + " gave " + std::to_string(rc) + " instead of " +
                   std::to_string(expected);
        return withState ? checkState(false) : std::string();
    }

    ByteArray* array_;
    ByteView* view_ = nullptr;
    Bytes bytes_;
    // Mirrors the array's pushed start positions, with the current one at the back.
    std::vector<uint64_t> stack_;
    std::vector<ObservedCall> calls_;
    std::vector<ObservedCall> expectedCalls_;
};

} // namespace bytes_model

#endif
