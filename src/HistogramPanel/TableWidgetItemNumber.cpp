#include "HistogramPanel/TableWidgetItemNumber.h"

TableWidgetItemNumber::TableWidgetItemNumber(const QString& text, const QVariant& sortValue)
    : QTableWidgetItem(text, QTableWidgetItem::Type), sortValue(sortValue)
{
}

TableWidgetItemNumber::~TableWidgetItemNumber() = default;

static bool isInteger(const QVariant& value)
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

// -1, 0 or 1 as a is below, equal to or above b.
static int compareValues(const QVariant& a, const QVariant& b)
{
    if (isInteger(a) && isInteger(b)) {
        const bool aNegative = a.userType() != QMetaType::ULongLong && a.toLongLong() < 0;
        const bool bNegative = b.userType() != QMetaType::ULongLong && b.toLongLong() < 0;
        if (aNegative != bNegative)
            return aNegative ? -1 : 1;
        if (aNegative) {
            const qlonglong x = a.toLongLong(), y = b.toLongLong();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        const qulonglong x = a.toULongLong(), y = b.toULongLong();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    bool aNumber = false, bNumber = false;
    const double x = a.toDouble(&aNumber);
    const double y = b.toDouble(&bNumber);
    if (aNumber && bNumber)
        return x < y ? -1 : x > y ? 1 : 0;
    return QString::compare(a.toString(), b.toString());
}

bool TableWidgetItemNumber::operator<(const QTableWidgetItem& other) const
{
    const TableWidgetItemNumber* number = dynamic_cast<const TableWidgetItemNumber*>(&other);
    if (number == nullptr)
        return QTableWidgetItem::operator<(other);
    return compareValues(sortValue, number->sortValue) < 0;
}
