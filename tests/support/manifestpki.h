#pragma once

#include "signingkey.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A factory's keys as the release engineers and its CA have them, made with openssl and
// SoftHSM in a temporary folder: the factory's CA and its revocation list (valid for a day);
// engineers with keys that need a passphrase (ann, carl) or sit on a SoftHSM token (bob, and
// ann's second certificate "ann-token", of the same subject as ann's); dave, whose certificate
// the CA has revoked; erin, whose certificate expired in 2021; mallory, from another CA that
// bears the factory CA's very name; and line7, a line computer's certificate from the factory's
// CA (for TLS, not for signing).
class ManifestPki {
public:
    ManifestPki();
    // Empty when everything was made; else what failed.
    QString Error() const { return m_error; }

    QString CaCertificate() const { return m_dir.filePath(QStringLiteral("ca/ca.crt")); }
    QString RevocationList() const { return m_dir.filePath(QStringLiteral("ca/ca.crl")); }
    QString OtherCaCertificate() const { return m_dir.filePath(QStringLiteral("other/ca.crt")); }
    QString OtherRevocationList() const { return m_dir.filePath(QStringLiteral("other/ca.crl")); }
    QString Certificate(const QString& who) const;
    QString KeyFile(const QString& who) const;
    static QByteArray Passphrase(const QString& who) {
        return (who + QStringLiteral("-passphrase")).toUtf8();
    }
    static QByteArray Pin() { return "4711"; }
    static TokenKeyName TokenKey(const QString& who);
    bool OnToken(const QString& who) const { return m_onToken.contains(who); }

    // The engineer's key, unlocked as they would: their passphrase or the token's PIN.
    std::unique_ptr<SigningKey> Key(const QString& who, KeyTrouble* trouble = nullptr) const;

private:
    bool Run(const QString& program, const QStringList& arguments);
    bool MakeCa(const QString& folder, const QString& name);
    bool Issue(const QString& ca, const QString& who, const QString& subject,
               const QString& extensions, const QStringList& extra = {});

    QTemporaryDir m_dir;
    QStringList m_onToken;
    QString m_error;
};
