// File names as the system stores them: bytes, which need not be UTF-8. A name keeps its bytes from where
// it comes in (command line, file-open event, file dialog) to the engine's open; it is decoded only to be
// shown.
#ifndef PLENWOOD_FILEPATH_H
#define PLENWOOD_FILEPATH_H

#include <QByteArray>
#include <QString>

namespace FilePath {

// The bytes of the file a name given as text refers to. Qt decodes a name that is not valid in the
// locale's encoding with replacement characters; such a name is matched against the entries of its folder,
// so that the file it came from is found again.
QByteArray fromText(const QString& name);

// A readable form of a path: valid UTF-8 decoded, every other byte and every control character as \xHH.
QString display(const QByteArray& path);

// The absolute path with every symbolic link and "." or ".." resolved; the path as given when that fails.
QByteArray canonical(const QByteArray& path);

// The last component of a path.
QByteArray baseName(const QByteArray& path);

} // namespace FilePath

#endif
