#pragma once

#include "queryrunner.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class ChainTreeModel;
class ChainView;
class ProcessListView;
class QComboBox;
class QLabel;
class QPushButton;
class ResultSet;

// The window's query, off the window's thread: runs it on a QueryRunner, shows that it
// runs (the seconds so far) and lets it be cancelled, refreshes it on a timer, and puts
// the rows into `qry` in one step when they are in. A query the user starts empties the
// list first and reports a failure in the error box; a refresh keeps the rows until new
// ones are in, then keeps the focused session, the sort, the scroll position and the
// chain view's collapsed nodes, and reports a failure in the strip only, leaving the old
// rows marked as stale.
class LiveQuery : public QObject
{
    Q_OBJECT
public:
    struct Controls
    {
        QWidget *window;
        ResultSet *qry;
        ProcessListView *list;
        ChainView *chainView;
        ChainTreeModel *chainModel;
        QLabel *status;
        QLabel *warning;
        QPushButton *cancel;
        QComboBox *refresh;
    };
    // `request` gives the address and the script box's text for each run.
    LiveQuery(const Controls &controls, std::function<QPair<QString, QString>()> request,
              QObject *parent = nullptr);

    void setSettings(const Settings &settings) { m_runner.setSettings(settings); }

    // A query the user asked for; ignored while one runs.
    void runNow();
    // What the refresh timer does on each tick: a refresh, unless a query runs or a modal
    // window (the statement viewer, an error box, a confirmation) or a popup menu is open.
    void refreshNow();
    // Cancels the running query; ignored while uninterruptible.
    void cancel();
    // While on (a KILL waits for its answer), cancel() does nothing.
    void setUninterruptible(bool on) { m_uninterruptible = on; }
    [[nodiscard]] bool isRunning() const { return m_runner.isRunning(); }
    // A refresh whose summary in the strip starts with `note` (what the user just did).
    void refreshWithNote(const QString &note);
    // The server the rows on screen came from (as typed); empty before the first rows.
    [[nodiscard]] QString rowsAddress() const { return m_rowsAddress; }
    // The worker, for work on its connection between queries (ending a session).
    [[nodiscard]] QueryRunner &runner() { return m_runner; }
    // 0 turns automatic refresh off.
    void setRefreshSeconds(int seconds);
    [[nodiscard]] static const QVector<int> &refreshChoices();

    // The last run's failure (number UserCancelled when it was cancelled), and its address.
    [[nodiscard]] const Outcome &lastOutcome() const { return m_lastOutcome; }
    [[nodiscard]] QString lastAddress() const { return m_lastAddress; }

signals:
    // After each run, with the rows (if any) in place and the strip up to date.
    void queryDone();

private:
    void start(bool refresh);
    void apply(const QueryResultPtr &result);
    void showRows(const QueryResultPtr &result);
    void setStale(bool stale);

    Controls m_c;
    std::function<QPair<QString, QString>()> m_request;
    QueryRunner m_runner;
    QTimer m_busyTimer;
    QTimer m_refreshTimer;
    QDateTime m_startedAt;
    QDateTime m_lastGood;
    bool m_refreshing = false;
    QString m_address;
    QString m_rowsAddress;
    QString m_note;
    bool m_cancelRequested = false;
    bool m_uninterruptible = false;
    Outcome m_lastOutcome;
    QString m_lastAddress;
};
