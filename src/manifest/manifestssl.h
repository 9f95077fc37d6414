#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

// OpenSSL's objects owned the C++ way, so that no early return of the manifest's code leaks one.
// Private to the library: its callers see Qt types only.
template <auto Free> struct SslFree {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, SslFree<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, SslFree<CMS_ContentInfo_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, SslFree<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, SslFree<X509_CRL_free>>;
using StorePtr = std::unique_ptr<X509_STORE, SslFree<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, SslFree<X509_STORE_CTX_free>>;
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// A read-only memory BIO over bytes that outlive it.
BioPtr MemoryBio(const QByteArray& bytes);
BioPtr MemoryBio(QByteArray&&) = delete; // it would read freed bytes
// The bytes a memory BIO holds.
QByteArray BioBytes(BIO* bio);
// OpenSSL's error queue in words, emptied; empty when it held nothing.
QString TakeSslErrors();
// A certificate's subject as one line ("CN=Ann Smith, O=Factory").
QString SubjectText(const X509* cert);
// The subject's common name, or the whole subject when it has none.
QString CommonName(const X509* cert);
// SHA-256 of bytes through OpenSSL's EVP, as lower-case hex.
QString Sha256Hex(const QByteArray& bytes);
