// Reading the update feed: an RSS channel whose items announce releases of the program, each with an
// enclosure (the download) that carries the release's version in attributes of the feed's version
// namespace, or with the version given as elements of that namespace inside the item.
#ifndef PLENWOOD_APPCAST_H
#define PLENWOOD_APPCAST_H

#include <QByteArray>
#include <QString>

#include <vector>

class QUrl;

namespace Appcast {

// Feeds larger than this are refused before they are read; a real one is a few kilobytes.
constexpr qint64 kMaximumFeedSize = 1024 * 1024;

// One release announced by the feed.
struct Release {
    QString version;        // compared with the running program's version
    QString displayVersion; // shown to the user: the short version when the feed gives one
    QString downloadUrl;    // an http or https address; empty when the feed gives none usable
    QString title;
};

// What a feed holds: its releases for this system, or why it could not be read.
struct Feed {
    bool readable = false;
    QString error; // set when not readable, in words for the user
    std::vector<Release> releases;
};

// Reads a feed from its bytes; never fails on malformed input, which gives a feed that is not readable.
Feed parse(const QByteArray& data);

// Compares two version texts part by part, numbers by value ("1.10" is newer than "1.9"); a release
// tag after the numbers marks an earlier version ("1.2beta" is older than "1.2"). Negative when a is
// older than b, 0 when they name the same version, positive when a is newer.
int compareVersions(const QString& a, const QString& b);

// Whether an address may be fetched or offered for download: a valid http or https address with a host.
// Anything else (a local file, a script) is refused, so that a hostile feed cannot put it behind a click.
bool isWebAddress(const QUrl& url);

// The newest release of the feed, or null when it lists none; points into the feed.
const Release* newestRelease(const Feed& feed);

} // namespace Appcast

#endif
