/*
 * Turns stored history for a time range into a chart and maps mouse positions back to times and
 * incidents. chartData gathers the timeline samples of one server, or of every server the
 * incidents name, plus the server-recorded events. setData sorts the samples, rebuilds the whole
 * chart with two value axes sized by countScale and measureScale, merges incident spans into
 * shaded bands and swaps the new chart in. Hover and click go through timeAt, which maps through
 * the blocked series, and then through textAt or incidentAt, which read the stored ChartData
 * rather than the drawn series.
 */
#include "historychart.h"

#include "blockingforest.h"
#include "report.h"

#include <QAreaSeries>
#include <QChart>
#include <QDateTimeAxis>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QScatterSeries>
#include <QTimeZone>
#include <QToolTip>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace {

// Tries steps of 1, 2 and 5 times smallestStep, then ten times that, and so on, and returns the
// first step whose max fits in eight intervals. For a peak of 13 from step 1: step 1 gives max 14
// (14 intervals), step 2 gives max 14 in 7 intervals, so the result is {14, 2} with 8 ticks. A
// negative peak counts as 0, which gives {1, 1} with step 1.
AxisScale scaleFrom(double peak, double smallestStep)
{
    peak = std::max(peak, 0.0);
    for (double power = smallestStep;; power *= 10)
        for (const double factor : {1.0, 2.0, 5.0}) {
            const double step = power * factor;
            // The first multiple of the step above the peak: headroom, never a clipped top.
            const double max = (std::floor(peak / step + 1e-9) + 1) * step;
            if (max / step <= 8.0 + 1e-9)
                return {max, step};
        }
}

const QColor blockedColour(0x20, 0x90, 0x30);
const QColor waitColour(0x20, 0x60, 0xc0);

} // namespace

AxisScale countScale(double peak)
{
    // A fractional peak rounds up to the next whole count (2.3 becomes 3, giving {4, 1}), and the
    // epsilon keeps an exact 3.0 at 3.
    return scaleFrom(std::ceil(peak - 1e-9), 1);
}

AxisScale measureScale(double peak)
{
    // Peaks below one start at tenths: 0.35 gives step 0.1 and max 0.4. Larger peaks start at
    // whole units.
    return scaleFrom(peak, peak < 1 ? 0.1 : 1);
}

ChartData chartData(const HistorySource &source, const QDateTime &from, const QDateTime &to, const QString &server,
                    const QVector<IncidentSummary> &incidents)
{
    // Server events are read for the chosen server as given, including the empty name, and only
    // the timeline is gathered per server.
    ChartData data{from, to, {}, source.serverEvents(from, to, server), incidents};
    QStringList servers;
    if (!server.isEmpty())
        servers << server;
    // With no server chosen, each distinct server of the incidents contributes its samples once.
    // With no incidents and no server, the timeline stays empty.
    for (const IncidentSummary &in : incidents)
        if (server.isEmpty() && !servers.contains(in.server))
            servers << in.server;
    for (const QString &s : std::as_const(servers))
        data.timeline += source.timeline(from, to, s);
    return data;
}

HistoryChart::HistoryChart(QWidget *parent) : QChartView(parent)
{
    setRenderHint(QPainter::Antialiasing);
    setMouseTracking(true);
    setMinimumHeight(160);
    setData({});
}

// The span is five pixels' worth of the range, with the width floored at 400 px. A one-day range
// over an 800 px plot gives 86,400,000 × 5 / 800 = 540,000 ms, or nine minutes. Before any layout,
// the floor gives 18 minutes.
double HistoryChart::minimumSpanMs() const
{
    // About five pixels of the plot: a three-minute incident in a day stays visible.
    const double plotWidth = std::max(100.0, chart() ? chart()->plotArea().width() : 0.0);
    return double(m_data.from.msecsTo(m_data.to)) * 5 / std::max(plotWidth, 400.0);
}

QPair<double, double> HistoryChart::spanOf(const IncidentSummary &in) const
{
    const double a = double(in.first.toMSecsSinceEpoch());
    // An open incident is drawn up to now, but not past the range end.
    const double end = in.open ? double(std::min(QDateTime::currentMSecsSinceEpoch(), m_data.to.toMSecsSinceEpoch()))
                               : double(in.last.toMSecsSinceEpoch());
    return {a, std::max(end, a + minimumSpanMs())};
}

// Each call builds a new chart and new axes, so pointers from countAxis and waitAxis must be
// fetched again after every setData.
void HistoryChart::setData(ChartData data)
{
    m_data = std::move(data);
    // Samples can arrive from several servers in any order. Sorting lets the line series draw left
    // to right and lets textAt binary-search by time.
    std::sort(m_data.timeline.begin(), m_data.timeline.end(),
              [](const TimelinePoint &a, const TimelinePoint &b) { return a.time < b.time; });
    auto *c = new QChart;
    c->legend()->setAlignment(Qt::AlignTop);
    c->setMargins(QMargins(4, 0, 4, 0));
    auto *blocked = new QLineSeries;
    blocked->setName(QStringLiteral("被阻塞会话（个）"));
    blocked->setPen(QPen(blockedColour, 5));
    auto *wait = new QLineSeries;
    wait->setName(QStringLiteral("最长等待（秒）"));
    // Drawn over the blocked line, dashed and thinner: where both lie on one line, both show.
    QPen waitPen(waitColour, 2);
    waitPen.setDashPattern({3, 3});
    wait->setPen(waitPen);
    double peakBlocked = 0;
    double peakWait = 0;
    for (const TimelinePoint &p : std::as_const(m_data.timeline)) {
        const double x = double(p.time.toMSecsSinceEpoch());
        // A failed read is drawn as zero blocked sessions.
        blocked->append(x, p.ok ? p.blocked : 0);
        wait->append(x, p.longestWaitMs / 1000.0);
        peakBlocked = std::max(peakBlocked, double(p.blocked));
        peakWait = std::max(peakWait, p.longestWaitMs / 1000.0);
    }
    // What the servers recorded themselves (system_health), apart from the incidents: the
    // lock waits over 30 s at their duration, the deadlocks on the time axis.
    auto *serverWaits = new QScatterSeries;
    serverWaits->setName(QStringLiteral("服务器记录的长锁等待（秒）"));
    serverWaits->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    serverWaits->setMarkerSize(9);
    auto *serverDeadlocks = new QScatterSeries;
    serverDeadlocks->setName(QStringLiteral("服务器记录的死锁"));
    serverDeadlocks->setMarkerSize(11);
    serverDeadlocks->setColor(QColor(0xc0, 0x20, 0x20));
    for (const StoredServerEvent &e : std::as_const(m_data.serverEvents)) {
        const double t = double(e.time.toMSecsSinceEpoch());
        if (e.kind == StoredServerEvent::LockWait) {
            serverWaits->append(t, e.durationMs / 1000.0);
            peakWait = std::max(peakWait, e.durationMs / 1000.0);
        } else {
            // Deadlocks have no magnitude, so they sit at zero on the count axis.
            serverDeadlocks->append(t, 0);
        }
    }
    auto *x = new QDateTimeAxis;
    // Ranges longer than two days put the date in the tick labels.
    x->setFormat(m_data.from.secsTo(m_data.to) > 2 * 86400 ? QStringLiteral("MM-dd HH:mm") : QStringLiteral("HH:mm"));
    x->setTickCount(7);
    x->setRange(m_data.from.toLocalTime(), m_data.to.toLocalTime());
    m_count = new QValueAxis;
    const AxisScale counts = countScale(peakBlocked);
    m_count->setRange(0, counts.max);
    m_count->setTickCount(counts.tickCount());
    m_count->setLabelFormat(QStringLiteral("%d"));
    m_count->setLabelsColor(blockedColour);
    m_wait = new QValueAxis;
    const AxisScale seconds = measureScale(peakWait);
    m_wait->setRange(0, seconds.max);
    m_wait->setTickCount(seconds.tickCount());
    m_wait->setLabelFormat(seconds.step < 1 ? QStringLiteral("%.1f") : QStringLiteral("%d"));
    m_wait->setLabelsColor(waitColour);
    m_wait->setGridLineVisible(false);
    c->addAxis(x, Qt::AlignBottom);
    c->addAxis(m_count, Qt::AlignLeft);
    c->addAxis(m_wait, Qt::AlignRight);
    // Incidents at once (chains side by side) or nearly so are drawn as one band.
    struct Band
    {
        double a;
        double b;
        bool unknown;
    };
    QVector<Band> bands;
    // Incidents closer than 1/2000 of the range are joined into one band. Over a day that is 43.2
    // s.
    const double joinGap = double(m_data.from.msecsTo(m_data.to)) / 2000.0;
    for (const IncidentSummary &in : std::as_const(m_data.incidents)) {
        const auto [a, b] = spanOf(in);
        bool merged = false;
        // Only the last eight bands are tried, newest first. Bands join only when their
        // unknown-end flags match and the spans overlap or touch within joinGap.
        for (int k = int(bands.size()) - 1; k >= 0 && k >= int(bands.size()) - 8 && !merged; --k)
            if (bands[k].unknown == in.endUnknown && a <= bands[k].b + joinGap && b >= bands[k].a - joinGap) {
                bands[k].a = std::min(bands[k].a, a);
                bands[k].b = std::max(bands[k].b, b);
                merged = true;
            }
        if (!merged)
            bands.append({a, b, in.endUnknown});
    }
    for (const Band &band : std::as_const(bands)) {
        // An area series does not own its lines: they are its children.
        auto *span = new QAreaSeries;
        auto *upper = new QLineSeries(span);
        auto *lower = new QLineSeries(span);
        // Each band fills the full height of the count axis, from 0 to counts.max.
        upper->append(band.a, counts.max);
        upper->append(band.b, counts.max);
        lower->append(band.a, 0);
        lower->append(band.b, 0);
        span->setUpperSeries(upper);
        span->setLowerSeries(lower);
        span->setColor(band.unknown ? QColor(160, 160, 160, 60) : QColor(220, 60, 60, 50));
        span->setBorderColor(Qt::transparent);
        c->addSeries(span);
        span->attachAxis(x);
        span->attachAxis(m_count);
        // Bands get no legend entries, so only the plotted lines and the recorded events are
        // listed.
        for (QLegendMarker *marker : c->legend()->markers(span))
            marker->setVisible(false);
    }
    c->addSeries(blocked);
    c->addSeries(wait);
    blocked->attachAxis(x);
    blocked->attachAxis(m_count);
    wait->attachAxis(x);
    wait->attachAxis(m_wait);
    // An empty scatter series is deleted rather than added, which also keeps it out of the legend.
    // Lock waits use the seconds axis and deadlocks use the count axis.
    for (QScatterSeries *series : {serverWaits, serverDeadlocks}) {
        if (series->count() == 0) {
            delete series;
            continue;
        }
        c->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(series == serverWaits ? m_wait : m_count);
    }
    // timeAt maps through this series, so it must belong to the chart now being set.
    m_blockedSeries = blocked;
    QChart *old = chart();
    setChart(c);
    // The old chart is deleted only after the new one is in place, so the view never holds a
    // deleted chart.
    delete old;
}

QDateTime HistoryChart::timeAt(const QPoint &viewPoint) const
{
    // The view point goes to scene coordinates, then chart coordinates, then the blocked series'
    // axis values, and only the x value is used.
    const QPointF value = chart()->mapToValue(chart()->mapFromScene(mapToScene(viewPoint)), m_blockedSeries);
    return QDateTime::fromMSecsSinceEpoch(qint64(value.x()), Qt::UTC);
}

// Uses the same widened spans as the drawn bands, so a click on a minimum-width band finds its
// incident. When spans overlap, the incident with the later start wins.
qint64 HistoryChart::incidentAt(const QDateTime &time) const
{
    const double t = double(time.toMSecsSinceEpoch());
    qint64 found = 0;
    QDateTime began;
    for (const IncidentSummary &in : m_data.incidents) {
        const auto [a, b] = spanOf(in);
        if (t >= a && t <= b && (!began.isValid() || in.first > began)) {
            found = in.id;
            began = in.first;
        }
    }
    return found;
}

QString HistoryChart::textAt(const QDateTime &time) const
{
    const auto &points = m_data.timeline;
    QStringList lines;
    if (!points.isEmpty()) {
        auto after = std::lower_bound(points.begin(), points.end(), time,
                                      [](const TimelinePoint &p, const QDateTime &t) { return p.time < t; });
        // lower_bound gives the first sample at or after the time. It steps back when no such
        // sample exists or when the earlier sample is strictly closer. For samples at 10:00 and
        // 10:05, a time of 10:02 picks 10:00 and a time of 10:03 picks 10:05. Ties go to the later
        // sample.
        if (after == points.end() || (after != points.begin() && (after - 1)->time.msecsTo(time) < time.msecsTo(after->time)))
            --after;
        const TimelinePoint &p = *after;
        lines << p.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (p.ok)
            lines << QStringLiteral("被阻塞会话：%1").arg(p.blocked)
                  << QStringLiteral("最长等待：%1").arg(p.longestWaitMs > 0 ? readableWait(p.longestWaitMs) : QStringLiteral("无"));
        else
            lines << QStringLiteral("这次读取失败");
    } else {
        // With no samples, only the hovered time is shown.
        lines << time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    if (const qint64 id = incidentAt(time))
        lines << QStringLiteral("阻塞事件 %1（单击选中）").arg(id);
    return lines.join(QLatin1Char('\n'));
}

void HistoryChart::mouseMoveEvent(QMouseEvent *event)
{
    QChartView::mouseMoveEvent(event);
    const QPointF scene = mapToScene(event->position().toPoint());
    // Outside the plot area the tooltip is hidden instead of showing a time off the axis.
    if (!chart()->plotArea().contains(chart()->mapFromScene(scene))) {
        QToolTip::hideText();
        return;
    }
    QToolTip::showText(event->globalPosition().toPoint(), textAt(timeAt(event->position().toPoint())), this);
}

void HistoryChart::mousePressEvent(QMouseEvent *event)
{
    QChartView::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    if (!chart()->plotArea().contains(chart()->mapFromScene(mapToScene(event->position().toPoint()))))
        return;
    // A click that falls on no incident emits nothing.
    if (const qint64 id = incidentAt(timeAt(event->position().toPoint())))
        emit incidentClicked(id);
}
