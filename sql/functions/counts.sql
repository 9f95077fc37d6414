-- The report's counts and the interlock's table, kept as records arrive.
--
-- A group is a period (a UTC day, or a shift's label) with a line, fixture, computer and image;
-- its key is the MD5 of those as a JSON array. A unit is its serial, a run without one a unit of
-- its own. A unit's first pass is its first attempt in the group (the record's attempt, then its
-- start): a clock stepped back between two runs of a unit does not make the second its first.
-- Groups counted before the attempt was kept (zidari.unit_periods.first_attempt NULL) go on by
-- start, as they were counted.

-- The group key of a period with a run's line, fixture, computer and image. No SET clause, so
-- that zidari.count_all inlines it; everything in it is named with its schema.
CREATE FUNCTION zidari.group_key(p_kind text, p_period text, p_line text, p_fixture text,
                                 p_computer text, p_image_name text, p_image_sha256 text)
RETURNS uuid
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT pg_catalog.md5(pg_catalog.json_build_array(
               p_kind, p_period, COALESCE(p_line, ''::text), COALESCE(p_fixture, ''::text),
               COALESCE(p_computer, ''::text), COALESCE(p_image_name, ''::text),
               COALESCE(p_image_sha256, ''::text))::text)::uuid
$$;
COMMENT ON FUNCTION zidari.group_key(text, text, text, text, text, text, text) IS
    'The key of a report''s group: the MD5 of its kind, period, line, fixture, computer and '
    'image as a JSON array.';

-- Counts one new run into the report's groups (its day and its shift) and the interlock's table.
-- Rows are locked in one order (day before shift, a unit before its group, the interlock last),
-- so that writers of the same groups queue and never deadlock.
CREATE FUNCTION zidari.count(p_start timestamptz, p_attempt integer, p_line text,
                             p_fixture text, p_computer text, p_shift text, p_image_name text,
                             p_image_sha256 text, p_serial text, p_outcome text)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    ok boolean := p_outcome = 'flashed';
    unit text := nullif(p_serial, '');
    kinds text[] := ARRAY['day', 'shift']::text[];
    periods text[] := ARRAY[to_char(p_start AT TIME ZONE 'UTC', 'YYYY-MM-DD'),
                            coalesce(p_shift, '')]::text[];
    k integer;
    gkey uuid;
    seen zidari.unit_periods;
    fresh boolean;
    earlier boolean;
    d_units integer;
    d_flashed integer;
    d_first integer;
    d_repeats integer;
BEGIN
    FOR k IN 1 .. 2 LOOP
        gkey := zidari.group_key(kinds[k], periods[k], p_line, p_fixture, p_computer,
                                 p_image_name, p_image_sha256);
        IF unit IS NULL THEN
            fresh := true;
        ELSE
            -- Most runs are a unit's first in its group: the insert is tried first.
            LOOP
                INSERT INTO zidari.unit_periods AS u
                    (group_key, serial, first_start, first_flashed, flashed, failed,
                     first_attempt)
                VALUES (gkey, unit, p_start, ok, ok::integer, (NOT ok)::integer,
                        coalesce(p_attempt, 2147483647))
                ON CONFLICT DO NOTHING;
                IF FOUND THEN
                    fresh := true;
                    EXIT;
                END IF;
                SELECT * INTO seen FROM zidari.unit_periods AS u
                WHERE u.group_key = gkey AND u.serial = unit FOR UPDATE;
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
            earlier := CASE WHEN seen.first_attempt IS NULL THEN p_start < seen.first_start
                            ELSE (coalesce(p_attempt, 2147483647), p_start)
                                 < (seen.first_attempt, seen.first_start) END;
            d_units := 0;
            d_flashed := (ok AND seen.flashed = 0)::integer;
            d_repeats := (ok AND seen.flashed = 1)::integer;
            d_first := CASE WHEN earlier THEN ok::integer - seen.first_flashed::integer ELSE 0 END;
            UPDATE zidari.unit_periods AS u
            SET first_start = CASE WHEN earlier THEN p_start ELSE u.first_start END,
                first_attempt = CASE WHEN earlier AND u.first_attempt IS NOT NULL
                                     THEN coalesce(p_attempt, 2147483647)
                                     ELSE u.first_attempt END,
                first_flashed = CASE WHEN earlier THEN ok ELSE u.first_flashed END,
                flashed = u.flashed + ok::integer,
                failed = u.failed + (NOT ok)::integer
            WHERE u.group_key = gkey AND u.serial = unit;
        END IF;
        INSERT INTO zidari.counts AS c
            (group_key, kind, period, line, fixture, computer, image_name, image_sha256, units,
             flashed, failed, first_pass, repeats)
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
        INSERT INTO zidari.units AS z
            (serial, image_sha256, runs, flashed_runs, last_flashed, line, fixture, computer)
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
COMMENT ON FUNCTION zidari.count(timestamptz, integer, text, text, text, text, text, text, text,
                                 text) IS
    'Counts one new run into its day''s and its shift''s group of the report, and into the '
    'interlock''s table.';

-- Works out the counts and the interlock's table afresh from the records, as zidari.count would
-- have kept them (the owner's, after records went in in bulk; it forgets what retention dropped).
CREATE FUNCTION zidari.count_all() RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    TRUNCATE zidari.counts, zidari.unit_periods, zidari.units;
    CREATE TEMPORARY TABLE zidari_runs ON COMMIT DROP AS
    SELECT zidari.group_key(p.kind, p.period, r.line, r.fixture, r.computer, r.image_name,
                            r.image_sha256) AS gkey,
           p.kind, p.period, coalesce(r.line, '') AS line, coalesce(r.fixture, '') AS fixture,
           coalesce(r.computer, '') AS computer, coalesce(r.image_name, '') AS image_name,
           coalesce(r.image_sha256, '') AS image_sha256, nullif(r.serial, '') AS unit,
           r.outcome = 'flashed' AS ok, coalesce(r.attempt, 2147483647) AS attempt, r.start_utc,
           r.received_utc, r.record_id
    FROM zidari.records AS r
    CROSS JOIN LATERAL (VALUES ('day', to_char(r.start_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD')),
                               ('shift', coalesce(r.shift, ''))) AS p (kind, period);

    INSERT INTO zidari.unit_periods
        (group_key, serial, first_start, first_flashed, flashed, failed, first_attempt)
    SELECT x.gkey, x.unit,
           (array_agg(x.start_utc ORDER BY x.attempt, x.start_utc, x.received_utc,
                      x.record_id))[1],
           (array_agg(x.ok ORDER BY x.attempt, x.start_utc, x.received_utc, x.record_id))[1],
           count(*) FILTER (WHERE x.ok), count(*) FILTER (WHERE NOT x.ok), min(x.attempt)
    FROM pg_temp.zidari_runs AS x WHERE x.unit IS NOT NULL
    GROUP BY x.gkey, x.unit;

    INSERT INTO zidari.counts
        (group_key, kind, period, line, fixture, computer, image_name, image_sha256, units,
         flashed, failed, first_pass, repeats)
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
               FROM zidari.unit_periods AS p GROUP BY p.group_key) AS u
        ON u.group_key = g.gkey;

    INSERT INTO zidari.units
        (serial, image_sha256, runs, flashed_runs, last_flashed, line, fixture, computer)
    SELECT r.serial, r.image_sha256, count(*), count(*) FILTER (WHERE r.outcome = 'flashed'),
           max(r.start_utc) FILTER (WHERE r.outcome = 'flashed'),
           (array_agg(r.line ORDER BY r.start_utc DESC, r.received_utc DESC)
                FILTER (WHERE r.outcome = 'flashed'))[1],
           (array_agg(r.fixture ORDER BY r.start_utc DESC, r.received_utc DESC)
                FILTER (WHERE r.outcome = 'flashed'))[1],
           (array_agg(r.computer ORDER BY r.start_utc DESC, r.received_utc DESC)
                FILTER (WHERE r.outcome = 'flashed'))[1]
    FROM zidari.records AS r
    WHERE r.serial <> '' AND r.image_sha256 IS NOT NULL
    GROUP BY r.serial, r.image_sha256;
    DROP TABLE pg_temp.zidari_runs;
END
$$;
COMMENT ON FUNCTION zidari.count_all() IS
    'Works out the report''s counts and the interlock''s table afresh from the records (the '
    'owner''s, after a bulk load; what retention dropped is forgotten).';
