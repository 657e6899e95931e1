/*
 * Builds a fixed-size window around a DotPlotView, one pixel per compared pair.
 */
#include "dotplotwindow.h"

#include "dotplotview.h"

DotPlotWindow::DotPlotWindow(const QString* fileName, QWidget* parent)
    : DataVisualizationWindow(fileName, QStringLiteral("Dot Plot View"), new DotPlotView(parent), parent)
{
    setFixedSize(500, 500);
}
