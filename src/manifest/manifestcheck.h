#pragma once

#include "manifestsignature.h"
#include "releasemanifest.h"
#include "signedrelease.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// Why a line computer refuses a signed release. The first one found is the one given: the
// manifest must be readable, every signature must hold, the signers must be enough, and only
// then are the manifest's own claims (its lines, its dates, its number, its image) weighed.
enum class ManifestRefusal {
    None,
    ManifestUnreadable,     // not a manifest, or not in its canonical form
    SignatureUnreadable,    // not a signature of one signer, with a certificate, time and meaning
    SignatureInvalid,       // the manifest was changed after it was signed, or it is another's
    UnknownCa,              // the certificate does not come from the factory's CA
    CertificateRevoked,     // the CA's revocation list names it
    CertificateExpired,     // or not valid yet
    NotASigningCertificate, // from the CA, but not for signing releases (a line computer's, say)
    RevocationListStale,    // the CA's revocation list is past its next update
    CertificateRefused,     // any other fault of the certificate's chain
    NoAuthor,               // no signature means "authored"
    SeveralAuthors,
    AuthorsOwnApproval, // enough signatures only if the author's own approval counted
    SameSignerTwice,    // enough signatures only if one person counted twice
    TooFewSigners,
    NotForThisLine,
    NotYetValid,
    Expired,
    ReleaseRolledBack, // an older release number than this line has seen
    ImageDiffers,      // the image is not the one the manifest names
};
// A stable name for records and logs: "image-differs", "certificate-revoked", ...
QString RefusalCode(ManifestRefusal refusal);

struct ManifestVerdict {
    ManifestRefusal refusal = ManifestRefusal::None;
    QString text; // why, in words for the operator
    // As read, when it could be: its claims are believed only when Accepted().
    std::optional<ReleaseManifest> manifest;
    QList<SignatureFacts> signers; // the signers that count: the author, then approvers

    bool Accepted() const { return refusal == ManifestRefusal::None; }
};

// Who counts towards a release among signatures, and how many more it needs: one author, and
// others who approved; a person is their certificate's subject, whichever of their certificates
// (a key file, a token) they signed with. The line's check tallies the signatures it verified;
// `zidari-release --list` can tally what it reads to say what still waits for a signature.
struct SignerTally {
    ManifestRefusal refusal = ManifestRefusal::None; // NoAuthor ... TooFewSigners
    QString text;
    QList<SignatureFacts> counted; // the author, then each approver once
    int missing = 0;               // people still to approve

    static SignerTally Of(const QList<SignatureFacts>& signatures, int required,
                          const QString& releaseName);
};

// What the line computer knows that the release cannot tell it.
struct LineFacts {
    QString line;              // the line's name, as its line file has it
    qint64 highestRelease = 0; // the highest release number this line has accepted
    int requiredSigners = 2;   // distinct people, the author among them
    QDateTime now;             // the check's time; the clock's when not set
};

// The check a line computer makes before anything is sent to a unit: the release's manifest and
// signatures against the factory's CA pinned in its configuration and that CA's revocation
// list, and the manifest against the line and the image. Made once, it checks any number of
// releases, from any thread (it changes nothing).
class ManifestChecker {
public:
    // The CA's certificate and its revocation list, in PEM. Refused (with why) when either
    // cannot be read, the certificate is not a CA's, or the list is not that CA's.
    static std::unique_ptr<ManifestChecker> Load(const QString& caFile, const QString& crlFile,
                                                 QString* why);
    ~ManifestChecker();

    ManifestVerdict Check(const SignedRelease& release, const QByteArray& image,
                          const LineFacts& line) const;

    struct Private;

private:
    explicit ManifestChecker(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
