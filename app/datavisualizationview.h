// Base of the analysis views: a picture computed from the bytes that follow a start position, with tool
// tips and mouse navigation that announces file positions.
#ifndef PLENWOOD_DATAVISUALIZATIONVIEW_H
#define PLENWOOD_DATAVISUALIZATIONVIEW_H

#include "c/bytearray.h"
#include "c/byteview.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <stdint.h>

// Holds a byte view of its own over the file, the block size and start position, and the picture. Pressing
// or dragging over the picture, or turning the wheel, emits signalFilePositionChange; the view itself moves
// only when the position comes back through setStartPosition.
class DataVisualizationView : public QWidget {
    Q_OBJECT

public:
    DataVisualizationView(QWidget* parent, bool mouseTracking);
    ~DataVisualizationView() override;

    // Sends this view's positions to the receiver's slotFilePositionChange(BYTEARRAYPOS).
    virtual void connectReceiver(QObject* receiver);
    // Replaces the view's byte view by one over the array (none for NULL) and starts at 0.
    virtual void setByteArray(ByteArray* byteArray);
    // Shows the bytes from the position on; a position at or past the end is refused (trace only).
    virtual void setStartPosition(BYTEARRAYPOS position);
    // Bytes per block or line; 0 and the current size change nothing.
    virtual void setBlockSize(uint64_t size);

    // The next four take points in picture coordinates (see imagePointAt).
    virtual bool canNavigateAt(const QPoint& point) const;
    // Column 0 and row 0 of the picture do not count.
    virtual bool isInsideImage(const QPoint& point) const;
    virtual void computeImage() = 0;
    virtual QString toolTipText(const QPoint& point) const;
    virtual BYTEARRAYPOS filePositionAt(const QPoint& point) const;

    // Moves the start by count blocks (negative: back); refused like setStartPosition.
    void scrollByBlocks(int64_t count);

    // As wide as the widget may be and as tall as it may grow: a view aligned in a layout cell then fills
    // the cell's height, up to the rows its data has (see fitHeightToRows).
    QSize sizeHint() const override;

    BYTEARRAYPOS currentStartPosition() const { return startPosition; }
    uint64_t currentBlockSize() const { return blockSize; }
    const QImage& picture() const { return image; }
    ByteView* currentByteView() const { return byteView; }

signals:
    void signalFilePositionChange(BYTEARRAYPOS position);
    void signalSuppressFilePosUpdate();
    void signalUpdateFilePos();

protected:
    // The picture's pixel under a widget point: the same point, or through the square (see squareMark).
    virtual QPoint imagePointAt(const QPoint& widgetPoint) const;

    // The bytes from the start position to the end; false without a byte view or when its length cannot
    // be had (traced).
    bool queryAvailableBytes(uint64_t* available) const;
    // The count bytes from the start position in one read, so that queries inside them are then served
    // from the view's cache; failure is traced and returned.
    RC accessFromStart(uint64_t count, const uint8_t** bytes) const;

    // Row-based views: when the data has no more rows than the widget is high, the widget shrinks to
    // them; otherwise it may grow again.
    void fitHeightToRows(uint64_t availableRows);
    // Row-based views with one block a row: the whole blocks from the start position, and how many of them
    // the widget is high enough to show; false as for queryAvailableBytes.
    bool queryBlockRows(uint64_t* availableRows, uint64_t* rows) const;
    // Row-based views with one block a row: the block's first byte, and a tool tip naming the block's
    // bytes under the title.
    BYTEARRAYPOS blockPositionAt(const QPoint& point) const;
    QString blockToolTip(const char* title, const QPoint& point) const;

    // For views that draw their square picture scaled into the largest square the widget holds: the side
    // of that square, the picture's pixel under a widget point (outside the square: (-1, -1); where one
    // widget pixel covers several, a marked one), and the scaled picture, in which a pixel shows the mark
    // index when any pixel it covers holds it, so that shrinking loses no single mark.
    int squareSide() const;
    QPoint squarePointAt(const QPoint& widgetPoint, uchar markIndex) const;
    QImage scaledSquare(uchar markIndex) const;
    // scaledSquare for squareMark at the current side, kept until the picture or the side changes.
    const QImage& squarePicture();

    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    ByteView* byteView = nullptr;
    uint64_t blockSize = 100;
    BYTEARRAYPOS startPosition = 0;
    QImage image;
    bool pressed = false;
    // Square views set their mark index here: the picture is then drawn and pointed at through the largest
    // square (see scaledSquare); otherwise (-1) drawn as it is at the top left corner.
    int squareMark = -1;

private:
    // What squarePicture last made, and from which picture (cacheKey) at which side.
    QImage squarePictureCache;
    qint64 squareSourceKey = 0;
    int squarePictureSide = -1;
};

#endif
