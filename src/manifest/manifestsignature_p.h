#pragma once

#include "manifestsignature.h"
#include "manifestssl.h"

// A signature opened for checking: its CMS, its one signer and that signer's certificate.
struct OpenedSignature {
    CmsPtr cms;
    CertStackPtr certificates; // every certificate it carries
    CMS_SignerInfo* signer = nullptr;
    X509* signerCertificate = nullptr; // one of certificates
    SignatureFacts facts;
};
std::optional<OpenedSignature> OpenSignature(const QByteArray& der, QString* why);

// The signed attribute that carries the meaning, for the signing side.
bool AddMeaning(CMS_SignerInfo* signer, SignatureMeaning meaning);
