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


def _number(name, base, format):
    """A number class reading the struct format; its width and signedness follow from the format."""
    return type(name, (base,), {"width": struct.calcsize(format), "signed": format.islower(), "format": format})


Char = _number("Char", IntBase, "b")
UChar = _number("UChar", Char, "B")
Short = _number("Short", IntBase, "h")
UShort = _number("UShort", Short, "H")
WChar = _number("WChar", Short, "h")
WUChar = _number("WUChar", UShort, "H")
Int = _number("Int", IntBase, "i")
UInt = _number("UInt", Int, "I")
Int64 = _number("Int64", IntBase, "q")
UInt64 = _number("UInt64", Int64, "Q")
Float = _number("Float", NumberBase, "f")
Double = _number("Double", NumberBase, "d")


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
