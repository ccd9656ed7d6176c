#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LoginRequest
{
    uint32_t tdsVersion = 0;
    uint32_t packetSize = 4096;
    uint32_t clientPid = 0;
    QString hostName;
    QString userName;
    QString password;
    QString appName;
    QString serverName;
    QString libraryName;
    QString language;
    QString database;
    QString clientId; // the client's MAC address as 12 hex digits
};

// Decodes a LOGIN7 payload; false when it is malformed.
bool parseLogin7(const std::string &payload, LoginRequest *out);

// The PRELOGIN answer: server version, and encryption not supported.
[[nodiscard]] std::string preloginReply();

// The UTF-16LE text of a SQL batch, after its ALL_HEADERS block.
bool parseSqlBatch(const std::string &payload, QString *text);

struct RpcParameter
{
    QString name;
    std::optional<QString> text;   // character values
    std::optional<int64_t> number; // integer and bit values
};

struct RpcRequest
{
    QString procedure; // by name, or "sp_executesql" etc. for the well-known ids
    std::vector<RpcParameter> parameters;
};

// Decodes the first call of an RPC request; parameters of types it does not model
// end the parameter list.
bool parseRpc(const std::string &payload, RpcRequest *out);
