#include "live.h"

#include "Unit1.h"
#include "benchutil.h"
#include "datasource.h"
#include "livequery.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaEnum>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <map>
#include <memory>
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

class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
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

bool writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0;
}

QString generatedScenario(const QString &password, int count, int statementBytes)
{
    return QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"}, "include_connections": false,
 "generate": {"count": %2, "statement_bytes": %3, "seed": 7}})")
        .arg(password)
        .arg(count)
        .arg(statementBytes);
}

// The lock query's exec answered only after a minute; with `ignoreAttention` the server
// neither obeys nor acknowledges a cancel meanwhile.
QString hangingScenario(const QString &password, bool ignoreAttention)
{
    return QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"},
 "faults": {"delay_ms": {"exec": 60000}, "ignore_attention": %2},
 "sessions": [{"spid": 52, "kpid": 4364, "loginame": "app_user", "login_time": "2026-12-13 09:52:04.924", "inputbuffer": "select 1"}]})")
        .arg(password, ignoreAttention ? QStringLiteral("true") : QStringLiteral("false"));
}

QString checked(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

bool measureStall(const LiveSetup &s)
{
    const QString scenario = s.dir + QStringLiteral("/live-50000-4096.json");
    StandinServer standin;
    standin.setProgram(QString::fromStdString(s.standin));
    standin.setLogged(false);
    QString error;
    if (!writeFile(scenario, generatedScenario(s.password, 50000, 4096)) || !standin.start(scenario, &error)) {
        print(QStringLiteral("- event-loop stall: the stand-in did not start: %1").arg(error));
        return false;
    }
    const int runs = std::max(1, std::min(s.repeat, 3));
    std::vector<double> gap, fetch, reset, apply, paint;
    std::string slowest;
    for (int i = 0; i < runs; ++i) {
        const RunResult r = runProcess({s.self, "--stall", "127.0.0.1," + std::to_string(standin.port())},
                                       s.toolEnv, {}, true, true);
        if (r.status != 0 || field(r.out, "max_gap_ms") < 0) {
            print(QStringLiteral("- event-loop stall: the window's run exited %1").arg(r.status));
            return false;
        }
        gap.push_back(field(r.out, "max_gap_ms"));
        fetch.push_back(field(r.out, "fetch_ms"));
        reset.push_back(field(r.out, "reset_ms"));
        apply.push_back(field(r.out, "apply_ms"));
        paint.push_back(field(r.out, "paint_ms"));
        const std::size_t at = r.out.find("slowest=");
        if (at != std::string::npos)
            slowest = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
    }
    const double worst = *std::max_element(gap.begin(), gap.end());
    print(QStringLiteral("| event-loop stall, 50,000 × 4 KB through the window (median of %1; worst %2) | %3 | ≤ 100 | %4 |")
              .arg(runs).arg(ms(worst), ms(median(gap)), checked(median(gap) <= 100)));
    print(QStringLiteral("|   of which: fetch (worker thread) %1, hand-over of the rows %2 (model reset with sort proxy "
                         "and view %3), first paint %4 | | | |")
              .arg(ms(median(fetch)), ms(median(apply)), ms(median(reset)), ms(median(paint))));
    print(QStringLiteral("|   longest dispatches of the last run: %1 | | | |").arg(QString::fromStdString(slowest)));
    return median(gap) <= 100;
}

bool measureCancel(const LiveSetup &s, bool acknowledged)
{
    const QString scenario = s.dir + (acknowledged ? QStringLiteral("/live-cancel-ack.json")
                                                   : QStringLiteral("/live-cancel-ignored.json"));
    if (!writeFile(scenario, hangingScenario(s.password, !acknowledged)))
        return false;
    const RunResult r = runProcess({s.self, "--cancel", scenario.toStdString(), std::to_string(s.repeat)},
                                   s.toolEnv, {}, true, true);
    const std::size_t at = r.out.find("cancel_ms=");
    const double limit = acknowledged ? 500 : 2500;
    const QString what = acknowledged ? QStringLiteral("cancel, server acknowledges (Esc to idle)")
                                      : QStringLiteral("cancel, server ignores the attention (Esc to idle)");
    if (r.status != 0 || at == std::string::npos) {
        print(QStringLiteral("| %1 | failed (exit %2) | ≤ %3 | MISSED |").arg(what).arg(r.status).arg(limit));
        return false;
    }
    std::vector<double> times;
    for (const QString &t : QString::fromStdString(r.out.substr(at + 10)).trimmed().split(QLatin1Char(',')))
        times.push_back(t.toDouble());
    QStringList each;
    for (double t : times)
        each << ms(t);
    const double m = median(times);
    print(QStringLiteral("| %1, median of %2 (%3) | %4 | ≤ %5 | %6 |")
              .arg(what)
              .arg(times.size())
              .arg(each.join(QStringLiteral(", ")), ms(m))
              .arg(limit)
              .arg(checked(m <= limit)));
    return m <= limit;
}

// Ten stand-ins with the same rows, each answering its exec after `execDelayMs` (0: at
// once, so that the time is the fetch's CPU; more: a server that takes its time, as a
// real one across a network does).
bool measureTenServers(const LiveSetup &s, int execDelayMs)
{
    const int servers = 10;
    const QString scenario = s.dir + QStringLiteral("/live-10000-200-%1.json").arg(execDelayMs);
    QString json = generatedScenario(s.password, 10000, 200);
    if (execDelayMs > 0)
        json.replace(QStringLiteral("\"include_connections\""),
                     QStringLiteral("\"faults\": {\"delay_ms\": {\"exec\": %1}}, \"include_connections\"").arg(execDelayMs));
    if (!writeFile(scenario, json))
        return false;
    const QString what = execDelayMs > 0
                             ? QStringLiteral("ten stand-ins (10,000 × 200 B, exec answered after %1 ms) in one --tsv run")
                                   .arg(execDelayMs)
                             : QStringLiteral("ten stand-ins (10,000 × 200 B) in one --tsv run");
    std::vector<std::unique_ptr<StandinServer>> standins;
    std::vector<std::string> addresses;
    for (int i = 0; i < servers; ++i) {
        auto standin = std::make_unique<StandinServer>();
        standin->setProgram(QString::fromStdString(s.standin));
        standin->setLogged(false);
        QString error;
        if (!standin->start(scenario, &error)) {
            print(QStringLiteral("| %1: the stand-in did not start: %2 | | | MISSED |").arg(what, error));
            return false;
        }
        addresses.push_back("127.0.0.1," + std::to_string(standin->port()));
        standins.push_back(std::move(standin));
    }
    double cpuMs = 0;
    const auto timeRun = [&](const std::vector<std::string> &which) {
        std::vector<std::string> argv = {s.tool, "--tsv"};
        argv.insert(argv.end(), which.begin(), which.end());
        std::vector<double> times, cpu;
        for (int i = 0; i < s.repeat; ++i) {
            const RunResult r = runProcess(argv, s.toolEnv, {}, false);
            if (r.status != 0)
                return -1.0;
            times.push_back(r.ms);
            cpu.push_back(r.cpuMs);
        }
        cpuMs = median(cpu);
        return median(times);
    };
    // One untimed round first: the stand-ins warmed, the files in the page cache.
    if (timeRun(addresses) < 0) {
        print(QStringLiteral("| %1 | failed | | MISSED |").arg(what));
        return false;
    }
    std::vector<double> singles;
    double singleCpuMs = 0;
    for (const std::string &address : addresses) {
        const double t = timeRun({address});
        if (t < 0) {
            print(QStringLiteral("| --tsv against %1 alone | failed | | MISSED |").arg(QString::fromStdString(address)));
            return false;
        }
        singles.push_back(t);
        singleCpuMs = std::max(singleCpuMs, cpuMs);
    }
    const double together = timeRun(addresses);
    const double slowest = *std::max_element(singles.begin(), singles.end());
    const double fastest = *std::min_element(singles.begin(), singles.end());
    if (together < 0) {
        print(QStringLiteral("| %1 | failed | | MISSED |").arg(what));
        return false;
    }
    print(QStringLiteral("| %1, median of %2 | %3 | ≤ %4 (1.5 × %5) | %6 |")
              .arg(what)
              .arg(s.repeat)
              .arg(ms(together), ms(1.5 * slowest), ms(slowest), checked(together <= 1.5 * slowest)));
    print(QStringLiteral("|   each alone %1 to %2, the tool's CPU up to %3; all ten: ÷ slowest alone %4, the tool's CPU %5 "
                         "| | | |")
              .arg(ms(fastest), ms(slowest), ms(singleCpuMs), fmt(together / slowest, 2), ms(cpuMs)));
    return together <= 1.5 * slowest;
}

} // namespace

bool runLiveBenchmarks(const LiveSetup &setup)
{
    print(QString());
    print(QStringLiteral("The window's query, cancel, several servers (times in ms):"));
    print(QString());
    print(QStringLiteral("| measurement | value | target | |"));
    print(QStringLiteral("|---|---:|---:|---|"));
    bool met = measureStall(setup);
    met = measureCancel(setup, true) && met;
    met = measureCancel(setup, false) && met;
    met = measureTenServers(setup, 0) && met;
    met = measureTenServers(setup, 500) && met;
    print(met ? QStringLiteral("All of these targets met.") : QStringLiteral("Some of these targets missed."));
    return met;
}

int runStallChild(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    const QString address = app.arguments().value(2);

    TForm1 form;
    Form1 = &form;
    form.Edit1->setText(address);
    PaintCounter paints(form.grddbvTransRooms->viewport());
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
