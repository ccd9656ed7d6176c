#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <stdexcept>

// Reading a scenario's keys, for the scenario loader's files only: every getter checks
// the value's type and range and fails naming the key's path.
namespace standin::scenariokeys {

// Thrown inside loading only; loadScenario turns it into the error text.
struct ScenarioError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const QString &key, const QString &what)
{
    throw ScenarioError((key + QStringLiteral(": ") + what).toStdString());
}

inline QString keyPath(const QString &path, const QString &key)
{
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

inline void checkKeys(const QJsonObject &object, const QString &path, const QStringList &allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key()))
            fail(keyPath(path, it.key()), QStringLiteral("unknown key"));
    }
}

inline void read(const QJsonValue &v, const QString &key, qint64 *target, qint64 min, qint64 max)
{
    if (!v.isDouble() || v.toDouble() != double(qint64(v.toDouble())))
        fail(key, QStringLiteral("expected an integer"));
    const qint64 n = qint64(v.toDouble());
    if (n < min || n > max)
        fail(key, QStringLiteral("out of range %1..%2").arg(min).arg(max));
    *target = n;
}

inline void read(const QJsonValue &v, const QString &key, int *target, qint64 min, qint64 max)
{
    qint64 n = 0;
    read(v, key, &n, min, max);
    *target = int(n);
}

inline void read(const QJsonValue &v, const QString &key, QString *target)
{
    if (!v.isString())
        fail(key, QStringLiteral("expected a string"));
    *target = v.toString();
}

inline void read(const QJsonValue &v, const QString &key, bool *target)
{
    if (!v.isBool())
        fail(key, QStringLiteral("expected true or false"));
    *target = v.toBool();
}

inline void read(const QJsonValue &v, const QString &key, QJsonObject *target)
{
    if (!v.isObject())
        fail(key, QStringLiteral("expected an object"));
    *target = v.toObject();
}

inline void read(const QJsonValue &v, const QString &key, QJsonArray *target)
{
    if (!v.isArray())
        fail(key, QStringLiteral("expected an array"));
    *target = v.toArray();
}

// Reads `key` of `o`, which stands at `path`; a missing key fails as a value of the
// wrong type. `limits`: the range of an integer.
template <typename T, typename... Limits>
void required(const QJsonObject &o, const QString &path, const char *key, T *target, Limits... limits)
{
    read(o.value(QLatin1String(key)), keyPath(path, QLatin1String(key)), target, limits...);
}

// As required(), but leaves `target` alone when `o` has no `key`; true when it has.
template <typename T, typename... Limits>
bool optional(const QJsonObject &o, const QString &path, const char *key, T *target, Limits... limits)
{
    if (!o.contains(QLatin1String(key)))
        return false;
    required(o, path, key, target, limits...);
    return true;
}

// Reads a value that stands at `key` itself, such as an array element.
template <typename T>
T as(const QJsonValue &v, const QString &key)
{
    T value;
    read(v, key, &value);
    return value;
}

} // namespace standin::scenariokeys
