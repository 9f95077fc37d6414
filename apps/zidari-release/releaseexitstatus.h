#pragma once

#include <QString>

#include "exitstatustable.h"

// zidari-release's exit statuses: what a release engineer's script acts on. This table is their
// one home; the help text is made from it.
namespace ReleaseStatus {

inline constexpr int Done = 0;
inline constexpr int AuditFound = 1;
inline constexpr int Usage = 2;
inline constexpr int DatabaseUnusable = 3;
inline constexpr int ImageRefused = 4;
inline constexpr int NotPermitted = 5;
inline constexpr int Refused = 6;

inline constexpr ExitMeaning Table[] = {
    {StatusName(Done),
     "done: released, recalled, listed, set up, months dropped; --audit found every chain "
     "and the audit table whole"},
    {StatusName(AuditFound),
     "--audit found records or audit rows removed, edited or inserted out of their "
     "place (each is named on standard output)"},
    {StatusName(Usage), "the command line is wrong: nothing was done"},
    {StatusName(DatabaseUnusable),
     "the records database could not be used ($ZIDARI_RECORDS unset or wrong, "
     "the database away or too slow, its schema missing or of another "
     "version; the reason is on standard error): nothing was done"},
    {StatusName(ImageRefused),
     "the image was refused or could not be read, as a run would refuse it: "
     "nothing was released"},
    {StatusName(NotPermitted),
     "the database role may not do this (the message names the role it needs): "
     "nothing was done"},
    {StatusName(Refused),
     "the database refused it (an image recalled before, a prefix or a SHA-256 that "
     "names no released image, a prefix that names several, an image released "
     "already for other lines without --add-lines or --replace-lines; the reason is "
     "on standard error): nothing was done"},
};

// The table as the help text shows it.
QString Text();

} // namespace ReleaseStatus
