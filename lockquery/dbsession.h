#pragma once

#include "error.h"
#include "loginparams.h"
#include "record.h"

#include <QString>
#include <QVector>
#include <memory>

// One db-lib connection. Errors reported through db-lib's process-wide handlers during
// a call are collected for that call; whether the call failed is decided by db-lib's
// return codes alone, so messages the server sends inside a batch that goes on (an
// error of one statement of a procedure) do not fail the call.
class DbSession
{
public:
    ~DbSession();
    DbSession(const DbSession &) = delete;
    DbSession &operator=(const DbSession &) = delete;

    [[nodiscard]] static std::unique_ptr<DbSession> open(const LoginParams &params, Error *error);

    // Sends `sql` and reads every result. With `rows`, the first result that has
    // columns is kept there and `*hasRows` tells whether one came; later ones are
    // dropped. With `notices`, the server's informational messages (severity 10 and
    // below) are appended there.
    [[nodiscard]] Outcome run(const QString &sql, RowData *rows, bool *hasRows,
                              QVector<Error> *notices = nullptr);
    // Sends `sql` and keeps every result that has columns, in order. Fails when the
    // batch or one of its statements failed.
    [[nodiscard]] Outcome runAll(const QString &sql, QVector<RowData> *results);

    // False once the server or the network has gone (a time-out also ends the session).
    [[nodiscard]] bool isAlive() const;

private:
    explicit DbSession(void *dbproc, int queryTimeoutSeconds, QString shownAddress);
    [[nodiscard]] Outcome send(const QString &sql, RowData *rows, bool *hasRows, QVector<RowData> *all,
                               QVector<Error> *notices);
    // What the next batch must start with: the text size on a new connection, the
    // session's defaults after a batch whose end may not have run.
    [[nodiscard]] QString preamble(const QString &sql);
    [[nodiscard]] Outcome receive(const QString &sql, RowData *rows, bool *hasRows, QVector<RowData> *all,
                                  QVector<Error> *notices);
    void *m_dbproc;
    QString m_pending;
    int m_queryTimeoutSeconds;
    QString m_shownAddress;
};
