#pragma once

#include <QEvent>
#include <QWidget>

// The runner starts itself again for the measurements that need a fresh process, so
// that each one's peak memory is its own. Each prints one line of `key=value` pairs on
// stdout and returns the exit status.

// `--fetch ADDRESS`: the lock query in-process (runLockQuery into a ResultSet).
// Prints ms, rows and payload (the cells' bytes as UTF-16; 8 per non-text value), and
// forest_ms, the time to build the blocking forest from those rows.
int runFetchChild(int argc, char **argv);

// `--window ADDRESS`: the main window on the offscreen platform, already shown; one
// query through the query button. Prints fetch_ms (button to rows in the result set),
// frame_ms (rows in the result set to the list's first painted frame), and
// sort_id_ms / sort_sql_ms (a header sort to its painted frame).
int runWindowChild(int argc, char **argv);

// Counts paint events of one widget.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};
