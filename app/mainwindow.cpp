#include "mainwindow.h"

#include "c/trace.h"

#include <QFile>
#include <QFileInfo>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Plenwood"));
    resize(1024, 700);
}

MainWindow::~MainWindow() = default;

bool MainWindow::openFile(const QString& fileName)
{
    const QFileInfo info(fileName);
    QFile probe(fileName);
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly)) {
        TraceMessage(nullptr, "app/mainwindow", __LINE__, "Error opening file '%s'", fileName.toUtf8().constData());
        return false;
    }
    filePath = info.canonicalFilePath();
    setWindowTitle(QStringLiteral("%1 - Plenwood").arg(filePath));
    return true;
}
