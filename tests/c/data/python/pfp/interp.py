# The tests' template notation, read straight into a field tree over the stream:
#   big; little;                              byte order of the fields that follow (little at the start)
#   TYPE NAME [N]? (: BITS)? ATTRS? ;         a field, an array of N, or a bit field
#   string NAME ATTRS? ;                      a NUL-terminated text
#   struct TAG? { ... } NAME [N]? ;           a structure, or an array of N structures
#   union { ... } NAME ;                      members over the same bytes
#   enum <TYPE> { KEY = NUMBER, ... } NAME ;  an enumeration
#   local TYPE NAME ;                         a variable: in the tree, but no field
#   repeat N { ... }                          the body N times, as siblings
#   nest N { ... }                            N structures named s, each inside the one before; the body in
#                                             the innermost
# TYPE is char uchar short ushort wchar wuchar int uint int64 uint64 float double. NAME is a word or a quoted
# text. ATTRS is <key=value, ...> with format=hex, width=N (the width the field reports), name=None or
# name="text" (the name the field reports), value=word (the value it reports) and text (a char array without
# raw data).
import gc
import re

from . import fields

_TYPES = {
    "char": fields.Char, "uchar": fields.UChar, "short": fields.Short, "ushort": fields.UShort,
    "wchar": fields.WChar, "wuchar": fields.WUChar, "int": fields.Int, "uint": fields.UInt,
    "int64": fields.Int64, "uint64": fields.UInt64, "float": fields.Float, "double": fields.Double,
}
_TOKEN = re.compile(r'\s*("[^"]*"|-?\d+|[^\W\d]\w*|[{}\[\]<>;:,=])', re.UNICODE)
_ordered_classes = {}


class TemplateError(Exception):
    pass


def _ordered(cls, endian):
    if endian == cls.endian:
        return cls
    key = (cls, endian)
    if key not in _ordered_classes:
        _ordered_classes[key] = type(cls.__name__, (cls,), {"endian": endian})
    return _ordered_classes[key]


class Variable(object):
    def __init__(self, name):
        self._pfp__name = name
        self._pfp__value = 0


class _Reader(object):
    def __init__(self, template, stream):
        self.tokens = []
        at = 0
        template = template.strip()
        while at < len(template):
            match = _TOKEN.match(template, at)
            if match is None:
                raise TemplateError("unexpected text at %d: %r" % (at, template[at:at + 10]))
            self.tokens.append(match.group(1))
            at = match.end()
            while at < len(template) and template[at].isspace():
                at += 1
        self.at = 0
        self.stream = stream
        self.endian = fields.LITTLE_ENDIAN

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self, expected=None):
        token = self.peek()
        if token is None or (expected is not None and token != expected):
            raise TemplateError("expected %r, found %r" % (expected, token))
        self.at += 1
        return token

    def number(self):
        token = self.take()
        if not re.match(r"-?\d+$", token):
            raise TemplateError("expected a number, found %r" % token)
        return int(token)

    def name(self):
        token = self.take()
        return token[1:-1] if token.startswith('"') else token

    def attributes(self):
        found = {}
        if self.peek() != "<":
            return found
        self.take("<")
        while True:
            key = self.take()
            if self.peek() == "=":
                self.take("=")
                value = self.take()
                found[key] = None if value == "None" else (value[1:-1] if value.startswith('"') else value)
            else:
                found[key] = True
            if self.peek() != ",":
                break
            self.take(",")
        self.take(">")
        return found

    def block(self):
        self.take("{")
        start = self.at
        depth = 1
        while depth:
            token = self.take()
            depth += {"{": 1, "}": -1}.get(token, 0)
        return start, self.at

    def body(self, span, into):
        saved = self.at
        self.at = span[0]
        while self.at < span[1] - 1:
            self.declaration(into)
        self.at = saved

    def declarations(self, into):
        while self.peek() is not None:
            self.declaration(into)

    def declaration(self, into):
        token = self.take()
        if token in ("big", "little"):
            self.endian = fields.BIG_ENDIAN if token == "big" else fields.LITTLE_ENDIAN
        elif token == "local":
            self.take()
            into.append(Variable(self.name()))
        elif token == "repeat":
            count = self.number()
            span = self.block()
            for _ in range(count):
                self.body(span, into)
            return
        elif token == "nest":
            count = self.number()
            span = self.block()
            outer = current = fields.Struct("s", self.stream.tell())
            for _ in range(count - 1):
                inner = fields.Struct("s", self.stream.tell())
                current._pfp__children.append(inner)
                current = inner
            self.body(span, current._pfp__children)
            into.append(outer)
            return
        elif token == "struct":
            into.extend(self.structures())
        elif token == "union":
            into.append(self.union())
        elif token == "enum":
            into.append(self.enumeration())
        elif token == "string":
            into.append(self.string())
        elif token in _TYPES:
            into.append(self.field(_TYPES[token]))
        else:
            raise TemplateError("unknown declaration %r" % token)
        self.take(";")

    def finish(self, field, attributes):
        if "format" in attributes:
            entries = [{"type": "format", "format": attributes["format"]}]
            field._pfp__metadata_processor = lambda: entries
        if "width" in attributes:
            field.width = int(attributes["width"])
        if "name" in attributes:
            field._pfp__name = attributes["name"]
        if "value" in attributes:
            field._pfp__value = attributes["value"]
        return field

    def structures(self):
        tag = None if self.peek() == "{" else self.name()
        span = self.block()
        name = self.name()
        count = None
        if self.peek() == "[":
            self.take("[")
            count = self.number()
            self.take("]")
        cls = type(tag or "Struct", (fields.Struct,), {})
        made = []
        for _ in range(1 if count is None else count):
            structure = cls(name, self.stream.tell())
            self.body(span, structure._pfp__children)
            made.append(structure)
        if count is None:
            return [self.finish(made[0], self.attributes())]
        array = fields.Array(name, made[0]._pfp__offset if made else self.stream.tell())
        array.field_cls = cls
        array.items = made
        return [self.finish(array, self.attributes())]

    def union(self):
        span = self.block()
        union = fields.Union(self.name(), self.stream.tell())
        start = end = self.stream.tell()
        saved = self.at
        self.at = span[0]
        # Each member over the same bytes; the union ends after the longest.
        while self.at < span[1] - 1:
            self.stream.seek(start)
            self.declaration(union._pfp__children)
            end = max(end, self.stream.tell())
        self.at = saved
        self.stream.seek(end)
        return self.finish(union, self.attributes())

    def enumeration(self):
        self.take("<")
        cls = _ordered(_TYPES[self.take()], self.endian)
        self.take(">")
        self.take("{")
        values = {}
        while self.peek() != "}":
            key = self.name()
            self.take("=")
            number = self.number()
            values[key] = fields.Int(key, 0, number)
            values[number] = key
            if self.peek() == ",":
                self.take(",")
        self.take("}")
        enum = fields.Enum(self.name(), self.stream.tell())
        enum.enum_cls = cls
        enum.enum_vals = values
        enum.width = cls.width
        enum.signed = cls.signed
        enum.endian = self.endian
        enum._pfp__value = cls().read(self.stream)
        return self.finish(enum, self.attributes())

    def string(self):
        text = fields.String(self.name(), self.stream.tell())
        data = b""
        while True:
            byte = self.stream.read(1)
            if byte == b"\0":
                break
            data += byte
        text.width = len(data) + 1
        text._pfp__value = data
        return self.finish(text, self.attributes())

    def field(self, cls):
        cls = _ordered(cls, self.endian)
        name = self.name()
        offset = self.stream.tell()
        if self.peek() == "[":
            self.take("[")
            count = self.number()
            self.take("]")
            attributes = self.attributes()
            array = fields.Array(name, offset)
            array.field_cls = cls
            array.width = count * cls.width
            if issubclass(cls, fields.Char):
                data = self.stream.read(array.width)
                array._pfp__value = data.decode("latin-1")
                array.raw_data = None if attributes.get("text") else data
            else:
                for index in range(count):
                    item = cls(name, self.stream.tell())
                    item._pfp__value = item.read(self.stream)
                    array.items.append(item)
            return self.finish(array, attributes)
        item = cls(name, offset)
        if self.peek() == ":":
            self.take(":")
            item.bitsize = self.number()
        item._pfp__value = item.read(self.stream)
        return self.finish(item, self.attributes())


class PfpInterp(object):
    def __init__(self, *args, **kwargs):
        self.arguments = args

    def parse(self, stream, template, *args, **kwargs):
        reader = _Reader(template, stream)
        dom = fields.Dom("__root", stream.tell())
        # Collections while a large tree grows would cost time in proportion to the tree each time.
        collecting = gc.isenabled()
        gc.disable()
        try:
            reader.declarations(dom._pfp__children)
        finally:
            if collecting:
                gc.enable()
        return dom
