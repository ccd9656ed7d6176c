#pragma once

#include <QString>

#include <cstdint>

// A bare TDS 7.4 client that logs in, sends one batch and reads the reply without
// decoding it: what the server costs with no client work on top.
struct RawReply
{
    bool ok = false;
    QString error;
    double milliseconds = 0;   // from sending the batch to the reply's last byte
    std::uint64_t bytes = 0;   // reply payload, packet headers excluded
};

[[nodiscard]] RawReply drainBatch(int port, const QString &user, const QString &password,
                                  const QString &sql);
