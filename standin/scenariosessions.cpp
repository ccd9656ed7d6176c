/*
 * Reads one session entry of a scenario into rows of a process table: the session's own row, then
 * one row per entry of its "threads" array. Every key is checked through the scenariokeys helpers,
 * and a bad or unknown key makes `fail` report the key's full path. Each thread row starts as a
 * copy of the session row and then takes its own kpid, blocked, status and wait fields. Wait
 * fields the JSON leaves out are handed to fillWait, which is told which ones were absent.
 */
#include "scenariosessions.h"

#include "scenariokeys.h"
#include "sysprocesses.h"

#include <QSet>

namespace standin {

using namespace scenariokeys;

namespace {

// Falls back to `fallback` when the key is absent, then parses the text. Text that does not parse
// fails at this key's path, so a malformed fallback would fail here too.
SqlDateTime readDateTime(const QJsonObject &o, const QString &path, const char *key, const QString &fallback)
{
    QString text = fallback;
    optional(o, path, key, &text);
    SqlDateTime t;
    if (!parseSqlDateTime(text, &t))
        fail(keyPath(path, QLatin1String(key)), QStringLiteral("expected \"YYYY-MM-DD HH:MM:SS.mmm\""));
    return t;
}

// `optional` reports whether each key was present. fillWait is then told only which of the three
// wait fields were missing. waittime is capped at 2^53, the largest integer a JSON double holds
// exactly.
void readWait(const QJsonObject &o, const QString &path, Session *s)
{
    const bool type = optional(o, path, "lastwaittype", &s->lastwaittype);
    const bool resource = optional(o, path, "waitresource", &s->waitresource);
    const bool time = optional(o, path, "waittime", &s->waittime, 0, INT64_C(1) << 53);
    fillWait(s, !type, !resource, !time);
}

} // namespace

// Threads share everything with their session but kpid, blocked, status and the wait.
std::vector<Session> readSession(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path,
              {"spid", "kpid", "blocked", "dbid", "uid", "loginame", "cpu", "login_time", "open_tran",
               "status", "hostname", "program_name", "hostprocess", "nt_domain", "net_address",
               "waittime", "lastwaittype", "waitresource", "last_batch", "threads",
               "inputbuffer", "gone_before_inputbuffer", "is_user_process", "rollback"});
    Session s;
    // This explicit check gives an absent spid the plain "missing" message, before `required`
    // checks its range of 1 to 32767.
    if (!o.contains(QLatin1String("spid")))
        fail(keyPath(path, QStringLiteral("spid")), QStringLiteral("missing"));
    required(o, path, "spid", &s.spid, 1, 32767);
    optional(o, path, "kpid", &s.kpid, -32768, 32767);
    optional(o, path, "blocked", &s.blocked, -32768, 32767);
    optional(o, path, "dbid", &s.dbid, 0, 32767);
    optional(o, path, "uid", &s.uid, -32768, 32767);
    optional(o, path, "cpu", &s.cpu, INT32_MIN, INT32_MAX);
    optional(o, path, "open_tran", &s.openTran, 0, 32767);
    optional(o, path, "loginame", &s.loginame);
    optional(o, path, "status", &s.status);
    optional(o, path, "hostname", &s.hostname);
    optional(o, path, "program_name", &s.programName);
    optional(o, path, "hostprocess", &s.hostprocess);
    optional(o, path, "nt_domain", &s.ntDomain);
    optional(o, path, "net_address", &s.netAddress);
    // An absent login_time gets this fixed default, so every session has a login time to compare
    // against.
    s.loginTime = readDateTime(o, path, "login_time", QStringLiteral("2026-12-13 09:00:00.000"));
    // An absent last_batch copies the login time, so a session that never sent a batch reports its
    // login instant.
    s.lastBatch = o.contains(QLatin1String("last_batch")) ? readDateTime(o, path, "last_batch", QString())
                                                          : s.loginTime;
    const QJsonValue buffer = o.value(QLatin1String("inputbuffer"));
    // A null or absent inputbuffer leaves the field at its default. Any other value that is not a
    // string fails at this key.
    if (!buffer.isNull() && !buffer.isUndefined())
        s.inputbuffer = as<QString>(buffer, keyPath(path, "inputbuffer"));
    readWait(o, path, &s);
    optional(o, path, "gone_before_inputbuffer", &s.goneBeforeInputbuffer);
    // The default depends on the spid: spid 50 gives false and spid 51 gives true. An explicit
    // is_user_process then overrides it.
    s.userProcess = s.spid >= 51;
    optional(o, path, "is_user_process", &s.userProcess);
    QJsonObject rollback;
    // Once a rollback object is given, both keys are required: percent in 0..100 and seconds_left
    // as a non-negative int.
    if (optional(o, path, "rollback", &rollback)) {
        const QString rollbackPath = keyPath(path, QStringLiteral("rollback"));
        checkKeys(rollback, rollbackPath, {"percent", "seconds_left"});
        Session::Rollback r;
        required(rollback, rollbackPath, "percent", &r.percent, 0, 100);
        required(rollback, rollbackPath, "seconds_left", &r.secondsLeft, 0, INT32_MAX);
        s.rollback = r;
    }

    std::vector<Session> rows{s};
    QJsonArray threads;
    optional(o, path, "threads", &threads);
    // The set is seeded with the session's own kpid, so a thread repeating it fails as a duplicate
    // just like two equal thread kpids.
    QSet<int> kpids{s.kpid};
    for (int i = 0; i < threads.size(); ++i) {
        const QString threadPath = keyPath(path, QStringLiteral("threads[%1]").arg(i));
        const QJsonObject t = as<QJsonObject>(threads.at(i), threadPath);
        checkKeys(t, threadPath, {"kpid", "blocked", "status", "waittime", "lastwaittype", "waitresource"});
        // The copy carries spid, login, database and the other session fields. ecid counts from 1,
        // so threads[0] becomes ecid 1 and the session row keeps ecid 0.
        Session thread = s;
        thread.ecid = i + 1;
        required(t, threadPath, "kpid", &thread.kpid, -32768, 32767);
        if (kpids.contains(thread.kpid))
            fail(keyPath(threadPath, "kpid"), QStringLiteral("duplicate kpid %1 in this session").arg(thread.kpid));
        kpids.insert(thread.kpid);
        // A thread's blocked, unlike the other copied fields, does not inherit the session's
        // value. It is 0 unless the thread gives one.
        thread.blocked = 0;
        optional(t, threadPath, "blocked", &thread.blocked, -32768, 32767);
        optional(t, threadPath, "status", &thread.status);
        // The session's wait is cleared to Session defaults before readWait runs. Without this,
        // fillWait would see the session's wait as already set for every thread that gives no wait
        // of its own.
        thread.lastwaittype = Session().lastwaittype;
        thread.waitresource.clear();
        thread.waittime = 0;
        readWait(t, threadPath, &thread);
        rows.push_back(std::move(thread));
    }
    return rows;
}

} // namespace standin
