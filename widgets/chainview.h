#pragma once

#include <QTreeView>

// The chain view: the blocking forest as a tree, expanded, one line per session, in the
// forest's order (not sortable: the order is the point). Reports a double-click on a
// node with the node.
class ChainView : public QTreeView
{
    Q_OBJECT
public:
    explicit ChainView(QWidget *parent = nullptr);

    // Column widths and the header's behaviour; call once the model and the font are set.
    void setupColumns();

signals:
    void dblClick(int node);

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
