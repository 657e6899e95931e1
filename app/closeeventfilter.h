#ifndef PLENWOOD_CLOSEEVENTFILTER_H
#define PLENWOOD_CLOSEEVENTFILTER_H

#include <QObject>

// Announces that the window it is installed on is about to handle a close event.
class CloseEventFilter : public QObject {
    Q_OBJECT

public:
    explicit CloseEventFilter(QObject* parent);

signals:
    void windowClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

#endif
