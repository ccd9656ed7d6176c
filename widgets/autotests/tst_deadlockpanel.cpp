#include "deadlock.h"
#include "deadlockpanel.h"
#include "historywindow.h"

#include <QChartView>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

// The history window over deadlocks and lock waits kept in a history file: the timeline's
// marks and the 死锁 tab.
class TstDeadlockPanel : public QObject
{
    Q_OBJECT
private slots:
    void timelineListGraphStatementAndExport()
    {
        QFile fixture(QStringLiteral(DEADLOCK_XML_DIR "/two-process-key.xml"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(fixture.readAll()).trimmed();
        const Deadlock d = *parseDeadlock(xml).value;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            HistoryStore store;
            QString error;
            QVERIFY2(store.open(path, &error), qPrintable(error));
            QVector<StoredServerEvent> events;
            for (int i = 0; i < 2; ++i) {
                StoredServerEvent e;
                e.server = QStringLiteral("db1");
                e.time = QDateTime::currentDateTimeUtc().addSecs(-600 + i);
                e.identity = QStringLiteral("id%1").arg(i);
                e.signature = deadlockSignature(d);
                e.victims = QStringLiteral("erp_app / 库存同步");
                e.objects = d.objects().join(QStringLiteral("、"));
                e.xml = xml;
                events << e;
            }
            StoredServerEvent wait;
            wait.kind = StoredServerEvent::LockWait;
            wait.server = QStringLiteral("db1");
            wait.time = QDateTime::currentDateTimeUtc().addSecs(-900);
            wait.identity = QStringLiteral("wait");
            wait.waitType = QStringLiteral("LCK_M_U");
            wait.durationMs = 41230;
            events << wait;
            QVector<int> added;
            QVERIFY2(store.events().add(QStringLiteral("db1"), events, std::nullopt, &added, &error), qPrintable(error));
            QCOMPARE(added.size(), 3);
        }
        HistoryWindow window(path);
        window.show();
        // The timeline marks what the server recorded apart from the incidents.
        QStringList series;
        for (const QAbstractSeries *s : window.chart->chart()->series())
            series << s->name();
        QVERIFY2(series.contains(QStringLiteral("服务器记录的长锁等待（秒）"))
                     && series.contains(QStringLiteral("服务器记录的死锁")),
                 qPrintable(series.join(QLatin1Char(','))));
        DeadlockPanel *panel = window.deadlocks;
        QCOMPARE(panel->lstDeadlocks->rowCount(), 2);
        QCOMPARE(panel->lstDeadlocks->item(0, 3)->text(), QStringLiteral("ERP.dbo.库存、ERP.dbo.订单"));
        QCOMPARE(panel->lstDeadlocks->item(1, 4)->text(), QStringLiteral("2"));
        QVERIFY(!panel->btnExport->isEnabled());

        panel->lstDeadlocks->selectRow(1);
        QCOMPARE(panel->graph().nodes.size(), 4);
        QCOMPARE(panel->graph().edges.size(), 4);
        QVERIFY(panel->graphView->scene()->items().size() >= 4 + 4 * 3);
        panel->selectNode(0);
        QVERIFY2(panel->txtStatement->toPlainText().contains(QStringLiteral("update 库存")),
                 qPrintable(panel->txtStatement->toPlainText()));

        const QString xdl = dir.filePath(QStringLiteral("out.xdl"));
        QVERIFY(panel->exportSelected(xdl));
        QFile written(xdl);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()), xml);
    }
};

QTEST_MAIN(TstDeadlockPanel)
#include "tst_deadlockpanel.moc"
