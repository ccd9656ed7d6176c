#pragma once

#include <QTreeWidget>

struct SampledSession;

// A chain as a recorder saw it at its peak, laid out as the live chain view lays out its
// own: the same column names in the same order (标志 aside, which the recording lacks),
// heads with no wait of their own left blank, 原因 on a head and 锁定对象 on a victim,
// long cells whole in their tooltips.
class RecordedChain : public QTreeWidget
{
    Q_OBJECT
public:
    explicit RecordedChain(QWidget *parent = nullptr);

    void showChain(const QVector<SampledSession> &chain);
    [[nodiscard]] static const QStringList &headings();
};
