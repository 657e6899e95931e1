// Analysis windows per caret move, and the histogram against a plain loop.
//
// 1. An 8 GiB file (a hole, with random bytes written where the views read): the image window at 2,048 bytes
//    per line and the dot-plot and digram windows follow 200 caret moves to random places (offscreen, the
//    views 800 pixels high). Prints the mean and worst time of each view's recomputation and repaint (image,
//    entropy strip, byte-presence strip, dot plot, digram) and of the whole image window.
// 2. A 4 GiB file of random bytes: the histogram panel's count (pool task, 10 MiB pieces) against a plain C
//    loop that read()s the same file in 10 MiB pieces and counts each byte, alternated three times each in
//    the same run, the file in the page cache. Prints both medians and their ratio.
// The files are made in /tmp and removed again.
#include "bench/bytes_bench.h"
#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"
#include "digramwindow.h"
#include "dotplotwindow.h"
#include "imagewindow.h"
#include "src/HistogramPanel/HistogramPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

const uint64_t kBigFile = 8ull << 30;
const uint64_t kHistogramFile = 4ull << 30;
const int kMoves = 200;
const int kLineWidth = 2048;
const int kViewHeight = 800;

void fillRandom(std::vector<uint8_t>& bytes, std::mt19937_64& random)
{
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t word = random();
        memcpy(&bytes[i], &word, 8);
    }
}

struct Timing {
    const char* name;
    std::vector<double> ms;
    void print() const
    {
        double sum = 0, worst = 0;
        for (double m : ms) {
            sum += m;
            worst = std::max(worst, m);
        }
        printf("  %-22s mean %7.2f ms  worst %7.2f ms\n", name, sum / ms.size(), worst);
    }
};

// Times one call in milliseconds.
template <typename F> double timed(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return bytes_bench::secondsSince(start) * 1000.0;
}

void caretMoves()
{
    const bytes_bench::ScratchFile file("vis_8g");
    const std::string& path = file.path();
    std::mt19937_64 random(42);
    std::vector<uint64_t> positions;
    const uint64_t region = static_cast<uint64_t>(kLineWidth) * (kViewHeight + 16);
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBigFile)) != 0)
            abort();
        std::vector<uint8_t> bytes(region);
        for (int i = 0; i < kMoves; i++) {
            const uint64_t at = (random() % (kBigFile - 2 * region)) & ~uint64_t(4095);
            positions.push_back(at);
            fillRandom(bytes, random);
            // Some structure besides noise: a run of one value and a repeating record.
            memset(bytes.data() + region / 3, 0, 50000);
            for (size_t j = region / 2; j < region / 2 + 100000; j++)
                bytes[j] = static_cast<uint8_t>("RECORD\x01\x02"[j % 8]);
            if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
                static_cast<ssize_t>(region))
                abort();
        }
        close(fd);
    }

    ByteArray* array = bytes_bench::openArray(path);
    const QString name = QString::fromStdString(path);
    ImageWindow image(&name, nullptr);
    image.findChild<QLineEdit*>(QStringLiteral("widthEdit"))->setText(QString::number(kLineWidth));
    image.slotWidthEditFinished();
    image.resize(1400, kViewHeight + 60);
    DotPlotWindow dotPlot(&name, nullptr);
    DigramWindow digram(&name, nullptr);
    image.setByteArray(array);
    dotPlot.setByteArray(array);
    digram.setByteArray(array);
    image.show();
    dotPlot.show();
    digram.show();
    QCoreApplication::processEvents();

    const QList<DataVisualizationView*>& views = image.visualizationViews();
    printf(
        "8 GiB file, %d caret moves; image view %dx%d (RGB 24, %d bytes per line), strips %d and %d wide\n",
        kMoves, views[0]->width(), views[0]->height(), kLineWidth, views[1]->width(), views[2]->width());
    Timing timings[] = {{"image view", {}}, {"entropy strip", {}}, {"byte-presence strip", {}},
                        {"dot plot", {}},   {"digram", {}},        {"image window (all 3)", {}}};
    for (int i = 0; i < kMoves; i++) {
        const uint64_t at = positions[static_cast<size_t>(i)] + 4096;
        for (int v = 0; v < 3; v++)
            timings[v].ms.push_back(timed([&] { views[v]->setStartPosition(at + v); }));
        timings[3].ms.push_back(timed([&] { dotPlot.setStartPosition(at); }));
        timings[4].ms.push_back(timed([&] { digram.setStartPosition(at); }));
        timings[5].ms.push_back(timed([&] { image.setStartPosition(at + 100); }));
        QCoreApplication::processEvents();
    }
    for (const Timing& t : timings)
        t.print();
    image.setByteArray(nullptr);
    dotPlot.setByteArray(nullptr);
    digram.setByteArray(nullptr);
    ByteArrayDestroy(array);
}

double plainLoop(const std::string& path, uint64_t counts[256])
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(HistogramPanel::pieceSize);
    memset(counts, 0, 256 * sizeof(uint64_t));
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; i++)
            counts[buffer[static_cast<size_t>(i)]]++;
    }
    close(fd);
    return bytes_bench::secondsSince(start);
}

void histogram()
{
    const bytes_bench::ScratchFile file("vis_4g");
    const std::string& path = file.path();
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::mt19937_64 random(7);
        std::vector<uint8_t> bytes(64 << 20);
        for (uint64_t written = 0; written < kHistogramFile; written += bytes.size()) {
            fillRandom(bytes, random);
            // Skewed like real data: a quarter of each block is text.
            for (size_t j = 0; j < bytes.size() / 4; j++)
                bytes[j] = static_cast<uint8_t>('a' + bytes[j] % 26);
            if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                abort();
        }
        close(fd);
    }
    ByteArray* array = bytes_bench::openArray(path);
    uint64_t reference[256];
    plainLoop(path, reference); // into the page cache
    std::vector<double> loopTimes, panelTimes;
    bool same = true;
    for (int round = 0; round < 3; round++) {
        loopTimes.push_back(plainLoop(path, reference));
        HistogramPanel panel(QString::fromStdString(path), nullptr);
        const auto start = std::chrono::steady_clock::now();
        panel.setByteArray(array);
        panel.waitForCount();
        panelTimes.push_back(bytes_bench::secondsSince(start));
        same = same && std::equal(reference, reference + 256, panel.byteCounts());
    }
    const double loopMedian = bytes_bench::median(loopTimes), panelMedian = bytes_bench::median(panelTimes);
    const double gib = static_cast<double>(kHistogramFile) / (1 << 30);
    printf("4 GiB histogram (median of 3): panel %.3f s (%.2f GiB/s), plain C loop %.3f s (%.2f GiB/s), "
           "ratio %.2fx; counts %s\n",
           panelMedian, gib / panelMedian, loopMedian, gib / loopMedian, panelMedian / loopMedian,
           same ? "equal" : "DIFFER");
    ByteArrayDestroy(array);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    caretMoves();
    histogram();
    return 0;
}
