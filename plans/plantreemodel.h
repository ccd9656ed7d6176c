#pragma once

#include "planmarks.h"

#include <QAbstractItemModel>

// A parsed plan as a tree: its statements at the top, each statement's operators beneath it
// as the plan nests them. Read-only; the locked object's marks are roles, not data of their own.
class PlanTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Column { Operator, Object, Index, EstimatedRows, ActualRows, Cost, Warnings, ColumnCount };
    enum Role { MarkRole = Qt::UserRole + 1, OnPathRole, OperatorIndexRole };

    explicit PlanTreeModel(QObject *parent = nullptr);

    void setPlan(const Plan &plan);
    // Marks the operators that touch the targets (MarkRole) and the way to them (OnPathRole).
    void setTargets(const QVector<PlanTarget> &targets);
    [[nodiscard]] const Plan &plan() const { return m_plan; }
    [[nodiscard]] const QVector<PlanMark> &marks() const { return m_marks; }

    [[nodiscard]] QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    [[nodiscard]] QModelIndex parent(const QModelIndex &child) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The model index of operator `op` in column 0.
    [[nodiscard]] QModelIndex indexOfOperator(int op) const;

private:
    [[nodiscard]] QVariant operatorData(int op, int column, int role) const;

    Plan m_plan;
    QVector<QVector<int>> m_statementTops; // per statement: its top operators
    QVector<QVector<int>> m_children;      // per operator: its inputs
    QVector<int> m_row;                    // per operator: its row under its parent
    QVector<PlanMark> m_marks;
    QVector<bool> m_onPath;
};
