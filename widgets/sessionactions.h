#pragma once

#include "killaction.h"

#include <QObject>
#include <QPoint>
#include <QString>

class ChainTreeModel;
class ChainView;
class LiveQuery;
class ProcessListView;
class QMenu;
class QMessageBox;
class ResultSet;
struct KillResult;

// What can be done with a row of either view: end the session (KILL, after a
// confirmation whose default is 取消 and a re-check of the session just before it is
// sent) and copy what is shown (the row or all rows as TSV with the header, the
// statement, the KILL statement). The context menu of both views and Ctrl+C.
class SessionActions : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QWidget *window;
        ResultSet *qry;
        ProcessListView *list;
        ChainView *chainView;
        ChainTreeModel *chainModel;
        LiveQuery *live;
    };
    explicit SessionActions(const Parts &parts, QObject *parent = nullptr);

    // The menu for a forest node (-1 for none); the caller owns it. Its row entries hold
    // the session's identity (id and login time; -2 for the orphaned transaction) taken
    // now, find it again in the rows on screen when chosen, and refuse with a message
    // when it is no longer listed or no longer qualifies.
    [[nodiscard]] QMenu *menuFor(int node);
    // The node that stands for `who` in the rows on screen, -1 when none does.
    [[nodiscard]] int nodeFor(const KillTarget &who) const;
    // Whether a KILL is on its way or waiting for its answer; such a KILL is never
    // interrupted.
    [[nodiscard]] bool killUnderWay() const { return m_killing; }
    // The window is closing: a KILL under way finishes without messages or a new query,
    // then killFinished() is emitted as usual.
    void closeAfterKill() { m_closing = true; }
    // The node the focused row of the visible view stands for, -1 for none.
    [[nodiscard]] int focusedNode() const;

    // The confirmation for ending `details.target`; its default button is 取消. Shown
    // modally; true when the user confirmed.
    [[nodiscard]] bool confirm(const KillDetails &details);
    // Ends the node's session or orphaned transaction: the confirmation, then the re-check
    // and the KILL on the worker's connection, then a message and a new query.
    void endNode(int node);
    // Copies the row of `node` (or every row) as TSV with the header line.
    void copyRows(int node, bool all);

signals:
    // After an attempt to end a session, when its message has been shown.
    void killFinished(const KillResult &result);

private:
    void showMenu(int node, QWidget *view, const QPoint &at);
    void send(const KillDetails &details);
    // The node of `who` now, or -1 after telling the user why the action is not done.
    int findOrRefuse(const KillTarget &who, const QString &action);
    [[nodiscard]] KillTarget identityOf(int node) const;

    Parts m_p;
    bool m_killing = false;
    bool m_closing = false;
};
