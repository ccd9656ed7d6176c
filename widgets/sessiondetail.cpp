#include "sessiondetail.h"

#include "causeline.h"
#include "chaintreemodel.h"
#include "connection.h"
#include "planpane.h"
#include "queryrunner.h"
#include "report.h"
#include "sessionplans.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

// The lock table: cells separated by tabs, and the view's tab stops set where each
// column's widest cell ends in the view's font. A Chinese glyph from a fallback font is
// rarely two Latin cells wide, so padding with spaces would not line up.
void showLocks(QPlainTextEdit *view, const SessionLocks &locks, const QDateTime &readAt)
{
    const QString when = QStringLiteral("（%1 读取）").arg(readAt.toString(QStringLiteral("HH:mm:ss")));
    QTextOption option = view->document()->defaultTextOption();
    option.setTabs({});
    if (locks.error) {
        view->document()->setDefaultTextOption(option);
        view->setPlainText(QStringLiteral("锁读取失败%1：%2").arg(when, errorText(*locks.error)));
        return;
    }
    QVector<QStringList> rows{{QStringLiteral("数据库"), QStringLiteral("对象"), QStringLiteral("类型"),
                               QStringLiteral("模式"), QStringLiteral("状态"), QStringLiteral("个数")}};
    for (const LockGroup &g : locks.groups)
        rows << QStringList{g.database, g.object, g.resourceType, g.mode, g.status, QString::number(g.count)};
    const QFontMetricsF metrics(view->font());
    QVector<qreal> widths(rows.first().size(), 0);
    for (const QStringList &row : rows)
        for (int c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], metrics.horizontalAdvance(row[c]));
    const qreal gap = 2 * metrics.horizontalAdvance(QLatin1Char(' '));
    QList<QTextOption::Tab> tabs;
    qreal at = 0;
    for (int c = 0; c + 1 < widths.size(); ++c) {
        at += widths[c] + gap;
        tabs << QTextOption::Tab(at, QTextOption::LeftTab);
    }
    option.setTabs(tabs);
    view->document()->setDefaultTextOption(option);
    QStringList lines;
    for (const QStringList &row : rows)
        lines << row.join(QLatin1Char('\t'));
    if (locks.cut)
        lines << QStringLiteral("锁超过 %1 个，只读了前 %1 个%2。").arg(SessionLockCap).arg(when);
    else
        lines << QStringLiteral("共 %1 个锁%2。").arg(locks.rowsRead).arg(when);
    view->setPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace

SessionDetail::SessionDetail(ChainTreeModel *model, QueryRunner *runner, std::function<QString()> address,
                             QWidget *parent)
    : QWidget(parent), m_model(model), m_runner(runner), m_address(std::move(address))
{
    setObjectName(QStringLiteral("sessionDetail"));
    // The designed script box lies under the list's place: nothing of it may show through.
    setAutoFillBackground(true);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("lblDetail"));
    m_summary->setWordWrap(true);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statement = new QPlainTextEdit(this);
    m_statement->setObjectName(QStringLiteral("txtDetailStatement"));
    m_locksButton = new QPushButton(QStringLiteral("查看锁"), this);
    m_locksButton->setObjectName(QStringLiteral("btnLocks"));
    m_locksButton->setToolTip(QStringLiteral("读取这个会话持有和等待的锁（sys.dm_tran_locks），按数据库、对象和模式汇总"));
    m_locksButton->setAutoDefault(false);
    m_locks = new QPlainTextEdit(this);
    m_locks->setObjectName(QStringLiteral("txtLocks"));
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (QPlainTextEdit *edit : {m_statement, m_locks}) {
        edit->setReadOnly(true);
        edit->setFont(mono);
        edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
    m_locks->setLineWrapMode(QPlainTextEdit::NoWrap);

    m_plan = new PlanPane(runner, m_address, this);
    auto *lockTab = new QWidget(this);
    auto *lockColumn = new QVBoxLayout(lockTab);
    lockColumn->setContentsMargins(0, 0, 0, 0);
    lockColumn->addWidget(m_locksButton, 0, Qt::AlignLeft);
    lockColumn->addWidget(m_locks);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabDetail"));
    m_tabs->addTab(lockTab, QStringLiteral("锁"));
    m_tabs->addTab(m_plan, QStringLiteral("执行计划"));
    auto *texts = new QHBoxLayout;
    texts->addWidget(m_statement, 3);
    texts->addWidget(m_tabs, 2);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(m_summary);
    layout->addLayout(texts, 1);

    connect(m_locksButton, &QPushButton::clicked, this, &SessionDetail::readLocks);
    showNode(-1);
}

void SessionDetail::showNode(int n)
{
    const Snapshot &snapshot = m_model->snapshot();
    const BlockingForest &forest = m_model->forest();
    const bool session = n >= 0 && n < forest.nodes().size() && forest.node(n).kind == BlockingForest::Kind::Session;
    m_node = session ? n : -1;
    // A refresh rebuilds the forest: the answer belongs to the session, not to the node.
    const qint64 spid = session ? forest.node(n).spid : 0;
    if (spid != m_shownLocksSpid) {
        m_shownLocksSpid = 0;
        m_locks->clear();
        if (m_lastLocks && m_lastLocks->spid == spid) {
            showLocks(m_locks, m_lastLocks->locks, m_lastLocks->readAt);
            m_shownLocksSpid = spid;
        }
    }
    m_locksButton->setEnabled(session);
    m_plan->setSession(session ? forest.node(n).spid : 0,
                       session ? planTargets(snapshot, forest.node(n).spid) : QVector<PlanTarget>());
    if (!session) {
        m_summary->setText(QStringLiteral("选中一个会话，这里显示它的原因、锁定对象、事务和完整语句。"));
        m_statement->clear();
        return;
    }
    const BlockingForest::Node &node = forest.node(n);
    QStringList lines;
    lines << QStringLiteral("进程 %1").arg(node.spid);
    if (const QString cause = snapshot.causeOf(n); !cause.isEmpty())
        lines << QStringLiteral("原因：") + cause;
    if (const LockedObject *object = snapshot.objectOf(n))
        lines << QStringLiteral("锁定对象：") + object->display();
    if (!node.otherBlockers.isEmpty()) {
        QStringList ids;
        for (const qint64 id : node.otherBlockers)
            ids << QString::number(id);
        lines << QStringLiteral("其他线程还在等：%1").arg(ids.join(QStringLiteral("、")));
    }
    const SessionFacts *facts = snapshot.factsOf(n);
    QString statement;
    if (facts) {
        if (facts->transactionBegin.isValid()) {
            QString text = QStringLiteral("事务开始于 %1").arg(facts->transactionBegin.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
            if (snapshot.enrichment.serverNow.isValid())
                text += QStringLiteral("（已 %1）").arg(readableWait(facts->transactionBegin.msecsTo(snapshot.enrichment.serverNow)));
            lines << text;
        }
        if (const QString isolation = isolationName(facts->isolation); !isolation.isEmpty())
            lines << QStringLiteral("隔离级别：") + isolation;
        statement = facts->statementFull;
        if (!facts->currentStatement.isEmpty())
            statement += QStringLiteral("\n\n-- 当前语句：\n") + facts->currentStatement;
    } else if (snapshot.enrichment.attempted) {
        lines << QStringLiteral("没有读到这个会话的详细信息。");
    }
    if (statement.isEmpty()) {
        // A victim's whole statement is not read: the procedure's own is shown.
        const int column = int(ChainTreeModel::headings().indexOf(QStringLiteral("进程的SQL语句")));
        statement = m_model->data(m_model->indexOfNode(n, column)).toString();
    }
    m_summary->setText(lines.join(QLatin1Char('\n')));
    m_statement->setPlainText(statement);
}

void SessionDetail::readLocks()
{
    if (m_node < 0 || !m_runner)
        return;
    const qint64 spid = m_model->forest().node(m_node).spid;
    const int version = m_model->snapshot().enrichment.majorVersion;
    QHash<qint64, QString> names;
    for (const DatabaseFacts &d : m_model->snapshot().enrichment.databases)
        names.insert(d.id, d.name);
    auto result = std::make_shared<SessionLocks>();
    m_lastLocks.reset();
    m_shownLocksSpid = spid;
    m_locks->setPlainText(QStringLiteral("正在读取进程 %1 的锁…").arg(spid));
    const bool started = m_runner->perform(
        m_address(),
        [result, spid, version, names](Connection &cn, const Outcome &opened) {
            if (opened)
                result->error = opened;
            else
                *result = readSessionLocks(cn, spid, version, names);
        },
        [this, result, spid] {
            m_lastLocks = ReadLocks{spid, *result, QDateTime::currentDateTime()};
            if (m_shownLocksSpid != spid)
                return;
            showLocks(m_locks, *result, m_lastLocks->readAt);
            emit locksShown();
        });
    if (!started)
        m_locks->setPlainText(QStringLiteral("查询正在进行，请稍后再试。"));
}
