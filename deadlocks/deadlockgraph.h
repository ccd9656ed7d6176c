#pragma once

#include "deadlock.h"

#include <QPointF>

// A deadlock drawn: processes and resources as nodes, each lock an edge from a resource
// to the process holding it ("持有 X") or from a process to the resource it waits for
// ("等待 U"), with the victims marked. Positions only; the window draws it.
struct GraphNode
{
    enum Kind { Process, Resource };
    Kind kind = Process;
    QString title;  // "会话 54.0" or the resource's kind
    QString detail; // login@host and program, or the object (and index)
    bool victim = false;
    QString statement; // a process's, shown when it is selected
    QPointF position;  // the node's centre
};

struct GraphEdge
{
    enum Kind { Holds, WaitsFor };
    Kind kind = Holds;
    int from = 0; // node indexes
    int to = 0;
    QString label;
};

struct DeadlockGraph
{
    QVector<GraphNode> nodes;
    QVector<GraphEdge> edges;
};

// Processes in a column on the left, resources on the right, in the XML's order, each
// `spacing` apart.
[[nodiscard]] DeadlockGraph deadlockGraph(const Deadlock &deadlock, double spacing = 110);
