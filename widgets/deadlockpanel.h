#pragma once

#include "deadlockgraph.h"
#include "historystore.h"

#include <QWidget>

#include <QPointer>

class DeadlockGraphView;
class EmptyRangeHint;
class QGraphicsScene;
class QPlainTextEdit;
class QSplitter;
class QPushButton;
class QTableWidget;

// The 死锁 tab of the history window: the deadlocks the servers recorded in the range
// (time, server, victims, objects, how often the same deadlock occurred there), the
// selected one drawn (processes and resources, "持有"/"等待" edges with their modes, the
// victims in red), the statement of the selected process, and export of the server's
// own XML as .xdl.
class DeadlockPanel : public QWidget
{
    Q_OBJECT
public:
    explicit DeadlockPanel(QWidget *parent = nullptr);
    ~DeadlockPanel() override;

    // Shows the deadlocks `store` keeps for [from, to) of `server` (empty: every one).
    void load(const HistorySource &store, const QDateTime &from, const QDateTime &to, const QString &server);
    [[nodiscard]] const QVector<StoredServerEvent> &deadlocks() const { return m_deadlocks; }
    // The graph of the selected deadlock; empty when none is selected or its XML fails.
    [[nodiscard]] const DeadlockGraph &graph() const { return m_graph; }
    // Selects node `index` of the graph, as a click does.
    void selectNode(int index);
    // Writes the selected deadlock's XML to `path`; false when none is selected or the
    // write failed.
    bool exportSelected(const QString &path) const;

    QTableWidget *lstDeadlocks = nullptr;
    DeadlockGraphView *graphView = nullptr;
    QPlainTextEdit *txtStatement = nullptr;
    QPushButton *btnExport = nullptr;
    QPushButton *btnFit = nullptr;
    QPushButton *btnWindow = nullptr;
    EmptyRangeHint *lblEmpty = nullptr;

signals:
    // After 导出 .xdl…, what became of it, for the window's state line.
    void exported(const QString &text);
    // The empty list's hint asks for a range holding the deadlock at `latest`.
    void rangeWanted(const QDateTime &latest);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showSelected();
    void draw();
    // The selected graph in a window of its own, following the selection.
    void openWindow();
    [[nodiscard]] int selectedRow() const;

    QVector<StoredServerEvent> m_deadlocks;
    QGraphicsScene *m_scene = nullptr;
    DeadlockGraph m_graph;
    QVector<QPointer<DeadlockGraphView>> m_windows;
    QSplitter *m_split = nullptr;
    bool m_splitPlaced = false;
};
