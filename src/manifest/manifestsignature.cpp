/*
 * Opens one engineer's detached CMS signature, reads who signed, when and with what meaning, and
 * writes that meaning on the signing side. OpenSignature parses the DER and refuses, with a
 * reason, anything but SignedData with no content of its own, exactly one signer, that signer's
 * certificate among those carried, one commitment-type meaning and one signing time. It then fills
 * SignatureFacts from the certificate, and SignatureFacts::Read keeps only those facts. AddMeaning
 * writes the same SEQUENCE that ReadMeaning reads back. Nothing here verifies the signature or the
 * certificate.
 */
#include "manifestsignature_p.h"

#include <QTimeZone>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace {

// id-aa-ets-commitmentType and its types proofOfCreation and proofOfApproval (RFC 5126): a
// standard home for "what this signature means", rather than an attribute of our own.
constexpr auto kCommitmentType = "1.2.840.113549.1.9.16.2.16";
constexpr auto kProofOfCreation = "1.2.840.113549.1.9.16.6.6";
constexpr auto kProofOfApproval = "1.2.840.113549.1.9.16.6.5";

using ObjectPtr = std::unique_ptr<ASN1_OBJECT, SslFree<ASN1_OBJECT_free>>;
using StringPtr = std::unique_ptr<ASN1_STRING, SslFree<ASN1_STRING_free>>;
// Frees the stack and every ASN1_TYPE in it, which a one-function deleter could not do, so a
// TypeStackPtr owns each element pushed onto it.
struct TypeStackFree {
    void operator()(STACK_OF(ASN1_TYPE) * s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using TypeStackPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), TypeStackFree>;

// The 1 makes OpenSSL accept only the dotted numeric form, never a short or long name; each call
// allocates a new object that the returned pointer frees.
ObjectPtr Oid(const char* dotted) { return ObjectPtr(OBJ_txt2obj(dotted, 1)); }

// The value is kept as the whole DER of the SEQUENCE. It is decoded and only its first element,
// the commitment type, is looked at, so any qualifiers after it are ignored. A type other than the
// two known ones gives nothing, and OpenSignature then refuses the signature.
std::optional<SignatureMeaning> ReadMeaning(CMS_SignerInfo* signer) {
    const ObjectPtr attribute = Oid(kCommitmentType);
    // -3: exactly one such attribute with exactly one value, or none at all.
    const auto* value = static_cast<const ASN1_STRING*>(
        CMS_signed_get0_data_by_OBJ(signer, attribute.get(), -3, V_ASN1_SEQUENCE));
    if (!value) return std::nullopt;
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const TypeStackPtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(value)));
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) < 1) return std::nullopt;
    const ASN1_TYPE* first = sk_ASN1_TYPE_value(sequence.get(), 0);
    if (ASN1_TYPE_get(first) != V_ASN1_OBJECT) return std::nullopt;
    const ASN1_OBJECT* type = first->value.object;
    // The temporary from Oid lives until the end of the full expression, so OBJ_cmp never sees a
    // freed object.
    if (OBJ_cmp(type, Oid(kProofOfCreation).get()) == 0) return SignatureMeaning::Authored;
    if (OBJ_cmp(type, Oid(kProofOfApproval).get()) == 0) return SignatureMeaning::Approved;
    return std::nullopt;
}

std::optional<QDateTime> ReadSigningTime(CMS_SignerInfo* signer) {
    // The second search starts after the first match, so finding one means the attribute appears
    // twice; only a single signing-time attribute, with a single value, is accepted.
    const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
    if (index < 0 || CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, index) >= 0)
        return std::nullopt;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
    if (X509_ATTRIBUTE_count(attribute) != 1) return std::nullopt;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return std::nullopt;
    // tm counts years from 1900 and months from 0, hence the additions below.
    struct tm tm = {};
    if (!ASN1_TIME_to_tm(value->value.utctime, &tm)) return std::nullopt;
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                     QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), QTimeZone::utc());
}

// BN_bn2hex writes upper-case digits; lowering them gives a serial one spelling to compare and
// show. Any failure gives an empty string, and both frees accept null.
QString SerialHex(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    const QString text = hex ? QString::fromLatin1(hex).toLower() : QString();
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so a UTF-8 name comes back
// through fromUtf8 as written, in the same one-line form as SubjectText.
QString IssuerText(const X509* cert) {
    BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert), 0,
                       XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    return QString::fromUtf8(BioBytes(out.get()));
}

} // namespace

QString MeaningText(SignatureMeaning meaning) {
    return meaning == SignatureMeaning::Authored ? QStringLiteral("authored")
                                                 : QStringLiteral("approved");
}

QString SignatureFacts::Text() const {
    return QStringLiteral("%1 (%2 %3 UTC)")
        .arg(signerName, MeaningText(meaning),
             signedAt.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

// The CMS and its certificates are freed when opened goes out of scope; only the copied facts are
// returned.
std::optional<SignatureFacts> SignatureFacts::Read(const QByteArray& der, QString* why) {
    std::optional<OpenedSignature> opened = OpenSignature(der, why);
    if (!opened) return std::nullopt;
    return opened->facts;
}

std::optional<OpenedSignature> OpenSignature(const QByteArray& der, QString* why) {
    // Each refusal records its reason when asked and empties OpenSSL's error queue, so errors from
    // this parse are not reported by a later call.
    const auto refuse = [why](const QString& reason) {
        if (why) *why = reason;
        TakeSslErrors();
        return std::nullopt;
    };
    OpenedSignature opened;
    BioPtr in = MemoryBio(der);
    opened.cms.reset(d2i_CMS_bio(in.get(), nullptr));
    if (!opened.cms || OBJ_obj2nid(CMS_get0_type(opened.cms.get())) != NID_pkcs7_signed)
        return refuse(QStringLiteral("it is not a CMS signature"));
    // Detached: the manifest is given beside it, never taken from inside the signature.
    if (CMS_is_detached(opened.cms.get()) != 1)
        return refuse(QStringLiteral("it carries content of its own"));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(opened.cms.get());
    if (sk_CMS_SignerInfo_num(signers) != 1)
        return refuse(
            QStringLiteral("it has %1 signers, not one").arg(sk_CMS_SignerInfo_num(signers)));
    opened.signer = sk_CMS_SignerInfo_value(signers, 0);
    // CMS_get1_certs returns a new stack that certificates owns, so signerCertificate, a pointer
    // into it, stays valid as long as opened does. The loop guard covers a signature with no
    // certificates, and when several match, the last one is kept.
    opened.certificates.reset(CMS_get1_certs(opened.cms.get()));
    for (int i = 0; opened.certificates && i < sk_X509_num(opened.certificates.get()); ++i) {
        X509* cert = sk_X509_value(opened.certificates.get(), i);
        if (CMS_SignerInfo_cert_cmp(opened.signer, cert) == 0) opened.signerCertificate = cert;
    }
    if (!opened.signerCertificate)
        return refuse(QStringLiteral("it does not carry its signer's certificate"));
    const std::optional<SignatureMeaning> meaning = ReadMeaning(opened.signer);
    if (!meaning)
        return refuse(QStringLiteral("it does not say what it means (authored or approved)"));
    const std::optional<QDateTime> signedAt = ReadSigningTime(opened.signer);
    if (!signedAt) return refuse(QStringLiteral("it does not say when it was signed"));
    opened.facts.signerName = CommonName(opened.signerCertificate);
    opened.facts.subject = SubjectText(opened.signerCertificate);
    opened.facts.issuer = IssuerText(opened.signerCertificate);
    opened.facts.serial = SerialHex(opened.signerCertificate);
    opened.facts.meaning = *meaning;
    opened.facts.signedAt = *signedAt;
    return opened;
}

bool AddMeaning(CMS_SignerInfo* signer, SignatureMeaning meaning) {
    TypeStackPtr sequence(sk_ASN1_TYPE_new_null());
    ASN1_TYPE* type = ASN1_TYPE_new();
    // The comma expression frees type, null or not, before returning false.
    if (!sequence || !type) return ASN1_TYPE_free(type), false;
    ASN1_TYPE_set(
        type, V_ASN1_OBJECT,
        OBJ_txt2obj(meaning == SignatureMeaning::Authored ? kProofOfCreation : kProofOfApproval,
                    1));
    // Once pushed, the stack owns type; only a failed push leaves it to be freed here.
    if (!sk_ASN1_TYPE_push(sequence.get(), type)) return ASN1_TYPE_free(type), false;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
    if (length <= 0) return false;
    StringPtr value(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    const bool set = value && ASN1_STRING_set(value.get(), der, length);
    OPENSSL_free(der);
    // The attribute's value is the whole encoding of the SEQUENCE, as OpenSSL keeps one.
    return set && CMS_signed_add1_attr_by_OBJ(signer, Oid(kCommitmentType).get(), V_ASN1_SEQUENCE,
                                              value.get(), -1);
}
