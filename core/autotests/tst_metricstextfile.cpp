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
    void reportsWhatCannotBeWritten_data();
    void reportsWhatCannotBeWritten();
};

void tst_MetricsTextfile::replacesTheFileInOneStep()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("morvane.prom"));
    QCOMPARE(writeMetricsTextfile(path, "mssql_up{server=\"a\"} 1\n"), QString());

    // A reader that opened the old file keeps reading the old text whole: the new text
    // arrives as another file renamed over the name, never written into the old one.
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    const QByteArray longer = QByteArray("mssql_up{server=\"a\"} 0\n").repeated(1000);
    QCOMPARE(writeMetricsTextfile(path, longer), QString());
    QCOMPARE(reader.readAll(), QByteArray("mssql_up{server=\"a\"} 1\n"));

    QFile now(path);
    QVERIFY(now.open(QIODevice::ReadOnly));
    QCOMPARE(now.readAll(), longer);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList(QStringLiteral("morvane.prom")));
}

void tst_MetricsTextfile::reportsWhatCannotBeWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("folder-missing") << QStringLiteral("missing/morvane.prom");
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
    QVERIFY2(error.startsWith(path + QLatin1String(": ")), qPrintable(error));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

QTEST_GUILESS_MAIN(tst_MetricsTextfile)
#include "tst_metricstextfile.moc"
