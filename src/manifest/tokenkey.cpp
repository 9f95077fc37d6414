// Debian 12 reaches PKCS#11 tokens from OpenSSL 3 through libp11's engine
// (libengine-pkcs11-openssl); its provider (pkcs11-provider) comes only with Debian 13. The
// engine interface is deprecated in OpenSSL 3, and this file is the one place that uses it:
// with the provider, it becomes an OSSL_STORE_open() of the same URI.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "signingkey_p.h"

#include <QFileInfo>

#include <openssl/engine.h>
#include <openssl/ui.h>

namespace {

struct EngineFree {
    void operator()(ENGINE* e) const { ENGINE_free(e); }
};
using EnginePtr = std::unique_ptr<ENGINE, EngineFree>;

} // namespace

std::unique_ptr<SigningKey> SigningKey::FromToken(const TokenKeyName& name,
                                                  const QString& certificateFile,
                                                  const QByteArray& pin, KeyTrouble* trouble) {
    auto d = std::make_unique<Private>();
    d->certificate = ReadCertificate(certificateFile, trouble);
    if (!d->certificate) return nullptr;
    if (!QFileInfo(name.module).isFile()) {
        SetTrouble(trouble, KeyTrouble::Kind::TokenUnavailable,
                   QStringLiteral("the PKCS#11 module %1 is not there").arg(name.module));
        return nullptr;
    }
    EnginePtr engine(ENGINE_by_id("pkcs11"));
    if (!engine) {
        SetTrouble(trouble, KeyTrouble::Kind::TokenUnavailable,
                   QStringLiteral("OpenSSL's PKCS#11 engine is not installed "
                                  "(libengine-pkcs11-openssl)"));
        return nullptr;
    }
    // Quiet: what went wrong is said by the error queue, not printed on a terminal.
    ENGINE_ctrl_cmd_string(engine.get(), "QUIET", nullptr, 1);
    if (!ENGINE_ctrl_cmd_string(engine.get(), "MODULE_PATH", name.module.toUtf8().constData(), 0) ||
        !ENGINE_init(engine.get())) {
        SetTrouble(trouble, KeyTrouble::Kind::TokenUnavailable,
                   QStringLiteral("the PKCS#11 module %1 could not be started: %2")
                       .arg(name.module, TakeSslErrors()));
        return nullptr;
    }
    ENGINE* functional = engine.get();
    const auto finish = [functional] { ENGINE_finish(functional); };
    // Forced: a token this process logged in to before would otherwise take any PIN at all.
    if (!ENGINE_ctrl_cmd_string(engine.get(), "FORCE_LOGIN", nullptr, 0) ||
        !ENGINE_ctrl_cmd_string(engine.get(), "PIN", pin.constData(), 0)) {
        finish();
        SetTrouble(trouble, KeyTrouble::Kind::TokenUnavailable, TakeSslErrors());
        return nullptr;
    }
    // UI_null: a wrong PIN is an answer, never a prompt on a terminal nobody watches.
    d->key.reset(ENGINE_load_private_key(engine.get(), name.uri.toUtf8().constData(),
                                         const_cast<UI_METHOD*>(UI_null()), nullptr));
    if (!d->key) {
        const QString errors = TakeSslErrors();
        finish();
        const bool pinRefused = errors.contains(QStringLiteral("PIN"), Qt::CaseInsensitive) ||
                                errors.contains(QStringLiteral("login"), Qt::CaseInsensitive);
        SetTrouble(
            trouble, pinRefused ? KeyTrouble::Kind::WrongPin : KeyTrouble::Kind::KeyNotOnToken,
            pinRefused ? QStringLiteral("the token refuses the PIN for %1").arg(name.uri)
                       : QStringLiteral("no key %1 on the token (%2)").arg(name.uri, errors));
        return nullptr;
    }
    d->release = [engine = engine.release()] {
        ENGINE_finish(engine);
        ENGINE_free(engine);
    };
    if (!KeyMatches(*d, trouble)) return nullptr;
    return Private::Make(std::move(d));
}
