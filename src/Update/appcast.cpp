/*
 * Turns the bytes of an update feed into a list of releases and ranks them by version. One
 * streaming reader walks from the root through the channels to the items, and the code that
 * handles an element must leave the reader on that element's end, or the surrounding loops lose
 * their place. An XML error anywhere discards the releases gathered so far, so callers get a whole
 * list or none. Picking the newest release rests on splitting version texts into runs of digits
 * and letters and comparing them pairwise. Nothing is kept between calls.
 */
#include "appcast.h"

#include <QCoreApplication>
#include <QStringRef>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>

namespace Appcast {

// The feed's version namespace is declared under the prefix "sparkle" by every publisher's tooling;
// a feed that binds another prefix to it is recognised by the tail of its address.
static bool inVersionNamespace(const QStringRef& prefix, const QStringRef& namespaceUri)
{
    return prefix == QLatin1String("sparkle") ||
           namespaceUri.endsWith(QLatin1String("/xml-namespaces/sparkle"));
}

static QString versionAttribute(const QXmlStreamAttributes& attributes, const char* name)
{
    // Both the name and the namespace must match, so a plain "version" attribute without the
    // prefix is passed over. A missing attribute gives an empty text, which callers treat the same
    // as an empty value.
    for (const QXmlStreamAttribute& attribute : attributes)
        if (attribute.name() == QLatin1String(name) &&
            inVersionNamespace(attribute.prefix(), attribute.namespaceUri()))
            return attribute.value().toString().simplified();
    return QString();
}

bool isWebAddress(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// A download offered to the user must be a web address; anything else is dropped.
static QString webAddress(const QString& text)
{
    // Strict mode rejects malformed addresses instead of repairing them; the trim comes first
    // because feed text is often surrounded by line breaks.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return isWebAddress(url) ? url.toString() : QString();
}

// Enclosures meant for other systems are skipped; one without a system is meant for all.
static bool forThisSystem(const QString& system)
{
    // Matching the start of the text accepts values such as "linux-x64" as well as "Linux".
    return system.isEmpty() || system.startsWith(QLatin1String("linux"), Qt::CaseInsensitive);
}

// Reads one <item>; the reader stands on its start and is left on its end.
static void readItem(QXmlStreamReader& reader, Feed& feed)
{
    QString enclosureUrl, enclosureVersion, enclosureShortVersion;
    bool foundEnclosure = false, foundForeignEnclosure = false;
    QString itemVersion, itemShortVersion, link, title;

    // The loop ends at the item's own end tag. Each branch therefore has to consume its child
    // completely, by skipping it or reading its text; otherwise the next call would descend into
    // the child.
    while (reader.readNextStartElement()) {
        const bool versionElement = inVersionNamespace(reader.prefix(), reader.namespaceUri());
        if (reader.name() == QLatin1String("enclosure") && reader.namespaceUri().isEmpty()) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (!forThisSystem(versionAttribute(attributes, "os"))) {
                foundForeignEnclosure = true;
            } else if (!foundEnclosure) {
                // The first suitable enclosure wins, even if it lacks an address or a version;
                // those gaps are filled from the item's elements further down.
                foundEnclosure = true;
                enclosureUrl = attributes.value(QLatin1String("url")).toString();
                enclosureVersion = versionAttribute(attributes, "version");
                enclosureShortVersion = versionAttribute(attributes, "shortVersionString");
            }
            reader.skipCurrentElement();
        } else if (versionElement && reader.name() == QLatin1String("version")) {
            // Skipping child elements matters: the default behaviour raises a reader error on
            // nested markup, and that would reject the entire feed.
            itemVersion = reader.readElementText(QXmlStreamReader::SkipChildElements).simplified();
        } else if (versionElement && reader.name() == QLatin1String("shortVersionString")) {
            itemShortVersion = reader.readElementText(QXmlStreamReader::SkipChildElements).simplified();
        } else if (reader.name() == QLatin1String("link") && reader.namespaceUri().isEmpty()) {
            link = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (reader.name() == QLatin1String("title") && reader.namespaceUri().isEmpty()) {
            title = reader.readElementText(QXmlStreamReader::SkipChildElements).simplified();
        } else {
            reader.skipCurrentElement();
        }
    }
    // An item whose enclosures are all for other systems is dropped, while an item with no
    // enclosure goes on and can still offer its link.
    if (reader.hasError() || (foundForeignEnclosure && !foundEnclosure))
        return;

    Release release;
    release.version = !enclosureVersion.isEmpty() ? enclosureVersion : itemVersion;
    // A release without a version could not be ranked, so it is left out.
    if (release.version.isEmpty())
        return;
    // With version "2041" and short version "2.4" the user sees "2.4"; without a short version the
    // user sees "2041".
    release.displayVersion = !enclosureShortVersion.isEmpty() ? enclosureShortVersion
                             : !itemShortVersion.isEmpty()    ? itemShortVersion
                                                              : release.version;
    // An enclosure address that is refused, such as an ftp one, falls back to the item's link. If
    // that fails too, the release stays in the list with an empty address.
    release.downloadUrl = webAddress(enclosureUrl);
    if (release.downloadUrl.isEmpty())
        release.downloadUrl = webAddress(link);
    release.title = title;
    feed.releases.push_back(release);
}

static QString tr(const char* text)
{
    return QCoreApplication::translate("Appcast", text);
}

Feed parse(const QByteArray& data)
{
    Feed feed;
    if (data.size() > kMaximumFeedSize) {
        feed.error = tr("The update information is larger than 1 MiB.");
        return feed;
    }

    QXmlStreamReader reader(data);
    if (!reader.readNextStartElement()) {
        // On a reader error the text stays empty here, because the error check after this chain
        // writes the message with its position.
        feed.error = reader.hasError() ? QString() : tr("The update information is empty.");
    } else if (reader.name() != QLatin1String("rss")) {
        // The element name comes from the feed; it is cut so that a hostile one cannot flood the message.
        feed.error = tr("The update information is no RSS feed (its root element is \"%1\").")
                         .arg(reader.name().left(40).toString());
        return feed;
    } else {
        while (reader.readNextStartElement()) {
            if (reader.name() != QLatin1String("channel")) {
                reader.skipCurrentElement();
                continue;
            }
            while (reader.readNextStartElement()) {
                if (reader.name() == QLatin1String("item"))
                    readItem(reader, feed);
                else
                    reader.skipCurrentElement();
            }
        }
        // Whatever follows the root element must still be well-formed.
        while (!reader.atEnd())
            reader.readNext();
    }

    if (reader.hasError()) {
        // A feed cut off after three good items ends here with no releases, so a partial list is
        // never offered.
        feed.releases.clear();
        feed.error = tr("The update information is not readable: %1 (line %2, column %3).")
                         .arg(reader.errorString())
                         .arg(reader.lineNumber())
                         .arg(reader.columnNumber());
        return feed;
    }
    // A well-formed feed without items is readable too; its release list is simply empty.
    if (feed.error.isEmpty())
        feed.readable = true;
    return feed;
}

namespace {

// A run of digits or a run of other letters; dots, dashes and the like only separate runs.
struct VersionPart {
    bool number;
    // A view into the text given to splitVersion, which must outlive the parts.
    QStringRef text;
};

// "1.02beta3" gives 1, 2, beta, 3: a change between digits and letters starts a new part even
// without a separator.
std::vector<VersionPart> splitVersion(const QString& version)
{
    std::vector<VersionPart> parts;
    const int size = version.size();
    int i = 0;
    while (i < size) {
        const QChar c = version.at(i);
        if (!c.isLetterOrNumber()) {
            ++i;
            continue;
        }
        const bool digits = c.isDigit();
        int end = i + 1;
        while (end < size && version.at(end).isLetterOrNumber() && version.at(end).isDigit() == digits)
            ++end;
        QStringRef text = version.midRef(i, end - i);
        if (digits) {
            // Leading zeros carry no value; numbers of any length compare without overflowing.
            int zeros = 0;
            // Stopping one short of the end keeps the last digit, so "000" becomes "0", the form
            // isZero looks for.
            while (zeros < text.size() - 1 && text.at(zeros) == QLatin1Char('0'))
                ++zeros;
            text = text.mid(zeros);
        }
        parts.push_back({digits, text});
        i = end;
    }
    return parts;
}

int compareNumbers(const QStringRef& a, const QStringRef& b)
{
    // With leading zeros gone, the longer number is the larger, as 10 against 9; at equal length,
    // character order is numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool isZero(const VersionPart& part)
{
    return part.number && part.text == QLatin1String("0");
}

} // namespace

int compareVersions(const QString& a, const QString& b)
{
    const std::vector<VersionPart> left = splitVersion(a);
    const std::vector<VersionPart> right = splitVersion(b);
    const size_t count = std::max(left.size(), right.size());
    for (size_t i = 0; i < count; ++i) {
        if (i >= left.size() || i >= right.size()) {
            // "1.1" and "1.1.0" are the same; a release tag after the numbers marks a pre-release.
            const bool leftLonger = i < left.size();
            const VersionPart& extra = leftLonger ? left[i] : right[i];
            // Skipping a zero does not end the comparison: in "1.2.0beta" against "1.2" the zero
            // is passed over and "beta" then makes the first one older.
            if (isZero(extra))
                continue;
            // An extra number makes the longer text newer, as "1.2.1" over "1.2"; extra letters
            // make it older, as "1.2beta" under "1.2".
            const int longerIsNewer = extra.number ? 1 : -1;
            return leftLonger ? longerIsNewer : -longerIsNewer;
        }
        const VersionPart& l = left[i];
        const VersionPart& r = right[i];
        int order = 0;
        if (l.number != r.number)
            order = l.number ? 1 : -1; // "1.2.1" is newer than "1.2beta"
        else if (l.number)
            order = compareNumbers(l.text, r.text);
        else
            order = l.text.compare(r.text, Qt::CaseInsensitive);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

const Release* newestRelease(const Feed& feed)
{
    const Release* newest = nullptr;
    // Only a strictly newer version replaces the current choice, so among equal versions the one
    // listed first is kept.
    for (const Release& release : feed.releases)
        if (newest == nullptr || compareVersions(release.version, newest->version) > 0)
            newest = &release;
    return newest;
}

} // namespace Appcast
