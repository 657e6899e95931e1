/*
 * Keeps three views of one byte array on the same line width and start position. Width changes
 * from the field or the slider end in applyWidth, which passes the width to the views; scroll bar
 * actions become line or byte moves for them. updateScrollBar derives rowScale, lastStartLine and
 * maximumRow, and setStartPosition and the slider handling rely on these, so it has to run after a
 * change of array, line width or image height.
 */
#include "imagewindow.h"

#include "bytepresenceview.h"
#include "c/error.h"
#include "entropyview.h"
#include "ui_imagewindow.h"

#include <QAbstractSlider>
#include <QScrollBar>

ENGINE_SOURCE("app/imagewindow");

ImageWindow::ImageWindow(const QString* fileName, QWidget* parent)
    : DataVisualizationWindow(fileName, QStringLiteral("Image View"), nullptr, parent),
      ui(new Ui::ImageWindow), imageView(this), bytesPerLine(100)
{
    ui->setupUi(this);
    // Called after setupUi, so that a title from the form cannot replace this one.
    updateTitle();

    connect(ui->widthEdit, &QLineEdit::editingFinished, this, &ImageWindow::slotWidthEditFinished);
    connect(ui->widthScrollBar, &QScrollBar::valueChanged, this, &ImageWindow::slotWidthSliderValueChanged);
    connect(ui->verticalScrollBar, &QScrollBar::actionTriggered, this,
            &ImageWindow::slotScrollBarActionTriggered);

    // Read before the first insertion, which moves the form's own first item to a later index.
    const int stretch = ui->displayLayout->stretch(0);
    views.append(&imageView);
    ui->displayLayout->insertWidget(0, &imageView, stretch, Qt::AlignLeft | Qt::AlignTop);
    EntropyView* entropyView = new EntropyView(this);
    views.append(entropyView);
    ui->displayLayout->insertWidget(1, entropyView, stretch, Qt::AlignRight | Qt::AlignTop);
    BytePresenceView* presenceView = new BytePresenceView(this);
    views.append(presenceView);
    ui->displayLayout->insertWidget(2, presenceView, stretch, Qt::AlignRight | Qt::AlignTop);

    imageView.installEventFilter(this);

    const int width = ui->widthScrollBar->value();
    ui->widthEdit->setText(QString::asprintf("%d", width));
    applyWidth(static_cast<uint64_t>(width));
}

ImageWindow::~ImageWindow()
{
    RC_RELEASE(ByteArrayDestroy, byteArray);
    delete ui;
}

void ImageWindow::setByteArray(ByteArray* newArray)
{
    ByteArray* held = nullptr;
    if (newArray != nullptr) {
        // Retained before the old reference is released, so that setting the array already held
        // cannot destroy it in between; on failure the old array stays.
        const RC rc = ByteArrayRetain(&held, newArray);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            return;
        }
    }
    RC_RELEASE(ByteArrayDestroy, byteArray);
    byteArray = held;
    DataVisualizationWindow::setByteArray(byteArray);
    updateScrollBar();
}

uint64_t ImageWindow::lastStartPosition() const
{
    return lastStartLine * bytesPerLine;
}

void ImageWindow::setStartPosition(BYTEARRAYPOS position)
{
    position = std::min<uint64_t>(position, lastStartPosition());
    currentPosition = position;
    // The last screen is the slider's last step, which the rounded-down division would miss.
    const uint64_t step = position >= lastStartPosition() ? maximumRow : position / bytesPerLine / rowScale;
    ui->verticalScrollBar->setValue(static_cast<int>(step));
    DataVisualizationWindow::setStartPosition(position);
}

void ImageWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    updateScrollBar();
}

bool ImageWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &imageView && event->type() == QEvent::Resize)
        updateScrollBar();
    return DataVisualizationWindow::eventFilter(watched, event);
}

void ImageWindow::applyWidth(uint64_t width)
{
    // One edit can arrive here twice, through the slider's signal and from the edit slot; the
    // second call finds the width unchanged and stops.
    if (width == bytesPerLine)
        return;
    // Set before updateScrollBar, which counts the lines with it.
    bytesPerLine = width;
    for (DataVisualizationView* view : views)
        view->setBlockSize(width);
    updateScrollBar();
    adjustSize();
}

void ImageWindow::slotWidthSliderValueChanged(int value)
{
    ui->widthEdit->setText(QString::asprintf("%d", value));
    applyWidth(static_cast<uint64_t>(value));
}

void ImageWindow::slotWidthEditFinished()
{
    // Not a number reads as 0; the slider clamps the value into its range.
    ui->widthScrollBar->setValue(ui->widthEdit->text().toInt());
    // Read back because of the clamping. When the slider did not move, no signal fires, and the
    // text is corrected only here.
    const int value = ui->widthScrollBar->value();
    ui->widthEdit->setText(QString::asprintf("%d", value));
    applyWidth(static_cast<uint64_t>(value));
}

void ImageWindow::updateScrollBar()
{
    if (byteArray == nullptr || bytesPerLine < 1)
        return;
    BYTEARRAYLENGTH length = 0;
    const RC rc = ByteArrayQueryLength(byteArray, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    // A partial last line counts: 1050 bytes at 100 per line make 11 lines.
    const uint64_t lines = length / bytesPerLine + (length % bytesPerLine != 0 ? 1 : 0);
    // Keeps the step count within an int: 40,000,000 lines give rowScale 2 and at most 20,000,000
    // steps.
    rowScale = lines > maximumScrollSteps ? lines / maximumScrollSteps : 1;
    const uint64_t h = static_cast<uint64_t>(qMax(imageView.height(), 0));
    if (h < lines) {
        lastStartLine = lines - h;
        // Rounded up, so that the slider's last step reaches the last screen.
        maximumRow = lastStartLine / rowScale + (lastStartLine % rowScale != 0 ? 1 : 0);
        ui->verticalScrollBar->show();
    } else {
        lastStartLine = 0;
        maximumRow = 0;
        ui->verticalScrollBar->hide();
    }
    ui->verticalScrollBar->setSingleStep(1);
    ui->verticalScrollBar->setPageStep(static_cast<int>(h));
    ui->verticalScrollBar->setMinimum(0);
    ui->verticalScrollBar->setMaximum(static_cast<int>(maximumRow));
}

void ImageWindow::slotScrollBarActionTriggered(int action)
{
    const int64_t scale = static_cast<int64_t>(rowScale);
    const int64_t page = static_cast<int64_t>(height()) * scale;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        // One slider step stands for rowScale lines, so the views move by that many.
        scrollViewsByBlocks(scale);
        break;
    case QAbstractSlider::SliderSingleStepSub:
        scrollViewsByBlocks(-scale);
        break;
    case QAbstractSlider::SliderPageStepAdd:
        scrollViewsByBlocks(page);
        break;
    case QAbstractSlider::SliderPageStepSub:
        scrollViewsByBlocks(-page);
        break;
    case QAbstractSlider::SliderToMinimum:
        setStartPosition(0);
        break;
    case QAbstractSlider::SliderToMaximum:
        setStartPosition(lastStartPosition());
        break;
    case QAbstractSlider::SliderMove: {
        // In 64 bits: the slider counts rowScale lines per step.
        const uint64_t step = static_cast<uint64_t>(qMax(ui->verticalScrollBar->sliderPosition(), 0));
        const uint64_t line = std::min<uint64_t>(step * rowScale, lastStartLine);
        setStartPosition(line * bytesPerLine);
        break;
    }
    default:
        break;
    }
}
