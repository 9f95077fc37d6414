/*
 * Opens an engineer's PEM key file and certificate into a SigningKey, and signs manifests with it
 * as detached CMS. A key is kept only when it needed a passphrase and matches its certificate.
 * Each failure is reported through KeyTrouble, and SetTrouble empties OpenSSL's error queue so
 * that no error is left over to colour the next step's message.
 */
#include "signingkey_p.h"

#include "manifestsignature_p.h"

#include <QFile>

#include <openssl/pem.h>

namespace {

// Lets FromFile tell whether OpenSSL called for the passphrase. A key that loads without asking is
// unencrypted, and one that fails after asking had the wrong passphrase.
struct PassphraseAsked {
    const QByteArray* passphrase;
    bool asked = false;
};

int GivePassphrase(char* buffer, int size, int, void* data) {
    auto* ask = static_cast<PassphraseAsked*>(data);
    ask->asked = true;
    // Returning -1 makes OpenSSL fail the read, so a passphrase longer than OpenSSL's buffer is
    // never cut short.
    if (ask->passphrase->size() > size) return -1;
    std::copy(ask->passphrase->begin(), ask->passphrase->end(), buffer);
    // OpenSSL takes the length from this count, so no terminating zero is written.
    return int(ask->passphrase->size());
}

} // namespace

void SetTrouble(KeyTrouble* trouble, KeyTrouble::Kind kind, const QString& text) {
    // With a null trouble the text is dropped, but the error queue is still emptied.
    if (trouble) *trouble = {kind, text};
    TakeSslErrors();
}

X509Ptr ReadCertificate(const QString& file, KeyTrouble* trouble) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        SetTrouble(
            trouble, KeyTrouble::Kind::CertificateUnreadable,
            QStringLiteral("cannot read the certificate %1: %2").arg(file, in.errorString()));
        return nullptr;
    }
    const QByteArray pem = in.readAll();
    BioPtr bio = MemoryBio(pem);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        SetTrouble(trouble, KeyTrouble::Kind::CertificateUnreadable,
                   QStringLiteral("%1 holds no certificate in PEM").arg(file));
    return cert;
}

bool KeyMatches(const SigningKey::Private& d, KeyTrouble* trouble) {
    // X509_check_private_key returns 1 only when the key's public half is the one in the
    // certificate.
    if (X509_check_private_key(d.certificate.get(), d.key.get()) == 1) return true;
    SetTrouble(trouble, KeyTrouble::Kind::KeyDoesNotMatchCertificate,
               QStringLiteral("the key is not the one of the certificate of %1")
                   .arg(CommonName(d.certificate.get())));
    return false;
}

SigningKey::SigningKey(std::unique_ptr<Private> d) : d(std::move(d)) {}

SigningKey::~SigningKey() = default;

std::unique_ptr<SigningKey> SigningKey::FromFile(const QString& keyFile,
                                                 const QString& certificateFile,
                                                 const QByteArray& passphrase,
                                                 KeyTrouble* trouble) {
    auto d = std::make_unique<Private>();
    // The certificate is read first because its common name goes into the KeyNotProtected message.
    d->certificate = ReadCertificate(certificateFile, trouble);
    if (!d->certificate) return nullptr;
    QFile in(keyFile);
    if (!in.open(QIODevice::ReadOnly)) {
        SetTrouble(trouble, KeyTrouble::Kind::KeyUnreadable,
                   QStringLiteral("cannot read the key %1: %2").arg(keyFile, in.errorString()));
        return nullptr;
    }
    const QByteArray pem = in.readAll();
    BioPtr bio = MemoryBio(pem);
    PassphraseAsked ask{&passphrase};
    d->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassphrase, &ask));
    if (!d->key) {
        // An asked callback means the file held an encrypted key the passphrase did not open; no
        // call means the file held no key at all.
        if (ask.asked)
            SetTrouble(trouble, KeyTrouble::Kind::WrongPassphrase,
                       QStringLiteral("the passphrase does not open the key %1").arg(keyFile));
        else
            SetTrouble(trouble, KeyTrouble::Kind::KeyUnreadable,
                       QStringLiteral("%1 holds no private key in PEM").arg(keyFile));
        return nullptr;
    }
    // A key that loaded without a passphrase is still refused, because the passphrase is the
    // second thing only the engineer has.
    if (!ask.asked) {
        SetTrouble(trouble, KeyTrouble::Kind::KeyNotProtected,
                   QStringLiteral("the key %1 opens without a passphrase: whoever copies it could "
                                  "sign as %2; encrypt it (openssl pkey -aes256)")
                       .arg(keyFile, CommonName(d->certificate.get())));
        return nullptr;
    }
    if (!KeyMatches(*d, trouble)) return nullptr;
    return Private::Make(std::move(d));
}

QString SigningKey::SignerName() const { return CommonName(d->certificate.get()); }

std::optional<QByteArray> SigningKey::Sign(const ReleaseManifest& manifest,
                                           SignatureMeaning meaning, KeyTrouble* trouble) const {
    // A manifest with a Problem is never signed, so CanonicalBytes is only reached for one that is
    // valid.
    if (const QString problem = manifest.Problem(); !problem.isEmpty()) {
        SetTrouble(trouble, KeyTrouble::Kind::ManifestInvalid,
                   QStringLiteral("the manifest cannot be signed: %1").arg(problem));
        return std::nullopt;
    }
    // Each later step names itself and takes the OpenSSL errors that step left into the message.
    const auto failed = [trouble](const char* step) {
        SetTrouble(trouble, KeyTrouble::Kind::SigningFailed,
                   QStringLiteral("signing failed (%1): %2")
                       .arg(QLatin1StringView(step), TakeSslErrors()));
        return std::nullopt;
    };
    const QByteArray bytes = manifest.CanonicalBytes();
    // DETACHED leaves the manifest out of the signature, since it travels as the text's first
    // line. BINARY signs the bytes as they are, with no line-ending conversion.
    constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    if (!cms) return failed("CMS_sign");
    // Partial: the meaning is added before CMS_final signs the attributes (and adds the time).
    CMS_SignerInfo* signer =
        CMS_add1_signer(cms.get(), d->certificate.get(), d->key.get(), EVP_sha256(), flags);
    if (!signer) return failed("CMS_add1_signer");
    if (!AddMeaning(signer, meaning)) return failed("the meaning");
    BioPtr content = MemoryBio(bytes);
    // CMS_final reads the canonical bytes from the BIO and computes the digest and signature over
    // them.
    if (!CMS_final(cms.get(), content.get(), nullptr, flags)) return failed("CMS_final");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!i2d_CMS_bio(out.get(), cms.get())) return failed("i2d_CMS_bio");
    // The DER bytes are returned in the form SignedRelease keeps for each signature.
    return BioBytes(out.get());
}
