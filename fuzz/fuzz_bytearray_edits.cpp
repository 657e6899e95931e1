// Edits of a file-backed byte array decoded from the input, each checked against a plain byte vector by the
// model the unit tests use. A disagreement aborts. Operations come as a code byte and operands; runs of
// small edits build hundreds of pieces, and operands reach the array's ends and the 2^32 and 2^63 edges.
#include "tests/c/bytearray_model.h"

#include "c/trace.h"

#include "fuzz_trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

using bytes_model::Bytes;
using bytes_model::Model;

namespace {

struct Files {
    std::string folder;
    std::string data;
    std::string other;
    std::string output;
    Bytes dataContent;
    Bytes otherContent;
};

Bytes patterned(size_t count, uint32_t seed)
{
    Bytes bytes(count);
    uint32_t state = seed;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

void writeFile(const std::string& path, const Bytes& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size())
        abort();
    fclose(file);
}

const Files& files()
{
    // Never destroyed, so the clean-up at exit still finds the paths.
    static const Files& made = *[] {
        FuzzSilenceTrace();
        Files& f = *new Files;
        char pattern[] = "/tmp/fuzz_bytearray.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        f.folder = pattern;
        f.data = f.folder + "/data.bin";
        f.other = f.folder + "/other.bin";
        f.output = f.folder + "/output.bin";
        f.dataContent = patterned(3000, 1);
        f.otherContent = patterned(700, 2);
        writeFile(f.data, f.dataContent);
        writeFile(f.other, f.otherContent);
        atexit([] {
            const Files& made = files();
            for (const std::string* path : {&made.data, &made.other, &made.output})
                unlink(path->c_str());
            rmdir(made.folder.c_str());
        });
        return &f;
    }();
    return made;
}

ByteStorage* openStorage(const std::string& path)
{
    GioStream* stream = nullptr;
    ByteStorage* storage = nullptr;
    if (GioCreateFile(&stream) != RC_SUCCESS ||
        GioOpenFile(stream, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, stream) != RC_SUCCESS)
        abort();
    GioDestroy(stream);
    return storage;
}

// Decodes the input into edit operations. Positions and lengths come mostly from inside the array, the rest
// from anchors where range arithmetic breaks (0, the length, 2^32, 2^63, 2^64 - 1) moved by a small
// signed step, so that the edges are reached without guessing eight bytes.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t u16() { return byte() | (static_cast<uint64_t>(byte()) << 8); }

    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | byte();
        return v;
    }

    // A position or length for an array of `size` bytes.
    uint64_t value(uint64_t size)
    {
        const uint8_t selector = byte();
        if (selector < 160)
            return last_ = u16() % (size + 2);
        uint64_t anchor = 0;
        switch (selector % 8) {
        case 0:
            anchor = 0;
            break;
        case 1:
            anchor = size;
            break;
        case 2:
            anchor = size / 2;
            break;
        case 3:
            anchor = uint64_t(1) << 32;
            break;
        case 4:
            anchor = uint64_t(1) << 63;
            break;
        case 5:
            anchor = UINT64_MAX;
            break;
        case 6:
            anchor = u64();
            break;
        default:
            anchor = last_;
            break;
        }
        // A signed step of up to 64 either way; sums wrap as a script's would.
        return last_ = anchor + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte()) / 2));
    }

    // A short length: most edits touch a few bytes, so that pieces multiply.
    uint64_t shortLength() { return byte() % 24; }

    Bytes bytes(size_t count)
    {
        Bytes out;
        for (size_t i = 0; i < count && !done(); i++)
            out.push_back(byte());
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint64_t last_ = 0;
};

void fail(const std::string& problem)
{
    fprintf(stderr, "model disagrees: %s\n", problem.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Files& f = files();
    ByteArray* array = nullptr;
    ByteArrayCreate(&array);
    ByteStorage* dataStorage = openStorage(f.data);
    ByteArrayAppend(array, dataStorage);
    ByteStorage* otherStorage = openStorage(f.other);

    {
        Model model(array, f.dataContent);
        Reader in(data, size);
        bool written = false;
        for (int step = 0; step < 200 && !in.done(); step++) {
            const uint64_t length = model.bytes().size();
            std::string problem;
            switch (in.byte() % 15) {
            case 0: {
                const uint64_t position = in.value(length);
                const bool bracket = in.byte() & 1;
                problem = model.insert(position, in.bytes(1 + in.byte() % 16), bracket);
                break;
            }
            case 1: {
                const uint64_t offset = in.value(length);
                const uint64_t count = (in.byte() & 1) ? in.value(length) : in.shortLength();
                problem = model.remove(offset, count);
                break;
            }
            case 2: {
                const uint64_t offset = in.value(length);
                uint64_t count = (in.byte() & 1) ? in.value(length) : in.shortLength();
                // A fill allocates its range; only ranges refused before that may be huge.
                if (offset == length && count > 4096)
                    count %= 4096;
                problem = model.fill(offset, count, in.bytes(in.byte() % 4));
                break;
            }
            case 3: {
                const uint64_t position = in.value(length);
                problem = model.replace(position, in.byte());
                break;
            }
            case 4:
                problem = model.insertStorage(0, otherStorage, f.otherContent, true);
                break;
            case 5:
                problem = model.insertStorage(in.value(length), dataStorage, f.dataContent, false);
                break;
            case 6:
                problem = model.push(in.value(length));
                break;
            case 7:
                problem = model.pop();
                break;
            case 8: {
                const uint64_t offset = in.value(length);
                const uint64_t count = (in.byte() & 1) ? in.value(length) : 1 + in.shortLength();
                problem = model.read(offset, count, in.byte() & 1);
                break;
            }
            case 9:
                problem = model.checkState(true);
                break;
            case 10: {
                const Bytes unit = in.bytes(1 + in.byte() % 3);
                Bytes block;
                const size_t repeat = 1 + in.byte() * 8u;
                for (size_t i = 0; i < repeat && !unit.empty(); i++)
                    block.insert(block.end(), unit.begin(), unit.end());
                problem = model.insert(in.value(length), block, false);
                break;
            }
            case 11: {
                // Single bytes a stride apart, or typed one after the other (stride 1): many pieces at once,
                // or one growing piece.
                const uint64_t start = in.value(length);
                const uint64_t stride = 1 + in.byte() % 9;
                const int count = 1 + in.byte() % 24;
                for (int i = 0; i < count && problem.empty(); i++)
                    problem =
                        model.insert(start + static_cast<uint64_t>(i) * stride, Bytes{in.byte()}, false);
                break;
            }
            case 12: {
                // Replaces a stride apart, as a script writing a table of values does.
                const uint64_t start = in.value(length);
                const uint64_t stride = 1 + in.byte() % 9;
                const int count = 1 + in.byte() % 24;
                for (int i = 0; i < count && problem.empty(); i++)
                    problem = model.replace(start + static_cast<uint64_t>(i) * stride, in.byte());
                break;
            }
            case 13: {
                // Short deletes a stride apart, then one delete across what they left.
                const uint64_t start = in.value(length);
                const uint64_t stride = 1 + in.byte() % 9;
                const int count = 1 + in.byte() % 16;
                for (int i = 0; i < count && problem.empty(); i++)
                    problem = model.remove(start + static_cast<uint64_t>(i) * stride, 1 + in.byte() % 3);
                if (problem.empty())
                    problem = model.remove(start, stride * static_cast<uint64_t>(count));
                break;
            }
            default:
                if (!written) {
                    written = true;
                    problem = model.writeTo(f.output);
                    FILE* file = fopen(f.output.c_str(), "rb");
                    Bytes back(model.bytes().size() + 1);
                    const size_t got = file != nullptr ? fread(back.data(), 1, back.size(), file) : 0;
                    if (file != nullptr)
                        fclose(file);
                    back.resize(got);
                    if (problem.empty() && back != model.bytes())
                        problem = "written file differs";
                }
                break;
            }
            if (!problem.empty())
                fail("step " + std::to_string(step) + ": " + problem);
        }
        const std::string last = model.checkState(true);
        if (!last.empty())
            fail(last);
    }
    ByteStorageDestroy(otherStorage);
    ByteStorageDestroy(dataStorage);
    return 0;
}
