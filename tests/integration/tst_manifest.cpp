// The signed release manifest: its one canonical form, the engineers' keys (a passphrase, a
// SoftHSM token), and a line computer's check of a release against the factory's CA, every
// refusal the issue names as a row of one table, with keys and certificates made by openssl.

#include "manifestcheck.h"
#include "manifestpki.h"
#include "signingkey.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QTest>
#include <QTimeZone>

#include <map>

namespace {

QByteArray MadeUpImage(qsizetype size) {
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        image[i] = char((i * 131 + 7) % 251);
    return image;
}

} // namespace

// These declarations let QTest::addColumn and QFETCH carry the types as data-table columns;
// without them the data-driven tests below do not compile.
Q_DECLARE_METATYPE(ManifestRefusal)
Q_DECLARE_METATYPE(SignedRelease)
Q_DECLARE_METATYPE(LineFacts)
Q_DECLARE_METATYPE(KeyTrouble::Kind)

class TestManifest : public QObject {
    Q_OBJECT

    std::unique_ptr<ManifestPki> m_pki;
    // Caches each unlocked key by label for the whole run. Key() is const and is reached from
    // const helpers, so the map is mutable.
    mutable std::map<QString, std::unique_ptr<SigningKey>> m_keys;
    // Loaded once in initTestCase from the CA and its revocation list; refusals() and accepted()
    // check every release through this one checker.
    std::unique_ptr<ManifestChecker> m_checker;
    // 30412 bytes; the "an image cut short" row expects the refusal to name 30411 bytes, which is
    // one less.
    const QByteArray m_image = MadeUpImage(30412);
    // Every validity window and every LineFacts is built from this one instant, so all rows agree
    // on what "now" is.
    QDateTime m_now; // after the CA's revocation list was made

    ReleaseManifest Manifest(qint64 release = 17) const {
        ReleaseManifest m;
        m.imageName = QStringLiteral("release-2.5.rad");
        m.imageSha256 = QString::fromLatin1(
            QCryptographicHash::hash(m_image, QCryptographicHash::Sha256).toHex());
        m.imageSize = m_image.size();
        m.partId = 327441;
        m.lines = QStringList{QStringLiteral("Line 2, east hall"), QStringLiteral("Line 3")};
        m.note = QStringLiteral("ECO 118: brown-out reset fixed");
        m.releaseNumber = release;
        m.validFrom = m_now.addDays(-1);
        m.validUntil = m_now.addDays(30);
        return m;
    }

    // qFatal ends the whole process, so a key that cannot sign stops the run. Without it only one
    // row would fail, over a fixture that is itself broken.
    QByteArray Sign(const ReleaseManifest& manifest, const QString& who,
                    SignatureMeaning meaning) const {
        KeyTrouble trouble;
        const std::optional<QByteArray> signature = Key(who).Sign(manifest, meaning, &trouble);
        if (!signature) qFatal("%s could not sign: %s", qPrintable(who), qPrintable(trouble.text));
        return *signature;
    }

    // The manifest signed by its author and then by each approver.
    SignedRelease Release(const ReleaseManifest& manifest, const QString& author,
                          const QStringList& approvers) const {
        // The release carries the canonical bytes, not the struct, so rows can swap in other bytes
        // later. The author's signature comes first and the approvals follow in the given order.
        // An empty author adds no Authored signature, which the no-author row and the
        // copied-approval row depend on.
        SignedRelease release{manifest.CanonicalBytes(), {}};
        if (!author.isEmpty())
            release.signatures << Sign(manifest, author, SignatureMeaning::Authored);
        for (const QString& who : approvers)
            release.signatures << Sign(manifest, who, SignatureMeaning::Approved);
        return release;
    }

    // Unlocked when first needed: the token's keys only after wrongPin().
    const SigningKey& Key(const QString& who) const {
        // operator[] inserts an empty pointer on the first lookup. That pointer is filled from the
        // PKI only then, and later calls reuse it.
        std::unique_ptr<SigningKey>& key = m_keys[who];
        KeyTrouble trouble;
        if (!key) key = m_pki->Key(who, &trouble);
        if (!key) qFatal("%s's key: %s", qPrintable(who), qPrintable(trouble.text));
        return *key;
    }

    LineFacts Line(int required = 2, qint64 highest = 0) const {
        return {QStringLiteral("Line 3"), highest, required, m_now};
    }

private slots:
    void initTestCase() {
        // ManifestPki builds the whole key and certificate set. Error() is non-empty when any step
        // of that failed, and then every later test would be meaningless.
        m_pki = std::make_unique<ManifestPki>();
        QVERIFY2(m_pki->Error().isEmpty(), qPrintable(m_pki->Error()));
        // Adding one second puts m_now after the revocation list that the PKI has just produced.
        m_now = QDateTime::currentDateTimeUtc().addSecs(1);
        QString why;
        m_checker = ManifestChecker::Load(m_pki->CaCertificate(), m_pki->RevocationList(), &why);
        QVERIFY2(m_checker, qPrintable(why));
    }

    // First of all, while this process has never logged in to the token: PKCS#11 keeps a
    // process logged in to a token from the first key it unlocks, and asks no PIN after that.
    void wrongPin() {
        // The PIN "0000" and an empty PIN are both reported as a wrong PIN. The third call shows
        // the correct PIN still works after two failures, and it leaves this process logged in for
        // the token keys that Key() unlocks later.
        KeyTrouble trouble;
        QVERIFY(!SigningKey::FromToken(ManifestPki::TokenKey("bob"), m_pki->Certificate("bob"),
                                       "0000", &trouble));
        QCOMPARE(int(trouble.kind), int(KeyTrouble::Kind::WrongPin));
        QVERIFY2(trouble.text.contains(QStringLiteral("PIN")), qPrintable(trouble.text));
        QVERIFY(!SigningKey::FromToken(ManifestPki::TokenKey("bob"), m_pki->Certificate("bob"),
                                       QByteArray(), &trouble));
        QCOMPARE(int(trouble.kind), int(KeyTrouble::Kind::WrongPin));
        QVERIFY(SigningKey::FromToken(ManifestPki::TokenKey("bob"), m_pki->Certificate("bob"),
                                      ManifestPki::Pin(), &trouble));
    }

    // The form that is signed is fixed: a change to it would make every manifest signed so far
    // read as edited on every line computer.
    void canonicalBytes() {
        ReleaseManifest m;
        // The inputs are chosen to exercise escaping: quotes in the name, a tab, a newline, a
        // backslash and a control byte in the note, and a non-ASCII letter in a line name.
        m.imageName = QStringLiteral("release \"2.5\".rad");
        m.imageSha256 = QString(64, QLatin1Char('a'));
        m.imageSize = 30412;
        m.partId = 327441;
        // The lines are given out of order on purpose; the expected form lists them sorted.
        m.lines = QStringList{QStringLiteral("Line 3"), QStringLiteral("Line 2, Zürich")};
        m.note = QStringLiteral("ECO 118:\tfixed\nback\\slash\x01");
        m.releaseNumber = 17;
        // The start time has no seconds, yet the expected text still writes ":00" before the "Z".
        m.validFrom = QDateTime(QDate(2026, 5, 4), QTime(9, 12), QTimeZone::utc());
        m.validUntil = QDateTime(QDate(2026, 6, 3), QTime(9, 12, 30), QTimeZone::utc());
        const QByteArray expected =
            "{\"format\":\"zidari-release-manifest/1\",\"image\":{\"name\":\"release "
            "\\\"2.5\\\".rad\",\"sha256\":\"" +
            QByteArray(64, 'a') +
            "\",\"size\":30412},\"lines\":[\"Line 2, Z\xc3\xbcrich\",\"Line 3\"],"
            "\"note\":\"ECO 118:\\tfixed\\nback\\\\slash\\u0001\",\"part\":327441,"
            "\"release\":17,\"valid\":{\"from\":\"2026-05-04T09:12:00Z\","
            "\"until\":\"2026-06-03T09:12:30Z\"}}";
        QCOMPARE(m.CanonicalBytes(), expected);
        QString why;
        // Reading the canonical form and writing it again must give back the exact bytes, and the
        // escaped note must come back unchanged.
        const std::optional<ReleaseManifest> back = ReleaseManifest::FromCanonical(expected, &why);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(back->CanonicalBytes(), expected);
        QCOMPARE(back->note, m.note);
        // LinesText joins the sorted lines with ", ".
        QCOMPARE(back->LinesText(), QStringLiteral("Line 2, Zürich, Line 3"));

        // An unset lines value means every line. It is written as null, unlike an empty list,
        // which the "no lines" row shows is refused.
        m.lines.reset();
        const std::optional<ReleaseManifest> every =
            ReleaseManifest::FromCanonical(m.CanonicalBytes(), &why);
        QVERIFY2(every, qPrintable(why));
        QVERIFY(m.CanonicalBytes().contains("\"lines\":null"));
        // A line that the manifest never names is still accepted when lines is null.
        QVERIFY(every->ForLine(QStringLiteral("Line 9")));
        QCOMPARE(every->LinesText(), QStringLiteral("every line"));
    }

    // Bytes that would read as the same manifest but are not its one form are no manifest.
    void otherFormsRefused_data() {
        // Each row names a piece of the baseline canonical bytes and what replaces its first
        // occurrence. Every replacement keeps the meaning readable but breaks the single allowed
        // form.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        // The comma before "part" is unique in the baseline, so exactly one space is added.
        QTest::newRow("a space") << QByteArray(",\"part\"") << QByteArray(", \"part\"");
        QTest::newRow("keys out of order") << QByteArray("\"part\":327441,\"release\":17")
                                           << QByteArray("\"release\":17,\"part\":327441");
        QTest::newRow("lines out of order") << QByteArray("[\"Line 2, east hall\",\"Line 3\"]")
                                            << QByteArray("[\"Line 3\",\"Line 2, east hall\"]");
        // A repeated line is refused even though the list stays sorted.
        QTest::newRow("a line twice")
            << QByteArray("\"Line 3\"]") << QByteArray("\"Line 3\",\"Line 3\"]");
        QTest::newRow("no lines") << QByteArray("[\"Line 2, east hall\",\"Line 3\"]")
                                  << QByteArray("[]");
        // 17.0 has the same value as 17, but it is a different spelling of it.
        QTest::newRow("a number as a fraction")
            << QByteArray("\"release\":17") << QByteArray("\"release\":17.0");
        QTest::newRow("a number as text")
            << QByteArray("\"release\":17") << QByteArray("\"release\":\"17\"");
        // Zero is refused although it is an integer in the right place.
        QTest::newRow("release 0") << QByteArray("\"release\":17") << QByteArray("\"release\":0");
        // "+00:00" names the same instant as "Z", but only "Z" is the canonical spelling.
        QTest::newRow("a time in another zone")
            << QByteArray("Z\",\"until\"") << QByteArray("+00:00\",\"until\"");
        QTest::newRow("a field more") << QByteArray("\"part\":") << QByteArray("\"x\":1,\"part\":");
        // Replacing the note and its trailing comma with nothing leaves valid JSON that simply
        // lacks the field.
        QTest::newRow("a field less")
            << QByteArray("\"note\":\"ECO 118: brown-out reset fixed\",") << QByteArray();
        QTest::newRow("another format") << QByteArray("manifest/1") << QByteArray("manifest/2");
        QTest::newRow("an upper-case digest")
            << QByteArray("\"sha256\":\"") << QByteArray("\"sha256\":\"A");
        // The until year drops from "20" to "19", so the window ends before it starts.
        QTest::newRow("ends before it begins")
            << QByteArray("\"until\":\"20") << QByteArray("\"until\":\"19");
        // The canonical bytes end at the closing brace; ToText puts its own newline after them.
        QTest::newRow("a newline at the end") << QByteArray("}}") << QByteArray("}}\n");
    }
    void otherFormsRefused() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QByteArray bytes = Manifest().CanonicalBytes();
        // This guards each row: a "from" that no longer occurs fails here and prints the bytes,
        // instead of indexOf returning -1.
        QVERIFY2(bytes.contains(from), bytes.constData());
        bytes.replace(bytes.indexOf(from), from.size(), to);
        QString why;
        QVERIFY2(!ReleaseManifest::FromCanonical(bytes, &why), bytes.constData());
        // Every refusal must come with a reason.
        QVERIFY(!why.isEmpty());
    }

    // Every way a release can be false, or not for this line now, refused with its reason.
    void refusals_data() {
        QTest::addColumn<SignedRelease>("release");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<LineFacts>("line");
        QTest::addColumn<ManifestRefusal>("refusal");
        // words is a fragment that the verdict text must contain, such as a signer's name, a count
        // or a date.
        QTest::addColumn<QString>("words");

        const ReleaseManifest manifest = Manifest();
        // This release has the author and one approver, so signatures[0] is the authored one and
        // signatures[1] is the approval.
        const SignedRelease good = Release(manifest, "ann", {"bob"});
        QByteArray flipped = m_image;
        // Flipping one bit keeps the size at 30412 but changes the digest.
        flipped[1234] = char(flipped[1234] ^ 0x01);
        QTest::newRow("a flipped image byte")
            << good << flipped << Line() << ManifestRefusal::ImageDiffers << "not the one";
        QTest::newRow("an image cut short") << good << m_image.left(m_image.size() - 1) << Line()
                                            << ManifestRefusal::ImageDiffers << "30411 bytes";

        // Here the manifest bytes change after signing, while the signatures still cover the old
        // bytes.
        ReleaseManifest edited = manifest;
        edited.note += QStringLiteral(" and more");
        SignedRelease editedRelease = good;
        editedRelease.manifest = edited.CanonicalBytes();
        QTest::newRow("an edited manifest")
            << editedRelease << m_image << Line() << ManifestRefusal::SignatureInvalid << "changed";
        // The manifest is made to name the flipped image, and the flipped image is supplied. The
        // digest check passes, so only the signatures can catch it, and the text names the author,
        // whose signature is first.
        ReleaseManifest otherImage = manifest;
        otherImage.imageSha256 = QString::fromLatin1(
            QCryptographicHash::hash(flipped, QCryptographicHash::Sha256).toHex());
        SignedRelease swapped = good;
        swapped.manifest = otherImage.CanonicalBytes();
        QTest::newRow("a manifest edited to name another image")
            << swapped << flipped << Line() << ManifestRefusal::SignatureInvalid << "Ann Smith";
        SignedRelease copied = good;
        // This is a genuine approval by the same approver, but over release 16. With an empty
        // author, signatures[0] of that release is the approval.
        copied.signatures[1] = Release(Manifest(16), "", {"bob"}).signatures[0];
        QTest::newRow("an approval copied from another release")
            << copied << m_image << Line() << ManifestRefusal::SignatureInvalid << "Bob Jones";
        SignedRelease damaged = good;
        // The row expects SignatureInvalid rather than SignatureUnreadable. So XOR 0x40 on the
        // second-to-last byte must leave the DER readable and break only the signature.
        damaged.signatures[1][damaged.signatures[1].size() - 2] ^= 0x40;
        QTest::newRow("a damaged signature")
            << damaged << m_image << Line() << ManifestRefusal::SignatureInvalid << "Bob Jones";
        SignedRelease garbage = good;
        // The bytes are appended as a third signature; the expected text counts signatures from 1.
        garbage.signatures << QByteArray("not a signature");
        QTest::newRow("something that is no signature")
            << garbage << m_image << Line() << ManifestRefusal::SignatureUnreadable
            << "signature 3";
        SignedRelease spaced = good;
        // The same change as the "a space" form row, now inside a signed release. FromText in
        // refusals() must still keep these bytes so the checker can refuse them.
        spaced.manifest.replace(",\"part\"", ", \"part\"");
        QTest::newRow("a manifest not in its canonical form")
            << spaced << m_image << Line() << ManifestRefusal::ManifestUnreadable << "canonical";

        // Line() requires two signers, and this release has only the author.
        QTest::newRow("one signature where two are required")
            << Release(manifest, "ann", {}) << m_image << Line() << ManifestRefusal::TooFewSigners
            << "1 signer";
        // The release is valid under the default of two signers; raising the requirement to three
        // alone turns it into a refusal.
        QTest::newRow("two signatures where three are required")
            << good << m_image << Line(3) << ManifestRefusal::TooFewSigners << "requires 3";
        QTest::newRow("the author approves their own release")
            << Release(manifest, "ann", {"ann"}) << m_image << Line()
            << ManifestRefusal::AuthorsOwnApproval << "own release";
        // A different certificate and key is still refused as the author's own approval, so the
        // check matches the person and not only the certificate.
        QTest::newRow("the author approves with their other certificate")
            << Release(manifest, "ann", {"ann-token"}) << m_image << Line()
            << ManifestRefusal::AuthorsOwnApproval << "Ann Smith";
        // Three signers are required so that the repeat leaves the release short: the tally table
        // counts this case as 2 of 3.
        QTest::newRow("the same approver twice")
            << Release(manifest, "ann", {"bob", "bob"}) << m_image << Line(3)
            << ManifestRefusal::SameSignerTwice << "second signature";
        QTest::newRow("approvals and no author")
            << Release(manifest, "", {"bob", "carl"}) << m_image << Line()
            << ManifestRefusal::NoAuthor << "no author";
        SignedRelease twoAuthors = Release(manifest, "ann", {"carl"});
        // The second Authored signature comes after the approval, so the order is author,
        // approver, author.
        twoAuthors.signatures << Sign(manifest, "bob", SignatureMeaning::Authored);
        QTest::newRow("two authors")
            << twoAuthors << m_image << Line() << ManifestRefusal::SeveralAuthors << "Bob Jones";

        QTest::newRow("a revoked certificate")
            << Release(manifest, "ann", {"dave"}) << m_image << Line()
            << ManifestRefusal::CertificateRevoked << "Dave Brown";
        QTest::newRow("an expired certificate")
            << Release(manifest, "ann", {"erin"}) << m_image << Line()
            << ManifestRefusal::CertificateExpired << "2021-01-01";
        // The issuer name matches the factory CA, but the certificate chains to a different CA
        // key.
        QTest::newRow("a certificate of another CA of the same name")
            << Release(manifest, "ann", {"mallory"}) << m_image << Line()
            << ManifestRefusal::UnknownCa << "Mallory Grey";
        // This certificate comes from the same CA but is not one for signing.
        QTest::newRow("a line computer's certificate")
            << Release(manifest, "ann", {"line7"}) << m_image << Line()
            << ManifestRefusal::NotASigningCertificate << "line7";
        LineFacts later = Line();
        // Two days later the same good release is refused only because of the revocation list's
        // age; the manifest itself is valid for 30 days.
        later.now = m_now.addDays(2);
        QTest::newRow("the CA's revocation list out of date")
            << good << m_image << later << ManifestRefusal::RevocationListStale << "renewed";

        ReleaseManifest expired = manifest;
        expired.validFrom = m_now.addDays(-40);
        // The window closed 60 seconds before m_now.
        expired.validUntil = m_now.addSecs(-60);
        QTest::newRow("an expired manifest") << Release(expired, "ann", {"bob"}) << m_image
                                             << Line() << ManifestRefusal::Expired << "expired";
        ReleaseManifest early = manifest;
        // The window opens an hour after m_now, while its end stays 30 days out.
        early.validFrom = m_now.addSecs(3600);
        QTest::newRow("a manifest not valid yet")
            << Release(early, "ann", {"bob"}) << m_image << Line() << ManifestRefusal::NotYetValid
            << "not valid before";
        // The line has had release 18 and this is release 17. The accepted table shows that an
        // equal number, 17, passes.
        QTest::newRow("a release older than this line has had")
            << good << m_image << Line(2, 18) << ManifestRefusal::ReleaseRolledBack << "release 18";
        LineFacts otherLine = Line();
        otherLine.line = QStringLiteral("Line 9");
        QTest::newRow("a release for other lines")
            << good << m_image << otherLine << ManifestRefusal::NotForThisLine << "Line 9";
    }
    void refusals() {
        QFETCH(SignedRelease, release);
        QFETCH(QByteArray, image);
        QFETCH(LineFacts, line);
        QFETCH(ManifestRefusal, refusal);
        QFETCH(QString, words);
        // Through the file a line computer keeps, as it would read it.
        QString why;
        // The release goes through ToText and FromText first, so the checker sees exactly what a
        // stored file would give it.
        const std::optional<SignedRelease> kept = SignedRelease::FromText(release.ToText(), &why);
        QVERIFY2(kept, qPrintable(why));
        const ManifestVerdict verdict = m_checker->Check(*kept, image, line);
        QVERIFY2(!verdict.Accepted(), qPrintable(verdict.text));
        // Both sides are turned into codes before comparison.
        QCOMPARE(RefusalCode(verdict.refusal), RefusalCode(refusal));
        QVERIFY2(verdict.text.contains(words), qPrintable(verdict.text));
        // A refused release must report no signers, so nothing of it can be shown as signed.
        QVERIFY(verdict.signers.isEmpty());
    }

    void accepted_data() {
        QTest::addColumn<SignedRelease>("release");
        QTest::addColumn<LineFacts>("line");
        // The expected names follow signature order, author first.
        QTest::addColumn<QStringList>("signers");

        const ReleaseManifest manifest = Manifest();
        QTest::newRow("a passphrase and a token")
            << Release(manifest, "ann", {"bob"}) << Line() << QStringList{"Ann Smith", "Bob Jones"};
        // The token-backed certificate now approves while the passphrase key authors, so each kind
        // of key works in each role.
        QTest::newRow("the token's signer as the author")
            << Release(manifest, "bob", {"ann-token"}) << Line()
            << QStringList{"Bob Jones", "Ann Smith"};
        QTest::newRow("three people where three are required")
            << Release(manifest, "ann", {"bob", "carl"}) << Line(3)
            << QStringList{"Ann Smith", "Bob Jones", "Carl Weber"};
        // With two required, the author plus one other approver is enough. The author's own
        // approval is not refused, but it is left out of the signer list.
        QTest::newRow("the author's approval beside enough others")
            << Release(manifest, "ann", {"ann", "bob"}) << Line()
            << QStringList{"Ann Smith", "Bob Jones"};
        // The highest release this line has had equals 17, which passes; only a lower release
        // number is refused.
        QTest::newRow("the release this line has had")
            << Release(manifest, "ann", {"bob"}) << Line(2, 17)
            << QStringList{"Ann Smith", "Bob Jones"};
        ReleaseManifest everyLine = manifest;
        everyLine.lines.reset();
        LineFacts line9 = Line();
        line9.line = QStringLiteral("Line 9");
        QTest::newRow("a release for every line") << Release(everyLine, "carl", {"ann"}) << line9
                                                  << QStringList{"Carl Weber", "Ann Smith"};
    }
    void accepted() {
        QFETCH(SignedRelease, release);
        QFETCH(LineFacts, line);
        QFETCH(QStringList, signers);
        QString why;
        const std::optional<SignedRelease> kept = SignedRelease::FromText(release.ToText(), &why);
        QVERIFY2(kept, qPrintable(why));
        const ManifestVerdict verdict = m_checker->Check(*kept, m_image, line);
        QVERIFY2(verdict.Accepted(), qPrintable(verdict.text));
        QStringList names;
        for (const SignatureFacts& s : verdict.signers)
            names << s.signerName;
        QCOMPARE(names, signers);
        // Only the first signer is Authored; every later one must be Approved.
        QCOMPARE(verdict.signers.first().meaning, SignatureMeaning::Authored);
        for (qsizetype i = 1; i < verdict.signers.size(); ++i)
            QCOMPARE(verdict.signers[i].meaning, SignatureMeaning::Approved);
        QVERIFY(verdict.manifest);
        // The parsed manifest must write back to exactly the signed bytes.
        QCOMPARE(verdict.manifest->CanonicalBytes(), release.manifest);
        QVERIFY2(verdict.text.contains(signers.last()), qPrintable(verdict.text));
    }

    // What zidari-release --list can say of a release still waiting: who counts, and how many
    // more approvals it needs.
    void signerTally_data() {
        // counted is how many signatures count toward the requirement, and missing is how many
        // more are needed. refusal names why the release is short, or None once enough have
        // signed.
        QTest::addColumn<QString>("author");
        QTest::addColumn<QStringList>("approvers");
        QTest::addColumn<int>("required");
        QTest::addColumn<int>("counted");
        QTest::addColumn<int>("missing");
        QTest::addColumn<ManifestRefusal>("refusal");
        // With two required and only the author signed, counted is 1 and missing is 1.
        QTest::newRow("the author alone")
            << "ann" << QStringList{} << 2 << 1 << 1 << ManifestRefusal::TooFewSigners;
        // The author's approval from their second certificate does not count, so counted stays at
        // 1.
        QTest::newRow("the author's own approval") << "ann" << QStringList{"ann-token"} << 2 << 1
                                                   << 1 << ManifestRefusal::AuthorsOwnApproval;
        QTest::newRow("one approver twice of three") << "ann" << QStringList{"bob", "bob"} << 3 << 2
                                                     << 1 << ManifestRefusal::SameSignerTwice;
        QTest::newRow("enough") << "ann" << QStringList{"bob"} << 2 << 2 << 0
                                << ManifestRefusal::None;
        // counted can exceed required; missing does not go below 0.
        QTest::newRow("more than enough")
            << "ann" << QStringList{"bob", "carl"} << 2 << 3 << 0 << ManifestRefusal::None;
        // With no signatures at all, counted is 0 and missing is the full 2.
        QTest::newRow("nobody yet")
            << "" << QStringList{} << 2 << 0 << 2 << ManifestRefusal::NoAuthor;
    }
    void signerTally() {
        QFETCH(QString, author);
        QFETCH(QStringList, approvers);
        QFETCH(int, required);
        QFETCH(int, counted);
        QFETCH(int, missing);
        QFETCH(ManifestRefusal, refusal);
        QList<SignatureFacts> read;
        // Each signature is read on its own, with no CA or revocation list, just as a listing
        // would read a release that is still waiting.
        for (const QByteArray& der : Release(Manifest(), author, approvers).signatures) {
            QString why;
            const std::optional<SignatureFacts> facts = SignatureFacts::Read(der, &why);
            QVERIFY2(facts, qPrintable(why));
            read << *facts;
        }
        const SignerTally tally = SignerTally::Of(read, required, QStringLiteral("release 17"));
        QCOMPARE(tally.missing, missing);
        QCOMPARE(RefusalCode(tally.refusal), RefusalCode(refusal));
        QCOMPARE(tally.counted.size(), qsizetype(counted));
    }

    // What --list shows of a signature: who, what it means, when; and the certificate's
    // serial, by which the CA would revoke it.
    void signatureFacts() {
        // before and after bracket the signing. The comparison below widens the start by one more
        // second.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const QByteArray signature = Sign(Manifest(), "bob", SignatureMeaning::Approved);
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        QString why;
        const std::optional<SignatureFacts> facts = SignatureFacts::Read(signature, &why);
        QVERIFY2(facts, qPrintable(why));
        QCOMPARE(facts->signerName, QStringLiteral("Bob Jones"));
        QVERIFY2(facts->subject.contains(QStringLiteral("O = ZIDARI Factory")),
                 qPrintable(facts->subject));
        QVERIFY2(facts->issuer.contains(QStringLiteral("ZIDARI Factory CA")),
                 qPrintable(facts->issuer));
        QCOMPARE(facts->meaning, SignatureMeaning::Approved);
        // The read time must fall inside the bracket.
        QVERIFY(facts->signedAt >= before.addSecs(-1) && facts->signedAt <= after);
        QVERIFY(!facts->serial.isEmpty());
        QVERIFY(facts->Text().startsWith(QStringLiteral("Bob Jones (approved ")));
        // Half of a DER signature must not read as a signature.
        QVERIFY(!SignatureFacts::Read(signature.left(signature.size() / 2), &why));
    }

    // An engineer's key is any use only with the second thing they hold.
    void keyTroubles_data() {
        QTest::addColumn<QString>("who");
        // secret is the passphrase for a file key and the PIN for a token key.
        QTest::addColumn<int>("how"); // 0: a file, 1: the token
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<KeyTrouble::Kind>("trouble");
        QTest::newRow("a wrong passphrase")
            << "ann" << 0 << m_pki->KeyFile("ann") << m_pki->Certificate("ann")
            << QByteArray("guess") << KeyTrouble::Kind::WrongPassphrase;
        QTest::newRow("an empty passphrase")
            << "ann" << 0 << m_pki->KeyFile("ann") << m_pki->Certificate("ann") << QByteArray()
            << KeyTrouble::Kind::WrongPassphrase;
        QTest::newRow("another's certificate")
            << "ann" << 0 << m_pki->KeyFile("ann") << m_pki->Certificate("carl")
            << ManifestPki::Passphrase("ann") << KeyTrouble::Kind::KeyDoesNotMatchCertificate;
        // A key-file path stands in as the certificate, so the certificate cannot be read.
        QTest::newRow("no certificate")
            << "ann" << 0 << m_pki->KeyFile("ann") << m_pki->KeyFile("nobody")
            << ManifestPki::Passphrase("ann") << KeyTrouble::Kind::CertificateUnreadable;
        // The PIN is correct here, so the failure can only come from the missing key.
        QTest::newRow("a key not on the token")
            << "carl" << 1 << QString() << m_pki->Certificate("carl") << ManifestPki::Pin()
            << KeyTrouble::Kind::KeyNotOnToken;
        // The key on the token is matched against a certificate that is not its own.
        QTest::newRow("the token's key with another's certificate")
            << "bob" << 1 << QString() << m_pki->Certificate("carl") << ManifestPki::Pin()
            << KeyTrouble::Kind::KeyDoesNotMatchCertificate;
    }
    void keyTroubles() {
        QFETCH(QString, who);
        QFETCH(int, how);
        QFETCH(QString, keyFile);
        QFETCH(QString, certificate);
        QFETCH(QByteArray, secret);
        QFETCH(KeyTrouble::Kind, trouble);
        KeyTrouble got;
        // The same check runs through whichever of the two loaders the row selects.
        const std::unique_ptr<SigningKey> key =
            how == 0 ? SigningKey::FromFile(keyFile, certificate, secret, &got)
                     : SigningKey::FromToken(ManifestPki::TokenKey(who), certificate, secret, &got);
        QVERIFY(!key);
        QCOMPARE(int(got.kind), int(trouble));
        // Every trouble must carry readable text as well as its kind.
        QVERIFY(!got.text.isEmpty());
    }

    // A key file that opens without a passphrase is one factor, not two.
    void unprotectedKeyRefused() {
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("ann.key"));
        QProcess openssl;
        // openssl pkey with no cipher option writes the key decrypted, as a plain PEM file.
        openssl.start(QStringLiteral("openssl"),
                      {"pkey", "-in", m_pki->KeyFile("ann"), "-passin",
                       "pass:" + ManifestPki::Passphrase("ann"), "-out", plain});
        // The wait is up to 60000 ms, and a non-zero exit also fails the test.
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        KeyTrouble trouble;
        // The plain key is refused whether no passphrase or any passphrase is given.
        QVERIFY(!SigningKey::FromFile(plain, m_pki->Certificate("ann"), QByteArray(), &trouble));
        QCOMPARE(int(trouble.kind), int(KeyTrouble::Kind::KeyNotProtected));
        QVERIFY(!SigningKey::FromFile(plain, m_pki->Certificate("ann"), "anything", &trouble));
        QCOMPARE(int(trouble.kind), int(KeyTrouble::Kind::KeyNotProtected));
    }

    void invalidManifestNotSigned() {
        ReleaseManifest manifest = Manifest();
        // With validUntil equal to validFrom the window is empty, so the key refuses to sign
        // instead of producing a signature over it.
        manifest.validUntil = manifest.validFrom;
        KeyTrouble trouble;
        QVERIFY(!Key("ann").Sign(manifest, SignatureMeaning::Authored, &trouble));
        QCOMPARE(int(trouble.kind), int(KeyTrouble::Kind::ManifestInvalid));
    }

    // The file a line computer keeps: read back as written; a damaged signature in it is not
    // silently left out.
    void keptFile() {
        const SignedRelease release = Release(Manifest(), "ann", {"bob", "carl"});
        const QByteArray text = release.ToText();
        // The stored form starts with the canonical manifest bytes and a newline, followed by one
        // CMS block per signature.
        QVERIFY(text.startsWith(release.manifest + "\n-----BEGIN CMS-----\n"));
        QString why;
        const std::optional<SignedRelease> back = SignedRelease::FromText(text, &why);
        QVERIFY2(back, qPrintable(why));
        QCOMPARE(back->manifest, release.manifest);
        // Signatures must survive the round trip byte for byte and in order.
        QCOMPARE(back->signatures, release.signatures);

        QByteArray damaged = text;
        // This finds the second BEGIN marker by searching after the first END. The marker is 19
        // bytes, plus 1 for the newline, so an offset of 30 lands 10 bytes into the base64 body.
        const qsizetype second =
            damaged.indexOf("-----BEGIN CMS-----", damaged.indexOf("-----END"));
        // "!!!!" is not base64, so the whole file must be refused rather than read with that
        // signature dropped.
        damaged.replace(second + 30, 4, "!!!!");
        QVERIFY(!SignedRelease::FromText(damaged, &why));
        // Empty input is no release.
        QVERIFY(!SignedRelease::FromText(QByteArray(), &why));
    }

    // The CA a line computer pins, and the revocation list it is given, must belong together.
    void checkerRefusesAWrongTrust_data() {
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("crl");
        QTest::addColumn<QString>("words");
        // The revocation list must be signed by the pinned CA.
        QTest::newRow("another CA's revocation list")
            << m_pki->CaCertificate() << m_pki->OtherRevocationList() << "not signed by the CA";
        QTest::newRow("an engineer's certificate as the CA")
            << m_pki->Certificate("ann") << m_pki->RevocationList() << "not a CA";
        // A key-file path stands in for the CA, so no certificate can be read from it.
        QTest::newRow("no CA file")
            << m_pki->KeyFile("nobody") << m_pki->RevocationList() << "cannot read";
        // A certificate offered where the revocation list belongs is refused.
        QTest::newRow("a certificate as the revocation list")
            << m_pki->CaCertificate() << m_pki->CaCertificate() << "no revocation list";
    }
    void checkerRefusesAWrongTrust() {
        QFETCH(QString, ca);
        QFETCH(QString, crl);
        QFETCH(QString, words);
        QString why;
        // On failure Load gives no checker, and why holds the reason.
        QVERIFY(!ManifestChecker::Load(ca, crl, &why));
        QVERIFY2(why.contains(words), qPrintable(why));
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestManifest)
#include "tst_manifest.moc"
