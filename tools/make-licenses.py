#!/usr/bin/env python3
"""Writes app/Licenses.html, the page of the open-source components the program uses.

The licence texts are taken from this Debian machine's own copies (common-licenses, the packages'
copyright files), so that the page carries the public texts word for word. Run it by hand after a
component changes and commit the page:  python3 tools/make-licenses.py app/Licenses.html
"""
import glob
import html
import re
import sys

COMMON = "/usr/share/common-licenses/"
DOC = "/usr/share/doc/"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def debian_stanza(path, name):
    """The text of the stand-alone 'License: NAME' stanza of a machine-readable copyright file."""
    lines = read(path).splitlines()
    for i, line in enumerate(lines):
        if line.strip() == "License: " + name:
            body = []
            for following in lines[i + 1:]:
                if not following.startswith((" ", "\t")):
                    break
                text = following.strip()
                body.append("" if text == "." else text)
            if body:
                return "\n".join(body)
    sys.exit("no licence %s in %s" % (name, path))


def between(text, start, end):
    """The part of text from the line holding start up to the line holding end."""
    first = text.index(start)
    first = text.rindex("\n", 0, first) + 1 if "\n" in text[:first] else 0
    last = text.index(end, first)
    return text[first:last].rstrip()


def paragraphs(text, soft_hyphens=False):
    """Licence text as HTML paragraphs; hard line breaks are dropped so the page reflows."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        # Underlines of headings ("-----") carry nothing once the text is reflowed.
        lines = [line.strip() for line in block.splitlines() if line.strip().strip("-=")]
        if not lines:
            continue
        joined = lines[0]
        for line in lines[1:]:
            # A word split over two lines ("fur-" "nished") is joined again.
            if soft_hyphens and re.search(r"[A-Za-z]-$", joined) and line[:1].isalpha():
                joined = joined[:-1] + line
            else:
                joined += " " + line
        out.append("<p>%s</p>" % html.escape(joined, quote=False))
    return "\n".join(out)


def python_version():
    found = sorted(glob.glob(DOC + "libpython3.*/copyright"))
    if not found:
        sys.exit("no libpython3 copyright file")
    return found[-1], re.search(r"libpython(3\.\d+)", found[-1]).group(1)


def icu_license():
    found = sorted(glob.glob("/usr/share/icu/*/LICENSE"))
    if found:
        # The first part is the Unicode licence; the rest covers third-party data ICU carries.
        text = read(found[-1])
        return between(text, "UNICODE, INC. LICENSE AGREEMENT", "-----------")
    return debian_stanza(DOC + "libicu72/copyright", "MIT")


def qt():
    return {
        "id": "qt",
        "name": "Qt 5",
        "use": "the user interface (windows, widgets, painting, images), settings, background tasks and the network access of update checks",
        "copyright": "Copyright (C) 2016-2020 The Qt Company Ltd. and other contributors.",
        "license": "GNU Lesser General Public License, version 3",
        "texts": [
            ("GNU Lesser General Public License, version 3", paragraphs(read(COMMON + "LGPL-3"))),
            ("GNU General Public License, version 3 (incorporated by the LGPL)",
             paragraphs(read(COMMON + "GPL-3"))),
        ],
    }


def icu():
    return {
        "id": "icu",
        "name": "ICU (International Components for Unicode)",
        "use": "conversion between character encodings",
        "copyright": "Copyright (C) 1991-2022 Unicode, Inc. All rights reserved.",
        "license": "Unicode License",
        "texts": [("Unicode License", paragraphs(icu_license()))],
    }


def openssl():
    return {
        "id": "openssl",
        "name": "OpenSSL 3",
        "use": "the MD5, SHA-1 and SHA-256 digests",
        "copyright": "Copyright (C) 1995-2020 The OpenSSL Project Authors.",
        "license": "Apache License, version 2.0",
        "texts": [("Apache License, version 2.0", paragraphs(read(COMMON + "Apache-2.0")))],
    }


def libxml2():
    return {
        "id": "libxml2",
        "name": "libxml2",
        "use": "reading, validating and writing grammar files",
        "copyright": "Copyright (C) 1998-2017 Daniel Veillard.",
        "license": "MIT License; some files under the ISC License",
        "texts": [
            ("MIT License", paragraphs(debian_stanza(DOC + "libxml2/copyright", "MIT-1"), soft_hyphens=True)),
            ("ISC License (hash.c, list.c and the trio files)",
             "<p>Copyright (C) 1998-2001 Bjorn Reese, Daniel Stenberg, Gary Pennington and "
             "Daniel Veillard.</p>\n" + paragraphs(debian_stanza(DOC + "libxml2/copyright", "ISC"))),
        ],
    }


def lua():
    return {
        "id": "lua",
        "name": "Lua 5.2",
        "use": "running Lua scripts of grammars",
        "copyright": "Copyright (C) 1994-2015 Lua.org, PUC-Rio.",
        "license": "MIT License",
        "texts": [("MIT License", paragraphs(debian_stanza(DOC + "liblua5.2-0/copyright", "Expat")))],
    }


def python():
    python_copyright, version = python_version()
    psf = between(read(python_copyright), "PYTHON SOFTWARE FOUNDATION LICENSE VERSION 2",
                  "BEOPEN.COM LICENSE AGREEMENT")
    return {
        "id": "python",
        "name": "Python %s (CPython)" % version,
        "use": "running Python scripts and binary templates of grammars",
        "copyright": "Copyright (C) 2001-2023 Python Software Foundation. All rights reserved.",
        "license": "Python Software Foundation License, version 2",
        "texts": [("Python Software Foundation License, version 2", paragraphs(psf))],
    }


# Every component the page can describe, in page order. Each entry is built only when listed, so that a
# component the program does not link needs no licence files on this machine.
KNOWN = (("qt", qt), ("icu", icu), ("openssl", openssl), ("libxml2", libxml2), ("lua", lua),
         ("python", python))

# The components the program links today; the page lists only these. Add an id when a library joins.
LINKED = ("qt", "icu", "openssl")


def components():
    return [build() for name, build in KNOWN if name in LINKED]


def page():
    parts = [
        "<!DOCTYPE html>",
        "<html>",
        "<head>",
        '<meta charset="utf-8">',
        "<title>Licenses</title>",
        "</head>",
        "<body>",
        "<h2>Open-source components</h2>",
        "<p>Plenwood is built with the open-source components below. Each is used under its own "
        "license, whose full text follows.</p>",
        "<ul>",
    ]
    items = components()
    for c in items:
        parts.append('<li><a href="#%s">%s</a>: %s</li>' % (c["id"], html.escape(c["name"]),
                                                          html.escape(c["license"])))
    parts.append("</ul>")
    for c in items:
        parts += [
            "<hr>",
            '<h3><a name="%s"></a>%s</h3>' % (c["id"], html.escape(c["name"])),
            "<p>Used for %s.</p>" % html.escape(c["use"]),
            "<p>%s<br>License: %s.</p>" % (html.escape(c["copyright"]), html.escape(c["license"])),
        ]
        for title, text in c["texts"]:
            parts += ["<h4>%s</h4>" % html.escape(title), text]
    parts += ["</body>", "</html>", ""]
    # Plain ASCII with character references reads the same whatever codec opens it.
    return "\n".join(parts).encode("ascii", "xmlcharrefreplace")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-licenses.py OUTPUT.html")
    with open(sys.argv[1], "wb") as f:
        f.write(page())


if __name__ == "__main__":
    main()
