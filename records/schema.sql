-- The factory's records database, schema version 2.
--
-- Made and upgraded by the database's owner alone: `zidari-release --setup`, or
-- `psql -v ON_ERROR_STOP=1 -d DATABASE -f /usr/share/zidari-update/schema.sql`, as a superuser or
-- (PostgreSQL 15 and later) as the database's owner with CREATEROLE. The line computers never
-- create or alter anything. Applying it again is harmless: a version-1 database is upgraded and
-- keeps its rows, a version-2 one gets its functions and grants afresh, a newer one is refused.
--
-- Everything lives in schema public and belongs to the role zidari_owner (NOLOGIN), so that the
-- functions that act for the line computers (SECURITY DEFINER) hold the rights over these tables
-- and nothing more, whoever ran the setup. The roles a DBA grants to login roles:
--   zidari_station   a line computer: adds records through zidari_add_record (or
--                    zidari_add_records, many at once), asks the interlock
--                    (zidari_serial_history) and the release questions (zidari_release_state),
--                    records a "flash again" (zidari_override). No SELECT on the records, no
--                    UPDATE, DELETE or TRUNCATE anywhere.
--   zidari_reader    reports and audits: SELECT only.
--   zidari_engineer  a reader who also releases and recalls images.
--   zidari_owner     the setup and retention (zidari_drop_months_before); granted to the role
--                    that ran the setup.
-- For example: CREATE ROLE line7 LOGIN; GRANT zidari_station TO line7;

BEGIN;
SET LOCAL client_min_messages = warning;
SET LOCAL search_path = public, pg_temp;
SET LOCAL TimeZone = 'UTC';
SET LOCAL standard_conforming_strings = on;
-- One setup at a time; version-1 programs took the same lock to make their table.
SELECT pg_advisory_xact_lock(7217001);

DO $check$
DECLARE
    existing integer;
BEGIN
    IF current_setting('server_encoding') <> 'UTF8' THEN
        RAISE EXCEPTION 'the records database must use the encoding UTF8, not %',
            current_setting('server_encoding');
    END IF;
    IF to_regclass('public.zidari_schema') IS NOT NULL THEN
        SELECT max(version) INTO existing FROM public.zidari_schema;
        IF existing > 2 THEN
            RAISE EXCEPTION 'this database''s schema is version %, newer than this setup''s 2: '
                'set it up with the newer program', existing;
        END IF;
    END IF;
END
$check$;

-- The roles, made once for the whole cluster.
DO $roles$
DECLARE
    name text;
BEGIN
    FOREACH name IN ARRAY ARRAY['zidari_owner', 'zidari_station', 'zidari_engineer',
                                'zidari_reader'] LOOP
        IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = name) THEN
            EXECUTE format('CREATE ROLE %I NOLOGIN', name);
        END IF;
    END LOOP;
END
$roles$;
GRANT zidari_owner TO CURRENT_USER;
GRANT zidari_reader TO zidari_engineer;
GRANT USAGE, CREATE ON SCHEMA public TO zidari_owner;
GRANT USAGE ON SCHEMA public TO zidari_station, zidari_engineer, zidari_reader;

-- Version 1: one plain table made by whichever line computer came first. It is handed to
-- zidari_owner and renamed; its rows move into the partitioned table below.
DO $version1$
BEGIN
    IF EXISTS (SELECT FROM pg_class
               WHERE oid = to_regclass('public.zidari_records') AND relkind = 'r') THEN
        ALTER TABLE public.zidari_records RENAME TO zidari_records_v1;
        ALTER TABLE public.zidari_records_v1 OWNER TO zidari_owner;
        ALTER INDEX IF EXISTS public.zidari_records_pkey RENAME TO zidari_records_v1_pkey;
        ALTER INDEX IF EXISTS public.zidari_records_serial RENAME TO zidari_records_v1_serial;
    END IF;
    IF to_regclass('public.zidari_schema') IS NOT NULL THEN
        ALTER TABLE public.zidari_schema OWNER TO zidari_owner;
    END IF;
END
$version1$;

SET LOCAL ROLE zidari_owner;

-- Tables ---------------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS zidari_schema (version integer NOT NULL);

-- One row a run. The columns up to log are the record's fields, as the history has them; body is
-- the record's JSON line exactly as its line computer wrote it (the authority: every other column
-- is read from it; json keeps the very text it is given, checked once as it arrives rather than
-- at every audit), record_sha256 the SHA-256 of its UTF-8 bytes, worked out here. Rows moved from
-- version 1 have no body. Partitioned by month of start_utc (zidari_month makes each month's
-- partition on demand); the primary key holds start_utc, so a record sent twice is one record.
CREATE TABLE IF NOT EXISTS zidari_records (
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
CREATE TABLE IF NOT EXISTS zidari_records_default PARTITION OF zidari_records DEFAULT;
-- Bodies kept as text by an earlier setup of this version become json: a rewrite of every
-- partition, once. A body that is no JSON was edited by hand, and json cannot hold it: the
-- records that hold one are named and nothing is changed, so that the edit is there to be seen.
DO $body$
DECLARE
    r record;
    found text[] := '{}';
BEGIN
    IF (SELECT a.atttypid FROM pg_attribute AS a
        WHERE a.attrelid = 'zidari_records'::regclass AND a.attname = 'body') = 'text'::regtype
    THEN
        BEGIN
            ALTER TABLE zidari_records ALTER COLUMN body TYPE json USING body::json;
        EXCEPTION WHEN data_exception THEN
            FOR r IN SELECT z.record_id, z.chain_id, z.seq, z.body::text AS body
                     FROM zidari_records AS z ORDER BY z.start_utc LOOP
                BEGIN
                    PERFORM r.body::json;
                EXCEPTION WHEN data_exception THEN
                    found := found || format('record %s (chain %s, place %s)', r.record_id,
                                             coalesce(r.chain_id::text, 'none'),
                                             coalesce(r.seq::text, 'none'));
                    EXIT WHEN cardinality(found) = 10;
                END;
            END LOOP;
            RAISE EXCEPTION 'bodies that are no JSON, which only an edit by hand makes, cannot '
                'become json: %; nothing was changed', array_to_string(found, ', ');
        END;
    END IF;
END
$body$;
CREATE INDEX IF NOT EXISTS zidari_records_serial ON zidari_records (serial, start_utc);
-- The audit walks every chain in order from this index alone.
CREATE INDEX IF NOT EXISTS zidari_records_chain ON zidari_records (chain_id, seq)
    INCLUDE (record_id, record_sha256, prev_sha256);

-- The interlock: a serial with an image, its runs and its last flashed run. Kept by
-- zidari_add_record; the interlock is answered from here, never from the records.
CREATE TABLE IF NOT EXISTS zidari_units (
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
CREATE INDEX IF NOT EXISTS zidari_units_flashed ON zidari_units (image_sha256, serial)
    WHERE flashed_runs > 0;

-- The report's counts, kept as records arrive: a group is a period (a UTC day, or a shift's
-- label) with a line, fixture, computer and image; group_key is the MD5 of those as a JSON array.
-- A unit is its serial, a run without one a unit of its own; zidari_unit_periods holds each
-- serial's runs within a group, so that a late record can change which of them came first.
CREATE TABLE IF NOT EXISTS zidari_counts (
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
CREATE INDEX IF NOT EXISTS zidari_counts_period ON zidari_counts (kind, period);
CREATE TABLE IF NOT EXISTS zidari_unit_periods (
    group_key uuid NOT NULL,
    serial text NOT NULL,
    first_start timestamptz NOT NULL,
    first_flashed boolean NOT NULL,
    flashed integer NOT NULL,
    failed integer NOT NULL,
    PRIMARY KEY (group_key, serial)
);

-- Releases and recalls: rows are only ever added (the grants see to it); an image's release is
-- its latest row, and a recall is for good.
CREATE TABLE IF NOT EXISTS zidari_releases (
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
CREATE INDEX IF NOT EXISTS zidari_releases_sha256 ON zidari_releases (sha256, released_at);
CREATE TABLE IF NOT EXISTS zidari_recalls (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    sha256 text NOT NULL UNIQUE CHECK (sha256 ~ '^[0-9a-f]{64}$'),
    recalled_at timestamptz NOT NULL,
    recalled_by text NOT NULL,
    account text,
    reason text NOT NULL CHECK (reason <> '')
);

-- Every release, recall, override, setup and retention, in order; each row carries the SHA-256
-- of the row before it (zidari_audit_append), so that a row removed or edited shows.
CREATE TABLE IF NOT EXISTS zidari_audit (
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

-- What retention dropped of each chain, month by month, so that the audit can tell a month
-- dropped from records removed.
CREATE TABLE IF NOT EXISTS zidari_retention (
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

-- Reading a record -----------------------------------------------------------------------------

-- A record's body, readable by json_to_record, which cannot turn a "\u0000" escape (that a unit's
-- reply can put into a log line) into text: such an escape, and only a real one (not an escaped
-- backslash before "u0000"), becomes "\u2400" (SYMBOL FOR NULL) for the columns; the body column
-- keeps the record as it was.
CREATE OR REPLACE FUNCTION zidari_readable(body text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN strpos(body, E'\\u0000') = 0 THEN body
                ELSE regexp_replace(body, E'(?<!\\\\)((?:\\\\\\\\)*)\\\\u0000', E'\\1\\\\u2400', 'g')
           END
$$;

-- The columns a body gives, in the order of zidari_records: one pass over the body (json_to_record
-- is the cheapest way PostgreSQL has to read many fields of a JSON text, which the audit does for
-- every record); the log keeps its JSON text as written. Times without an offset are read as UTC:
-- callers run with TimeZone UTC.
CREATE OR REPLACE FUNCTION zidari_columns(body text)
RETURNS TABLE (
    record_id uuid, start_utc timestamptz, duration_s double precision, version text,
    com integer, device text, baud integer, image_name text, image_size bigint,
    image_sha256 text, outcome text, result text, read_back text, block_size integer,
    line text, fixture text, shift text, serial text, attempt integer, computer text,
    os_user text, stage text, code text, log text, chain_id uuid, seq bigint,
    prev_sha256 text, release_sha256 text, release_confirmed timestamptz, release_via text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
    SELECT x.record_id, x.start, x.duration_s, x.version, p.com::integer, p.device,
           p.baud::integer, i.name, i.size::bigint, i.sha256, x.outcome, x.result, x.read_back,
           x.block_size::integer, x.line, x.fixture, x.shift, x.serial, x.attempt::integer,
           x.computer, x."user", x.stage, x.code, x.log::text, c.id, c.seq::bigint, c.prev,
           l.sha256, l.confirmed, l.via
    FROM json_to_record(zidari_readable(body)::json) AS x (
             record_id uuid, start timestamptz, duration_s double precision, version text,
             port json, image json, outcome text, result text, read_back text,
             block_size numeric, line text, fixture text, shift text, serial text,
             attempt numeric, computer text, "user" text, stage text, code text, log json,
             chain json, release json)
    LEFT JOIN LATERAL json_to_record(CASE WHEN json_typeof(x.port) = 'object' THEN x.port END)
        AS p (com numeric, device text, baud numeric) ON true
    LEFT JOIN LATERAL json_to_record(CASE WHEN json_typeof(x.image) = 'object' THEN x.image END)
        AS i (name text, size numeric, sha256 text) ON true
    LEFT JOIN LATERAL json_to_record(CASE WHEN json_typeof(x.chain) = 'object' THEN x.chain END)
        AS c (id uuid, seq numeric, prev text) ON true
    LEFT JOIN LATERAL json_to_record(CASE WHEN json_typeof(x.release) = 'object'
                                          THEN x.release END)
        AS l (sha256 text, confirmed timestamptz, via text) ON true
$$;

-- The audit's reading of a body: the columns of zidari_columns, or an error. It reads the small
-- objects in the body's one pass (as composite types) and whole numbers as the integers they
-- are, where zidari_columns reads each small object three times over and every number as a
-- numeric: a fifth of the audit's time over millions of records. Where zidari_columns would give
-- NULLs or round (a small object that is no object, a whole number written 4096.0), it raises
-- instead, and the audit reads that partition again with zidari_columns.
DO $types$
BEGIN
    IF to_regtype('zidari_port_fields') IS NULL THEN
        CREATE TYPE zidari_port_fields AS (com integer, device text, baud integer);
    END IF;
    IF to_regtype('zidari_image_fields') IS NULL THEN
        CREATE TYPE zidari_image_fields AS (name text, size bigint, sha256 text);
    END IF;
    IF to_regtype('zidari_chain_fields') IS NULL THEN
        CREATE TYPE zidari_chain_fields AS (id uuid, seq bigint, prev text);
    END IF;
    IF to_regtype('zidari_release_fields') IS NULL THEN
        CREATE TYPE zidari_release_fields AS (sha256 text, confirmed timestamptz, via text);
    END IF;
END
$types$;

DROP FUNCTION IF EXISTS zidari_audit_columns(text);
CREATE OR REPLACE FUNCTION zidari_audit_columns(body json)
RETURNS TABLE (
    record_id uuid, start_utc timestamptz, duration_s double precision, version text,
    com integer, device text, baud integer, image_name text, image_size bigint,
    image_sha256 text, outcome text, result text, read_back text, block_size integer,
    line text, fixture text, shift text, serial text, attempt integer, computer text,
    os_user text, stage text, code text, log text, chain_id uuid, seq bigint,
    prev_sha256 text, release_sha256 text, release_confirmed timestamptz, release_via text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
    SELECT x.record_id, x.start, x.duration_s, x.version, (x.port).com, (x.port).device,
           (x.port).baud, (x.image).name, (x.image).size, (x.image).sha256, x.outcome, x.result,
           x.read_back, x.block_size, x.line, x.fixture, x.shift, x.serial, x.attempt,
           x.computer, x."user", x.stage, x.code, x.log::text, (x.chain).id, (x.chain).seq,
           (x.chain).prev, (x.release).sha256, (x.release).confirmed, (x.release).via
    FROM json_to_record(CASE WHEN strpos(body::text, E'\\u0000') = 0 THEN body
                             ELSE zidari_readable(body::text)::json END) AS x (
             record_id uuid, start timestamptz, duration_s double precision, version text,
             port zidari_port_fields, image zidari_image_fields, outcome text, result text,
             read_back text, block_size integer, line text, fixture text, shift text,
             serial text, attempt integer, computer text, "user" text, stage text, code text,
             log json, chain zidari_chain_fields, release zidari_release_fields)
$$;

-- Partitions -----------------------------------------------------------------------------------

-- Makes the partition of the month `t` falls in, unless it is there: zidari_records_YYYY_MM,
-- bounds in UTC. Rows the default partition holds for that month (put there by hand) move in.
CREATE OR REPLACE FUNCTION zidari_month(t timestamptz) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    first timestamp := date_trunc('month', t AT TIME ZONE 'UTC');
    part text := 'zidari_records_' || to_char(first, 'YYYY_MM');
    low text := to_char(first, 'YYYY-MM-DD') || ' 00:00:00+00';
    high text := to_char(first + interval '1 month', 'YYYY-MM-DD') || ' 00:00:00+00';
BEGIN
    IF to_regclass(part) IS NOT NULL THEN
        RETURN;
    END IF;
    PERFORM pg_advisory_xact_lock(7217002);
    IF to_regclass(part) IS NOT NULL THEN
        RETURN;
    END IF;
    IF EXISTS (SELECT FROM zidari_records_default
               WHERE start_utc >= low::timestamptz AND start_utc < high::timestamptz) THEN
        EXECUTE format('CREATE TABLE %I (LIKE zidari_records INCLUDING DEFAULTS)', part);
        EXECUTE format('WITH moved AS (DELETE FROM zidari_records_default WHERE start_utc >= %L '
                       'AND start_utc < %L RETURNING *) INSERT INTO %I SELECT * FROM moved',
                       low, high, part);
        EXECUTE format('ALTER TABLE zidari_records ATTACH PARTITION %I FOR VALUES FROM (%L) '
                       'TO (%L)', part, low, high);
    ELSE
        EXECUTE format('CREATE TABLE %I PARTITION OF zidari_records FOR VALUES FROM (%L) TO (%L)',
                       part, low, high);
    END IF;
    -- Whoever calls this (the insert function, or an owner by hand), the month is the owner's.
    EXECUTE format('ALTER TABLE %I OWNER TO zidari_owner', part);
EXCEPTION WHEN duplicate_table THEN
    NULL; -- made by another transaction meanwhile
END
$$;

-- Counts ---------------------------------------------------------------------------------------

-- Counts one new run into the report's groups (its day and its shift) and the interlock's table.
-- Rows are locked in one order (day before shift, a unit before its group, the interlock last),
-- so that writers of the same groups queue and never deadlock.
CREATE OR REPLACE FUNCTION zidari_count(p_start timestamptz, p_line text, p_fixture text,
                                        p_computer text, p_shift text, p_image_name text,
                                        p_image_sha256 text, p_serial text, p_outcome text)
RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    ok boolean := p_outcome = 'flashed';
    unit text := nullif(p_serial, '');
    kinds text[] := ARRAY['day', 'shift'];
    periods text[] := ARRAY[to_char(p_start AT TIME ZONE 'UTC', 'YYYY-MM-DD'),
                            coalesce(p_shift, '')];
    k integer;
    gkey uuid;
    seen zidari_unit_periods;
    fresh boolean;
    d_units integer;
    d_flashed integer;
    d_first integer;
    d_repeats integer;
BEGIN
    FOR k IN 1 .. 2 LOOP
        gkey := md5(json_build_array(kinds[k], periods[k], coalesce(p_line, ''),
                                     coalesce(p_fixture, ''), coalesce(p_computer, ''),
                                     coalesce(p_image_name, ''),
                                     coalesce(p_image_sha256, ''))::text)::uuid;
        IF unit IS NULL THEN
            fresh := true;
        ELSE
            -- Most runs are a unit's first in its group: the insert is tried first.
            LOOP
                INSERT INTO zidari_unit_periods
                VALUES (gkey, unit, p_start, ok, ok::integer, (NOT ok)::integer)
                ON CONFLICT DO NOTHING;
                IF FOUND THEN
                    fresh := true;
                    EXIT;
                END IF;
                SELECT * INTO seen FROM zidari_unit_periods
                WHERE group_key = gkey AND serial = unit FOR UPDATE;
                IF FOUND THEN
                    fresh := false;
                    EXIT;
                END IF;
            END LOOP;
        END IF;
        IF fresh THEN
            d_units := 1;
            d_flashed := ok::integer;
            d_first := ok::integer;
            d_repeats := 0;
        ELSE
            d_units := 0;
            d_flashed := (ok AND seen.flashed = 0)::integer;
            d_repeats := (ok AND seen.flashed = 1)::integer;
            d_first := 0;
            IF p_start < seen.first_start THEN
                d_first := ok::integer - seen.first_flashed::integer;
            END IF;
            UPDATE zidari_unit_periods
            SET first_start = least(first_start, p_start),
                first_flashed = CASE WHEN p_start < first_start THEN ok ELSE first_flashed END,
                flashed = flashed + ok::integer,
                failed = failed + (NOT ok)::integer
            WHERE group_key = gkey AND serial = unit;
        END IF;
        INSERT INTO zidari_counts AS c
        VALUES (gkey, kinds[k], periods[k], coalesce(p_line, ''), coalesce(p_fixture, ''),
                coalesce(p_computer, ''), coalesce(p_image_name, ''),
                coalesce(p_image_sha256, ''), d_units, d_flashed, (NOT ok)::integer, d_first,
                d_repeats)
        ON CONFLICT (group_key) DO UPDATE
        SET units = c.units + excluded.units, flashed = c.flashed + excluded.flashed,
            failed = c.failed + excluded.failed, first_pass = c.first_pass + excluded.first_pass,
            repeats = c.repeats + excluded.repeats;
    END LOOP;

    IF unit IS NOT NULL AND p_image_sha256 IS NOT NULL THEN
        INSERT INTO zidari_units AS z
        VALUES (unit, p_image_sha256, 1, ok::integer, CASE WHEN ok THEN p_start END,
                CASE WHEN ok THEN p_line END, CASE WHEN ok THEN p_fixture END,
                CASE WHEN ok THEN p_computer END)
        ON CONFLICT (serial, image_sha256) DO UPDATE
        SET runs = z.runs + 1,
            flashed_runs = z.flashed_runs + ok::integer,
            last_flashed = CASE WHEN ok AND (z.last_flashed IS NULL OR p_start >= z.last_flashed)
                                THEN p_start ELSE z.last_flashed END,
            line = CASE WHEN ok AND (z.last_flashed IS NULL OR p_start >= z.last_flashed)
                        THEN p_line ELSE z.line END,
            fixture = CASE WHEN ok AND (z.last_flashed IS NULL OR p_start >= z.last_flashed)
                           THEN p_fixture ELSE z.fixture END,
            computer = CASE WHEN ok AND (z.last_flashed IS NULL OR p_start >= z.last_flashed)
                            THEN p_computer ELSE z.computer END;
    END IF;
END
$$;

-- Works out the counts and the interlock's table afresh from the records, as zidari_count would
-- have kept them (used when rows arrive in bulk: the upgrade from version 1).
CREATE OR REPLACE FUNCTION zidari_count_all() RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
    TRUNCATE zidari_counts, zidari_unit_periods, zidari_units;
    CREATE TEMPORARY TABLE zidari_runs ON COMMIT DROP AS
    SELECT md5(json_build_array(p.kind, p.period, coalesce(r.line, ''), coalesce(r.fixture, ''),
                                coalesce(r.computer, ''), coalesce(r.image_name, ''),
                                coalesce(r.image_sha256, ''))::text)::uuid AS gkey,
           p.kind, p.period, coalesce(r.line, '') AS line, coalesce(r.fixture, '') AS fixture,
           coalesce(r.computer, '') AS computer, coalesce(r.image_name, '') AS image_name,
           coalesce(r.image_sha256, '') AS image_sha256, nullif(r.serial, '') AS unit,
           r.outcome = 'flashed' AS ok, r.start_utc, r.received_utc, r.record_id
    FROM zidari_records r
    CROSS JOIN LATERAL (VALUES ('day', to_char(r.start_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD')),
                               ('shift', coalesce(r.shift, ''))) AS p (kind, period);

    INSERT INTO zidari_unit_periods
    SELECT gkey, unit, min(start_utc),
           (array_agg(ok ORDER BY start_utc, received_utc, record_id))[1],
           count(*) FILTER (WHERE ok), count(*) FILTER (WHERE NOT ok)
    FROM zidari_runs WHERE unit IS NOT NULL
    GROUP BY gkey, unit;

    INSERT INTO zidari_counts
    SELECT g.gkey, g.kind, g.period, g.line, g.fixture, g.computer, g.image_name, g.image_sha256,
           coalesce(u.units, 0) + g.alone, coalesce(u.flashed, 0) + g.alone_flashed, g.failed,
           coalesce(u.first_pass, 0) + g.alone_flashed, coalesce(u.repeats, 0)
    FROM (SELECT gkey, kind, period, line, fixture, computer, image_name, image_sha256,
                 count(*) FILTER (WHERE unit IS NULL) AS alone,
                 count(*) FILTER (WHERE unit IS NULL AND ok) AS alone_flashed,
                 count(*) FILTER (WHERE NOT ok) AS failed
          FROM zidari_runs
          GROUP BY gkey, kind, period, line, fixture, computer, image_name, image_sha256) AS g
    LEFT JOIN (SELECT group_key, count(*) AS units,
                      count(*) FILTER (WHERE flashed > 0) AS flashed,
                      count(*) FILTER (WHERE first_flashed) AS first_pass,
                      count(*) FILTER (WHERE flashed > 1) AS repeats
               FROM zidari_unit_periods GROUP BY group_key) AS u ON u.group_key = g.gkey;

    INSERT INTO zidari_units
    SELECT serial, image_sha256, count(*), count(*) FILTER (WHERE outcome = 'flashed'),
           max(start_utc) FILTER (WHERE outcome = 'flashed'),
           (array_agg(line ORDER BY start_utc DESC, received_utc DESC)
                FILTER (WHERE outcome = 'flashed'))[1],
           (array_agg(fixture ORDER BY start_utc DESC, received_utc DESC)
                FILTER (WHERE outcome = 'flashed'))[1],
           (array_agg(computer ORDER BY start_utc DESC, received_utc DESC)
                FILTER (WHERE outcome = 'flashed'))[1]
    FROM zidari_records
    WHERE serial <> '' AND image_sha256 IS NOT NULL
    GROUP BY serial, image_sha256;
    DROP TABLE zidari_runs;
END
$$;

-- Adding a record ------------------------------------------------------------------------------

-- A record as zidari_add_records reads it: its place among the ones sent with it, its body, and
-- the columns zidari_columns gives.
DO $fields$
BEGIN
    IF to_regtype('zidari_record_fields') IS NULL THEN
        CREATE TYPE zidari_record_fields AS (
            ord bigint, body text, record_id uuid, start_utc timestamptz,
            duration_s double precision, version text, com integer, device text, baud integer,
            image_name text, image_size bigint, image_sha256 text, outcome text, result text,
            read_back text, block_size integer, line text, fixture text, shift text,
            serial text, attempt integer, computer text, os_user text, stage text, code text,
            log text, chain_id uuid, seq bigint, prev_sha256 text, release_sha256 text,
            release_confirmed timestamptz, release_via text);
    END IF;
END
$fields$;

-- Adds records given as their JSON lines, all or none: for each, in order, true when it is new,
-- false when the database has it already (the same id, start and body). The first record the
-- database cannot take refuses them all, with an SQLSTATE of class 22 (a value it cannot take) or
-- 23 (a constraint) and its own words. Each body is read once, and the records go in with one
-- INSERT: a statement a record, each with its own plan to start and its own way to its month's
-- partition, cost as much again as the record itself (a spool of 100 000 records replayed). Each
-- new record is then counted, in order.
CREATE OR REPLACE FUNCTION zidari_add_batch(bodies text[]) RETURNS boolean[]
LANGUAGE plpgsql
SET search_path = public, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD' AS $$
DECLARE
    parsed zidari_record_fields[];
    r zidari_record_fields;
    f record;
    outcomes boolean[] := array_fill(false, ARRAY[cardinality(bodies)]);
    i integer := 1;
    again text;
BEGIN
    IF array_position(bodies, NULL) IS NOT NULL THEN
        RAISE EXCEPTION 'the record is empty' USING ERRCODE = 'not_null_violation';
    END IF;
    parsed := ARRAY(SELECT ROW(b.ord, b.body, c.*)::zidari_record_fields
                    FROM unnest(bodies) WITH ORDINALITY AS b (body, ord)
                    CROSS JOIN LATERAL zidari_columns(b.body) AS c
                    ORDER BY b.ord);
    FOREACH r IN ARRAY parsed LOOP
        IF r.record_id IS NULL THEN
            RAISE EXCEPTION 'the record has no record_id' USING ERRCODE = 'not_null_violation';
        ELSIF r.start_utc IS NULL THEN
            RAISE EXCEPTION 'the record has no start' USING ERRCODE = 'not_null_violation';
        ELSIF r.outcome IS NULL THEN
            RAISE EXCEPTION 'the record has no outcome' USING ERRCODE = 'not_null_violation';
        ELSIF NOT isfinite(r.start_utc) OR r.start_utc < '2000-01-01 00:00:00+00'
              OR r.start_utc >= now() + interval '1 day' THEN
            -- A month is made for each start: a clock far off must not make months by the
            -- thousand.
            RAISE EXCEPTION 'the record''s start % is before 2000 or more than a day ahead of '
                'the database''s clock', r.start_utc USING ERRCODE = 'datetime_field_overflow';
        END IF;
    END LOOP;
    PERFORM zidari_month(m.month_start)
    FROM (SELECT DISTINCT date_trunc('month', p.start_utc) AS month_start
          FROM unnest(parsed) AS p) AS m;
    -- The new ones come back in the order they went in, which is the order they were sent: the
    -- first of two with the same id and start is the one taken.
    FOR f IN
        INSERT INTO zidari_records AS z
            (record_id, start_utc, duration_s, version, com, device, baud, image_name,
             image_size, image_sha256, outcome, result, read_back, block_size, line, fixture,
             shift, serial, attempt, computer, os_user, stage, code, log, chain_id, seq,
             prev_sha256, release_sha256, release_confirmed, release_via, body, record_sha256,
             db_role)
        SELECT p.record_id, p.start_utc, p.duration_s, p.version, p.com, p.device, p.baud,
               p.image_name, p.image_size, p.image_sha256, p.outcome, p.result, p.read_back,
               p.block_size, p.line, p.fixture, p.shift, p.serial, p.attempt, p.computer,
               p.os_user, p.stage, p.code, p.log, p.chain_id, p.seq, p.prev_sha256,
               p.release_sha256, p.release_confirmed, p.release_via, p.body::json,
               encode(sha256(convert_to(p.body, 'UTF8')), 'hex'), session_user
        FROM unnest(parsed) AS p ORDER BY p.ord
        ON CONFLICT (record_id, start_utc) DO NOTHING
        RETURNING z.record_id, z.start_utc, z.line, z.fixture, z.computer, z.shift,
                  z.image_name, z.image_sha256, z.serial, z.outcome, z.os_user,
                  z.body::text AS body
    LOOP
        WHILE (parsed[i]).record_id <> f.record_id OR (parsed[i]).start_utc <> f.start_utc LOOP
            i := i + 1;
        END LOOP;
        outcomes[i] := true;
        PERFORM zidari_count(f.start_utc, f.line, f.fixture, f.computer, f.shift, f.image_name,
                             f.image_sha256, f.serial, f.outcome);
        -- A unit flashed again on purpose is an override: it goes into the audit with the
        -- record that tells it, whenever that arrives (a line computer may have been offline).
        -- A body without "again" and without a backslash (that an escaped key would need) has
        -- none, and is not read again for it.
        IF strpos(f.body, '"again"') > 0 OR strpos(f.body, E'\\') > 0 THEN
            again := zidari_readable(f.body)::json -> 'again' ->> 'why';
            IF coalesce(btrim(again), '') <> '' THEN
                PERFORM zidari_audit_append('override', lower(f.image_sha256), f.serial, f.line,
                                            f.fixture, f.computer, f.os_user, again, NULL);
            END IF;
        END IF;
    END LOOP;
    IF false = ANY (outcomes) THEN
        SELECT p.record_id, p.start_utc INTO f
        FROM unnest(parsed) AS p
        JOIN zidari_records AS z ON z.record_id = p.record_id AND z.start_utc = p.start_utc
        WHERE z.body::text <> p.body
        ORDER BY p.ord LIMIT 1;
        IF FOUND THEN
            RAISE EXCEPTION 'record % of % is stored already, with another body',
                f.record_id, f.start_utc USING ERRCODE = 'unique_violation';
        END IF;
    END IF;
    RETURN outcomes;
END
$$;

-- Adds one record, given as its JSON line: true when it is new, false when the database has it
-- already (the same id, start and body). A record the database cannot take is refused with an
-- SQLSTATE of class 22 (a value it cannot take) or 23 (a constraint), and its own words.
CREATE OR REPLACE FUNCTION zidari_add_record(body text) RETURNS boolean
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT (zidari_add_batch(ARRAY[body]))[1]
$$;

-- Adds records given as their JSON lines, each as zidari_add_record adds it, in one transaction:
-- a line computer's spool goes in with one commit for many records, not a commit (and a wait for
-- the server's disk) a record. For each, in order: true when it is new, false when the database
-- has it already, or NULL with the SQLSTATE and the database's words when it refuses the record
-- (class 22 or 23), which stops none of the others. Any other error fails the whole call. They
-- go in together (zidari_add_batch); when the database refuses one, that is undone and each goes
-- alone, in a subtransaction of its own, so that only the one at fault is refused.
CREATE OR REPLACE FUNCTION zidari_add_records(bodies text[])
RETURNS TABLE (added boolean, refused_state text, refused_why text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    outcomes boolean[];
    body text;
BEGIN
    BEGIN
        outcomes := zidari_add_batch(bodies);
    EXCEPTION WHEN data_exception OR integrity_constraint_violation THEN
        outcomes := NULL;
    END;
    IF outcomes IS NOT NULL THEN
        RETURN QUERY SELECT o.new, NULL::text, NULL::text
                     FROM unnest(outcomes) WITH ORDINALITY AS o (new, ord) ORDER BY o.ord;
        RETURN;
    END IF;
    FOREACH body IN ARRAY bodies LOOP
        BEGIN
            added := (zidari_add_batch(ARRAY[body]))[1];
            refused_state := NULL;
            refused_why := NULL;
        EXCEPTION WHEN data_exception OR integrity_constraint_violation THEN
            added := NULL;
            GET STACKED DIAGNOSTICS refused_state = RETURNED_SQLSTATE,
                                    refused_why = MESSAGE_TEXT;
        END;
        RETURN NEXT;
    END LOOP;
END
$$;

-- The interlock's question: what `serial` has had, image by image.
CREATE OR REPLACE FUNCTION zidari_serial_history(p_serial text)
RETURNS TABLE (image_sha256 text, runs integer, flashed_runs integer, last_flashed timestamptz,
               line text, fixture text, computer text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT image_sha256, runs, flashed_runs, last_flashed, line, fixture, computer
    FROM zidari_units WHERE serial = p_serial
$$;

-- The serials flashed with an image, with their last flashed run.
CREATE OR REPLACE FUNCTION zidari_units_flashed_with(p_sha256 text)
RETURNS TABLE (serial text, runs integer, flashed_runs integer, last_flashed timestamptz,
               line text, fixture text, computer text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT serial, runs, flashed_runs, last_flashed, line, fixture, computer
    FROM zidari_units WHERE image_sha256 = lower(p_sha256) AND flashed_runs > 0
    ORDER BY serial
$$;

-- The audit table ------------------------------------------------------------------------------

CREATE OR REPLACE FUNCTION zidari_audit_sha256(a zidari_audit) RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE AS $$
    SELECT encode(sha256(convert_to(json_build_array(
        a.id, extract(epoch FROM a.at), a.kind, a.sha256, a.serial, a.line, a.fixture,
        a.computer, a.role, a.account, a.why, a.ref, a.prev_sha256)::text, 'UTF8')), 'hex')
$$;

-- Appends a row to zidari_audit, chained to the one before it. Appends queue on one lock, so
-- that the order of ids is the order of the chain.
CREATE OR REPLACE FUNCTION zidari_audit_append(p_kind text, p_sha256 text, p_serial text,
                                               p_line text, p_fixture text, p_computer text,
                                               p_account text, p_why text, p_ref bigint)
RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    a zidari_audit;
BEGIN
    PERFORM pg_advisory_xact_lock(7217003);
    a.id := nextval(pg_get_serial_sequence('zidari_audit', 'id'));
    a.at := now();
    a.kind := p_kind;
    a.sha256 := p_sha256;
    a.serial := p_serial;
    a.line := p_line;
    a.fixture := p_fixture;
    a.computer := p_computer;
    a.role := session_user;
    a.account := nullif(p_account, '');
    a.why := p_why;
    a.ref := p_ref;
    SELECT row_sha256 INTO a.prev_sha256 FROM zidari_audit ORDER BY id DESC LIMIT 1;
    a.row_sha256 := zidari_audit_sha256(a);
    INSERT INTO zidari_audit SELECT a.*;
    RETURN a.id;
END
$$;

-- Releases -------------------------------------------------------------------------------------

-- Releases an image for `p_lines` (NULL: every line). An image once recalled stays recalled.
CREATE OR REPLACE FUNCTION zidari_release(p_sha256 text, p_name text, p_size bigint,
                                          p_part_id bigint, p_lines text[], p_account text,
                                          p_note text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    recall zidari_recalls;
    new_id bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(7217003);
    SELECT * INTO recall FROM zidari_recalls WHERE sha256 = p_sha256;
    IF FOUND THEN
        RAISE EXCEPTION 'image % was recalled at % by % (%): a recalled image is not released again',
            p_sha256, recall.recalled_at, recall.recalled_by, recall.reason
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    IF EXISTS (SELECT FROM unnest(p_lines) AS l WHERE coalesce(btrim(l), '') = '') THEN
        RAISE EXCEPTION 'a line released for has an empty name'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO zidari_releases (sha256, name, size, part_id, lines, released_by, account,
                                 released_at, note)
    VALUES (p_sha256, p_name, p_size, p_part_id, p_lines, session_user, nullif(p_account, ''),
            now(), p_note)
    RETURNING zidari_releases.id INTO new_id;
    PERFORM zidari_audit_append('release', p_sha256, NULL, array_to_string(p_lines, ', '),
                                NULL, NULL, p_account, p_note, new_id);
    RETURN new_id;
END
$$;

-- Recalls an image by its SHA-256, or by the first 8 or more hex digits of a released one's;
-- every listener on channel zidari_recall hears its SHA-256. The full SHA-256 is returned.
CREATE OR REPLACE FUNCTION zidari_recall(p_image text, p_account text, p_reason text)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    wanted text := lower(btrim(coalesce(p_image, '')));
    matches text[];
    image text;
    earlier zidari_recalls;
    new_id bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(7217003);
    IF wanted !~ '^[0-9a-f]{8,64}$' THEN
        RAISE EXCEPTION 'an image is recalled by its SHA-256, or by 8 or more of its first hex digits'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF coalesce(btrim(p_reason), '') = '' THEN
        RAISE EXCEPTION 'a recall says why' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF length(wanted) = 64 THEN
        image := wanted;
    ELSE
        SELECT array_agg(DISTINCT sha256) INTO matches FROM zidari_releases
        WHERE starts_with(sha256, wanted);
        IF matches IS NULL THEN
            RAISE EXCEPTION 'no released image''s SHA-256 begins with %', wanted
                USING ERRCODE = 'no_data_found';
        ELSIF cardinality(matches) > 1 THEN
            RAISE EXCEPTION '% released images'' SHA-256 begin with %: give more of its digits',
                cardinality(matches), wanted USING ERRCODE = 'too_many_rows';
        END IF;
        image := matches[1];
    END IF;
    SELECT * INTO earlier FROM zidari_recalls WHERE sha256 = image;
    IF FOUND THEN
        RAISE EXCEPTION 'image % was recalled already, at % by % (%)', image,
            earlier.recalled_at, earlier.recalled_by, earlier.reason
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    INSERT INTO zidari_recalls (sha256, recalled_at, recalled_by, account, reason)
    VALUES (image, now(), session_user, nullif(p_account, ''), p_reason)
    RETURNING zidari_recalls.id INTO new_id;
    PERFORM zidari_audit_append('recall', image, NULL, NULL, NULL, NULL, p_account, p_reason,
                                new_id);
    PERFORM pg_notify('zidari_recall', image);
    RETURN image;
END
$$;

-- Whether an image may be flashed on a line: its latest release, and its recall if any.
CREATE OR REPLACE FUNCTION zidari_release_state(p_sha256 text, p_line text)
RETURNS TABLE (released boolean, for_line boolean, name text, lines text[],
               released_at timestamptz, released_by text, released_account text, note text,
               recalled boolean, recalled_at timestamptz, recalled_by text,
               recalled_account text, reason text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT r.id IS NOT NULL, r.id IS NOT NULL AND (r.lines IS NULL OR p_line = ANY (r.lines)),
           r.name, r.lines, r.released_at, r.released_by, r.account, r.note,
           c.id IS NOT NULL, c.recalled_at, c.recalled_by, c.account, c.reason
    FROM (SELECT lower(p_sha256) AS sha256) AS wanted
    LEFT JOIN LATERAL (SELECT * FROM zidari_releases AS x WHERE x.sha256 = wanted.sha256
                       ORDER BY x.released_at DESC, x.id DESC LIMIT 1) AS r ON true
    LEFT JOIN zidari_recalls AS c ON c.sha256 = wanted.sha256
$$;

-- Every released image with its latest release and its recall, newest first.
CREATE OR REPLACE FUNCTION zidari_list_releases()
RETURNS TABLE (sha256 text, name text, size bigint, part_id bigint, lines text[],
               released_at timestamptz, released_by text, released_account text, note text,
               recalled_at timestamptz, recalled_by text, recalled_account text, reason text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT * FROM (
        SELECT DISTINCT ON (r.sha256) r.sha256, r.name, r.size, r.part_id, r.lines,
               r.released_at, r.released_by, r.account AS released_account, r.note,
               c.recalled_at, c.recalled_by, c.account AS recalled_account, c.reason
        FROM zidari_releases AS r LEFT JOIN zidari_recalls AS c ON c.sha256 = r.sha256
        ORDER BY r.sha256, r.released_at DESC, r.id DESC) AS latest
    ORDER BY released_at DESC, sha256
$$;

-- A "flash again" answered yes: who, where and why, in the audit table.
CREATE OR REPLACE FUNCTION zidari_override(p_sha256 text, p_serial text, p_line text,
                                           p_fixture text, p_computer text, p_account text,
                                           p_why text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    IF coalesce(btrim(p_why), '') = '' THEN
        RAISE EXCEPTION 'an override says why' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    RETURN zidari_audit_append('override', lower(p_sha256), p_serial, p_line, p_fixture,
                               p_computer, p_account, p_why, NULL);
END
$$;

-- Retention ------------------------------------------------------------------------------------

-- Drops every month of records that ends on or before `p_before` (never the current month), and
-- keeps for each chain what was dropped of it (zidari_retention) and an audit row. The counts and
-- the interlock's table stay. Returns the number of months dropped.
-- A line computer's lease on a release: used while the database could not confirm it, or ended.
-- Sent from the line computer's spool once the database is back; `p_at` is when it happened.
CREATE OR REPLACE FUNCTION zidari_lease_event(p_sha256 text, p_line text, p_computer text,
                                              p_account text, p_what text, p_at timestamptz)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET TimeZone = 'UTC' AS $$
BEGIN
    IF coalesce(btrim(p_what), '') = '' OR p_at IS NULL THEN
        RAISE EXCEPTION 'a lease event says what happened and when'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    RETURN zidari_audit_append('lease', lower(p_sha256), NULL, p_line, NULL, p_computer,
                               p_account, p_what || ' at ' || to_char(p_at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
                               NULL);
END
$$;

CREATE OR REPLACE FUNCTION zidari_drop_months_before(p_before date, p_account text)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp SET TimeZone = 'UTC' AS $$
DECLARE
    part record;
    first date;
    dropped text[] := '{}';
    records bigint := 0;
    n bigint;
BEGIN
    IF p_before IS NULL OR p_before > date_trunc('month', now())::date THEN
        RAISE EXCEPTION 'months are dropped up to the start of this month at the latest'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM pg_advisory_xact_lock(7217002);
    FOR part IN
        SELECT c.relname, regexp_match(c.relname, E'^zidari_records_(\\d{4})_(\\d{2})$') AS ym
        FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'zidari_records'::regclass
          AND c.relname ~ E'^zidari_records_\\d{4}_\\d{2}$'
        ORDER BY c.relname
    LOOP
        first := make_date(part.ym[1]::integer, part.ym[2]::integer, 1);
        CONTINUE WHEN first + interval '1 month' > p_before;
        EXECUTE format(
            'INSERT INTO zidari_retention SELECT %L, chain_id, min(seq), max(seq), count(*), '
            '(array_agg(record_sha256 ORDER BY seq DESC))[1], '
            'min(seq) FILTER (WHERE prev_sha256 IS NULL), now() '
            'FROM %I WHERE chain_id IS NOT NULL AND seq IS NOT NULL GROUP BY chain_id',
            first, part.relname);
        EXECUTE format('SELECT count(*) FROM %I', part.relname) INTO n;
        EXECUTE format('DROP TABLE %I', part.relname);
        dropped := dropped || to_char(first, 'YYYY-MM');
        records := records + n;
    END LOOP;
    IF cardinality(dropped) > 0 THEN
        PERFORM zidari_audit_append('retention', NULL, NULL, NULL, NULL, NULL, p_account,
            format('dropped the months before %s: %s (%s records)', p_before,
                   array_to_string(dropped, ', '), records), NULL);
    END IF;
    RETURN cardinality(dropped);
END
$$;

-- The audit ------------------------------------------------------------------------------------

-- What is wrong with one record's row, in words; NULL when its body and columns agree.
CREATE OR REPLACE FUNCTION zidari_record_trouble(r zidari_records) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path = public, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD' AS $$
DECLARE
    c record;
    differing text;
BEGIN
    IF r.body IS NULL THEN
        -- Rows from version 1 never had one; a record in a chain came with one.
        RETURN CASE WHEN r.chain_id IS NOT NULL OR r.seq IS NOT NULL THEN
            'its body is gone: a record in a chain always has one, and its columns cannot be '
            'checked without it'
        END;
    ELSIF r.record_sha256 IS DISTINCT FROM encode(sha256(convert_to(r.body::text, 'UTF8')),
                                                  'hex') THEN
        RETURN 'its body is not the one stored: its SHA-256 differs';
    END IF;
    BEGIN
        SELECT * INTO c FROM zidari_columns(r.body::text);
    EXCEPTION WHEN data_exception THEN
        RETURN 'its body cannot be read: ' || SQLERRM;
    END;
    SELECT string_agg(p.key, ', ' ORDER BY p.key) INTO differing
    FROM jsonb_each(to_jsonb(c)) AS p JOIN jsonb_each(to_jsonb(r)) AS s ON s.key = p.key
    WHERE s.value IS DISTINCT FROM p.value;
    RETURN 'a column disagrees with its body: ' || differing;
END
$$;

-- The audit checks every record and every chain, and the audit table, and names what does not
-- hold:
--   removed   records missing from a chain (a gap, or its first records), not dropped by retention;
--             audit rows missing; a release or recall whose audit row has no row of its own.
--   edited    a body whose SHA-256 is not the stored one; a column that disagrees with its body;
--             a record in a chain without its body;
--             a record that the next one in its chain does not vouch for (its prev differs);
--             an audit row whose SHA-256 does not match.
--   inserted  a record that claims a place in a chain another record holds, or starts a chain
--             anew; a release or recall with no audit row.
-- and, for information: each chain's extent and its last record (vouched for by no later record
-- until the computer's next record arrives: an edit of it shows then), what retention dropped,
-- and the records that carry no chain (from version 1, or from programs before chains).
-- It comes in two halves that share no work: zidari_audit_bodies reads every record's body,
-- which keeps every core of the server busy, and zidari_audit_chains walks the chains' index,
-- which mostly waits for the disk. zidari-release runs them at once, on two connections that
-- share one snapshot, each session checking every second that the auditor is still there
-- (client_connection_check_interval, set for the session before the call: a function's own SET
-- clause comes too late to take effect); zidari_audit_check is both, one after the other.

-- Every record's body against its stored SHA-256 and its columns (edited), and how many records
-- carry no chain (unchained).
CREATE OR REPLACE FUNCTION zidari_audit_bodies()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = public, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD'
SET work_mem = '256MB' SET jit = off SET max_parallel_workers_per_gather = 4 AS $$
#variable_conflict use_column
DECLARE
    part regclass;
    reader text;
    condition text;
    -- Records from before chains: from version 1 (no chain, no body) or from a spool of a program
    -- before chains (a body, no chain). One in a chain without its body is edited, not this.
    unchained_row constant text := 'r.chain_id IS NULL AND r.seq IS NULL OR r.body IS NOT NULL '
                                   'AND (r.chain_id IS NULL OR r.seq IS NULL)';
    counted bigint;
    unchained bigint := 0;
    n bigint;
    flagged uuid[];
    whole boolean := true;
    suspect regclass[];
    f record;
BEGIN
    -- Every record's body against its stored SHA-256, and its columns against its body, in one
    -- parallel pass over every partition at once that also counts the records without a chain
    -- or a body, and names the partitions where something disagrees: the processes share out
    -- all the partitions, and none waits at each partition's end for the slowest. The pass reads
    -- bodies with zidari_audit_columns. The partitions it names are then read a partition at a
    -- time, and when it raises, every partition is: a partition where zidari_audit_columns
    -- raises is read again with zidari_columns, and one where even that raises (a body edited
    -- into one whose values cannot be read) record by record. Only where something is found are the records found
    -- again, and each is named by zidari_record_trouble.
    condition := format(
        'r.body IS NULL AND (r.chain_id IS NOT NULL OR r.seq IS NOT NULL) OR '
        'r.body IS NOT NULL AND (r.record_sha256 IS DISTINCT FROM '
        'encode(sha256(convert_to(r.body::text, %L)), %L) OR ('
        'r.record_id, r.start_utc, r.duration_s, r.version, r.com, r.device, r.baud, '
        'r.image_name, r.image_size, r.image_sha256, r.outcome, r.result, r.read_back, '
        'r.block_size, r.line, r.fixture, r.shift, r.serial, r.attempt, r.computer, '
        'r.os_user, r.stage, r.code, r.log, r.chain_id, r.seq, r.prev_sha256, '
        'r.release_sha256, r.release_confirmed, r.release_via) IS DISTINCT FROM ('
        'c.record_id, c.start_utc, c.duration_s, c.version, c.com, c.device, c.baud, '
        'c.image_name, c.image_size, c.image_sha256, c.outcome, c.result, c.read_back, '
        'c.block_size, c.line, c.fixture, c.shift, c.serial, c.attempt, c.computer, '
        'c.os_user, c.stage, c.code, c.log, c.chain_id, c.seq, c.prev_sha256, '
        'c.release_sha256, c.release_confirmed, c.release_via))',
        'UTF8', 'hex');
    BEGIN
        EXECUTE format('SELECT array_agg(p.part ORDER BY p.part) FILTER (WHERE p.flagged > 0), '
                       'coalesce(sum(p.unchained), 0) FROM (SELECT r.tableoid::regclass AS part, '
                       'count(*) FILTER (WHERE %s) AS flagged, count(*) FILTER (WHERE %s) '
                       'AS unchained FROM zidari_records AS r LEFT JOIN LATERAL '
                       'zidari_audit_columns(r.body) AS c ON true GROUP BY r.tableoid) AS p',
                       condition, unchained_row)
            INTO suspect, unchained;
    EXCEPTION WHEN data_exception THEN
        whole := false;
        unchained := 0;
    END;
    FOR part IN SELECT i.inhrelid::regclass FROM pg_inherits AS i
                WHERE i.inhparent = 'zidari_records'::regclass
                  AND (NOT whole OR i.inhrelid::regclass = ANY (suspect))
                ORDER BY 1 LOOP
        flagged := NULL;
        counted := NULL;
        FOREACH reader IN ARRAY ARRAY['zidari_audit_columns(r.body)',
                                      'zidari_columns(r.body::text)'] LOOP
            BEGIN
                EXECUTE format('SELECT count(*) FILTER (WHERE %s), count(*) FILTER (WHERE %s) '
                               'FROM %s AS r LEFT JOIN LATERAL %s AS c ON true',
                               condition, unchained_row, part, reader) INTO counted, n;
                IF counted > 0 THEN
                    EXECUTE format('SELECT array_agg(r.record_id) FROM %s AS r LEFT JOIN '
                                   'LATERAL %s AS c ON true WHERE %s', part, reader, condition)
                        INTO flagged;
                END IF;
                EXIT;
            EXCEPTION WHEN data_exception THEN
                counted := NULL;
            END;
        END LOOP;
        IF counted IS NULL THEN
            EXECUTE format('SELECT array_agg(r.record_id) FILTER (WHERE '
                           'zidari_record_trouble(r::text::zidari_records) IS NOT NULL), '
                           'count(*) FILTER (WHERE %s) FROM %s AS r', unchained_row, part)
                INTO flagged, n;
        END IF;
        IF NOT whole THEN
            unchained := unchained + n;
        END IF;
        CONTINUE WHEN flagged IS NULL;
        FOR f IN SELECT r.chain_id, r.seq, r.record_id, r.start_utc,
                        zidari_record_trouble(r) AS trouble
                 FROM zidari_records AS r
                 WHERE r.record_id = ANY (flagged) AND r.tableoid = part
                 ORDER BY r.start_utc LOOP
            CONTINUE WHEN f.trouble IS NULL;
            kind := 'edited';
            chain_id := f.chain_id;
            seq := f.seq;
            record_id := f.record_id;
            start_utc := f.start_utc;
            what := f.trouble;
            RETURN NEXT;
        END LOOP;
    END LOOP;
    IF unchained > 0 THEN
        kind := 'unchained';
        chain_id := NULL;
        seq := NULL;
        record_id := NULL;
        start_utc := NULL;
        what := format('%s records carry no chain or no body (written before records were '
                       'chained): their places cannot be checked', unchained);
        RETURN NEXT;
    END IF;
END
$$;

-- Every chain in order (removed, edited, inserted), each chain's extent (chain) and what
-- retention dropped of it (retention); the audit table's own chain, and the releases and recalls
-- against it.
CREATE OR REPLACE FUNCTION zidari_audit_chains()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = public, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD'
SET work_mem = '256MB' SET jit = off AS $$
#variable_conflict use_column
DECLARE
    f record;
    dropped bigint;
    anchor zidari_retention;
    begins bigint;
    first_seq bigint;
    chains uuid[] := '{}';
    kept bigint[] := '{}';
    firsts bigint[] := '{}';
    lasts bigint[] := '{}';
BEGIN
    -- Each chain in order, from its index alone, in one pass: gaps, broken links, second starts
    -- and places claimed twice, and where each chain begins and ends. Only the rows that look
    -- wrong, and each chain's first and last, come out of the walk.
    FOR f IN
        SELECT * FROM (
            SELECT l.*, coalesce(l.seq = l.before_seq OR l.seq = l.after_seq
                   OR l.before_seq IS NULL AND l.prev_sha256 IS NOT NULL
                   OR l.before_seq IS NOT NULL AND l.prev_sha256 IS NULL
                   OR l.seq > l.before_seq + 1
                   OR l.seq = l.before_seq + 1 AND l.prev_sha256 IS DISTINCT FROM l.before_sha,
                   false) AS wrong
            FROM (SELECT r.chain_id, r.seq, r.record_id, r.record_sha256, r.prev_sha256,
                         lag(r.seq) OVER w AS before_seq,
                         lag(r.record_sha256) OVER w AS before_sha,
                         lag(r.record_id) OVER w AS before_id, lead(r.seq) OVER w AS after_seq,
                         row_number() OVER w AS records
                  FROM zidari_records AS r WHERE r.chain_id IS NOT NULL AND r.seq IS NOT NULL
                  WINDOW w AS (PARTITION BY r.chain_id ORDER BY r.seq)) AS l) AS l
        WHERE l.wrong OR l.before_seq IS NULL OR l.after_seq IS NULL
    LOOP
        IF f.before_seq IS NULL THEN
            first_seq := f.seq;
        END IF;
        IF f.after_seq IS NULL THEN
            chains := chains || f.chain_id;
            kept := kept || f.records;
            firsts := firsts || first_seq;
            lasts := lasts || f.seq;
        END IF;
        CONTINUE WHEN NOT f.wrong;
        chain_id := f.chain_id;
        record_id := f.record_id;
        SELECT r.start_utc INTO start_utc FROM zidari_records AS r
        WHERE r.chain_id = f.chain_id AND r.seq = f.seq AND r.record_id = f.record_id;
        IF f.seq = f.before_seq OR f.seq = f.after_seq THEN
            -- The record its successor vouches for holds the place; the others were put there.
            CONTINUE WHEN EXISTS (SELECT FROM zidari_records AS n
                                  WHERE n.chain_id = f.chain_id AND n.seq = f.seq + 1
                                    AND n.prev_sha256 = f.record_sha256);
            kind := 'inserted';
            seq := f.seq;
            SELECT count(*) INTO dropped FROM zidari_records AS r
            WHERE r.chain_id = f.chain_id AND r.seq = f.seq;
            what := format('%s records claim place %s of this chain, and no later record vouches '
                           'for this one', dropped, f.seq);
            RETURN NEXT;
            CONTINUE;
        END IF;
        IF f.before_seq IS NOT NULL AND f.prev_sha256 IS NULL THEN
            kind := 'inserted';
            seq := f.seq;
            what := format('it starts this chain anew (no prev) after place %s', f.before_seq);
            RETURN NEXT;
            CONTINUE;
        END IF;
        -- What retention dropped of this chain just before this record.
        SELECT * INTO anchor FROM zidari_retention AS a
        WHERE a.chain_id = f.chain_id AND a.last_seq = f.seq - 1;
        IF f.before_seq IS NULL THEN
            -- The first record kept: the ones before it were dropped by retention, or removed.
            SELECT coalesce(sum(a.records), 0), min(a.start_seq) INTO dropped, begins
            FROM zidari_retention AS a WHERE a.chain_id = f.chain_id AND a.last_seq < f.seq;
            IF begins IS NULL OR dropped <> f.seq - begins THEN
                kind := 'removed';
                seq := f.seq - 1;
                what := format('the records before place %s of this chain are missing (its first '
                               'kept record has a prev)', f.seq);
                RETURN NEXT;
                CONTINUE;
            END IF;
        ELSIF f.seq > f.before_seq + 1 THEN
            SELECT coalesce(sum(a.records), 0) INTO dropped
            FROM zidari_retention AS a
            WHERE a.chain_id = f.chain_id AND a.first_seq > f.before_seq AND a.last_seq < f.seq;
            IF dropped <> f.seq - f.before_seq - 1 THEN
                kind := 'removed';
                seq := f.before_seq + 1;
                what := format('places %s to %s of this chain are missing, between record %s and '
                               'this one', f.before_seq + 1, f.seq - 1, f.before_id);
                RETURN NEXT;
                CONTINUE;
            END IF;
        ELSE
            -- Another record that claims the place before may be the one this one vouches for.
            CONTINUE WHEN EXISTS (SELECT FROM zidari_records AS b
                                  WHERE b.chain_id = f.chain_id AND b.seq = f.before_seq
                                    AND b.record_sha256 = f.prev_sha256);
            anchor := NULL;
            anchor.last_sha256 := f.before_sha;
        END IF;
        IF anchor.last_sha256 IS NOT NULL AND f.prev_sha256 IS DISTINCT FROM anchor.last_sha256 THEN
            kind := 'edited';
            seq := f.seq - 1;
            what := format('the record before place %s is not the one this record vouches for: '
                           'it was edited or replaced, or this record was put in its place', f.seq);
            RETURN NEXT;
        END IF;
    END LOOP;

    -- Each chain's extent, and its last record.
    FOR f IN
        SELECT x.chain_id, x.records, x.first_seq, x.last_seq, r.record_id, r.start_utc
        FROM unnest(chains, kept, firsts, lasts) AS x (chain_id, records, first_seq, last_seq)
        JOIN LATERAL (SELECT * FROM zidari_records AS r
                      WHERE r.chain_id = x.chain_id AND r.seq = x.last_seq
                      ORDER BY r.record_id LIMIT 1) AS r ON true
        ORDER BY x.chain_id
    LOOP
        kind := 'chain';
        chain_id := f.chain_id;
        seq := f.last_seq;
        record_id := f.record_id;
        start_utc := f.start_utc;
        what := format('%s records kept, places %s to %s; the last is vouched for by no later '
                       'record yet', f.records, f.first_seq, f.last_seq);
        RETURN NEXT;
    END LOOP;
    FOR f IN SELECT a.chain_id, sum(a.records) AS records, min(a.first_seq) AS first_seq,
                    max(a.last_seq) AS last_seq, max(a.month) AS month
             FROM zidari_retention AS a GROUP BY a.chain_id ORDER BY a.chain_id LOOP
        kind := 'retention';
        chain_id := f.chain_id;
        seq := f.last_seq;
        record_id := NULL;
        start_utc := NULL;
        what := format('%s records dropped by retention, places %s to %s, months up to %s',
                       f.records, f.first_seq, f.last_seq, to_char(f.month, 'YYYY-MM'));
        RETURN NEXT;
    END LOOP;

    -- The audit table's own chain, and the releases and recalls against it.
    chain_id := NULL;
    seq := NULL;
    record_id := NULL;
    FOR f IN
        SELECT a.id, a.at, a.kind AS what_kind, a.prev_sha256, a.row_sha256,
               zidari_audit_sha256(a) AS computed, lag(a.row_sha256) OVER (ORDER BY a.id) AS before,
               lag(a.id) OVER (ORDER BY a.id) AS before_id
        FROM zidari_audit AS a ORDER BY a.id
    LOOP
        start_utc := f.at;
        IF f.computed IS DISTINCT FROM f.row_sha256 THEN
            kind := 'edited';
            what := format('audit row %s (%s) is not as it was written: its SHA-256 differs',
                           f.id, f.what_kind);
            RETURN NEXT;
        END IF;
        IF f.before_id IS NULL AND f.prev_sha256 IS NOT NULL THEN
            kind := 'removed';
            what := format('the audit rows before row %s are missing', f.id);
            RETURN NEXT;
        ELSIF f.before_id IS NOT NULL AND f.prev_sha256 IS DISTINCT FROM f.before THEN
            kind := 'removed';
            what := format('audit rows between row %s and row %s are missing, or row %s was '
                           'edited', f.before_id, f.id, f.before_id);
            RETURN NEXT;
        END IF;
    END LOOP;
    FOR f IN
        SELECT 'release' AS what_kind, x.id, x.sha256, x.released_at AS at, a.id AS audit_id
        FROM zidari_releases AS x
        LEFT JOIN zidari_audit AS a ON a.kind = 'release' AND a.ref = x.id AND a.sha256 = x.sha256
        UNION ALL
        SELECT 'recall', x.id, x.sha256, x.recalled_at, a.id
        FROM zidari_recalls AS x
        LEFT JOIN zidari_audit AS a ON a.kind = 'recall' AND a.ref = x.id AND a.sha256 = x.sha256
    LOOP
        CONTINUE WHEN f.audit_id IS NOT NULL;
        kind := 'inserted';
        start_utc := f.at;
        what := format('%s %s of image %s has no audit row: it was added by hand, or its audit '
                       'row was removed', f.what_kind, f.id, f.sha256);
        RETURN NEXT;
    END LOOP;
    FOR f IN
        SELECT a.id, a.kind AS what_kind, a.ref, a.sha256, a.at FROM zidari_audit AS a
        WHERE a.kind = 'release'
          AND NOT EXISTS (SELECT FROM zidari_releases AS x WHERE x.id = a.ref AND x.sha256 = a.sha256)
           OR a.kind = 'recall'
          AND NOT EXISTS (SELECT FROM zidari_recalls AS x WHERE x.id = a.ref AND x.sha256 = a.sha256)
    LOOP
        kind := 'removed';
        start_utc := f.at;
        what := format('%s %s of image %s, in audit row %s, is missing or altered', f.what_kind,
                       f.ref, f.sha256, f.id);
        RETURN NEXT;
    END LOOP;
END
$$;

-- The whole audit in one call, for a look with psql.
CREATE OR REPLACE FUNCTION zidari_audit_check()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT * FROM zidari_audit_bodies()
    UNION ALL
    SELECT * FROM zidari_audit_chains()
$$;

-- Rows from version 1 ---------------------------------------------------------------------------

DO $move$
BEGIN
    IF to_regclass('zidari_records_v1') IS NULL THEN
        RETURN;
    END IF;
    PERFORM zidari_month(month)
    FROM (SELECT DISTINCT date_trunc('month', start_utc) AS month FROM zidari_records_v1) AS m;
    INSERT INTO zidari_records (record_id, start_utc, duration_s, version, com, device, baud,
                                image_name, image_size, image_sha256, outcome, result, read_back,
                                block_size, line, fixture, shift, serial, attempt, computer,
                                os_user, stage, code, log, received_utc)
    SELECT record_id, start_utc, duration_s, version, com, device, baud, image_name, image_size,
           image_sha256, outcome, result, read_back, block_size, line, fixture, shift, serial,
           attempt, computer, os_user, stage, code, log, received_utc
    FROM zidari_records_v1
    ON CONFLICT DO NOTHING;
    DROP TABLE zidari_records_v1;
    PERFORM zidari_count_all();
END
$move$;

-- Grants ---------------------------------------------------------------------------------------

-- Nothing for anyone but what is granted below, also after an earlier setup granted more.
DO $revoke$
DECLARE
    object text;
BEGIN
    FOR object IN SELECT c.oid::regclass::text FROM pg_class AS c
                  WHERE c.relnamespace = 'public'::regnamespace AND c.relname LIKE E'zidari\\_%'
                    AND c.relkind IN ('r', 'p', 'v', 'S') LOOP
        EXECUTE format('REVOKE ALL ON %s FROM PUBLIC, zidari_station, zidari_engineer, '
                       'zidari_reader', object);
    END LOOP;
    FOR object IN SELECT p.oid::regprocedure::text FROM pg_proc AS p
                  WHERE p.pronamespace = 'public'::regnamespace AND p.proname LIKE E'zidari\\_%' LOOP
        EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC, zidari_station, zidari_engineer, '
                       'zidari_reader', object);
    END LOOP;
END
$revoke$;

GRANT SELECT ON zidari_schema TO zidari_station, zidari_reader;
GRANT SELECT ON zidari_records, zidari_units, zidari_counts, zidari_unit_periods, zidari_releases,
    zidari_recalls, zidari_audit, zidari_retention TO zidari_reader;
GRANT EXECUTE ON FUNCTION zidari_add_record(text), zidari_add_records(text[]),
    zidari_serial_history(text),
    zidari_release_state(text, text),
    zidari_override(text, text, text, text, text, text, text),
    zidari_lease_event(text, text, text, text, text, timestamptz) TO zidari_station;
GRANT EXECUTE ON FUNCTION zidari_release(text, text, bigint, bigint, text[], text, text),
    zidari_recall(text, text, text) TO zidari_engineer;
GRANT EXECUTE ON FUNCTION zidari_release_state(text, text), zidari_list_releases(),
    zidari_units_flashed_with(text), zidari_audit_check(), zidari_audit_bodies(),
    zidari_audit_chains(), zidari_readable(text),
    zidari_columns(text) TO zidari_reader;

-- The version, and the setup in the audit table ------------------------------------------------

DO $version$
DECLARE
    was integer;
BEGIN
    SELECT max(version) INTO was FROM zidari_schema;
    IF was IS DISTINCT FROM 2 THEN
        DELETE FROM zidari_schema;
        INSERT INTO zidari_schema (version) VALUES (2);
    END IF;
    PERFORM zidari_audit_append('setup', NULL, NULL, NULL, NULL, NULL,
                                current_setting('zidari.account', true),
                                CASE WHEN was IS NULL THEN 'schema version 2 made'
                                     WHEN was = 2 THEN 'schema version 2 applied again'
                                     ELSE format('schema upgraded from version %s to 2', was)
                                END, NULL);
END
$version$;

RESET ROLE;
COMMIT;
