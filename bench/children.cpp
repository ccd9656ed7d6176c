/*
 * Implements the --fetch and --window child modes. runFetchChild runs the lock query into a
 * ResultSet with no window, times it, sums the cells' payload and times building a BlockingForest
 * from the rows. runWindowChild builds the real main form on the offscreen platform and presses
 * its query button. A PaintWatch on the list's viewport times the span from the button to the
 * rows, from the rows to the first painted frame, and from each of two header sorts to its painted
 * frame. Both print one key=value line for the runner's field().
 */
#include "children.h"

#include "Unit1.h"
#include "blockingforest.h"
#include "columns.h"
#include "connection.h"
#include "datasource.h"
#include "livequery.h"
#include "lockquery.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include <cstdio>

namespace {

// Converts the nanoseconds since fromNs to milliseconds; a fromNs of 0 measures from
// timer.start().
double msSince(const QElapsedTimer &timer, qint64 fromNs)
{
    return double(timer.nsecsElapsed() - fromNs) / 1e6;
}

// Runs the event loop until `watch` has seen a paint more than `before`; the paint
// itself has finished when processEvents() returns.
bool waitForPaint(const PaintWatch &watch, int before)
{
    QElapsedTimer limit;
    limit.start();
    while (watch.paints <= before) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Gives up after 60 s of wall time, so a list that never repaints fails the child instead
        // of hanging it.
        if (limit.elapsed() > 60000)
            return false;
    }
    return true;
}

// Returns the column index that sortByColumn expects for a field name, or -1 when no column has
// that field.
int columnOf(const QString &field)
{
    const auto &columns = processListColumns();
    for (int c = 0; c < columns.size(); ++c)
        if (columns[c].field == field)
            return c;
    return -1;
}

} // namespace

int runFetchChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString address = app.arguments().value(2);
    Connection cn;
    cn.setSettings(Settings::load());
    ResultSet qry(&cn);
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runLockQuery(cn, qry, address, Sql::creationScript());
    // The fetch time includes runLockQuery's whole call. An outcome that tests true carries an
    // error message.
    const double ms = msSince(timer, 0);
    if (outcome) {
        std::fprintf(stderr, "fetch failed: %s\n", qPrintable(outcome->message));
        return 1;
    }
    quint64 payload = 0;
    // Text cells count two bytes per UTF-16 unit, any other non-null cell 8, and null cells
    // nothing. A row holding "abc", 42 and a null counts 6 + 8 = 14.
    for (int r = 0; r < qry.recordCount(); ++r) {
        for (int c = 0; c < qry.fieldCount(); ++c) {
            const QVariant &v = qry.value(r, c);
            if (v.typeId() == QMetaType::QString)
                payload += quint64(v.toString().size()) * 2;
            else if (!v.isNull())
                payload += 8;
        }
    }
    // Who blocks whom, from the rows just read.
    const qint64 forestStart = timer.nsecsElapsed();
    const BlockingForest forest = BlockingForest::build(BlockingForest::rowsOf(qry));
    const double forestMs = msSince(timer, forestStart);
    std::printf("ms=%.3f rows=%d payload=%llu forest_ms=%.3f tops=%d\n", ms, qry.recordCount(),
                static_cast<unsigned long long>(payload), forestMs, int(forest.tops().size()));
    return 0;
}

int runWindowChild(int argc, char **argv)
{
    // Set before QApplication is constructed, since the platform is chosen then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString address = app.arguments().value(2);

    TForm1 form;
    // Form1 points at this stack form until it is reset to nullptr before the successful return.
    Form1 = &form;
    form.Edit1->setText(address);
    QWidget *viewport = form.grddbvTransRooms->viewport();
    PaintWatch watch(viewport);
    form.show();
    // The window's first paint is awaited before the timer starts, so start-up painting is not
    // counted.
    if (!waitForPaint(watch, 0)) {
        std::fprintf(stderr, "window never painted\n");
        return 1;
    }

    // The rows are in the result set when the model starts its reset: that is the end
    // of the fetch, and everything after it is the window's.
    QElapsedTimer timer;
    timer.start();
    qint64 fetchEndNs = -1;
    ResultSet *qry = form.qry;
    // Only the model reset that happens while the run statement's result is open marks the fetch's
    // end; resets for other statements leave fetchEndNs alone.
    QObject::connect(form.DataSource1->model(), &QAbstractItemModel::modelAboutToBeReset, &form, [&] {
        if (qry->isOpen() && qry->commandText() == Sql::runStatement())
            fetchEndNs = timer.nsecsElapsed();
    });

    const int paintsBefore = watch.paints;
    const qint64 startNs = timer.nsecsElapsed();
    form.Button1Click();
    // Blocks in the event loop until the live query ends, so the fetch completes through the
    // form's own signals.
    while (form.live->isRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (fetchEndNs < 0 || !qry->isOpen()) {
        std::fprintf(stderr, "the query did not open\n");
        return 1;
    }
    // Waits for a paint after the fetch; frame_ms runs from the model reset to the end of that
    // paint.
    if (!waitForPaint(watch, paintsBefore))
        return 1;
    const double fetchMs = double(fetchEndNs - startNs) / 1e6;
    const double frameMs = msSince(timer, fetchEndNs);

    // Each sort is timed from the sortByColumn call to the first paint after it. waitForPaint's
    // result is ignored, so a timeout reports about 60,000 ms.
    const auto sortMs = [&](const QString &field) {
        const int before = watch.paints;
        const qint64 from = timer.nsecsElapsed();
        form.grddbvTransRooms->sortByColumn(columnOf(field), Qt::AscendingOrder);
        waitForPaint(watch, before);
        return msSince(timer, from);
    };
    const double sortId = sortMs(QStringLiteral("进程ID"));
    const double sortSql = sortMs(Sql::statementColumn());
    std::printf("fetch_ms=%.3f frame_ms=%.3f sort_id_ms=%.3f sort_sql_ms=%.3f rows=%d\n", fetchMs,
                frameMs, sortId, sortSql, qry->recordCount());
    std::fflush(stdout);
    Form1 = nullptr;
    return 0;
}
