#include "closeeventfilter.h"

#include <QEvent>

CloseEventFilter::CloseEventFilter(QObject* parent) : QObject(parent) {}

bool CloseEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close)
        emit windowClosed();
    // The close always goes on to the window.
    return QObject::eventFilter(watched, event);
}
