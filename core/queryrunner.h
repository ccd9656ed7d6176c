#pragma once

#include "error.h"
#include "record.h"
#include "settings.h"
#include "snapshot.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class CancelSignal;
class Connection;
class QThread;

// What one run of the lock query gives: its outcome and, on success, the rows and what
// the tool learnt besides them. `cancelled` when the user stopped it.
struct QueryResult
{
    Outcome outcome;
    bool cancelled = false;
    RowData rows;
    Snapshot snapshot;
    qint64 elapsedMs = 0;
    // Azure SQL Database reached in master (no database named): its user databases to
    // read instead, or why master could not list them.
    bool logicalServer = false;
    QStringList logicalDatabases;
    Outcome logicalError;
};
using QueryResultPtr = std::shared_ptr<QueryResult>;
Q_DECLARE_METATYPE(QueryResultPtr)

// Runs the lock query on one worker thread that owns its db-lib connection for the
// whole life of the runner (db-lib wants one thread per connection). One query at a
// time; the result comes back through finished() on the runner's thread.
class QueryRunner : public QObject
{
    Q_OBJECT
public:
    explicit QueryRunner(QObject *parent = nullptr);
    // Stops a running query and waits for the worker: at most about the acknowledge time
    // of a cancel, longer only while a login is under way.
    ~QueryRunner() override;

    void setSettings(const Settings &settings);
    // Starts the six steps for `address`, creating the procedure from `scriptText` when
    // missing; false (and nothing started) while a query runs.
    bool start(const QString &address, const QString &scriptText, bool withWaits = true);
    // Asks the running query to stop: the server gets a cancel; the connection is dropped
    // when it does not acknowledge within two seconds of the first call (later calls
    // change nothing). A login under way is not interrupted: it ends by its time-out at
    // the latest, and nothing is sent after it. finished() follows with `cancelled` set.
    void cancel();
    // Runs `task` on the worker thread with the worker's connection, opened to `address`
    // first unless it already is (`opened` says how that went), then `done` on this
    // object's thread. False (and nothing run) while a query or task runs.
    bool perform(const QString &address, std::function<void(Connection &cn, const Outcome &opened)> task,
                 std::function<void()> done);
    [[nodiscard]] bool isRunning() const { return m_running; }

    // Workers that were still in a login when their runner went; the process should end
    // without running static destructors under them.
    [[nodiscard]] static int abandonedWorkers();

signals:
    void finished(QueryResultPtr result);

private:
    class Worker;
    QThread *m_thread;
    Worker *m_worker;
    std::shared_ptr<CancelSignal> m_cancel;
    bool m_running = false;
    std::function<void()> m_done;
    QTimer m_nudge; // repeats the wake-up of a cancel until the worker is done
};
