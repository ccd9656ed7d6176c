#include "historywindow.h"

#include "report.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

// The history window's timeline: the blocked sessions and the longest wait of the chosen
// servers, the incidents as shaded spans, and what the servers recorded themselves.

void HistoryWindow::buildChart()
{
    auto *c = new QChart;
    c->setTitle(QStringLiteral("被阻塞的会话与最长等待"));
    const auto [from, to] = range();
    auto *blocked = new QLineSeries;
    blocked->setName(QStringLiteral("被阻塞会话"));
    auto *wait = new QLineSeries;
    wait->setName(QStringLiteral("最长等待（秒）"));
    double maxBlocked = 1;
    double maxWait = 1;
    QStringList servers;
    const QString chosen = cmbServer->currentData().toString();
    if (!chosen.isEmpty())
        servers << chosen;
    else
        for (const IncidentSummary &in : std::as_const(m_incidents))
            if (!servers.contains(in.server))
                servers << in.server;
    for (const QString &server : std::as_const(servers)) {
        for (const TimelinePoint &p : m_source->timeline(from, to, server)) {
            const qint64 x = p.time.toMSecsSinceEpoch();
            blocked->append(double(x), p.ok ? p.blocked : 0);
            wait->append(double(x), p.longestWaitMs / 1000.0);
            maxBlocked = qMax(maxBlocked, double(p.blocked));
            maxWait = qMax(maxWait, p.longestWaitMs / 1000.0);
        }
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
    for (const StoredServerEvent &e : m_source->serverEvents(from, to, chosen)) {
        const double t = double(e.time.toMSecsSinceEpoch());
        if (e.kind == StoredServerEvent::LockWait) {
            serverWaits->append(t, e.durationMs / 1000.0);
            maxWait = qMax(maxWait, e.durationMs / 1000.0);
        } else {
            serverDeadlocks->append(t, 0);
        }
    }
    auto *x = new QDateTimeAxis;
    x->setFormat(QStringLiteral("MM-dd HH:mm"));
    x->setRange(from.toLocalTime(), to.toLocalTime());
    auto *left = new QValueAxis;
    left->setRange(0, maxBlocked * 1.2);
    left->setLabelFormat(QStringLiteral("%d"));
    left->setTitleText(QStringLiteral("会话"));
    auto *right = new QValueAxis;
    right->setRange(0, maxWait * 1.2);
    right->setTitleText(QStringLiteral("秒"));
    c->addAxis(x, Qt::AlignBottom);
    c->addAxis(left, Qt::AlignLeft);
    c->addAxis(right, Qt::AlignRight);
    // Incidents as spans: a band over the whole height from first to last sample, the
    // spans of incidents at once (chains side by side) drawn as one.
    struct Span
    {
        double a;
        double b;
        bool unknown;
    };
    QVector<Span> spans;
    const double joinGap = double(from.msecsTo(to)) / 2000.0;
    for (const IncidentSummary &in : std::as_const(m_incidents)) {
        const double a = double(in.first.toMSecsSinceEpoch());
        const double b = double(qMax(in.last.toMSecsSinceEpoch(), in.first.toMSecsSinceEpoch() + 1000));
        bool merged = false;
        for (int k = int(spans.size()) - 1; k >= 0 && k >= int(spans.size()) - 8 && !merged; --k)
            if (spans[k].unknown == in.endUnknown && a <= spans[k].b + joinGap && b >= spans[k].a - joinGap) {
                spans[k].a = qMin(spans[k].a, a);
                spans[k].b = qMax(spans[k].b, b);
                merged = true;
            }
        if (!merged)
            spans.append({a, b, in.endUnknown});
    }
    for (const Span &s : std::as_const(spans)) {
        // An area series does not own its lines: they are its children.
        auto *span = new QAreaSeries;
        auto *upper = new QLineSeries(span);
        auto *lower = new QLineSeries(span);
        const double a = s.a;
        const double b = s.b;
        upper->append(a, maxBlocked * 1.2);
        upper->append(b, maxBlocked * 1.2);
        lower->append(a, 0);
        lower->append(b, 0);
        span->setUpperSeries(upper);
        span->setLowerSeries(lower);
        span->setColor(s.unknown ? QColor(160, 160, 160, 60) : QColor(220, 60, 60, 50));
        span->setBorderColor(Qt::transparent);
        c->addSeries(span);
        span->attachAxis(x);
        span->attachAxis(left);
    }
    c->addSeries(blocked);
    c->addSeries(wait);
    blocked->attachAxis(x);
    blocked->attachAxis(left);
    wait->attachAxis(x);
    wait->attachAxis(right);
    for (QScatterSeries *series : {serverWaits, serverDeadlocks}) {
        if (series->count() == 0) {
            delete series;
            continue;
        }
        c->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(series == serverWaits ? right : left);
    }
    const auto markers = c->legend()->markers();
    for (int i = 0; i < int(spans.size()) && i < markers.size(); ++i)
        markers.at(i)->setVisible(false);
    QChart *old = chart->chart();
    chart->setChart(c);
    delete old;
}
