// Draws the tool-bar icons and the application logo into the directory named on the command line.
// The pictures are pure geometry, so the output is the same on every machine.
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

const QColor kInk(0x4a, 0x55, 0x5e);
const QColor kPale(0xa9, 0xb3, 0xba);
const QColor kLeaf(0x2e, 0x8b, 0x57);
const QColor kLeafLight(0x7c, 0xc5, 0x76);

QImage blankImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A fixed pseudo-random byte per cell, so the pictures look irregular but never change.
int cellByte(int x, int y)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h & 0xFF);
}

QColor mix(const QColor& a, const QColor& b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

// A structure tree: a root with two children, the second with a child of its own.
QImage drawTree()
{
    QImage image = blankImage(32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Connectors first, so the nodes sit on top of them.
    p.fillRect(QRect(5, 8, 2, 15), kInk);
    p.fillRect(QRect(5, 13, 6, 2), kInk);
    p.fillRect(QRect(5, 21, 6, 2), kInk);
    p.fillRect(QRect(13, 23, 2, 6), kInk);
    p.fillRect(QRect(13, 27, 6, 2), kInk);

    auto node = [&p](const QRectF& box, const QColor& fill) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, 1.5, 1.5);
    };
    node(QRectF(1, 2, 10, 8), kLeaf);
    node(QRectF(10, 11, 7, 6), kLeafLight);
    node(QRectF(10, 19, 7, 6), kLeafLight);
    node(QRectF(18, 25, 7, 6), kLeafLight);
    // Text lines beside the nodes, as in a tree view.
    p.fillRect(QRect(14, 5, 16, 2), kPale);
    p.fillRect(QRect(19, 13, 12, 2), kPale);
    p.fillRect(QRect(19, 21, 9, 2), kPale);
    return image;
}

// Bars of different heights standing on a base line.
QImage drawHistogram()
{
    QImage image = blankImage(32);
    QPainter p(&image);
    const int heights[] = {9, 17, 24, 13, 20, 6};
    const QColor top(0x4a, 0x9a, 0xe0);
    const QColor bottom(0x1f, 0x5f, 0xa8);
    for (int i = 0; i < 6; ++i) {
        const QRect bar(3 + i * 5, 28 - heights[i], 4, heights[i]);
        QLinearGradient shade(bar.topLeft(), bar.bottomLeft());
        shade.setColorAt(0, top);
        shade.setColorAt(1, bottom);
        p.fillRect(bar, shade);
    }
    p.fillRect(QRect(1, 28, 30, 2), kInk);
    return image;
}

// A frame with dots along the main diagonal, two shorter repeats beside it and a few strays.
QImage drawDotPlot()
{
    QImage image = blankImage(32);
    QPainter p(&image);
    // A white plot area, so the dots read as a chart on any tool-bar colour.
    p.fillRect(QRect(1, 1, 30, 30), Qt::white);
    p.setPen(QPen(kPale, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(1, 1, 29, 29));

    // Square dots on whole pixels stay sharp at this size.
    const QColor dot(0x1f, 0x5f, 0xa8);
    const QColor repeat(0x4a, 0x9a, 0xe0);
    for (int i = 0; i < 6; ++i)
        p.fillRect(QRect(4 + i * 4, 4 + i * 4, 3, 3), dot);
    for (int i = 0; i < 3; ++i) {
        p.fillRect(QRect(4 + i * 4, 16 + i * 4, 3, 3), repeat);
        p.fillRect(QRect(16 + i * 4, 4 + i * 4, 3, 3), repeat);
    }
    for (const QPoint& stray : {QPoint(9, 26), QPoint(26, 8), QPoint(20, 27), QPoint(8, 12)})
        p.fillRect(QRect(stray, QSize(2, 2)), kPale);
    return image;
}

// A six by six heat map of byte pairs.
QImage drawDigram()
{
    QImage image = blankImage(32);
    QPainter p(&image);
    const QColor ramp[] = {QColor(0x44, 0x01, 0x54), QColor(0x3b, 0x52, 0x8b), QColor(0x21, 0x91, 0x8c),
                           QColor(0x5e, 0xc9, 0x62), QColor(0xfd, 0xe7, 0x25)};
    const int heat[6][6] = {{4, 2, 1, 0, 1, 0}, {2, 3, 1, 1, 0, 0}, {1, 1, 4, 2, 0, 1},
                            {0, 1, 2, 3, 1, 0}, {1, 0, 0, 1, 4, 2}, {0, 0, 1, 0, 2, 3}};
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 6; ++col)
            p.fillRect(QRect(1 + col * 5, 1 + row * 5, 5, 5), ramp[heat[row][col]]);
    // Thin light seams between the cells keep the grid readable at this size.
    for (int i = 1; i < 6; ++i) {
        p.fillRect(QRect(1 + i * 5, 1, 1, 30), QColor(255, 255, 255, 90));
        p.fillRect(QRect(1, 1 + i * 5, 30, 1), QColor(255, 255, 255, 90));
    }
    return image;
}

// The application icon: a leaf built from byte cells on a rounded square. The cells shrink towards
// the outline, so the blocky grid still draws a smooth leaf; the midrib is a gap between two rows.
QImage drawLogo()
{
    const int size = 512;
    QImage image = blankImage(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF tile(16, 16, size - 32, size - 32);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 104, 104);
    QLinearGradient ground(tile.topLeft(), tile.bottomRight());
    ground.setColorAt(0, QColor(0x1f, 0x4e, 0x45));
    ground.setColorAt(1, QColor(0x0d, 0x24, 0x22));
    p.fillPath(tilePath, ground);

    // The leaf lies along the x axis from its base to its tip, then is turned to point up and right.
    const double length = 400, width = 230;
    QPainterPath leaf;
    leaf.moveTo(0, 0);
    leaf.cubicTo(length * 0.18, -width * 0.72, length * 0.62, -width * 0.55, length, 0);
    leaf.cubicTo(length * 0.62, width * 0.55, length * 0.18, width * 0.72, 0, 0);
    QTransform place;
    place.translate(size * 0.5 + 18, size * 0.5 - 18);
    place.rotate(-45);
    place.translate(-length * 0.5, 0);

    const QColor light(0xd4, 0xf2, 0x9b), deep(0x2e, 0x8b, 0x57);
    // Stem and midrib are one tapering stroke from outside the leaf almost to its tip.
    QPainterPath rib;
    const double base = -length * 0.16, tip = length * 0.88, bend = 10;
    rib.moveTo(base, 7 + bend);
    rib.quadTo(base * 0.4, 6, 0, 5.5);
    rib.lineTo(tip, 1.2);
    rib.lineTo(tip, -1.2);
    rib.lineTo(0, -5.5);
    rib.quadTo(base * 0.4, -6, base, -7 + bend);
    rib.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawPath(place.map(rib));
    p.drawEllipse(place.map(QPointF(base, bend)), 7, 7);

    // Cells stand in rows along the axis, leaving a gap on each side of the midrib.
    const double pitch = 28, cell = pitch * 0.84, gap = 6;
    auto halfWidthAt = [&](double along) {
        // Half the leaf's width at a point of its axis, read off the outline.
        double lo = 0, hi = width;
        for (int i = 0; i < 20; ++i) {
            const double mid = (lo + hi) / 2;
            (leaf.contains(QPointF(along, -mid)) ? lo : hi) = mid;
        }
        return lo;
    };
    p.setPen(Qt::NoPen);
    const int rows = static_cast<int>(width / pitch) + 1;
    for (double along = pitch * 0.5; along < length; along += pitch) {
        const double half = halfWidthAt(along);
        for (int row = -rows; row < rows; ++row) {
            const double across = (row + 0.5) * pitch + (row < 0 ? -gap : gap);
            if (std::abs(across) > half)
                continue;
            // Cells right at the outline would be specks: leave them out, shrink the ones near it.
            const double depth = 1.0 - std::abs(across) / std::max(half, 1.0);
            if (depth < 0.06)
                continue;
            const double scale = std::min(1.0, 0.45 + depth * 1.8);
            const int byte = cellByte(static_cast<int>(along / pitch), row + 64);
            const double t =
                0.25 + (along / length) * 0.45 + (1.0 - depth) * 0.25 + (byte / 255.0 - 0.5) * 0.45;
            const double s = cell * scale;
            QPainterPath box;
            box.addRoundedRect(QRectF(along - s / 2, across - s / 2, s, s), s * 0.22, s * 0.22);
            p.setBrush(mix(deep, light, t));
            p.drawPath(place.map(box));
        }
    }
    return image;
}

bool save(const QImage& image, const QDir& dir, const char* name)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-images OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const bool ok = save(drawTree(), dir, "tree.png") && save(drawHistogram(), dir, "histogram.png") &&
                    save(drawDotPlot(), dir, "dotplot.png") && save(drawDigram(), dir, "digram.png") &&
                    save(drawLogo(), dir, "Plenwood_512x512.png");
    return ok ? 0 : 1;
}
