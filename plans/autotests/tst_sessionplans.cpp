/*
 * Tests readSessionPlans against a StandinServer started from a JSON scenario. Each row builds the
 * scenario from a version, a build, extra server settings and the running session's plan, connects
 * a Connection and reads one session's plans. It then checks which source the shown plan came from
 * (through planSourceText), the problems the sources report, whether unavailable() is empty, and
 * that the plan query went out with a 1000 lock timeout, low deadlock priority and read
 * uncommitted isolation. A second test turns off the login's view_server_state and expects a
 * refusal numbered 300 with no plan.
 */
#include "connection.h"
#include "plantext.h"
#include "sessionplans.h"
#include "standinserver.h"

#include <QtTest>

namespace {

// 53 idles in an open transaction; 54 runs (suspended on a lock). Both have cached plans.
QJsonObject scenario(int version, int build, const QJsonObject &serverChanges, const QString &runningPlan)
{
    // Every session row is in dbid 5 with one open transaction under the same login; only spid and
    // status differ.
    const auto session = [](int spid, const char *status) {
        return QJsonObject{{"spid", spid}, {"dbid", 5}, {"loginame", "erp_app"}, {"login_time", "2026-12-13 08:30:02.003"},
                           {"open_tran", 1}, {"status", status}};
    };
    // Plans are keyed by spid as strings. Session 53 always has "53-update-orders"; session 54's
    // plan is the row's runningPlan.
    QJsonObject server{{"version", version},
                       {"build", build},
                       {"sessions", QJsonObject{{"53", QJsonObject{{"plan", "53-update-orders"}}},
                                                {"54", QJsonObject{{"plan", runningPlan}}}}}};
    // Row settings are inserted after the defaults, so they add keys such as lightweight_profiling
    // or last_query_plan_stats, or overwrite version, build or sessions, without restating the
    // rest.
    for (auto it = serverChanges.begin(); it != serverChanges.end(); ++it)
        server.insert(it.key(), it.value());
    // The databases map turns the sessions' dbid 5 into ERP.
    return QJsonObject{{"databases", QJsonObject{{"1", "master"}, {"5", "ERP"}}},
                       {"sessions", QJsonArray{session(53, "sleeping"), session(54, "suspended")}},
                       {"server", server}};
}

} // namespace

// Which plan a server gives for a session, by version, build and settings, read through
// the stand-in as the tool reads it; and what is said when none can be shown.
class tst_SessionPlans : public QObject
{
    Q_OBJECT
private slots:
    void readsThePlanTheServerHas_data();
    void readsThePlanTheServerHas();
    void aLoginWithoutTheRightIsToldWhy();
};

// One row per version, build and setting case, each naming the source of the plan expected to be
// shown.
void tst_SessionPlans::readsThePlanTheServerHas_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("build");
    QTest::addColumn<QJsonObject>("server");
    QTest::addColumn<QString>("runningPlan");
    QTest::addColumn<int>("session");
    QTest::addColumn<QString>("best");     // planSourceText of the plan shown; empty: none
    QTest::addColumn<QString>("problem");  // a fragment of a source's problem; empty: none

    // An empty object adds no settings, so the row's version and build alone decide the source.
    const QJsonObject none;
    const QString stock = QStringLiteral("54-update-stock");
    // The rows expect only a cached plan before version 14, and on 13/4001 even with
    // lightweight_profiling on. They expect a live plan on 14/3391 with profiling, a cached one on
    // 15/4153 with profiling off, and a live one on 16 with no settings.
    QTest::newRow("2014-cached-only") << 12 << 5000 << none << stock << 54 << "缓存的计划" << "";
    QTest::newRow("2016-sp1-without-the-fix-cached") << 13 << 4001 << QJsonObject{{"lightweight_profiling", true}}
                                                     << stock << 54 << "缓存的计划" << "";
    QTest::newRow("2017-cu26-live") << 14 << 3391 << QJsonObject{{"lightweight_profiling", true}} << stock << 54
                                    << "实时计划" << "";
    QTest::newRow("2019-profiling-off-cached") << 15 << 4153 << QJsonObject{{"lightweight_profiling", false}} << stock
                                               << 54 << "缓存的计划" << "";
    QTest::newRow("2022-live") << 16 << 1000 << none << stock << 54 << "实时计划" << "";
    // Session 53 is sleeping, so it has no running statement. The rows expect the plan of its
    // recent statement, or the last actual plan when last_query_plan_stats is on.
    QTest::newRow("2022-sleeping-head-recent") << 16 << 1000 << none << stock << 53 << "最近语句的计划" << "";
    QTest::newRow("2019-last-actual") << 15 << 4153 << QJsonObject{{"last_query_plan_stats", true}} << stock << 53
                                      << "最近一次实际计划" << "";
    // A deeply nested running plan still shows the cached plan, while some source's problem must
    // contain "6335".
    QTest::newRow("nested-200-live-6335-cached-shown") << 16 << 1000 << none << "nested:200" << 54 << "缓存的计划"
                                                       << "6335";
    // With a 50 MB plan no source gives a plan, and a problem must mention "过大".
    QTest::newRow("50-mb-left-on-the-server") << 16 << 1000 << none << "size_mb:50" << 54 << "" << "过大";
    // Session 99 is absent from the scenario: no plan and no problem, so by the later check
    // unavailable() must be non-empty.
    QTest::newRow("unknown-session") << 16 << 1000 << none << stock << 99 << "" << "";
}

void tst_SessionPlans::readsThePlanTheServerHas()
{
    QFETCH(int, version);
    QFETCH(int, build);
    QFETCH(QJsonObject, server);
    QFETCH(QString, runningPlan);
    QFETCH(int, session);
    QFETCH(QString, best);
    QFETCH(QString, problem);
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(QJsonDocument(scenario(version, build, server, runningPlan)).toJson(), &error),
             qPrintable(error));
    Connection cn;
    // Both calls must yield a false value for the test to go on.
    QVERIFY(!cn.setServerAddress(standin.address()));
    QVERIFY(!cn.open());
    const SessionPlans plans = readSessionPlans(cn, session);
    QVERIFY(!plans.refused);
    // When best() is null, an empty string is compared, which matches the rows whose expected
    // source is "".
    QCOMPARE(plans.best() ? planSourceText(plans.best()->text.source) : QString(), best);
    // Problems from every source are joined with newlines, so a row's fragment may match any one
    // of them.
    QStringList problems;
    for (const SessionPlan &p : plans.plans)
        if (!p.problem.isEmpty())
            problems << p.problem;
    if (problem.isEmpty())
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    else
        QVERIFY2(problems.join('\n').contains(problem), qPrintable(problems.join('\n')));
    // unavailable() must be empty exactly when some plan is shown.
    QCOMPARE(plans.unavailable().isEmpty(), !best.isEmpty());
    // best() is non-null here because best is non-empty. These two sources are estimated plans, so
    // their first operator carries no actual rows.
    if (best == QStringLiteral("缓存的计划") || best == QStringLiteral("最近语句的计划")) // estimated: no run-time rows
        QVERIFY(!plans.best()->plan->operators.first().actualRows);

    // Sent as the tool's other extra reads are.
    bool guarded = false;
    // The log holds one JSON entry per line. Each entry whose text names
    // sys.dm_exec_text_query_plan overwrites guarded, so the last such entry decides, and guarded
    // stays false when there is none.
    for (const QByteArray &line : standin.log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.value("text").toString().contains(QLatin1String("sys.dm_exec_text_query_plan")))
            continue;
        const QJsonObject options = entry.value("options").toObject();
        guarded = options.value("lock_timeout").toInt() == 1000 && options.value("deadlock_priority").toString() == "low"
                  && options.value("isolation").toString() == "read uncommitted";
    }
    QVERIFY(guarded);
}

// The same scenario, but the only login's view_server_state is off, so reading session 54's plan
// must be refused.
void tst_SessionPlans::aLoginWithoutTheRightIsToldWhy()
{
    QJsonObject root = scenario(16, 1000, {}, QStringLiteral("54-update-stock"));
    // The login uses the default Settings() password, so the Connection's defaults can log in as
    // sa.
    root.insert("logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", Settings().password}, {"view_server_state", false}}});
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(standin.address()));
    QVERIFY(!cn.open());
    const SessionPlans plans = readSessionPlans(cn, 54);
    QVERIFY(plans.refused);
    // The refusal carries number 300.
    QCOMPARE(plans.refused->number, 300);
    QVERIFY(!plans.best());
    // The unavailable text must tell the user which right is missing.
    QVERIFY2(plans.unavailable().contains(QStringLiteral("VIEW SERVER")), qPrintable(plans.unavailable()));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication.
QTEST_GUILESS_MAIN(tst_SessionPlans)
#include "tst_sessionplans.moc"
