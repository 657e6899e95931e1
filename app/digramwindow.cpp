/*
 * Builds a fixed-size window around a DigramView, one pixel per byte pair.
 */
#include "digramwindow.h"

#include "digramview.h"

DigramWindow::DigramWindow(const QString* fileName, QWidget* parent)
    : DataVisualizationWindow(fileName, QStringLiteral("Digram View"), new DigramView(parent), parent)
{
    setFixedSize(256, 256);
}
