#pragma once

namespace standin {

class Catalogue;

// Moves `catalogue` to its next phase on each SIGUSR1 and, when `seconds` > 0, every
// `seconds`; prints "phase N" on stdout (flushed) after each move. Runs on a thread of
// its own for the life of the process.
void startPhaseControl(Catalogue &catalogue, int seconds);

} // namespace standin
