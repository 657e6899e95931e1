/*
 * Converts file names between text and raw bytes, including names that are not valid UTF-8.
 * fromText tries the plain encoding first and searches folders only for components that hold a
 * replacement character. display goes the other way, checking each sequence with sequenceLength
 * and escaping what fails. canonical and baseName work on the bytes alone.
 */
#include "filepath.h"

#include <QFile>
#include <QStringList>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace FilePath {

static bool exists(const QByteArray& path)
{
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing.
    struct stat status;
    return lstat(path.constData(), &status) == 0;
}

// The entry of a folder whose decoded name is the component, or the component encoded when none is.
static QByteArray matchEntry(const QByteArray& folder, const QString& component)
{
    const QByteArray encoded = QFile::encodeName(component);
    DIR* directory = opendir(folder.isEmpty() ? "." : folder.constData());
    if (directory == nullptr)
        return encoded;
    QByteArray found = encoded;
    while (const dirent* entry = readdir(directory)) {
        const QByteArray name(entry->d_name);
        // The first match wins when several entries decode to the same text.
        if (QFile::decodeName(name) == component) {
            found = name;
            break;
        }
    }
    closedir(directory);
    return found;
}

QByteArray fromText(const QString& name)
{
    const QByteArray encoded = QFile::encodeName(name);
    if (!name.contains(QChar::ReplacementCharacter) || exists(encoded))
        return encoded;
    // Built from left to right, because a folder's real bytes must be known before its entries can
    // be searched. With a UTF-8 locale, the entry 62 FF reads as "b" plus a replacement character;
    // encoding that gives 62 EF BF BD, and when no such entry exists the search restores 62 FF.
    QByteArray path;
    const QStringList components = name.split(QLatin1Char('/'));
    for (int i = 0; i < components.size(); i++) {
        if (i > 0)
            path += '/';
        const QString& component = components[i];
        const QByteArray candidate = QFile::encodeName(component);
        if (!component.contains(QChar::ReplacementCharacter) || exists(path + candidate))
            path += candidate;
        else
            path += matchEntry(path, component);
    }
    return path;
}

// The length of the well-formed UTF-8 sequence at bytes[i], or 0 when there is none.
static int sequenceLength(const uchar* bytes, int i, int size)
{
    const uchar lead = bytes[i];
    int length = 0;
    uchar low = 0x80, high = 0xbf; // the range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // no overlong forms
        else if (lead == 0xed)
            high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end, such as E2 82, is rejected
    // before a byte past it is read.
    if (length > size - i || bytes[i + 1] < low || bytes[i + 1] > high)
        return 0;
    for (int k = 2; k < length; k++)
        if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
            return 0;
    return length;
}

QString display(const QByteArray& path)
{
    const uchar* bytes = reinterpret_cast<const uchar*>(path.constData());
    const int size = path.size();
    QString shown;
    shown.reserve(size);
    for (int i = 0; i < size;) {
        const int length = sequenceLength(bytes, i, size);
        if (length == 0 || (length == 1 && (bytes[i] < 0x20 || bytes[i] == 0x7f))) {
            shown += QString::asprintf("\\x%02X", bytes[i]);
            // Only one byte is skipped, so a valid sequence right after a bad byte is still
            // decoded: 61 FF 62 shows as a\xFFb.
            i++;
            continue;
        }
        shown += QString::fromUtf8(path.constData() + i, length);
        i += length;
    }
    return shown;
}

QByteArray canonical(const QByteArray& path)
{
    // With a null buffer realpath allocates the result, which has to be freed once copied.
    char* resolved = realpath(path.constData(), nullptr);
    if (resolved == nullptr)
        return path;
    const QByteArray result(resolved);
    free(resolved);
    return result;
}

QByteArray baseName(const QByteArray& path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole name; a trailing slash
    // gives an empty one.
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace FilePath
