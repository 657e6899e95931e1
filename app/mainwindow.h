#ifndef PLENWOOD_MAINWINDOW_H
#define PLENWOOD_MAINWINDOW_H

#include <QMainWindow>
#include <QString>

// One window per opened file.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens the file in this window; false (and a trace line) when it cannot be read.
    bool openFile(const QString& fileName);

    // The canonical path of the file shown, empty while none is.
    QString currentFile() const { return filePath; }

private:
    QString filePath;
};

#endif
