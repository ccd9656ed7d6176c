#pragma once

#include "historysource.h"

#include <QChartView>

class QLineSeries;
class QValueAxis;

// A value axis's scale: 0 to `max` in ticks `step` apart, `max` above the peak.
struct AxisScale
{
    double max = 1;
    double step = 1;
    [[nodiscard]] int tickCount() const { return int(max / step + 0.5) + 1; }
    bool operator==(const AxisScale &o) const { return max == o.max && step == o.step; }
};
// Whole-number ticks of 1, 2 or 5 times a power of ten, at most eight intervals, with
// room above `peak` (a count).
[[nodiscard]] AxisScale countScale(double peak);
// The same steps for a measure that may be fractional (seconds): below 1, tenths.
[[nodiscard]] AxisScale measureScale(double peak);

// What the timeline plots for a range.
struct ChartData
{
    QDateTime from;
    QDateTime to;
    QVector<TimelinePoint> timeline; // of every server shown, in any order
    QVector<StoredServerEvent> serverEvents;
    QVector<IncidentSummary> incidents;
};

// What `source` holds for [from, to) of `server` (empty: those of `incidents`).
[[nodiscard]] ChartData chartData(const HistorySource &source, const QDateTime &from, const QDateTime &to,
                                  const QString &server, const QVector<IncidentSummary> &incidents);

// The history window's timeline: the blocked sessions (left axis) and the longest wait
// (right axis) over the range, the incidents as shaded spans no narrower than a few
// pixels, and what the servers recorded themselves. Hovering shows the time and values;
// a click on an incident's span reports it.
class HistoryChart : public QChartView
{
    Q_OBJECT
public:
    explicit HistoryChart(QWidget *parent = nullptr);

    void setData(ChartData data);
    [[nodiscard]] const ChartData &data() const { return m_data; }
    [[nodiscard]] QValueAxis *countAxis() const { return m_count; }
    [[nodiscard]] QValueAxis *waitAxis() const { return m_wait; }
    // The hover text for `time`: the nearest sample's time and values, and the incident
    // under it.
    [[nodiscard]] QString textAt(const QDateTime &time) const;
    // The incident whose drawn span covers `time` (the latest started), or 0.
    [[nodiscard]] qint64 incidentAt(const QDateTime &time) const;
    // The time under a point of the view.
    [[nodiscard]] QDateTime timeAt(const QPoint &viewPoint) const;

signals:
    void incidentClicked(qint64 id);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    [[nodiscard]] double minimumSpanMs() const;
    [[nodiscard]] QPair<double, double> spanOf(const IncidentSummary &in) const;

    ChartData m_data;
    QValueAxis *m_count = nullptr;
    QValueAxis *m_wait = nullptr;
    QLineSeries *m_blockedSeries = nullptr;
};
