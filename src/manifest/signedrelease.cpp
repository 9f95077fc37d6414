/*
 * Writes a signed release as one text, the manifest line followed by each signature as a PEM CMS
 * block, and reads such a text back. Reading refuses a text with no manifest line, with a PEM
 * block of another kind, or with a block that cannot be read.
 */
#include "signedrelease.h"

#include "manifestssl.h"

#include <openssl/pem.h>

QByteArray SignedRelease::ToText() const {
    BioPtr out(BIO_new(BIO_s_mem()));
    for (const QByteArray& signature : signatures)
        PEM_write_bio(out.get(), PEM_STRING_CMS, "",
                      reinterpret_cast<const unsigned char*>(signature.constData()),
                      long(signature.size()));
    // Canonical bytes escape every control character, so this '\n' is the first one in the text,
    // and FromText splits there.
    return manifest + '\n' + BioBytes(out.get());
}

std::optional<SignedRelease> SignedRelease::FromText(const QByteArray& text, QString* why) {
    const auto refuse = [why](const QString& reason) {
        if (why) *why = reason;
        TakeSslErrors();
        return std::nullopt;
    };
    const qsizetype end = text.indexOf('\n');
    // A result of -1 means there is no newline at all, and 0 means the first line is empty; both
    // leave no manifest.
    if (end <= 0) return refuse(QStringLiteral("it does not begin with a manifest"));
    SignedRelease release;
    release.manifest = text.left(end);
    const QByteArray rest = text.mid(end + 1);
    BioPtr in = MemoryBio(rest);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!PEM_read_bio(in.get(), &name, &header, &data, &length)) break;
        const bool cms = qstrcmp(name, PEM_STRING_CMS) == 0;
        if (cms) release.signatures << QByteArray(reinterpret_cast<const char*>(data), length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!cms) return refuse(QStringLiteral("it holds a PEM block that is not a signature"));
    }
    // PEM_read_bio stops at a block it cannot parse as well as at the end. Counting the
    // "-----BEGIN " markers catches this: two markers with one signature read means the second
    // block was damaged.
    TakeSslErrors(); // the end of the blocks reads as "no start line"
    if (rest.count("-----BEGIN ") != release.signatures.size())
        return refuse(QStringLiteral("a signature in it cannot be read"));
    return release;
}
