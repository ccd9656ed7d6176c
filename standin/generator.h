#pragma once

#include "scenario.h"

#include <QString>

#include <vector>

namespace standin {

// A scenario's "generate": sessions made up in bulk after the ones it lists.
struct Generation
{
    int count = 0;
    int blockedEvery = 0; // every n-th session is blocked by an earlier one; 0: none
    int statementBytes = 100;
    int goneEvery = 0;    // every n-th session ends before its statement is read; 0: none
    quint32 seed = 1;
};

// Appends the generated sessions to `sessions`; the same generation gives the same ones.
void generateSessions(const Generation &generation, std::vector<Session> *sessions);

// The text generated sessions carry: `bytes` bytes of UTF-8, ASCII with some Chinese.
[[nodiscard]] QString generatedStatement(int index, int bytes, quint32 seed);

} // namespace standin
