#include "planpane.h"

#include "savefile.h"

#include "plantext.h"
#include "plantreemodel.h"
#include "queryrunner.h"
#include "sessionplans.h"
#include "sqlplanfile.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QPushButton>
#include <QTime>
#include <QTreeView>
#include <QVBoxLayout>

#include <memory>

namespace {

// The marks as the view shows them: the operators on the locked index on orange, those on
// the table through another index on a paler one, in bold.
class MarkColours : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::BackgroundRole || role == Qt::FontRole) {
            const auto mark = PlanMark(QIdentityProxyModel::data(index, PlanTreeModel::MarkRole).toInt());
            if (mark == PlanMark::None)
                return QIdentityProxyModel::data(index, role);
            if (role == Qt::FontRole) {
                QFont bold;
                bold.setBold(true);
                return bold;
            }
            return mark == PlanMark::Index ? QColor(255, 200, 120) : QColor(255, 232, 190);
        }
        return QIdentityProxyModel::data(index, role);
    }
};

} // namespace

PlanPane::PlanPane(QueryRunner *runner, std::function<QString()> address, QWidget *parent)
    : QWidget(parent), m_runner(runner), m_address(std::move(address))
{
    setObjectName(QStringLiteral("planPane"));
    m_readButton = new QPushButton(QStringLiteral("读取执行计划"), this);
    m_readButton->setObjectName(QStringLiteral("btnReadPlan"));
    m_readButton->setToolTip(QStringLiteral("读取这个会话的执行计划：运行中的请求读实时计划或缓存的计划，空闲会话读最近语句的计划"));
    m_readButton->setAutoDefault(false);
    m_saveButton = new QPushButton(QStringLiteral("保存 .sqlplan"), this);
    m_saveButton->setObjectName(QStringLiteral("btnSavePlan"));
    m_saveButton->setAutoDefault(false);
    m_saveButton->setEnabled(false);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("lblPlanState"));
    m_state->setWordWrap(true);
    m_state->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_model = new PlanTreeModel(this);
    auto *colours = new MarkColours(this);
    colours->setSourceModel(m_model);
    m_view = new QTreeView(this);
    m_view->setObjectName(QStringLiteral("trePlan"));
    m_view->setModel(colours);
    m_view->setUniformRowHeights(true);
    m_view->header()->setStretchLastSection(true);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_readButton);
    buttons->addWidget(m_saveButton);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(buttons);
    layout->addWidget(m_state);
    layout->addWidget(m_view, 1);

    connect(m_readButton, &QPushButton::clicked, this, &PlanPane::readPlan);
    connect(m_saveButton, &QPushButton::clicked, this, &PlanPane::savePlan);
    setSession(0, {});
}

void PlanPane::setSession(qint64 spid, const QVector<PlanTarget> &targets)
{
    const bool same = spid == m_spid && spid != 0;
    m_targets = targets;
    m_readButton->setEnabled(spid != 0);
    if (same) {
        m_model->setTargets(targets);
        return;
    }
    m_spid = spid;
    m_xml.clear();
    m_saveButton->setEnabled(false);
    m_model->setPlan({});
    m_state->setText(spid ? QStringLiteral("进程 %1：按“读取执行计划”读取。").arg(spid)
                          : QStringLiteral("选中一个会话后可读取它的执行计划。"));
}

void PlanPane::readPlan()
{
    if (m_spid == 0 || !m_runner)
        return;
    const qint64 spid = m_spid;
    auto result = std::make_shared<SessionPlans>();
    m_state->setText(QStringLiteral("正在读取进程 %1 的执行计划…").arg(spid));
    const bool started = m_runner->perform(
        m_address(),
        [result, spid](Connection &cn, const Outcome &opened) {
            if (opened)
                result->refused = opened;
            else
                *result = readSessionPlans(cn, spid);
        },
        [this, result, spid] {
            if (spid != m_spid)
                return;
            const SessionPlan *best = result->best();
            if (!best) {
                m_model->setPlan({});
                m_state->setText(result->unavailable());
                emit planShown();
                return;
            }
            m_xml = best->text.xml;
            m_saveButton->setEnabled(true);
            m_model->setPlan(*best->plan);
            m_model->setTargets(m_targets);
            QStringList targets;
            for (const PlanTarget &t : std::as_const(m_targets))
                targets << targetText(t);
            QString state = QStringLiteral("%1，读取于 %2").arg(planSourceText(best->text.source),
                                                          QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
            if (!targets.isEmpty())
                state += QStringLiteral("；标出的运算符作用于 ") + targets.join(QStringLiteral("、"));
            m_state->setText(state);
            if (best->plan->operators.size() <= 200)
                m_view->expandAll();
            const auto *colours = static_cast<const QIdentityProxyModel *>(m_view->model());
            for (int i = 0; i < best->plan->operators.size(); ++i)
                if (m_model->data(m_model->indexOfOperator(i), PlanTreeModel::OnPathRole).toBool())
                    m_view->expand(colours->mapFromSource(m_model->indexOfOperator(i)));
            m_view->expand(m_view->model()->index(0, 0));
            m_view->resizeColumnToContents(0);
            emit planShown();
        });
    if (!started)
        m_state->setText(QStringLiteral("查询正在进行，请稍后再试。"));
}

void PlanPane::savePlan()
{
    if (m_xml.isEmpty())
        return;
    const QString path = chooseSaveFile(this, QStringLiteral("保存执行计划"), QStringLiteral("进程%1.sqlplan").arg(m_spid),
                                        QStringLiteral("执行计划 (*.sqlplan)"));
    if (path.isEmpty())
        return;
    QString error;
    const QString written = saveSqlPlan(path, m_xml, &error);
    m_state->setText(written.isEmpty() ? QStringLiteral("执行计划未保存：") + error
                                       : QStringLiteral("执行计划已保存到 ") + written);
}
