#pragma once

// SIGINT and SIGTERM end the event loop of the running QCoreApplication as a quit() does,
// so the program leaves through its ordinary end (its temporary files removed, open
// incidents closed). The handler only writes to a pipe; the quit happens in the loop.
// Call once, with the application made.
void quitOnStopSignals();
