/*
 * Drives the main form against a StandinServer, or reads a synthetic SQLite history, and checks
 * what the history window shows. The cases are a recorded chain and its incident, a backlog when
 * the team database refuses connections, and the server filter. They also cover a list capped at
 * listLimit, a source whose reads fail, and deadlocks read from a server's system_health data.
 * Tests using the form set the global Form1 to it and clear it before it goes out of scope. They
 * wait until the live query has stopped and the result set is open before going on.
 */
#include "Unit1.h"
#include "deadlockpanel.h"
#include "historychart.h"
#include "historywindow.h"
#include "recordedchain.h"
#include "synthetichistory.h"
#include "livequery.h"
#include "resultset.h"
#include "standinserver.h"
#include "windowrecorder.h"

#include <QApplication>
#include <QChartView>
#include <QClipboard>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

// The window records each snapshot it takes; the 历史 button shows what was recorded.
class TstHistoryWindow : public QObject
{
    Q_OBJECT

private slots:
    void snapshotsAreRecordedAndShown()
    {
        // A history of its own, whatever earlier runs wrote.
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("chain.json"), &error), qPrintable(error));
        TForm1 form;
        // Form1 points at this form while it lives and is cleared at the end, so it never names a
        // destroyed form.
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit1->setText(standin.address());
        form.Button1->click();
        // Waits up to 60 s for the first read to finish and its rows to be open.
        QVERIFY(QTest::qWaitFor([&] { return !form.live->isRunning() && form.qry->isOpen(); }, 60000));

        auto *button = form.findChild<QPushButton *>(QStringLiteral("btnHistory"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("历史"));
        button->click();
        // The button creates the window; historyWindow gives it back for inspection.
        HistoryWindow *history = form.history->historyWindow();
        QVERIFY(history);
        QVERIFY(QTest::qWaitForWindowExposed(history));
        // chain.json: 52 blocks 53, which blocks 54: one incident, still open.
        QCOMPARE(history->lstIncidents->rowCount(), 1);
        QCOMPARE(history->incidents().first().server, standin.address());
        QCOMPARE(history->incidents().first().peakBlocked, 2);
        QVERIFY(history->incidents().first().open);
        QCOMPARE(history->lstIncidents->item(0, 5)->text(), QStringLiteral("Inventory Sync"));

        history->lstIncidents->selectRow(0);
        QCOMPARE(history->treChain->topLevelItemCount(), 1);
        QTreeWidgetItem *head = history->treChain->topLevelItem(0);
        QCOMPARE(head->text(0), QStringLiteral("52"));
        QCOMPARE(head->child(0)->text(0), QStringLiteral("53"));
        QCOMPARE(head->child(0)->child(0)->text(0), QStringLiteral("54"));
        // Laid out as the live chain view: the head waits on nothing, a victim names its object.
        const auto column = [&](const char *name) { return int(RecordedChain::headings().indexOf(QString::fromUtf8(name))); };
        QCOMPARE(history->treChain->headerItem()->text(column("原因")), QStringLiteral("原因"));
        // The head's total counts both sessions below it, 53 and 54.
        QCOMPARE(head->text(column("阻塞总数")), QStringLiteral("2"));
        QVERIFY(head->text(column("等待类型")).isEmpty() && head->text(column("等待资源")).isEmpty());
        QVERIFY(!head->child(0)->text(column("等待类型")).isEmpty());
        // A victim must name its locked object unless the head records a cause.
        QVERIFY2(!head->child(0)->text(column("锁定对象")).isEmpty() || !head->text(column("原因")).isEmpty(),
                 "neither a cause nor an object recorded");
        QVERIFY(history->txtStatements->toPlainText().contains(QStringLiteral("update 库存")));
        QVERIFY(history->chart->chart()->series().size() >= 3);

        // Ctrl+C copies a header line and the selected row, two lines in all.
        QTest::keyClick(history->lstIncidents, Qt::Key_C, Qt::ControlModifier);
        const QStringList copied = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(copied.size(), 2);
        QVERIFY(copied.at(0).startsWith(QStringLiteral("id\tserver\tstart")));
        // The selected incident's JSON carries the same peak of two.
        QVERIFY(history->selectedIncidentJson().contains("\"peak_blocked\": 2"));

        // Index 0 of the grouping box gives one ranking row, named as in the incident list.
        history->cmbRankBy->setCurrentIndex(0);
        QCOMPARE(history->lstRanking->rowCount(), 1);
        QCOMPARE(history->lstRanking->item(0, 3)->text(), QStringLiteral("Inventory Sync"));
        Form1 = nullptr;
    }

    // With a team's database set and not answering, the window records locally and its
    // button says how much is still to be sent.
    void teamBacklogIsShownOnTheButton()
    {
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        QTcpServer closed;
        // Listening and then closing yields a local port nothing answers on, so each connection to
        // the team database is refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("MORVANE_HISTORY_URL", QStringLiteral("postgresql://morvane_writer@127.0.0.1:%1/morvane").arg(port).toUtf8());
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("chain.json"), &error), qPrintable(error));
        {
            // The form lives in its own scope so it is gone before the variable is unset.
            TForm1 form;
            Form1 = &form;
            form.Edit1->setText(standin.address());
            form.Button1->click();
            QVERIFY(QTest::qWaitFor([&] { return !form.live->isRunning() && form.qry->isOpen(); }, 60000));
            auto *button = form.findChild<QPushButton *>(QStringLiteral("btnHistory"));
            // Waits until records pile up unsent and the button counts them.
            QVERIFY(QTest::qWaitFor([&] { return button->text().startsWith(QStringLiteral("历史（待转发 ")); }, 30000));
            QVERIFY(QTest::qWaitFor([&] { return form.lblWarning->text().contains(QStringLiteral("无法把阻塞历史转发到")); },
                                    30000));
            Form1 = nullptr;
        }
        // Unset so later tests in the process record only locally.
        qunsetenv("MORVANE_HISTORY_URL");
    }

    // A fleet's thousand servers: the filter box narrows the list to those holding every
    // word typed, and "all matching" lists the incidents of those alone.
    void serverFilterNarrowsAThousandServers()
    {
        QTemporaryDir state;
        const QString path = state.filePath(QStringLiteral("history.sqlite"));
        QString error;
        // One day, 2000 incidents spread over 1000 servers.
        QVERIFY2(writeSyntheticHistory(path, QDateTime::currentDateTimeUtc(), 1, 2000, 1000, &error), qPrintable(error));
        HistoryWindow history(path);
        // 1000 servers plus the leading entry for all matching ones.
        QCOMPARE(history.cmbServer->count(), 1001);
        // Words match regardless of case, and a server must hold every word.
        history.edtServerFilter->setText(QStringLiteral("DB99 example"));
        // db99, db990 … db999
        QCOMPARE(history.cmbServer->count(), 1 + 11);
        QCOMPARE(history.cmbServer->itemText(0), QStringLiteral("全部符合的服务器"));
        QVERIFY(!history.incidents().isEmpty());
        for (const IncidentSummary &in : history.incidents())
            QVERIFY2(in.server.startsWith(QStringLiteral("db99")), qPrintable(in.server));
        // Entries carry the full server address as data, so findData picks one server.
        history.cmbServer->setCurrentIndex(history.cmbServer->findData(QStringLiteral("db995.example:1433")));
        QVERIFY(!history.incidents().isEmpty());
        for (const IncidentSummary &in : history.incidents())
            QCOMPARE(in.server, QStringLiteral("db995.example:1433"));
        // The chosen server stays chosen while the filter still holds it.
        history.edtServerFilter->setText(QStringLiteral("db995"));
        QCOMPARE(history.cmbServer->count(), 2);
        QCOMPARE(history.cmbServer->currentData().toString(), QStringLiteral("db995.example:1433"));
        history.edtServerFilter->clear();
        // Clearing the filter brings back every server.
        QCOMPARE(history.cmbServer->count(), 1001);
    }

    // A range holding more incidents than the list shows: the newest are listed, the state
    // line says so, and a copied row is the incident it shows.
    void aCrowdedRangeListsTheNewest()
    {
        QTemporaryDir state;
        const QString path = state.filePath(QStringLiteral("history.sqlite"));
        QString error;
        // 700 over the limit, so the list must leave some out.
        const int total = HistoryWindow::listLimit + 700;
        // At most one incident every 30 s: three days hold them all.
        QVERIFY2(writeSyntheticHistory(path, QDateTime::currentDateTimeUtc(), 3, total, 20, &error), qPrintable(error));
        HistoryWindow history(path);
        history.cmbRange->setCurrentIndex(HistoryWindow::LastWeek);
        // incidents() holds the whole range, oldest first, while the list holds only its last
        // listLimit entries in the same order.
        const QVector<IncidentSummary> &all = history.incidents();
        QVERIFY(all.size() > HistoryWindow::listLimit);
        QCOMPARE(history.lstIncidents->rowCount(), HistoryWindow::listLimit);
        const int last = history.lstIncidents->rowCount() - 1;
        QCOMPARE(history.lstIncidents->item(last, 0)->data(Qt::UserRole).toLongLong(), all.last().id);
        QCOMPARE(history.lstIncidents->item(0, 0)->data(Qt::UserRole).toLongLong(),
                 all.at(all.size() - HistoryWindow::listLimit).id);
        QVERIFY2(history.lblState->text().contains(QStringLiteral("列出最近 %1 次").arg(HistoryWindow::listLimit)),
                 qPrintable(history.lblState->text()));
        history.lstIncidents->selectRow(last);
        QTest::keyClick(history.lstIncidents, Qt::Key_C, Qt::ControlModifier);
        const QStringList copied = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(copied.size(), 2);
        // The copied line starts with the id in that row's user data, so copying follows the
        // capped list.
        QVERIFY(copied.at(1).startsWith(QString::number(all.last().id) + QLatin1Char('\t')));
    }

    // A history whose reads fail (a team's database that refuses them): its state line
    // says why, never that nothing blocked.
    void aFailedReadIsSaidInTheStateLine()
    {
        struct Refusing : HistorySource
        {
            QVector<IncidentSummary> incidents(const QDateTime &, const QDateTime &, const QString &) const override { return {}; }
            std::optional<Incident> incident(qint64) const override { return std::nullopt; }
            QVector<TimelinePoint> timeline(const QDateTime &, const QDateTime &, const QString &) const override { return {}; }
            QVector<RankingRow> ranking(Grouping, const QDateTime &, const QDateTime &, const QString &) const override { return {}; }
            QStringList servers() const override { return {}; }
            QVector<StoredServerEvent> serverEvents(const QDateTime &, const QDateTime &, const QString &, bool) const override
            {
                return {};
            }
            // Only readError reports anything; every read returns empty.
            QString readError() const override { return QStringLiteral("ERROR: permission denied for table team_incidents"); }
        };
        HistoryWindow history(std::make_unique<Refusing>(), QStringLiteral("postgresql://reader@127.0.0.1:1/morvane"));
        const QString state = history.lblState->text();
        QVERIFY2(state.contains(QStringLiteral("读取阻塞历史失败")) && state.contains(QStringLiteral("permission denied")),
                 qPrintable(state));
        // No count of incidents appears, which could be taken for a quiet range.
        QVERIFY2(!state.contains(QStringLiteral("次阻塞")), qPrintable(state));
    }

    // A server the window has read: the deadlocks its system_health session holds come
    // into the history and its 死锁 tab.
    void serversOwnDeadlocksAreKeptAndShown()
    {
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        const QString time = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs);
        // One deadlock event a minute old, inside the default range.
        const QJsonObject event{{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock", "conversion"}};
        // A system_health file with one buffer holding that event.
        const QJsonObject health{{"files", QJsonArray{QJsonObject{
                                               {"name", "system_health_0_1.xel"},
                                               {"buffers", QJsonArray{QJsonObject{{"offset", 5120}, {"events", QJsonArray{event}}}}}}}}};
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithChanges(QStringLiteral("chain.json"), {{"system_health", health}}, &error), qPrintable(error));
        TForm1 form;
        Form1 = &form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Edit1->setText(standin.address());
        form.Button1->click();
        QVERIFY(QTest::qWaitFor([&] { return !form.live->isRunning() && form.qry->isOpen(); }, 60000));
        form.findChild<QPushButton *>(QStringLiteral("btnHistory"))->click();
        HistoryWindow *history = form.history->historyWindow();
        QVERIFY(history);
        // Reloads on each try, since the window shows what it read at its last reload and the
        // deadlock may be recorded later.
        QVERIFY(QTest::qWaitFor([&] {
            history->reload();
            return history->deadlocks->lstDeadlocks->rowCount() == 1;
        }, 30000));
        QVERIFY(history->deadlocks->lstDeadlocks->item(0, 3)->text().contains(QStringLiteral("ERP.dbo.订单")));
        Form1 = nullptr;
    }
};

QTEST_MAIN(TstHistoryWindow)
#include "tst_historywindow.moc"
