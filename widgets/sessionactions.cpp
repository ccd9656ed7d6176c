#include "sessionactions.h"

#include "chaintreemodel.h"
#include "chainview.h"
#include "connection.h"
#include "endsession.h"
#include "errorbox.h"
#include "killaudit.h"
#include "livequery.h"
#include "processlistview.h"
#include "report.h"
#include "resultset.h"
#include "sqltext.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>

#include <memory>

namespace {

const QString title = QStringLiteral("结束进程");

} // namespace

SessionActions::SessionActions(const Parts &parts, QObject *parent) : QObject(parent), m_p(parts)
{
    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(m_p.list),
                                    static_cast<QAbstractItemView *>(m_p.chainView)}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint &at) {
            const QModelIndex index = view->indexAt(at);
            if (!index.isValid())
                return;
            view->setCurrentIndex(index);
            showMenu(focusedNode(), view, at);
        });
        connect(new QShortcut(QKeySequence::Copy, view, nullptr, nullptr, Qt::WidgetShortcut),
                &QShortcut::activated, this, [this] { copyRows(focusedNode(), false); });
    }
}

int SessionActions::focusedNode() const
{
    const BlockingForest &forest = m_p.chainModel->forest();
    if (m_p.chainView->isVisible())
        return m_p.chainModel->nodeOf(m_p.chainView->currentIndex());
    const int row = m_p.qry->currentRow();
    return row < 0 ? -1 : forest.nodeOfRow(row);
}

KillTarget SessionActions::identityOf(int node) const
{
    const BlockingForest &forest = m_p.chainModel->forest();
    if (node < 0 || node >= forest.nodes().size())
        return {};
    const BlockingForest::Node &n = forest.node(node);
    KillTarget who = KillTarget::session(n.spid, n.loginTime);
    if (n.kind == BlockingForest::Kind::Negative)
        who.loginTime = QDateTime();
    return who;
}

int SessionActions::nodeFor(const KillTarget &who) const
{
    const BlockingForest &forest = m_p.chainModel->forest();
    if (who.spid == 0 || !m_p.qry->isOpen())
        return -1;
    for (int node = 0; node < forest.nodes().size(); ++node) {
        const BlockingForest::Node &n = forest.node(node);
        if (n.spid != who.spid)
            continue;
        if (n.kind == BlockingForest::Kind::Negative)
            return who.spid < 0 ? node : -1;
        if (n.kind == BlockingForest::Kind::Session)
            return n.loginTime == who.loginTime ? node : -1;
    }
    return -1;
}

int SessionActions::findOrRefuse(const KillTarget &who, const QString &action)
{
    const int node = nodeFor(who);
    if (node >= 0)
        return node;
    const QString name = who.spid < 0 ? QStringLiteral("进程ID %1 的行").arg(who.spid)
                                      : QStringLiteral("进程 %1 ").arg(who.spid);
    QMessageBox::information(m_p.window, action,
                             QStringLiteral("%1已不在列表中（已结束，或编号已属于另一个会话），未执行“%2”。")
                                 .arg(name, action));
    return -1;
}

QMenu *SessionActions::menuFor(int node)
{
    auto *menu = new QMenu(m_p.window);
    menu->setObjectName(QStringLiteral("sessionMenu"));
    menu->setToolTipsVisible(true);
    if (node < 0)
        return menu;
    const BlockingForest &forest = m_p.chainModel->forest();
    const KillTarget who = identityOf(node);
    const KillOffer offer = killOffer(forest, node, m_p.chainModel->ownSpid());
    QAction *kill = menu->addAction(offer.menuText, this, [this, who] {
        const int now = findOrRefuse(who, title);
        if (now < 0)
            return;
        const KillOffer again = killOffer(m_p.chainModel->forest(), now, m_p.chainModel->ownSpid());
        if (!again.enabled) {
            QMessageBox::information(m_p.window, title, again.reason + QStringLiteral("未发送 KILL。"));
            return;
        }
        endNode(now);
    });
    kill->setObjectName(QStringLiteral("actionKill"));
    kill->setEnabled(offer.enabled);
    kill->setToolTip(offer.enabled ? QString() : offer.reason);
    if (forest.node(node).kind == BlockingForest::Kind::Negative && forest.node(node).spid == -2)
        kill->setToolTip(QStringLiteral("孤立的分布式事务：它的锁不属于任何会话，只能按工作单元（UOW）结束；"
                                        "先读出 sys.dm_tran_locks 中的工作单元再确认"));
    menu->addSeparator();
    const bool session = !forest.node(node).rows.isEmpty();
    const QString copyRow = QStringLiteral("复制行");
    QAction *row = menu->addAction(copyRow, this, [this, who, copyRow] {
        const int now = findOrRefuse(who, copyRow);
        if (now >= 0)
            copyRows(now, false);
    });
    row->setObjectName(QStringLiteral("actionCopyRow"));
    row->setShortcut(QKeySequence::Copy);
    row->setEnabled(session);
    menu->addAction(QStringLiteral("复制全部"), this, [this] { copyRows(-1, true); });
    const QString copyStatement = QStringLiteral("复制语句");
    QAction *statement = menu->addAction(copyStatement, this, [this, who, copyStatement] {
        const int now = findOrRefuse(who, copyStatement);
        const int field = m_p.qry->fieldIndex(Sql::statementColumn());
        const int r = now < 0 ? -1 : m_p.chainModel->rowOfNode(now);
        if (field >= 0 && r >= 0)
            QGuiApplication::clipboard()->setText(ResultSet::displayText(m_p.qry->value(r, field)));
    });
    statement->setObjectName(QStringLiteral("actionCopyStatement"));
    statement->setEnabled(session);
    const QString copyKillText = QStringLiteral("复制 KILL 语句");
    QAction *copyKill = menu->addAction(copyKillText, this, [this, who, copyKillText] {
        const int now = findOrRefuse(who, copyKillText);
        if (now >= 0)
            QGuiApplication::clipboard()->setText(killStatementFor(who));
    });
    copyKill->setObjectName(QStringLiteral("actionCopyKill"));
    // Only where KILL itself is offered: a statement for a session that must not or
    // cannot be ended is no help.
    copyKill->setEnabled(session && who.spid > 0 && offer.enabled);
    copyKill->setToolTip(copyKill->isEnabled() ? QString() : offer.reason);
    return menu;
}

void SessionActions::showMenu(int node, QWidget *view, const QPoint &at)
{
    std::unique_ptr<QMenu> menu(menuFor(node));
    auto *scrolled = qobject_cast<QAbstractScrollArea *>(view);
    menu->exec((scrolled ? scrolled->viewport() : view)->mapToGlobal(at));
}

void SessionActions::copyRows(int node, bool all)
{
    QVector<int> rows;
    if (all) {
        for (int r = 0; r < m_p.qry->recordCount(); ++r)
            rows << r;
    } else {
        const BlockingForest &forest = m_p.chainModel->forest();
        const QVector<int> of = node >= 0 && node < forest.nodes().size() ? forest.node(node).rows : QVector<int>();
        const int current = m_p.qry->currentRow();
        if (m_p.chainView->isVisible())
            rows = of;
        else if (current >= 0 && (node < 0 || of.contains(current)))
            rows << current; // the designed list: the focused row, when it is the session's
        else if (!of.isEmpty())
            rows << of.first();
    }
    if (rows.isEmpty() || !m_p.qry->isOpen())
        return;
    QGuiApplication::clipboard()->setText(tsvText(*m_p.qry, rows));
}

bool SessionActions::confirm(const KillDetails &details)
{
    // The details end with the exact statement that will be sent.
    QMessageBox box(QMessageBox::Warning, title, details.lines().join(QLatin1Char('\n')),
                    QMessageBox::NoButton, m_p.window);
    box.setObjectName(QStringLiteral("killConfirmation"));
    QPushButton *end = box.addButton(QStringLiteral("结束进程"), QMessageBox::DestructiveRole);
    end->setObjectName(QStringLiteral("confirmKill"));
    QPushButton *cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == end;
}

void SessionActions::endNode(int node)
{
    const BlockingForest &forest = m_p.chainModel->forest();
    const QString server = m_p.live->rowsAddress();
    if (node < 0 || node >= forest.nodes().size() || server.isEmpty())
        return;
    if (!(forest.node(node).kind == BlockingForest::Kind::Negative && forest.node(node).spid == -2)) {
        const KillDetails details = killDetails(*m_p.qry, forest, node, server);
        if (confirm(details))
            send(details);
        return;
    }
    // An orphaned distributed transaction is ended by its unit of work, read now.
    auto uows = std::make_shared<QVector<QUuid>>();
    auto error = std::make_shared<Outcome>();
    const int orphanNode = node;
    const bool started = m_p.live->runner().perform(
        server,
        [uows, error](Connection &cn, const Outcome &opened) {
            *error = opened ? opened : readOrphanedUows(cn, uows.get());
        },
        [this, uows, error, orphanNode, server] {
            if (*error) {
                showErrorBox(m_p.window, **error);
                return;
            }
            if (uows->isEmpty()) {
                QMessageBox::information(m_p.window, title,
                                         QStringLiteral("没有找到孤立的分布式事务：sys.dm_tran_locks 中已没有属于 -2 的锁。"));
                return;
            }
            QUuid uow = uows->first();
            if (uows->size() > 1) {
                QStringList items;
                for (const QUuid &u : *uows)
                    items << u.toString(QUuid::WithoutBraces).toUpper();
                bool ok = false;
                const QString chosen = QInputDialog::getItem(m_p.window, title, QStringLiteral("工作单元（UOW）："),
                                                             items, 0, false, &ok);
                if (!ok)
                    return;
                uow = QUuid(chosen);
            }
            const KillDetails details = killDetails(*m_p.qry, m_p.chainModel->forest(), orphanNode, server, uow);
            if (confirm(details))
                send(details);
        });
    if (!started)
        QMessageBox::information(m_p.window, title, QStringLiteral("正在查询，请等查询结束后再试。"));
}

void SessionActions::send(const KillDetails &details)
{
    auto result = std::make_shared<KillResult>();
    const KillTarget target = details.target;
    const bool started = m_p.live->runner().perform(
        details.server,
        [result, target](Connection &cn, const Outcome &opened) {
            if (opened) {
                result->kind = KillResult::Failed;
                result->error = opened;
                return;
            }
            KillAudit audit;
            *result = endSession(cn, target, audit);
        },
        [this, result] {
            m_killing = false;
            m_p.live->setUninterruptible(false);
            if (m_closing) {
                emit killFinished(*result);
                return;
            }
            switch (result->kind) {
            case KillResult::Ended:
            case KillResult::RollingBack:
                break;
            case KillResult::Refused:
                QMessageBox::information(m_p.window, title, result->message);
                break;
            case KillResult::Failed:
                if (result->error)
                    showErrorBox(m_p.window, *result->error);
                break;
            }
            if (result->auditError)
                showErrorBox(m_p.window, *result->auditError);
            emit killFinished(*result);
            // The list shows the new state.
            m_p.live->refreshWithNote(result->kind == KillResult::Ended || result->kind == KillResult::RollingBack
                                          ? result->message
                                          : QString());
        });
    if (!started) {
        QMessageBox::information(m_p.window, title, QStringLiteral("正在查询，请等查询结束后再试。"));
        return;
    }
    // Esc and closing the window wait for the server's answer instead of cancelling it.
    m_killing = true;
    m_p.live->setUninterruptible(true);
}
