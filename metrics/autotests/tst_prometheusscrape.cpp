#include "standinserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

// A recorder watching two stand-ins, one with a chain and one that is down, scraped by
// Debian's Prometheus: what Prometheus stored must be the scenario's figures.
class tst_PrometheusScrape : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void prometheusStoresTheScenariosFigures();
    void dashboardTakesItsDataSourceAndServerAsInputs();
    void dashboardPanelsReturnSeries_data();
    void dashboardPanelsReturnSeries();
    void cleanupTestCase();

private:
    // Prometheus' instant query; the result's vector, or an empty array on any failure.
    QJsonArray query(const QString &promql);
    QByteArray get(const QUrl &url, const QByteArray &accept = {});
    QString failureContext();

    QString m_prometheusPath;
    QString m_promtoolPath;
    StandinServer m_chain;
    QString m_downAddress;
    QProcess m_recorder;
    QByteArray m_recorderOutput;
    QProcess m_prometheus;
    QTemporaryDir m_dir;
    QUrl m_metrics;
    int m_prometheusPort = 0;
    QNetworkAccessManager m_network;
};

namespace {

QJsonObject dashboard()
{
    QFile file(QStringLiteral(MORVANE_GRAFANA_DASHBOARD));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A loopback port nothing listens on once this returns.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

void tst_PrometheusScrape::initTestCase()
{
    m_prometheusPath = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    m_promtoolPath = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (m_prometheusPath.isEmpty() || m_promtoolPath.isEmpty())
        QSKIP("Debian's prometheus package (prometheus, promtool) is not installed; tools/ensure-deps.sh installs it");
    QVERIFY(m_dir.isValid());
    m_network.setProxy(QNetworkProxy::NoProxy);

    QString error;
    // Its system_health session holds an old deadlock, kept without counting, and one
    // stamped after the recorder's start, which the counter counts.
    const auto deadlock = [](const char *time) {
        return QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock", "conversion"}};
    };
    const QJsonObject health{
        {"files", QJsonArray{QJsonObject{
                      {"name", "system_health_0_1.xel"},
                      {"buffers", QJsonArray{QJsonObject{{"offset", 5120}, {"events", QJsonArray{deadlock("2020-01-01T00:00:00.000Z")}}},
                                             QJsonObject{{"offset", 9216}, {"events", QJsonArray{deadlock("2099-01-01T00:00:00.000Z")}}}}}}}}};
    // Its clock stands still, so the oldest open transaction has a known age.
    const QJsonObject server{{"now", "2026-12-13 10:00:00.000"}};
    QVERIFY2(m_chain.startWithChanges(QStringLiteral("chain.json"), {{"system_health", health}, {"server", server}}, &error),
             qPrintable(error));
    m_downAddress = QStringLiteral("127.0.0.1:%1").arg(freePort());

    m_recorder.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_recorder, &QProcess::readyRead, this, [this] { m_recorderOutput += m_recorder.readAll(); });
    m_recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                     {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                      QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0"),
                      QStringLiteral("--metrics-textfile"), m_dir.filePath(QStringLiteral("morvane.prom")),
                      m_chain.address(), m_downAddress});
    static const QRegularExpression at(QStringLiteral("metrics at (http://127\\.0\\.0\\.1:\\d+/metrics)"));
    QTRY_VERIFY_WITH_TIMEOUT(at.match(QString::fromUtf8(m_recorderOutput)).hasMatch()
                                 || m_recorder.state() == QProcess::NotRunning, 30000);
    QVERIFY2(at.match(QString::fromUtf8(m_recorderOutput)).hasMatch(), failureContext().toUtf8());
    m_metrics = QUrl(at.match(QString::fromUtf8(m_recorderOutput)).captured(1));

    const QString config = m_dir.filePath(QStringLiteral("prometheus.yml"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("global:\n"
                              "  scrape_interval: 1s\n"
                              "  scrape_timeout: 1s\n"
                              "  evaluation_interval: 1s\n"
                              "rule_files: ['%1']\n"
                              "scrape_configs:\n"
                              "  - job_name: morvane\n"
                              "    static_configs:\n"
                              "      - targets: ['%2']\n")
                   .arg(QStringLiteral(MORVANE_RULES_FILE), m_metrics.authority())
                   .toUtf8());
    file.close();
    m_prometheusPort = freePort();
    m_prometheus.setProcessChannelMode(QProcess::MergedChannels);
    m_prometheus.setStandardOutputFile(m_dir.filePath(QStringLiteral("prometheus.log")));
    m_prometheus.start(m_prometheusPath,
                       {QStringLiteral("--config.file=") + config,
                        QStringLiteral("--storage.tsdb.path=") + m_dir.filePath(QStringLiteral("data")),
                        QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_prometheusPort)});
    QVERIFY2(m_prometheus.waitForStarted(10000), qPrintable(m_prometheus.errorString()));
}

QString tst_PrometheusScrape::failureContext()
{
    QFile log(m_dir.filePath(QStringLiteral("prometheus.log")));
    QByteArray prometheusLog;
    if (log.open(QIODevice::ReadOnly))
        prometheusLog = log.readAll().right(3000);
    return QStringLiteral("recorder said:\n%1\nprometheus said:\n%2")
        .arg(QString::fromUtf8(m_recorderOutput.right(3000)), QString::fromUtf8(prometheusLog));
}

QByteArray tst_PrometheusScrape::get(const QUrl &url, const QByteArray &accept)
{
    QNetworkRequest request(url);
    if (!accept.isEmpty())
        request.setRawHeader("Accept", accept);
    QNetworkReply *reply = m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(10000)) {
        reply->abort();
    }
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

QJsonArray tst_PrometheusScrape::query(const QString &promql)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query?query=").arg(m_prometheusPort)
                   + QString::fromLatin1(QUrl::toPercentEncoding(promql)));
    const QJsonObject answer = QJsonDocument::fromJson(get(url)).object();
    if (answer.value(QLatin1String("status")).toString() != QLatin1String("success"))
        return {};
    return answer.value(QLatin1String("data")).toObject().value(QLatin1String("result")).toArray();
}

void tst_PrometheusScrape::prometheusStoresTheScenariosFigures()
{
    const QString chain = m_chain.address();
    // Two scrapes that both carried the two servers' samples.
    const QString scrapes = QStringLiteral("count_over_time(mssql_up{server=\"%1\"}[1m]) >= 2 "
                                           "and on() count_over_time(mssql_up{server=\"%2\"}[1m]) >= 2")
                                .arg(chain, m_downAddress);
    QTRY_VERIFY2_WITH_TIMEOUT(query(scrapes).size() == 1, failureContext().toUtf8(), 60000);

    // chain.json: 52 blocks 53 (24.5 s), 53 blocks 54 (12.3 s); 52 sleeps in a transaction.
    const auto value = [this](const QString &promql) {
        const QJsonArray result = query(promql);
        return result.size() == 1 ? result[0].toObject().value(QLatin1String("value")).toArray().at(1).toString()
                                  : QStringLiteral("%1 results").arg(result.size());
    };
    const auto of = [](const char *metric, const QString &server) {
        return QStringLiteral("%1{job=\"morvane\",server=\"%2\"}").arg(QLatin1String(metric), server);
    };
    QCOMPARE(value(of("mssql_up", chain)), QStringLiteral("1"));
    QCOMPARE(value(of("mssql_up", m_downAddress)), QStringLiteral("0"));
    QCOMPARE(value(of("mssql_blocking_blocked_sessions", chain)), QStringLiteral("2"));
    QCOMPARE(value(of("mssql_blocking_longest_wait_seconds", chain)), QStringLiteral("24.5"));
    QCOMPARE(value(of("mssql_blocking_head_sessions", chain)), QStringLiteral("1"));
    QCOMPARE(value(of("mssql_blocking_chain_depth_max", chain)), QStringLiteral("2"));
    QCOMPARE(value(of("mssql_blocking_sleeping_head_sessions", chain)), QStringLiteral("1"));
    // The down server has no blocking figures at all.
    QCOMPARE(value(of("mssql_blocking_blocked_sessions", m_downAddress)), QStringLiteral("0 results"));
    QVERIFY(value(of("morvane_sample_failures_total", m_downAddress)).toInt() >= 2);
    QCOMPARE(value(of("mssql_deadlocks_total", chain)), QStringLiteral("1"));
    QCOMPARE(value(of("mssql_deadlocks_total", m_downAddress)), QStringLiteral("0"));
    // Read once at the recorder's start: of the open transactions of 52, 55 and 56, begun
    // with their last batches, 56's (09:56:40) is the oldest at 10:00:00; the down server
    // has none.
    QCOMPARE(value(of("mssql_oldest_open_transaction_seconds", chain)), QStringLiteral("200"));
    QCOMPARE(value(of("mssql_oldest_open_transaction_seconds", m_downAddress)), QStringLiteral("0 results"));
    // The shipped rules load and evaluate: the down server's alert is pending or firing.
    QTRY_VERIFY2_WITH_TIMEOUT(
        query(QStringLiteral("ALERTS{alertname=\"MssqlServerDown\",server=\"%1\"}").arg(m_downAddress)).size() == 1,
        failureContext().toUtf8(), 30000);

    // promtool judges the endpoint's own text and the text file written beside it.
    QFile textfile(m_dir.filePath(QStringLiteral("morvane.prom")));
    QVERIFY(textfile.open(QIODevice::ReadOnly));
    for (const QByteArray &text : {get(m_metrics, "text/plain;version=0.0.4"), textfile.readAll()}) {
        QVERIFY(text.contains("mssql_up{server=\"" + chain.toUtf8() + "\"} 1\n"));
        QVERIFY(text.contains("mssql_up{server=\"" + m_downAddress.toUtf8() + "\"} 0\n"));
        QProcess promtool;
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start(m_promtoolPath, {QStringLiteral("check"), QStringLiteral("metrics")});
        promtool.write(text);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(60000));
        const QByteArray said = promtool.readAll();
        QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }
}

void tst_PrometheusScrape::dashboardTakesItsDataSourceAndServerAsInputs()
{
    const QJsonObject board = dashboard();
    QVERIFY2(!board.isEmpty(), "the dashboard is no JSON object");
    const QJsonArray inputs = board.value(QLatin1String("__inputs")).toArray();
    QCOMPARE(inputs.size(), 1);
    QCOMPARE(inputs[0].toObject().value(QLatin1String("name")).toString(), QStringLiteral("DS_PROMETHEUS"));
    QCOMPARE(inputs[0].toObject().value(QLatin1String("pluginId")).toString(), QStringLiteral("prometheus"));

    const QJsonArray variables = board.value(QLatin1String("templating")).toObject().value(QLatin1String("list")).toArray();
    QCOMPARE(variables.size(), 1);
    QCOMPARE(variables[0].toObject().value(QLatin1String("name")).toString(), QStringLiteral("server"));

    const QString source = QStringLiteral("${DS_PROMETHEUS}");
    const QJsonArray panels = board.value(QLatin1String("panels")).toArray();
    QVERIFY(!panels.isEmpty());
    QSet<int> ids;
    for (const QJsonValue &p : panels) {
        const QJsonObject panel = p.toObject();
        const QString title = panel.value(QLatin1String("title")).toString();
        ids.insert(panel.value(QLatin1String("id")).toInt());
        QVERIFY2(panel.value(QLatin1String("datasource")).toObject().value(QLatin1String("uid")).toString() == source,
                 qPrintable(title));
        const QJsonArray targets = panel.value(QLatin1String("targets")).toArray();
        QVERIFY2(!targets.isEmpty(), qPrintable(title));
        for (const QJsonValue &t : targets) {
            QVERIFY2(t.toObject().value(QLatin1String("datasource")).toObject().value(QLatin1String("uid")).toString() == source,
                     qPrintable(title));
            // Every figure follows the server chosen at the top.
            QVERIFY2(t.toObject().value(QLatin1String("expr")).toString().contains(QLatin1String("server=~\"$server\"")),
                     qPrintable(title));
        }
    }
    QCOMPARE(ids.size(), panels.size());
}

void tst_PrometheusScrape::dashboardPanelsReturnSeries_data()
{
    QTest::addColumn<QString>("promql");
    const QJsonArray panels = dashboard().value(QLatin1String("panels")).toArray();
    for (const QJsonValue &p : panels) {
        const QString title = p.toObject().value(QLatin1String("title")).toString();
        for (const QJsonValue &t : p.toObject().value(QLatin1String("targets")).toArray()) {
            const QString expr = t.toObject().value(QLatin1String("expr")).toString();
            const QString row = title + QLatin1Char('/') + t.toObject().value(QLatin1String("refId")).toString();
            // What Grafana puts in for "All" servers and its rate interval.
            QTest::newRow(row.toUtf8().constData())
                << QString(expr).replace(QLatin1String("$server"), QLatin1String(".*"))
                       .replace(QLatin1String("$__rate_interval"), QLatin1String("1m"));
        }
    }
    // The server variable's own query.
    QTest::newRow("server variable") << QStringLiteral("count by (server) (mssql_up)");
}

void tst_PrometheusScrape::dashboardPanelsReturnSeries()
{
    QFETCH(QString, promql);
    QTRY_VERIFY2_WITH_TIMEOUT(!query(promql).isEmpty(), qPrintable(promql + QLatin1Char('\n') + failureContext()), 30000);
}

void tst_PrometheusScrape::cleanupTestCase()
{
    for (QProcess *process : {&m_prometheus, &m_recorder}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished();
        }
    }
}

QTEST_GUILESS_MAIN(tst_PrometheusScrape)
#include "tst_prometheusscrape.moc"
