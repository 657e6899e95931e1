// 100 k random single-byte replaces on a byte array over a 1 MiB file, then writing it out, against a Python
// bytearray doing the same edits from the same list in the same run. The two outputs must be identical.
#include "bench/bytes_bench.h"

using namespace bytes_bench;

// Generates one list of edits, applies it to a byte array and to a Python bytearray, and compares
// the files they write. The list is kept in two forms, as pairs in memory for our loop and as
// five-byte records on disk for the script. Both sides start from the same input file, so our
// result must go to a path of its own and leave the input as it was. Edits and write-out are timed
// apart on each side, and the exit status is 0 if the outputs are identical.
int main()
{
    silenceTrace();
    const uint64_t size = 1 << 20;
    const int edits = 100000;
    ScratchFile input("replace_input.bin");
    ScratchFile ours("replace_ours.bin");
    ScratchFile theirs("replace_python.bin");
    ScratchFile list("replace_edits.bin");
    ScratchFile script("replace.py");
    input.makeRandom(size, 5);

    // The edits: position (4 bytes, little endian) and value, from a fixed generator.
    std::vector<uint8_t> encoded;
    std::vector<std::pair<uint32_t, uint8_t>> replaces;
    // A fixed start value makes every run perform the same edits.
    uint64_t state = 0x243F6A8885A308D3ull;
    for (int i = 0; i < edits; i++) {
        // The unsigned multiplication wraps modulo 2^64, which is well defined and part of how the
        // generator works.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Position and value come from separate bits of the state. The shift leaves 31 bits and
        // the modulo by 2^20 keeps the lowest 20 of them, so each position is inside the file and
        // equally weighted.
        const uint32_t position = static_cast<uint32_t>((state >> 33) % size);
        const uint8_t value = static_cast<uint8_t>(state >> 56);
        replaces.emplace_back(position, value);
        // Lowest byte first, as the script decodes it: position 0x0A1B2C is stored as 2C 1B 0A 00,
        // followed by the value.
        for (int b = 0; b < 4; b++)
            encoded.push_back(static_cast<uint8_t>(position >> (8 * b)));
        encoded.push_back(value);
    }
    {
        FILE* out = fopen(list.path().c_str(), "wb");
        fwrite(encoded.data(), 1, encoded.size(), out);
        fclose(out);
        out = fopen(script.path().c_str(), "w");
        // The text passes through fprintf as a format, so each percent sign meant for Python is
        // doubled. The script's clock starts after both files are read, and its edit time includes
        // decoding the records.
        fprintf(out, "import sys, time\n"
                     "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                     "edits = open(sys.argv[2], 'rb').read()\n"
                     "start = time.perf_counter()\n"
                     "for i in range(0, len(edits), 5):\n"
                     "    position = int.from_bytes(edits[i:i + 4], 'little')\n"
                     "    data[position] = edits[i + 4]\n"
                     "edited = time.perf_counter()\n"
                     "with open(sys.argv[3], 'wb') as f:\n"
                     "    f.write(data)\n"
                     "done = time.perf_counter()\n"
                     "print('%%.6f %%.6f' %% (edited - start, done - edited))\n");
        fclose(out);
    }

    // Ours, as the script's replaceByte does it: one bracket holding a delete and an insert.
    ByteArray* array = openArray(input.path());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& replace : replaces) {
        // The same one-byte range serves the bracket and the delete. Inserting at the same
        // position restores the length, so later positions stay valid.
        const BYTEARRAYRANGE one = {replace.first, 1};
        if (ByteArrayStartEditing(array, BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE, &one) != RC_SUCCESS ||
            ByteArrayDeleteRange(array, &one) != RC_SUCCESS ||
            ByteArrayInsertBytes(array, replace.first, &replace.second, 1) != RC_SUCCESS ||
            ByteArrayEndEditing(array) != RC_SUCCESS)
            return 1;
    }
    const double editSeconds = secondsSince(start);
    // Asked between the two timed spans, so it counts towards neither.
    int32_t pieces = 0;
    ByteArrayQueryPieceCount(array, &pieces);
    const auto writeStart = std::chrono::steady_clock::now();
    GioStream* stream = nullptr;
    GioCreateFile(&stream);
    // Destroying the stream belongs to the timed write-out, and its status is checked like the
    // others.
    if (GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, ours.path().c_str()) != RC_SUCCESS ||
        ByteArrayWriteToStream(array, stream) != RC_SUCCESS || GioDestroy(stream) != RC_SUCCESS)
        return 1;
    const double writeSeconds = secondsSince(writeStart);
    ByteArrayDestroy(array);

    const std::string command = "/usr/bin/python3 '" + script.path() + "' '" + input.path() + "' '" +
                                list.path() + "' '" + theirs.path() + "'";
    FILE* python = popen(command.c_str(), "r");
    double pythonEdit = 0, pythonWrite = 0;
    // The script prints after closing its output, so once both numbers are read the file is ready
    // for comparison.
    if (python == nullptr || fscanf(python, "%lf %lf", &pythonEdit, &pythonWrite) != 2)
        return 1;
    pclose(python);
    // cmp returns 0 for equal files; a difference and a failure to read either file both count as
    // DIFFER.
    const int same = system(("cmp -s '" + ours.path() + "' '" + theirs.path() + "'").c_str());

    printf("100 k single-byte replaces on a 1 MiB file array, then write-out (%d pieces at the end)\n",
           pieces);
    printf("byte array:       edits %.3f s, write-out %.3f s (write, fsync, rename)\n", editSeconds,
           writeSeconds);
    printf("Python bytearray: edits %.3f s, write-out %.3f s\n", pythonEdit, pythonWrite);
    // Ours divided by Python's, so 3.0x means the byte array took three times as long.
    printf("ratio edits %.1fx, write-out %.1fx, both %.1fx; outputs %s\n", editSeconds / pythonEdit,
           writeSeconds / pythonWrite, (editSeconds + writeSeconds) / (pythonEdit + pythonWrite),
           same == 0 ? "identical" : "DIFFER");
    return same == 0 ? 0 : 1;
}
