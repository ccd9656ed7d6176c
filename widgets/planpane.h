#pragma once

#include "planmarks.h"

#include <QWidget>

#include <functional>

class PlanTreeModel;
class QLabel;
class QPushButton;
class QTreeView;
class QueryRunner;

// The detail pane's 执行计划 tab: one session's plan, read on demand on the query runner's
// worker, as an operator tree whose operators on what the chain waits on are
// highlighted with the way to them opened; 保存 .sqlplan writes the plan's XML.
class PlanPane : public QWidget
{
    Q_OBJECT
public:
    PlanPane(QueryRunner *runner, std::function<QString()> address, QWidget *parent = nullptr);

    // The session the next read is for and what its plan is read against; 0 empties the pane.
    void setSession(qint64 spid, const QVector<PlanTarget> &targets);
    [[nodiscard]] PlanTreeModel *model() const { return m_model; }
    [[nodiscard]] QTreeView *view() const { return m_view; }
    // Reads the session's plan (what the 读取执行计划 button does).
    void readPlan();

signals:
    // After a read, with the tree or the reason in place.
    void planShown();

private:
    void savePlan();

    QueryRunner *m_runner;
    std::function<QString()> m_address;
    qint64 m_spid = 0;
    QVector<PlanTarget> m_targets;
    QString m_xml;
    QPushButton *m_readButton;
    QPushButton *m_saveButton;
    QLabel *m_state;
    QTreeView *m_view;
    PlanTreeModel *m_model;
};
