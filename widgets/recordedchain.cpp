#include "recordedchain.h"

#include "blockingforest.h"
#include "blockingsample.h"
#include "report.h"
#include "windowlook.h"

#include <QHash>
#include <QHeaderView>

namespace {

enum Column { Spid, Blocker, Below, Wait, WaitType, WaitResource, Cause, Object, Login, Host, Program, Database, Statement };

int countBelow(QTreeWidgetItem *item)
{
    int below = 0;
    for (int i = 0; i < item->childCount(); ++i)
        below += 1 + countBelow(item->child(i));
    item->setText(Below, below > 0 ? QString::number(below) : QString());
    return below;
}

} // namespace

const QStringList &RecordedChain::headings()
{
    static const QStringList names{QStringLiteral("进程ID"), QStringLiteral("块进程ID"), QStringLiteral("阻塞总数"),
                                   QStringLiteral("等待时间"), QStringLiteral("等待类型"), QStringLiteral("等待资源"),
                                   QStringLiteral("原因"), QStringLiteral("锁定对象"), QStringLiteral("用户名"),
                                   QStringLiteral("工作站名"), QStringLiteral("应用程序名"), QStringLiteral("数据库名"),
                                   QStringLiteral("进程的SQL语句")};
    return names;
}

RecordedChain::RecordedChain(QWidget *parent) : QTreeWidget(parent)
{
    setHeaderLabels(headings());
    // The main window's font, as the live chain view has it.
    setFont(designFont(QStringLiteral("Tahoma"), 8));
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    header()->setStretchLastSection(false);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void RecordedChain::showChain(const QVector<SampledSession> &chain)
{
    clear();
    QHash<qint64, QTreeWidgetItem *> items;
    for (const SampledSession &s : chain) {
        const bool blocked = s.isBlocked();
        const QStringList cells{QString::number(s.spid), blocked ? QString::number(s.blocker) : QString(),
                                QString(), blocked ? readableWait(s.waitMs) : QString(),
                                blocked ? s.waitType : QString(), blocked ? s.waitResource : QString(),
                                s.cause, blocked ? s.object : QString(), s.login, s.host, s.program, s.database,
                                oneLine(s.statement)};
        auto *item = new QTreeWidgetItem(cells);
        for (const int c : {int(WaitResource), int(Cause), int(Object), int(Statement)})
            if (!cells[c].isEmpty())
                item->setToolTip(c, c == Statement ? s.statement : cells[c]);
        items.insert(s.spid, item);
    }
    for (const SampledSession &s : chain) {
        QTreeWidgetItem *item = items.value(s.spid);
        QTreeWidgetItem *parent = s.isBlocked() ? items.value(s.blocker) : nullptr;
        if (s.isBlocked() && !parent) {
            parent = new QTreeWidgetItem(QStringList{s.blocker < 0 ? BlockingForest::negativeBlockerMeaning(s.blocker)
                                                                   : QStringLiteral("进程 %1（已不在结果中）").arg(s.blocker)});
            items.insert(s.blocker, parent);
            addTopLevelItem(parent);
        }
        if (parent && parent != item)
            parent->addChild(item);
        else
            addTopLevelItem(item);
    }
    for (int i = 0; i < topLevelItemCount(); ++i)
        countBelow(topLevelItem(i));
    expandAll();
    // Room for what is read most; a long cause or statement is whole in its tooltip.
    for (int c = 0; c < columnCount(); ++c) {
        resizeColumnToContents(c);
        const int cap = c == Cause || c == Object ? 320 : c == Statement ? 600 : 200;
        if (columnWidth(c) > cap)
            setColumnWidth(c, cap);
    }
}
