// Helpers shared by the engine's, the hex editor core's and the application's tests: random bytes, a trace
// capture, a scratch folder, files written and read back, byte arrays opened over files the way the main
// window opens them, and bit patterns.
#ifndef PLENWOOD_TESTS_BYTES_FIXTURE_H
#define PLENWOOD_TESTS_BYTES_FIXTURE_H

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/gio.h"
#include "c/trace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bytes_test {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Byte i holds i modulo 256: every offset of a small array tells where it is.
inline Bytes countingBytes(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Sign-extends the low `bits` bits of a pattern.
inline int64_t signExtend(uint64_t pattern, uint32_t bits)
{
    if (bits < 64) {
        pattern &= (UINT64_C(1) << bits) - 1;
        if ((pattern >> (bits - 1)) & 1)
            pattern |= ~UINT64_C(0) << bits;
    }
    return static_cast<int64_t>(pattern);
}

// Collects the text of every trace line while it lives, from whichever thread writes it.
class TraceLines {
public:
    TraceLines()
    {
        const TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, record, this};
        EXPECT_EQ(TraceCreate(nullptr, &settings), RC_SUCCESS);
    }
    ~TraceLines() { TraceDestroy(nullptr); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string& line : lines_)
            if (line == text)
                return true;
        return false;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }

private:
    static RC record(void* context, const char* format, va_list arguments)
    {
        TraceLines* self = static_cast<TraceLines*>(context);
        char text[2048];
        vsnprintf(text, sizeof(text), format, arguments);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back(text);
        return RC_SUCCESS;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A scratch folder that is removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder()
    {
        char pattern[] = "/tmp/plenwood_bytes.XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        if (!path_.empty())
            (void)system(("rm -rf '" + path_ + "'").c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

    std::string write(const std::string& name, const Bytes& contents) const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<std::streamsize>(contents.size()));
        return file;
    }

    static Bytes read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        const std::string text = data.str();
        return Bytes(text.begin(), text.end());
    }

    // The names in the folder, without "." and "..".
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        if (DIR* dir = opendir(path_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    found.push_back(name);
            }
            closedir(dir);
        }
        return found;
    }

private:
    std::string path_;
};

// A stream storage over a file opened for reading; the caller releases it.
inline ByteStorage* fileStorage(const std::string& file)
{
    GioStream* stream = nullptr;
    ByteStorage* storage = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    return storage;
}

// An array holding one file piece, as the main window opens a file; the caller releases it.
inline ByteArray* fileArray(const std::string& file)
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ByteStorage* storage = fileStorage(file);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    return array;
}

// Memory streams whose close fails a given number of times, counting closes and handle destroys: a stream
// storage over one cannot be released while its close fails.
struct FailingClose {
    static inline int failuresLeft = 0;
    static inline int closes = 0;
    static inline int destroys = 0;

    static RC close(void* handle)
    {
        closes++;
        const RC rc = GioMemoryFunctions.close(handle);
        if (failuresLeft > 0) {
            failuresLeft--;
            return RC_FILE_CLOSE;
        }
        return rc;
    }
    static RC destroy(void* handle)
    {
        destroys++;
        return GioMemoryFunctions.destroy(handle);
    }

    // A stream storage over the bytes; the counts start again at 0.
    static ByteStorage* storage(const Bytes& bytes, int failures)
    {
        static const GioFunctions functions = [] {
            GioFunctions f = GioMemoryFunctions;
            f.close = close;
            f.destroy = destroy;
            return f;
        }();
        failuresLeft = failures;
        closes = destroys = 0;
        GioStream* stream = nullptr;
        ByteStorage* made = nullptr;
        EXPECT_EQ(GioCreate(&stream, &functions), RC_SUCCESS);
        EXPECT_EQ(GioOpenFile(stream, GIO_OPEN_READ | GIO_OPEN_WRITE, "memory"), RC_SUCCESS);
        EXPECT_EQ(GioWrite(stream, bytes.data(), bytes.size()), RC_SUCCESS);
        EXPECT_EQ(ByteStorageCreateFromFile(&made, stream), RC_SUCCESS);
        EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
        return made;
    }
};

// The whole content of an array read through a fresh view.
inline Bytes contentOf(ByteArray* array)
{
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(ByteArrayQueryLength(array, &length), RC_SUCCESS);
    if (length == 0)
        return Bytes();
    ByteView* view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const uint8_t* data = nullptr;
    const BYTEARRAYRANGE all = {0, length};
    EXPECT_EQ(ByteViewAccess(view, &all, &data), RC_SUCCESS);
    Bytes copy = data != nullptr ? Bytes(data, data + length) : Bytes();
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    return copy;
}

// Whether the pieces follow each other from 0 to the array's length, none empty, and each is found again by
// the positions of its first and last byte; empty when they do, else what is wrong.
inline std::string piecesProblem(ByteArray* array)
{
    BYTEARRAYLENGTH length = 0;
    int32_t count = 0;
    ByteArrayQueryLength(array, &length);
    ByteArrayQueryPieceCount(array, &count);
    BYTEARRAYPOS start = 0;
    for (int32_t i = 0; i < count; i++) {
        ByteArrayPiece piece;
        if (ByteArrayQueryPiece(array, i, &piece) != RC_SUCCESS || piece.start != start || piece.length == 0)
            return "piece " + std::to_string(i) + " out of place";
        for (const BYTEARRAYPOS position : {piece.start, piece.start + piece.length - 1}) {
            int32_t index = -1;
            ByteArrayPiece found;
            if (ByteArrayQueryPieceAt(array, position, &index, &found) != RC_SUCCESS || index != i ||
                found.start != piece.start || found.storage != piece.storage)
                return "position " + std::to_string(position) + " not found in piece " + std::to_string(i);
        }
        start += piece.length;
    }
    if (start != length)
        return "pieces end at " + std::to_string(start) + " of " + std::to_string(length);
    return std::string();
}

inline std::vector<ByteArrayPiece> piecesOf(ByteArray* array)
{
    int32_t count = 0;
    EXPECT_EQ(ByteArrayQueryPieceCount(array, &count), RC_SUCCESS);
    std::vector<ByteArrayPiece> pieces(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++)
        EXPECT_EQ(ByteArrayQueryPiece(array, i, &pieces[static_cast<size_t>(i)]), RC_SUCCESS);
    return pieces;
}

// One observer call as recorded by Recorder.
struct Call {
    bool begin;
    BYTEARRAY_CHANGE change;
    BYTEARRAY_OPERATION operation;
    bool hasRange;
    BYTEARRAYRANGE range;

    bool operator==(const Call& other) const
    {
        return begin == other.begin && change == other.change && operation == other.operation &&
               hasRange == other.hasRange &&
               (!hasRange || (range.offset == other.range.offset && range.length == other.range.length));
    }
};

inline std::ostream& operator<<(std::ostream& out, const Call& call)
{
    out << (call.begin ? "begin" : "end") << " change " << call.change << " op " << call.operation;
    if (call.hasRange)
        out << " {" << call.range.offset << ", " << call.range.length << "}";
    else
        out << " null";
    return out;
}

inline Call call(bool begin, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation, BYTEARRAYPOS offset,
                 BYTEARRAYLENGTH length)
{
    return Call{begin, change, operation, true, BYTEARRAYRANGE{offset, length}};
}

// An observer that records every call and can be told to fail.
struct Recorder {
    std::vector<Call> calls;
    RC failWith = RC_SUCCESS;

    static RC observe(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                      BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
    {
        Recorder* self = static_cast<Recorder*>(context);
        self->calls.push_back(Call{begin, change, operation, range != nullptr,
                                   range != nullptr ? *range : BYTEARRAYRANGE{0, 0}});
        return self->failWith;
    }
};

// Owns a memory byte array holding the given bytes, with a recorder of its notifications.
struct ObservedArray {
    ByteArray* array = nullptr;
    Recorder recorder;

    explicit ObservedArray(const Bytes& bytes)
    {
        EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
        EXPECT_EQ(ByteArrayAddObserver(array, Recorder::observe, &recorder), RC_SUCCESS);
    }
    ~ObservedArray() { EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS); }
    ObservedArray(const ObservedArray&) = delete;
    ObservedArray& operator=(const ObservedArray&) = delete;

    Bytes bytes() const { return contentOf(array); }

    // Empty when the notifications since the last call were one edit bracket of a change (a value write
    // unless told), else what was seen instead.
    std::string bracketProblem(BYTEARRAY_CHANGE change = BYTEARRAY_CHANGE_VALUE_WRITE)
    {
        int brackets = 0;
        std::string problem;
        for (const Call& c : recorder.calls) {
            if (c.change != change)
                problem = "a notification of change " + std::to_string(c.change);
            if (c.begin && c.operation == BYTEARRAY_OPERATION_EDIT)
                brackets++;
        }
        if (problem.empty() && (brackets != 1 || recorder.calls.back().begin ||
                                recorder.calls.back().operation != BYTEARRAY_OPERATION_EDIT))
            problem = std::to_string(brackets) + " edit brackets opened";
        recorder.calls.clear();
        return problem;
    }
};

} // namespace bytes_test

#endif
