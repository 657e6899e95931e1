#include "HistogramPanel/TableWidgetItemNumber.h"

TableWidgetItemNumber::TableWidgetItemNumber(const QString& text, const QVariant& sortValue)
    : QTableWidgetItem(text, QTableWidgetItem::Type), sortValue(sortValue)
{
}

TableWidgetItemNumber::~TableWidgetItemNumber() = default;

// The table's sort values are byte values and counts (whole, never negative) and percentages. Whole numbers
// compare as unsigned 64-bit values, since counts past 2^53 lose their last digits in a double.
static bool isWhole(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

static bool isBelow(const QVariant& a, const QVariant& b)
{
    if (isWhole(a) && isWhole(b))
        return a.toULongLong() < b.toULongLong();
    return a.toDouble() < b.toDouble();
}

bool TableWidgetItemNumber::operator<(const QTableWidgetItem& other) const
{
    const TableWidgetItemNumber* number = dynamic_cast<const TableWidgetItemNumber*>(&other);
    if (number == nullptr)
        return QTableWidgetItem::operator<(other);
    return isBelow(sortValue, number->sortValue);
}
