# The binary-template driver. It hands a template and the mapped bytes to the template interpreter `pfp`
# (with its C parser `py010parser`), then walks the tree `pfp` returns: grammar structures and elements are
# made for its fields and results are added to the current mapping. Runs after the script API's classes and
# constants are in the globals. The packages are imported at the first parse, so a missing one fails that
# parse (logged by the engine) and not the loading of this text.
import os
import sys

DEBUG = False
try:
    results = currentMapper.getCurrentResults()
except NameError:
    results = None

_NUMBER_CLASS_NAMES = ("Char", "UChar", "Short", "UShort", "WChar", "WUChar", "Int", "UInt", "Int64", "UInt64",
                       "Float", "Double")
_FLOAT_CLASS_NAMES = ("Float", "Double")


# The packages' names, bound in the globals at the first parse; later loads find them there.
def _loadPackages():
    global fields, PYSTR, PYVAL, BitwrappedStream, CParser, PfpInterp
    if "PfpInterp" in globals():
        return
    import pfp.fields
    import pfp.interp
    import py010parser.c_parser
    from pfp.bitwrap import BitwrappedStream as stream
    fields, PYSTR, PYVAL = pfp.fields, pfp.fields.PYSTR, pfp.fields.PYVAL
    BitwrappedStream, CParser = stream, py010parser.c_parser.CParser
    PfpInterp = pfp.interp.PfpInterp


def _isClass(source, base):
    if isinstance(source, type):
        return issubclass(source, base)
    return isinstance(source, base)


def _className(source):
    name = getattr(source, "_pfp__cls_name", None)
    if isinstance(name, str):
        return name
    return source.__name__ if isinstance(source, type) else type(source).__name__


def _nonNegative(number):
    try:
        return max(int(number), 0)
    except (TypeError, ValueError):
        return 0


# Raw bytes become text one character per byte: values take text, and ISO-8859-1 keeps every byte.
def _text(data):
    if isinstance(data, (bytes, bytearray)):
        return bytes(data).decode("latin-1")
    return "" if data is None else str(data)


def _isNumber(source):
    if _isClass(source, fields.NumberBase):
        return True
    name = _className(source)
    return any(number in name for number in _NUMBER_CLASS_NAMES)


def _applyMetadata(element, source):
    processor = getattr(source, "_pfp__metadata_processor", None)
    entries = processor() if callable(processor) else None
    for entry in entries or ():
        if isinstance(entry, dict) and entry.get("type") == "format" and entry.get("format") == "hex":
            element.setNumberDisplayType(NUMBER_DISPLAY_HEX)


def produceField(source, name, metadata=None):
    if metadata is None:
        metadata = source
    if _isNumber(source):
        element = Element(ELEMENT_NUMBER, name, True)
        floating = any(number in _className(source) for number in _FLOAT_CLASS_NAMES)
        endian = getattr(source, "endian", None)
        element.setSigned(bool(getattr(source, "signed", False)))
        if endian == fields.BIG_ENDIAN:
            element.setEndianness(ENDIAN_BIG)
        elif endian == fields.LITTLE_ENDIAN:
            element.setEndianness(ENDIAN_LITTLE)
        element.setNumberType(NUMBER_FLOAT if floating else NUMBER_INTEGER)
        _applyMetadata(element, metadata)
    elif _isClass(source, fields.String):
        element = Element(ELEMENT_STRING, name, True)
    else:
        return None
    bits = getattr(source, "bitsize", None)
    width = getattr(source, "width", None)
    if bits:
        element.setLength(str(_nonNegative(bits)), LENGTH_UNIT_BITS)
        element.setDescription("BITS")
    elif width is not None:
        element.setLength(str(_nonNegative(width)), LENGTH_UNIT_BYTES)
    return element


def produceEnum(obj, name):
    element = produceField(obj.enum_cls, name, obj)
    if element is None:
        return None
    for key, entry in (getattr(obj, "enum_vals", None) or {}).items():
        if not isinstance(key, str):
            continue
        value = Value()
        value.setName(key)
        if isinstance(entry, fields.Int):
            value.setSigned(int(PYVAL(entry)))
        else:
            value.setString(_text(entry))
        element.addFixedValue(value)
    return element


def _isCharArray(obj):
    return _isClass(getattr(obj, "field_cls", None) or object, fields.Char)


def produceArray(obj, name):
    cls = getattr(obj, "field_cls", None) or object
    if _isCharArray(obj):
        kind = ELEMENT_BINARY if getattr(obj, "raw_data", None) is not None else ELEMENT_STRING
        return Element(kind, name, True)
    if _isClass(cls, fields.Struct):
        return produceStruct(cls, name)
    return produceField(cls, name, obj)


def produceStruct(obj, name):
    print(dir(obj))
    structure = Structure(currentMapper.getCurrentGrammar())
    if name:
        structure.setName(name)
    return structure


# Unions are asked about before structures: a union may be a kind of structure, and it produces nothing.
def produce(obj, name):
    if _isClass(obj, fields.Enum):
        return produceEnum(obj, name)
    if _isClass(obj, fields.Array):
        return produceArray(obj, name)
    if _isClass(obj, fields.Union):
        return None
    if _isClass(obj, fields.Struct):
        return produceStruct(obj, name)
    if _isClass(obj, fields.Field):
        return produceField(obj, name)
    return None


# What processField reads of an element, read once per element and parse: (element, kind, floating, length,
# unit). The element is kept so that its id stays its own.
_elementFacts = {}


def _facts(element):
    facts = _elementFacts.get(id(element))
    if facts is None:
        kind = element.getType()
        if kind == ELEMENT_NUMBER:
            facts = (element, kind, element.getNumberType() == NUMBER_FLOAT, _nonNegative(element.getLength()),
                     element.getLengthUnit())
        else:
            facts = (element, kind, False, None, LENGTH_UNIT_BYTES)
        _elementFacts[id(element)] = facts
    return facts


# The length is in bits; results take bytes unless the element counts bits.
def processField(obj, element, index):
    if not isinstance(element, Element):
        return 0
    _, kind, floating, length, unit = _facts(element)
    value = Value()
    if kind == ELEMENT_STRING:
        value.setString(_text(obj._pfp__value))
    elif kind == ELEMENT_BINARY:
        value.setString(_text(obj.raw_data))
    elif kind == ELEMENT_NUMBER:
        number = obj._pfp__value
        if floating:
            value.setFloat(float(number))
        elif getattr(obj, "signed", False):
            value.setSigned(int(number))
        else:
            value.setUnsigned(int(number))
    if length is None:
        length = _nonNegative(getattr(obj, "width", 0))
    if unit == LENGTH_UNIT_BITS:
        results.addElementBits(element, length, index, value)
        return length
    results.addElement(element, length, index, value)
    return length * 8


def processStruct(obj, structure, index, scope, level):
    offset = _nonNegative(obj._pfp__offset)
    results.addStructureStart(structure, offset, index, structure.getName(), True)
    length = process(obj, scope, level + 1)
    results.addStructureEnd(offset + length // 8)
    return length


def processArray(obj, made, scope, level):
    if _isCharArray(obj):
        return processField(obj, made, 0)
    if made is None:
        return 0
    length = 0
    for index, item in enumerate(obj.items):
        if isinstance(made, Element):
            length += processField(item, made, index)
        else:
            length += processStruct(item, made, index, scope, level)
    return length


def processEnum(obj, element):
    return processField(obj, element, 0)


# Child scopes sit under a tuple key, so that no field name can stand for the scope's own entries.
def _childScope(scope, name):
    return scope.setdefault(("scope", name), {})


def process(obj, scope, level):
    objects = scope.setdefault("ElementObjects", {})
    length = 0
    for child in getattr(obj, "_pfp__children", None) or ():
        name = child._pfp__name
        if name not in objects:
            objects[name] = produce(child, name)
        made = objects[name]
        if isinstance(child, fields.Enum):
            length += processEnum(child, made)
        elif isinstance(child, fields.Array):
            length += processArray(child, made, _childScope(scope, name), level)
        elif isinstance(child, fields.Union):
            pass
        elif isinstance(child, fields.Struct):
            if made is not None:
                length += processStruct(child, made, 0, _childScope(scope, name), level)
        elif isinstance(child, fields.Field):
            length += processField(child, made, 0)
    return length


def parseBinaryTemplate(template, data):
    _loadPackages()
    parser = CParser()
    interp = PfpInterp(DEBUG, parser, True, "", "-xc++")
    dataStream = BitwrappedStream(data)
    dom = interp.parse(dataStream, template, True, "File Name", False)
    children = list(getattr(dom, "_pfp__children", None) or ())
    try:
        if len(children) > 1:
            return process(dom, {}, 0)
        if len(children) == 1:
            # One structure is unwrapped to its fields; one plain field is still a field of the tree.
            if isinstance(children[0], fields.Struct):
                return process(children[0], {}, 0)
            return process(dom, {}, 0)
    finally:
        _elementFacts.clear()
    print("No parsing results returned by PFP")
    return 0
