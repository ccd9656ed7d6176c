/*
 * Checks writeMetricsTextfile and the textfile output of MetricsPublisher inside temporary
 * directories. The writer must put a new file under the name instead of rewriting the old one,
 * leave no temporary file behind, and return an error beginning with the path when it cannot
 * write. The publisher gathers samples, writes the file once the event loop runs again, signals a
 * failing write only once, and keeps returning the same shared bytes per format until a recorded
 * sample or counted incident changes them.
 */
#include "metricspublisher.h"
#include "metricstextfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_MetricsTextfile : public QObject
{
    Q_OBJECT

private slots:
    void replacesTheFileInOneStep();
    void publisherRewritesTheFileOncePerBurst();
    void publisherWritesTheTextOncePerChange();
    void reportsWhatCannotBeWritten_data();
    void reportsWhatCannotBeWritten();
};

void tst_MetricsTextfile::replacesTheFileInOneStep()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.prom"));
    // An empty string from the writer means success.
    QCOMPARE(writeMetricsTextfile(path, "mssql_up{server=\"a\"} 1\n"), QString());

    // A reader that opened the old file keeps reading the old text whole: the new text
    // arrives as another file renamed over the name, never written into the old one.
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    // 1000 lines of 23 bytes each: if the old file were truncated and rewritten in place, the open
    // reader would see some of these bytes.
    const QByteArray longer = QByteArray("mssql_up{server=\"a\"} 0\n").repeated(1000);
    QCOMPARE(writeMetricsTextfile(path, longer), QString());
    // The reader holds the old file, which on POSIX keeps its contents after another file is
    // renamed over its name.
    QCOMPARE(reader.readAll(), QByteArray("mssql_up{server=\"a\"} 1\n"));

    QFile now(path);
    QVERIFY(now.open(QIODevice::ReadOnly));
    QCOMPARE(now.readAll(), longer);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList(QStringLiteral("morvane.prom")));
}

void tst_MetricsTextfile::publisherRewritesTheFileOncePerBurst()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.prom"));
    MetricsPublisher publisher({QStringLiteral("db1"), QStringLiteral("db2")});
    publisher.setTextfile(path);
    BlockingFigures figures;
    figures.blockedSessions = 3;
    publisher.recordSuccess(QStringLiteral("db1"), 1765600000000, 0.1, figures);
    publisher.recordFailure(QStringLiteral("db2"), 1765600000000, 15);
    // The samples that arrive together are written once, when the event loop is back.
    QVERIFY(!QFile::exists(path));
    // The retry loop spins the event loop until the pending write runs.
    QTRY_VERIFY(QFile::exists(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("mssql_blocking_blocked_sessions{server=\"db1\"} 3\n"));
    QVERIFY(text.contains("mssql_up{server=\"db2\"} 0\n"));
    // The textfile lacks the OpenMetrics "# EOF" terminator.
    QVERIFY(!text.contains("# EOF"));

    // A failing write is said once, until one succeeds again.
    QSignalSpy failed(&publisher, &MetricsPublisher::textfileFailed);
    // A path inside a folder that does not exist makes every later write fail.
    publisher.setTextfile(dir.filePath(QStringLiteral("missing/morvane.prom")));
    publisher.recordFailure(QStringLiteral("db2"), 1765600005000, 15);
    QTRY_COMPARE(failed.size(), 1);
    publisher.recordFailure(QStringLiteral("db2"), 1765600010000, 15);
    // flush() forces the pending write without waiting for the event loop; the count staying at 1
    // shows the repeated failure is not signalled again.
    publisher.flush();
    QCOMPARE(failed.size(), 1);
}

void tst_MetricsTextfile::publisherWritesTheTextOncePerChange()
{
    // No textfile is set here: only the in-memory text per format is exercised.
    MetricsPublisher publisher({QStringLiteral("db1")});
    BlockingFigures figures;
    figures.blockedSessions = 3;
    publisher.recordSuccess(QStringLiteral("db1"), 1765600000000, 0.1, figures);
    for (const ExpositionFormat format : {ExpositionFormat::PrometheusText, ExpositionFormat::OpenMetrics}) {
        const QByteArray first = publisher.text(format);
        QVERIFY(first.contains("mssql_blocking_blocked_sessions{server=\"db1\"} 3\n"));
        // The same bytes until the figures change: the endpoint compresses them once.
        QVERIFY(publisher.text(format).isSharedWith(first));
    }
    const QByteArray before = publisher.text(ExpositionFormat::OpenMetrics);
    figures.blockedSessions = 4;
    publisher.recordSuccess(QStringLiteral("db1"), 1765600005000, 0.1, figures);
    QVERIFY(publisher.text(ExpositionFormat::PrometheusText).contains("mssql_blocking_blocked_sessions{server=\"db1\"} 4\n"));
    QVERIFY(publisher.text(ExpositionFormat::OpenMetrics).contains("mssql_blocking_blocked_sessions{server=\"db1\"} 4\n"));
    const QByteArray counted = publisher.text(ExpositionFormat::PrometheusText);
    // Counting an incident also changes the text; the earlier copy must keep its old contents.
    publisher.countIncident(QStringLiteral("db1"));
    QVERIFY(publisher.text(ExpositionFormat::PrometheusText).contains("mssql_blocking_incidents_total{server=\"db1\"} 1\n"));
    QVERIFY(!counted.contains("mssql_blocking_incidents_total{server=\"db1\"} 1\n"));
    // The OpenMetrics text taken before the new sample must not share bytes with the current one.
    QVERIFY(!before.isSharedWith(publisher.text(ExpositionFormat::OpenMetrics)));
}

void tst_MetricsTextfile::reportsWhatCannotBeWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("folder-missing") << QStringLiteral("missing/morvane.prom");
    // A directory named "taken" is made below, so this path names a folder, not a file.
    QTest::newRow("name-is-a-folder") << QStringLiteral("taken");
}

void tst_MetricsTextfile::reportsWhatCannotBeWritten()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("taken")));
    const QString path = dir.filePath(name);
    const QString error = writeMetricsTextfile(path, "new\n");
    // The error must start with the path and a colon.
    QVERIFY2(error.startsWith(path + QLatin1String(": ")), qPrintable(error));
    // Listing only files shows neither the target nor a temporary file was left behind; the
    // "taken" folder is not counted.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

QTEST_GUILESS_MAIN(tst_MetricsTextfile)
#include "tst_metricstextfile.moc"
