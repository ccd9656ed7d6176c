#pragma once

#include "settings.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <sybdb.h>

// A minimal db-lib client for the stand-in's tests: messages from the server are
// collected, results read as text. For one test file per executable (db-lib's handlers
// are process-wide).
namespace {

// Parallel lists: the i-th number, text and procedure name belong to the same server message.
QList<int> g_messages;
QStringList g_messageTexts;
QStringList g_messageProcedures;
int g_dbccNotices = 0; // 2528, one per DBCC command that completed

int onMessage(DBPROCESS *, DBINT number, int, int, char *text, char *, char *procedure, int)
{
    // 2528 is only counted, and 5701 and 5703 are dropped, so none of them reaches the lists tests
    // compare.
    if (number == 2528) {
        ++g_dbccNotices;
    } else if (number != 5701 && number != 5703) {
        g_messages << int(number);
        g_messageTexts << QString::fromUtf8(text);
        g_messageProcedures << QString::fromUtf8(procedure ? procedure : "");
    }
    return 0;
}

int onError(DBPROCESS *, int, int dberr, int, char *, char *)
{
    // A timeout answers INT_TIMEOUT and every other error INT_CANCEL. tst_Standin's attention test
    // runs another query on the same connection after a timeout.
    return dberr == SYBETIME ? INT_TIMEOUT : INT_CANCEL;
}

struct Result
{
    // ok is true only when dbresults ran to NO_MORE_RESULTS after a successful dbsqlexec. columns
    // and types describe the last result set that had columns, while rows gather the rows of every
    // such set.
    bool ok = false;
    QStringList columns;
    QList<int> types;        // db-lib's type of each column
    QList<QStringList> rows; // NULL reads as "<null>"
};

class Client
{
public:
    ~Client()
    {
        if (m_proc)
            dbclose(m_proc);
    }
    bool open(int port, const QString &password, const QString &database = QString(),
              const QString &user = QStringLiteral("sa"))
    {
        // A function-local static runs dbinit and installs both handlers once per process, however
        // many clients open.
        static const bool initialised = [] {
            dbinit();
            dbmsghandle(onMessage);
            dberrhandle(onError);
            return true;
        }();
        Q_UNUSED(initialised);
        // Only numbers and texts are cleared here; g_messageProcedures and g_dbccNotices keep what
        // the last run left until the next run.
        g_messages.clear();
        g_messageTexts.clear();
        LOGINREC *login = dblogin();
        DBSETLUSER(login, user.toUtf8().constData());
        DBSETLPWD(login, password.toUtf8().constData());
        DBSETLAPP(login, "tst_standin");
        DBSETLCHARSET(login, "UTF-8");
        DBSETLVERSION(login, DBVERSION_74);
        if (!database.isEmpty())
            DBSETLDBNAME(login, database.toUtf8().constData());
        dbsetlogintime(5);
        m_proc = dbopen(login, QByteArrayLiteral("127.0.0.1:%1").replace("%1", QByteArray::number(port)).constData());
        // The login record is freed once dbopen has used it. m_proc is null when the login failed,
        // and open then returns false.
        dbloginfree(login);
        return m_proc != nullptr;
    }
    Result run(const QString &sql)
    {
        g_messages.clear();
        g_messageTexts.clear();
        g_messageProcedures.clear();
        g_dbccNotices = 0;
        Result r;
        if (dbcmd(m_proc, sql.toUtf8().constData()) != SUCCEED || dbsqlexec(m_proc) != SUCCEED)
            return r;
        RETCODE rc;
        while ((rc = dbresults(m_proc)) == SUCCEED) {
            const int n = dbnumcols(m_proc);
            // A result with no columns is skipped without clearing the columns of an earlier set.
            if (n == 0)
                continue;
            r.columns.clear();
            r.types.clear();
            for (int c = 1; c <= n; ++c) {
                r.columns << QString::fromUtf8(dbcolname(m_proc, c));
                r.types << dbcoltype(m_proc, c);
            }
            while (dbnextrow(m_proc) != NO_MORE_ROWS) {
                QStringList row;
                for (int c = 1; c <= n; ++c) {
                    BYTE *data = dbdata(m_proc, c);
                    if (!data) {
                        row << QStringLiteral("<null>");
                        continue;
                    }
                    const int type = dbcoltype(m_proc, c);
                    // Character types are taken as UTF-8 bytes of their stored length, so trailing
                    // padding is kept.
                    if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT) {
                        row << QString::fromUtf8(reinterpret_cast<const char *>(data), dbdatlen(m_proc, c));
                    } else {
                        // Other types are converted by dbconvert into a zeroed 64-byte buffer,
                        // leaving room for the terminating zero, and then trimmed; for example, a
                        // bigint 41200 reads as "41200".
                        char buffer[64] = {};
                        dbconvert(m_proc, type, data, dbdatlen(m_proc, c), SYBCHAR, reinterpret_cast<BYTE *>(buffer), sizeof buffer - 1);
                        row << QString::fromLatin1(buffer).trimmed();
                    }
                }
                r.rows << row;
            }
        }
        r.ok = rc == NO_MORE_RESULTS;
        return r;
    }
    // dbsettime is process-wide in db-lib, so it applies to every client; 0 means no limit.
    void setTimeout(int seconds) { dbsettime(seconds); }

private:
    DBPROCESS *m_proc = nullptr;
};

QString password()
{
    return Settings().password;
}

int column(const Result &r, const QString &name)
{
    // -1 when no column has that name.
    return int(r.columns.indexOf(name));
}

QStringList columnValues(const Result &r, const QString &name)
{
    QStringList values;
    const int c = column(r, name);
    for (const QStringList &row : r.rows)
        values << (c >= 0 ? row.at(c).trimmed() : QString());
    return values;
}

} // namespace
