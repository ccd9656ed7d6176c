/*
 * Fills a history store with made-up blocking data: the file is opened, then one bulk transaction
 * takes every sample, and endBulk commits it. Each incident is a run of samples five seconds apart
 * in which one head session blocks one to four waiters, followed by one empty sample. Each sample
 * goes through IncidentTracker::add, is written with the events that add returned, and those
 * events, after write has had them by pointer, go back to the tracker through setIds before the
 * next sample.
 */
#include "synthetichistory.h"

#include "historystore.h"

#include <QRandomGenerator>

bool writeSyntheticHistory(const QString &path, const QDateTime &end, int days, int incidents, int servers,
                           QString *error, bool outbox)
{
    HistoryStore store;
    store.outbox().setEnabled(outbox);
    if (!store.open(path, error))
        return false;
    static const char *const programs[] = {"订单服务", "Inventory Sync", "报表中心", "jdbc", "SQLAgent - TSQL JobStep"};
    static const char *const logins[] = {"app_user", "sync", "report", "sa"};
    static const char *const hosts[] = {"APP-01", "APP-03", "BI-SRV", "财务-PC07"};
    static const char *const statements[] = {
        "begin tran\nupdate 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-1001'",
        "update 订单 set 状态 = 3 where 订单号 = 1001",
        "select 地区, sum(金额) from 销售明细 group by 地区",
        "delete from session_cache where expires < getdate()",
        "insert into audit_log(event, detail) values ('checkout', '订单已提交')",
    };
    // A fixed seed, so the same arguments give the same history on every run.
    QRandomGenerator random(7);
    IncidentTracker tracker(5);
    const qint64 spanMs = qint64(days) * 86400 * 1000;
    // Incident spacing, at least 30 s; qMax(incidents, 1) keeps a zero count from dividing by
    // zero. For example, days = 7 and incidents = 1000 give 604800000 / 1000 = 604800 ms, about
    // ten minutes apart.
    const qint64 stepMs = qMax<qint64>(spanMs / qMax(incidents, 1), 30000);
    const QDateTime start = end.addMSecs(-spanMs);
    if (!store.writer().beginBulk()) {
        *error = QStringLiteral("cannot begin a transaction");
        return false;
    }
    for (int i = 0; i < incidents; ++i) {
        // Incidents go round the servers in turn (db1, db2, …); `servers` must be at least 1 for
        // the modulo.
        const QString server = QStringLiteral("db%1.example:1433").arg(i % servers + 1);
        const QDateTime at = start.addMSecs(qint64(i) * stepMs);
        // head picks from the five programs and statements; logins and hosts have four entries,
        // hence head % 4.
        const int head = int(random.bounded(5));
        const int samples = 1 + int(random.bounded(4));
        const int victims = 1 + int(random.bounded(4));
        // k == samples adds one more sample with no sessions, so every incident ends on a sample
        // with no blocking.
        for (int k = 0; k <= samples; ++k) {
            BlockingSample s;
            s.server = server;
            s.time = at.addSecs(5 * k);
            s.ok = true;
            if (k < samples) {
                SampledSession h;
                h.spid = 52 + head;
                h.loginTime = at.addSecs(-3600);
                h.login = QString::fromUtf8(logins[head % 4]);
                h.host = QString::fromUtf8(hosts[head % 4]);
                h.program = QString::fromUtf8(programs[head]);
                h.statement = QString::fromUtf8(statements[head]);
                h.openTran = 1;
                s.sessions.append(h);
                for (int v = 0; v < victims; ++v) {
                    SampledSession w;
                    w.spid = 70 + v;
                    w.loginTime = at.addSecs(-60);
                    w.blocker = h.spid;
                    // Waits grow by 5 s a sample, matching the sample spacing, and each waiter is
                    // 100 ms apart: k = 1, v = 2 gives 10200 ms.
                    w.waitMs = 5000 * (k + 1) + 100 * v;
                    w.waitType = QStringLiteral("LCK_M_X");
                    w.waitResource = QStringLiteral("KEY: 5:72057594045136896 (8194443284a0)");
                    w.login = QStringLiteral("app_user");
                    w.program = QStringLiteral("订单服务");
                    // With v at most 3, (head + v + 1) % 5 never equals head, so no waiter runs
                    // the head's statement.
                    w.statement = QString::fromUtf8(statements[(head + v + 1) % 5]);
                    s.sessions.append(w);
                }
            }
            // Sessions are complete here, so derive() runs before the tracker sees the sample.
            s.derive();
            QVector<IncidentTracker::Event> events = tracker.add(s);
            if (!store.writer().write(s, &events, error))
                return false;
            tracker.setIds(events);
        }
    }
    if (!store.writer().endBulk()) {
        *error = QStringLiteral("cannot commit");
        return false;
    }
    return true;
}
