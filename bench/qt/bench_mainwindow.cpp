// The main window's background work on a big file: from opening it to the last of the three digests and
// the entropy shown, against `md5sum f & sha1sum f & sha256sum f & wait` in the same run, both from a warm
// page cache; the worst lateness of a repeating 10 ms timer meanwhile (how long the event loop was
// blocked); and the peak memory of a window over 1 GiB and over 4 GiB, each in a process of its own.
//
//   bench_mainwindow            the whole comparison (makes and removes the files in /tmp)
//   bench_mainwindow --one F    one window over F; prints "seconds lateness_ms peak_kb md5 sha1 sha256"
#include "bench/bytes_bench.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <stdio.h>

using namespace bytes_bench;

static uint64_t peakKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').at(0).toULongLong();
    return 0;
}

// The digest in a label once it shows one, else empty.
static QString digestIn(const QLabel* label)
{
    const QString text = label->text();
    if (!text.startsWith(QStringLiteral("<a href=\"hash:///")) || text.contains(QStringLiteral("omputing")))
        return QString();
    return text.mid(17, text.indexOf(QLatin1Char('"'), 17) - 17);
}

static int runOne(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    silenceTrace();
    QApplication application(argc, argv);
    MainWindow window;
    QLabel* labels[] = {window.findChild<QLabel*>(QStringLiteral("labelMD5")),
                        window.findChild<QLabel*>(QStringLiteral("labelSHA1")),
                        window.findChild<QLabel*>(QStringLiteral("labelSHA256"))};
    QLabel* entropy = window.findChild<QLabel*>(QStringLiteral("entropyLabel"));

    // A 10 ms timer that notes how late each tick came.
    QElapsedTimer sinceTick;
    qint64 worstLateness = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { worstLateness = std::max(worstLateness, sinceTick.restart() - 10); });

    QElapsedTimer open;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        bool done = entropy->text() != QStringLiteral("<entropy>");
        for (QLabel* label : labels)
            done = done && !digestIn(label).isEmpty();
        if (done)
            application.quit();
    });

    open.start();
    if (!window.openFile(QString::fromLocal8Bit(argv[2])))
        return 1;
    window.show();
    sinceTick.start();
    ticker.start(10);
    check.start(1);
    application.exec();
    const double seconds = open.elapsed() / 1000.0;
    printf("%.3f %lld %llu %s %s %s\n", seconds, static_cast<long long>(worstLateness),
           static_cast<unsigned long long>(peakKilobytes()), qPrintable(digestIn(labels[0])),
           qPrintable(digestIn(labels[1])), qPrintable(digestIn(labels[2])));
    return 0;
}

struct Run {
    double seconds = 0;
    long long lateness = 0;
    unsigned long long peak = 0;
    std::string digests[3];
};

static Run runChild(const char* self, const std::string& path)
{
    QProcess child;
    child.start(QString::fromLocal8Bit(self), {QStringLiteral("--one"), QString::fromStdString(path)});
    Run run;
    char digests[3][80] = {};
    if (!child.waitForFinished(-1) ||
        sscanf(child.readAllStandardOutput().constData(), "%lf %lld %llu %79s %79s %79s", &run.seconds,
               &run.lateness, &run.peak, digests[0], digests[1], digests[2]) != 6) {
        fprintf(stderr, "the window's run failed\n");
        exit(1);
    }
    for (int i = 0; i < 3; i++)
        run.digests[i] = digests[i];
    return run;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--one")
        return runOne(argc, argv);

    const struct {
        const char* label;
        const char* name;
        uint64_t size;
        int rounds;
    } sizes[] = {{"1 GiB", "mainwindow_1GiB.bin", 1ull << 30, 3},
                 {"4 GiB", "mainwindow_4GiB.bin", 4ull << 30, 3}};
    printf("three digests and the entropy in a main window vs md5sum & sha1sum & sha256sum & wait,\n"
           "warm cache, median of the rounds; each window in a process of its own\n");
    for (const auto& size : sizes) {
        ScratchFile file(size.name);
        file.makeRandom(size.size, 41);
        const std::string& path = file.path();
        timeCommand("cat '" + path + "' >/dev/null");
        const std::string reference = "bash -c \"md5sum '" + path + "' >/dev/null & sha1sum '" + path +
                                      "' >/dev/null & sha256sum '" + path + "' >/dev/null & wait\"";
        std::vector<double> ours, theirs;
        long long lateness = 0;
        unsigned long long peak = 0;
        Run run;
        for (int round = 0; round < size.rounds; round++) {
            run = runChild(argv[0], path);
            ours.push_back(run.seconds);
            lateness = std::max(lateness, run.lateness);
            peak = std::max(peak, run.peak);
            theirs.push_back(timeCommand(reference));
        }
        const char* tools[] = {"md5sum", "sha1sum", "sha256sum"};
        for (int i = 0; i < 3; i++) {
            if (run.digests[i] != commandOutput(std::string(tools[i]) + " '" + path + "'")) {
                fprintf(stderr, "%s: digests differ\n", tools[i]);
                return 1;
            }
        }
        const double o = median(ours), r = median(theirs);
        printf("%-5s window %.3f s, tools %.3f s, ratio %.2fx; worst timer lateness %lld ms; window peak RSS "
               "%llu KB\n",
               size.label, o, r, o / r, lateness, peak);
    }
    return 0;
}
