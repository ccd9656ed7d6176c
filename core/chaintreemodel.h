#pragma once

#include "blockingforest.h"
#include "snapshot.h"

#include <QAbstractItemModel>
#include <QStringList>

class ResultSet;

// The chain view's tree over the rows of an open result set: every session once, under
// the session that blocks it, as a BlockingForest arranges them. Columns: 标志 (with the
// node's marks), 进程ID, 块进程ID, the sessions held up below it, the wait, the cause
// (on a head) and what it waits on by name (on a victim), then the
// designed list's other columns with the statement last. Cells of a session come from
// its first row. Resets when the result set opens or closes and when given a forest.
class ChainTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit ChainTreeModel(ResultSet *dataSet, QObject *parent = nullptr);

    // The forest must have been built from the result set's current rows. `ownSpid` is
    // the tool's own session (0 when unknown), marked as such.
    void setForest(const BlockingForest &forest, qint64 ownSpid);
    // As setForest() with the snapshot's forest and own session, keeping the rest of the
    // snapshot (causes, objects, session facts) for the new columns and the detail pane.
    void setSnapshot(const Snapshot &snapshot);
    [[nodiscard]] const Snapshot &snapshot() const { return m_snapshot; }
    [[nodiscard]] const BlockingForest &forest() const { return m_forest; }
    // The tool's own session in the current rows; 0 when unknown.
    [[nodiscard]] qint64 ownSpid() const { return m_ownSpid; }

    // The forest node of an index, -1 for an invalid one.
    [[nodiscard]] int nodeOf(const QModelIndex &index) const;
    // The index of a node in column `column`.
    [[nodiscard]] QModelIndex indexOfNode(int node, int column = 0) const;
    // The result row whose cells a node shows; -1 for a synthetic node.
    [[nodiscard]] int rowOfNode(int node) const;

    // Column headings, left to right.
    [[nodiscard]] static const QStringList &headings();

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void clear();
    [[nodiscard]] QString text(int node, int column) const;

    ResultSet *m_dataSet;
    BlockingForest m_forest;
    Snapshot m_snapshot;
    qint64 m_ownSpid = 0;
    QVector<int> m_field; // column -> result field, -1 for the forest's own columns
};
