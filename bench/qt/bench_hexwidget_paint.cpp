// Painting the hex editor widget: 1,000 page-downs through a 1 GiB file in a 1920x1080 view at 64 bytes per
// line (offscreen), each screen painted into an image; against QPainter::drawText of the same screen's text,
// one call per line with the same font, in the same run. Prints the mean and worst paint of both, their
// ratio, and the process's resident memory before and after the page-downs.
#include "bench/bytes_bench.h"
#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/gio.h"
#include "src/HexEditor/tarnhexeditor.h"
#include "src/Preferences/corvinelpreferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

const int kWidth = 1920;
const int kHeight = 1080;
const int kBytesPerLine = 64;
const int kPageDowns = 1000;
const int kWarmUp = 20;
const uint64_t kFileSize = 1ull << 30;

// Writes the bytes the page-downs reach (random) and makes the rest of the gigabyte a hole.
bool makeFile(const QString& path, uint64_t written)
{
    const int fd = open(path.toUtf8().constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::mt19937 random(2024);
    std::vector<uint8_t> bytes(written);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ftruncate(fd, static_cast<off_t>(kFileSize)) == 0;
    close(fd);
    return ok;
}

long residentKiB()
{
    long pages = 0;
    long resident = 0;
    FILE* file = fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return -1;
    if (fscanf(file, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(file);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The reference's text of one line: offset, hex cells and printable text, as the view shows it.
QString lineText(const uint8_t* bytes, uint64_t start)
{
    static const char digits[] = "0123456789ABCDEF";
    QString text = QStringLiteral("0x") +
                   QString::number(start, 16).toUpper().rightJustified(8, QLatin1Char('0')) +
                   QLatin1Char(' ');
    text.reserve(text.size() + 4 * kBytesPerLine + 1);
    for (int i = 0; i < kBytesPerLine; ++i) {
        text += QLatin1Char(digits[bytes[i] >> 4]);
        text += QLatin1Char(digits[bytes[i] & 15]);
        text += QLatin1Char(' ');
    }
    text += QLatin1Char(' ');
    for (int i = 0; i < kBytesPerLine; ++i)
        text +=
            bytes[i] >= 0x20 && bytes[i] < 0x7F ? QLatin1Char(static_cast<char>(bytes[i])) : QLatin1Char('.');
    return text;
}

struct Figures {
    double total = 0;
    double worst = 0;
    void add(double ms)
    {
        total += ms;
        worst = std::max(worst, ms);
    }
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    // The benchmark's preferences stay in its own folder.
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Plenwood"));
    CorvinelPreferences::instance(false)->setBytesPerLine(kBytesPerLine);

    const QString path = folder.filePath(QStringLiteral("gigabyte.bin"));
    const uint64_t reached = 8ull << 20; // more than 1,000 pages of 64-byte lines
    if (!makeFile(path, reached)) {
        fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    std::vector<uint8_t> bytes(reached);
    {
        FILE* file = fopen(path.toUtf8().constData(), "rb");
        if (file == nullptr || fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
            return 1;
        fclose(file);
    }

    TarnHexEditor view;
    QFont font(QStringLiteral("Courier"), 10);
    font.setStyleHint(QFont::TypeWriter);
    view.applyFont(font);
    view.resize(kWidth, kHeight);
    view.show();
    QCoreApplication::processEvents();
    ByteArray* array = bytes_bench::openArray(path.toStdString());
    view.setByteArray(array);
    HexEditorCoreQT& core = *view.hexEditorCore();

    QImage screen(kWidth, kHeight, QImage::Format_RGB32);
    QImage reference(kWidth, kHeight, QImage::Format_RGB32);
    const int lines = static_cast<int>(kHeight / core.lineHeight()) + 2;
    const int ascent = QFontMetrics(font).ascent();

    Figures widget;
    Figures plain;
    long before = 0;
    QElapsedTimer clock;
    for (int step = -kWarmUp; step < kPageDowns; ++step) {
        if (step == 0)
            before = residentKiB();
        core.scrollPages(1);

        clock.start();
        view.render(&screen);
        const double widgetMs = clock.nsecsElapsed() / 1e6;

        // The same lines as plain text, one drawText per line.
        const uint64_t top = static_cast<uint64_t>(core.scrollOffset() / core.lineHeight());
        clock.start();
        {
            QPainter painter(&reference);
            painter.fillRect(reference.rect(), Qt::white);
            painter.setFont(font);
            painter.setPen(Qt::black);
            for (int r = 0; r < lines; ++r) {
                const uint64_t start = (top + r) * kBytesPerLine;
                if (start + kBytesPerLine > bytes.size())
                    break;
                painter.drawText(4, static_cast<int>(r * core.lineHeight()) + ascent,
                                 lineText(bytes.data() + start, start));
            }
        }
        const double plainMs = clock.nsecsElapsed() / 1e6;
        if (step >= 0) {
            widget.add(widgetMs);
            plain.add(plainMs);
        }
    }
    const long after = residentKiB();

    printf("hex widget paint, %dx%d, %d bytes per line, %d page-downs through a 1 GiB file (%d lines a "
           "screen)\n",
           kWidth, kHeight, kBytesPerLine, kPageDowns, lines);
    printf("  widget:         mean %.3f ms, worst %.3f ms\n", widget.total / kPageDowns, widget.worst);
    printf("  plain drawText: mean %.3f ms, worst %.3f ms\n", plain.total / kPageDowns, plain.worst);
    printf("  ratio of means: %.2f\n", widget.total / plain.total);
    printf("  resident memory: %ld KiB before, %ld KiB after (%+ld KiB)\n", before, after, after - before);
    printf("  last offset: %llu of %llu pixels\n", static_cast<unsigned long long>(core.scrollOffset()),
           static_cast<unsigned long long>(core.contentHeight()));

    view.setByteArray(nullptr);
    ByteArrayDestroy(array);
    return 0;
}
