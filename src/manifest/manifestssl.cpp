/*
 * Small bridges between OpenSSL and Qt: memory BIOs in and out, the error queue as text,
 * certificate names as strings and SHA-256 as hex.
 */
#include "manifestssl.h"

#include <openssl/err.h>

BioPtr MemoryBio(const QByteArray& bytes) {
    // BIO_new_mem_buf reads the bytes in place without copying them, which is why the caller's
    // array must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

QByteArray BioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The QByteArray copies the bytes, so the result outlives the BIO.
    return QByteArray(data, size);
}

QString TakeSslErrors() {
    QStringList errors;
    // ERR_get_error removes each entry it returns and gives 0 once the queue is empty, which ends
    // the loop.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        errors << QString::fromLatin1(text);
    }
    return errors.join(QStringLiteral("; "));
}

QString SubjectText(const X509* cert) {
    BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                       XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    return QString::fromUtf8(BioBytes(out.get()));
}

QString CommonName(const X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return SubjectText(cert);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative length means the conversion failed; then the whole subject stands in for the
    // name. Only the first common name is ever used.
    if (length < 0) return SubjectText(cert);
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return name;
}

QString Sha256Hex(const QByteArray& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(),
                    nullptr))
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}
