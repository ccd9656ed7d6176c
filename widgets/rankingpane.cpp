#include "rankingpane.h"

#include "blockingforest.h"
#include "elidedtips.h"
#include "historysource.h"
#include "report.h"

#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

RankingPane::RankingPane(QWidget *parent) : QWidget(parent)
{
    cmbRankBy = new QComboBox(this);
    cmbRankBy->setObjectName(QStringLiteral("cmbRankBy"));
    cmbRankBy->addItems({QStringLiteral("按程序"), QStringLiteral("按登录名"), QStringLiteral("按工作站"),
                         QStringLiteral("按对象"), QStringLiteral("按语句")});
    lstRanking = new QTableWidget(0, 4, this);
    lstRanking->setObjectName(QStringLiteral("lstRanking"));
    lstRanking->setHorizontalHeaderLabels(
        {QStringLiteral("名次"), QStringLiteral("阻塞会话·秒"), QStringLiteral("事件数"), QStringLiteral("源头")});
    lstRanking->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstRanking->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstRanking->verticalHeader()->hide();
    lstRanking->horizontalHeader()->setStretchLastSection(true);
    ElidedTips::install(lstRanking);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(cmbRankBy);
    layout->addWidget(lstRanking);
    connect(cmbRankBy, qOverload<int>(&QComboBox::currentIndexChanged), this, &RankingPane::fill);
}

void RankingPane::load(const HistorySource *source, const QDateTime &from, const QDateTime &to, const QString &server)
{
    m_source = source;
    m_from = from;
    m_to = to;
    m_server = server;
    fill();
}

void RankingPane::fill()
{
    static const QStringList heads{QStringLiteral("程序"), QStringLiteral("登录名"), QStringLiteral("工作站"),
                                   QStringLiteral("对象"), QStringLiteral("语句")};
    const int by = cmbRankBy->currentIndex();
    const QVector<RankingRow> rows =
        m_source ? m_source->ranking(HistorySource::Grouping(by), m_from, m_to, m_server) : QVector<RankingRow>();
    lstRanking->setHorizontalHeaderItem(3, new QTableWidgetItem(heads.value(by)));
    lstRanking->setRowCount(int(rows.size()));
    int rank = 0;
    for (int r = 0; r < rows.size(); ++r) {
        const RankingRow &row = rows.at(r);
        const qint64 ms = qRound64(row.blockedSessionSeconds) * 1000;
        // Ties share a rank ("1, 2, 2, 4"), at the whole second the column shows.
        if (r == 0 || ms != qRound64(rows.at(r - 1).blockedSessionSeconds) * 1000)
            rank = r + 1;
        const QStringList numbers{QString::number(rank), readableWait(ms), QString::number(row.incidents)};
        for (int c = 0; c < numbers.size(); ++c) {
            auto *item = new QTableWidgetItem(numbers[c]);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            lstRanking->setItem(r, c, item);
        }
        lstRanking->setItem(r, 3, new QTableWidgetItem(row.key.isEmpty() ? QStringLiteral("（未知）") : oneLine(row.key)));
    }
    lstRanking->resizeColumnsToContents();
}
