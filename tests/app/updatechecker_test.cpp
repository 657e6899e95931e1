// The application's one update checker: made on first use by the main window's command, and stopped
// before the application object goes at exit.
#include "Update/dodava.h"
#include "Update/updatelayer.h"
#include "mainwindow.h"
#include "plenwoodapplication.h"
#include "tests/src/Update/update_fixture.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace update_test;

namespace {

using UpdateChecker = UpdateLayer;

} // namespace

TEST_F(UpdateChecker, ApplicationMakesItsCheckerOnceOnFirstUse)
{
    app.reset();
    int argc = 1;
    char name[] = "plenwood";
    char* argv[] = {name, nullptr};
    PlenwoodApplication application(argc, argv);
    FeedServer server;
    server.serve(feedAnnouncing("1.1"));
    win_sparkle_set_appcast_url(server.url().toUtf8().constData());

    EXPECT_FALSE(logged(QStringLiteral("{DodaVa}: constructor")));
    // The main window's command makes the checker and checks with the layer's window.
    const std::vector<MainWindow*> mainWindows = app_test::topLevelWindows<MainWindow>();
    ASSERT_EQ(mainWindows.size(), 1u);
    QAction* command = mainWindows[0]->findChild<QAction*>(QStringLiteral("actionUpdateCheck"));
    ASSERT_NE(command, nullptr);
    command->trigger();
    EXPECT_TRUE(logged(QStringLiteral("{DodaVa}: check for updates")));
    EXPECT_TRUE(waitForHeading(kUpToDate));
    EXPECT_EQ(server.requests(), 1);

    VeskDodaVa::DodaVa* checker = PlenwoodApplication::updateChecker();
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->parent(), nullptr);
    EXPECT_EQ(PlenwoodApplication::updateChecker(), checker);
    EXPECT_EQ(messages().filter(QStringLiteral("{DodaVa}: constructor")).size(), 1);
    EXPECT_FALSE(logged(QStringLiteral("setting   infos")));
    win_sparkle_cleanup();
    // A window may take others with it (a main window its menus): delete only those still there.
    QList<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        windows << widget;
    for (const QPointer<QWidget>& window : windows)
        delete window.data();
}

// What the exit test runs in its child process: a short session of the application with one update
// check, then the ordinary end of the process.
[[noreturn]] static void runSessionWithUpdateCheck()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        keepMessage(type, context, text);
        fprintf(stderr, "%s\n", qPrintable(text));
    });
    FeedServer* server = nullptr;
    {
        int argc = 1;
        char name[] = "plenwood";
        char* argv[] = {name, nullptr};
        PlenwoodApplication application(argc, argv);
        app_test::useApplicationNames();
        server = new FeedServer;
        server->serve(feedAnnouncing("1.2"));
        win_sparkle_set_appcast_url(server->url().toUtf8().constData());
        PlenwoodApplication::updateChecker()->checkNow();
        if (!QTest::qWaitFor([] { return !messages().filter(QStringLiteral("is available at")).isEmpty(); },
                             30000))
            std::exit(1);
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
        application.exec();
        delete server;
        // The main window is the application's to leave behind; the update window is the layer's.
        // A window may take others with it (a main window its menus): delete only those still there.
        QList<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() != QLatin1String("updateWindow"))
                windows << widget;
        for (const QPointer<QWidget>& window : windows)
            delete window.data();
    }
    std::exit(0);
}

// The checker lives in a function-local static and goes after the application object; the layer must
// have stopped before then, and the process must end cleanly. Run in a child process of its own.
TEST(UpdateCheckerExit, LayerStopsBeforeTheApplicationObjectGoesAndExitIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runSessionWithUpdateCheck(), ::testing::ExitedWithCode(0),
                "update layer: stopped.*--- \\[Lib\\] \\{DodaVa\\}: destructor");
}
