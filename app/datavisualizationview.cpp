/*
 * Turns a start position and a block size into a picture and mouse input back into file positions.
 * A new position, a new block size or a resize ends in the subclass's computeImage, which fills
 * the image that paintEvent draws. Mouse and wheel handlers leave startPosition alone: they emit a
 * position, and the view follows once setStartPosition is called with it. When squareMark is not
 * negative, painting and pointing both go through coveredRange, so the pixel found under the
 * pointer matches the one drawn there.
 */
#include "datavisualizationview.h"

#include "c/error.h"
#include "c/trace.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

ENGINE_SOURCE("app/datavisualizationview");

DataVisualizationView::DataVisualizationView(QWidget* parent, bool mouseTracking) : QWidget(parent)
{
    // Positions may also travel through queued connections.
    static const int positionType = qRegisterMetaType<BYTEARRAYPOS>("BYTEARRAYPOS");
    Q_UNUSED(positionType);
    if (mouseTracking)
        setAttribute(Qt::WA_MouseTracking);
}

DataVisualizationView::~DataVisualizationView()
{
    RC_RELEASE(ByteViewDestroy, byteView);
}

void DataVisualizationView::connectReceiver(QObject* receiver)
{
    // Connected by name, so the receiver may be any QObject that has the slot. A missing slot
    // shows up only as a warning at run time, not as a compile error.
    connect(this, SIGNAL(signalFilePositionChange(BYTEARRAYPOS)), receiver,
            SLOT(slotFilePositionChange(BYTEARRAYPOS)));
}

void DataVisualizationView::setByteArray(ByteArray* byteArray)
{
    RC_RELEASE(ByteViewDestroy, byteView);
    if (byteArray == nullptr)
        return;
    const RC rc = ByteViewCreate(&byteView, byteArray);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        byteView = nullptr;
        return;
    }
    // Also computes the first picture of the new array, unless the array is empty.
    setStartPosition(0);
}

void DataVisualizationView::setStartPosition(BYTEARRAYPOS position)
{
    BYTEARRAYLENGTH length = 0;
    const RC rc = ByteViewQueryLength(byteView, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    // An empty file has no position to show and nothing went wrong: the view keeps its empty state.
    if (length == 0)
        return;
    if (position >= length) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Position exceeds length");
        return;
    }
    // Stored before computeImage, which reads the member. There is no test for an unchanged
    // position, so setting the same one again recomputes the picture.
    startPosition = position;
    computeImage();
}

void DataVisualizationView::setBlockSize(uint64_t size)
{
    // Zero must never get in: queryBlockRows divides by the block size.
    if (size == 0 || size == blockSize)
        return;
    blockSize = size;
    computeImage();
}

bool DataVisualizationView::canNavigateAt(const QPoint& point) const
{
    return isInsideImage(point);
}

bool DataVisualizationView::isInsideImage(const QPoint& point) const
{
    // An image not yet computed has width and height 0, so no point is inside it. The (-1, -1)
    // that squarePointAt gives for a miss is turned down here too.
    return point.x() >= 1 && point.x() < image.width() && point.y() >= 1 && point.y() < image.height();
}

QString DataVisualizationView::toolTipText(const QPoint&) const
{
    return QString();
}

BYTEARRAYPOS DataVisualizationView::filePositionAt(const QPoint&) const
{
    return 0;
}

// The position count blocks from start (negative: back), worked out in 128 bits so that it cannot wrap;
// false, with the target held at 0 or UINT64_MAX, when the move would leave the positions.
static bool moveByBlocks(BYTEARRAYPOS start, int64_t count, uint64_t blockSize, BYTEARRAYPOS* target)
{
    // Adding 1 before negating keeps INT64_MIN from overflowing: it becomes INT64_MAX, and the
    // final + 1 in unsigned arithmetic gives 2^63.
    const unsigned __int128 magnitude =
        count < 0 ? static_cast<uint64_t>(-(count + 1)) + 1u : static_cast<uint64_t>(count);
    const unsigned __int128 distance = magnitude * blockSize;
    // Start 250, count -3 and blocks of 100 make a distance of 300: the target is held at 0 and
    // the result is false. With count -2 the target is 50 and the result true.
    if (count < 0) {
        *target = distance > start ? 0 : start - static_cast<uint64_t>(distance);
        return distance <= start;
    }
    // The distance is below 2^127, so adding a 64-bit start cannot overflow 128 bits.
    const unsigned __int128 end = start + distance;
    *target = end > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(end);
    return end <= UINT64_MAX;
}

void DataVisualizationView::scrollByBlocks(int64_t count)
{
    // A move before the first byte or beyond the last is refused, not wrapped.
    BYTEARRAYPOS target = 0;
    if (!moveByBlocks(startPosition, count, blockSize, &target)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Position exceeds length");
        return;
    }
    // The target may still lie past the data; setStartPosition checks it against the length.
    setStartPosition(target);
}

QPoint DataVisualizationView::imagePointAt(const QPoint& widgetPoint) const
{
    // Mouse and tool tip handlers convert through here before they call isInsideImage or
    // filePositionAt, which expect picture coordinates.
    return squareMark < 0 ? widgetPoint : squarePointAt(widgetPoint, static_cast<uchar>(squareMark));
}

bool DataVisualizationView::queryAvailableBytes(uint64_t* available) const
{
    if (byteView == nullptr)
        return false;
    BYTEARRAYLENGTH length = 0;
    const RC rc = ByteViewQueryLength(byteView, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return false;
    }
    *available = length > startPosition ? length - startPosition : 0;
    return true;
}

RC DataVisualizationView::accessFromStart(uint64_t count, const uint8_t** bytes) const
{
    const BYTEARRAYRANGE range = {startPosition, count};
    const RC rc = ByteViewAccess(byteView, &range, bytes);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return rc;
}

bool DataVisualizationView::queryBlockRows(uint64_t* availableRows, uint64_t* rows) const
{
    uint64_t available = 0;
    // Only whole blocks count: 1050 bytes with blocks of 100 give 10 rows, and the last 50 bytes
    // get none. A widget 8 pixels high then shows 8 of the 10.
    if (!queryAvailableBytes(&available))
        return false;
    *availableRows = available / blockSize;
    *rows = std::min<uint64_t>(*availableRows, static_cast<uint64_t>(height()));
    return true;
}

BYTEARRAYPOS DataVisualizationView::blockPositionAt(const QPoint& point) const
{
    return startPosition + static_cast<uint64_t>(point.y()) * blockSize;
}

QString DataVisualizationView::blockToolTip(const char* title, const QPoint& point) const
{
    const unsigned long long p = blockPositionAt(point);
    // The last byte is inclusive: start 1000, blocks of 100 and row 2 give 1200 - 1299.
    const unsigned long long q = p + blockSize - 1;
    return QString::asprintf("%s:\n%lld - %lld | 0x%llX - 0x%llX", title, p, q, p, q);
}

QSize DataVisualizationView::sizeHint() const
{
    return QSize(minimumWidth(), maximumHeight());
}

void DataVisualizationView::fitHeightToRows(uint64_t availableRows)
{
    // Comparing in 64 bits first makes the cast to int below harmless, as the value is then no
    // larger than height().
    if (availableRows <= static_cast<uint64_t>(height()))
        setMaximumHeight(static_cast<int>(availableRows));
    else
        setMaximumHeight(QWIDGETSIZE_MAX);
}

int DataVisualizationView::squareSide() const
{
    return qMin(width(), height());
}

// Source pixels [first, last) that destination pixel d of `side` covers out of n.
static void coveredRange(int d, int side, int n, int* first, int* last)
{
    *first = static_cast<int>(static_cast<int64_t>(d) * n / side);
    *last = qMax(*first + 1, static_cast<int>(static_cast<int64_t>(d + 1) * n / side));
}

QPoint DataVisualizationView::squarePointAt(const QPoint& widgetPoint, uchar markIndex) const
{
    const int side = squareSide();
    // Without an indexed picture there are no mark indices to search, so this counts as a miss as
    // well.
    if (side <= 0 || image.format() != QImage::Format_Indexed8 || widgetPoint.x() < 0 ||
        widgetPoint.y() < 0 || widgetPoint.x() >= side || widgetPoint.y() >= side)
        return QPoint(-1, -1);
    // The pixels scaledSquare draws into this one; the marked one among them when there is one, so that a
    // tool tip names the mark drawn under the pointer.
    int firstX = 0, lastX = 0, firstY = 0, lastY = 0;
    // Shrinking 256 pixels to a side of 100, widget pixel 10 covers source pixels 25 to 27.
    // Enlarging to 512, widget pixel 3 covers just pixel 1; the minimum of one pixel in
    // coveredRange keeps such ranges from being empty.
    coveredRange(widgetPoint.x(), side, image.width(), &firstX, &lastX);
    coveredRange(widgetPoint.y(), side, image.height(), &firstY, &lastY);
    for (int y = firstY; y < lastY; y++) {
        const uchar* pixels = image.constScanLine(y);
        for (int x = firstX; x < lastX; x++)
            if (pixels[x] == markIndex)
                return QPoint(x, y);
    }
    return QPoint(firstX, firstY);
}

QImage DataVisualizationView::scaledSquare(uchar markIndex) const
{
    const int side = squareSide();
    const int n = image.width();
    const int m = image.height();
    if (side <= 0 || n <= 0 || m <= 0 || image.format() != QImage::Format_Indexed8)
        return QImage();
    QImage scaled(side, side, QImage::Format_Indexed8);
    if (scaled.isNull())
        return QImage();
    scaled.setColorTable(image.colorTable());
    // Any index other than the mark will do for the rest, so the scaled picture has two indices at
    // most, whatever the source held.
    const uchar plain = markIndex == 0 ? 1 : 0;
    // One flag per source column. Each target row first merges its source rows into these flags
    // and then merges columns, which avoids scanning a whole rectangle of source pixels for every
    // target pixel.
    std::vector<uchar> marked(static_cast<size_t>(n));
    for (int dy = 0; dy < side; dy++) {
        int firstRow = 0, lastRow = 0;
        coveredRange(dy, side, m, &firstRow, &lastRow);
        // Flags left from the previous target row would smear its marks downwards.
        std::fill(marked.begin(), marked.end(), 0);
        for (int y = firstRow; y < lastRow; y++) {
            const uchar* source = image.constScanLine(y);
            for (int x = 0; x < n; x++)
                marked[static_cast<size_t>(x)] |= source[x] == markIndex;
        }
        uchar* target = scaled.scanLine(dy);
        for (int dx = 0; dx < side; dx++) {
            int first = 0, last = 0;
            coveredRange(dx, side, n, &first, &last);
            uchar any = 0;
            for (int x = first; x < last; x++)
                any |= marked[static_cast<size_t>(x)];
            target[dx] = any ? markIndex : plain;
        }
    }
    return scaled;
}

bool DataVisualizationView::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        QHelpEvent* help = static_cast<QHelpEvent*>(event);
        // A point outside the picture falls through to QWidget, which handles the event as usual.
        const QPoint point = imagePointAt(help->pos());
        if (isInsideImage(point)) {
            QToolTip::showText(help->globalPos(), toolTipText(point));
            return true;
        }
    }
    return QWidget::event(event);
}

void DataVisualizationView::paintEvent(QPaintEvent*)
{
    if (image.format() == QImage::Format_Invalid)
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, squareMark < 0 ? image : squarePicture());
}

const QImage& DataVisualizationView::squarePicture()
{
    // Scaling walks every pixel of the square: it is done again only when the picture or the square
    // changed, not on every paint.
    const int side = squareSide();
    // The cache key changes when the image is replaced or modified, so computeImage need not
    // announce a new picture here.
    if (image.cacheKey() == squareSourceKey && side == squarePictureSide)
        return squarePictureCache;
    squareSourceKey = image.cacheKey();
    squarePictureSide = side;
    // One pixel for one, in two colours (mark and plain): scaling would give back the picture itself.
    if (image.format() == QImage::Format_Indexed8 && image.width() == side && image.height() == side &&
        image.colorCount() <= 2)
        squarePictureCache = image;
    else
        squarePictureCache = scaledSquare(static_cast<uchar>(squareMark));
    return squarePictureCache;
}

void DataVisualizationView::mousePressEvent(QMouseEvent* event)
{
    // Must come before the move below: the window then already ignores positions sent back to it
    // when this press emits one.
    emit signalSuppressFilePosUpdate();
    pressed = true;
    // Handled as a move so that a click without dragging navigates too.
    mouseMoveEvent(event);
}

void DataVisualizationView::mouseReleaseEvent(QMouseEvent*)
{
    pressed = false;
    // Lets the window take positions from outside again; without it the window's views would stay
    // where they are.
    emit signalUpdateFilePos();
}

void DataVisualizationView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint point = imagePointAt(event->pos());
    if (pressed && canNavigateAt(point))
        emit signalFilePositionChange(filePositionAt(point));
    QWidget::mouseMoveEvent(event);
}

void DataVisualizationView::wheelEvent(QWheelEvent* event)
{
    // Taken as it comes: a common wheel's notch of 120 moves 120 blocks.
    const int64_t d = -static_cast<int64_t>(event->angleDelta().y());
    // Purely horizontal scrolling has no vertical delta and moves nothing.
    if (d == 0)
        return;
    // Past either end the position is held there; the receiver clamps it to the data.
    BYTEARRAYPOS target = 0;
    // The result is ignored on purpose, since the held target is still sent. From 5000 with blocks
    // of 100, a delta of 120 goes back 12000 bytes and is held at 0; a delta of -120 gives 17000.
    moveByBlocks(startPosition, d, blockSize, &target);
    emit signalFilePositionChange(target);
    event->accept();
}

void DataVisualizationView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Row-based pictures depend on the widget's height, so a new size needs a new picture.
    computeImage();
}
