#include "Unit1.h"
#include "Unit2.h"
#include "chainview.h"
#include "errorbox.h"
#include "chaintreemodel.h"
#include "livequery.h"
#include "sessionactions.h"
#include "modalcloser.h"
#include "resultset.h"
#include "standinserver.h"
#include "translation.h"
#include "visibletexts.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// What may keep its Latin letters: names that stand as they are (the product, the
// program's title, the viewer's designed caption, the address label), SQL words, the
// server's names for rights, column names, menu mnemonics such as "(&U)" and the key sequences of shortcuts.
QRegularExpression allowed(const QString &more = QString())
{
    const QString word = QStringLiteral(
        "(?<![A-Za-z])(Morvane|frmViewSQL|IP|KILL|SQL|id|ID|VIEW SERVER STATE|UOW|sys\\.\\w+|Ctrl|Esc%1)(?![A-Za-z])");
    const QString title = QRegularExpression::escape(
        applicationTitle(QCoreApplication::applicationFilePath()));
    const QString mnemonic = QStringLiteral("\\(&[A-Z]\\)");
    const QString keys = QStringLiteral("(\\t|^)((Ctrl|Shift|Alt|Meta)\\+)*[A-Z0-9]$");
    // Key sequences first: "Ctrl" alone is a word too.
    return QRegularExpression(keys + QLatin1Char('|') + word.arg(QStringLiteral("|") + title + more)
                              + QLatin1Char('|') + mnemonic);
}

VisibleTexts menuTexts(std::unique_ptr<QMenu> menu, const QString &where)
{
    VisibleTexts texts;
    collectMenuTexts(menu.get(), where, &texts);
    return texts;
}

} // namespace

// Every window and menu the tool shows reads in Chinese, Qt's own texts included.
class tst_ChineseTexts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mainWindowAndItsMenus();
    void errorBoxSaysQueDing();
    void viewerAndItsMenu();
};

void tst_ChineseTexts::initTestCase()
{
    QVERIFY2(installQtTranslation(*qApp),
             "Qt's Simplified Chinese translation (qt6-translations-l10n) is not installed");
}

void tst_ChineseTexts::mainWindowAndItsMenus()
{
    StandinServer server;
    QString error;
    // Heads, victims, a system session and an orphaned transaction: every kind of row menu.
    QVERIFY2(server.start(QStringLiteral("kill.json"), &error), qPrintable(error));

    TForm1 window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    VisibleTexts texts = visibleTexts(&window);
    window.Edit1->setText(server.address());
    window.Button1Click();
    QVERIFY(QTest::qWaitFor([&window] { return !window.live->isRunning(); }, 60000));
    QVERIFY(window.qry->recordCount() > 0);
    texts += visibleTexts(&window);
    window.btnChainView->click();
    window.btnCancel->show(); // shown while a query runs
    texts += visibleTexts(&window);
    window.btnCancel->hide();
    texts += menuTexts(std::unique_ptr<QMenu>(window.Edit1->createStandardContextMenu()),
                       QStringLiteral("Edit1 menu"));
    const BlockingForest &forest = window.chainModel->forest();
    for (int node = 0; node < forest.nodes().size(); ++node)
        texts += menuTexts(std::unique_ptr<QMenu>(window.actions->menuFor(node)),
                           QStringLiteral("row menu %1").arg(forest.node(node).spid));

    // The KILL confirmation: its title, buttons and the labels of its lines (the values
    // are the server's: logins, hosts, statements).
    ModalWatch confirmation([&texts](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        texts.append({QStringLiteral("confirmation title"), box->windowTitle()});
        for (const QString &line : box->text().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("：")))
                texts.append({QStringLiteral("confirmation line"), line.section(QStringLiteral("："), 0, 0)});
        QAbstractButton *cancel = nullptr;
        for (QAbstractButton *button : box->buttons()) {
            texts.append({QStringLiteral("confirmation button"), button->text()});
            if (button->text() == QStringLiteral("取消"))
                cancel = button;
        }
        if (cancel)
            cancel->click();
    });
    for (int node = 0; node < forest.nodes().size(); ++node)
        if (forest.node(node).spid == 61)
            window.actions->endNode(node);
    QVERIFY(texts.last().where.startsWith(QStringLiteral("confirmation")));

    QVERIFY(!texts.isEmpty());
    const QStringList latin = latinTexts(texts, allowed());
    QVERIFY2(latin.isEmpty(), qPrintable(latin.join(QLatin1Char('\n'))));
}

void tst_ChineseTexts::errorBoxSaysQueDing()
{
    QWidget owner;
    VisibleTexts texts;
    QString okText;
    whenModalShown([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        texts = visibleTexts(box);
        okText = box->button(QMessageBox::Ok)->text();
        box->close();
    });
    showErrorBox(&owner, Error{QStringLiteral("qry"), QStringLiteral("找不到存储过程"), 0});

    QCOMPARE(okText, QStringLiteral("确定"));
    const QStringList latin = latinTexts(texts, allowed(QStringLiteral("|qry")));
    QVERIFY2(latin.isEmpty(), qPrintable(latin.join(QLatin1Char('\n'))));
}

void tst_ChineseTexts::viewerAndItsMenu()
{
    TfrmViewSQL viewer;
    viewer.setStatementText(QStringLiteral("select * from 订单"));
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.Memo1->selectAll();
    VisibleTexts texts = visibleTexts(&viewer);
    const VisibleTexts menu = menuTexts(
        std::unique_ptr<QMenu>(viewer.Memo1->createStandardContextMenu()),
        QStringLiteral("Memo1 menu"));
    QVERIFY(menu.size() >= 5);
    texts += menu;

    const QStringList latin = latinTexts(texts, allowed());
    QVERIFY2(latin.isEmpty(), qPrintable(latin.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_ChineseTexts)
#include "tst_chinesetexts.moc"
