// A table cell that sorts by a stored value instead of its text, so that 9 comes before 10.
#ifndef PLENWOOD_SRC_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H
#define PLENWOOD_SRC_HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H

#include <QTableWidgetItem>
#include <QVariant>

class TableWidgetItemNumber : public QTableWidgetItem {
public:
    TableWidgetItemNumber(const QString& text, const QVariant& sortValue);
    ~TableWidgetItemNumber() override;

    // Compares the sort values: numbers as numbers (unsigned 64-bit counts exactly), anything else as text.
    bool operator<(const QTableWidgetItem& other) const override;

    const QVariant& value() const { return sortValue; }

private:
    QVariant sortValue;
};

#endif
