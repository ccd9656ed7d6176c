#pragma once

#include "alertrule.h"

#include <QHash>
#include <QObject>

// Alerts as freedesktop notifications over the session bus; without a bus, or without a
// notification service on it, nothing is shown and nothing is said. Clicking a
// notification asks for its incident.
struct DeadlockAlert;

class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    void notify(const Alert &alert);
    void notifyDeadlock(const DeadlockAlert &alert);
    // The title and body a notification of `alert` shows.
    [[nodiscard]] static QPair<QString, QString> texts(const Alert &alert);
    [[nodiscard]] static QPair<QString, QString> texts(const DeadlockAlert &alert);

signals:
    void incidentRequested(qint64 incidentId);

private slots:
    void onActionInvoked(uint id, const QString &action);

private:
    // An incident id above 0 offers the 查看历史 action and remembers the notification.
    void send(const QString &title, const QString &body, qint64 incidentId);

    QHash<uint, qint64> m_incidents; // notification id -> incident
    bool m_connected = false;
};
