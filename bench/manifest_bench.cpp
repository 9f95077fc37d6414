// The check a line computer makes of a signed release before it sends anything to a unit: the
// release's file read, its manifest and both signatures checked against the factory's CA and
// its revocation list, and the 32 KiB image against the manifest. Cold (the CA and the list
// read from their files as well, as at start-up or when the release changes) and warm (the CA
// loaded once). Keys and certificates are made by openssl and SoftHSM as in tst_manifest.
// Prints the figures as Markdown; the exit status says whether the slowest cold check took
// under 50 ms.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "manifestcheck.h"
#include "manifestpki.h"

#include <openssl/opensslv.h>

namespace {

constexpr int Rounds = 200;
// Only the cold check's worst time is held to this limit.
constexpr double AllowedMs = 50.0;

struct Figures {
    double median = 0, worst = 0;
};

// The first call that returns false ends the loop with -1 figures, which main reads as the release
// being judged wrongly. After sorting, the median is element 100 of 200 (the upper of the two
// middle times) and the worst is the largest.
template <typename Work> Figures Measure(Work work) {
    QList<double> times;
    for (int i = 0; i < Rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!work()) return {-1, -1};
        times << timer.nsecsElapsed() / 1e6;
    }
    std::sort(times.begin(), times.end());
    return {times[Rounds / 2], times.last()};
}

QString Text(const Figures& f) {
    return QStringLiteral("median %1 ms, worst %2 ms of %3")
        .arg(f.median, 0, 'f', 2)
        .arg(f.worst, 0, 'f', 2)
        .arg(Rounds);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    ManifestPki pki;
    if (!pki.Error().isEmpty()) {
        std::printf("The keys could not be made: %s\n", qPrintable(pki.Error()));
        return 1;
    }
    // A fixed byte pattern, so the image and its SHA-256 are the same on every run.
    QByteArray image(32768, '\0');
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) % 251);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    ReleaseManifest manifest;
    manifest.imageName = QStringLiteral("release-2.5.rad");
    manifest.imageSha256 =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    manifest.imageSize = image.size();
    manifest.partId = 327441;
    manifest.lines = QStringList{QStringLiteral("Line 2"), QStringLiteral("Line 3")};
    manifest.note = QStringLiteral("ECO 118: brown-out reset fixed");
    manifest.releaseNumber = 17;
    // The window runs from a day before now to 30 days after, so it covers the moment the checks
    // run.
    manifest.validFrom = now.addDays(-1);
    manifest.validUntil = now.addDays(30);

    // Starts from the canonical bytes with no signatures; the loop then appends the authored
    // signature, then the approved one.
    SignedRelease release{manifest.CanonicalBytes(), {}};
    QElapsedTimer signing;
    Figures signFile, signToken;
    // Each signer is timed once, covering both opening the key and signing, so its median and
    // worst are the same single time.
    for (const auto& [who, meaning, figures] :
         {std::tuple{"ann", SignatureMeaning::Authored, &signFile},
          std::tuple{"bob", SignatureMeaning::Approved, &signToken}}) {
        KeyTrouble trouble;
        signing.start();
        // If no key comes back, Sign is not called and trouble holds the reason that is printed.
        const std::unique_ptr<SigningKey> key = pki.Key(who, &trouble);
        const std::optional<QByteArray> signature =
            key ? key->Sign(manifest, meaning, &trouble) : std::nullopt;
        if (!signature) {
            std::printf("%s could not sign: %s\n", who, qPrintable(trouble.text));
            return 1;
        }
        figures->median = figures->worst = signing.nsecsElapsed() / 1e6;
        release.signatures << *signature;
    }
    // Written beside the executable so that the cold rounds read it back from disk.
    const QString releaseFile = QCoreApplication::applicationDirPath() + "/release.zidari";
    {
        QFile out(releaseFile);
        if (!out.open(QIODevice::WriteOnly) || out.write(release.ToText()) < 0) {
            std::printf("Cannot write %s\n", qPrintable(releaseFile));
            return 1;
        }
    }
    const LineFacts line{QStringLiteral("Line 3"), 16, 2, QDateTime()};

    // Each cold round loads the CA and revocation list again, then reads, parses and checks the
    // file; if any step fails, the round returns false.
    const Figures cold = Measure([&] {
        QString why;
        const std::unique_ptr<ManifestChecker> checker =
            ManifestChecker::Load(pki.CaCertificate(), pki.RevocationList(), &why);
        QFile in(releaseFile);
        if (!checker || !in.open(QIODevice::ReadOnly)) return false;
        const std::optional<SignedRelease> kept = SignedRelease::FromText(in.readAll(), &why);
        return kept && checker->Check(*kept, image, line).Accepted();
    });
    QString why;
    // Loaded once and shared by the warm and refused rounds, which check the release held in
    // memory rather than the file.
    const std::unique_ptr<ManifestChecker> checker =
        ManifestChecker::Load(pki.CaCertificate(), pki.RevocationList(), &why);
    const Figures warm = Measure([&] { return checker->Check(release, image, line).Accepted(); });
    // One bit flipped in one byte. A round passes only when the check refuses with ImageDiffers,
    // so accepting the image or refusing it for another reason stops the measure.
    QByteArray flipped = image;
    flipped[20000] = char(flipped[20000] ^ 1);
    const Figures refused = Measure([&] {
        return checker->Check(release, flipped, line).refusal == ManifestRefusal::ImageDiffers;
    });
    // A -1 means some round failed; a fresh check of the good image supplies the text that is
    // printed.
    if (cold.worst < 0 || warm.worst < 0 || refused.worst < 0) {
        std::printf("The release was not judged as it should be: %s\n",
                    qPrintable(checker->Check(release, image, line).text));
        return 1;
    }
    // Only the cold worst time decides the exit status; the other figures are only reported.
    const bool within = cold.worst < AllowedMs;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| a release checked cold: the CA, its revocation list and the release's file "
                "read, two signatures and a 32 KiB image checked | %s (under %.0f ms) |\n",
                qPrintable(Text(cold)), AllowedMs);
    std::printf("| the same with the CA loaded once | %s |\n", qPrintable(Text(warm)));
    std::printf("| a flipped image byte refused, the CA loaded once | %s |\n",
                qPrintable(Text(refused)));
    std::printf("| signing it: the key file opened with its passphrase, then signed | %.1f ms |\n",
                signFile.median);
    std::printf("| approving it: the SoftHSM token opened with its PIN, then signed | %.1f ms |\n",
                signToken.median);
    std::printf("\n%s\n\n", within ? "Within the goal." : "NOT within the goal.");
    // Adding 8 skips the leading "OpenSSL " of the macro's text, leaving only the version.
    std::printf("EC P-256 keys, SHA-256, OpenSSL %s; the CA's revocation list names one "
                "certificate. One signature by a key file (authored), one by a key on SoftHSM "
                "(approved).\n",
                OPENSSL_VERSION_TEXT + 8);
    return within ? 0 : 1;
}
