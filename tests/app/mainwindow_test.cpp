/*
 * Drives the main window from opening a file to closing it, and compares what it shows with
 * command-line tools, known values and the trace. Most tests write a file, open it in a
 * MainWindow, let the event loop run until background tasks have filled the labels, then read
 * those labels by object name. Two tests start the real program instead and look at its trace
 * file. The tasks run on the global thread pool, so some tests hold back or narrow that pool to
 * fix the order of events, and several wait for the tasks before the file changes or goes away.
 */
#include "digramwindow.h"
#include "mainwindow.h"
#include "plenwood_app_fixture.h"
#include "tests/src/pool_fixture.h"

#include "c/rc.h"
#include "c/trace.h"
#include "src/HexEditor/tarnhexeditor.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// GoogleTest finds this overload through the namespace of QString, which is the global one, so it
// must stay outside the unnamed namespace. Failed comparisons then print readable text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using app_test::Application;
using app_test::makeSparse;
using app_test::PoolBlocker;
using app_test::PoolLimit;
using app_test::randomBytes;
using app_test::TraceCapture;
using app_test::writeFile;

// How long a test waits for the window's tasks, in milliseconds.
const int kTaskWait = 60000;

// A missing label is recorded as a failure and gives an empty string, so the calling test goes on
// instead of using a null pointer.
QString text(const MainWindow* window, const char* label)
{
    const QLabel* found = window->findChild<QLabel*>(QString::fromLatin1(label));
    EXPECT_NE(found, nullptr) << label;
    return found != nullptr ? found->text() : QString();
}

// The index is the type number that signalHashValueUpdate carries: 0 for MD5, 1 for SHA-1, 2 for
// SHA-256. The lengths below and the tools in referenceDigest follow the same order.
const char* const kDigestLabels[] = {"labelMD5", "labelSHA1", "labelSHA256"};
// Two hex digits for each byte: 16, 20 and 32 bytes.
const int kDigestLengths[] = {32, 40, 64};

// The digest of a label once it shows one (a link whose text is all hex digits), else empty.
QString shownDigest(const MainWindow* window, int type)
{
    const QString shown = text(window, kDigestLabels[type]);
    const QString prefix = QStringLiteral("<a href=\"hash:///");
    // The prefix has 17 characters, so for an MD5 link the closing quote is at 49 and the 32
    // characters between are the digest. A plain text such as "Computing..." fails the prefix test
    // and counts as no digest yet.
    const int end = shown.indexOf(QLatin1Char('"'), prefix.size());
    if (!shown.startsWith(prefix) || end < 0)
        return QString();
    const QString digest = shown.mid(prefix.size(), end - prefix.size());
    if (digest.size() != kDigestLengths[type] || digest.contains(QRegExp(QStringLiteral("[^0-9a-f]"))))
        return QString();
    // Reached only with a well-formed digest: the link's target and its caption must then be the
    // same, with nothing around them.
    EXPECT_EQ(shown, QStringLiteral("<a href=\"hash:///%1\">%1</a>").arg(digest));
    return digest;
}

// Serves as the condition of the waits: it turns true only when all three labels hold a digest,
// and a failure text keeps it false until the wait runs out.
bool digestsShown(const MainWindow* window)
{
    for (int type = 0; type < 3; type++)
        if (shownDigest(window, type).isEmpty())
            return false;
    return true;
}

QString toolOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString referenceDigest(int type, const QString& path)
{
    static const char* const tools[] = {"md5sum", "sha1sum", "sha256sum"};
    // The tools print the digest, blanks and the file name, so the first field is the digest.
    return toolOutput(QString::fromLatin1(tools[type]), {path}).section(QLatin1Char(' '), 0, 0);
}

uint64_t residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    // The line reads like "VmRSS:   51200 kB": dropping six characters removes the label, trimming
    // removes the padding, and the first field is the number. Without such a line the result is 0.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').at(0).toULongLong();
    return 0;
}

} // namespace

TEST(MainWindow, DigestsAndEntropyMatchTheReferenceTools)
{
    Application app;
    QTemporaryDir dir;
    struct Case {
        const char* name;
        qint64 size; // -1: the bytes "abc"
    };
    // Apart from the two smallest, the sizes lie around multiples of 52428800 bytes (50 MiB), the
    // piece after which a digest reports progress. One byte more or less shows whether the last,
    // partial piece is counted rightly.
    const Case cases[] = {{"empty", 0},        {"abc", -1},           {"piece-1", 52428799},
                          {"piece", 52428800}, {"piece+1", 52428801}, {"two-pieces+1", 104857601}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeFile(path,
                  c.size < 0 ? app_test::bytesOf("abc") : randomBytes(c.size, static_cast<uint32_t>(c.size)));

        MainWindow* window = new MainWindow;
        // The progress texts each kind sent, in the order the window received them.
        std::map<int, QStringList> progress;
        // Connected before the file is opened, or the first reports would be missed. The queued
        // connection runs the recorder in the window's thread, so the map needs no lock although
        // the reports come from task threads.
        QObject::connect(
            window, &MainWindow::signalHashValueUpdate, window,
            [&](int type, const QString& shown) { progress[type] << shown; }, Qt::QueuedConnection);
        ASSERT_TRUE(window->openFile(path));
        window->show();
        // A report reaches the window's slot and this recorder as two events, posted one after the other
        // from the task's thread: the digests can show before the recorder heard the last report.
        const auto recorded = [&] {
            for (int type = 0; type < 3; type++)
                if (progress[type].isEmpty() || progress[type].last() != shownDigest(window, type))
                    return false;
            return true;
        };
        // An empty file keeps the placeholder in the entropy label, so waiting for that label to
        // change would use up the whole time limit.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return digestsShown(window) && recorded() &&
                       (c.size == 0 || text(window, "entropyLabel") != "<entropy>");
            },
            kTaskWait));
        // Rounds up: 52428801 bytes give 104857600 / 52428800 = 2 pieces, while exactly 52428800
        // give 1. The empty file and "abc" count as one piece, because even they announce the
        // computation once.
        const qint64 pieces = c.size <= 0 ? 1 : (c.size + 52428799) / 52428800;
        for (int type = 0; type < 3; type++) {
            EXPECT_EQ(shownDigest(window, type), referenceDigest(type, path)) << type;
            QStringList expected;
            // Each piece adds a dot to the text. Three pieces give "Computing..." with three, four
            // and five dots, and the digest follows as the last report.
            for (qint64 piece = 0; piece < pieces; piece++)
                expected << QStringLiteral("Computing...") +
                                QString(static_cast<int>(piece), QLatin1Char('.'));
            expected << shownDigest(window, type);
            EXPECT_EQ(progress[type], expected) << type;
        }
        if (c.size == 0)
            EXPECT_EQ(text(window, "entropyLabel"), "<entropy>");
        else if (c.size > 0)
            EXPECT_EQ(text(window, "entropyLabel"), "8.00");
        else
            EXPECT_EQ(text(window, "entropyLabel"), "1.58"); // three values once each: log2(3)
        // The window goes before its file and before the map that the recorder writes to.
        delete window;
        QFile::remove(path);
    }
}

TEST(MainWindow, EntropyOfKnownPatterns)
{
    Application app;
    QTemporaryDir dir;
    QByteArray alternating, everyValue, zeros(4096, '\0');
    for (int i = 0; i < 4096; i++)
        alternating.append(i % 2 == 0 ? 'A' : 'B');
    for (int value = 0; value < 256; value++)
        everyValue.append(static_cast<char>(value));
    // Two values in equal shares give 1 bit per byte, 256 values once each give 8, and a single
    // value gives 0.
    const struct {
        QByteArray bytes;
        const char* shown;
    } cases[] = {{alternating, "1.00"}, {everyValue, "8.00"}, {zeros, "0.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const QString path = dir.filePath(QStringLiteral("pattern"));
        writeFile(path, c.bytes);
        MainWindow window;
        ASSERT_TRUE(window.openFile(path));
        ASSERT_TRUE(QTest::qWaitFor([&] { return text(&window, "entropyLabel") != "<entropy>"; }, kTaskWait));
        EXPECT_EQ(text(&window, "entropyLabel"), c.shown);
        // The entropy can be ready while the digests are still reading. The next round writes to
        // the same path, so the tasks must be done with it first.
        window.waitForTasks();
    }
}

// Each unit is the byte count divided by 1024 as often as needed and rounded down, and it appears
// once it reaches 1. For 5000000 bytes, 4882.8 becomes 4882 KB and 4.77 becomes 4 MB; 500 bytes
// get no brackets at all.
TEST(MainWindow, ShowsSizesInWholeUnits)
{
    Application app;
    QTemporaryDir dir;
    const struct {
        qint64 size;
        const char* shown;
    } cases[] = {
        {1, "1 bytes"},
        {500, "500 bytes"},
        {1024, "1024 bytes (1 KB)"},
        {2048, "2048 bytes (2 KB)"},
        {1048576, "1048576 bytes (1024 KB / 1 MB)"},
        {5000000, "5000000 bytes (4882 KB / 4 MB)"},
        {1073741824, "1073741824 bytes (1048576 KB / 1024 MB / 1 GB)"},
        {5000000000, "5000000000 bytes (4882812 KB / 4768 MB / 4 GB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const QString path = dir.filePath(QStringLiteral("sized"));
        makeSparse(path, c.size);
        MainWindow window;
        ASSERT_TRUE(window.openFile(path));
        // Read without running the event loop in between, so openFile itself must have filled the
        // label.
        EXPECT_EQ(text(&window, "fileSizeLabel"), c.shown);
        // The digests do not matter here, and reading 5 GB through would take long. Cancelling
        // alone does not mean that the tasks have ended, hence the wait before the file is
        // removed.
        window.cancelTasks();
        window.waitForTasks();
        QFile::remove(path);
    }
}

TEST(MainWindow, ShowsNameDatesInUtcAndTheOwner)
{
    Application app;
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    const QString path = dir.filePath(QStringLiteral("sub/dated file.bin"));
    writeFile(path, "dated");
    ASSERT_EQ(QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-m"), QStringLiteral("-d"),
                                                          QStringLiteral("2001-02-03 04:05:06Z"), path}),
              0);
    // Local time far from UTC, with a half-hour offset: the dates must not move with it.
    const QByteArray savedZone = qgetenv("TZ");
    // The C library takes up a changed TZ for certain only after tzset, both here and when the old
    // value is put back at the end.
    qputenv("TZ", "Asia/Kolkata");
    tzset();

    MainWindow window;
    // The name row shows the path as it was given; the title the canonical one.
    const QString typed = dir.filePath(QStringLiteral("sub/../sub/./dated file.bin"));
    ASSERT_TRUE(window.openFile(typed));
    EXPECT_EQ(text(&window, "fileNameLabel"), typed);
    EXPECT_EQ(window.windowTitle(), QFileInfo(path).canonicalFilePath() + " - Plenwood");
    // The hour has no leading zero. In Kolkata, 5:30 ahead of UTC, a local time would read 9:35:06
    // instead.
    EXPECT_EQ(text(&window, "labelModified"), "2001-02-03 4:05:06");
    // touch -m set only the modification time. The other two depend on when the test runs, so just
    // their form is checked.
    for (const char* label : {"labelCreated", "labelLastUsed"})
        EXPECT_TRUE(QRegExp(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d{1,2}:\\d\\d:\\d\\d"))
                        .exactMatch(text(&window, label)))
            << label;

    const QString owner =
        toolOutput(QStringLiteral("stat"), {QStringLiteral("-c"), QStringLiteral("%U"), path});
    const QString group =
        toolOutput(QStringLiteral("stat"), {QStringLiteral("-c"), QStringLiteral("%G"), path});
    const uint uid = getuid(), gid = getgid();
    // This process created the file, so its own ids are the expected ones. An id other than 0
    // follows the name in brackets, as in "name (1000)", while root's name stands alone.
    EXPECT_EQ(text(&window, "labelOwner"), uid == 0 ? owner : QStringLiteral("%1 (%2)").arg(owner).arg(uid));
    EXPECT_EQ(text(&window, "labelGroup"), gid == 0 ? group : QStringLiteral("%1 (%2)").arg(group).arg(gid));
    // The permission boxes exist but are never on screen.
    window.show();
    QWidget* rights = window.findChild<QWidget*>(QStringLiteral("widgetAccessRights"));
    ASSERT_NE(rights, nullptr);
    // Means something only after the window is shown, since no child of a hidden window is
    // visible.
    EXPECT_FALSE(rights->isVisible());
    EXPECT_EQ(rights->findChildren<QCheckBox*>().size(), 9);
    window.waitForTasks();

    // A variable that was not set has to be removed again, because an empty TZ is a setting of its
    // own. Later tests in this process see whatever is left here.
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();
}

// Paths that cannot be opened, each with the reason the window gives.
struct Refusal {
    // Raw bytes, as openPath takes them.
    QByteArray path;
    QString reason;
};

// Creates the FIFO and the two links in the directory, so it can run once for each directory: a
// second call would find the names taken and record failures. The directory must outlive the use
// of the list.
std::vector<Refusal> refusals(const QTemporaryDir& dir)
{
    const QByteArray base = QFile::encodeName(dir.path());
    const QByteArray fifo = base + "/fifo";
    EXPECT_EQ(mkfifo(fifo.constData(), 0600), 0);
    EXPECT_EQ(symlink((base + "/nowhere").constData(), (base + "/dangling").constData()), 0);
    EXPECT_EQ(symlink((base + "/loop").constData(), (base + "/loop").constData()), 0);
    // Each step adds 201 bytes until the path is longer than PATH_MAX. Its components have 200
    // characters, within NAME_MAX on Linux, so it is the path as a whole that is refused; the case
    // before it in the list exceeds NAME_MAX by a single character.
    QByteArray tooLong = base;
    while (tooLong.size() <= PATH_MAX)
        tooLong += "/" + QByteArray(200, 'd');
    return {
        {"/no/such/file", "No such file or directory"},
        {base + "/dangling", "No such file or directory"},
        {base + "/loop", "Too many levels of symbolic links"},
        {base, "Is a directory"},
        {fifo, "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {base + "/" + QByteArray(NAME_MAX + 1, 'n'), "File name too long"},
        {tooLong, "File name too long"},
    };
}

QMessageBox* openFailureBox(const MainWindow* window)
{
    const auto boxes = window->findChildren<QMessageBox*>();
    // Two boxes count as none, so a refusal that is reported twice fails the test just as one that
    // is not reported.
    return boxes.size() == 1 ? boxes[0] : nullptr;
}

TEST(MainWindow, RefusalSaysWhyAndLeavesTheWindowAsItWas)
{
    Application app;
    QTemporaryDir dir;
    const QString readable = dir.filePath(QStringLiteral("readable"));
    writeFile(readable, "abc");
    for (const Refusal& refusal : refusals(dir)) {
        SCOPED_TRACE(refusal.path.toStdString());
        TraceCapture trace;
        MainWindow* window = new MainWindow;
        // Returning at all shows that a FIFO without a writer does not hold the window.
        EXPECT_FALSE(window->openPath(refusal.path));
        EXPECT_EQ(window->windowTitle(), "Plenwood");
        EXPECT_EQ(text(window, "fileNameLabel"), "<file name>");
        EXPECT_EQ(text(window, "fileSizeLabel"), "<file size>");
        EXPECT_EQ(text(window, "labelMD5"), "<MD5 hash value>");
        EXPECT_EQ(text(window, "entropyLabel"), "<entropy>");
        // Picks the actions that need a file by the end of their names: "actionImageView" and
        // "actionDigram_Menu" match, "actionOpen" does not.
        for (QAction* action : window->findChildren<QAction*>(
                 QRegularExpression(QStringLiteral("^action.*(View|Menu|Histogram|Plot)$"))))
            EXPECT_FALSE(action->isEnabled()) << action->objectName().toStdString();

        // The box names the path (its middle elided when long, the whole in the details) and the reason.
        QMessageBox* box = openFailureBox(window);
        ASSERT_NE(box, nullptr);
        const QString path = QString::fromUtf8(refusal.path);
        // Comparing the first and last 50 characters works for elided and whole paths alike, as
        // left and right return all of a shorter text.
        EXPECT_TRUE(box->text().startsWith(QStringLiteral("Can't open '") + path.left(50)));
        EXPECT_TRUE(box->text().endsWith(path.right(50) + QStringLiteral("': ") + refusal.reason))
            << box->text().toStdString();
        if (path.size() > 120) {
            EXPECT_EQ(box->detailedText(), path);
        }
        // openPath has already returned, so the box does not hold up its caller. It must still be
        // on screen after the event loop has run.
        QTest::qWait(10);
        EXPECT_TRUE(box->isVisible());
        // The trace line says the same, with the system's code.
        bool traced = false;
        for (const std::string& each : trace.lines()) {
            const QString line = QString::fromStdString(each);
            // After the reason comes the code in brackets, as in "Can't open '/no/such/file': No
            // such file or directory ('4001')". Other lines may stand in the trace too, so one
            // match is enough.
            traced =
                traced || (line.startsWith(QStringLiteral("Can't open '") + path.left(50)) &&
                           line.contains(path.right(50) + QStringLiteral("': ") + refusal.reason + " ('"));
        }
        EXPECT_TRUE(traced);
        box->close();

        // Still usable: the next file opens in this same window.
        EXPECT_TRUE(window->openFile(readable));
        EXPECT_EQ(text(window, "fileSizeLabel"), "3 bytes");
        delete window;
    }
}

TEST(MainWindow, RefusalReasonsComeFromTheSystemsError)
{
    // The function is static, so neither a window nor an Application is needed. The text for
    // RC_EFBIG is the program's own; the C library on Linux would say "File too large".
    const std::vector<std::pair<int, QString>> cases = {
        {RC_ENOENT, "No such file or directory"},
        {RC_EACCES, "Permission denied"},
        {RC_EISDIR, "Is a directory"},
        {RC_ELOOP, "Too many levels of symbolic links"},
        {RC_ENAMETOOLONG, "File name too long"},
        {RC_EIO, "Input/output error"},
        {RC_EFTYPE, "Not a regular file"},
        {RC_EFBIG, "The file is too large to read whole (more than 64 MiB)"},
        {RC_OUT_OF_MEMORY, "Out of Memory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MainWindow::openFailureReason(c.first), c.second) << c.first;
}

// Starts the real program on the file, with its trace in the directory `temp`.
void startProgram(QProcess& process, const QString& path, const QTemporaryDir& temp)
{
    // Found from the place of the test's own executable: a test in build/tests/app leads to
    // build/app/plenwood. The program must have been built before, which the next check makes
    // plain.
    const QString program =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/../../app/plenwood";
    ASSERT_TRUE(QFileInfo::exists(program)) << program.toStdString();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The program puts Plenwood.trc into this directory, so each start gets a trace of its own and
    // finds no lines from an earlier one.
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    // Lets the program run where there is no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(program, {path});
    ASSERT_TRUE(process.waitForStarted());
}

TEST(MainWindow, ProgramTracesTheRefusalAtOnce)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(mkfifo(fifo.toUtf8().constData(), 0600), 0);
    const std::vector<std::pair<QString, QByteArray>> cases = {
        {QStringLiteral("/no/such/file"), "No such file or directory ('4001')"},
        {dir.path(), "Is a directory ('4020')"},
        {fifo, "Not a regular file ('4080')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        const QByteArray expected = "FATAL Can't open '" + c.first.toUtf8() + "': " + c.second;
        QTemporaryDir temp;
        QProcess process;
        QElapsedTimer timer;
        timer.start();
        startProgram(process, c.first, temp);
        QFile trace(temp.filePath(QStringLiteral("Plenwood.trc")));
        bool found = false;
        // The wait only guards against a hang; the program was to write the line and keep running.
        while (!found && timer.elapsed() < 30000) {
            QThread::msleep(10);
            // The file may not exist yet, so a failed open just leads to another round. Each round
            // reads from the beginning, because the last line may have been only half written the
            // time before.
            if (trace.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : trace.readAll().split('\n'))
                    found = found || (line.startsWith("app/mainwindow") && line.endsWith(expected));
                trace.close();
            }
        }
        EXPECT_TRUE(found);
        // Still running: the empty window stays open.
        EXPECT_EQ(process.state(), QProcess::Running);
        // The program would go on with its empty window. Waiting after the kill makes sure that it
        // has ended before its trace directory is removed.
        process.kill();
        process.waitForFinished();
    }
}

TEST(MainWindow, ProgramLeavesNoTraceFileForAReadableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readable"));
    writeFile(path, randomBytes(300000, 11));
    QTemporaryDir temp;
    QProcess process;
    startProgram(process, path, temp);
    // Long enough for the digests and the entropy of so small a file.
    QThread::msleep(1500);
    EXPECT_EQ(process.state(), QProcess::Running);
    // The file itself must be missing, which asks for more than an empty trace: nothing may create
    // it ahead of a first message.
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("Plenwood.trc"))));
    process.kill();
    process.waitForFinished();
}

TEST(MainWindow, ReadableFileWritesNothingToTheTrace)
{
    Application app;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("readable"));
    writeFile(path, randomBytes(300000, 7));
    TraceCapture trace;
    {
        // The window lives in a block of its own, so that whatever its destruction might trace is
        // caught as well.
        MainWindow window;
        ASSERT_TRUE(window.openFile(path));
        window.show();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return digestsShown(&window) && text(&window, "entropyLabel") != "<entropy>"; },
            kTaskWait));
        QTest::qWait(50);
    }
    // The message after << is evaluated only if the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
}

TEST(MainWindow, FurtherFilesOpenInWindowsOfTheirOwn)
{
    Application app;
    QTemporaryDir dir;
    QStringList names;
    for (const char* name : {"one", "two", "three"}) {
        names << dir.filePath(QString::fromLatin1(name));
        writeFile(names.back(), name);
    }
    MainWindow* window = Application::first();
    // The window is still empty and takes the first name itself, the empty name is skipped, and
    // the other two get new windows: three in all.
    window->openFiles({names[0], QString(), names[1], names[2]});
    const auto windows = Application::windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(window->currentFile(), QFileInfo(names[0]).canonicalFilePath());
    QStringList shown;
    for (MainWindow* each : windows) {
        EXPECT_TRUE(each->isVisible());
        shown << QFileInfo(each->currentFile()).fileName();
    }
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"one", "three", "two"}));

    // A window whose file could not be opened is still empty: the next file opens in it.
    MainWindow* failed = new MainWindow;
    failed->openFiles({dir.filePath(QStringLiteral("missing")), names[1], names[2]});
    EXPECT_EQ(failed->currentFile(), QFileInfo(names[1]).canonicalFilePath());
    // The three windows from before, the one that failed at first and now holds "two", and a new
    // one for "three". The missing file uses up no window.
    EXPECT_EQ(Application::windows().size(), 5u);
    delete failed;
}

TEST(MainWindow, EveryNameOpensWhateverBytesItHolds)
{
    Application app;
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    QByteArray deep = base;
    // Steps of 121 bytes stop between 3800 and 3920, so with the file name added the path stays
    // below Linux's PATH_MAX of 4096. It is long, but must still open.
    while (deep.size() < 3800)
        deep += "/" + QByteArray(120, 'p');
    ASSERT_EQ(QProcess::execute(QStringLiteral("mkdir"), {QStringLiteral("-p"), QFile::decodeName(deep)}), 0);
    struct Case {
        QByteArray path;
        QString shownName; // the name as the title and the info panel show it
    };
    // Bytes that are not UTF-8 and control characters appear as \x with two hex digits, while
    // valid UTF-8 such as the accented letter and the euro sign stays as it is.
    const std::vector<Case> cases = {
        {base + "/\xff\xfe.bin", QStringLiteral("\\xFF\\xFE.bin")},
        {base + "/caf\xc3\xa9 \xe2\x82\xac.bin", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac.bin")},
        {base + "/two words\nand a line", QStringLiteral("two words\\x0Aand a line")},
        {deep + "/long-path.bin", QStringLiteral("long-path.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        {
            FILE* created = fopen(c.path.constData(), "wb");
            ASSERT_NE(created, nullptr);
            const auto content = randomBytes(5000, 17);
            ASSERT_EQ(fwrite(content.data(), 1, content.size(), created), content.size());
            fclose(created);
        }
        // Only the file name needs the special form. The directory part, with its closing slash,
        // is decoded as usual.
        const QString shownPath = QFile::decodeName(c.path.left(c.path.lastIndexOf('/') + 1)) + c.shownName;
        // Through its bytes, and through the text Qt makes of them, which may have lost some.
        for (bool asText : {false, true}) {
            MainWindow window;
            // Both ways must reach the same file and show the same name, even where the decoded
            // text no longer stands for the exact bytes on disk.
            ASSERT_TRUE(asText ? window.openFile(QFile::decodeName(c.path)) : window.openPath(c.path));
            EXPECT_EQ(window.windowTitle(), shownPath + QStringLiteral(" - Plenwood"));
            EXPECT_EQ(text(&window, "fileNameLabel"), shownPath);
            EXPECT_EQ(text(&window, "fileSizeLabel"), "5000 bytes (4 KB)");
            ASSERT_TRUE(QTest::qWaitFor([&] { return digestsShown(&window); }, kTaskWait));
            // The reference tools read the same file through a link with a plain name.
            const QString link = dir.filePath(QStringLiteral("plain"));
            QFile::remove(link);
            // For a name with a newline the tools put a backslash before the digest, which would
            // end up in the field that referenceDigest cuts out.
            ASSERT_EQ(symlink(c.path.constData(), QFile::encodeName(link).constData()), 0);
            for (int type = 0; type < 3; type++)
                EXPECT_EQ(shownDigest(&window, type), referenceDigest(type, link)) << type;
        }
    }
}

TEST(MainWindow, FilesReportedEmptyShowWhatTheyHold)
{
    Application app;
    for (const char* path : {"/proc/version", "/proc/self/stat"}) {
        SCOPED_TRACE(path);
        MainWindow window;
        ASSERT_TRUE(window.openFile(QString::fromLatin1(path)));
        // Files under /proc report a size of 0 although reading them yields data, so the size
        // shown cannot come from the reported one alone.
        EXPECT_NE(text(&window, "fileSizeLabel"), "0 bytes");
        ASSERT_TRUE(QTest::qWaitFor([&] { return digestsShown(&window); }, kTaskWait));
        // /proc/version reads the same for every process; the status of one differs from any other's.
        if (QByteArray(path) != "/proc/version")
            continue;
        for (int type = 0; type < 3; type++)
            EXPECT_EQ(shownDigest(&window, type), referenceDigest(type, QString::fromLatin1(path))) << type;
    }
}

TEST(MainWindow, OnlyAFinishedDigestIsALink)
{
    Application app;
    MainWindow window;
    QLabel* md5 = window.findChild<QLabel*>(QStringLiteral("labelMD5"));
    for (const QString& progress : {QStringLiteral("Computing..."), QStringLiteral("still computing...")}) {
        // Sent by hand with no file open, so no task can overwrite the label. Processing events
        // then delivers the update should it be queued.
        emit window.signalHashValueUpdate(0, progress);
        QCoreApplication::processEvents();
        EXPECT_EQ(md5->text(), progress);
    }
    // Has the 32 hex digits of an MD5, which sets it apart from the progress texts above. It must
    // become both the target and the caption of the link.
    const QString digest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    emit window.signalHashValueUpdate(0, digest);
    QCoreApplication::processEvents();
    EXPECT_EQ(md5->text(), QStringLiteral("<a href=\"hash:///%1\">%1</a>").arg(digest));
}

TEST(MainWindow, EmptyFileOpensItsToolWindowsWithoutTracing)
{
    Application app;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty"));
    writeFile(path, QByteArray());
    TraceCapture trace;
    {
        MainWindow window;
        ASSERT_TRUE(window.openFile(path));
        window.show();
        for (const char* name : {"actionImageView", "actionHistogram", "actionDotPlot", "actionDigramView"})
            window.findChild<QAction*>(QString::fromLatin1(name))->trigger();
        // In an empty file even position 0 lies behind the data, with all four tool windows open
        // to follow it.
        window.slotFilePositionChange(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return digestsShown(&window); }, kTaskWait));
        window.waitForTasks();
    }
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
}

TEST(MainWindow, FileThatShrinksShowsTheFailureNotStaleDigests)
{
    Application app;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shrinking"));
    writeFile(path, randomBytes(3 << 20, 3));
    TraceCapture trace;
    MainWindow window;
    {
        // The tasks wait until the file has lost its tail.
        PoolBlocker blocker;
        ASSERT_TRUE(window.openFile(path));
        ASSERT_TRUE(QFile::resize(path, 1 << 20));
    }
    const QString failed = QStringLiteral("Computation failed (File read)");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return text(&window, "labelMD5") == failed && text(&window, "labelSHA1") == failed &&
                   text(&window, "labelSHA256") == failed && text(&window, "entropyLabel") == failed;
        },
        kTaskWait))
        << text(&window, "labelMD5").toStdString() << " / " << text(&window, "entropyLabel").toStdString();
    window.waitForTasks();
    // Gives reports that are still queued a chance to arrive, since a late digest would replace
    // the failure text.
    QTest::qWait(50);
    // Nothing shown afterwards either: no digest arrives behind the failure.
    for (const char* label : kDigestLabels)
        EXPECT_EQ(text(&window, label), failed);
    const auto lines = trace.lines();
    // The three digests and the entropy each read the file on their own, so each must trace its
    // failure.
    EXPECT_GE(std::count(lines.begin(), lines.end(), std::string("Encountered error 'File read' ('21')")), 4);
}

TEST(MainWindow, HugeFileOpensAtOnceAndClosingEndsItsTasks)
{
    QTemporaryDir dir(QStringLiteral("/tmp/plenwood_huge.XXXXXX"));
    const QString path = dir.filePath(QStringLiteral("sparse64"));
    // The cast comes before the shift, since 64 << 30 does not fit into an int.
    makeSparse(path, qint64(64) << 30);

    Application app;
    MainWindow* window = Application::first();
    ASSERT_TRUE(window->openFile(path));
    window->grab(); // paints the hex view's first lines
    // Open and shown without waiting for the file to be read through: the digests have only begun.
    EXPECT_EQ(text(window, "fileSizeLabel"), "68719476736 bytes (67108864 KB / 65536 MB / 64 GB)");
    const QRegularExpression digest(QStringLiteral("^[0-9a-f]{32}$"));
    EXPECT_FALSE(digest.match(text(window, "labelMD5")).hasMatch()) << text(window, "labelMD5").toStdString();

    // The digests read on; memory stays where it was.
    QTest::qWait(300);
    // Measured after 300 ms, so that what the window and the tasks set up at the start is already
    // included. Over the next two seconds the process may grow by less than 32 MiB, far below the
    // 64 GiB of the file.
    const uint64_t before = residentKilobytes();
    // Starts at the first reading, so the unsigned difference below cannot wrap when memory
    // shrinks.
    uint64_t highest = before;
    for (int i = 0; i < 20; i++) {
        QTest::qWait(100);
        highest = std::max(highest, residentKilobytes());
    }
    EXPECT_LT(highest - before, 32u * 1024) << before << " KB, then up to " << highest << " KB";
    // Without its first letter the word matches "Computing..." as well as "still computing...".
    EXPECT_TRUE(text(window, "labelMD5").contains("omputing")) << text(window, "labelMD5").toStdString();

    // The histogram counts on a task of its own, which the close must end as well.
    window->findChild<QAction*>(QStringLiteral("actionHistogram"))->trigger();

    // Closing the last window ends the event loop, and the tasks with it: none is left on the pool.
    QTimer::singleShot(0, window, [&] { window->close(); });
    // The timer fires once this loop runs, so the close happens inside it; a close before exec
    // would leave the loop without the event that ends it.
    QApplication::exec();
    // Checked without waiting, so the tasks must have ended by the time exec returns.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    EXPECT_TRUE(Application::windows().empty());
}

TEST(MainWindow, SmallFileOpenedThirdGetsItsDigestsAndEntropyWhileTwoHugeFilesHash)
{
    QTemporaryDir dir(QStringLiteral("/tmp/plenwood_fair.XXXXXX"));
    const QString hugeA = dir.filePath(QStringLiteral("hugeA"));
    const QString hugeB = dir.filePath(QStringLiteral("hugeB"));
    const QString small = dir.filePath(QStringLiteral("small"));
    makeSparse(hugeA, 8ull << 30);
    makeSparse(hugeB, 8ull << 30);
    writeFile(small, QByteArray("ABCABCABCABCABC")); // 15 bytes, three values equally often

    Application app;
    // Two pool threads for the eight tasks of the huge files, all queued before the small file's four.
    PoolLimit limit(2);
    Application::first()->openFiles({hugeA, hugeB, small});
    std::map<QString, MainWindow*> windows;
    // Keyed by file name, so the test does not depend on the order in which the windows are
    // listed.
    for (MainWindow* window : Application::windows())
        windows[QFileInfo(window->currentFile()).fileName()] = window;
    ASSERT_EQ(windows.size(), 3u);
    MainWindow* smallWindow = windows["small"];

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return digestsShown(smallWindow) && text(smallWindow, "entropyLabel") != "<entropy>"; },
        kTaskWait));
    for (const char* huge : {"hugeA", "hugeB"}) {
        SCOPED_TRACE(huge);
        // Both huge files must still be at work; otherwise the small file might simply have had
        // its turn after them.
        for (const char* label : kDigestLabels)
            EXPECT_TRUE(text(windows[huge], label).contains("omputing"))
                << text(windows[huge], label).toStdString();
        EXPECT_EQ(text(windows[huge], "entropyLabel"), "<entropy>");
    }
    for (int type = 0; type < 3; type++)
        EXPECT_EQ(shownDigest(smallWindow, type), referenceDigest(type, small)) << type;
    EXPECT_EQ(text(smallWindow, "entropyLabel"), "1.58");

    // Closing a huge file's window ends its tasks: nothing of theirs stays in the pool.
    for (const char* huge : {"hugeA", "hugeB"})
        delete windows[huge];
    // Comes back soon only if deleting the windows has ended their tasks. The small window must
    // keep its digests through that.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(digestsShown(smallWindow));
}

TEST(MainWindow, ClickOnADigestCopiesIt)
{
    Application app;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("abc"));
    writeFile(path, "abc");
    MainWindow* window = Application::first();
    ASSERT_TRUE(window->openFile(path));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return digestsShown(window); }, kTaskWait));
    for (int type = 0; type < 3; type++) {
        // Emptied each time, so that a digest left from the round before cannot pass for this one.
        QGuiApplication::clipboard()->clear();
        QLabel* label = window->findChild<QLabel*>(QString::fromLatin1(kDigestLabels[type]));
        EXPECT_EQ(label->toolTip(), "Click to copy to clipboard");
        // Close to the left edge at half height, where the text begins, so the click meets the
        // link even if the label is wider than its text.
        QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(4, label->height() / 2));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), referenceDigest(type, path)) << type;
    }
}

TEST(MainWindow, MenusToolBarAndToolWindows)
{
    Application app;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bytes"));
    writeFile(path, randomBytes(100000, 5));
    MainWindow* window = Application::first();
    EXPECT_EQ(window->windowTitle(), "Plenwood");

    auto actionTexts = [](const QList<QAction*>& actions) {
        QStringList texts;
        for (QAction* action : actions)
            texts << action->text();
        return texts;
    };
    auto menu = [&](const char* name) { return window->findChild<QMenu*>(QString::fromLatin1(name)); };
    auto action = [&](const char* name) { return window->findChild<QAction*>(QString::fromLatin1(name)); };
    EXPECT_EQ(actionTexts(menu("menuFile")->actions()), (QStringList{"Open...", "Close"}));
    EXPECT_EQ(actionTexts(menu("menuView")->actions()),
              (QStringList{"Image View", "Histogram", "Dot Plot View", "Digram View"}));
    EXPECT_TRUE(menu("menuWindow")->actions().isEmpty());
    EXPECT_EQ(actionTexts(menu("menuHelp")->actions()), (QStringList{"About...", "Check for Updates..."}));
    // The tool bar has actions apart from those of the menu, as "Dot Plot" against "Dot Plot View"
    // shows. Their enabled and checked states therefore have to be kept in step.
    EXPECT_EQ(actionTexts(window->findChild<QToolBar*>(QStringLiteral("mainToolBar"))->actions()),
              (QStringList{"Image View", "Histogram", "Dot Plot", "Digram View"}));
    EXPECT_EQ(action("actionOpen")->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    // On macOS Qt moves an action with this role into the application menu.
    EXPECT_EQ(action("actionAbout")->menuRole(), QAction::AboutRole);
    EXPECT_FALSE(action("actionDigramView")->isEnabled());

    ASSERT_TRUE(window->openFile(path));
    window->show();
    for (const char* name :
         {"actionImageView", "actionHistogram", "actionDotPlot", "actionDigramView", "actionImageView_Menu",
          "actionHistogram_Menu", "actionDotPlot_Menu", "actionDigram_Menu"})
        EXPECT_TRUE(action(name)->isEnabled()) << name;

    // The menu action shows the window and checks the tool-bar action; closing the window unchecks both.
    action("actionDigram_Menu")->trigger();
    DigramWindow* digram = window->findChild<DigramWindow*>();
    ASSERT_NE(digram, nullptr);
    EXPECT_TRUE(digram->isVisible());
    EXPECT_TRUE(action("actionDigramView")->isChecked());
    digram->close();
    EXPECT_FALSE(action("actionDigramView")->isChecked());
    EXPECT_FALSE(action("actionDigram_Menu")->isChecked());
    action("actionDigramView")->trigger();
    // Closing has only hidden the window: the action shows the same one again, and the pointer
    // taken above stays valid.
    EXPECT_EQ(window->findChildren<DigramWindow*>().size(), 1);
    EXPECT_TRUE(digram->isVisible());

    // A position from a view moves the hex caret, clamped to the data, and the windows' start.
    window->slotFilePositionChange(1000);
    TarnHexEditor* hex = window->findChild<TarnHexEditor*>(QStringLiteral("hexView"));
    EXPECT_EQ(hex->selectionManager()->caretPosition(), 1000u);
    EXPECT_EQ(digram->visualizationViews().at(0)->currentStartPosition(), 1000u);
    window->slotFilePositionChange(5000000);
    // The file has 100000 bytes, so a position far behind the end stops at the last one, 99999.
    EXPECT_EQ(hex->selectionManager()->caretPosition(), 99999u);
    // A click in the hex view's first line moves its caret, and the windows' start along with it.
    hex->ensureVisible(0, 0);
    QTest::mouseClick(hex, Qt::LeftButton, {}, QPoint(hex->width() / 2, 4));
    const BYTEARRAYPOS clicked = hex->selectionManager()->caretPosition();
    // A line holds 16 bytes, so any byte of the first line is accepted. Which one the click meets
    // depends on the width of the view.
    EXPECT_LT(clicked, 16u);
    EXPECT_EQ(digram->visualizationViews().at(0)->currentStartPosition(), clicked);

    // "About..." twice shows one box.
    action("actionAbout")->trigger();
    action("actionAbout")->trigger();
    int boxes = 0;
    // A hidden panel adds nothing, so this counts the boxes a user would see.
    for (QWidget* widget : QApplication::topLevelWidgets())
        boxes += widget->objectName() == "AboutPanel" && widget->isVisible();
    EXPECT_EQ(boxes, 1);

    // "Close" (Ctrl+W) closes the window with its tool windows; closing them unchecks actions whose slots
    // run during the teardown. The last window closed ends the program.
    EXPECT_EQ(action("actionClose")->shortcut(), QKeySequence(QStringLiteral("Ctrl+W")));
    // A QPointer turns null when its object is destroyed, so these two show whether the windows
    // are really gone or merely hidden.
    QPointer<MainWindow> windowGuard(window);
    QPointer<DigramWindow> guard(digram);
    QTimer::singleShot(0, window, [&] { action("actionClose")->trigger(); });
    EXPECT_EQ(QApplication::exec(), 0);
    // A deleteLater that is still pending when the loop ends would stay undone, so the deferred
    // deletions are carried out by hand for all objects before the guards are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(windowGuard.isNull());
    EXPECT_TRUE(guard.isNull());
}
