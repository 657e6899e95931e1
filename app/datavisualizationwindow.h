// Base of the analysis windows: passes the byte array, positions and the position receiver on to its
// views, keeps the actions that toggle it checked while it is visible, and ignores positions from outside
// while a mouse button is held in one of its own views.
#ifndef PLENWOOD_DATAVISUALIZATIONWINDOW_H
#define PLENWOOD_DATAVISUALIZATIONWINDOW_H

#include "closeeventfilter.h"
#include "datavisualizationview.h"

#include <QDialog>
#include <QList>
#include <QString>

class QAction;

class DataVisualizationWindow : public QDialog {
    Q_OBJECT

public:
    // fileName points at the owner's file name (read for the title, not owned); a view, when given, is
    // added to a new layout without margins, so that it gets the whole window.
    DataVisualizationWindow(const QString* fileName, const QString& title, DataVisualizationView* view,
                            QWidget* parent);

    // An action checked exactly while the window is visible (not owned).
    virtual void addToggleAction(QAction* action);
    // Sends every view's positions to the receiver's slotFilePositionChange(BYTEARRAYPOS).
    virtual void connectReceiver(QObject* receiver);
    virtual void setByteArray(ByteArray* byteArray);
    // Every view starts at the position, unless a button is held in one of them.
    virtual void setStartPosition(BYTEARRAYPOS position);

    // "%1 - %2" with the file name and the window's own title.
    void updateTitle();
    void scrollViewsByBlocks(int64_t count);
    void setVisible(bool visible) override;

    const QList<DataVisualizationView*>& visualizationViews() const { return views; }
    bool isSuppressed() const { return suppressed; }

signals:
    void windowClosed(DataVisualizationWindow* window);

public slots:
    void slotSuppressFilePosUpdate();
    void slotUpdateFilePos();

protected:
    QList<DataVisualizationView*> views;
    QList<QAction*> actions;
    const QString* fileName;
    QString title;
    bool suppressed = false;
    CloseEventFilter closeEventFilter;
};

#endif
