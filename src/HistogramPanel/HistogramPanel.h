// How often each byte value occurs in a file: a bar chart, a sortable table of the values that occur, and
// a status bar naming the byte under the pointer. Counting runs on the global thread pool, a bounded share at
// a time (see Helpers/pooltask.h).
#ifndef PLENWOOD_SRC_HISTOGRAMPANEL_HISTOGRAMPANEL_H
#define PLENWOOD_SRC_HISTOGRAMPANEL_HISTOGRAMPANEL_H

#include "c/bytearray.h"
#include "c/byteview.h"

#include <QDialog>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <memory>
#include <stdint.h>

class PoolTask;
class QAction;
namespace Ui {
class HistogramPanel;
}

class HistogramPanel : public QDialog {
    Q_OBJECT

public:
    // The most bytes counted per read.
    static constexpr uint64_t pieceSize = 10485760;

    HistogramPanel(const QString& fileName, QWidget* parent);
    ~HistogramPanel() override;

    // Counts the array's bytes (none for NULL) on a pool thread; the chart and table follow when done. The
    // panel holds its own reference on the array.
    void setByteArray(ByteArray* byteArray);
    // The action that shows the panel (not owned); closing the panel unchecks it.
    void setToggleAction(QAction* action);
    // Raises, activates and shows the panel.
    void showPanel();

    // Blocks until a running count has finished (its result still arrives as a queued signal); what is
    // left to count after a share that is running is counted on this thread.
    void waitForCount();
    const uint64_t* byteCounts() const { return counters; }
    int currentBarWidth() const { return barWidth; }
    // The chart as last drawn; null until the first count has arrived.
    const QPixmap& chart() const { return pixmap; }

signals:
    void signalHistogramUpdate();

private slots:
    void slotHistogramUpdate();
    void slotHeaderSectionClicked(int secNo);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Count;
    // One share of the counting, on a pool thread; true while more remains.
    bool computeHistogram(Count& count, const std::atomic<bool>& cancelled);
    // Draws the whole chart at the label's current size: frame, labels and, once counted, the bars.
    void drawHistogram(double maxPercent);
    void stopCounting();

    Ui::HistogramPanel* ui;
    ByteArray* byteArray = nullptr;
    ByteView* byteView = nullptr;
    uint64_t fileLength = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t counters[256] = {};
    QPixmap pixmap;
    QAction* toggleAction = nullptr;
    int barWidth = 0;
    bool counted = false;
    double maxPercent = 1.0;
    std::unique_ptr<PoolTask> task;
    std::shared_ptr<Count> counting; // the count of the last setByteArray
};

#endif
