#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// What a signature on a release manifest means. Carried as a signed attribute of the signature
// (CMS's commitment-type indication, with its standard proof-of-creation and proof-of-approval
// types), so that it cannot be changed without breaking the signature.
enum class SignatureMeaning {
    Authored, // the release engineer who made the manifest
    Approved, // another engineer who reviewed it
};
QString MeaningText(SignatureMeaning meaning); // "authored", "approved"

// One engineer's signature on a manifest as it reads, before anything about it is believed:
// a detached CMS SignedData (DER) with one signer, the signer's certificate, the signing time
// and the meaning among its signed attributes. `zidari-release --list` shows these; only the
// line's check (ManifestChecker) says whether they hold.
struct SignatureFacts {
    QString signerName; // the certificate's common name
    QString subject;    // its whole subject: one person, across their certificates
    QString issuer;
    QString serial; // the certificate's serial number, in hex
    SignatureMeaning meaning = SignatureMeaning::Authored;
    QDateTime signedAt; // as the signer's computer said, UTC

    // "Ann Smith (approved 2026-05-04 09:12 UTC)"
    QString Text() const;
    static std::optional<SignatureFacts> Read(const QByteArray& der, QString* why);
};
