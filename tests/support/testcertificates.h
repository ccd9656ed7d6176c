#pragma once

#include <QString>
#include <QTemporaryDir>

// Certificates made at run time with the openssl command, in a folder of their own
// that goes when this object does: a CA (ca.pem) and a stranger CA of the same name
// (stranger-ca.pem), and, all for one key (server.key) and signed by the CA,
// server.pem (localhost and 127.0.0.1), wrong-name.pem (other.invalid) and expired.pem
// (its end a day before now). For
// each server certificate NAME a scenario NAME.json offers TLS with it.
class TestCertificates
{
public:
    // False, with `error` filled, when openssl is missing or fails.
    bool make(QString *error);
    [[nodiscard]] QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    bool openssl(const QStringList &arguments, QString *error);
    QTemporaryDir m_dir;
};
