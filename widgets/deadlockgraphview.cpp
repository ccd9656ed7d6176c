/*
 * A zoomable graph view. fitAll scales the scene to the viewport, never above 1:1, and centres it;
 * a resize refits while the fitting flag holds. Ctrl+wheel zooms under the mouse and clears the
 * flag.
 */
#include "deadlockgraphview.h"

#include <QWheelEvent>

#include <algorithm>
#include <cmath>

DeadlockGraphView::DeadlockGraphView(QGraphicsScene *scene, QWidget *parent) : QGraphicsView(scene, parent)
{
    setRenderHint(QPainter::Antialiasing);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
}

void DeadlockGraphView::fitAll()
{
    m_fitting = true;
    resetTransform();
    const QRectF scene = sceneRect();
    if (scene.isEmpty())
        return;
    const QSize room = viewport()->size() - QSize(4, 4);
    // A 1200-wide scene in a 604-wide viewport gets 600/1200 = 0.5, unless the height needs less;
    // a smaller scene stays at 1.0.
    const double scale = std::min({1.0, room.width() / scene.width(), room.height() / scene.height()});
    if (scale > 0)
        QGraphicsView::scale(scale, scale);
    centerOn(scene.center());
}

void DeadlockGraphView::wheelEvent(QWheelEvent *event)
{
    if (!event->modifiers().testFlag(Qt::ControlModifier)) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    m_fitting = false;
    // One standard wheel step of 120 gives 1.0015^120 ≈ 1.2; the result is held between 0.1 and 8.
    const double factor = std::pow(1.0015, event->angleDelta().y());
    const double next = std::clamp(zoom() * factor, 0.1, 8.0);
    scale(next / zoom(), next / zoom());
    event->accept();
}

void DeadlockGraphView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    if (m_fitting)
        fitAll();
}
