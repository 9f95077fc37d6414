/*
 * Checks a signed release before its image is used. Load reads a CA certificate and its revocation
 * list from PEM files and checks that the list is signed by that CA. It then puts both into an
 * OpenSSL store with CRL checking on. Check reads the canonical manifest and verifies every CMS
 * signature over it. Each signer's chain is checked against the store at the line's time, and the
 * signer must hold a release-signing certificate. Distinct signers are counted through
 * SignerTally::Of, and the line, validity window, release number and image are tested last. Each
 * refusal carries a ManifestRefusal, which RefusalCode turns into a fixed text, and OpenSSL's
 * error queue is emptied on each refusal.
 */
#include "manifestcheck.h"

#include "manifestsignature_p.h"
#include "manifestssl.h"

#include <QFile>
#include <QTimeZone>

#include <algorithm>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

// The CA, its revocation list and the store that verification runs against, held for the checker's
// lifetime.
struct ManifestChecker::Private {
    X509Ptr ca;
    CrlPtr crl;
    StorePtr store;
};

namespace {

struct Refused {
    ManifestRefusal refusal;
    QString text;
};

// Printed to the minute in UTC, whatever the zone of the time passed in.
QString Day(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
}

// struct tm counts years from 1900 and months from 0, hence +1900 and +1; a null or unreadable
// time gives an invalid QDateTime.
QDateTime AsnTime(const ASN1_TIME* time) {
    struct tm tm = {};
    if (!time || !ASN1_TIME_to_tm(time, &tm)) return QDateTime();
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                     QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), QTimeZone::utc());
}

// On failure `why` is set and the result is empty; Load tests `why`, not the bytes.
QByteArray ReadFile(const QString& file, QString* why) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return QByteArray();
    }
    return in.readAll();
}

// The fault of a certificate's chain as the operator reads it.
Refused ChainFault(X509_STORE_CTX* ctx, const SignatureFacts& who, const X509_CRL* crl) {
    const int error = X509_STORE_CTX_get_error(ctx);
    const X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Depth 0 is the signer's own certificate; a higher depth is a CA's, named by its common name,
    // and with no current certificate the signer is named.
    const bool leaf = X509_STORE_CTX_get_error_depth(ctx) == 0;
    const QString whose = leaf || !cert
                              ? QStringLiteral("the certificate of %1").arg(who.signerName)
                              : QStringLiteral("the CA's certificate (%1)").arg(CommonName(cert));
    switch (error) {
    case X509_V_ERR_CERT_REVOKED:
        return {ManifestRefusal::CertificateRevoked,
                QStringLiteral("%1 (serial %2) has been revoked by the CA").arg(whose, who.serial)};
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return {
            ManifestRefusal::CertificateExpired,
            QStringLiteral("%1 expired on %2").arg(whose, Day(AsnTime(X509_get0_notAfter(cert))))};
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return {ManifestRefusal::CertificateExpired,
                QStringLiteral("%1 is not valid before %2")
                    .arg(whose, Day(AsnTime(X509_get0_notBefore(cert))))};
    // The date is the CRL's nextUpdate, the time by which a new list was due.
    case X509_V_ERR_CRL_HAS_EXPIRED:
        return {ManifestRefusal::RevocationListStale,
                QStringLiteral("the CA's revocation list was due to be renewed on %1: this line "
                               "computer needs the CA's current one")
                    .arg(Day(AsnTime(X509_CRL_get0_nextUpdate(crl))))};
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return {ManifestRefusal::RevocationListStale,
                QStringLiteral("the CA's revocation list does not cover this time (%1)")
                    .arg(QString::fromLatin1(X509_verify_cert_error_string(error)))};
    // All of these mean the chain does not reach the loaded CA, so the message names the issuer
    // the signature's certificate claims.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return {ManifestRefusal::UnknownCa,
                QStringLiteral("the certificate of %1 does not come from the factory's CA "
                               "(issued by %2)")
                    .arg(who.signerName, who.issuer)};
    default:
        return {ManifestRefusal::CertificateRefused,
                QStringLiteral("%1 is refused: %2")
                    .arg(whose, QString::fromLatin1(X509_verify_cert_error_string(error)))};
    }
}

// A release signer's certificate says it is one: code signing among its extended key usages,
// and, if it limits its key's usage, signatures allowed. The same CA signs the line computers'
// and the database's certificates, and a line computer's key must not approve a release.
bool ForSigningReleases(X509* cert) {
    // Extended key usage must be present and include code signing; a certificate without it fails.
    // Key usage may be absent, but if present it must allow digital signature or non-repudiation.
    const bool codeSigning = (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
                             (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
    const bool signs = !(X509_get_extension_flags(cert) & EXFLAG_KUSAGE) ||
                       (X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    return codeSigning && signs;
}

} // namespace

// One fixed code for each refusal; the trailing return is reached only by a value outside the
// enumeration.
QString RefusalCode(ManifestRefusal refusal) {
    switch (refusal) {
    case ManifestRefusal::None: return QStringLiteral("accepted");
    case ManifestRefusal::ManifestUnreadable: return QStringLiteral("manifest-unreadable");
    case ManifestRefusal::SignatureUnreadable: return QStringLiteral("signature-unreadable");
    case ManifestRefusal::SignatureInvalid: return QStringLiteral("signature-invalid");
    case ManifestRefusal::UnknownCa: return QStringLiteral("unknown-ca");
    case ManifestRefusal::CertificateRevoked: return QStringLiteral("certificate-revoked");
    case ManifestRefusal::CertificateExpired: return QStringLiteral("certificate-expired");
    case ManifestRefusal::NotASigningCertificate:
        return QStringLiteral("not-a-signing-certificate");
    case ManifestRefusal::RevocationListStale: return QStringLiteral("revocation-list-stale");
    case ManifestRefusal::CertificateRefused: return QStringLiteral("certificate-refused");
    case ManifestRefusal::NoAuthor: return QStringLiteral("no-author");
    case ManifestRefusal::SeveralAuthors: return QStringLiteral("several-authors");
    case ManifestRefusal::AuthorsOwnApproval: return QStringLiteral("authors-own-approval");
    case ManifestRefusal::SameSignerTwice: return QStringLiteral("same-signer-twice");
    case ManifestRefusal::TooFewSigners: return QStringLiteral("too-few-signers");
    case ManifestRefusal::NotForThisLine: return QStringLiteral("not-for-this-line");
    case ManifestRefusal::NotYetValid: return QStringLiteral("not-yet-valid");
    case ManifestRefusal::Expired: return QStringLiteral("expired");
    case ManifestRefusal::ReleaseRolledBack: return QStringLiteral("release-rolled-back");
    case ManifestRefusal::ImageDiffers: return QStringLiteral("image-differs");
    }
    return QString();
}

// Counts signers by subject. There must be exactly one distinct author; approvals count once per
// subject, and never from the author. Example: required 3, author A, approvals B, B and A give
// counted {A, B} and missing 1. Both A's own approval and B's second one happened, and the refusal
// is AuthorsOwnApproval, the first tested.
SignerTally SignerTally::Of(const QList<SignatureFacts>& signatures, int required,
                            const QString& releaseName) {
    SignerTally tally;
    const auto sameSubject = [](const QList<SignatureFacts>& people, const SignatureFacts& s) {
        return std::any_of(people.begin(), people.end(),
                           [&s](const SignatureFacts& p) { return p.subject == s.subject; });
    };
    // A requirement below 1 is raised to 1, so with 1 the author alone suffices.
    required = std::max(required, 1);
    QList<SignatureFacts> authors;
    for (const SignatureFacts& s : signatures)
        if (s.meaning == SignatureMeaning::Authored && !sameSubject(authors, s)) authors << s;
    if (authors.isEmpty()) {
        tally.refusal = ManifestRefusal::NoAuthor;
        tally.text = QStringLiteral("%1 has no author's signature").arg(releaseName);
        tally.missing = required;
        return tally;
    }
    if (authors.size() > 1) {
        tally.refusal = ManifestRefusal::SeveralAuthors;
        tally.text = QStringLiteral("%1 has several authors (%2, %3): an approver signs as one")
                         .arg(releaseName, authors[0].signerName, authors[1].signerName);
        return tally;
    }
    const SignatureFacts& author = authors.first();
    // The author is counted as the first signer, so the names below start at index 1.
    tally.counted << author;
    bool authorApproved = false, approvedTwice = false;
    for (const SignatureFacts& s : signatures) {
        if (s.meaning != SignatureMeaning::Approved) continue;
        if (s.subject == author.subject)
            authorApproved = true;
        else if (sameSubject(tally.counted, s))
            approvedTwice = true;
        else
            tally.counted << s;
    }
    // Never negative: approvals beyond the requirement do no harm.
    tally.missing = std::max(required - int(tally.counted.size()), 0);
    if (tally.missing == 0) return tally;
    QStringList names{author.signerName + QStringLiteral(" (author)")};
    for (qsizetype i = 1; i < tally.counted.size(); ++i)
        names << tally.counted[i].signerName;
    tally.text = QStringLiteral("%1 has %2 signer(s) that count (%3); this line requires %4 "
                                "different people")
                     .arg(releaseName)
                     .arg(tally.counted.size())
                     .arg(names.join(QStringLiteral(", ")))
                     .arg(required);
    // A reason is chosen only when signers are missing; the author's own approval is named before
    // a repeated approver, and TooFewSigners when neither happened.
    if (authorApproved) {
        tally.refusal = ManifestRefusal::AuthorsOwnApproval;
        tally.text += QStringLiteral(": %1's approval of their own release does not count")
                          .arg(author.signerName);
    } else if (approvedTwice) {
        tally.refusal = ManifestRefusal::SameSignerTwice;
        tally.text += QStringLiteral(": one person's second signature does not count");
    } else {
        tally.refusal = ManifestRefusal::TooFewSigners;
    }
    return tally;
}

ManifestChecker::ManifestChecker(std::unique_ptr<Private> d) : d(std::move(d)) {}
ManifestChecker::~ManifestChecker() = default;

std::unique_ptr<ManifestChecker> ManifestChecker::Load(const QString& caFile,
                                                       const QString& crlFile, QString* why) {
    QString trouble;
    // Sets `why` only when the caller passed one, empties OpenSSL's error queue, and returns a
    // null checker.
    const auto refuse = [why, &trouble](const QString& reason) {
        if (why) *why = reason;
        TakeSslErrors();
        return nullptr;
    };
    const QByteArray caPem = ReadFile(caFile, &trouble);
    if (!trouble.isEmpty()) return refuse(trouble);
    const QByteArray crlPem = ReadFile(crlFile, &trouble);
    if (!trouble.isEmpty()) return refuse(trouble);
    auto d = std::make_unique<Private>();
    BioPtr caBio = MemoryBio(caPem);
    d->ca.reset(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    if (!d->ca) return refuse(QStringLiteral("%1 holds no certificate in PEM").arg(caFile));
    // X509_check_ca returns 0 for a certificate that cannot act as a CA.
    if (X509_check_ca(d->ca.get()) == 0)
        return refuse(QStringLiteral("%1 is not a CA's certificate").arg(caFile));
    BioPtr crlBio = MemoryBio(crlPem);
    d->crl.reset(PEM_read_bio_X509_CRL(crlBio.get(), nullptr, nullptr, nullptr));
    if (!d->crl) return refuse(QStringLiteral("%1 holds no revocation list in PEM").arg(crlFile));
    // The CA is read first because the list is verified with its public key; only a result of 1 is
    // a valid signature.
    if (X509_CRL_verify(d->crl.get(), X509_get0_pubkey(d->ca.get())) != 1)
        return refuse(QStringLiteral("the revocation list %1 is not signed by the CA of %2")
                          .arg(crlFile, caFile));
    d->store.reset(X509_STORE_new());
    // X509_V_FLAG_CRL_CHECK makes verification look up the CRL for the signer's certificate; one
    // this list does not cover fails with UNABLE_TO_GET_CRL.
    if (!d->store || !X509_STORE_add_cert(d->store.get(), d->ca.get()) ||
        !X509_STORE_add_crl(d->store.get(), d->crl.get()) ||
        !X509_STORE_set_flags(d->store.get(), X509_V_FLAG_CRL_CHECK))
        return refuse(QStringLiteral("the CA could not be set up: %1").arg(TakeSslErrors()));
    return std::unique_ptr<ManifestChecker>(new ManifestChecker(std::move(d)));
}

ManifestVerdict ManifestChecker::Check(const SignedRelease& release, const QByteArray& image,
                                       const LineFacts& line) const {
    ManifestVerdict verdict;
    // A refused verdict lists no signers, though its manifest stays set once it has been read.
    const auto refuse = [&verdict](ManifestRefusal refusal, const QString& text) {
        verdict.refusal = refusal;
        verdict.text = text;
        verdict.signers.clear();
        TakeSslErrors();
        return verdict;
    };
    // An invalid line.now means the current UTC time; the same `now` serves the chain check and
    // the manifest's window.
    const QDateTime now = line.now.isValid() ? line.now : QDateTime::currentDateTimeUtc();

    QString why;
    verdict.manifest = ReleaseManifest::FromCanonical(release.manifest, &why);
    if (!verdict.manifest)
        return refuse(ManifestRefusal::ManifestUnreadable,
                      QStringLiteral("the release's manifest cannot be read: %1").arg(why));
    const ReleaseManifest& manifest = *verdict.manifest;
    const QString releaseName =
        QStringLiteral("release %1 (%2)").arg(manifest.releaseNumber).arg(manifest.imageName);

    // Every signature must hold: one that does not is a fault to look into, not one to skip.
    QList<SignatureFacts> signatures;
    // The first signature that fails refuses the whole release, even if the others would be
    // enough.
    for (qsizetype i = 0; i < release.signatures.size(); ++i) {
        std::optional<OpenedSignature> opened = OpenSignature(release.signatures[i], &why);
        if (!opened)
            return refuse(ManifestRefusal::SignatureUnreadable,
                          QStringLiteral("signature %1 of %2 cannot be read: %3")
                              .arg(i + 1)
                              .arg(releaseName, why));
        const SignatureFacts& who = opened->facts;
        // A fresh BIO for each signature, since CMS_verify reads the content through it.
        BioPtr content = MemoryBio(release.manifest);
        // CMS_NO_SIGNER_CERT_VERIFY leaves the chain to the store check below, done at `now`;
        // CMS_BINARY keeps the manifest bytes without newline translation.
        if (CMS_verify(opened->cms.get(), nullptr, nullptr, content.get(), nullptr,
                       CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
            return refuse(ManifestRefusal::SignatureInvalid,
                          QStringLiteral("the signature of %1 does not match the manifest of %2: "
                                         "the manifest was changed after it was signed, or the "
                                         "signature is of another")
                              .arg(who.signerName, releaseName));
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx ||
            !X509_STORE_CTX_init(ctx.get(), d->store.get(), opened->signerCertificate, nullptr))
            return refuse(ManifestRefusal::CertificateRefused, TakeSslErrors());
        // Verification uses `now` rather than the system clock.
        X509_STORE_CTX_set_time(ctx.get(), 0, time_t(now.toSecsSinceEpoch()));
        if (X509_verify_cert(ctx.get()) != 1) {
            const Refused fault = ChainFault(ctx.get(), who, d->crl.get());
            return refuse(fault.refusal, fault.text);
        }
        // Checked after the chain, so an unknown, revoked or expired certificate is reported as
        // such first.
        if (!ForSigningReleases(opened->signerCertificate))
            return refuse(ManifestRefusal::NotASigningCertificate,
                          QStringLiteral("the certificate of %1 is not one for signing releases "
                                         "(no code signing among its key's usages)")
                              .arg(who.signerName));
        signatures << who;
    }

    // Signers are counted only once every signature has held.
    const SignerTally tally = SignerTally::Of(signatures, line.requiredSigners, releaseName);
    if (tally.refusal != ManifestRefusal::None) return refuse(tally.refusal, tally.text);

    // The remaining checks run in a fixed order, and the first that fails is the one reported.
    if (!manifest.ForLine(line.line))
        return refuse(ManifestRefusal::NotForThisLine,
                      QStringLiteral("%1 is for %2, not for %3")
                          .arg(releaseName, manifest.LinesText(), line.line));
    // validFrom is inclusive and validUntil exclusive: at exactly validUntil the release has
    // expired.
    if (now < manifest.validFrom)
        return refuse(
            ManifestRefusal::NotYetValid,
            QStringLiteral("%1 is not valid before %2").arg(releaseName, Day(manifest.validFrom)));
    if (now >= manifest.validUntil)
        return refuse(ManifestRefusal::Expired,
                      QStringLiteral("%1 expired on %2; the factory must release it anew")
                          .arg(releaseName, Day(manifest.validUntil)));
    // A release number equal to the highest seen passes; only a lower one is refused.
    if (manifest.releaseNumber < line.highestRelease)
        return refuse(ManifestRefusal::ReleaseRolledBack,
                      QStringLiteral("%1 is older than release %2, which this line has had")
                          .arg(releaseName)
                          .arg(line.highestRelease));
    const QString sha256 = Sha256Hex(image);
    // Size and hash must both match the manifest.
    if (image.size() != manifest.imageSize || sha256 != manifest.imageSha256)
        return refuse(ManifestRefusal::ImageDiffers,
                      QStringLiteral("the image is not the one %1 names: it has %2 bytes and "
                                     "SHA-256 %3, the release %4 bytes and %5")
                          .arg(releaseName)
                          .arg(image.size())
                          .arg(sha256)
                          .arg(manifest.imageSize)
                          .arg(manifest.imageSha256));

    // On success the signers are the author first, then each distinct approver in signature order.
    verdict.signers = tally.counted;
    verdict.text =
        QStringLiteral("%1 for %2, signed by %3").arg(releaseName, line.line, [&verdict] {
            QStringList who;
            for (const SignatureFacts& s : verdict.signers)
                who << s.Text();
            return who.join(QStringLiteral(", "));
        }());
    return verdict;
}
