// The window's side of the live measurements: the children the runner starts.

#include "live.h"

#include "Unit1.h"
#include "benchutil.h"
#include "children.h"
#include "datasource.h"
#include "livequery.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "standinserver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

// Times every event dispatched from the event loop itself (not the nested ones) while
// `measuring`, and keeps the longest few with what they were.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    struct Dispatch
    {
        double ms;
        QString what;
    };
    bool measuring = false;
    std::vector<Dispatch> slowest;      // longest first
    const int *paintCounter = nullptr;  // paints of the list's viewport so far
    int paintsToTime = -1;              // time the dispatch that raises the counter past this
    double paintDispatchMs = -1;
    std::map<QString, double> paintMs; // longest paint of each widget, by name

    bool notify(QObject *receiver, QEvent *event) override
    {
        // Other threads' events (the query's worker) stall nothing here.
        if (QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        if (measuring && m_depth > 0 && event->type() == QEvent::Paint && receiver->isWidgetType()) {
            // Which widget's paint makes a window update long.
            const QString name = receiver->objectName().isEmpty()
                                     ? QString::fromLatin1(receiver->metaObject()->className())
                                     : receiver->objectName();
            const QString owner = receiver->parent() ? receiver->parent()->objectName() : QString();
            QElapsedTimer timer;
            timer.start();
            ++m_depth;
            const bool done = QApplication::notify(receiver, event);
            --m_depth;
            double &longest = paintMs[owner.isEmpty() ? name : owner + QLatin1Char('/') + name];
            longest = std::max(longest, double(timer.nsecsElapsed()) / 1e6);
            return done;
        }
        if (!measuring || m_depth > 0) {
            ++m_depth;
            const bool done = QApplication::notify(receiver, event);
            --m_depth;
            return done;
        }
        const QEvent::Type type = event->type();
        const char *className = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        const int paintsBefore = paintCounter ? *paintCounter : 0;
        QElapsedTimer timer;
        timer.start();
        ++m_depth;
        const bool done = QApplication::notify(receiver, event);
        --m_depth;
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (paintCounter && paintsToTime >= 0 && paintDispatchMs < 0 && paintsBefore <= paintsToTime
            && *paintCounter > paintsToTime)
            paintDispatchMs = ms;
        if (slowest.size() < 4 || ms > slowest.back().ms) {
            const char *typeName = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
            slowest.push_back({ms, QStringLiteral("%1 to %2%3")
                                       .arg(QLatin1String(typeName ? typeName : "event"), QLatin1String(className),
                                            name.isEmpty() ? QString() : QLatin1Char(' ') + name)});
            std::sort(slowest.begin(), slowest.end(), [](const Dispatch &a, const Dispatch &b) { return a.ms > b.ms; });
            if (slowest.size() > 4)
                slowest.pop_back();
        }
        return done;
    }

private:
    int m_depth = 0;
};

// Runs the event loop until `done` holds or `limitMs` passes.
bool spinUntil(const std::function<bool()> &done, int limitMs = 120000)
{
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        if (limit.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace

int runStallChild(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    const QString address = app.arguments().value(2);

    TForm1 form;
    Form1 = &form;
    form.Edit1->setText(address);
    PaintWatch paints(form.grddbvTransRooms->viewport());
    form.show();
    if (!spinUntil([&] { return paints.paints > 0; })) {
        std::fprintf(stderr, "window never painted\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0, maxGap = 0;
    qint64 resetBegin = -1, resetEnd = -1, applied = -1;
    int paintsAtApply = -1;
    bool lastTickDone = false;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        maxGap = std::max(maxGap, now - lastTick);
        lastTick = now;
        if (paintsAtApply >= 0 && paints.paints > paintsAtApply)
            lastTickDone = true;
    });
    QAbstractItemModel *source = form.DataSource1->model();
    ResultSet *qry = form.qry;
    QObject::connect(source, &QAbstractItemModel::modelAboutToBeReset, &form, [&] {
        if (qry->isOpen() && qry->recordCount() > 0)
            resetBegin = clock.nsecsElapsed();
    });
    QObject::connect(source, &QAbstractItemModel::modelReset, &form, [&] {
        if (resetBegin >= 0 && resetEnd < 0)
            resetEnd = clock.nsecsElapsed();
    });
    QObject::connect(form.live, &LiveQuery::queryDone, &form, [&] {
        if (!qry->isOpen()) {
            // An error box would follow and wait for a click that never comes.
            std::fprintf(stderr, "the query failed: %s\n", qPrintable(form.lblStatus->text()));
            std::fflush(stderr);
            ::_exit(1);
        }
        applied = clock.nsecsElapsed();
        paintsAtApply = paints.paints;
        app.paintsToTime = paintsAtApply;
    });
    app.paintCounter = &paints.paints;

    app.measuring = true;
    ticker.start();
    lastTick = clock.nsecsElapsed();
    const qint64 clicked = lastTick;
    form.Button1->click();
    if (!spinUntil([&] { return lastTickDone; })) {
        std::fprintf(stderr, "the rows were never painted\n");
        return 1;
    }
    app.measuring = false;
    ticker.stop();
    if (!qry->isOpen() || resetBegin < 0) {
        std::fprintf(stderr, "the query did not open: %s\n", qPrintable(form.lblStatus->text()));
        return 1;
    }
    QStringList slowest;
    for (const auto &d : app.slowest)
        slowest << QStringLiteral("%1 ms %2").arg(fmt(d.ms, 1), d.what);
    QStringList widgetPaints;
    for (const auto &[name, longest] : app.paintMs)
        if (longest >= 1)
            widgetPaints << QStringLiteral("%1 %2 ms").arg(name, fmt(longest, 1));
    if (!widgetPaints.isEmpty())
        slowest << QStringLiteral("longest paints: ") + widgetPaints.join(QStringLiteral(", "));
    std::printf("max_gap_ms=%.3f fetch_ms=%.3f reset_ms=%.3f apply_ms=%.3f paint_ms=%.3f rows=%d\n"
                "slowest=%s\n",
                double(maxGap) / 1e6, double(resetBegin - clicked) / 1e6, double(resetEnd - resetBegin) / 1e6,
                double(applied - resetBegin) / 1e6, app.paintDispatchMs, qry->recordCount(),
                slowest.join(QStringLiteral("; ")).toUtf8().constData());
    Form1 = nullptr;
    return 0;
}

int runCancelChild(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString scenario = app.arguments().value(2);
    const int runs = std::max(1, app.arguments().value(3).toInt());
    StandinServer server;
    QString error;
    if (!server.start(scenario, &error)) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", qPrintable(error));
        return 1;
    }
    TForm1 form;
    Form1 = &form;
    form.Edit1->setText(server.address());
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;

    QElapsedTimer clock;
    clock.start();
    qint64 done = -1;
    QObject::connect(form.live, &LiveQuery::queryDone, &form, [&] { done = clock.nsecsElapsed(); });
    QStringList times;
    for (int i = 0; i < runs; ++i) {
        done = -1;
        form.Button1->click();
        // The exec has reached the server: only then is there a request to cancel.
        if (!spinUntil([&] { return server.log().count(R"("text":"exec p_lockinfo")") > i; }, 30000)) {
            std::fprintf(stderr, "the exec never reached the stand-in\n");
            return 1;
        }
        const qint64 pressed = clock.nsecsElapsed();
        QTest::keyClick(&form, Qt::Key_Escape);
        if (!spinUntil([&] { return done >= 0; }, 30000) || form.live->isRunning()
            || form.lblStatus->text() != QStringLiteral("查询已取消")) {
            std::fprintf(stderr, "the window did not come back idle: %s\n", qPrintable(form.lblStatus->text()));
            return 1;
        }
        times << QString::number(double(done - pressed) / 1e6, 'f', 3);
    }
    std::printf("cancel_ms=%s\n", times.join(QLatin1Char(',')).toUtf8().constData());
    Form1 = nullptr;
    return 0;
}
