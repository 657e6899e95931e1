/*
 * Shows the bytes from the start position as pixels, one block per line. computeImage gets the
 * line count from queryBlockRows, wraps the bytes in a QImage of the chosen format, applies the
 * enabled changes and sizes the widget to match. The setters and the context menu change only the
 * format or a flag and then call computeImage, which builds the picture afresh from the bytes, so
 * the changes never pile up on an earlier result.
 */
#include "imageview.h"

#include "c/error.h"

#include <QContextMenuEvent>
#include <QMenu>

ENGINE_SOURCE("app/imageview");

namespace {
struct ImageViewFormat {
    const char* text;
    QImage::Format format;
    int bitsPerPixel;
};

// In menu order.
const ImageViewFormat kFormats[] = {
    {"Monochrome", QImage::Format_Mono, 1},   {"Grayscale 8 bpp", QImage::Format_Grayscale8, 8},
    {"RGB 16 bpp", QImage::Format_RGB16, 16}, {"RGB 24 bpp", QImage::Format_RGB888, 24},
    {"RGB 32 bpp", QImage::Format_RGB32, 32},
};
} // namespace

ImageView::ImageView(QWidget* parent) : DataVisualizationView(parent, true)
{
    setMinimumHeight(300);
}

int ImageView::bitsPerPixel() const
{
    for (const ImageViewFormat& entry : kFormats)
        if (entry.format == format)
            return entry.bitsPerPixel;
    return 8;
}

BYTEARRAYPOS ImageView::filePositionAt(const QPoint& point) const
{
    // The 8 pixels of a monochrome byte all name that byte.
    const uint64_t x = static_cast<uint64_t>(bitsPerPixel()) * static_cast<uint64_t>(qMax(point.x(), 0)) / 8;
    // At 24 bits per pixel and 300 bytes per line, point (10, 2) gives 30 + 600 = 630 past the
    // start position; negative coordinates count as 0.
    return x + static_cast<uint64_t>(qMax(point.y(), 0)) * blockSize + startPosition;
}

QString ImageView::toolTipText(const QPoint& point) const
{
    const unsigned long long position = filePositionAt(point);
    // Column and line are counted from 1 here, the file position from 0.
    return QString::asprintf("%d/%d | %lld / 0x%llX", point.x() + 1, point.y() + 1, position, position);
}

void ImageView::computeImage()
{
    uint64_t availableLines = 0;
    uint64_t lines = 0;
    if (!queryBlockRows(&availableLines, &lines))
        return;
    // Bytes that do not fill a pixel are left over: 100 bytes at 24 bpp make 33 pixels and one
    // unused byte.
    const uint64_t widthInPixels = blockSize * 8 / static_cast<uint64_t>(bitsPerPixel());
    // QImage takes its sizes as int. A block shorter than one pixel, such as 3 bytes at 32 bpp,
    // gives a width of 0 and clears the picture.
    if (lines == 0 || widthInPixels == 0 || widthInPixels > INT32_MAX || blockSize > INT32_MAX) {
        image = QImage();
        return;
    }
    const uint8_t* bytes = nullptr;
    if (accessFromStart(lines * blockSize, &bytes) != RC_SUCCESS)
        return;

    // Over the view's bytes without a copy; read-only, so that the steps below copy before they change
    // anything instead of writing into the byte view's cache or a storage's memory.
    QImage picture(bytes, static_cast<int>(widthInPixels), static_cast<int>(lines),
                   static_cast<int>(blockSize), format);
    if (format == QImage::Format_Mono)
        picture.setColorTable({qRgb(0, 0, 0), qRgb(0, 255, 0)});
    if (inverted)
        picture.invertPixels(QImage::InvertRgb);
    // Only the formats with separate red and blue parts are swapped; for the others the flag has
    // no effect.
    if (rgbSwapped &&
        (format == QImage::Format_RGB32 || format == QImage::Format_RGB16 || format == QImage::Format_RGB888))
        picture = picture.rgbSwapped();
    if (horizontallyFlipped || verticallyFlipped)
        picture = picture.mirrored(horizontallyFlipped, verticallyFlipped);
    image = picture;

    setFixedWidth(static_cast<int>(widthInPixels));
    fitHeightToRows(availableLines);
    repaint();
}

void ImageView::setImageFormat(QImage::Format newFormat)
{
    // Stored first, because computeImage reads the pixel size from it.
    format = newFormat;
    computeImage();
}

void ImageView::setRgbSwapped(bool on)
{
    rgbSwapped = on;
    computeImage();
}

void ImageView::setInverted(bool on)
{
    inverted = on;
    computeImage();
}

void ImageView::setHorizontallyFlipped(bool on)
{
    horizontallyFlipped = on;
    computeImage();
}

void ImageView::setVerticallyFlipped(bool on)
{
    verticallyFlipped = on;
    computeImage();
}

void ImageView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QMenu* formats = menu.addMenu(QStringLiteral("Image format"));
    for (const ImageViewFormat& entry : kFormats) {
        QAction* action = formats->addAction(QString::fromLatin1(entry.text));
        // The data carries the format back from the menu; the option actions below are told apart
        // by their index instead.
        action->setData(static_cast<int>(entry.format));
        if (entry.format == format) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
    struct Option {
        const char* text;
        // A pointer to member lets one table serve both the check marks and the toggling below.
        bool ImageView::*flag;
    };
    const Option options[] = {
        {"RGB swapped", &ImageView::rgbSwapped},
        {"Inverted", &ImageView::inverted},
        {"Horizontally flipped", &ImageView::horizontallyFlipped},
        {"Vertically flipped", &ImageView::verticallyFlipped},
    };
    QList<QAction*> optionActions;
    for (const Option& option : options) {
        QAction* action = menu.addAction(QString::fromLatin1(option.text));
        if (this->*option.flag) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // Appended in the order of options, since the index found later selects the flag to
        // toggle.
        optionActions.append(action);
    }

    QAction* chosen = menu.exec(event->globalPos());
    // Dismissed without a choice: nothing changes and nothing is recomputed.
    if (chosen == nullptr)
        return;
    const int index = optionActions.indexOf(chosen);
    if (index >= 0)
        this->*options[index].flag = !(this->*options[index].flag);
    else
        format = static_cast<QImage::Format>(chosen->data().toInt());
    computeImage();
}
