-- Version 2: the database's owner makes the tables, the line computers only call functions.
-- Records are partitioned by month and keep the line each computer wrote; the interlock, the
-- report's counts, releases, recalls, the audit table and what retention dropped get tables of
-- their own. All of it in public, as version 2 had it (version 3 moves it into zidari). The
-- functions of version 2 are not made here: every setup makes the current ones.
--
-- A version-1 database's tables belong to the first line computer's role: they are handed to
-- zidari_owner (the setup lends itself that role for the moment, which a role with CREATEROLE
-- may on PostgreSQL 15), and their rows move into the partitioned table and are counted.
BEGIN;
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;
SET LOCAL TimeZone = 'UTC';

GRANT USAGE, CREATE ON SCHEMA public TO zidari_owner;

DO $handover$
DECLARE
    t regclass;
    holder text;
BEGIN
    FOREACH t IN ARRAY ARRAY['public.zidari_schema', 'public.zidari_records']::regclass[] LOOP
        SELECT c.relowner::regrole::text INTO holder FROM pg_class AS c WHERE c.oid = t;
        CONTINUE WHEN holder = 'zidari_owner';
        IF NOT pg_has_role(current_user, holder, 'USAGE') THEN
            BEGIN
                EXECUTE format('GRANT %I TO %I', holder, current_user);
            EXCEPTION WHEN insufficient_privilege OR invalid_grant_operation THEN
                RAISE EXCEPTION 'the table % of version 1 belongs to the role %, which made it, '
                    'and the role % may not act as it to hand it over (a superuser can let it: '
                    'GRANT % TO %; or set up as a superuser)', t, holder, current_user,
                    quote_ident(holder), quote_ident(current_user);
            END;
            EXECUTE format('ALTER TABLE %s OWNER TO zidari_owner', t);
            EXECUTE format('REVOKE %I FROM %I', holder, current_user);
        ELSE
            EXECUTE format('ALTER TABLE %s OWNER TO zidari_owner', t);
        END IF;
    END LOOP;
END
$handover$;
ALTER TABLE public.zidari_records RENAME TO zidari_records_v1;
ALTER INDEX public.zidari_records_pkey RENAME TO zidari_records_v1_pkey;
ALTER INDEX public.zidari_records_serial RENAME TO zidari_records_v1_serial;

SET LOCAL ROLE zidari_owner;

CREATE TABLE public.zidari_records (
    record_id uuid NOT NULL,
    start_utc timestamptz NOT NULL,
    duration_s double precision,
    version text,
    com integer,
    device text,
    baud integer,
    image_name text,
    image_size bigint,
    image_sha256 text,
    outcome text NOT NULL,
    result text,
    read_back text,
    block_size integer,
    line text,
    fixture text,
    shift text,
    serial text,
    attempt integer,
    computer text,
    os_user text,
    stage text,
    code text,
    log text,
    received_utc timestamptz NOT NULL DEFAULT now(),
    body json,
    record_sha256 text,
    chain_id uuid,
    seq bigint,
    prev_sha256 text,
    release_sha256 text,
    release_confirmed timestamptz,
    release_via text,
    db_role text,
    PRIMARY KEY (record_id, start_utc)
) PARTITION BY RANGE (start_utc);
CREATE TABLE public.zidari_records_default PARTITION OF public.zidari_records DEFAULT;
CREATE INDEX zidari_records_serial ON public.zidari_records (serial, start_utc);
CREATE INDEX zidari_records_chain ON public.zidari_records (chain_id, seq)
    INCLUDE (record_id, record_sha256, prev_sha256);

CREATE TABLE public.zidari_units (
    serial text NOT NULL,
    image_sha256 text NOT NULL,
    runs integer NOT NULL,
    flashed_runs integer NOT NULL,
    last_flashed timestamptz,
    line text,
    fixture text,
    computer text,
    PRIMARY KEY (serial, image_sha256)
);
CREATE INDEX zidari_units_flashed ON public.zidari_units (image_sha256, serial)
    WHERE flashed_runs > 0;

CREATE TABLE public.zidari_counts (
    group_key uuid PRIMARY KEY,
    kind text NOT NULL CHECK (kind IN ('day', 'shift')),
    period text NOT NULL,
    line text NOT NULL,
    fixture text NOT NULL,
    computer text NOT NULL,
    image_name text NOT NULL,
    image_sha256 text NOT NULL,
    units bigint NOT NULL,
    flashed bigint NOT NULL,
    failed bigint NOT NULL,
    first_pass bigint NOT NULL,
    repeats bigint NOT NULL
);
CREATE INDEX zidari_counts_period ON public.zidari_counts (kind, period);
CREATE TABLE public.zidari_unit_periods (
    group_key uuid NOT NULL,
    serial text NOT NULL,
    first_start timestamptz NOT NULL,
    first_flashed boolean NOT NULL,
    flashed integer NOT NULL,
    failed integer NOT NULL,
    PRIMARY KEY (group_key, serial)
);

CREATE TABLE public.zidari_releases (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    sha256 text NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$'),
    name text NOT NULL CHECK (name <> ''),
    size bigint NOT NULL CHECK (size > 0),
    part_id bigint,
    lines text[] CHECK (lines IS NULL OR cardinality(lines) > 0),
    released_by text NOT NULL,
    account text,
    released_at timestamptz NOT NULL,
    note text
);
CREATE INDEX zidari_releases_sha256 ON public.zidari_releases (sha256, released_at);
CREATE TABLE public.zidari_recalls (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    sha256 text NOT NULL UNIQUE CHECK (sha256 ~ '^[0-9a-f]{64}$'),
    recalled_at timestamptz NOT NULL,
    recalled_by text NOT NULL,
    account text,
    reason text NOT NULL CHECK (reason <> '')
);

CREATE TABLE public.zidari_audit (
    id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL,
    kind text NOT NULL
        CHECK (kind IN ('setup', 'release', 'recall', 'override', 'retention', 'lease')),
    sha256 text,
    serial text,
    line text,
    fixture text,
    computer text,
    role text NOT NULL,
    account text,
    why text,
    ref bigint,
    prev_sha256 text,
    row_sha256 text NOT NULL
);

CREATE TABLE public.zidari_retention (
    month date NOT NULL,
    chain_id uuid NOT NULL,
    first_seq bigint NOT NULL,
    last_seq bigint NOT NULL,
    records bigint NOT NULL,
    last_sha256 text,
    start_seq bigint,
    dropped_at timestamptz NOT NULL,
    PRIMARY KEY (month, chain_id)
);

-- The audit's reading of a body takes these small objects whole.
CREATE TYPE public.zidari_port_fields AS (com integer, device text, baud integer);
CREATE TYPE public.zidari_image_fields AS (name text, size bigint, sha256 text);
CREATE TYPE public.zidari_chain_fields AS (id uuid, seq bigint, prev text);
CREATE TYPE public.zidari_release_fields AS (sha256 text, confirmed timestamptz, via text);

-- Rows from version 1: each month gets its partition, and the counts and the interlock's table
-- are worked out from them as if they had arrived one by one (earliest start first).
DO $move$
DECLARE
    first timestamp;
BEGIN
    FOR first IN SELECT DISTINCT date_trunc('month', v.start_utc AT TIME ZONE 'UTC')
                 FROM public.zidari_records_v1 AS v LOOP
        EXECUTE format('CREATE TABLE public.%I PARTITION OF public.zidari_records FOR VALUES '
                       'FROM (%L) TO (%L)', 'zidari_records_' || to_char(first, 'YYYY_MM'),
                       to_char(first, 'YYYY-MM-DD') || ' 00:00:00+00',
                       to_char(first + interval '1 month', 'YYYY-MM-DD') || ' 00:00:00+00');
    END LOOP;
END
$move$;
INSERT INTO public.zidari_records (record_id, start_utc, duration_s, version, com, device, baud,
                                   image_name, image_size, image_sha256, outcome, result,
                                   read_back, block_size, line, fixture, shift, serial, attempt,
                                   computer, os_user, stage, code, log, received_utc)
SELECT v.record_id, v.start_utc, v.duration_s, v.version, v.com, v.device, v.baud, v.image_name,
       v.image_size, v.image_sha256, v.outcome, v.result, v.read_back, v.block_size, v.line,
       v.fixture, v.shift, v.serial, v.attempt, v.computer, v.os_user, v.stage, v.code, v.log,
       v.received_utc
FROM public.zidari_records_v1 AS v
ON CONFLICT DO NOTHING;
DROP TABLE public.zidari_records_v1;

CREATE TEMPORARY TABLE zidari_runs ON COMMIT DROP AS
SELECT md5(json_build_array(p.kind, p.period, coalesce(r.line, ''), coalesce(r.fixture, ''),
                            coalesce(r.computer, ''), coalesce(r.image_name, ''),
                            coalesce(r.image_sha256, ''))::text)::uuid AS gkey,
       p.kind, p.period, coalesce(r.line, '') AS line, coalesce(r.fixture, '') AS fixture,
       coalesce(r.computer, '') AS computer, coalesce(r.image_name, '') AS image_name,
       coalesce(r.image_sha256, '') AS image_sha256, nullif(r.serial, '') AS unit,
       r.outcome = 'flashed' AS ok, r.start_utc, r.received_utc, r.record_id
FROM public.zidari_records AS r
CROSS JOIN LATERAL (VALUES ('day', to_char(r.start_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD')),
                           ('shift', coalesce(r.shift, ''))) AS p (kind, period);
INSERT INTO public.zidari_unit_periods
SELECT x.gkey, x.unit, min(x.start_utc),
       (array_agg(x.ok ORDER BY x.start_utc, x.received_utc, x.record_id))[1],
       count(*) FILTER (WHERE x.ok), count(*) FILTER (WHERE NOT x.ok)
FROM pg_temp.zidari_runs AS x WHERE x.unit IS NOT NULL
GROUP BY x.gkey, x.unit;
INSERT INTO public.zidari_counts
SELECT g.gkey, g.kind, g.period, g.line, g.fixture, g.computer, g.image_name, g.image_sha256,
       coalesce(u.units, 0) + g.alone, coalesce(u.flashed, 0) + g.alone_flashed, g.failed,
       coalesce(u.first_pass, 0) + g.alone_flashed, coalesce(u.repeats, 0)
FROM (SELECT x.gkey, x.kind, x.period, x.line, x.fixture, x.computer, x.image_name,
             x.image_sha256, count(*) FILTER (WHERE x.unit IS NULL) AS alone,
             count(*) FILTER (WHERE x.unit IS NULL AND x.ok) AS alone_flashed,
             count(*) FILTER (WHERE NOT x.ok) AS failed
      FROM pg_temp.zidari_runs AS x
      GROUP BY x.gkey, x.kind, x.period, x.line, x.fixture, x.computer, x.image_name,
               x.image_sha256) AS g
LEFT JOIN (SELECT p.group_key, count(*) AS units,
                  count(*) FILTER (WHERE p.flashed > 0) AS flashed,
                  count(*) FILTER (WHERE p.first_flashed) AS first_pass,
                  count(*) FILTER (WHERE p.flashed > 1) AS repeats
           FROM public.zidari_unit_periods AS p GROUP BY p.group_key) AS u
    ON u.group_key = g.gkey;
INSERT INTO public.zidari_units
SELECT r.serial, r.image_sha256, count(*), count(*) FILTER (WHERE r.outcome = 'flashed'),
       max(r.start_utc) FILTER (WHERE r.outcome = 'flashed'),
       (array_agg(r.line ORDER BY r.start_utc DESC, r.received_utc DESC)
            FILTER (WHERE r.outcome = 'flashed'))[1],
       (array_agg(r.fixture ORDER BY r.start_utc DESC, r.received_utc DESC)
            FILTER (WHERE r.outcome = 'flashed'))[1],
       (array_agg(r.computer ORDER BY r.start_utc DESC, r.received_utc DESC)
            FILTER (WHERE r.outcome = 'flashed'))[1]
FROM public.zidari_records AS r
WHERE r.serial <> '' AND r.image_sha256 IS NOT NULL
GROUP BY r.serial, r.image_sha256;

DELETE FROM public.zidari_schema;
INSERT INTO public.zidari_schema (version) VALUES (2);
RESET ROLE;
INSERT INTO zidari.migrations (version, name) VALUES (2, 'partitioned-records');
COMMIT;
