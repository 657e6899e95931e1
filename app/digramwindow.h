// The window around the digram: 256 x 256 pixels, titled "<file> - Digram View".
#ifndef PLENWOOD_DIGRAMWINDOW_H
#define PLENWOOD_DIGRAMWINDOW_H

#include "datavisualizationwindow.h"

class DigramWindow : public DataVisualizationWindow {
    Q_OBJECT

public:
    DigramWindow(const QString* fileName, QWidget* parent);
};

#endif
