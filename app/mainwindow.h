// The window of one file: a read-only hex view beside its file information, access rights, digests and
// entropy, with the analysis windows opened from the View menu and the tool bar.
#ifndef PLENWOOD_MAINWINDOW_H
#define PLENWOOD_MAINWINDOW_H

#include "HashValuePanel/hashvaluetask.h"
#include "c/bytearray.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <memory>

namespace Ui {
class MainWindow;
}
class AboutPanel;
class DataVisualizationWindow;
class DigramWindow;
class DotPlotWindow;
class HistogramPanel;
class ImageWindow;
class PoolTask;
class Selection;
class SelectionManagerQT;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    // Cancels the window's tasks and waits for them, then closes and deletes its tool windows.
    ~MainWindow() override;

    // Opens the file in this window and titles it with the canonical path. False when it cannot be
    // opened: the failure goes to the trace, a message box says why, and the window stays as it was.
    bool openFile(const QString& fileName);
    // The same for a name's bytes as the system stores them (see FilePath).
    bool openPath(const QByteArray& path);
    // Opens the first name here while the window holds no file, and every other one in a new window;
    // empty names are skipped.
    void openFiles(const QStringList& names);

    // The canonical path of the file shown, empty while none is.
    QString currentFile() const { return filePath; }

    // Asks the digest and entropy tasks to stop; they check between reads and emit nothing more.
    void cancelTasks();
    // Waits until the tasks of this window have ended.
    void waitForTasks();

    // What a value label says when its computation failed.
    static QString failureText(int code);
    // Why a file could not be opened, as the message box says it ("No such file or directory").
    static QString openFailureReason(int code);

signals:
    void signalEntropyUpdate(double entropy);
    void signalHashValueUpdate(int type, QString text);
    // A digest (type) or the entropy (type -1) could not be computed.
    void signalComputationFailed(int type, int code);

public slots:
    void slotSelectionChanged(Selection* selection);
    void slotFilePositionChange(BYTEARRAYPOS position);

private slots:
    void slotOpenTriggered(bool checked);
    void slotCloseTriggered(bool checked);
    void slotAboutTriggered(bool checked);
    void slotShowDigramView(bool show);
    void slotShowDotPlotView(bool show);
    void slotShowHistogram(bool show);
    void slotShowImageView(bool show);
    void slotUpdateEntropy(double entropy);
    void slotUpdateHashValue(int type, QString text);
    void slotHashValueClickedEvent(const QString& link);
    void slotUpdateCheckTriggered(bool checked);
    void slotComputationFailed(int type, int code);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void alignPanelCaptions();
    void fitToHexLine(const QFont& hexFont);
    bool openFileInWindow(const char* path);
    void reportOpenFailure(const QByteArray& path, int code);
    void showFileSizeAndDates(const char* path);
    void showAccessRights(const char* path);
    void enableViewActions();
    void startHashTasks();
    struct EntropyCount;
    void startEntropyTask();
    // One share of the entropy's counting, on a pool thread; true while more remains.
    bool computeEntropyTask(EntropyCount& count, const std::atomic<bool>& cancelled);
    // The analysis windows created so far, in the order they follow positions: digram, dot plot, image.
    QVector<DataVisualizationWindow*> analysisWindows() const;

    Ui::MainWindow* ui;
    SelectionManagerQT* selectionManager;
    QPointer<AboutPanel> aboutPanel; // without a parent; guarded, since it can go before this window
    DigramWindow* digramWindow = nullptr;
    DotPlotWindow* dotPlotWindow = nullptr;
    ImageWindow* imageWindow = nullptr;
    HistogramPanel* histogramPanel = nullptr;
    QString fileName;
    ByteArray* byteArray = nullptr;

    QString filePath;
    HashValueTask hashTask;
    std::unique_ptr<PoolTask> entropyTask;
};

#endif
