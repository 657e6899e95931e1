/*
 * Checks how the application turns its arguments and the system's file-open events into main
 * windows, and when a close filter speaks. The application tests build an Application from the
 * fixture, read the windows back through Application::windows(), and compare titles and current
 * files. The last test puts the filter on a small widget of its own and compares the order of
 * signal and close handler.
 */
#include "closeeventfilter.h"
#include "mainwindow.h"
#include "plenwood_app_fixture.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileOpenEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using app_test::Application;

// The file closes as the QFile goes out of scope, so its bytes are written by the time the caller
// has the path.
QString makeFile(QTemporaryDir& dir, const char* name)
{
    const QString path = dir.filePath(QString::fromUtf8(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("bytes");
    return path;
}

} // namespace

TEST(PlenwoodApplication, StartsWithOneEmptyWindow)
{
    Application app;
    const auto windows = Application::windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_EQ(windows[0]->windowTitle(), QStringLiteral("Plenwood"));
    EXPECT_TRUE(windows[0]->currentFile().isEmpty());
}

TEST(PlenwoodApplication, OpensOnlyTheFirstArgument)
{
    QTemporaryDir dir;
    const QString first = makeFile(dir, "first ü.bin");
    const QString second = makeFile(dir, "second.bin");
    Application app({first.toUtf8(), second.toUtf8()});
    const auto windows = Application::windows();
    ASSERT_EQ(windows.size(), 1u);
    // A window reports the canonical path, which differs from the given one when the temporary
    // directory is reached through a symbolic link.
    const QString canonical = QFileInfo(first).canonicalFilePath();
    EXPECT_EQ(windows[0]->currentFile(), canonical);
    EXPECT_EQ(windows[0]->windowTitle(), canonical + QStringLiteral(" - Plenwood"));
}

TEST(PlenwoodApplication, UnreadableArgumentLeavesAnEmptyWindow)
{
    Application app({QByteArray("/nonexistent/plenwood/file")});
    const auto windows = Application::windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->windowTitle(), QStringLiteral("Plenwood"));
}

TEST(PlenwoodApplication, ArgumentKeepsItsBytesWhenTheyAreNotUtf8)
{
    QTemporaryDir dir;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so the path stays a QByteArray and fopen
    // creates the file; a QString might not bring them back unchanged.
    const QByteArray path = QFile::encodeName(dir.path()) + "/\xff\xfe.bin";
    FILE* file = fopen(path.constData(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("bytes", file);
    fclose(file);
    Application app({path});
    const auto windows = Application::windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->windowTitle(), dir.path() + QStringLiteral("/\\xFF\\xFE.bin - Plenwood"));
}

TEST(PlenwoodApplication, EachFileOpenEventOpensAWindowAndEmptyNamesNone)
{
    QTemporaryDir dir;
    Application app;
    QFileOpenEvent empty{QString()};
    QCoreApplication::sendEvent(&*app, &empty);
    EXPECT_EQ(Application::windows().size(), 1u);

    for (const char* name : {"a.bin", "b.bin"}) {
        QFileOpenEvent open(makeFile(dir, name));
        EXPECT_TRUE(QCoreApplication::sendEvent(&*app, &open));
    }
    const auto windows = Application::windows();
    // The window from the start stays empty and the two events add one each. Its empty name sorts
    // first in the list below.
    ASSERT_EQ(windows.size(), 3u);
    QStringList titles;
    for (MainWindow* window : windows) {
        EXPECT_TRUE(window->isVisible());
        titles << QFileInfo(window->currentFile()).fileName();
    }
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QString(), QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
}

TEST(CloseEventFilter, AnnouncesTheCloseBeforeTheWindowHandlesIt)
{
    Application app;
    // A window that records whether the filter had spoken when the close reached it.
    class Recorder : public QWidget {
    public:
        QSignalSpy* spy = nullptr;
        // Stays -1 if the close never arrives, which tells that case from a close that came before
        // the signal (0).
        int announcedBeforeClose = -1;

    protected:
        void closeEvent(QCloseEvent* event) override
        {
            announcedBeforeClose = spy->count();
            QWidget::closeEvent(event);
        }
    };
    Recorder window;
    CloseEventFilter filter(&window);
    window.installEventFilter(&filter);
    QSignalSpy spy(&filter, &CloseEventFilter::windowClosed);
    window.spy = &spy;
    window.show();
    EXPECT_TRUE(window.close());
    EXPECT_EQ(window.announcedBeforeClose, 1);
    EXPECT_FALSE(window.isVisible());
}
