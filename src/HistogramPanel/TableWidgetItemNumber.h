// A table cell that sorts by a stored value instead of its text, so that 9 comes before 10.
#ifndef PLENWOOD_SRC_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H
#define PLENWOOD_SRC_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H

#include <QTableWidgetItem>
#include <QVariant>

class TableWidgetItemNumber : public QTableWidgetItem {
public:
    TableWidgetItemNumber(const QString& text, const QVariant& sortValue);
    ~TableWidgetItemNumber() override;

    // Compares the sort values as numbers: whole ones exactly as unsigned 64-bit values, others as doubles.
    bool operator<(const QTableWidgetItem& other) const override;

    const QVariant& value() const { return sortValue; }

private:
    QVariant sortValue;
};

#endif
