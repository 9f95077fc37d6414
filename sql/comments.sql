-- What each table, column that is not obvious, role and the schema are for, so that \d+ and \dn+
-- explain themselves (each function's comment is with the function). Made afresh on every
-- setup, so that they stay true.

COMMENT ON SCHEMA zidari IS
    'The factory''s records of ZIDARI firmware updates, its releases and its audit; '
    'zidari_owner''s alone.';

COMMENT ON TABLE zidari.migrations IS
    'Each version of the schema, applied once by a setup: when and by whom (NULL: before this '
    'was kept).';

COMMENT ON TABLE zidari.records IS
    'One row a run of a unit, as its line computer wrote it (body) and as read from that '
    '(every column up to release_via); partitioned by month of start_utc.';
COMMENT ON COLUMN zidari.records.body IS
    'The record''s JSON line exactly as its line computer wrote it: the authority, every other '
    'column but received_utc and sender is read from it. NULL for rows from version 1.';
COMMENT ON COLUMN zidari.records.record_sha256 IS
    'The SHA-256 of body''s UTF-8 bytes, worked out as it arrived.';
COMMENT ON COLUMN zidari.records.com IS 'The port''s COM number as the window counts them.';
COMMENT ON COLUMN zidari.records.baud IS 'The boot loader''s rate, bit/s.';
COMMENT ON COLUMN zidari.records.outcome IS
    'flashed, step failed, port failed, image refused, image unreadable or aborted.';
COMMENT ON COLUMN zidari.records.read_back IS
    'matched, differs, unreadable or not reached with --verify; NULL without it.';
COMMENT ON COLUMN zidari.records.shift IS 'The label of the station board''s shift.';
COMMENT ON COLUMN zidari.records.attempt IS
    'The run''s attempt with this serial and image (1: its first pass).';
COMMENT ON COLUMN zidari.records.os_user IS 'The system account the program ran as.';
COMMENT ON COLUMN zidari.records.stage IS 'Where a run that did not flash stopped.';
COMMENT ON COLUMN zidari.records.code IS
    'Why a run did not flash, in a word: no-answer, wrong-part, read-back-differs, port, ...';
COMMENT ON COLUMN zidari.records.log IS 'The run''s log lines as a JSON array.';
COMMENT ON COLUMN zidari.records.chain_id IS
    'The chain of records of the line computer''s account that the record is in.';
COMMENT ON COLUMN zidari.records.seq IS 'The record''s place in its chain, from 1.';
COMMENT ON COLUMN zidari.records.prev_sha256 IS
    'The SHA-256 of the record before it in its chain (NULL: it begins the chain).';
COMMENT ON COLUMN zidari.records.release_sha256 IS
    'The image whose release the unit was flashed under.';
COMMENT ON COLUMN zidari.records.release_confirmed IS
    'When the database last confirmed that release to the line computer.';
COMMENT ON COLUMN zidari.records.release_via IS
    'database, or lease: flashed while the database could not confirm the release.';
COMMENT ON COLUMN zidari.records.received_utc IS 'When the database took the record.';
COMMENT ON COLUMN zidari.records.sender IS
    'The login role that sent the record (NULL for rows from version 1).';

COMMENT ON TABLE zidari.computers IS
    'The login role each line computer (by the name its records give) sends as, from when on: '
    'that of its first record from the start, then each zidari.bind_computer. Records naming it '
    'from another role are refused.';
COMMENT ON TABLE zidari.chains IS
    'The login role each chain of records comes from, from when on: that of its first record, '
    'then each binding of the computer that began it.';
COMMENT ON COLUMN zidari.chains.computer IS 'The computer its first record named.';
COMMENT ON COLUMN zidari.computers.until IS
    'When a later binding took over; NULL for the binding in force.';
COMMENT ON COLUMN zidari.chains.until IS
    'When a later binding took over; NULL for the binding in force.';
COMMENT ON TABLE zidari.anchors IS
    'Each chain''s head as its line computer last vouched for it (zidari.anchor): records '
    'missing up to it, or another in its place, are named by the audit. It never moves back.';

COMMENT ON TABLE zidari.units IS
    'The interlock: each serial with each image, its runs and its last flash; kept as records '
    'arrive.';
COMMENT ON COLUMN zidari.units.flashed_runs IS 'The runs that flashed it.';
COMMENT ON COLUMN zidari.units.last_flashed IS
    'The start of its last flashed run, and the line, fixture and computer of that run.';

COMMENT ON TABLE zidari.counts IS
    'The report: per group (a UTC day or a shift, with a line, fixture, computer and image) its '
    'units, how many flashed, the failed runs, the first passes and the units flashed twice or '
    'more; kept as records arrive.';
COMMENT ON COLUMN zidari.counts.group_key IS
    'zidari.group_key of kind, period, line, fixture, computer and image.';
COMMENT ON COLUMN zidari.counts.period IS 'The day (YYYY-MM-DD, UTC) or the shift''s label.';
COMMENT ON COLUMN zidari.counts.first_pass IS
    'Units whose first attempt in the group flashed.';
COMMENT ON COLUMN zidari.counts.repeats IS 'Units flashed more than once in the group.';
COMMENT ON TABLE zidari.unit_periods IS
    'Each serial''s runs within a group of the report, so that a late record can change which '
    'of them came first.';
COMMENT ON COLUMN zidari.unit_periods.first_attempt IS
    'The attempt of its first run in the group (the lowest, then the earliest); NULL for a '
    'group counted before attempts were kept, which goes by start.';

COMMENT ON TABLE zidari.releases IS
    'Every release of an image, only ever added to: an image''s release is its latest row.';
COMMENT ON COLUMN zidari.releases.lines IS 'The lines it is released for; NULL: every line.';
COMMENT ON COLUMN zidari.releases.part_id IS 'The unit''s part id the image is for.';
COMMENT ON COLUMN zidari.releases.released_by IS 'The engineer''s login role.';
COMMENT ON COLUMN zidari.releases.account IS 'The engineer''s system account.';
COMMENT ON TABLE zidari.recalls IS 'Every recall of an image, for good.';
COMMENT ON COLUMN zidari.recalls.recalled_by IS 'The engineer''s login role.';
COMMENT ON COLUMN zidari.recalls.account IS 'The engineer''s system account.';

COMMENT ON TABLE zidari.audit IS
    'Every setup, release, recall, override, lease''s event, binding and retention, in order, '
    'each row chained to the one before.';
COMMENT ON COLUMN zidari.audit.role IS 'The login role that did it.';
COMMENT ON COLUMN zidari.audit.account IS 'The system account that did it.';
COMMENT ON COLUMN zidari.audit.ref IS 'The id of the release or recall the row is about.';
COMMENT ON COLUMN zidari.audit.prev_sha256 IS 'The row_sha256 of the row before it.';
COMMENT ON COLUMN zidari.audit.row_sha256 IS
    'zidari.audit_sha256 of the row: of all its other columns.';
COMMENT ON COLUMN zidari.audit.subject_sha256 IS
    'zidari.row_sha256 of the whole release or recall row it is about, as it was made.';
COMMENT ON TABLE zidari.audit_head IS
    'The audit table''s last row as written, so that rows removed from its end show.';

COMMENT ON TABLE zidari.retention IS
    'What retention dropped of each chain, month by month, so that the audit tells a month '
    'dropped from records removed.';
COMMENT ON COLUMN zidari.retention.last_sha256 IS
    'The SHA-256 of the last record dropped of the chain that month.';
COMMENT ON COLUMN zidari.retention.start_seq IS
    'The place where the chain began, when it began that month.';

COMMENT ON TYPE zidari.port_fields IS 'A record''s "port", as the audit reads it whole.';
COMMENT ON TYPE zidari.image_fields IS 'A record''s "image", as the audit reads it whole.';
COMMENT ON TYPE zidari.chain_fields IS 'A record''s "chain", as the audit reads it whole.';
COMMENT ON TYPE zidari.release_fields IS 'A record''s "release", as the audit reads it whole.';

COMMENT ON TABLE public.zidari_schema IS
    'The records are in schema zidari since version 3; this says so to programs of version 2.';

RESET ROLE;
COMMENT ON ROLE zidari_owner IS
    'Owns the ZIDARI records database''s schema zidari; granted to whoever sets it up.';
COMMENT ON ROLE zidari_station IS
    'A ZIDARI line computer: adds its records, asks the interlock and the releases; reads and '
    'changes no row. Granted to each line computer''s login role.';
COMMENT ON ROLE zidari_reader IS
    'Reads the ZIDARI records: reports, lists, audits.';
COMMENT ON ROLE zidari_engineer IS
    'A ZIDARI release engineer: releases and recalls images, and reads as zidari_reader.';
SET LOCAL ROLE zidari_owner;

COMMENT ON TABLE zidari.fixture_states IS
    'Each fixture''s state as its line computer last reported it: since when, and when it last '
    'said so (a fixture is silent once that is older than its line''s silent_after).';
COMMENT ON COLUMN zidari.fixture_states.state IS
    'flashing, waiting for a unit, fixture check, ...: zidari.e10_class gives its SEMI E10 class.';
COMMENT ON COLUMN zidari.fixture_states.sender IS 'The login role that reported it.';
COMMENT ON TABLE zidari.fixture_state_log IS
    'Every change of a fixture''s state, as reported: the floor''s history of a fixture.';
COMMENT ON TABLE zidari.hourly IS
    'Runs that ended in a verdict, by hour of their start (UTC), line, fixture (the line as a '
    'whole: fixture '''') and shift, counted as records arrive: runs, verdicts, first attempts, '
    'the flashed units'' time, and the failures'' CUSUM as the hour''s last unit left it and at '
    'its highest (the control chart).';
COMMENT ON TABLE zidari.failures IS
    'Failed runs by day (UTC), line, fixture (the line as a whole: ''''), stage and code: the '
    'floor''s Pareto.';
COMMENT ON TABLE zidari.watch_settings IS
    'A line''s own watch settings, set by an engineer (zidari.set_watch); NULL: the default.';
COMMENT ON COLUMN zidari.watch_settings.p0 IS
    'The baseline failure rate; NULL: the line''s last 30 days (zidari.history_baseline).';
COMMENT ON COLUMN zidari.watch_settings.p1 IS 'The failure rate to catch; NULL: twice p0.';
COMMENT ON COLUMN zidari.watch_settings.h IS
    'The Bernoulli CUSUM''s decision limit (natural-log units); NULL: 3.5.';
COMMENT ON COLUMN zidari.watch_settings.time_k IS
    'Half the shift of unit time to catch, in standard deviations; NULL: 0.5.';
COMMENT ON COLUMN zidari.watch_settings.time_h IS
    'The unit time CUSUM''s decision limit, in standard deviations; NULL: 5.';
COMMENT ON TABLE zidari.watches IS
    'The CUSUMs of each line (fixture '''') and fixture, as records arrive: the baseline they use, '
    'the failures'' statistic and the units since it last started, the unit time''s baseline (its '
    'first 100 flashed units) and statistic.';
COMMENT ON COLUMN zidari.watches.baseline IS
    'set (by an engineer), history (learnt from the line''s records), or NULL: still learning.';
COMMENT ON TABLE zidari.alarms IS
    'Alarms raised by the watches: what, when, the statistic and its limit, how often said, and '
    'who acknowledged it, when and why.';
