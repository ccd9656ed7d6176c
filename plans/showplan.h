#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// One table or index an operator reads or writes, names without their brackets.
struct PlanObject
{
    QString database;
    QString schema;
    QString table;
    QString index;
};

struct PlanOperator
{
    int statement = 0;  // index in Plan::statements
    int parent = -1;    // index in Plan::operators; -1 for a statement's top operator
    int depth = 0;      // 0 for a statement's top operator
    int nodeId = -1;
    QString physicalOp;
    QString logicalOp;
    double estimateRows = 0;
    // Summed over the threads of a live or actual plan; absent in an estimated one.
    std::optional<qint64> actualRows;
    double subtreeCost = 0;
    // The operator's own estimated cost (its subtree's less its inputs') as a share of its
    // statement's, 0–100.
    double costPercent = 0;
    QVector<PlanObject> objects;
    QStringList warnings;
};

struct PlanStatement
{
    QString text;
    QString type;
    QString queryHash;
    QString queryPlanHash;
    double subtreeCost = 0;
    // The plan's own warnings: implicit conversions that affect it, missing indexes.
    QStringList warnings;
};

// Operators in document order: a parent always comes before its inputs.
struct Plan
{
    QVector<PlanStatement> statements;
    QVector<PlanOperator> operators;
    [[nodiscard]] QVector<int> children(int op) const;
};

struct PlanLimits
{
    qsizetype maxChars = 16 * 1024 * 1024;
    int maxDepth = 1000;          // elements; a plan nested 128 operators deep needs about 400
    int maxOperators = 100000;
};

struct PlanParse
{
    std::optional<Plan> plan;
    QString error; // why the text was refused, in Chinese; empty with a plan
};

// Reads ShowPlanXML without recursion; a DTD, an entity reference, a text past the limits or
// XML that is not well formed is refused with its reason, never a partial tree.
[[nodiscard]] PlanParse parseShowPlan(const QString &xml, const PlanLimits &limits = {});
