-- Reading a record's body into the row it makes. zidari.records is the one list of a record's
-- columns: the readers return its rows, the insert takes them whole, and the audit compares a
-- stored row with the one its body makes, byte for byte (*=), column by column without naming
-- one. Each reader's SELECT list follows the table's columns in their order, and the audit
-- names any row of a sound record that disagrees (tests/tst_database.cpp).
--
-- The readers carry no SET clause, which would stop PostgreSQL from inlining them into the
-- audit's pass over millions of records: they name every object with its schema, and the
-- functions that call them pin the search path.

-- A record's body, readable by json_to_record, which cannot turn a "\u0000" escape (that a unit's
-- reply can put into a log line) into text: such an escape, and only a real one (not an escaped
-- backslash before "u0000"), becomes "\u2400" (SYMBOL FOR NULL) for the columns; the body column
-- keeps the record as it was.
CREATE FUNCTION zidari.readable(p_body text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN pg_catalog.strpos(p_body, E'\\u0000'::text) = 0 THEN p_body
                ELSE pg_catalog.regexp_replace(p_body,
                                               E'(?<!\\\\)((?:\\\\\\\\)*)\\\\u0000'::text,
                                               E'\\1\\\\u2400'::text, 'g'::text)
           END
$$;
COMMENT ON FUNCTION zidari.readable(text) IS
    'A body with every real \u0000 escape made \u2400, so that json_to_record can read it.';

-- The row a body makes, with what the database adds beside it. Times without an offset are
-- read as UTC: callers run with TimeZone UTC. Lenient as the insert has always been: a small
-- object that is no object gives NULLs, a whole number written with a fraction (4096.0) is
-- rounded; the log keeps its JSON text as written.
CREATE FUNCTION zidari.record_of_lenient(p_body text, p_received timestamptz, p_sha256 text,
                                         p_sender text)
RETURNS SETOF zidari.records
LANGUAGE sql STABLE PARALLEL SAFE AS $$
    SELECT x.record_id, x.start, x.duration_s, x.version, p.com::integer, p.device,
           p.baud::integer, i.name, i.size::bigint, i.sha256, x.outcome, x.result, x.read_back,
           x.block_size::integer, x.line, x.fixture, x.shift, x.serial, x.attempt::integer,
           x.computer, x."user", x.stage, x.code, x.log::text, p_received, p_body::json,
           p_sha256, c.id, c.seq::bigint, c.prev, l.sha256, l.confirmed, l.via, p_sender
    FROM pg_catalog.json_to_record(zidari.readable(p_body)::json) AS x (
             record_id uuid, start timestamptz, duration_s double precision, version text,
             port json, image json, outcome text, result text, read_back text,
             block_size numeric, line text, fixture text, shift text, serial text,
             attempt numeric, computer text, "user" text, stage text, code text, log json,
             chain json, release json)
    LEFT JOIN LATERAL pg_catalog.json_to_record(
        CASE WHEN pg_catalog.json_typeof(x.port) = 'object'::text THEN x.port END)
        AS p (com numeric, device text, baud numeric) ON true
    LEFT JOIN LATERAL pg_catalog.json_to_record(
        CASE WHEN pg_catalog.json_typeof(x.image) = 'object'::text THEN x.image END)
        AS i (name text, size numeric, sha256 text) ON true
    LEFT JOIN LATERAL pg_catalog.json_to_record(
        CASE WHEN pg_catalog.json_typeof(x.chain) = 'object'::text THEN x.chain END)
        AS c (id uuid, seq numeric, prev text) ON true
    LEFT JOIN LATERAL pg_catalog.json_to_record(
        CASE WHEN pg_catalog.json_typeof(x.release) = 'object'::text THEN x.release END)
        AS l (sha256 text, confirmed timestamptz, via text) ON true
$$;
COMMENT ON FUNCTION zidari.record_of_lenient(text, timestamptz, text, text) IS
    'The row a record''s body makes (with its arrival, SHA-256 and sender beside it), as the '
    'insert reads it: any body it has always taken.';

-- The same row, read in the body's one pass: the small objects as composite types, whole
-- numbers as the integers they are, where record_of_lenient reads each small object three times
-- over and every number as a numeric (a fifth of the audit's time over millions of records).
-- Where record_of_lenient would give NULLs or round, it raises instead, and the audit reads that
-- partition again with record_of_lenient.
CREATE FUNCTION zidari.record_of(p_body json, p_received timestamptz, p_sha256 text,
                                 p_sender text)
RETURNS SETOF zidari.records
LANGUAGE sql STABLE PARALLEL SAFE AS $$
    SELECT x.record_id, x.start, x.duration_s, x.version, (x.port).com, (x.port).device,
           (x.port).baud, (x.image).name, (x.image).size, (x.image).sha256, x.outcome, x.result,
           x.read_back, x.block_size, x.line, x.fixture, x.shift, x.serial, x.attempt,
           x.computer, x."user", x.stage, x.code, x.log::text, p_received, p_body, p_sha256,
           (x.chain).id, (x.chain).seq, (x.chain).prev, (x.release).sha256,
           (x.release).confirmed, (x.release).via, p_sender
    FROM pg_catalog.json_to_record(
             CASE WHEN pg_catalog.strpos(p_body::text, E'\\u0000'::text) = 0 THEN p_body
                  ELSE zidari.readable(p_body::text)::json END) AS x (
             record_id uuid, start timestamptz, duration_s double precision, version text,
             port zidari.port_fields, image zidari.image_fields, outcome text, result text,
             read_back text, block_size integer, line text, fixture text, shift text,
             serial text, attempt integer, computer text, "user" text, stage text, code text,
             log json, chain zidari.chain_fields, release zidari.release_fields)
$$;
COMMENT ON FUNCTION zidari.record_of(json, timestamptz, text, text) IS
    'record_of_lenient in one pass over the body, for the audit; raises where that one would '
    'give NULLs or round.';
