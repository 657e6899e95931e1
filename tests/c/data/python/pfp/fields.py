# Field classes of the test notation's trees. Sizes, signedness and byte order are class attributes that an
# instance may override, as the driver reads them from classes and objects alike.
import struct

LITTLE_ENDIAN = "<"
BIG_ENDIAN = ">"


class Field(object):
    width = None
    bitsize = None
    signed = False
    endian = LITTLE_ENDIAN
    _pfp__metadata_processor = None

    def __init__(self, name=None, offset=0, value=None):
        self._pfp__name = name
        self._pfp__offset = offset
        self._pfp__value = value

    @property
    def _pfp__cls_name(self):
        return type(self).__name__


def PYVAL(field):
    return field._pfp__value if isinstance(field, Field) else field


def PYSTR(field):
    return str(PYVAL(field))


class NumberBase(Field):
    format = None

    def read(self, stream):
        if self.bitsize:
            number = 0
            for bit in stream.read_bits(self.bitsize):
                number = number * 2 + bit
            if self.signed and number >= 1 << (self.bitsize - 1):
                number -= 1 << self.bitsize
            return number
        return struct.unpack(self.endian + self.format, stream.read(struct.calcsize(self.format)))[0]


class IntBase(NumberBase):
    pass


class Char(IntBase):
    width, signed, format = 1, True, "b"


class UChar(Char):
    width, signed, format = 1, False, "B"


class Short(IntBase):
    width, signed, format = 2, True, "h"


class UShort(Short):
    width, signed, format = 2, False, "H"


class WChar(Short):
    pass


class WUChar(UShort):
    pass


class Int(IntBase):
    width, signed, format = 4, True, "i"


class UInt(Int):
    width, signed, format = 4, False, "I"


class Int64(IntBase):
    width, signed, format = 8, True, "q"


class UInt64(Int64):
    width, signed, format = 8, False, "Q"


class Float(NumberBase):
    width, signed, format = 4, True, "f"


class Double(NumberBase):
    width, signed, format = 8, True, "d"


class String(Field):
    pass


class Enum(Field):
    enum_cls = None
    enum_vals = None


class Array(Field):
    field_cls = None
    raw_data = None

    def __init__(self, *args, **kwargs):
        Field.__init__(self, *args, **kwargs)
        self.items = []


class Struct(Field):
    def __init__(self, *args, **kwargs):
        Field.__init__(self, *args, **kwargs)
        self._pfp__children = []


# A union is a structure whose members share its bytes.
class Union(Struct):
    pass


class Dom(Struct):
    pass
