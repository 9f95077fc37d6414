#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Whether a line may flash an image now, as the factory's releases decide: released for the
// line (confirmed by the database, or, while it does not answer, on the strength of a recent
// confirmation: the lease), or not, and why, in words for the operator.
struct ReleaseVerdict {
    enum class Kind {
        Released,    // for this line, and not recalled
        NotReleased, // never released
        OtherLines,  // released for other lines only
        Recalled,
        LeaseEnded,  // the database does not answer, and the last confirmation is too old
        Unconfirmed, // the database does not answer, and never confirmed it here
    };
    Kind kind = Kind::Unconfirmed;
    QString sha256, line, name;
    QStringList lines;     // the lines it is released for (none: every line)
    QDateTime confirmed;   // the database's last confirmation, UTC
    bool viaLease = false; // released because the lease still holds
    QDateTime leaseEnds;
    QString databaseTrouble; // why the database could not say
    QDateTime recalledAt;
    QString recalledBy, reason;

    bool mayFlash() const { return kind == Kind::Released; }
    // "released for Line 2", "RECALLED at 10:42 by alice: <reason>", ...
    QString text() const;
    bool operator==(const ReleaseVerdict&) const = default;
};
Q_DECLARE_METATYPE(ReleaseVerdict)
