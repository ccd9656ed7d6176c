#pragma once

#include <QObject>
#include <QPointer>

class DesktopNotifier;
class HistoryWindow;
class QPushButton;
class Recorder;
class TForm1;
struct BlockingSample;
class BlockingForest;
class ResultSet;
struct Snapshot;

// The main window's part in the blocking history: the 历史 button, each snapshot the
// window takes recorded as a sample (a failed one as a gap), alerts as desktop
// notifications, the deadlocks and long lock waits of each server it has read (from the
// server's system_health session), and the history window, opened at an incident when
// one is clicked.
// A history file that cannot be written is said in the strip and on stderr.
class WindowRecorder : public QObject
{
    Q_OBJECT
public:
    explicit WindowRecorder(TForm1 *window);
    ~WindowRecorder() override;

    QPushButton *button = nullptr;
    [[nodiscard]] Recorder *recorder() const { return m_recorder; }
    [[nodiscard]] HistoryWindow *historyWindow() const;

    void openHistory(qint64 incidentId = 0);

    // The window's rows as a sample of `server`: the sessions that block or are blocked,
    // with the waits the forest holds and, from `snapshot` when given (its forest must be
    // `forest`), what each victim waits on by name and each head's cause.
    [[nodiscard]] static BlockingSample sampleOf(const ResultSet &qry, const BlockingForest &forest,
                                                 const QString &server, const Snapshot *snapshot = nullptr);

private:
    void record();

    TForm1 *m_window;
    Recorder *m_recorder;
    DesktopNotifier *m_notifier;
    QPointer<HistoryWindow> m_history;
};
