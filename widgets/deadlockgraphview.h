#pragma once

#include <QGraphicsView>

// A view of a deadlock's graph that shows the whole graph (never enlarged past its own
// size) until the user zooms with Ctrl+wheel, and again after fitAll() (适合窗口);
// while fitting, a resize fits again.
class DeadlockGraphView : public QGraphicsView
{
    Q_OBJECT
public:
    explicit DeadlockGraphView(QGraphicsScene *scene, QWidget *parent = nullptr);

    void fitAll();
    [[nodiscard]] bool isFitting() const { return m_fitting; }
    [[nodiscard]] double zoom() const { return transform().m11(); }

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool m_fitting = true;
};
