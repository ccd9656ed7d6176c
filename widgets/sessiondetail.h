#pragma once

#include "enrichment.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class ChainTreeModel;
class PlanPane;
class QTabWidget;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QueryRunner;

// The chain view's detail pane for one session: why it holds others up, what it waits
// on, its transaction and isolation level, its whole statement and the current one, and
// on demand its locks (查看锁, read on the query runner's worker and grouped by
// database, object and mode) and its execution plan (the 执行计划 tab).
class SessionDetail : public QWidget
{
    Q_OBJECT
public:
    // `address` gives the server the rows on screen came from.
    SessionDetail(ChainTreeModel *model, QueryRunner *runner, std::function<QString()> address,
                  QWidget *parent = nullptr);

    // Shows the session of a forest node; a synthetic node or -1 empties the pane.
    void showNode(int node);

signals:
    // After 查看锁's read, with its text in place.
    void locksShown();

private:
    void readLocks();

    ChainTreeModel *m_model;
    QueryRunner *m_runner;
    std::function<QString()> m_address;
    int m_node = -1;
    QLabel *m_summary;
    QPlainTextEdit *m_statement;
    QPushButton *m_locksButton;
    QPlainTextEdit *m_locks;
    QTabWidget *m_tabs;
    PlanPane *m_plan;
    // The last 查看锁 answer, shown again while its session stays selected across refreshes.
    struct ReadLocks
    {
        qint64 spid;
        SessionLocks locks;
        QDateTime readAt;
    };
    std::optional<ReadLocks> m_lastLocks;
    qint64 m_shownLocksSpid = 0; // the session whose locks the view shows or awaits
};
