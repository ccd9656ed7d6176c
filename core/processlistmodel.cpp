/*
 * Shows the rows of a ResultSet as a read-only table and sorts them by typed value. For each list
 * column the model keeps the index of the matching result field, along with the row count it last
 * announced to views. reload() refreshes both whenever the result set opens or closes. Each data()
 * call fetches cells from the result set, and the sort proxy reads the same values through value()
 * to compare them by kind. Tooltips combine the row's own blocker field with counts from an
 * optional BlockingForest.
 */
#include "processlistmodel.h"

#include "blockingforest.h"
#include "columns.h"
#include "resultset.h"

#include <QDateTime>

ProcessListModel::ProcessListModel(ResultSet *dataSet, QObject *parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet)
{
    // Sized before reload() so that fieldIndex() answers for every list column, with -1 while
    // nothing is open.
    m_fieldIndex.fill(-1, processListColumns().size());
    connect(m_dataSet, &ResultSet::opened, this, &ProcessListModel::reload);
    connect(m_dataSet, &ResultSet::closed, this, &ProcessListModel::reload);
    reload();
}

void ProcessListModel::reload()
{
    // The reset covers both the new field mapping and the new row count, so views drop their
    // indexes and cached counts together.
    beginResetModel();
    const auto &columns = processListColumns();
    for (int c = 0; c < columns.size(); ++c)
        m_fieldIndex[c] = m_dataSet->isOpen() ? m_dataSet->fieldIndex(columns[c].field) : -1;
    // These are the two fields the tooltip needs; -1, when the result is closed or lacks the
    // field, turns tooltips off.
    m_spidField = m_dataSet->isOpen() ? m_dataSet->fieldIndex(QStringLiteral("进程ID")) : -1;
    m_blockerField = m_dataSet->isOpen() ? m_dataSet->fieldIndex(QStringLiteral("块进程ID")) : -1;
    // Kept apart from recordCount(), so rowCount() changes only inside a reset.
    m_rows = m_dataSet->recordCount();
    endResetModel();
}

QString ProcessListModel::toolTip(int row) const
{
    // An empty text, and so no tooltip, for a row past the result or a result without either
    // field.
    if (row >= m_dataSet->recordCount() || m_spidField < 0 || m_blockerField < 0)
        return QString();
    QStringList lines;
    const qint64 spid = m_dataSet->value(row, m_spidField).toLongLong();
    const qint64 blocker = m_dataSet->value(row, m_blockerField).toLongLong();
    // Equal IDs mean the session waits on one of its own threads, and a zero blocker adds no line;
    // a negative ID gets the forest's wording for it.
    if (blocker == spid) {
        lines << QStringLiteral("被自身的线程阻塞");
    } else if (blocker > 0) {
        lines << QStringLiteral("被进程 %1 阻塞").arg(blocker);
    } else if (blocker < 0) {
        lines << QStringLiteral("被 %1（%2）阻塞")
                     .arg(blocker)
                     .arg(BlockingForest::negativeBlockerMeaning(blocker));
    }
    if (m_forest) {
        const int node = m_forest->nodeOfRow(row);
        // The count line is added only when the node found for the row carries the same ID and
        // holds up at least one session.
        if (node >= 0 && m_forest->node(node).spid == spid && m_forest->node(node).blockedTotal > 0)
            lines << QStringLiteral("阻塞 %1 个进程（直接阻塞 %2 个）")
                         .arg(m_forest->node(node).blockedTotal)
                         .arg(m_forest->node(node).children.size());
    }
    return lines.join(QLatin1Char('\n'));
}

const QVariant &ProcessListModel::value(int row, int column) const
{
    // Static, so the reference returned for a missing cell outlives the call.
    static const QVariant null;
    const int field = fieldIndex(column);
    // The result set may already hold other rows while views still see the old count.
    if (field < 0 || row < 0 || row >= m_dataSet->recordCount()
        || field >= m_dataSet->fieldCount())
        return null;
    return m_dataSet->value(row, field);
}

QString ProcessListModel::cellText(const QVariant &value)
{
    QString text = ResultSet::displayText(value);
    // Only text values have their line breaks flattened; a CRLF pair becomes one space, not two.
    if (value.userType() == QMetaType::QString) {
        text.replace(QLatin1String("\r\n"), QLatin1String(" "));
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    }
    return text;
}

int ProcessListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int ProcessListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(processListColumns().size());
}

static bool isNumber(const QVariant &v)
{
    const int type = v.userType();
    return type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::Double;
}

QVariant ProcessListModel::data(const QModelIndex &index, int role) const
{
    // checkIndex tests the row against m_rows, so value() still checks it against the result set
    // itself.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QVariant &v = value(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole:
        return cellText(v);
    case Qt::TextAlignmentRole:
        return isNumber(v) ? int(Qt::AlignRight | Qt::AlignVCenter)
                           : int(Qt::AlignLeft | Qt::AlignVCenter);
    case SortRole:
        // The raw typed value, unlike the flattened text of DisplayRole.
        return v;
    case Qt::ToolTipRole: {
        const QString tip = toolTip(index.row());
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    default:
        return {};
    }
}

QVariant ProcessListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and out-of-range sections go to the base class.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole:
        return processListColumns().at(section).field;
    case Qt::InitialSortOrderRole:
        return int(Qt::AscendingOrder);
    default:
        return {};
    }
}

Qt::ItemFlags ProcessListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// Ranks kinds so that null sorts before numbers, numbers before datetimes, and datetimes before
// everything else; for example, null sorts ahead of 0, and 5 ahead of any text.
static int kindRank(const QVariant &v)
{
    switch (v.userType()) {
    case QMetaType::UnknownType: return 0;
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double: return 1;
    case QMetaType::QDateTime: return 2;
    default: return 3;
    }
}

bool ProcessListSortModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    const auto *model = qobject_cast<const ProcessListModel *>(sourceModel());
    // Under any other source model the proxy sorts as it would by default.
    if (!model)
        return QSortFilterProxyModel::lessThan(left, right);
    const QVariant &l = model->value(left.row(), left.column());
    const QVariant &r = model->value(right.row(), right.column());
    const int lr = kindRank(l), rr = kindRank(r);
    // Values of different kinds compare by kind alone.
    if (lr != rr)
        return lr < rr;
    switch (lr) {
    case 0:
        // Two nulls compare equal.
        return false;
    case 1:
        // A double on either side makes both compare as doubles: an int 2 against 2.5 gives 2.0 <
        // 2.5, true.
        if (l.userType() == QMetaType::Double || r.userType() == QMetaType::Double)
            return l.toDouble() < r.toDouble();
        return l.toLongLong() < r.toLongLong();
    case 2:
        return l.toDateTime() < r.toDateTime();
    default:
        // Everything else compares by its toString() text, using QString's operator<.
        return l.toString() < r.toString();
    }
}
