/*
 * Drives the TForm1 window against a StandinServer started from kill.json to check how
 * SessionActions ends blocking sessions and what its menu copies. init starts a fresh server with
 * two logins, sa and a helpdesk user with can_kill false, and deletes any audit file. cleanup
 * drops the form before the server and clears the MORVANE_ variables that query sets for non-sa
 * users. Each test calls query first to open the window and wait for the first LiveQuery run. It
 * then uses nodeOf to turn a spid into a forest node, endAndAnswer to answer the confirmation box,
 * and kills to count KILL statements in the server log.
 */
#include "Unit1.h"
#include "connection.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "endsession.h"
#include "killaudit.h"
#include "livequery.h"
#include "modalcloser.h"
#include "processlistview.h"
#include "report.h"
#include "resultset.h"
#include "sessionactions.h"
#include "settings.h"
#include "standinserver.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Given to the helpdesk login in init and put into MORVANE_PASSWORD by query, so the two must stay
// the same value.
const QString helpdeskPassword = QStringLiteral("Helpdesk-Only-2026");

} // namespace

// Ending a session from the window, and copying what it shows.
class tst_SessionActions : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test, so each one gets its own server and starts without an audit file.
    void init();
    void cleanup();
    void confirmedKillEndsTheHead();
    void cancelSendsNothing();
    void offeredOnlyForSessionsThatBlock_data();
    void offeredOnlyForSessionsThatBlock();
    void serverRefusalShownUnchanged();
    void orphanEndedByItsUnitOfWork();
    void ctrlCCopiesTheTsvLine();
    void menuActsOnlyOnTheSessionItWasOpenedOn();
    void refreshWaitsWhileAMenuIsOpen();
    void escapeAndCloseWaitForTheKill();

private:
    // Opens a new window as `user` and reports whether its first query left an open ResultSet.
    bool query(const QString &user = QStringLiteral("sa"));
    // Index of the forest node whose spid matches, or -1 when the current rows have none.
    int nodeOf(qint64 spid) const;
    // Returns true only if a button with the text `button` was found and clicked and, for a
    // confirmation, the kill and the refresh after it both finished.
    bool endAndAnswer(int node, const QString &button, QString *dialog = nullptr);
    // KILL statements the stand-in received, progress queries (WITH STATUSONLY) aside.
    [[nodiscard]] int kills() const
    {
        // A log holding a "kill" line for KILL 61 and another for KILL 61 WITH STATUSONLY counts
        // 1, because the test for statusonly ignores case.
        int count = 0;
        for (const QByteArray &line : m_server->log().split('\n'))
            count += line.contains(R"("kind":"kill")") && !line.toLower().contains("statusonly");
        return count;
    }

    // Recreated by init and, with a kill delay, by escapeAndCloseWaitForTheKill.
    std::unique_ptr<StandinServer> m_server;
    // Created by query, so it is null until a test calls it.
    std::unique_ptr<TForm1> m_form;
};

void tst_SessionActions::init()
{
    // Without this, cancelSendsNothing would find an older file and confirmedKillEndsTheHead would
    // count its lines as well.
    QFile::remove(KillAudit::defaultPath());
    m_server = std::make_unique<StandinServer>();
    // These logins replace the ones in kill.json; sa uses the Settings password so the form can
    // log in with its defaults, and helpdesk's can_kill false is what makes the server refuse in
    // serverRefusalShownUnchanged.
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}},
                            QJsonObject{{"user", "helpdesk"}, {"password", helpdeskPassword}, {"can_kill", false}}};
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"logins", logins}}, &error),
             qPrintable(error));
}

void tst_SessionActions::cleanup()
{
    // The form is destroyed first, while the server at the address it connected to still exists.
    m_form.reset();
    m_server.reset();
    // The next test's query as sa sets neither variable, so they must not carry over from a
    // helpdesk test.
    qunsetenv("MORVANE_USER");
    qunsetenv("MORVANE_PASSWORD");
}

bool tst_SessionActions::query(const QString &user)
{
    // No variables are set for sa, so the form logs in with its own settings; any other user gets
    // helpdeskPassword, the only other password the server was given.
    if (user != QLatin1String("sa")) {
        qputenv("MORVANE_USER", user.toUtf8());
        qputenv("MORVANE_PASSWORD", helpdeskPassword.toUtf8());
    }
    // Replaces any form from an earlier call in the same test.
    m_form = std::make_unique<TForm1>();
    m_form->show();
    m_form->Edit1->setText(m_server->address());
    m_form->Button1->click();
    // Waits up to 30 s for LiveQuery to stop; a failed login also stops it but leaves the
    // ResultSet closed, so the result is false.
    return QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 30000) && m_form->qry->isOpen();
}

int tst_SessionActions::nodeOf(qint64 spid) const
{
    // Linear scan that returns the first match; orphaned transactions use negative spids such as
    // -2, so those can be looked up the same way.
    const BlockingForest &forest = m_form->chainModel->forest();
    for (int n = 0; n < forest.nodes().size(); ++n)
        if (forest.node(n).spid == spid)
            return n;
    return -1;
}

// Asks to end `node`, answers the confirmation with `button` and waits until the window
// has run its query again (or, after 取消, until nothing more happens).
bool tst_SessionActions::endAndAnswer(int node, const QString &button, QString *dialog)
{
    // Set only when a button with the requested text is clicked, so a box without that button
    // makes the helper fail.
    bool answered = false;
    // The callback sees every modal; any modal that is not a QMessageBox is left alone.
    ModalWatch watch([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        // The text is read before the click, while the box still exists.
        if (dialog)
            *dialog = box->text();
        // 取消 must be the default button, so pressing Enter on the confirmation sends nothing.
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("取消"));
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button) {
                answered = true;
                b->click();
                return;
            }
    });
    bool finished = false;
    // Connected before endNode, so a killFinished emitted during the call is still caught.
    const auto connection = connect(m_form->actions, &SessionActions::killFinished, this, [&] { finished = true; });
    m_form->actions->endNode(node);
    // Only 结束进程 leads to a kill; after 取消 nothing arrives to wait for.
    const bool confirmed = button == QStringLiteral("结束进程");
    // After 取消, ok is true at once and the result depends only on answered; after 结束进程 it waits
    // for killFinished and then for the refresh that follows it.
    const bool ok = !confirmed
                    || (QTest::qWaitFor([&] { return finished; }, 30000)
                        && QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 30000));
    // The lambda captures `finished` by reference, so it must not outlive this call.
    disconnect(connection);
    return ok && answered;
}

void tst_SessionActions::confirmedKillEndsTheHead()
{
    QVERIFY(query());
    QString dialog;
    // In kill.json, 61 heads the chain 61 → 62 → 63.
    QVERIFY(endAndAnswer(nodeOf(61), QStringLiteral("结束进程"), &dialog));
    QVERIFY2(dialog.contains(QStringLiteral("KILL 61")), qPrintable(dialog));
    // Exactly one KILL reaches the server, progress queries aside.
    QCOMPARE(kills(), 1);
    QVERIFY(m_form->lblStatus->text().startsWith(QStringLiteral("进程 61 已结束")));

    // On the new rows 61 is gone and 62 is free; it still holds 63, so it heads now.
    QCOMPARE(nodeOf(61), -1);
    const BlockingForest &forest = m_form->chainModel->forest();
    QCOMPARE(forest.node(nodeOf(62)).parent, -1);
    QCOMPARE(forest.node(nodeOf(63)).parent, nodeOf(62));

    // One audit line (after its header), readable by its owner alone, without the password.
    QFile audit(KillAudit::defaultPath());
    QVERIFY(audit.open(QIODevice::ReadOnly));
    const QByteArray text = audit.readAll();
    // Two newlines: the header line and the single entry, each ending in '\n'.
    QCOMPARE(text.count('\n'), 2);
    QVERIFY(text.contains("KILL 61"));
    QVERIFY(!text.contains(Settings().password.toUtf8()));
    // The masked result is empty only if no group or other read/write bit is set.
    QCOMPARE(audit.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
}

void tst_SessionActions::cancelSendsNothing()
{
    QVERIFY(query());
    QVERIFY(endAndAnswer(nodeOf(61), QStringLiteral("取消")));
    // Lets any queued work run before counting, so a late KILL would still be seen.
    QCoreApplication::processEvents();
    QCOMPARE(kills(), 0);
    // A cancelled request does not even create the audit file.
    QVERIFY(!QFile::exists(KillAudit::defaultPath()));
    QVERIFY(nodeOf(61) >= 0);
}

// 61 heads, 62 is blocked but blocks 63, 63 blocks nobody, 20 is a system session, -2 is an
// orphaned transaction.
void tst_SessionActions::offeredOnlyForSessionsThatBlock_data()
{
    QTest::addColumn<qint64>("spid");
    QTest::addColumn<bool>("offered");
    QTest::newRow("head") << qint64(61) << true;
    QTest::newRow("victim that blocks") << qint64(62) << true;
    QTest::newRow("victim at the end") << qint64(63) << false;
    QTest::newRow("system session") << qint64(20) << false;
    // The orphan is offered even though it has no session number.
    QTest::newRow("orphaned transaction") << qint64(-2) << true;
}

void tst_SessionActions::offeredOnlyForSessionsThatBlock()
{
    QFETCH(qint64, spid);
    QFETCH(bool, offered);
    QVERIFY(query());
    const int node = nodeOf(spid);
    QVERIFY(node >= 0);
    // The test owns the returned menu and deletes it at the end of the scope.
    std::unique_ptr<QMenu> menu(m_form->actions->menuFor(node));
    QAction *kill = menu->findChild<QAction *>(QStringLiteral("actionKill"));
    QVERIFY(kill);
    QCOMPARE(kill->isEnabled(), offered);
    // Only positive spids can appear in the label; the orphan's entry is checked only for being
    // enabled.
    if (spid > 0)
        QVERIFY(kill->text().contains(QStringLiteral("KILL %1").arg(spid)));
    // A disabled entry must say why in its tooltip.
    if (!offered)
        QVERIFY(!kill->toolTip().isEmpty());
    // Copying the statement is offered where sending it is.
    QAction *copyKill = menu->findChild<QAction *>(QStringLiteral("actionCopyKill"));
    QVERIFY(copyKill);
    // For -2 the kill entry is enabled but copying its statement is not, since there is no spid to
    // write.
    QCOMPARE(copyKill->isEnabled(), offered && spid > 0);
}

// Logs in as helpdesk, whose can_kill false makes the server refuse the KILL.
void tst_SessionActions::serverRefusalShownUnchanged()
{
    QVERIFY(query(QStringLiteral("helpdesk")));
    // Every modal window in turn: the confirmation is confirmed, the error box read.
    QString shown;
    // Stops the same box from being handled twice on successive ticks; QPointer becomes null once
    // the box is deleted.
    QPointer<QWidget> handled;
    // Polls every 5 ms, because the error box opens after the confirmation closes and one watch
    // handles both.
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == handled)
            return;
        handled = box;
        // The confirmation is told apart by objectName; any other message box is taken to be the
        // error report.
        if (box->objectName() == QLatin1String("killConfirmation")) {
            for (QAbstractButton *b : box->buttons())
                if (b->text() == QStringLiteral("结束进程"))
                    b->click();
            return;
        }
        shown = box->text();
        // Closing it lets the kill's flow go on to emit killFinished.
        box->close();
    });
    answer.start(5);
    bool finished = false;
    KillResult result;
    connect(m_form->actions, &SessionActions::killFinished, this, [&](const KillResult &r) {
        finished = true;
        result = r;
    });
    m_form->actions->endNode(nodeOf(61));
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 30000));
    QCOMPARE(result.kind, KillResult::Failed);
    QVERIFY(result.error);
    // The server's error number passes through unchanged, and its message appears verbatim in the
    // box.
    QCOMPARE(result.error->number, 6102);
    QVERIFY2(shown.contains(result.error->message), qPrintable(shown));
}

void tst_SessionActions::orphanEndedByItsUnitOfWork()
{
    QVERIFY(query());
    QString dialog;
    // The orphan is ended by its unit-of-work id, quoted, rather than by a session number.
    QVERIFY(endAndAnswer(nodeOf(-2), QStringLiteral("结束进程"), &dialog));
    QVERIFY2(dialog.contains(QStringLiteral("KILL 'D5499C66-E398-45CA-BF7E-DC9C194B48CF'")), qPrintable(dialog));
    // One KILL was sent, and after the refresh the orphan's node is gone.
    QCOMPARE(kills(), 1);
    // 81 no longer waits on the orphan.
    QCOMPARE(nodeOf(-2), -1);
}

void tst_SessionActions::ctrlCCopiesTheTsvLine()
{
    QVERIFY(query());
    ResultSet *qry = m_form->qry;
    // Row 1 is current, so Ctrl+C should copy the heading and that row.
    qry->setCurrentRow(1);
    m_form->grddbvTransRooms->setFocus();
    QTest::keySequence(m_form->grddbvTransRooms, QKeySequence::Copy);
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));

    QByteArray tsv;
    QBuffer buffer(&tsv);
    buffer.open(QIODevice::WriteOnly);
    writeTsv(*qry, &buffer);
    const QStringList lines = QString::fromUtf8(tsv).split(QLatin1Char('\n'));
    QCOMPARE(copied.value(0), lines.value(0));
    QCOMPARE(copied.value(1), lines.value(2));
}

// The menu is opened on 61; 61 is ended by someone else and a refresh brings rows in
// which the menu's position belongs to another session: every row entry refuses.
void tst_SessionActions::menuActsOnlyOnTheSessionItWasOpenedOn()
{
    QVERIFY(query());
    std::unique_ptr<QMenu> menu(m_form->actions->menuFor(nodeOf(61)));
    {
        // A second Connection, separate from the window, ends 61, so the open menu now refers to a
        // session the next rows will not hold.
        Connection other;
        QVERIFY(!other.setServerAddress(m_server->address()));
        QVERIFY(!other.open());
        QVERIFY(!other.execute(QStringLiteral("KILL 61")));
    }
    bool refreshed = false;
    // Set when the forced refresh completes, so the menu is checked against the new rows.
    connect(m_form->live, &LiveQuery::queryDone, this, [&] { refreshed = true; });
    m_form->live->refreshNow();
    QVERIFY(QTest::qWaitFor([&] { return refreshed; }, 30000));
    QCOMPARE(nodeOf(61), -1);

    // A marker that any copy entry acting anyway would overwrite.
    QGuiApplication::clipboard()->setText(QStringLiteral("unchanged"));
    // Every entry, copying ones included, must refuse with the same message.
    for (const char *name : {"actionKill", "actionCopyRow", "actionCopyStatement", "actionCopyKill"}) {
        QAction *action = menu->findChild<QAction *>(QLatin1String(name));
        QVERIFY2(action, name);
        QString shown;
        // Closes whatever modal the entry opens and keeps its text.
        ModalWatch watch([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                shown = box->text();
            modal->close();
        });
        action->trigger();
        QVERIFY2(shown.contains(QStringLiteral("进程 61 已不在列表中")), qPrintable(QLatin1String(name) + ": " + shown));
    }
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("unchanged"));
    QCOMPARE(kills(), 1); // the one sent elsewhere
    // 62 was not killed by mistake at 61's old position.
    QVERIFY(nodeOf(62) >= 0);
}

void tst_SessionActions::refreshWaitsWhileAMenuIsOpen()
{
    QVERIFY(query());
    std::unique_ptr<QMenu> menu(m_form->actions->menuFor(nodeOf(61)));
    // The menu must be the active popup before refreshNow is tried.
    menu->popup(m_form->mapToGlobal(QPoint(100, 100)));
    QTRY_COMPARE(QApplication::activePopupWidget(), menu.get());
    m_form->live->refreshNow();
    // refreshNow does nothing while a popup is open.
    QVERIFY(!m_form->live->isRunning());
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    m_form->live->refreshNow();
    // Once the popup is gone, the same call starts a run.
    QVERIFY(m_form->live->isRunning());
    QVERIFY(QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 30000));
}

// Esc and closing the window while the KILL waits for the server neither cancel it nor
// lose its audit line; the window closes once the answer is in.
void tst_SessionActions::escapeAndCloseWaitForTheKill()
{
    // Only sa is needed here; this server replaces the one from init and delays each kill by 1500
    // ms.
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"),
                                        {{"logins", logins}, {"faults", QJsonObject{{"delay_ms", QJsonObject{{"kill", 1500}}}}}},
                                        &error),
             qPrintable(error));
    QVERIFY(query());
    bool finished = false;
    KillResult result;
    connect(m_form->actions, &SessionActions::killFinished, this, [&](const KillResult &r) {
        finished = true;
        result = r;
    });
    // Confirms every modal that offers 结束进程.
    ModalWatch watch([](QWidget *modal) {
        for (QAbstractButton *b : static_cast<QMessageBox *>(modal)->buttons())
            if (b->text() == QStringLiteral("结束进程"))
                b->click();
    });
    m_form->actions->endNode(nodeOf(61));
    // Still under way right after endNode because of the delay.
    QVERIFY(m_form->actions->killUnderWay());
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    m_form->live->cancel(); // what Esc does, should the shortcut not reach an inactive window
    // close is refused while the kill waits, and the window stays visible.
    QVERIFY(!m_form->close());
    QVERIFY(m_form->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 30000));
    QCOMPARE(result.kind, KillResult::Ended);
    QCOMPARE(kills(), 1);
    // No attention message reaches the server, so neither Esc nor cancel interrupted the KILL.
    QVERIFY(!m_server->log().contains(R"("kind":"attention")"));
    // The refused close is carried out once the answer arrives.
    QTRY_VERIFY(!m_form->isVisible());
    QFile audit(KillAudit::defaultPath());
    QVERIFY(audit.open(QIODevice::ReadOnly));
    // The audit line records the statement and its outcome, separated by a tab.
    QVERIFY(audit.readAll().contains("KILL 61\t成功"));
}

QTEST_MAIN(tst_SessionActions)
#include "tst_sessionactions.moc"
