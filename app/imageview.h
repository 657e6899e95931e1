// The file's bytes as a picture: from the start position, each line is blockSize bytes read as pixels of a
// chosen format, optionally with red and blue swapped, inverted or mirrored.
#ifndef PLENWOOD_IMAGEVIEW_H
#define PLENWOOD_IMAGEVIEW_H

#include "datavisualizationview.h"

class ImageView : public DataVisualizationView {
    Q_OBJECT

public:
    explicit ImageView(QWidget* parent);

    void computeImage() override;
    QString toolTipText(const QPoint& point) const override;
    BYTEARRAYPOS filePositionAt(const QPoint& point) const override;

    // The choices of the context menu; each recomputes the picture.
    void setImageFormat(QImage::Format format);
    void setRgbSwapped(bool on);
    void setInverted(bool on);
    void setHorizontallyFlipped(bool on);
    void setVerticallyFlipped(bool on);

    QImage::Format imageFormat() const { return format; }
    bool isRgbSwapped() const { return rgbSwapped; }
    bool isInverted() const { return inverted; }
    bool isHorizontallyFlipped() const { return horizontallyFlipped; }
    bool isVerticallyFlipped() const { return verticallyFlipped; }
    // Bits per pixel of the current format (8 for any format not offered).
    int bitsPerPixel() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QImage::Format format = QImage::Format_RGB888;
    bool rgbSwapped = false;
    bool horizontallyFlipped = false;
    bool verticallyFlipped = false;
    bool inverted = false;
};

#endif
