#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <optional>

#include "recordsconfig.h"

// Who this program is in the records database: its login role, and the groups the grants gave
// it. Asked once the database has refused an act, so that a refusal by the grants is said as one
// ("the role line7 may not release images: it needs zidari_engineer"); the database's grants
// alone decide, and this never stands in for them.
struct DatabaseRole {
    QString name;
    bool superuser = false;
    bool createRole = false;   // may make roles (the setup makes the groups)
    bool ownsDatabase = false; // owns the database it is connected to
    QStringList groups;        // the zidari_* roles it is a member of, directly or not

    bool isIn(const QString& group) const { return superuser || groups.contains(group); }

    // Asks the database `config` names, on a connection of its own, by `deadline`.
    static std::optional<DatabaseRole> Ask(const RecordsConfig& config, QDeadlineTimer deadline,
                                           QString& error);
};
