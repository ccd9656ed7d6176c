#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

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

// The PRELOGIN ENCRYPTION values.
enum PreloginEncryption : uint8_t { EncryptOff = 0x00, EncryptOn = 0x01, EncryptNotSupported = 0x02, EncryptRequired = 0x03 };

// The PRELOGIN answer: server version, and the encryption level `encryption`.
[[nodiscard]] std::string preloginReply(uint8_t encryption = EncryptNotSupported);
// The ENCRYPTION option of a client's PRELOGIN; EncryptNotSupported when it has none
// or the message is malformed.
[[nodiscard]] uint8_t preloginEncryption(const std::string &payload);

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

} // namespace standin
