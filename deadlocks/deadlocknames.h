#pragma once

#include "deadlock.h"

class Connection;

// Names the objects of resources whose XML gives none (objectname is left out for
// some lock kinds and when the server could not name it) the way the chain view names
// locked objects: one guarded lookup batch per read, by hobt id or object id. What
// stays unnamed keeps its ids and gets a reason.
void nameDeadlockObjects(Connection &connection, QVector<Deadlock> *deadlocks);
