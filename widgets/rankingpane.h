#pragma once

#include <QDateTime>
#include <QWidget>

class HistorySource;
class QComboBox;
class QTableWidget;

// The history window's 谁阻塞最多 tab: the heads of a range ranked by the blocked
// session-seconds they caused, grouped as the box says, shown as durations with ties
// sharing a rank.
class RankingPane : public QWidget
{
    Q_OBJECT
public:
    explicit RankingPane(QWidget *parent = nullptr);

    // Ranks `source`'s heads of [from, to) on `server` (empty: every one), now and
    // whenever the grouping changes.
    void load(const HistorySource *source, const QDateTime &from, const QDateTime &to, const QString &server);

    QComboBox *cmbRankBy = nullptr;
    QTableWidget *lstRanking = nullptr;

private:
    void fill();

    const HistorySource *m_source = nullptr;
    QDateTime m_from;
    QDateTime m_to;
    QString m_server;
};
