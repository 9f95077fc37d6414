/*
 * Builds two certificate authorities and a set of signing identities in a temporary folder by
 * running the openssl and softhsm2-util tools. The constructor works in a fixed order: it writes a
 * SoftHSM configuration and points the process at it, makes both CAs and an empty token, issues
 * every certificate through Issue, then revokes one and regenerates the factory CA's revocation
 * list. Run carries out each external step and records a failure in m_error. Because the steps
 * short-circuit, a failure leaves later files unmade. Key later opens a key from the token or from
 * an encrypted file, depending on which identities Issue imported.
 */
#include "manifestpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// MakeCa fills %1 with the CA's folder through QString::arg, and openssl expands $dir from it. The
// policy requires organizationName and commonName but accepts any value. The caller picks one
// extension section per certificate with -extensions: authority for the self-signed root, engineer
// for code-signing certificates, line_computer for client-authentication certificates.
constexpr auto kCaConfig = R"(
[ca]
default_ca = factory

[factory]
dir = %1
database = $dir/index.txt
serial = $dir/serial
crlnumber = $dir/crlnumber
new_certs_dir = $dir/issued
certificate = $dir/ca.crt
private_key = $dir/ca.key
default_md = sha256
default_days = 365
default_crl_days = 1
policy = anything
# An engineer keeps their subject across certificates (a key file and a token, a renewal).
unique_subject = no
copy_extensions = none

[anything]
organizationName = supplied
commonName = supplied

[req]
distinguished_name = subject
prompt = no

[subject]

[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[engineer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid

[line_computer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)";

} // namespace

ManifestPki::ManifestPki() {
    // The tokens folder must exist before softhsm2-util --init-token stores the token there.
    QDir(m_dir.path()).mkpath(QStringLiteral("tokens"));
    QFile conf(m_dir.filePath(QStringLiteral("softhsm2.conf")));
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("directories.tokendir = %1\nobjectstore.backend = file\n"
                              "log.level = ERROR\n")
                   .arg(m_dir.filePath(QStringLiteral("tokens")))
                   .toUtf8());
    conf.close();
    // For this process's PKCS#11 module as much as for softhsm2-util.
    qputenv("SOFTHSM2_CONF", conf.fileName().toLocal8Bit());

    // Both CAs get the same subject, so certificates from the second CA name an issuer identical
    // to the factory CA's; only the keys and signatures differ.
    const QString name = QStringLiteral("/O=ZIDARI Factory/CN=ZIDARI Factory CA");
    // Both CAs come first, and the token is initialized before any Issue call imports keys into
    // it. --free takes the first free slot.
    if (!MakeCa(QStringLiteral("ca"), name) || !MakeCa(QStringLiteral("other"), name) ||
        !Run(QStringLiteral("softhsm2-util"),
             {"--init-token", "--free", "--label", "zidari", "--pin", Pin(), "--so-pin", "271828"}))
        return;
    // Engineer subjects share the organization and differ only in CN.
    const auto engineer = [](const char* cn) {
        return QStringLiteral("/O=ZIDARI Factory/CN=%1").arg(QLatin1StringView(cn));
    };
    // The two token identities get the ids 01 and 02 in this order, from m_onToken's size at
    // import. The certificate with -startdate/-enddate passed through extra has a validity window
    // that is already over, and the last one is signed by the second CA.
    if (!Issue("ca", "ann", engineer("Ann Smith"), "engineer") ||
        !Issue("ca", "ann-token", engineer("Ann Smith"), "engineer") ||
        !Issue("ca", "bob", engineer("Bob Jones"), "engineer") ||
        !Issue("ca", "carl", engineer("Carl Weber"), "engineer") ||
        !Issue("ca", "dave", engineer("Dave Brown"), "engineer") ||
        !Issue("ca", "erin", engineer("Erin Lee"), "engineer",
               {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"}) ||
        !Issue("ca", "line7", "/O=ZIDARI Factory/CN=line7", "line_computer") ||
        !Issue("other", "mallory", engineer("Mallory Grey"), "engineer"))
        return;
    // The revocation is written into the factory CA's index.txt first, then the CRL is regenerated
    // so that it lists the revoked serial. The CRL MakeCa wrote lists none.
    const QString config = m_dir.filePath(QStringLiteral("ca/ca.cnf"));
    if (!Run("openssl", {"ca", "-batch", "-config", config, "-revoke", Certificate("dave")}) ||
        !Run("openssl", {"ca", "-batch", "-config", config, "-gencrl", "-out", RevocationList()}))
        return;
}

// Merging stdout into stderr puts whatever the tool printed into m_error. A timeout after 60 s, a
// crash and a nonzero exit all count as failure.
bool ManifestPki::Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        m_error = QStringLiteral("%1 %2 failed: %3 %4")
                      .arg(program, arguments.join(' '), process.errorString(),
                           QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// Makes folder/issued for new_certs_dir, the config, an empty index.txt and hex counters, then a
// self-signed P-256 root valid 3650 days with an unencrypted key (-noenc), and an initial empty
// CRL.
bool ManifestPki::MakeCa(const QString& folder, const QString& name) {
    QDir root(m_dir.path());
    root.mkpath(folder + QStringLiteral("/issued"));
    const QString dir = root.filePath(folder);
    QFile config(dir + QStringLiteral("/ca.cnf"));
    config.open(QIODevice::WriteOnly);
    config.write(QString::fromLatin1(kCaConfig).arg(dir).toUtf8());
    config.close();
    // openssl ca needs its database to exist, even when it is empty.
    QFile(dir + QStringLiteral("/index.txt")).open(QIODevice::WriteOnly);
    // openssl reads both counters as hex, so the first certificate gets serial 0x1000.
    for (const char* file : {"/serial", "/crlnumber"}) {
        QFile counter(dir + QLatin1StringView(file));
        counter.open(QIODevice::WriteOnly);
        counter.write("1000\n");
    }
    return Run("openssl",
               {"req", "-x509", "-config", config.fileName(), "-extensions", "authority", "-newkey",
                "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc", "-keyout", dir + "/ca.key",
                "-subj", name, "-days", "3650", "-out", dir + "/ca.crt"}) &&
           Run("openssl",
               {"ca", "-batch", "-config", config.fileName(), "-gencrl", "-out", dir + "/ca.crl"});
}

// Generates a plain P-256 key and a request for `subject`, and has the CA in folder `ca` sign it
// under the `extensions` section with `extra` appended. It then stores the key on the token or as
// an AES-256-encrypted file, and deletes the plain key.
bool ManifestPki::Issue(const QString& ca, const QString& who, const QString& subject,
                        const QString& extensions, const QStringList& extra) {
    const QString plainKey = m_dir.filePath(who + QStringLiteral(".plain.key"));
    const QString request = m_dir.filePath(who + QStringLiteral(".csr"));
    if (!Run("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-out", plainKey}) ||
        !Run("openssl", {"req", "-new", "-key", plainKey, "-subj", subject, "-out", request}) ||
        !Run("openssl",
             QStringList{"ca", "-batch", "-notext", "-config", m_dir.filePath(ca + "/ca.cnf"),
                         "-extensions", extensions, "-in", request, "-out", Certificate(who)} +
                 extra))
        return false;
    // ann-token and bob keep their keys on the token alone; the others in a file that needs
    // its passphrase.
    const bool token = who == QStringLiteral("bob") || who == QStringLiteral("ann-token");
    if (token) {
        // The id is the hex of the import count plus one, padded to two digits: 01, then 02. The
        // label `who` is the object name that TokenKey's URI selects.
        if (!Run("softhsm2-util",
                 {"--import", plainKey, "--token", "zidari", "--label", who, "--id",
                  QString::number(m_onToken.size() + 1, 16).rightJustified(2, '0'), "--pin",
                  Pin()}))
            return false;
        m_onToken << who;
    } else if (!Run("openssl", {"pkey", "-in", plainKey, "-aes256", "-passout",
                                "pass:" + Passphrase(who), "-out", KeyFile(who)})) {
        return false;
    }
    // Returns false when the plain key cannot be removed, so no unprotected key is left behind
    // silently.
    return QFile::remove(plainKey);
}

QString ManifestPki::Certificate(const QString& who) const {
    return m_dir.filePath(who + QStringLiteral(".crt"));
}

QString ManifestPki::KeyFile(const QString& who) const {
    return m_dir.filePath(who + QStringLiteral(".key"));
}

// Pairs the module path from the build-time macro with a PKCS#11 URI that selects the private key
// labelled `who` on the token made in the constructor.
TokenKeyName ManifestPki::TokenKey(const QString& who) {
    return {QStringLiteral(ZIDARI_SOFTHSM_MODULE),
            QStringLiteral("pkcs11:token=zidari;object=%1;type=private").arg(who)};
}

// Any name that Issue did not import to the token takes the file route, with its passphrase.
std::unique_ptr<SigningKey> ManifestPki::Key(const QString& who, KeyTrouble* trouble) const {
    if (OnToken(who)) return SigningKey::FromToken(TokenKey(who), Certificate(who), Pin(), trouble);
    return SigningKey::FromFile(KeyFile(who), Certificate(who), Passphrase(who), trouble);
}
