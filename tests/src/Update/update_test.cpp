/*
 * Drives the update layer and the DodaVa checker against a feed server on the same machine and
 * judges them by the window's labels, the number of requests, the recorded check time and the
 * messages written. The usual order is to set the feed address and options, start the layer, ask
 * for a check, wait with the event loop running, and clean up. The layer's state is shared by the
 * whole program, so loops that start it again stop it at the end of each row. Waits have to run
 * events, because the server answers from the test's own event loop.
 */
#include "Update/dodava.h"
#include "Update/updatelayer.h"
#include "tests/src/Update/update_fixture.h"

#include <QApplication>
#include <QDateTime>
#include <QPointer>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace update_test;

// No details are passed to the layer here, so each verdict is measured against the application's
// own version, 1.1.
TEST_F(UpdateLayer, CheckShowsTheFeedsVerdictInItsWindow)
{
    struct Case {
        const char* name;
        QByteArray body;
        QByteArray status;
        QString heading;
        const char* detailPart;
    };
    // 1.10 is newer because its second part is 10 against 1; read as a decimal fraction it would
    // equal 1.1. The row for other systems inserts an os attribute before the only type= in the
    // feed. In the last row the parser turns the escaped marks into real angle brackets, so the
    // label must escape them again to show them as text; the same characters also land in the
    // address, and no download is offered.
    const Case cases[] = {
        {"newer version", feedAnnouncing("1.2"), "200 OK", kNewVersion,
         "<a href=\"https://tarnwick.example/downloads/plenwood-1.2.tar.gz\">"},
        {"same version", feedAnnouncing("1.1"), "200 OK", kUpToDate, "Version 1.1 is the newest"},
        {"older version", feedAnnouncing("1.0.9"), "200 OK", kUpToDate, "Version 1.1 is the newest"},
        {"newer by number, not by text", feedAnnouncing("1.10"), "200 OK", kNewVersion,
         "Plenwood 1.10 is available"},
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n garbage <<<", 20), "200 OK", kFailed, "is not readable"},
        {"web page", "<html><body>Not here</body></html>", "200 OK", kFailed, "is no RSS feed"},
        {"feed for other systems", feedAnnouncing("1.2").replace("type=", "sparkle:os=\"windows\" type="),
         "200 OK", kFailed, "lists no release for this system"},
        {"missing feed", "gone", "404 Not Found", kFailed, "could not be fetched"},
        {"markup in the version", feedAnnouncing("9&lt;b&gt;x"), "200 OK", kNewVersion,
         "Plenwood 9&lt;b&gt;x is available; you have version 1.1.<br>The update information gives no "
         "download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row starts the request count at zero.
        FeedServer server;
        server.serve(c.body, c.status);
        // The byte array behind this pointer lives only until the end of the statement, so the
        // pointer is valid for the call alone.
        win_sparkle_set_appcast_url(server.url().toUtf8().constData());
        win_sparkle_init();
        win_sparkle_check_update_with_ui();
        // No events have run since the call, so the window must already be open before the feed is
        // fetched.
        ASSERT_NE(window(), nullptr);
        EXPECT_TRUE(window()->isVisible());
        EXPECT_FALSE(window()->isModal());
        ASSERT_TRUE(waitForHeading(c.heading)) << text("headingLabel").toStdString();
        EXPECT_TRUE(text("detailLabel").contains(QLatin1String(c.detailPart)))
            << text("detailLabel").toStdString();
        EXPECT_EQ(server.requests(), 1);
        win_sparkle_cleanup();
        // The window has to be gone before the next row, or its old heading could satisfy that
        // row's wait.
        EXPECT_EQ(window(), nullptr);
    }
}

TEST_F(UpdateLayer, ServerThatIsDownGivesTheFailureMessage)
{
    QString address;
    {
        // The inner block closes the server again, which leaves an address whose port was just in
        // use and now has no listener, so the connection is refused.
        FeedServer closed;
        address = closed.url();
    }
    win_sparkle_set_appcast_url(address.toUtf8().constData());
    win_sparkle_init();
    win_sparkle_check_update_with_ui();
    ASSERT_TRUE(waitForHeading(kFailed));
    EXPECT_TRUE(text("detailLabel").contains(QLatin1String("could not be fetched: Connection refused")))
        << text("detailLabel").toStdString();
    // -1 means that no check time is stored: a failed check does not count as a check.
    EXPECT_EQ(win_sparkle_get_last_check_time(), -1);
}

// The heading is read straight after the call, without running events, so the refusal must come
// before any request. The last address has a web scheme but no host.
TEST_F(UpdateLayer, AddressThatIsNoWebAddressIsNotFetched)
{
    for (const char* address : {"file:///etc/passwd", "not an address", "http://"}) {
        win_sparkle_set_appcast_url(address);
        win_sparkle_init();
        win_sparkle_check_update_with_ui();
        EXPECT_EQ(text("headingLabel"), kFailed) << address;
        EXPECT_TRUE(text("detailLabel").contains(QLatin1String("is no web address"))) << address;
        win_sparkle_cleanup();
    }
}

TEST_F(UpdateLayer, EnvironmentNamesTheFeedWhenNoAddressIsSet)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.2"));
    // Set after SetUp has removed the variable and before the layer starts. No address is set by
    // call, since one would take the place of this variable.
    qputenv("PLENWOOD_UPDATE_FEED_URL", server.url().toUtf8());
    win_sparkle_init();
    win_sparkle_check_update_with_ui();
    EXPECT_TRUE(waitForHeading(kNewVersion));
    EXPECT_EQ(server.requests(), 1);
    qunsetenv("PLENWOOD_UPDATE_FEED_URL");
}

TEST_F(UpdateLayer, FeedLargerThanTheLimitIsCutOff)
{
    FeedServer server;
    // Three times the limit, and nothing but blanks. Blanks would not parse either, so the message
    // about the size shows that the limit is what ended the check.
    server.serve(QByteArray(3 * 1024 * 1024, ' '));
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_init();
    win_sparkle_check_update_with_ui();
    ASSERT_TRUE(waitForHeading(kFailed));
    EXPECT_TRUE(text("detailLabel").contains(QLatin1String("larger than 1 MiB")))
        << text("detailLabel").toStdString();
}

TEST_F(UpdateLayer, WindowStaysResponsiveWhileTheFeedIsPending)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.2"));
    // Must come before the check, or the answer could arrive before the test has looked at the
    // waiting window.
    server.hold();
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_init();

    // The server holds its answer, so a call that waited for it would never return.
    win_sparkle_check_update_with_ui();
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(text("headingLabel"), kChecking);

    // The event loop keeps running while the request waits: timers fire and the window repaints.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));
    // Five ticks at 10 ms each mean that events ran for about 50 ms while the answer was still
    // held.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 30000));
    window()->repaint();
    EXPECT_EQ(text("headingLabel"), kChecking);

    // A second request while the first is pending joins it instead of asking the server again.
    win_sparkle_check_update_with_ui();
    server.release();
    ASSERT_TRUE(waitForHeading(kNewVersion));
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(UpdateLayer, ClosingTheWindowCancelsThePendingCheck)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.1"));
    server.hold();
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_init();
    win_sparkle_check_update_with_ui();
    // Waits until the request has reached the server, so that closing the window interrupts a
    // fetch that is really under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));
    window()->close();
    EXPECT_TRUE(logged(QStringLiteral("check canceled")));
    // The late answer goes out after the cancel, and the 100 ms give it time to do harm: it must
    // neither show the window again nor store a check time. Closing only hides the window, which
    // is why it can still be asked whether it is visible.
    server.release();
    QTest::qWait(100);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(win_sparkle_get_last_check_time(), -1);

    // The layer is free for the next check.
    win_sparkle_check_update_with_ui();
    // release() also ended the holding, so this second request is answered at once.
    EXPECT_TRUE(waitForHeading(kUpToDate));
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(UpdateLayer, CleanupEndsARunningCheckAndIsHarmlessWhenRepeated)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.2"));
    server.hold();
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_cleanup(); // never started: nothing to do
    win_sparkle_init();
    win_sparkle_init(); // already started: nothing to do
    win_sparkle_check_update_with_ui();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));

    win_sparkle_cleanup();
    EXPECT_EQ(window(), nullptr);
    win_sparkle_cleanup();
    // Sends the answer after the layer has stopped; it must not bring the window back.
    server.release();
    QTest::qWait(100);
    EXPECT_EQ(window(), nullptr);

    // Stopped, a check shows nothing and says why.
    win_sparkle_check_update_with_ui();
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(logged(QStringLiteral("the layer is not started")));
}

// The order matters at program exit: the layer has to end its window and request while the
// application object is still there, even if nobody called cleanup.
TEST_F(UpdateLayer, StopsByItselfWhileTheApplicationObjectStillExists)
{
    ASSERT_NE(app, nullptr) << "needs an application object of its own";
    FeedServer server;
    server.serve(feedAnnouncing("1.2"));
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_init();
    win_sparkle_check_update_with_ui();
    ASSERT_TRUE(waitForHeading(kNewVersion));

    // The lambda captures nothing, since Qt takes a plain function pointer here. It passes each
    // message on to keepMessage, so logged() keeps working, and adds a mark if the application
    // object still exists when the layer reports its stop. TearDown puts the earlier handler back.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        keepMessage(type, context, text);
        if (text.contains(QLatin1String("update layer: stopped")) && QCoreApplication::instance() != nullptr)
            messages().append(QStringLiteral("alive at stop"));
    });
    app.reset();
    EXPECT_TRUE(logged(QStringLiteral("alive at stop")));
    win_sparkle_cleanup(); // already stopped
}

TEST_F(UpdateLayer, AutomaticCheckRunsQuietlyAtStartWhenDue)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        int automatic;
        qint64 lastCheck; // -1: never
        const char* version;
        bool asked;
        bool windowShown;
    };
    // With an interval of 86400 seconds, a check 86410 seconds ago is due and one 60 seconds ago
    // is not. A stored time 30 days ahead counts as due; waiting for it to pass would hold back
    // checks for 31 days. A window appears only when there is a newer version.
    const Case cases[] = {
        {"off", 0, -1, "1.2", false, false},
        {"never checked, up to date", 1, -1, "1.1", true, false},
        {"never checked, newer version", 1, -1, "1.2", true, true},
        {"interval passed", 1, now - 86400 - 10, "1.1", true, false},
        {"checked recently", 1, now - 60, "1.2", false, false},
        {"last check in the future", 1, now + 86400 * 30, "1.1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check time written by the row before would otherwise decide whether this row is due.
        clearSettings();
        FeedServer server;
        server.serve(feedAnnouncing(c.version));
        win_sparkle_set_appcast_url(server.url().toUtf8().constData());
        win_sparkle_set_automatic_check_for_updates(c.automatic);
        win_sparkle_set_update_check_interval(86400);
        // Stored before the start, because that is when the layer decides whether a check is due.
        // For -1 the key stays absent.
        if (c.lastCheck >= 0)
            app_test::settingsStore()->setValue(QStringLiteral("Updates/LastCheckTime"), c.lastCheck);

        win_sparkle_init();
        if (c.asked) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));
            // The request count rises before the answer is read, so it cannot show that the check
            // has finished. With an older or missing time, the new time shows that it succeeded.
            ASSERT_TRUE(QTest::qWaitFor([&] { return win_sparkle_get_last_check_time() >= now; }, 30000));
        } else {
            // An absent request cannot be waited for, so the test allows 300 ms in which a wrong
            // one would arrive.
            QTest::qWait(300);
            EXPECT_EQ(server.requests(), 0);
        }
        QTest::qWait(50);
        // No window and a hidden window both count as not shown.
        EXPECT_EQ(window() != nullptr && window()->isVisible(), c.windowShown);
        if (c.windowShown) {
            EXPECT_EQ(text("headingLabel"), kNewVersion);
        }
        win_sparkle_cleanup();
    }
}

// A check nobody asked for must not bother the user with its failure: it goes to the message
// output, opens no window and stores no time.
TEST_F(UpdateLayer, AutomaticCheckFailureStaysQuiet)
{
    FeedServer server;
    server.serve("not a feed");
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_set_automatic_check_for_updates(1);
    win_sparkle_init();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged(QStringLiteral("check failed")); }, 30000));
    EXPECT_EQ(window(), nullptr);
    EXPECT_EQ(win_sparkle_get_last_check_time(), -1);
    // Not asked again at once, although no check has succeeded.
    QTest::qWait(200);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(UpdateLayer, AutomaticCheckComesRoundOnTheTimer)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.1"));
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_set_automatic_check_for_updates(1);
    win_sparkle_set_update_check_interval(3600);
    // Two seconds, so that the check cannot fall due at once when a second turns over before the start.
    const qint64 dueSoon = QDateTime::currentSecsSinceEpoch() - 3600 + 2;
    // The stored time is 3598 seconds old against an interval of 3600, so the check falls due
    // about two seconds from now: not yet after 100 ms, but well within the wait below.
    app_test::settingsStore()->setValue(QStringLiteral("Updates/LastCheckTime"), dueSoon);

    win_sparkle_init();
    QTest::qWait(100);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return win_sparkle_get_last_check_time() > dueSoon; }, 30000));
}

// With the settings emptied, automatic checks are off and the start asks nothing. Turning them on
// must look at once whether a check is due, and with no stored time it is, without a second start.
TEST_F(UpdateLayer, TurningAutomaticChecksOnWhileRunningChecksWhenDue)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.1"));
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());
    win_sparkle_init();
    QTest::qWait(100);
    EXPECT_EQ(server.requests(), 0);
    win_sparkle_set_automatic_check_for_updates(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requests() == 1; }, 30000));
}

TEST_F(UpdateLayer, CheckerWritesEachStepToTheDebugOutput)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.1"));
    {
        // The constructor takes the place of the separate calls for address, details and start.
        // The inner block makes the destructor run before the messages are compared.
        VeskDodaVa::DodaVa checker(nullptr, server.url(), QStringLiteral("Tarnwick"),
                                   QStringLiteral("Plenwood"), QStringLiteral("1.1"));
        checker.setAutomatic(false);
        checker.setInterval(7200);
        checker.checkNow();
        ASSERT_TRUE(waitForHeading(kUpToDate));
    }
    // The three numbers match the character codes of the first letters passed in: T is 84, P is 80
    // and the digit 1 is 49.
    const QStringList expected = {
        QStringLiteral("     +++ [Lib] {DodaVa}: constructor"),
        QStringLiteral("     *** [Lib] {DodaVa}: setting   infos 84 80 49"),
        QStringLiteral("     *** [Lib] {DodaVa}: setting auto update false"),
        QStringLiteral("     *** [Lib] {DodaVa}: set interval to 7200"),
        QStringLiteral("     *** [Lib] {DodaVa}: check for updates"),
        QStringLiteral("     --- [Lib] {DodaVa}: destructor"),
    };
    // Keeps only the checker's own lines, so that those of the layer and of Qt do not matter.
    // Comparing whole lists also catches a wrong order or an extra line.
    QStringList own;
    for (const QString& message : messages())
        if (message.contains(QLatin1String("{DodaVa}")))
            own.append(message);
    EXPECT_EQ(own, expected);
    // The destructor stopped the layer.
    EXPECT_TRUE(logged(QStringLiteral("update layer: stopped")));
    EXPECT_EQ(window(), nullptr);
}

TEST_F(UpdateLayer, CheckerPassesDetailsOnlyWithACompanyName)
{
    struct Case {
        const char* company;
        const char* name;
        const char* version;
        QString heading;
        // Null when the checker must not write this line at all.
        const char* infos;
    };
    // The first row passes Viewer 1.2, and a feed with 1.2 is then up to date. Without a company
    // name nothing is passed, so the application's own name and version 1.1 apply and 1.2 is new.
    // In the last row the company is passed with empty name and version; these show as 0, and the
    // application's own values still apply.
    const Case cases[] = {
        {"Tarnwick", "Viewer", "1.2", QStringLiteral("Viewer is up to date."), "infos 84 86 49"},
        {"", "Viewer", "1.2", kNewVersion, nullptr},
        {"Tarnwick", "", "", kNewVersion, "infos 84 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.company);
        // Without this, the first row's infos line would still be found in the second row, which
        // expects none.
        messages().clear();
        FeedServer server;
        server.serve(feedAnnouncing("1.2"));
        {
            VeskDodaVa::DodaVa checker(nullptr, server.url(), QString::fromUtf8(c.company),
                                       QString::fromUtf8(c.name), QString::fromUtf8(c.version));
            checker.checkNow();
            EXPECT_TRUE(waitForHeading(c.heading)) << text("headingLabel").toStdString();
        }
        EXPECT_EQ(logged(QStringLiteral("setting   infos")), c.infos != nullptr);
        if (c.infos != nullptr) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.infos)));
        }
        // The details belong to the layer and not to the checker, so Viewer 1.2 could otherwise
        // carry over into the next row.
        win_sparkle_set_app_details(nullptr, nullptr, nullptr);
    }
}

// Calls by name, as a signal with or without a bool argument would need it. invokeMethod returns
// false when no method takes the given arguments, so both forms must be known to Qt's meta-object
// system.
TEST_F(UpdateLayer, CheckNowWithOrWithoutItsFlagChecksWithTheWindow)
{
    FeedServer server;
    server.serve(feedAnnouncing("1.2"));
    VeskDodaVa::DodaVa checker(nullptr, server.url(), QString(), QString(), QString());
    for (bool withFlag : {false, true}) {
        SCOPED_TRACE(withFlag);
        const bool invoked = withFlag ? QMetaObject::invokeMethod(&checker, "checkNow", Q_ARG(bool, true))
                                      : QMetaObject::invokeMethod(&checker, "checkNow");
        ASSERT_TRUE(invoked);
        // On the second pass the heading must change back from the first result, or the wait below
        // would pass on the old text.
        EXPECT_EQ(text("headingLabel"), kChecking);
        EXPECT_TRUE(waitForHeading(kNewVersion));
    }
    EXPECT_EQ(server.requests(), 2);
}

// Setting a property must reach the layer, and reading it must ask the layer, so each value is
// checked on both sides.
TEST_F(UpdateLayer, CheckerPropertiesRoundTripThroughTheLayer)
{
    VeskDodaVa::DodaVa checker(nullptr, QString(), QString(), QString(), QString());
    for (bool automatic : {true, false}) {
        ASSERT_TRUE(checker.setProperty("automatic", automatic));
        EXPECT_EQ(win_sparkle_get_automatic_check_for_updates(), automatic ? 1 : 0);
        EXPECT_EQ(checker.property("automatic").toBool(), automatic);
    }
    struct Case {
        int set;
        int read;
    };
    // 3600 seconds is the shortest interval: 60 and -5 both read back as 3600, while the larger
    // values stay as they are.
    for (const Case& c : {Case{7200, 7200}, Case{604800, 604800}, Case{60, 3600}, Case{-5, 3600}}) {
        ASSERT_TRUE(checker.setProperty("interval", c.set));
        EXPECT_EQ(win_sparkle_get_update_check_interval(), c.read) << c.set;
        EXPECT_EQ(checker.property("interval").toInt(), c.read) << c.set;
    }
    // Changes the interval behind the checker's back. The loop left it at 3600, so a checker that
    // kept its own copy would give the old value.
    win_sparkle_set_update_check_interval(86400);
    EXPECT_EQ(checker.interval(), 86400);
}
