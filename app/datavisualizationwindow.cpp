/*
 * Hands the byte array, start positions and block moves on to each view in the list. Positions
 * from outside pass through setStartPosition, which drops them while suppressed is set; the views'
 * press and release signals set and clear that flag. Those signals are wired up in
 * connectReceiver, so the suppression works only after that call.
 */
#include "datavisualizationwindow.h"

#include <QAction>
#include <QVBoxLayout>

DataVisualizationWindow::DataVisualizationWindow(const QString* fileName, const QString& title,
                                                 DataVisualizationView* view, QWidget* parent)
    : QDialog(parent), fileName(fileName), title(title), closeEventFilter(this)
{
    if (view != nullptr) {
        views.append(view);
        if (layout() == nullptr) {
            QVBoxLayout* column = new QVBoxLayout(this);
            // Margins would make the view smaller than its picture, which is then drawn scaled down.
            column->setContentsMargins(0, 0, 0, 0);
        }
        layout()->addWidget(view);
    }
    updateTitle();
    // The filter is a member, so it lives as long as the window it watches.
    installEventFilter(&closeEventFilter);
}

void DataVisualizationWindow::updateTitle()
{
    // Both values go into one arg call, so a "%2" inside the file name is not taken for a
    // placeholder.
    setWindowTitle(QStringLiteral("%1 - %2").arg(fileName != nullptr ? *fileName : QString(), title));
}

void DataVisualizationWindow::addToggleAction(QAction* action)
{
    actions.append(action);
}

void DataVisualizationWindow::connectReceiver(QObject* receiver)
{
    for (DataVisualizationView* view : views) {
        // A second call with the same receiver would deliver each position twice.
        view->connectReceiver(receiver);
        connect(view, &DataVisualizationView::signalSuppressFilePosUpdate, this,
                &DataVisualizationWindow::slotSuppressFilePosUpdate);
        connect(view, &DataVisualizationView::signalUpdateFilePos, this,
                &DataVisualizationWindow::slotUpdateFilePos);
    }
}

void DataVisualizationWindow::setByteArray(ByteArray* byteArray)
{
    for (DataVisualizationView* view : views)
        view->setByteArray(byteArray);
}

void DataVisualizationWindow::setStartPosition(BYTEARRAYPOS position)
{
    if (suppressed)
        return;
    for (DataVisualizationView* view : views)
        view->setStartPosition(position);
}

void DataVisualizationWindow::scrollViewsByBlocks(int64_t count)
{
    // Not held back by suppressed; each view moves by its own block size.
    for (DataVisualizationView* view : views)
        view->scrollByBlocks(count);
}

void DataVisualizationWindow::setVisible(bool visible)
{
    // Done here because showing and hiding, closing included, pass through this override.
    for (QAction* action : actions)
        action->setChecked(visible);
    QDialog::setVisible(visible);
}

void DataVisualizationWindow::slotSuppressFilePosUpdate()
{
    suppressed = true;
}

void DataVisualizationWindow::slotUpdateFilePos()
{
    suppressed = false;
}
