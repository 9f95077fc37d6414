#pragma once

#include "manifestsignature.h"
#include "releasemanifest.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Why an engineer's key could not be had, or could not sign.
struct KeyTrouble {
    enum class Kind {
        None,
        CertificateUnreadable,
        KeyUnreadable,
        KeyNotProtected, // a key file anyone who copies it can use: a passphrase is required
        WrongPassphrase,
        TokenUnavailable, // the PKCS#11 module or its engine could not be loaded
        WrongPin,
        KeyNotOnToken,
        KeyDoesNotMatchCertificate,
        ManifestInvalid, // the manifest cannot be signed as it is
        SigningFailed,
    };
    Kind kind = Kind::None;
    QString text;
};

// A key on a PKCS#11 token: the module that drives the token and the key's PKCS#11 URI, as
// "pkcs11:token=zidari;object=ann;type=private".
struct TokenKeyName {
    QString module; // /usr/lib/softhsm/libsofthsm2.so for SoftHSM
    QString uri;
};

// An engineer's key and certificate from the factory's CA, unlocked with the second thing only
// the engineer has (the key file's passphrase, or the token's PIN), ready to sign manifests.
class SigningKey {
public:
    // A key file in PEM that needs its passphrase; one that opens without one is refused.
    static std::unique_ptr<SigningKey> FromFile(const QString& keyFile,
                                                const QString& certificateFile,
                                                const QByteArray& passphrase, KeyTrouble* trouble);
    // A key that never leaves its token, through OpenSSL's PKCS#11 engine. PKCS#11 keeps a
    // process logged in to a token from the first key it unlocks there: a later key of the same
    // token in the same process is not asked its PIN again. A program signs for one engineer
    // and ends (zidari-release --approve); it does not keep one engineer's token open for the
    // next.
    static std::unique_ptr<SigningKey> FromToken(const TokenKeyName& key,
                                                 const QString& certificateFile,
                                                 const QByteArray& pin, KeyTrouble* trouble);
    ~SigningKey();

    QString SignerName() const; // the certificate's common name
    // A detached CMS signature (DER) of the manifest's canonical bytes, with the certificate,
    // the signing time and the meaning among its signed attributes.
    std::optional<QByteArray> Sign(const ReleaseManifest& manifest, SignatureMeaning meaning,
                                   KeyTrouble* trouble) const;

    struct Private;

private:
    explicit SigningKey(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
