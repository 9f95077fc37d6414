#pragma once

// zidari-floor's exit statuses, for systemd and the scripts that start it: this table is their
// one home; the help text and the manual page say the same.
namespace FloorStatus {

inline constexpr int Stopped = 0;
inline constexpr int Usage = 2;
inline constexpr int DatabaseUnusable = 3;
inline constexpr int CannotServe = 4;

struct Meaning {
    int status;
    const char* meaning;
};

inline constexpr Meaning Table[] = {
    {Stopped, "stopped by SIGTERM, SIGINT or SIGHUP, every browser's socket closed"},
    {Usage, "the command line or $ZIDARI_RECORDS is wrong: nothing was served"},
    {DatabaseUnusable, "the records database answers but cannot be read by this program (no "
                       "schema, another version, or a role without zidari_reader; the reason is "
                       "on standard error). A database that is away is waited for instead"},
    {CannotServe, "the address or port cannot be listened on, or the certificate, its key or "
                  "Chart.js cannot be used"},
};

} // namespace FloorStatus
