// The image window: the image view with the entropy and byte-presence views beside it, one row per line of
// bytes in all three; a width field with a slider sets the line width, a scroll bar moves through the file.
#ifndef PLENWOOD_IMAGEWINDOW_H
#define PLENWOOD_IMAGEWINDOW_H

#include "datavisualizationwindow.h"
#include "imageview.h"

namespace Ui {
class ImageWindow;
}

class ImageWindow : public DataVisualizationWindow {
    Q_OBJECT

public:
    // The widest line the width field and slider allow.
    static constexpr int widestLine = 2048;
    // Above this many lines the scroll bar counts several lines per step.
    static constexpr uint64_t maximumScrollSteps = 16777215;

    ImageWindow(const QString* fileName, QWidget* parent);
    ~ImageWindow() override;

    // Holds its own reference on the array; then every view takes it and starts at 0.
    void setByteArray(ByteArray* byteArray) override;
    // Starts the views at the position, but not past the start of the last screen of lines.
    void setStartPosition(BYTEARRAYPOS position) override;

    uint64_t lineWidth() const { return bytesPerLine; }
    uint64_t scrollMaximum() const { return maximumRow; }
    uint64_t linesPerStep() const { return rowScale; }
    // The first position of the last screen of lines: the furthest the views start.
    uint64_t lastStartPosition() const;
    ImageView* imageDisplay() { return &imageView; }

public slots:
    void slotWidthEditFinished();
    void slotWidthSliderValueChanged(int value);
    void slotScrollBarActionTriggered(int action);

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Follows the image view's height, which the layout and the view's own rows change.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyWidth(uint64_t width);
    void updateScrollBar();

    Ui::ImageWindow* ui;
    ImageView imageView;
    uint64_t bytesPerLine;
    ByteArray* byteArray = nullptr;
    uint64_t maximumRow = 0;
    uint64_t currentPosition = 0;
    uint64_t rowScale = 1;
    // Lines before the last screen: the start line of the last screen.
    uint64_t lastStartLine = 0;
};

#endif
