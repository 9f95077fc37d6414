#pragma once

#include "manifestssl.h"
#include "signingkey.h"

#include <functional>

struct SigningKey::Private {
    PkeyPtr key;
    X509Ptr certificate;
    // Run after the key is freed: a token's key holds its engine until then.
    std::function<void()> release;

    ~Private() {
        key.reset();
        if (release) release();
    }

    static std::unique_ptr<SigningKey> Make(std::unique_ptr<Private> d) {
        return std::unique_ptr<SigningKey>(new SigningKey(std::move(d)));
    }
};

X509Ptr ReadCertificate(const QString& file, KeyTrouble* trouble);
// The key against its certificate: neither is any use without the other.
bool KeyMatches(const SigningKey::Private& d, KeyTrouble* trouble);
void SetTrouble(KeyTrouble* trouble, KeyTrouble::Kind kind, const QString& text);
