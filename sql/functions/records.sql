-- Adding records, the interlock's questions and a chain's anchor: what a line computer calls.

-- Adds records given as their JSON lines, all or none: for each, in order, true when it is new,
-- false when the database has it already (the same id, start and body). The first record the
-- database cannot take refuses them all, with an SQLSTATE of class 22 (a value it cannot take) or
-- 23 (a constraint, or a computer or chain of another role's: 23Z01) and its own words. Each body
-- is read once, and the records go in with one INSERT: a statement a record, each with its own
-- plan to start and its own way to its month's partition, cost as much again as the record
-- itself (a spool of 100 000 records replayed). Each new record is then counted, in order.
CREATE FUNCTION zidari.add_batch(p_bodies text[]) RETURNS boolean[]
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD' AS $$
DECLARE
    parsed zidari.records[];
    r zidari.records;
    f record;
    outcomes boolean[] := array_fill(false, ARRAY[cardinality(p_bodies)]);
    i integer := 1;
    again text;
BEGIN
    IF array_position(p_bodies, NULL::text) IS NOT NULL THEN
        RAISE EXCEPTION 'the record is empty' USING ERRCODE = 'not_null_violation';
    END IF;
    parsed := ARRAY(SELECT c
                    FROM unnest(p_bodies) WITH ORDINALITY AS b (body, ord)
                    CROSS JOIN LATERAL zidari.record_of_lenient(
                        b.body, now(), encode(sha256(convert_to(b.body, 'UTF8'::name)), 'hex'),
                        session_user::text) AS c
                    ORDER BY b.ord);
    FOREACH r IN ARRAY parsed LOOP
        IF r.record_id IS NULL THEN
            RAISE EXCEPTION 'the record has no record_id' USING ERRCODE = 'not_null_violation';
        ELSIF r.start_utc IS NULL THEN
            RAISE EXCEPTION 'the record has no start' USING ERRCODE = 'not_null_violation';
        ELSIF r.outcome IS NULL THEN
            RAISE EXCEPTION 'the record has no outcome' USING ERRCODE = 'not_null_violation';
        ELSIF NOT isfinite(r.start_utc) OR r.start_utc < '2000-01-01 00:00:00+00'::timestamptz
              OR r.start_utc >= now() + interval '1 day' THEN
            -- A month is made for each start: a clock far off must not make months by the
            -- thousand.
            RAISE EXCEPTION 'the record''s start % is before 2000 or more than a day ahead of '
                'the database''s clock', r.start_utc USING ERRCODE = 'datetime_field_overflow';
        END IF;
    END LOOP;
    -- Each computer and chain of the batch sends as this role (the first of their records
    -- named when it does not).
    FOR f IN SELECT DISTINCT ON (p.computer, p.chain_id) p.record_id, p.computer, p.chain_id
             FROM unnest(parsed) WITH ORDINALITY AS p
             ORDER BY p.computer, p.chain_id, p.ordinality LOOP
        PERFORM zidari.check_sender(format('record %s', f.record_id), f.computer, f.chain_id);
    END LOOP;
    PERFORM zidari.month(m.month_start)
    FROM (SELECT DISTINCT date_trunc('month', p.start_utc) AS month_start
          FROM unnest(parsed) AS p) AS m;
    -- The new ones come back in the order they went in, which is the order they were sent: the
    -- first of two with the same id and start is the one taken.
    FOR f IN
        INSERT INTO zidari.records AS z
        SELECT (parsed[o]).* FROM generate_subscripts(parsed, 1) AS o ORDER BY o
        ON CONFLICT (record_id, start_utc) DO NOTHING
        RETURNING z.record_id, z.start_utc, z.attempt, z.line, z.fixture, z.computer, z.shift,
                  z.image_name, z.image_sha256, z.serial, z.outcome, z.os_user,
                  z.body::text AS body, z.duration_s, z.stage, z.code
    LOOP
        WHILE (parsed[i]).record_id <> f.record_id OR (parsed[i]).start_utc <> f.start_utc LOOP
            i := i + 1;
        END LOOP;
        outcomes[i] := true;
        PERFORM zidari.count(f.start_utc, f.attempt, f.line, f.fixture, f.computer, f.shift,
                             f.image_name, f.image_sha256, f.serial, f.outcome);
        PERFORM zidari.floor_take(f.start_utc, f.attempt, f.line, f.fixture, f.shift,
                                  f.outcome, f.duration_s, f.stage, f.code);
        -- A unit flashed again on purpose is an override: it goes into the audit with the
        -- record that tells it, whenever that arrives (a line computer may have been offline).
        -- A body without "again" and without a backslash (that an escaped key would need) has
        -- none, and is not read again for it.
        IF strpos(f.body, '"again"') > 0 OR strpos(f.body, E'\\') > 0 THEN
            again := zidari.readable(f.body)::json -> 'again' ->> 'why';
            IF coalesce(btrim(again), '') <> '' THEN
                PERFORM zidari.audit_append('override'::text, lower(f.image_sha256), f.serial,
                                            f.line, f.fixture, f.computer, f.os_user, again,
                                            NULL::bigint, NULL::text);
            END IF;
        END IF;
    END LOOP;
    IF false = ANY (outcomes) THEN
        SELECT p.record_id, p.start_utc INTO f
        FROM unnest(parsed) WITH ORDINALITY AS p
        JOIN zidari.records AS z ON z.record_id = p.record_id AND z.start_utc = p.start_utc
        WHERE z.body::text <> p.body::text
        ORDER BY p.ordinality LIMIT 1;
        IF FOUND THEN
            RAISE EXCEPTION 'record % of % is stored already, with another body',
                f.record_id, f.start_utc USING ERRCODE = 'unique_violation';
        END IF;
    END IF;
    RETURN outcomes;
END
$$;
COMMENT ON FUNCTION zidari.add_batch(text[]) IS
    'Adds records given as their JSON lines, all or none; for each, whether it is new.';

-- Adds one record, given as its JSON line: true when it is new, false when the database has it
-- already (the same id, start and body). A record the database cannot take is refused with an
-- SQLSTATE of class 22 (a value it cannot take) or 23 (a constraint), and its own words.
CREATE FUNCTION zidari.add_record(p_body text) RETURNS boolean
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT (zidari.add_batch(ARRAY[p_body]::text[]))[1]
$$;
COMMENT ON FUNCTION zidari.add_record(text) IS
    'A line computer adds one record, its JSON line as written: true when it is new.';

-- Adds records given as their JSON lines, each as zidari.add_record adds it, in one transaction:
-- a line computer's spool goes in with one commit for many records, not a commit (and a wait for
-- the server's disk) a record. For each, in order: true when it is new, false when the database
-- has it already, or NULL with the SQLSTATE and the database's words when it refuses the record
-- (class 22 or 23), which stops none of the others. Any other error fails the whole call. They
-- go in together (zidari.add_batch); when the database refuses one, that is undone and each goes
-- alone, in a subtransaction of its own, so that only the one at fault is refused.
CREATE FUNCTION zidari.add_records(p_bodies text[])
RETURNS TABLE (added boolean, refused_state text, refused_why text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    outcomes boolean[];
    body text;
BEGIN
    BEGIN
        outcomes := zidari.add_batch(p_bodies);
    EXCEPTION WHEN data_exception OR integrity_constraint_violation THEN
        outcomes := NULL;
    END;
    IF outcomes IS NOT NULL THEN
        RETURN QUERY SELECT o.new, NULL::text, NULL::text
                     FROM unnest(outcomes) WITH ORDINALITY AS o (new, ord) ORDER BY o.ord;
        RETURN;
    END IF;
    FOREACH body IN ARRAY p_bodies LOOP
        BEGIN
            added := (zidari.add_batch(ARRAY[body]::text[]))[1];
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
COMMENT ON FUNCTION zidari.add_records(text[]) IS
    'A line computer adds records, their JSON lines as written, in one transaction: for each, '
    'whether it is new, or why the database refuses it (stopping none of the others).';

-- A line computer vouches for its chain's head: the newest record of `p_chain` the database has
-- taken from it, at place `p_seq`, with its id and SHA-256. Sent as records go in and every few
-- minutes while it runs, so that a newest record removed afterwards, whose place no later record
-- names, is named by the audit all the same. An anchor never moves back.
CREATE FUNCTION zidari.anchor(p_chain uuid, p_seq bigint, p_record uuid, p_sha256 text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF p_chain IS NULL OR p_record IS NULL OR p_seq IS NULL OR p_seq < 1
       OR coalesce(p_sha256, '') !~ '^[0-9a-f]{64}$' THEN
        RAISE EXCEPTION 'an anchor names a chain, a place from 1 on, a record and its SHA-256'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zidari.check_sender(format('the anchor of record %s', p_record), NULL::text,
                                p_chain);
    INSERT INTO zidari.anchors AS a (chain_id, seq, record_id, record_sha256, sender,
                                     anchored_at)
    VALUES (p_chain, p_seq, p_record, p_sha256, session_user::text, now())
    ON CONFLICT (chain_id) DO UPDATE
    SET seq = excluded.seq, record_id = excluded.record_id,
        record_sha256 = excluded.record_sha256, sender = excluded.sender,
        anchored_at = excluded.anchored_at
    WHERE a.seq <= excluded.seq;
END
$$;
COMMENT ON FUNCTION zidari.anchor(uuid, bigint, uuid, text) IS
    'A line computer vouches for the newest record of its chain that the database has taken.';

-- The interlock's question: what `p_serial` has had, image by image.
CREATE FUNCTION zidari.serial_history(p_serial text)
RETURNS TABLE (image_sha256 text, runs integer, flashed_runs integer, last_flashed timestamptz,
               line text, fixture text, computer text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT u.image_sha256, u.runs, u.flashed_runs, u.last_flashed, u.line, u.fixture, u.computer
    FROM zidari.units AS u WHERE u.serial = p_serial
$$;
COMMENT ON FUNCTION zidari.serial_history(text) IS
    'The interlock''s question: a serial''s runs and last flash, image by image.';

-- The serials flashed with an image, with their last flashed run, and the images recalled among
-- all those each was flashed with (this one, or one before or after it): a unit flashed with a
-- recalled image is set aside whatever it holds now, until someone has looked at it.
CREATE FUNCTION zidari.units_flashed_with(p_sha256 text)
RETURNS TABLE (serial text, runs integer, flashed_runs integer, last_flashed timestamptz,
               line text, fixture text, computer text, recalled text[])
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT u.serial, u.runs, u.flashed_runs, u.last_flashed, u.line, u.fixture, u.computer,
           ARRAY(SELECT o.image_sha256
                 FROM zidari.units AS o JOIN zidari.recalls AS r ON r.sha256 = o.image_sha256
                 WHERE o.serial = u.serial AND o.flashed_runs > 0
                 ORDER BY r.recalled_at, o.image_sha256)
    FROM zidari.units AS u WHERE u.image_sha256 = lower(p_sha256) AND u.flashed_runs > 0
    ORDER BY u.serial
$$;
COMMENT ON FUNCTION zidari.units_flashed_with(text) IS
    'Every serial flashed with an image, with its runs, where and when it was last flashed, and '
    'the SHA-256 of each recalled image it was ever flashed with (in the order of the recalls).';
