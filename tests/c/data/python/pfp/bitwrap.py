# A byte stream that also reads bits, most significant first; byte reads start at the next whole byte.
class BitwrappedStream(object):
    def __init__(self, stream):
        self._stream = stream
        self._bits = []

    def tell(self):
        return self._stream.tell()

    def seek(self, offset):
        self._bits = []
        self._stream.seek(offset)

    def read(self, count):
        self._bits = []
        start = self.tell()
        data = self._stream.read(count)
        if len(data) != count:
            raise EOFError("template reads %d bytes at %d, the data has %d" % (count, start, len(data)))
        return data

    def read_bits(self, count):
        bits = []
        while len(bits) < count:
            if not self._bits:
                byte = self.read(1)[0]
                self._bits = [(byte >> (7 - i)) & 1 for i in range(8)]
            bits.append(self._bits.pop(0))
        return bits
