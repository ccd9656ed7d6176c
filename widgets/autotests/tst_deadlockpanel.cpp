#include "deadlock.h"
#include "deadlockgraphview.h"
#include "deadlockpanel.h"
#include "emptyrangehint.h"
#include "historychart.h"
#include "historywindow.h"
#include "modalcloser.h"

#include <QChartView>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QGraphicsSimpleTextItem>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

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
        // 导出 .xdl… says where it wrote, as the other exports do.
        const QString chosen = dir.filePath(QStringLiteral("chosen.xdl"));
        whenModalShown([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            dialog->selectFile(chosen);
            static_cast<QDialog *>(dialog)->accept();
        });
        panel->btnExport->click();
        QVERIFY(QFile::exists(chosen));
        QCOMPARE(window.lblState->text(), QStringLiteral("已导出到 %1").arg(chosen));
    }

    void anEmptyRangeOffersTheLatestDeadlock()
    {
        QFile fixture(QStringLiteral(DEADLOCK_XML_DIR "/two-process-key.xml"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        const QDateTime when = QDateTime::currentDateTimeUtc().addDays(-2);
        {
            HistoryStore store;
            QString error;
            QVERIFY2(store.open(path, &error), qPrintable(error));
            StoredServerEvent e;
            e.server = QStringLiteral("db1");
            e.time = when;
            e.identity = QStringLiteral("old");
            e.xml = QString::fromUtf8(fixture.readAll()).trimmed();
            QVector<int> added;
            QVERIFY2(store.events().add(QStringLiteral("db1"), {e}, std::nullopt, &added, &error), qPrintable(error));
        }
        HistoryWindow window(path);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QTabWidget *>(QStringLiteral("tabs"))->setCurrentWidget(window.deadlocks);
        EmptyRangeHint *hint = window.deadlocks->lblEmpty;
        QCOMPARE(window.deadlocks->lstDeadlocks->rowCount(), 0);
        QVERIFY(hint->isVisible());
        QVERIFY2(hint->text().startsWith(QStringLiteral("此范围内没有死锁（最近一次 %1）")
                                             .arg(when.toLocalTime().toString(QStringLiteral("MM-dd HH:mm")))),
                 qPrintable(hint->text()));
        emit hint->linkActivated(QStringLiteral("#"));
        QCOMPARE(window.deadlocks->lstDeadlocks->rowCount(), 1);
        QVERIFY(!hint->isVisible());
    }

    void graphFitsAndItsLabelsStayApart_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("resourceWord");
        QTest::newRow("conversion-holds-and-waits-on-one-key") << "conversion" << "键";
        QTest::newRow("three-process-cycle") << "three-process-cycle" << "";
        QTest::newRow("parallel-exchange") << "parallel-exchange" << "并行交换";
    }

    void graphFitsAndItsLabelsStayApart()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, resourceWord);
        QFile file(QStringLiteral(DEADLOCK_XML_DIR "/%1.xml").arg(fixture));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(file.readAll()).trimmed();
        const Deadlock d = *parseDeadlock(xml).value;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            HistoryStore store;
            QString error;
            QVERIFY2(store.open(path, &error), qPrintable(error));
            StoredServerEvent e;
            e.server = QStringLiteral("db1");
            e.time = QDateTime::currentDateTimeUtc().addSecs(-600);
            e.identity = QStringLiteral("one");
            e.signature = deadlockSignature(d);
            e.xml = xml;
            QVector<int> added;
            QVERIFY2(store.events().add(QStringLiteral("db1"), {e}, std::nullopt, &added, &error), qPrintable(error));
        }
        HistoryWindow window(path);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QTabWidget *>(QStringLiteral("tabs"))->setCurrentWidget(window.deadlocks);
        DeadlockPanel *panel = window.deadlocks;
        panel->lstDeadlocks->selectRow(0);
        QCoreApplication::processEvents();
        // Most of the tab is the graph, and the whole graph is in view.
        QVERIFY2(panel->graphView->height() * 2 > panel->height(),
                 qPrintable(QStringLiteral("%1 of %2").arg(panel->graphView->height()).arg(panel->height())));
        const auto visible = [panel] {
            return panel->graphView->mapToScene(panel->graphView->viewport()->rect()).boundingRect();
        };
        QVERIFY(visible().contains(panel->graphView->scene()->itemsBoundingRect()));

        QVector<QRectF> edgeLabels;
        QStringList texts;
        for (QGraphicsItem *item : panel->graphView->scene()->items()) {
            auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item);
            if (!text)
                continue;
            texts << text->text();
            if (text->data(1).toString() == QStringLiteral("edge"))
                edgeLabels << text->sceneBoundingRect();
            else
                QVERIFY2(text->parentItem()->sceneBoundingRect().contains(text->sceneBoundingRect()), qPrintable(text->text()));
        }
        QCOMPARE(edgeLabels.size(), panel->graph().edges.size());
        for (int i = 0; i < edgeLabels.size(); ++i)
            for (int j = i + 1; j < edgeLabels.size(); ++j)
                QVERIFY2(!edgeLabels[i].intersects(edgeLabels[j]), qPrintable(texts.join(QLatin1Char('|'))));
        const QString all = texts.join(QLatin1Char('|'));
        QVERIFY2(!all.contains(QStringLiteral("lock")) && !all.contains(QStringLiteral("consumer"))
                     && !all.contains(QStringLiteral("exchangeEvent")),
                 qPrintable(all));
        QVERIFY2(resourceWord.isEmpty() || all.contains(resourceWord), qPrintable(all));

        // Ctrl+wheel zooms and leaves fitting; 适合窗口 brings the whole graph back.
        const double fitted = panel->graphView->zoom();
        const QPointF centre = panel->graphView->viewport()->rect().center();
        QWheelEvent wheel(centre, panel->graphView->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, 480),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(panel->graphView->viewport(), &wheel);
        QVERIFY(panel->graphView->zoom() > fitted * 1.5);
        QVERIFY(!panel->graphView->isFitting());
        panel->btnFit->click();
        QCOMPARE(panel->graphView->zoom(), fitted);
        QVERIFY(visible().contains(panel->graphView->scene()->itemsBoundingRect()));

        // A window of its own, the whole graph in it.
        panel->btnWindow->click();
        auto *own = panel->findChild<DeadlockGraphView *>(QStringLiteral("graphWindow"));
        QVERIFY(own && own->isWindow() && own->isVisible());
        QCOMPARE(own->scene(), panel->graphView->scene());
    }
};

QTEST_MAIN(TstDeadlockPanel)
#include "tst_deadlockpanel.moc"
