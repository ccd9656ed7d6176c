/*
 * Presents a Plan as a Qt item model: statements at the top level, each statement's top operators
 * beneath it, and each operator's children beneath that. setPlan copies the plan and precomputes
 * each statement's top operators, each operator's children and each operator's row among its
 * siblings. Internal ids are operator positions, or statement numbers with statementBit set. Marks
 * and paths stay empty until setTargets fills them, so setPlan must come first; setTargets then
 * emits dataChanged for every group of siblings.
 */
#include "plantreemodel.h"

namespace {

// Statements and operators share the id space: statements above this bit.
constexpr quintptr statementBit = quintptr(1) << 30;

// Whole counts and counts of 100 or more are rounded; others keep one decimal, so 2.5 shows "2.5"
// and 150.4 shows "150".
QString rows(double n)
{
    return n >= 100 || n == qRound64(n) ? QString::number(qRound64(n)) : QString::number(n, 'f', 1);
}

} // namespace

PlanTreeModel::PlanTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

// A full reset, since the number of rows and the ids both change.
void PlanTreeModel::setPlan(const Plan &plan)
{
    beginResetModel();
    m_plan = plan;
    m_statementTops = QVector<QVector<int>>(plan.statements.size());
    m_children = QVector<QVector<int>>(plan.operators.size());
    m_row = QVector<int>(plan.operators.size(), 0);
    for (int i = 0; i < plan.operators.size(); ++i) {
        const PlanOperator &op = plan.operators.at(i);
        // Siblings are appended in operator order, so an operator's row is the count of siblings
        // before it: children 1 and 2 of operator 0 get rows 0 and 1.
        QVector<int> &siblings = op.parent < 0 ? m_statementTops[op.statement] : m_children[op.parent];
        m_row[i] = int(siblings.size());
        siblings.append(i);
    }
    // Marks and paths start empty, so targets set for an earlier plan never carry over.
    m_marks = QVector<PlanMark>(plan.operators.size(), PlanMark::None);
    m_onPath = QVector<bool>(plan.operators.size(), false);
    endResetModel();
}

void PlanTreeModel::setTargets(const QVector<PlanTarget> &targets)
{
    // Marks are recomputed from the copied plan, and paths are then derived from those marks.
    m_marks = markOperators(m_plan, targets);
    m_onPath = pathsToMarks(m_plan, m_marks);
    const QVector<int> roles{MarkRole, OnPathRole};
    // Each dataChanged spans one sibling group, from column 0 of its first row to the last column
    // of its last row, for the two custom roles only.
    for (const QVector<int> &siblings : std::as_const(m_statementTops))
        if (!siblings.isEmpty())
            emit dataChanged(indexOfOperator(siblings.first()),
                             indexOfOperator(siblings.last()).siblingAtColumn(ColumnCount - 1), roles);
    for (const QVector<int> &siblings : std::as_const(m_children))
        if (!siblings.isEmpty())
            emit dataChanged(indexOfOperator(siblings.first()),
                             indexOfOperator(siblings.last()).siblingAtColumn(ColumnCount - 1), roles);
}

QModelIndex PlanTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // Rows and columns out of range give an invalid index.
    if (row < 0 || column < 0 || column >= ColumnCount)
        return {};
    if (!parent.isValid())
        return row < m_statementTops.size() ? createIndex(row, column, statementBit | quintptr(row)) : QModelIndex();
    const quintptr id = parent.internalId();
    // The parent's id picks the list: a statement's top operators or an operator's children.
    const QVector<int> &list = (id & statementBit) ? m_statementTops.at(int(id & ~statementBit)) : m_children.at(int(id));
    return row < list.size() ? createIndex(row, column, quintptr(list.at(row))) : QModelIndex();
}

QModelIndex PlanTreeModel::parent(const QModelIndex &child) const
{
    // Statements are top-level, so they and invalid indexes have no parent.
    if (!child.isValid() || (child.internalId() & statementBit))
        return {};
    const PlanOperator &op = m_plan.operators.at(int(child.internalId()));
    // A top operator's parent is its statement row, in column 0.
    if (op.parent < 0)
        return createIndex(op.statement, 0, statementBit | quintptr(op.statement));
    // Otherwise the parent's row comes from m_row, which setPlan filled.
    return createIndex(m_row.at(op.parent), 0, quintptr(op.parent));
}

int PlanTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_statementTops.size());
    // Only column 0 has children, as tree views expect.
    if (parent.column() != 0)
        return 0;
    const quintptr id = parent.internalId();
    return int((id & statementBit) ? m_statementTops.at(int(id & ~statementBit)).size() : m_children.at(int(id)).size());
}

int PlanTreeModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QModelIndex PlanTreeModel::indexOfOperator(int op) const
{
    // Column 0 of the operator's row; positions out of range give an invalid index.
    return op >= 0 && op < m_row.size() ? createIndex(m_row.at(op), 0, quintptr(op)) : QModelIndex();
}

QVariant PlanTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const quintptr id = index.internalId();
    // Ids without statementBit are operator positions.
    if (!(id & statementBit))
        return operatorData(int(id), index.column(), role);
    const PlanStatement &s = m_plan.statements.at(int(id & ~statementBit));
    // Statement rows show text only in the Operator and Warnings columns, with the statement text
    // simplified to one line.
    if (role == Qt::DisplayRole && index.column() == Operator)
        return s.type.isEmpty() ? s.text.simplified() : s.type + QStringLiteral("：") + s.text.simplified();
    if (role == Qt::DisplayRole && index.column() == Warnings)
        return s.warnings.join(QStringLiteral("；"));
    if (role == Qt::ToolTipRole)
        return (QStringList{s.text} + s.warnings).join(QLatin1Char('\n'));
    return {};
}

QVariant PlanTreeModel::operatorData(int i, int column, int role) const
{
    const PlanOperator &op = m_plan.operators.at(i);
    // The custom roles are answered for every column, so a view may read them from any cell of the
    // row.
    if (role == MarkRole)
        return int(m_marks.value(i, PlanMark::None));
    if (role == OnPathRole)
        return m_onPath.value(i, false);
    if (role == OperatorIndexRole)
        return i;
    // The numeric columns from EstimatedRows through Cost are right-aligned, which relies on their
    // order in the column enum.
    if (role == Qt::TextAlignmentRole && column >= EstimatedRows && column <= Cost)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    // The tooltip text is the same as the display text.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    QStringList objects;
    QStringList indexes;
    for (const PlanObject &o : op.objects) {
        // Object names here leave out the index, which has its own column, and repeats are
        // dropped.
        const QString name = o.schema.isEmpty() ? o.table : o.schema + QLatin1Char('.') + o.table;
        if (!name.isEmpty() && !objects.contains(name))
            objects.append(name);
        if (!o.index.isEmpty() && !indexes.contains(o.index))
            indexes.append(o.index);
    }
    switch (column) {
    case Operator:
        return op.logicalOp.isEmpty() || op.logicalOp == op.physicalOp
                   ? op.physicalOp
                   : QStringLiteral("%1（%2）").arg(op.physicalOp, op.logicalOp);
    case Object:
        return objects.join(QStringLiteral("、"));
    case Index:
        return indexes.join(QStringLiteral("、"));
    case EstimatedRows:
        return rows(op.estimateRows);
    case ActualRows:
        // An empty cell when the plan has no actual rows.
        return op.actualRows ? QVariant(QString::number(*op.actualRows)) : QVariant();
    case Cost:
        // The cost percent is rounded to a whole number.
        return QStringLiteral("%1%").arg(qRound(op.costPercent));
    case Warnings:
        return op.warnings.join(QStringLiteral("；"));
    default:
        return {};
    }
}

QVariant PlanTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Header names follow the column enum's order; sections outside 0 to ColumnCount-1 give no
    // header.
    static const char *const names[] = {"运算符", "对象", "索引", "估计行数", "实际行数", "开销", "警告"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(names[section]) : QVariant();
}
