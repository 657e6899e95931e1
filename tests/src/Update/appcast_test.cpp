/*
 * Checks the appcast reader on bytes in memory, with no network and no window. Item markup is
 * wrapped by feedOf into a whole document, Appcast::parse turns it into a Feed that carries either
 * releases or an error text, and newestRelease then picks one entry or returns null. Fixed tables
 * cover version order, the places where a version or address may stand, and refused input. The
 * last test sends generated input down the same path and checks only the rules that hold for
 * whatever comes out.
 */
#include "Update/appcast.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The version namespace as feeds declare it; the reader knows it by its prefix and its address's tail.
const char* const kFeedHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<rss version=\"2.0\" xmlns:sparkle=\"https://tarnwick.example/xml-namespaces/sparkle\">"
    "<channel><title>Plenwood</title>";
const char* const kFeedTail = "</channel></rss>\n";

// Joins the pieces verbatim, without escaping, so a caller can pass broken markup on purpose. Only
// the head declares the sparkle prefix, so a row that builds its document without this function
// must declare the prefix itself or be refused.
QByteArray feedOf(const char* items)
{
    return QByteArray(kFeedHead) + items + kFeedTail;
}

} // namespace

// The expected order is compared for equality, so compareVersions has to return exactly -1, 0 or 1
// and not just a value with the right sign.
TEST(Appcast, ComparesVersionsPartByPart)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Parts count as numbers: 1.10 beats 1.9 because 10 is more than 9, and 01.02 equals 1.2.
    // Missing parts count as zero, so 1.1 equals 1.1.0. A part with letters ranks below the plain
    // release, which puts 1.2beta before both 1.2 and 1.2.1. The rows of many nines are too long
    // for a 64-bit integer, and in the second of them a comparison by text would put the value
    // starting with 1 first.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.2", "1.1", 1},
        {"1.1", "1.1", 0},
        {"1.1", "1.1.0", 0},
        {"1.1.0.0", "1.1", 0},
        {"1.1.1", "1.1", 1},
        {"01.02", "1.2", 0},
        {"2", "1.999.999", 1},
        {"1.2", "1.2beta", 1},
        {"1.2.1", "1.2beta", 1},
        {"1.2beta", "1.2rc", -1},
        {"1.2 Beta", "1.2beta", 0},
        {"1.2-rc1", "1.2-rc2", -1},
        {"99999999999999999999999", "99999999999999999999998", 1},
        {"100000000000000000000", "99999999999999999999", 1},
        {"", "1", -1},
        {"", "", 0},
        {"garbage", "1.0", -1},
    };
    for (const Case& c : cases) {
        const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
        EXPECT_EQ(Appcast::compareVersions(a, b), c.order) << c.a << " vs " << c.b;
        // The swapped call must give the negated result; for equal versions, -0 is still 0, so
        // those rows are checked both ways as well.
        EXPECT_EQ(Appcast::compareVersions(b, a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(Appcast, ReadsReleasesFromEnclosuresAndElements)
{
    struct Case {
        const char* name;
        const char* items;
        const char* version; // of the newest release; null when the feed lists none
        // Equals version when the item gives no short version string.
        const char* displayVersion;
        // Empty when the release is listed but has no http or https address to offer.
        const char* downloadUrl;
    };
    // The table expects a Linux build: the enclosure marked linux wins over the one for
    // windows-x64, and an item for windows alone yields no release. A missing web address does not
    // drop a release, but a missing version does, and a version attribute without the sparkle
    // prefix does not count. In the row with nested elements, version 7 sits inside an unknown
    // element, so the result must be 1.5.
    const Case cases[] = {
        {"enclosure attributes",
         "<item><title>1.2</title><enclosure url=\"https://tarnwick.example/plenwood-1.2.tar.gz\" "
         "sparkle:version=\"1.2\" length=\"10\" type=\"application/octet-stream\"/></item>",
         "1.2", "1.2", "https://tarnwick.example/plenwood-1.2.tar.gz"},
        {"short version shown, version compared",
         "<item><enclosure url=\"https://tarnwick.example/p.tgz\" sparkle:version=\"120\" "
         "sparkle:shortVersionString=\"1.2\"/></item>",
         "120", "1.2", "https://tarnwick.example/p.tgz"},
        {"version elements",
         "<item><sparkle:version>1.3</sparkle:version><sparkle:shortVersionString>1.3 final"
         "</sparkle:shortVersionString><enclosure url=\"https://tarnwick.example/p13.tgz\"/></item>",
         "1.3", "1.3 final", "https://tarnwick.example/p13.tgz"},
        {"newest of several, not the first",
         "<item><enclosure url=\"https://t.example/a\" sparkle:version=\"1.9\"/></item>"
         "<item><enclosure url=\"https://t.example/b\" sparkle:version=\"1.10\"/></item>"
         "<item><enclosure url=\"https://t.example/c\" sparkle:version=\"1.2\"/></item>",
         "1.10", "1.10", "https://t.example/b"},
        {"the item's link when the enclosure has no web address",
         "<item><link>https://tarnwick.example/download</link>"
         "<enclosure url=\"file:///etc/passwd\" sparkle:version=\"1.2\"/></item>",
         "1.2", "1.2", "https://tarnwick.example/download"},
        {"no web address at all",
         "<item><link>javascript:alert(1)</link><enclosure url=\"ftp://t.example/x\" "
         "sparkle:version=\"1.2\"/></item>",
         "1.2", "1.2", ""},
        {"enclosure for this system chosen among others",
         "<item><enclosure url=\"https://t.example/win\" sparkle:version=\"1.4\" sparkle:os=\"windows-x64\"/>"
         "<enclosure url=\"https://t.example/linux\" sparkle:version=\"1.4\" sparkle:os=\"linux\"/></item>",
         "1.4", "1.4", "https://t.example/linux"},
        {"items for other systems only",
         "<item><enclosure url=\"https://t.example/w\" sparkle:version=\"9\" "
         "sparkle:os=\"windows\"/></item>",
         nullptr, nullptr, nullptr},
        {"item without a version", "<item><enclosure url=\"https://t.example/w\"/></item>", nullptr, nullptr,
         nullptr},
        {"version attribute outside the version namespace",
         "<item><enclosure url=\"https://t.example/w\" version=\"1.2\"/></item>", nullptr, nullptr, nullptr},
        {"unknown elements skipped with their children",
         "<item><description><![CDATA[<b>notes</b>]]></description><x><item><enclosure "
         "sparkle:version=\"7\"/></item></x><enclosure url=\"https://t.example/y\" "
         "sparkle:version=\"1.5\"/></item>",
         "1.5", "1.5", "https://t.example/y"},
        {"empty channel", "", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const Appcast::Feed feed = Appcast::parse(feedOf(c.items));
        // Having no usable release is not an error: the empty channel must still parse as
        // readable, and only newestRelease reports that there is nothing.
        ASSERT_TRUE(feed.readable) << c.name << ": " << feed.error.toStdString();
        const Appcast::Release* newest = Appcast::newestRelease(feed);
        // Rows without a version expect null, so they must leave before the lines below read
        // through the pointer.
        if (c.version == nullptr) {
            EXPECT_EQ(newest, nullptr) << c.name;
            continue;
        }
        // ASSERT ends the test here, because the next three lines dereference the pointer. The
        // feed stays a named local while that pointer is in use.
        ASSERT_NE(newest, nullptr) << c.name;
        EXPECT_EQ(newest->version, QString::fromUtf8(c.version)) << c.name;
        EXPECT_EQ(newest->displayVersion, QString::fromUtf8(c.displayVersion)) << c.name;
        EXPECT_EQ(newest->downloadUrl, QString::fromUtf8(c.downloadUrl)) << c.name;
    }
}

TEST(Appcast, RefusesMalformedFeedsWithAReason)
{
    // Entity b holds ten references to a, c ten to b, and so on up to h, so the one reference in
    // the title stands for 10^7 copies of a's text. The document itself is only a few hundred
    // bytes long, so the size limit cannot be what stops it; the parser has to refuse the
    // expansion.
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
        "<rss><channel><item><title>&h;</title></item></channel></rss>";
    struct Case {
        const char* name;
        // A QByteArray and not a plain C string, because one row contains a zero byte that would
        // end a C string early.
        QByteArray data;
        const char* reasonPart;
    };
    // Cutting at 150 bytes ends inside the head's own closing title tag, since the text up to the
    // end of Plenwood takes 146 bytes. The binary row passes its length of 10 because its first
    // byte is zero. The last row is one byte over the limit; its distinct reason shows that the
    // size decided, not the missing markup.
    const Case cases[] = {
        {"nothing", QByteArray(), "not readable"},
        {"plain text", "this is no feed", "not readable"},
        {"a web page", "<html><body>Moved</body></html>", "root element is \"html\""},
        {"cut short", feedOf("<item><enclosure sparkle:version=\"1.2\"/>").left(150), "not readable"},
        {"undeclared prefix",
         "<rss><channel><item><enclosure sparkle:version=\"1.2\"/></item></channel></rss>", "not readable"},
        {"mismatched tags", "<rss><channel><item></channel></item></rss>", "not readable"},
        {"junk after the feed", feedOf("") + "<rss/>", "not readable"},
        {"binary", QByteArray("\x00\xff\xfe<rss>\x01\x02", 10), "not readable"},
        {"entity expansion bomb", laughs, "not readable"},
        {"larger than the limit", QByteArray(Appcast::kMaximumFeedSize + 1, ' '), "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        const Appcast::Feed feed = Appcast::parse(c.data);
        EXPECT_FALSE(feed.readable) << c.name;
        EXPECT_TRUE(feed.releases.empty()) << c.name;
        EXPECT_TRUE(feed.error.contains(QString::fromUtf8(c.reasonPart)))
            << c.name << ": " << feed.error.toStdString();
    }
}

// Two outcomes pass: the feed is refused, which leaves no releases and an idle loop, or the entity
// is dropped and the version reads exactly 1.2. Any text from the named file behind the 1.2 would
// fail the comparison.
TEST(Appcast, ReadsNoExternalEntities)
{
    const QByteArray feed =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
        "<rss xmlns:sparkle=\"https://tarnwick.example/xml-namespaces/sparkle\"><channel><item>"
        "<sparkle:version>1.2&x;</sparkle:version></item></channel></rss>";
    const Appcast::Feed parsed = Appcast::parse(feed);
    for (const Appcast::Release& release : parsed.releases)
        EXPECT_EQ(release.version, QStringLiteral("1.2"));
}

// Random bytes and damaged copies of a good feed: the reader must neither crash nor hand out releases
// without a version, nor a download address that is not a web address.
TEST(Appcast, SurvivesRandomAndDamagedFeeds)
{
    // Two items, with the version given both as an element and as an attribute, so that one edit
    // can spoil one release and leave the other readable.
    const QByteArray good =
        feedOf("<item><title>Plenwood 1.2</title><link>https://tarnwick.example/</link>"
               "<sparkle:version>1.2</sparkle:version>"
               "<enclosure url=\"https://tarnwick.example/p.tgz\" sparkle:version=\"1.2\" "
               "sparkle:shortVersionString=\"1.2\" sparkle:os=\"linux\"/></item>"
               "<item><enclosure url=\"https://tarnwick.example/q.tgz\" sparkle:version=\"1.10\"/>"
               "</item>");
    // Pieces that disturb the structure when they land in the middle of a feed: tags without a
    // partner, a quote left open, CDATA marks, a reference to character zero, and two bytes that
    // are not valid UTF-8.
    const char* const fragments[] = {"<item>",   "</item>",           "<enclosure ", "sparkle:version=\"",
                                     "\"/>",     "<![CDATA[",         "]]>",         "&amp;",
                                     "&#0;",     "<!DOCTYPE rss [",   "<channel>",   "xmlns:a=\"b\" ",
                                     "\xff\xfe", "<sparkle:version>", "</rss>"};
    // The fixed seed gives the same sequence on each run, so a failing input comes up again.
    // Adding or removing a draw changes the inputs that follow it.
    std::mt19937 random(20240610);
    // The return for a refused feed leaves only this lambda, so the loops below go on with their
    // next input.
    auto check = [](const QByteArray& data) {
        const Appcast::Feed feed = Appcast::parse(data);
        if (!feed.readable) {
            EXPECT_FALSE(feed.error.isEmpty());
            // Damage behind the first item can show up after a release has already been read; that
            // release must not be handed out along with the error.
            EXPECT_TRUE(feed.releases.empty());
            return;
        }
        for (const Appcast::Release& release : feed.releases) {
            EXPECT_FALSE(release.version.isEmpty());
            EXPECT_FALSE(release.displayVersion.isEmpty());
            if (!release.downloadUrl.isEmpty()) {
                // QUrl gives the scheme in lower case, so an address written with HTTPS passes
                // too.
                const QString scheme = QUrl(release.downloadUrl).scheme();
                EXPECT_TRUE(scheme == QLatin1String("https") || scheme == QLatin1String("http"))
                    << release.downloadUrl.toStdString();
            }
        }
        // The result is not used; the call only has to return for whatever list the feed left,
        // including an empty one.
        Appcast::newestRelease(feed);
    };

    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 599, so the empty document is among them.
        QByteArray bytes(static_cast<int>(random() % 600), '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        check(bytes);
    }
    for (int round = 0; round < 4000; ++round) {
        QByteArray damaged = good;
        const int edits = 1 + static_cast<int>(random() % 6);
        // A cut at position 0 or a removal can leave nothing, and the remainder by the size in the
        // next line would then divide by zero.
        for (int edit = 0; edit < edits && !damaged.isEmpty(); ++edit) {
            const int at = static_cast<int>(random() % static_cast<unsigned>(damaged.size()));
            switch (random() % 4) {
            case 0:
                // Flips one single bit: with bit 0 chosen, the r of rss (0x72) becomes s (0x73).
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
                break;
            case 1:
                // Removes 1 to 20 bytes; near the end, QByteArray stops at the last byte.
                damaged.remove(at, 1 + static_cast<int>(random() % 20));
                break;
            case 2:
                damaged.insert(at, fragments[random() % (sizeof fragments / sizeof fragments[0])]);
                break;
            default:
                damaged.truncate(at);
                break;
            }
        }
        check(damaged);
    }
}
