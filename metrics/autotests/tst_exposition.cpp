#include "exposition.h"
#include "metricsbook.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

const qint64 sampledAt = 1765600000250; // 2025-12-13 04:26:40.250 UTC

ServerMetrics chainServer()
{
    ServerMetrics s;
    s.server = QStringLiteral("db1,14330");
    s.up = true;
    s.sampledAtMs = sampledAt;
    s.sampleDurationSeconds = 0.012;
    s.sampleFailures = 2;
    s.incidents = 5;
    s.deadlocks = 3;
    s.blocking.blockedSessions = 3;
    s.blocking.headSessions = 1;
    s.blocking.longestWaitSeconds = 38.9;
    s.blocking.summedWaitSeconds = 74.5;
    s.blocking.chainDepthMax = 2;
    s.oldestOpenTransactionSeconds = 41.25;
    s.blocking.sleepingSessionsOpenTransaction = 4;
    s.blocking.sleepingHeads = 1;
    return s;
}

// A server whose last sample failed, with figures left over from an earlier one.
ServerMetrics downServer()
{
    ServerMetrics s = chainServer();
    s.server = QStringLiteral("db2");
    s.up = false;
    s.sampleDurationSeconds = 15;
    s.sampleFailures = 7;
    s.incidents = 0;
    return s;
}

} // namespace

class tst_Exposition : public QObject
{
    Q_OBJECT

private slots:
    void writesEveryFamilyWithHelpAndType_data();
    void writesEveryFamilyWithHelpAndType();
    void downServerShowsNoBlockingFigures();
    void escapesLabelValues_data();
    void escapesLabelValues();
    void choosesFormatFromAccept_data();
    void choosesFormatFromAccept();
    void bookDropsFiguresOfAFailedSampleAndCounts();
    void historyLossesAreCounters();
    void promtoolFindsNoProblem();
};

void tst_Exposition::writesEveryFamilyWithHelpAndType_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("expected");

    QTest::newRow("prometheus-text") << int(ExpositionFormat::PrometheusText) << QStringLiteral(
        "# HELP mssql_up Whether the last sample read the server (1) or not (0).\n"
        "# TYPE mssql_up gauge\n"
        "mssql_up{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_blocked_sessions Sessions waiting on a lock or latch held by another session.\n"
        "# TYPE mssql_blocking_blocked_sessions gauge\n"
        "mssql_blocking_blocked_sessions{server=\"db1,14330\"} 3\n"
        "# HELP mssql_blocking_head_sessions Heads of blocking chains: sessions, or odd blockers, that block others and wait on nobody.\n"
        "# TYPE mssql_blocking_head_sessions gauge\n"
        "mssql_blocking_head_sessions{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_sleeping_head_sessions Heads of blocking chains that are sleeping (running nothing) with a transaction open.\n"
        "# TYPE mssql_blocking_sleeping_head_sessions gauge\n"
        "mssql_blocking_sleeping_head_sessions{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_longest_wait_seconds The longest current wait of a blocked session.\n"
        "# TYPE mssql_blocking_longest_wait_seconds gauge\n"
        "mssql_blocking_longest_wait_seconds{server=\"db1,14330\"} 38.9\n"
        "# HELP mssql_blocking_summed_wait_seconds The sum of the blocked sessions' current waits.\n"
        "# TYPE mssql_blocking_summed_wait_seconds gauge\n"
        "mssql_blocking_summed_wait_seconds{server=\"db1,14330\"} 74.5\n"
        "# HELP mssql_blocking_chain_depth_max Levels below the head of the deepest blocking chain (0 when nothing is blocked).\n"
        "# TYPE mssql_blocking_chain_depth_max gauge\n"
        "mssql_blocking_chain_depth_max{server=\"db1,14330\"} 2\n"
        "# HELP mssql_blocking_incidents_total Blocking incidents opened since the recorder started.\n"
        "# TYPE mssql_blocking_incidents_total counter\n"
        "mssql_blocking_incidents_total{server=\"db1,14330\"} 5\n"
        "# HELP mssql_deadlocks_total Deadlocks the server's system_health session recorded since the recorder started.\n"
        "# TYPE mssql_deadlocks_total counter\n"
        "mssql_deadlocks_total{server=\"db1,14330\"} 3\n"
        "# HELP mssql_oldest_open_transaction_seconds Age of the oldest open transaction on the server at its last read (0 when none is open).\n"
        "# TYPE mssql_oldest_open_transaction_seconds gauge\n"
        "mssql_oldest_open_transaction_seconds{server=\"db1,14330\"} 41.25\n"
        "# HELP mssql_sleeping_sessions_open_transaction Sessions sleeping (running nothing) with a transaction open, blocking or not.\n"
        "# TYPE mssql_sleeping_sessions_open_transaction gauge\n"
        "mssql_sleeping_sessions_open_transaction{server=\"db1,14330\"} 4\n"
        "# HELP morvane_sample_duration_seconds How long the last sample of the server took.\n"
        "# TYPE morvane_sample_duration_seconds gauge\n"
        "morvane_sample_duration_seconds{server=\"db1,14330\"} 0.012\n"
        "# HELP morvane_sample_failures_total Samples of the server that failed since the recorder started.\n"
        "# TYPE morvane_sample_failures_total counter\n"
        "morvane_sample_failures_total{server=\"db1,14330\"} 2\n"
        "# HELP morvane_last_sample_timestamp_seconds When the last sample of the server ended, failed or not, in seconds since the epoch.\n"
        "# TYPE morvane_last_sample_timestamp_seconds gauge\n"
        "morvane_last_sample_timestamp_seconds{server=\"db1,14330\"} 1765600000.25\n");

    // Counters' families lose _total, seconds carry a UNIT line, and # EOF ends the text.
    QTest::newRow("openmetrics") << int(ExpositionFormat::OpenMetrics) << QStringLiteral(
        "# HELP mssql_up Whether the last sample read the server (1) or not (0).\n"
        "# TYPE mssql_up gauge\n"
        "mssql_up{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_blocked_sessions Sessions waiting on a lock or latch held by another session.\n"
        "# TYPE mssql_blocking_blocked_sessions gauge\n"
        "mssql_blocking_blocked_sessions{server=\"db1,14330\"} 3\n"
        "# HELP mssql_blocking_head_sessions Heads of blocking chains: sessions, or odd blockers, that block others and wait on nobody.\n"
        "# TYPE mssql_blocking_head_sessions gauge\n"
        "mssql_blocking_head_sessions{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_sleeping_head_sessions Heads of blocking chains that are sleeping (running nothing) with a transaction open.\n"
        "# TYPE mssql_blocking_sleeping_head_sessions gauge\n"
        "mssql_blocking_sleeping_head_sessions{server=\"db1,14330\"} 1\n"
        "# HELP mssql_blocking_longest_wait_seconds The longest current wait of a blocked session.\n"
        "# TYPE mssql_blocking_longest_wait_seconds gauge\n"
        "# UNIT mssql_blocking_longest_wait_seconds seconds\n"
        "mssql_blocking_longest_wait_seconds{server=\"db1,14330\"} 38.9\n"
        "# HELP mssql_blocking_summed_wait_seconds The sum of the blocked sessions' current waits.\n"
        "# TYPE mssql_blocking_summed_wait_seconds gauge\n"
        "# UNIT mssql_blocking_summed_wait_seconds seconds\n"
        "mssql_blocking_summed_wait_seconds{server=\"db1,14330\"} 74.5\n"
        "# HELP mssql_blocking_chain_depth_max Levels below the head of the deepest blocking chain (0 when nothing is blocked).\n"
        "# TYPE mssql_blocking_chain_depth_max gauge\n"
        "mssql_blocking_chain_depth_max{server=\"db1,14330\"} 2\n"
        "# HELP mssql_blocking_incidents Blocking incidents opened since the recorder started.\n"
        "# TYPE mssql_blocking_incidents counter\n"
        "mssql_blocking_incidents_total{server=\"db1,14330\"} 5\n"
        "# HELP mssql_deadlocks Deadlocks the server's system_health session recorded since the recorder started.\n"
        "# TYPE mssql_deadlocks counter\n"
        "mssql_deadlocks_total{server=\"db1,14330\"} 3\n"
        "# HELP mssql_oldest_open_transaction_seconds Age of the oldest open transaction on the server at its last read (0 when none is open).\n"
        "# TYPE mssql_oldest_open_transaction_seconds gauge\n"
        "# UNIT mssql_oldest_open_transaction_seconds seconds\n"
        "mssql_oldest_open_transaction_seconds{server=\"db1,14330\"} 41.25\n"
        "# HELP mssql_sleeping_sessions_open_transaction Sessions sleeping (running nothing) with a transaction open, blocking or not.\n"
        "# TYPE mssql_sleeping_sessions_open_transaction gauge\n"
        "mssql_sleeping_sessions_open_transaction{server=\"db1,14330\"} 4\n"
        "# HELP morvane_sample_duration_seconds How long the last sample of the server took.\n"
        "# TYPE morvane_sample_duration_seconds gauge\n"
        "# UNIT morvane_sample_duration_seconds seconds\n"
        "morvane_sample_duration_seconds{server=\"db1,14330\"} 0.012\n"
        "# HELP morvane_sample_failures Samples of the server that failed since the recorder started.\n"
        "# TYPE morvane_sample_failures counter\n"
        "morvane_sample_failures_total{server=\"db1,14330\"} 2\n"
        "# HELP morvane_last_sample_timestamp_seconds When the last sample of the server ended, failed or not, in seconds since the epoch.\n"
        "# TYPE morvane_last_sample_timestamp_seconds gauge\n"
        "# UNIT morvane_last_sample_timestamp_seconds seconds\n"
        "morvane_last_sample_timestamp_seconds{server=\"db1,14330\"} 1765600000.25\n"
        "# EOF\n");
}

void tst_Exposition::writesEveryFamilyWithHelpAndType()
{
    QFETCH(int, format);
    QFETCH(QString, expected);
    const QString text = QString::fromUtf8(writeExposition({chainServer()}, ExpositionFormat(format)));
    QCOMPARE(text.split(QLatin1Char('\n')), expected.split(QLatin1Char('\n')));
}

void tst_Exposition::downServerShowsNoBlockingFigures()
{
    const QString text = QString::fromUtf8(
        writeExposition({chainServer(), downServer()}, ExpositionFormat::PrometheusText));
    QStringList db2;
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("server=\"db2\"")))
            db2 << line;
    QCOMPARE(db2, QStringList({
        QStringLiteral("mssql_up{server=\"db2\"} 0"),
        QStringLiteral("mssql_blocking_incidents_total{server=\"db2\"} 0"),
        QStringLiteral("mssql_deadlocks_total{server=\"db2\"} 3"),
        QStringLiteral("morvane_sample_duration_seconds{server=\"db2\"} 15"),
        QStringLiteral("morvane_sample_failures_total{server=\"db2\"} 7"),
        QStringLiteral("morvane_last_sample_timestamp_seconds{server=\"db2\"} 1765600000.25"),
    }));
    // Each family's lines stay together: the down server's follow the up one's.
    QVERIFY(text.contains(QLatin1String("mssql_up{server=\"db1,14330\"} 1\nmssql_up{server=\"db2\"} 0\n")));

    // With every server down the blocking families are gone, HELP and TYPE included.
    const QByteArray allDown = writeExposition({downServer()}, ExpositionFormat::PrometheusText);
    QVERIFY(!allDown.contains("mssql_blocking_blocked_sessions"));
    QVERIFY(!allDown.contains("mssql_oldest_open_transaction_seconds"));
    QVERIFY(allDown.contains("# TYPE mssql_up gauge\n"));
}

void tst_Exposition::escapesLabelValues_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("named-instance") << QStringLiteral("db1\\SALES,1433") << QByteArray("db1\\\\SALES,1433");
    QTest::newRow("quote") << QStringLiteral("a\"b") << QByteArray("a\\\"b");
    QTest::newRow("line-feed") << QStringLiteral("a\nb") << QByteArray("a\\nb");
    QTest::newRow("ipv6-and-utf8") << QStringLiteral("[::1]:1433 数据库") << QByteArray("[::1]:1433 数据库");
}

void tst_Exposition::escapesLabelValues()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, written);
    QCOMPARE(escapeLabelValue(server), written);
    ServerMetrics s = chainServer();
    s.server = server;
    QVERIFY(writeExposition({s}, ExpositionFormat::PrometheusText)
                .contains("mssql_up{server=\"" + written + "\"} 1\n"));
}

void tst_Exposition::choosesFormatFromAccept_data()
{
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<bool>("openMetrics");
    QTest::newRow("prometheus-2.42") << QByteArray("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1") << true;
    QTest::newRow("text-only") << QByteArray("text/plain;version=0.0.4") << false;
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("unversioned") << QByteArray("Application/OpenMetrics-Text") << true;
    QTest::newRow("old-version-only") << QByteArray("application/openmetrics-text; version=0.0.1, text/plain") << false;
    QTest::newRow("refused") << QByteArray("application/openmetrics-text;q=0, text/plain") << false;
}

void tst_Exposition::choosesFormatFromAccept()
{
    QFETCH(QByteArray, accept);
    QFETCH(bool, openMetrics);
    QCOMPARE(formatForAccept(accept) == ExpositionFormat::OpenMetrics, openMetrics);
}

void tst_Exposition::bookDropsFiguresOfAFailedSampleAndCounts()
{
    MetricsBook book({QStringLiteral("db1"), QStringLiteral("db2")});
    QVERIFY(book.text(ExpositionFormat::PrometheusText).isEmpty()); // nothing sampled yet

    BlockingFigures figures;
    figures.blockedSessions = 4;
    book.recordSuccess(QStringLiteral("db1"), sampledAt, 0.5, figures);
    book.countIncident(QStringLiteral("db1"));
    QByteArray text = book.text(ExpositionFormat::PrometheusText);
    QVERIFY(text.contains("mssql_blocking_blocked_sessions{server=\"db1\"} 4\n"));
    QVERIFY(text.contains("mssql_blocking_incidents_total{server=\"db1\"} 1\n"));
    QVERIFY(!text.contains("db2")); // not sampled yet

    book.recordFailure(QStringLiteral("db1"), sampledAt + 5000, 15);
    text = book.text(ExpositionFormat::PrometheusText);
    QVERIFY(text.contains("mssql_up{server=\"db1\"} 0\n"));
    QVERIFY(!text.contains("mssql_blocking_blocked_sessions"));
    QVERIFY(text.contains("mssql_blocking_incidents_total{server=\"db1\"} 1\n"));
    QVERIFY(text.contains("morvane_sample_failures_total{server=\"db1\"} 1\n"));

    book.recordSuccess(QStringLiteral("db1"), sampledAt + 10000, 0.5, {});
    QVERIFY(book.text(ExpositionFormat::PrometheusText)
                .contains("mssql_blocking_blocked_sessions{server=\"db1\"} 0\n"));

    // The oldest transaction comes from a read of its own: none open shows 0, a failed
    // read nothing, and a failed sample drops it until the next read.
    const QByteArray oldest = "mssql_oldest_open_transaction_seconds{server=\"db1\"} ";
    QVERIFY(!book.text(ExpositionFormat::PrometheusText).contains(oldest));
    book.setOldestTransaction(QStringLiteral("db1"), 1531.88);
    QVERIFY(book.text(ExpositionFormat::PrometheusText).contains(oldest + "1531.88\n"));
    book.setOldestTransaction(QStringLiteral("db1"), 0);
    QVERIFY(book.text(ExpositionFormat::PrometheusText).contains(oldest + "0\n"));
    book.setOldestTransaction(QStringLiteral("db1"), std::nullopt);
    QVERIFY(!book.text(ExpositionFormat::PrometheusText).contains("mssql_oldest_open_transaction_seconds"));
    book.setOldestTransaction(QStringLiteral("db1"), 60);
    book.recordFailure(QStringLiteral("db1"), sampledAt + 15000, 15);
    book.recordSuccess(QStringLiteral("db1"), sampledAt + 20000, 0.5, {});
    QVERIFY(!book.text(ExpositionFormat::PrometheusText).contains("mssql_oldest_open_transaction_seconds"));
}

// What the team's history lost: counters without the server label, named by each format's rule.
void tst_Exposition::historyLossesAreCounters()
{
    const HistoryLosses losses{3, 5};
    const QByteArray text = writeExposition({chainServer()}, ExpositionFormat::PrometheusText, 0, losses);
    QVERIFY(text.contains("# TYPE morvane_history_forward_rejected_total counter\nmorvane_history_forward_rejected_total 3\n"));
    QVERIFY(text.contains("# TYPE morvane_history_dropped_unsent_total counter\nmorvane_history_dropped_unsent_total 5\n"));
    const QByteArray open = writeExposition({chainServer()}, ExpositionFormat::OpenMetrics, 0, losses);
    QVERIFY(open.contains("# TYPE morvane_history_forward_rejected counter\nmorvane_history_forward_rejected_total 3\n"));
    QVERIFY(open.endsWith("morvane_history_dropped_unsent_total 5\n# EOF\n"));
    QVERIFY(!writeExposition({chainServer()}, ExpositionFormat::PrometheusText, 0).contains("morvane_history_forward_rejected"));
}

void tst_Exposition::promtoolFindsNoProblem()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    // With a forwarder's backlog, a family without the server label after the servers'.
    const QByteArray text = writeExposition({chainServer(), downServer()}, ExpositionFormat::PrometheusText, 12);
    QVERIFY(text.endsWith("# TYPE morvane_history_forward_backlog gauge\nmorvane_history_forward_backlog 12\n"));
    QVERIFY(writeExposition({chainServer()}, ExpositionFormat::OpenMetrics, 0).endsWith("morvane_history_forward_backlog 0\n# EOF\n"));
    check.write(text + writeExposition({}, ExpositionFormat::PrometheusText, std::nullopt, HistoryLosses{1, 2}));
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(60000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
}

QTEST_GUILESS_MAIN(tst_Exposition)
#include "tst_exposition.moc"
