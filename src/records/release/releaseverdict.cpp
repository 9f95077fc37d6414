/*
 * Turns a ReleaseVerdict into one sentence for the operator. The wording is chosen by kind, then
 * filled in with the first characters of the SHA-256, the release name, the line and the times,
 * shown in local time.
 */
#include "releaseverdict.h"

namespace {

// The verdict holds UTC times; they are shown in this computer's local time, to the minute.
QString at(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

} // namespace

QString ReleaseVerdict::text() const {
    // The name is the release's: the file on this computer may be named otherwise.
    const QString image =
        name.isEmpty() ? QStringLiteral("(SHA-256 %1)").arg(sha256.left(8))
                       : QStringLiteral("(SHA-256 %1, released as %2)").arg(sha256.left(8), name);
    const QString forLine = line.isEmpty() ? QString() : QStringLiteral(" for %1").arg(line);
    switch (kind) {
    case Kind::Released:
        // A release that rests on the lease also names why the database did not answer and when
        // the lease ends.
        if (!viaLease)
            return QStringLiteral("the image %1 is released%2, confirmed %3")
                .arg(image, forLine, at(confirmed));
        return QStringLiteral("the image %1 is released%2 as last confirmed %3; the records "
                              "database does not answer (%4): the lease holds until %5")
            .arg(image, forLine, at(confirmed), databaseTrouble, at(leaseEnds));
    case Kind::NotReleased:
        return QStringLiteral("the image %1 is not released: no unit is flashed with it until a "
                              "release engineer releases it")
            .arg(image);
    case Kind::OtherLines:
        return QStringLiteral("the image %1 is released for %2 only, not%3")
            .arg(image, lines.join(QStringLiteral(", ")),
                 line.isEmpty() ? QStringLiteral(" for a computer that names no line (--line)")
                                : forLine);
    case Kind::Recalled:
        return QStringLiteral("RECALLED: the image %1 was recalled at %2 by %3: %4")
            .arg(image, at(recalledAt), recalledBy, reason);
    case Kind::LeaseEnded:
        return QStringLiteral("the release of the image %1 was last confirmed %2 and its lease "
                              "ended %3; the records database does not answer (%4): no unit is "
                              "taken until it confirms the release")
            .arg(image, at(confirmed), at(leaseEnds), databaseTrouble);
    case Kind::Unconfirmed:
        return QStringLiteral("the release of the image %1 cannot be confirmed: %2")
            .arg(image, databaseTrouble);
    }
    // Reached only with a kind value outside the enum.
    return {};
}
