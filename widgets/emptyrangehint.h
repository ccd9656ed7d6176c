#pragma once

#include <QDateTime>
#include <QLabel>

// Said over an empty list: the range holds no `what` (阻塞事件, 死锁), when the latest one
// before it was, and a link that asks for a range holding it.
class EmptyRangeHint : public QLabel
{
    Q_OBJECT
public:
    EmptyRangeHint(const QString &what, QWidget *parent = nullptr);

    // Hidden when the list is not empty; else says so, with `latestBefore` when valid.
    void update(bool empty, const QDateTime &latestBefore);
    // How far before a range the latest is looked for.
    static constexpr int lookBackDays = 90;

signals:
    void rangeWanted(const QDateTime &latest);

private:
    QString m_what;
    QDateTime m_latest;
};
