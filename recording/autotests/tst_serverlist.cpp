/*
 * Checks that Sampler::setServers keeps one entry per server and reports it under the first
 * spelling given, in the order first seen: a comma port and a tcp: colon port name the same
 * server, host case is ignored, and instance names match regardless of case.
 */
#include "sampler.h"

#include <QTest>

class TstServerList : public QObject
{
    Q_OBJECT
private slots:
    void eachServerIsSampledOnce_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("sampled");
        QTest::newRow("same-twice") << QStringList{"127.0.0.1:1", "127.0.0.1:1"} << QStringList{"127.0.0.1:1"};
        QTest::newRow("comma-and-colon") << QStringList{"127.0.0.1,1500", "tcp:127.0.0.1:1500"} << QStringList{"127.0.0.1,1500"};
        // db1 and DB1:1433 collapse to the first, so a bare name stands for port 1433, while
        // db1,1434 is another port and stays.
        QTest::newRow("default-port-named") << QStringList{"db1", "DB1:1433", "db1,1434"} << QStringList{"db1", "db1,1434"};
        QTest::newRow("instances-differ") << QStringList{"db1\\a", "db1\\A", "db1\\b"} << QStringList{"db1\\a", "db1\\b"};
    }

    void eachServerIsSampledOnce()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, sampled);
        Sampler sampler;
        sampler.setServers(given);
        QCOMPARE(sampler.servers(), sampled);
    }
};

QTEST_GUILESS_MAIN(TstServerList)
#include "tst_serverlist.moc"
