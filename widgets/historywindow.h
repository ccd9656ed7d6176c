#pragma once

#include "historystore.h"

#include <QWidget>

#include <memory>

class DeadlockPanel;
class EmptyRangeHint;
class HistoryChart;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class RecordedChain;
class QPlainTextEdit;
class RankingPane;

// The history window: a server and a time range, the timeline of blocked sessions and
// the longest wait with incidents as spans, the incident list, the selected incident's
// chain as recorded with its statements, export and copy, and the heads ranked by the
// blocked session-seconds they caused (谁阻塞最多), and the deadlocks the servers
// recorded themselves (死锁, from the history file only). Reads the history file, or a
// team's database with every recorder's servers, narrowed by a filter box.
class HistoryWindow : public QWidget
{
    Q_OBJECT
public:
    enum Range { LastHour, LastDay, LastWeek, Custom };

    explicit HistoryWindow(const QString &historyPath = HistoryStore::defaultPath(), QWidget *parent = nullptr);
    // Reads `source` (a team's database, open); `where` names it in the state line.
    HistoryWindow(std::unique_ptr<HistorySource> source, const QString &where, QWidget *parent = nullptr);
    // The history the settings name: the team's database when [history] url is set
    // (its trouble in the state line), else the history file.
    [[nodiscard]] static HistoryWindow *fromSettings();

    // Reads the file again for the chosen server and range.
    void reload();
    // Shows the range around one incident and selects it.
    void showIncident(qint64 id);
    // Selects an incident of the list; false when it is not listed.
    bool selectIncident(qint64 id);
    // A range holding `time`: the last 7 days when it is within them, else from an hour
    // before it to now.
    void showRangeHolding(const QDateTime &time);
    void setRange(Range range);
    [[nodiscard]] QPair<QDateTime, QDateTime> range() const;
    [[nodiscard]] const QVector<IncidentSummary> &incidents() const { return m_incidents; }
    // The list shows the newest this many incidents of the range; the chart, the ranking,
    // the state line and the range's export count them all.
    static constexpr int listLimit = 5000;

    // The list's rows (all, or the selected ones) as TSV with the header line.
    [[nodiscard]] QString incidentsTsv(bool selectedOnly) const;
    // The range's incidents, or the selected incident in full, as JSON.
    [[nodiscard]] QByteArray rangeJson() const;
    [[nodiscard]] QByteArray selectedIncidentJson() const;

    QLineEdit *edtServerFilter = nullptr;
    QComboBox *cmbServer = nullptr;
    QComboBox *cmbRange = nullptr;
    QDateTimeEdit *edtFrom = nullptr;
    QDateTimeEdit *edtTo = nullptr;
    HistoryChart *chart = nullptr;
    QTableWidget *lstIncidents = nullptr;
    RecordedChain *treChain = nullptr;
    QPlainTextEdit *txtStatements = nullptr;
    QComboBox *cmbRankBy = nullptr;
    QTableWidget *lstRanking = nullptr;
    QLabel *lblState = nullptr;
    DeadlockPanel *deadlocks = nullptr;
    EmptyRangeHint *lblNoIncidents = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    // Fills the server list with the servers matching the filter box.
    void fillServers();
    void fillIncidents();
    void showSelected();
    void setCustomRange(const QDateTime &from, const QDateTime &to);
    void exportTo(bool json);
    [[nodiscard]] qint64 selectedId() const;

    QString m_path;
    HistoryStore m_local;
    std::unique_ptr<HistorySource> m_team;
    const HistorySource *m_source = &m_local;
    QStringList m_servers;
    QVector<IncidentSummary> m_incidents;
    RankingPane *m_ranking = nullptr;
    int m_listedFrom = 0; // the index in m_incidents of the list's first row
};
