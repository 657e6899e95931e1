// The window around the dot plot: 500 x 500 pixels, titled "<file> - Dot Plot View".
#ifndef PLENWOOD_DOTPLOTWINDOW_H
#define PLENWOOD_DOTPLOTWINDOW_H

#include "datavisualizationwindow.h"

class DotPlotWindow : public DataVisualizationWindow {
    Q_OBJECT

public:
    DotPlotWindow(const QString* fileName, QWidget* parent);
};

#endif
