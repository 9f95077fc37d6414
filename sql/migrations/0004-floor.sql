-- Version 4: the floor view and its alarms. Line computers report each fixture's state as it
-- changes (zidari.fixture_states, its history in zidari.fixture_state_log); the records that
-- arrive are counted by the hour (zidari.hourly) and their failures by stage and code
-- (zidari.failures), so that the floor's pages read a few rows, not a month of records; and a
-- Bernoulli CUSUM watches each fixture's and each line's failures, and an upper CUSUM each
-- fixture's unit time (zidari.watches, set per line in zidari.watch_settings), raising
-- zidari.alarms that a person acknowledges. Alarms and acknowledgements are rows of the audit
-- table. The floor hears of every change on channel zidari_floor.
BEGIN;
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;
SET LOCAL TimeZone = 'UTC';
SET LOCAL ROLE zidari_owner;

CREATE TABLE zidari.fixture_states (
    line text NOT NULL,
    fixture text NOT NULL,
    computer text NOT NULL,
    state text NOT NULL,
    detail text,
    since timestamptz NOT NULL,
    reported_at timestamptz NOT NULL,
    sender text NOT NULL,
    PRIMARY KEY (line, fixture)
);
CREATE TABLE zidari.fixture_state_log (
    id bigserial PRIMARY KEY,
    line text NOT NULL,
    fixture text NOT NULL,
    computer text NOT NULL,
    state text NOT NULL,
    detail text,
    since timestamptz NOT NULL,
    sender text NOT NULL
);
CREATE INDEX fixture_state_log_fixture ON zidari.fixture_state_log (line, fixture, since);

CREATE TABLE zidari.hourly (
    hour timestamptz NOT NULL,
    line text NOT NULL,
    fixture text NOT NULL,
    shift text NOT NULL,
    runs integer NOT NULL,
    flashed integer NOT NULL,
    failed integer NOT NULL,
    first_runs integer NOT NULL,
    first_flashed integer NOT NULL,
    unit_seconds double precision NOT NULL,
    timed_units integer NOT NULL,
    cusum double precision,
    cusum_peak double precision,
    PRIMARY KEY (hour, line, fixture, shift)
);
CREATE INDEX hourly_line ON zidari.hourly (line, fixture, hour);
CREATE TABLE zidari.failures (
    day date NOT NULL,
    line text NOT NULL,
    fixture text NOT NULL,
    stage text NOT NULL,
    code text NOT NULL,
    runs integer NOT NULL,
    PRIMARY KEY (day, line, fixture, stage, code)
);

CREATE TABLE zidari.watch_settings (
    line text PRIMARY KEY,
    p0 double precision CHECK (p0 > 0 AND p0 < 1),
    p1 double precision CHECK (p1 > 0 AND p1 < 1),
    h double precision CHECK (h > 0),
    time_k double precision CHECK (time_k >= 0),
    time_h double precision CHECK (time_h > 0),
    silent_after interval CHECK (silent_after > interval '0'),
    say_again_after interval CHECK (say_again_after > interval '0'),
    set_at timestamptz NOT NULL,
    set_by text NOT NULL,
    account text,
    CHECK (p1 > p0)
);
CREATE TABLE zidari.watches (
    line text NOT NULL,
    fixture text NOT NULL,
    p0 double precision,
    baseline text CHECK (baseline IN ('set', 'history')),
    s double precision NOT NULL DEFAULT 0,
    units bigint NOT NULL DEFAULT 0,
    failures bigint NOT NULL DEFAULT 0,
    time_n bigint NOT NULL DEFAULT 0,
    time_mean double precision,
    time_m2 double precision,
    time_s double precision NOT NULL DEFAULT 0,
    updated_at timestamptz NOT NULL,
    PRIMARY KEY (line, fixture)
);
CREATE TABLE zidari.alarms (
    id bigserial PRIMARY KEY,
    kind text NOT NULL CHECK (kind IN ('failures', 'unit time')),
    line text NOT NULL,
    fixture text NOT NULL,
    raised_at timestamptz NOT NULL,
    what text NOT NULL,
    statistic double precision NOT NULL,
    decision_limit double precision NOT NULL,
    baseline double precision,
    target double precision,
    units bigint NOT NULL,
    said_at timestamptz NOT NULL,
    times_said integer NOT NULL DEFAULT 1,
    acknowledged_at timestamptz,
    acknowledged_by text,
    account text,
    why text
);
CREATE INDEX alarms_open ON zidari.alarms (line, fixture) WHERE acknowledged_at IS NULL;

-- The records of the last 8 weeks, counted as they would have been as they arrived: what the
-- floor's pages show, and the 30 days a line's baseline is learnt from. The watches start with
-- the records that come.
INSERT INTO zidari.hourly (hour, line, fixture, shift, runs, flashed, failed, first_runs,
                           first_flashed, unit_seconds, timed_units, cusum, cusum_peak)
SELECT date_trunc('hour', r.start_utc), r.line, f.fixture, coalesce(r.shift, ''), count(*),
       count(*) FILTER (WHERE r.outcome = 'flashed'),
       count(*) FILTER (WHERE r.outcome = 'step failed'),
       count(*) FILTER (WHERE coalesce(r.attempt, 1) <= 1),
       count(*) FILTER (WHERE coalesce(r.attempt, 1) <= 1 AND r.outcome = 'flashed'),
       coalesce(sum(r.duration_s) FILTER (WHERE r.outcome = 'flashed' AND r.duration_s > 0
                                            AND r.duration_s < 86400), 0),
       count(*) FILTER (WHERE r.outcome = 'flashed' AND r.duration_s > 0
                          AND r.duration_s < 86400),
       NULL::double precision, NULL::double precision
FROM zidari.records AS r
CROSS JOIN LATERAL (SELECT DISTINCT v.fixture
                    FROM (VALUES (''), (coalesce(r.fixture, ''))) AS v (fixture)) AS f
WHERE r.line IS NOT NULL AND r.outcome IN ('flashed', 'step failed')
  AND r.start_utc >= now() - interval '56 days'
GROUP BY 1, 2, 3, 4;
INSERT INTO zidari.failures (day, line, fixture, stage, code, runs)
SELECT (r.start_utc AT TIME ZONE 'UTC')::date, r.line, f.fixture, coalesce(r.stage, ''),
       coalesce(r.code, ''), count(*)
FROM zidari.records AS r
CROSS JOIN LATERAL (SELECT DISTINCT v.fixture
                    FROM (VALUES (''), (coalesce(r.fixture, ''))) AS v (fixture)) AS f
WHERE r.line IS NOT NULL AND r.outcome = 'step failed'
  AND r.start_utc >= now() - interval '56 days'
GROUP BY 1, 2, 3, 4, 5;

-- Alarms, the times one is said again, and acknowledgements are acts the audit table keeps.
ALTER TABLE zidari.audit DROP CONSTRAINT audit_kind_check;
ALTER TABLE zidari.audit ADD CONSTRAINT audit_kind_check
    CHECK (kind IN ('setup', 'release', 'recall', 'override', 'retention', 'lease', 'binding',
                    'alarm', 'acknowledgement'));

RESET ROLE;
INSERT INTO zidari.migrations (version, name) VALUES (4, 'floor');
COMMIT;
