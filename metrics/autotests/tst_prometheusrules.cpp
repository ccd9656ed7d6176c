#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

// The shipped alerting rules, judged by Prometheus' own promtool: they load, and their
// unit test (made-up series, expected alerts and texts) passes.
class tst_PrometheusRules : public QObject
{
    Q_OBJECT

private slots:
    void promtoolAcceptsTheRules_data();
    void promtoolAcceptsTheRules();
};

void tst_PrometheusRules::promtoolAcceptsTheRules_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("check-rules") << QStringList{QStringLiteral("check"), QStringLiteral("rules"),
                                                QStringLiteral("morvane-rules.yml")};
    QTest::newRow("test-rules") << QStringList{QStringLiteral("test"), QStringLiteral("rules"),
                                               QStringLiteral("morvane-rules.test.yml")};
}

void tst_PrometheusRules::promtoolAcceptsTheRules()
{
    QFETCH(QStringList, arguments);
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus; tools/ensure-deps.sh installs it)");
    QProcess process;
    process.setWorkingDirectory(QStringLiteral(MORVANE_RULES_DIR));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(promtool, arguments);
    QVERIFY(process.waitForFinished(120000));
    const QByteArray said = process.readAll();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, said.constData());
    QVERIFY2(said.contains("SUCCESS"), said.constData());
}

QTEST_GUILESS_MAIN(tst_PrometheusRules)
#include "tst_prometheusrules.moc"
