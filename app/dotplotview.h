// The dot plot: every byte of a short range compared with every other, equal pairs green on black.
#ifndef PLENWOOD_DOTPLOTVIEW_H
#define PLENWOOD_DOTPLOTVIEW_H

#include "c/twdatastat.h"
#include "datavisualizationview.h"

class DotPlotView : public DataVisualizationView {
    Q_OBJECT

public:
    // The most bytes compared: the matrix has at most this many squared cells.
    static constexpr int maximumRange = 500;

    explicit DotPlotView(QWidget* parent);
    ~DotPlotView() override;

    bool canNavigateAt(const QPoint& point) const override;
    void computeImage() override;
    QString toolTipText(const QPoint& point) const override;

private:
    // Reused by every computation while the range length stays the same.
    DOTPLOT_DATA dotPlot = {};
};

#endif
