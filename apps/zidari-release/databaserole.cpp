/*
 * Finds out who the session's role is with one query on a connection of its own: its superuser and
 * CREATEROLE attributes, whether it owns the current database, and the roles named zidari_ it is a
 * member of, comma-joined in name order (the backslash makes LIKE match the underscore as itself).
 */
#include "databaserole.h"

#include "pgconnection.h"

std::optional<DatabaseRole> DatabaseRole::Ask(const RecordsConfig& config, QDeadlineTimer deadline,
                                              QString& error) {
    PgConnection connection(config);
    PgError failure;
    // pg_roles and pg_database are readable by every role: this needs no grant of its own.
    const auto found = connection.Query(
        "SELECT r.rolname, r.rolsuper, r.rolcreaterole, d.datdba = r.oid, "
        "coalesce((SELECT string_agg(g.rolname, ',' ORDER BY g.rolname) FROM pg_roles AS g "
        "WHERE g.rolname LIKE 'zidari\\_%' AND pg_has_role(r.oid, g.oid, 'MEMBER')), '') "
        "FROM pg_roles AS r, pg_database AS d "
        "WHERE r.rolname = session_user AND d.datname = current_database()",
        {}, deadline, failure);
    // Anything but exactly one row is reported as a missing role; a failed query gives the
    // database's own message.
    if (!found || found->rows() != 1) {
        error = found ? QStringLiteral("the role was not found") : failure.message;
        return std::nullopt;
    }
    DatabaseRole role;
    role.name = found->text(0, 0);
    role.superuser = found->flag(0, 1);
    role.createRole = found->flag(0, 2);
    role.ownsDatabase = found->flag(0, 3);
    // With no groups, coalesce yields '', which SkipEmptyParts turns into an empty list.
    role.groups = found->text(0, 4).split(',', Qt::SkipEmptyParts);
    return role;
}
