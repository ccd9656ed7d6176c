/*
 * Turns blocking and deadlock alerts into desktop notifications sent with the freedesktop Notify
 * call on the session bus. The static texts overloads build the title and body, and notify and
 * notifyDeadlock pass them to send. Only an alert with an incident gets a click action. For those,
 * send waits for Notify's reply and remembers the returned notification id against the incident.
 * The ActionInvoked signal, subscribed in the constructor, looks that id up to emit
 * incidentRequested. Deadlock notifications carry no incident, so clicking them requests nothing.
 */
#include "desktopnotifier.h"

#include "blockingforest.h"
#include "recorder.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

// The same name serves as bus service and as interface, both for the Notify call and for the
// ActionInvoked signal.
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Subscribes only when the session bus is there; m_connected keeps whether the subscription
    // took.
    if (bus.isConnected())
        m_connected = bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                                  SLOT(onActionInvoked(uint, QString)));
}

QPair<QString, QString> DesktopNotifier::texts(const Alert &alert)
{
    const Incident &in = alert.incident;
    const IncidentSession *head = in.mainHead();
    // A cleared alert gets two short lines: the server in the title, and the incident's duration
    // with its peak of blocked sessions in the body.
    if (alert.kind == Alert::Cleared)
        return {QStringLiteral("%1：阻塞已解除").arg(in.server),
                QStringLiteral("持续 %1，最多阻塞 %2 个会话").arg(readableWait(in.durationMs())).arg(in.peakBlocked)};
    QString body = head ? QStringLiteral("源头 %1 %2 %3 %4").arg(head->spid).arg(head->login, head->host, head->program)
                        : QStringLiteral("源头未知");
    if (head && !head->statements.isEmpty())
        body += QLatin1Char('\n') + head->statements.first().trimmed().section(QLatin1Char('\n'), 0, 0);
    const QString object = in.object();
    if (!object.isEmpty()) {
        body += QStringLiteral("\n对象 ") + object;
    } else {
        // Without an incident object, falls back to the wait resource of the first blocked session
        // that has one; the break keeps it to a single line.
        for (const IncidentSession &s : in.sessions)
            if (s.wasBlocked && !s.waitResource.isEmpty()) {
                body += QStringLiteral("\n对象 ") + s.waitResource;
                break;
            }
    }
    if (head && !head->cause.isEmpty())
        body += QStringLiteral("\n原因 ") + head->cause;
    // Shows the count at the latest sample rather than the peak. For example, points ending at 3
    // blocked with a peak of 7 show 3; only an incident without points shows 7.
    const int blocked = in.points.isEmpty() ? in.peakBlocked : in.points.last().blocked;
    body += QStringLiteral("\n阻塞 %1 个会话，最长等待 %2").arg(blocked).arg(readableWait(in.peakWaitMs));
    // The summed wait appears only when the SummedWait rule was among those that fired.
    if (alert.rules & Alert::SummedWait)
        body += QStringLiteral("，合计等待 %1").arg(readableWait(in.peakWaitSumMs));
    return {QStringLiteral("%1：阻塞").arg(in.server), body};
}

void DesktopNotifier::notify(const Alert &alert)
{
    const auto [title, body] = texts(alert);
    send(title, body, alert.incident.id);
}

void DesktopNotifier::send(const QString &title, const QString &body, qint64 incidentId)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // One action, keyed "default" so that clicking the notification itself invokes it, labelled
    // 查看历史; there are no actions without an incident.
    const QStringList actions = incidentId > 0 ? QStringList{QStringLiteral("default"), QStringLiteral("查看历史")}
                                               : QStringList();
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // Notify's arguments in order: application name, replaces id 0 for a new notification, icon,
    // summary, body, actions, no hints, and an expiry of -1 that leaves the timeout to the server.
    call << QStringLiteral("Morvane") << uint(0) << QStringLiteral("io.github.morvane.Morvane") << title << body
         << actions << QVariantMap() << int(-1);
    // Nothing is remembered without an incident, so the call is sent without waiting for a reply.
    if (incidentId <= 0) {
        bus.call(call, QDBus::NoBlock);
        return;
    }
    // The watcher is parented to the notifier and deletes itself once the reply arrives.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, incidentId](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<uint> reply = *w;
        // A failed or missing reply records nothing, so clicks on that notification are never
        // matched to an incident.
        if (reply.isValid())
            m_incidents.insert(reply.value(), incidentId);
        w->deleteLater();
    });
}

QPair<QString, QString> DesktopNotifier::texts(const DeadlockAlert &alert)
{
    const StoredServerEvent &d = alert.deadlock;
    QString body = QStringLiteral("牺牲者 %1\n对象 %2").arg(d.victims, d.objects);
    for (const QString &statement : alert.statements)
        body += QLatin1Char('\n') + statement.simplified().left(120);
    if (alert.suppressed > 0)
        body += QStringLiteral("\n上次提醒后同类又发生 %1 次").arg(alert.suppressed);
    return {QStringLiteral("%1：死锁").arg(d.server), body};
}

void DesktopNotifier::notifyDeadlock(const DeadlockAlert &alert)
{
    const auto [title, body] = texts(alert);
    send(title, body, 0);
}

// The action key is ignored. Entries stay in m_incidents, so each click on a remembered
// notification emits again.
void DesktopNotifier::onActionInvoked(uint id, const QString &)
{
    const auto it = m_incidents.constFind(id);
    if (it != m_incidents.constEnd())
        emit incidentRequested(*it);
}
