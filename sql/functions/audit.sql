-- The audit checks every record, every chain and its anchor, the audit table and every release
-- and recall, and names what does not hold, each finding about the record or row it names:
--   removed   records missing from a chain (a gap, its first records, or its newest ones up to
--             the place its line computer vouched for), not dropped by retention; audit rows
--             missing (its last ones too); a release or recall an audit row stands for.
--   edited    a body whose SHA-256 is not the stored one; a column that disagrees with its body;
--             a record in a chain without its body; a record that the next one in its chain, or
--             its line computer's anchor, does not vouch for; an audit row whose SHA-256 does not
--             match; a release or recall that is not the row its audit row hashed.
--   inserted  a record that claims a place in a chain another record holds, or starts a chain
--             anew; a release or recall with no audit row; audit rows after the audit table's
--             head.
--   sender    a record that came from another login role than its computer's or its chain's.
-- and, for information: each chain's extent and how its last record is vouched for, what
-- retention dropped, and the records that carry no chain (from version 1, or from programs
-- before chains).
-- It comes in two halves that share no work: zidari.audit_bodies reads every record's body,
-- which keeps every core of the server busy, and zidari.audit_chains walks the chains' index,
-- which mostly waits for the disk. zidari-release runs them at once, on two connections that
-- share one snapshot, each session checking every second that the auditor is still there
-- (client_connection_check_interval, set for the session before the call: a function's own SET
-- clause comes too late to take effect); zidari.audit_check is both, one after the other.

-- What is wrong with one record's row, in words; NULL when its body and columns agree.
CREATE FUNCTION zidari.record_trouble(r zidari.records) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD' AS $$
DECLARE
    c zidari.records;
    differing text;
BEGIN
    IF r.body IS NULL THEN
        -- Rows from version 1 never had one; a record in a chain came with one.
        RETURN CASE WHEN r.chain_id IS NOT NULL OR r.seq IS NOT NULL THEN
            'its body is gone: a record in a chain always has one, and its columns cannot be '
            'checked without it'
        END;
    ELSIF r.record_sha256 IS DISTINCT FROM encode(sha256(convert_to(r.body::text,
                                                                    'UTF8'::name)), 'hex') THEN
        RETURN 'its body is not the one stored: its SHA-256 differs';
    END IF;
    BEGIN
        SELECT * INTO c FROM zidari.record_of_lenient(r.body::text, r.received_utc,
                                                      r.record_sha256, r.sender);
    EXCEPTION WHEN data_exception THEN
        RETURN 'its body cannot be read: ' || SQLERRM;
    END;
    IF r *= c THEN
        RETURN NULL;
    END IF;
    -- The body itself agrees (its SHA-256 does): named by the columns it gives.
    r.body := NULL;
    c.body := NULL;
    SELECT string_agg(p.key, ', ' ORDER BY p.key) INTO differing
    FROM jsonb_each(to_jsonb(c)) AS p JOIN jsonb_each(to_jsonb(r)) AS s ON s.key = p.key
    WHERE s.value IS DISTINCT FROM p.value;
    RETURN 'a column disagrees with its body: '
           || coalesce(differing, 'a value is stored otherwise than its body gives it');
END
$$;
COMMENT ON FUNCTION zidari.record_trouble(zidari.records) IS
    'What is wrong with one record''s row, in words; NULL when its body and columns agree.';

-- Every record's body against its stored SHA-256 and its columns (edited), its sender against
-- its computer's and its chain's role (sender), and how many records carry no chain
-- (unchained).
CREATE FUNCTION zidari.audit_bodies()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD'
SET work_mem = '256MB' SET jit = off SET max_parallel_workers_per_gather = 4 AS $$
#variable_conflict use_column
DECLARE
    part regclass;
    reader text;
    -- Records from before chains: from version 1 (no chain, no body) or from a spool of a program
    -- before chains (a body, no chain). One in a chain without its body is edited, not this.
    unchained_row constant text := 'r.chain_id IS NULL AND r.seq IS NULL OR r.body IS NOT NULL '
                                   'AND (r.chain_id IS NULL OR r.seq IS NULL)';
    -- A record whose stored row is not the one its body makes, byte for byte (c: the row read).
    edited_row constant text :=
        'r.body IS NULL AND (r.chain_id IS NOT NULL OR r.seq IS NOT NULL) OR r.body IS NOT NULL '
        'AND (r.record_sha256 IS DISTINCT FROM encode(sha256(convert_to(r.body::text, '
        '''UTF8''::name)), ''hex''::text) OR NOT coalesce(r *= c, false))';
    -- A record from another role than its computer's (b) or its chain's (k), as they were bound
    -- when it arrived.
    foreign_row constant text := 'r.sender IS NOT NULL AND (b.sender <> r.sender OR '
                                 'k.sender <> r.sender)';
    bindings constant text :=
        'LEFT JOIN zidari.computers AS b ON b.computer = r.computer AND b.since <= r.received_utc '
        'AND (b.until IS NULL OR r.received_utc < b.until) '
        'LEFT JOIN zidari.chains AS k ON k.chain_id = r.chain_id AND k.since <= r.received_utc '
        'AND (k.until IS NULL OR r.received_utc < k.until)';
    counted bigint;
    unchained bigint := 0;
    n bigint;
    flagged uuid[];
    strangers uuid[];
    whole boolean := true;
    suspect regclass[];
    f record;
BEGIN
    -- Every record in one parallel pass over every partition at once, which also counts the
    -- records without a chain or a body and names the partitions where something disagrees: the
    -- processes share out all the partitions, and none waits at each partition's end for the
    -- slowest. The pass reads bodies with zidari.record_of. The partitions it names are then read
    -- a partition at a time, and when it raises, every partition is: a partition where
    -- record_of raises is read again with record_of_lenient, and one where even that raises (a
    -- body edited into one whose values cannot be read) record by record. Only where something
    -- is found are the records found again, and each is named.
    BEGIN
        EXECUTE format('SELECT array_agg(p.part ORDER BY p.part) FILTER (WHERE p.flagged > 0), '
                       'coalesce(sum(p.unchained), 0) FROM (SELECT r.tableoid::regclass AS part, '
                       'count(*) FILTER (WHERE %s OR %s) AS flagged, count(*) FILTER (WHERE %s) '
                       'AS unchained FROM zidari.records AS r %s LEFT JOIN LATERAL '
                       'zidari.record_of(r.body, r.received_utc, r.record_sha256, r.sender) AS c '
                       'ON true GROUP BY r.tableoid) AS p',
                       edited_row, foreign_row, unchained_row, bindings)
            INTO suspect, unchained;
    EXCEPTION WHEN data_exception THEN
        whole := false;
        unchained := 0;
    END;
    FOR part IN SELECT i.inhrelid::regclass FROM pg_inherits AS i
                WHERE i.inhparent = 'zidari.records'::regclass
                  AND (NOT whole OR i.inhrelid::regclass = ANY (suspect))
                ORDER BY 1 LOOP
        flagged := NULL;
        strangers := NULL;
        counted := NULL;
        FOREACH reader IN ARRAY ARRAY[
            'zidari.record_of(r.body, r.received_utc, r.record_sha256, r.sender)',
            'zidari.record_of_lenient(r.body::text, r.received_utc, r.record_sha256, r.sender)'
        ]::text[] LOOP
            BEGIN
                EXECUTE format('SELECT count(*) FILTER (WHERE %s), count(*) FILTER (WHERE %s), '
                               'array_agg(r.record_id) FILTER (WHERE %s), '
                               'array_agg(r.record_id) FILTER (WHERE %s) '
                               'FROM %s AS r %s LEFT JOIN LATERAL %s AS c ON true',
                               edited_row, unchained_row, edited_row, foreign_row, part,
                               bindings, reader) INTO counted, n, flagged, strangers;
                EXIT;
            EXCEPTION WHEN data_exception THEN
                counted := NULL;
            END;
        END LOOP;
        IF counted IS NULL THEN
            EXECUTE format('SELECT array_agg(r.record_id) FILTER (WHERE '
                           'zidari.record_trouble(r::text::zidari.records) IS NOT NULL), '
                           'count(*) FILTER (WHERE %s), array_agg(r.record_id) FILTER (WHERE %s) '
                           'FROM %s AS r %s', unchained_row, foreign_row, part, bindings)
                INTO flagged, n, strangers;
        END IF;
        IF NOT whole THEN
            unchained := unchained + n;
        END IF;
        FOR f IN SELECT r.chain_id, r.seq, r.record_id, r.start_utc,
                        zidari.record_trouble(r) AS trouble
                 FROM zidari.records AS r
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
        FOR f IN EXECUTE format('SELECT r.chain_id, r.seq, r.record_id, r.start_utc, '
                                'r.computer, r.sender, b.sender AS computer_sender, k.sender AS '
                                'chain_sender FROM zidari.records AS r %s WHERE r.record_id = '
                                'ANY ($1) AND r.tableoid = $2 ORDER BY r.start_utc', bindings)
                 USING strangers, part LOOP
            kind := 'sender';
            chain_id := f.chain_id;
            seq := f.seq;
            record_id := f.record_id;
            start_utc := f.start_utc;
            what := CASE WHEN f.computer_sender <> f.sender THEN
                        format('it came from the role %s, but names the computer %s, which '
                               'sends as the role %s', f.sender, f.computer, f.computer_sender)
                    ELSE
                        format('it came from the role %s, but its chain''s records come from '
                               'the role %s', f.sender, f.chain_sender)
                    END;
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
COMMENT ON FUNCTION zidari.audit_bodies() IS
    'The audit''s first half: every record''s body against its SHA-256 and its columns, and its '
    'sender against its computer''s role.';

-- Every chain in order (removed, edited, inserted), each chain's extent (chain), its anchor, and
-- what retention dropped of it (retention); the audit table's own chain and head, and the
-- releases and recalls against it.
CREATE FUNCTION zidari.audit_chains()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' SET DateStyle = 'ISO, YMD'
SET work_mem = '256MB' SET jit = off AS $$
#variable_conflict use_column
DECLARE
    f record;
    dropped bigint;
    anchor zidari.retention;
    begins bigint;
    first_seq bigint;
    chains uuid[] := '{}';
    kept bigint[] := '{}';
    firsts bigint[] := '{}';
    lasts bigint[] := '{}';
    named uuid;
    head zidari.audit_head;
    last_row zidari.audit;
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
                  FROM zidari.records AS r WHERE r.chain_id IS NOT NULL AND r.seq IS NOT NULL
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
        IF f.seq = f.before_seq OR f.seq = f.after_seq THEN
            -- The record its successor vouches for holds the place; the others were put there.
            CONTINUE WHEN EXISTS (SELECT FROM zidari.records AS n
                                  WHERE n.chain_id = f.chain_id AND n.seq = f.seq + 1
                                    AND n.prev_sha256 = f.record_sha256);
            kind := 'inserted';
            seq := f.seq;
            record_id := f.record_id;
            SELECT r.start_utc INTO start_utc FROM zidari.records AS r
            WHERE r.chain_id = f.chain_id AND r.seq = f.seq AND r.record_id = f.record_id;
            SELECT count(*) INTO dropped FROM zidari.records AS r
            WHERE r.chain_id = f.chain_id AND r.seq = f.seq;
            what := format('%s records claim place %s of this chain, and no later record vouches '
                           'for this one', dropped, f.seq);
            RETURN NEXT;
            CONTINUE;
        END IF;
        IF f.before_seq IS NOT NULL AND f.prev_sha256 IS NULL THEN
            kind := 'inserted';
            seq := f.seq;
            record_id := f.record_id;
            SELECT r.start_utc INTO start_utc FROM zidari.records AS r
            WHERE r.chain_id = f.chain_id AND r.seq = f.seq AND r.record_id = f.record_id;
            what := format('it starts this chain anew (no prev) after place %s', f.before_seq);
            RETURN NEXT;
            CONTINUE;
        END IF;
        -- What retention dropped of this chain just before this record.
        SELECT * INTO anchor FROM zidari.retention AS a
        WHERE a.chain_id = f.chain_id AND a.last_seq = f.seq - 1;
        IF f.before_seq IS NULL THEN
            -- The first record kept: the ones before it were dropped by retention, or removed.
            SELECT coalesce(sum(a.records), 0), min(a.start_seq) INTO dropped, begins
            FROM zidari.retention AS a WHERE a.chain_id = f.chain_id AND a.last_seq < f.seq;
            IF begins IS NULL OR dropped <> f.seq - begins THEN
                kind := 'removed';
                seq := f.seq - 1;
                record_id := NULL;
                start_utc := NULL;
                what := format('the records before place %s of this chain are missing, the last '
                               'of them (place %s) the one of SHA-256 %s, which record %s vouches '
                               'for', f.seq, f.seq - 1, f.prev_sha256, f.record_id);
                RETURN NEXT;
                CONTINUE;
            END IF;
        ELSIF f.seq > f.before_seq + 1 THEN
            SELECT coalesce(sum(a.records), 0) INTO dropped
            FROM zidari.retention AS a
            WHERE a.chain_id = f.chain_id AND a.first_seq > f.before_seq AND a.last_seq < f.seq;
            IF dropped <> f.seq - f.before_seq - 1 THEN
                kind := 'removed';
                seq := f.before_seq + 1;
                record_id := NULL;
                start_utc := NULL;
                what := format('places %s to %s of this chain are missing, between record %s and '
                               'record %s; place %s held the one of SHA-256 %s', f.before_seq + 1,
                               f.seq - 1, f.before_id, f.record_id, f.seq - 1, f.prev_sha256);
                RETURN NEXT;
                CONTINUE;
            END IF;
        ELSE
            -- Another record that claims the place before may be the one this one vouches for.
            CONTINUE WHEN EXISTS (SELECT FROM zidari.records AS b
                                  WHERE b.chain_id = f.chain_id AND b.seq = f.before_seq
                                    AND b.record_sha256 = f.prev_sha256);
            anchor := NULL;
            anchor.last_sha256 := f.before_sha;
        END IF;
        IF anchor.last_sha256 IS NOT NULL AND f.prev_sha256 IS DISTINCT FROM anchor.last_sha256 THEN
            kind := 'edited';
            seq := f.seq - 1;
            -- The record before, when it is there (not dropped by retention).
            named := CASE WHEN f.before_seq = f.seq - 1 THEN f.before_id END;
            record_id := named;
            start_utc := NULL;
            SELECT r.start_utc INTO start_utc FROM zidari.records AS r
            WHERE r.chain_id = f.chain_id AND r.seq = f.seq - 1 AND r.record_id = named;
            what := format('it is not the record that the next one (record %s, place %s) vouches '
                           'for: it was edited or replaced, or that one was put in its place',
                           f.record_id, f.seq);
            RETURN NEXT;
        END IF;
    END LOOP;

    -- Each chain's extent and its last record; and its anchor, the head its line computer
    -- vouched for last: records missing up to it (the newest of a chain are vouched for by no
    -- later record) are removed, another record in its place edited.
    FOR f IN
        SELECT coalesce(x.chain_id, a.chain_id) AS chain_id, x.records, x.first_seq, x.last_seq,
               r.record_id, r.start_utc, a.seq AS anchor_seq, a.record_id AS anchor_id,
               a.record_sha256 AS anchor_sha, a.anchored_at, a.sender AS anchor_sender,
               (SELECT max(t.last_seq) FROM zidari.retention AS t
                WHERE t.chain_id = coalesce(x.chain_id, a.chain_id)) AS dropped_to,
               (SELECT h.record_id FROM zidari.records AS h
                WHERE h.chain_id = a.chain_id AND h.seq = a.seq
                  AND h.record_sha256 = a.record_sha256 LIMIT 1) AS anchored_there,
               (SELECT h.record_id FROM zidari.records AS h
                WHERE h.chain_id = a.chain_id AND h.seq = a.seq ORDER BY h.record_id
                LIMIT 1) AS other_there
        FROM unnest(chains, kept, firsts, lasts) AS x (chain_id, records, first_seq, last_seq)
        FULL JOIN zidari.anchors AS a ON a.chain_id = x.chain_id
        LEFT JOIN LATERAL (SELECT * FROM zidari.records AS r
                           WHERE r.chain_id = x.chain_id AND r.seq = x.last_seq
                           ORDER BY r.record_id LIMIT 1) AS r ON true
        ORDER BY 1
    LOOP
        chain_id := f.chain_id;
        IF f.anchor_seq IS NOT NULL AND f.anchor_seq > coalesce(f.last_seq, 0)
           AND f.anchor_seq > coalesce(f.dropped_to, 0) THEN
            kind := 'removed';
            seq := f.anchor_seq;
            record_id := f.anchor_id;
            start_utc := NULL;
            what := format('places %s to %s of this chain are missing, the last of them record %s '
                           '(SHA-256 %s), which its line computer (role %s) vouched for at %s',
                           greatest(coalesce(f.last_seq, 0), coalesce(f.dropped_to, 0)) + 1,
                           f.anchor_seq, f.anchor_id, f.anchor_sha, f.anchor_sender,
                           to_char(f.anchored_at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'));
            RETURN NEXT;
        ELSIF f.anchor_seq IS NOT NULL AND f.anchored_there IS NULL AND f.other_there IS NOT NULL
        THEN
            kind := 'edited';
            seq := f.anchor_seq;
            record_id := f.other_there;
            SELECT h.start_utc INTO start_utc FROM zidari.records AS h
            WHERE h.chain_id = f.chain_id AND h.seq = f.anchor_seq AND h.record_id = f.other_there;
            what := format('it is not the record its line computer (role %s) vouched for at %s '
                           'at this place: record %s, SHA-256 %s', f.anchor_sender,
                           to_char(f.anchored_at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), f.anchor_id,
                           f.anchor_sha);
            RETURN NEXT;
        END IF;
        CONTINUE WHEN f.last_seq IS NULL;
        kind := 'chain';
        seq := f.last_seq;
        record_id := f.record_id;
        start_utc := f.start_utc;
        what := format('%s records kept, places %s to %s; the last is vouched for %s', f.records,
                       f.first_seq, f.last_seq,
                       CASE WHEN f.anchor_seq = f.last_seq AND f.anchored_there IS NOT NULL THEN
                           format('by its line computer''s anchor of %s',
                                  to_char(f.anchored_at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))
                       ELSE 'by no later record or anchor yet' END);
        RETURN NEXT;
    END LOOP;
    FOR f IN SELECT a.chain_id, sum(a.records) AS records, min(a.first_seq) AS first_seq,
                    max(a.last_seq) AS last_seq, max(a.month) AS month
             FROM zidari.retention AS a GROUP BY a.chain_id ORDER BY a.chain_id LOOP
        kind := 'retention';
        chain_id := f.chain_id;
        seq := f.last_seq;
        record_id := NULL;
        start_utc := NULL;
        what := format('%s records dropped by retention, places %s to %s, months up to %s',
                       f.records, f.first_seq, f.last_seq, to_char(f.month, 'YYYY-MM'));
        RETURN NEXT;
    END LOOP;

    -- The audit table's own chain, its head, and the releases and recalls against it.
    chain_id := NULL;
    seq := NULL;
    record_id := NULL;
    FOR f IN
        SELECT a.id, a.at, a.kind AS what_kind, a.prev_sha256, a.row_sha256,
               zidari.audit_sha256(a) AS computed,
               lag(a.row_sha256) OVER (ORDER BY a.id) AS before,
               lag(a.id) OVER (ORDER BY a.id) AS before_id
        FROM zidari.audit AS a ORDER BY a.id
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
    SELECT * INTO head FROM zidari.audit_head;
    SELECT * INTO last_row FROM zidari.audit AS a ORDER BY a.id DESC LIMIT 1;
    start_utc := last_row.at;
    IF head.id IS NULL AND last_row.id IS NOT NULL THEN
        kind := 'removed';
        what := 'the audit table''s head, which names its last row, is gone';
        RETURN NEXT;
    ELSIF head.id > coalesce(last_row.id, 0) THEN
        kind := 'removed';
        what := format('the audit rows after row %s up to row %s are missing: the audit '
                       'table''s head names row %s as written last',
                       coalesce(last_row.id::text, '(none)'), head.id, head.id);
        RETURN NEXT;
    ELSIF head.id < last_row.id THEN
        kind := 'inserted';
        what := format('the audit rows after row %s, up to row %s, were put there otherwise than '
                       'by the schema''s functions: the head names row %s as written last',
                       head.id, last_row.id, head.id);
        RETURN NEXT;
    ELSIF head.id = last_row.id AND head.row_sha256 IS DISTINCT FROM last_row.row_sha256 THEN
        kind := 'edited';
        what := format('audit row %s is not the row written last under its number', head.id);
        RETURN NEXT;
    END IF;
    FOR f IN
        SELECT 'release' AS what_kind, x.id, x.sha256, x.released_at AS at,
               zidari.row_sha256(x) AS now_sha256, w.audit_id, w.subject_sha256
        FROM zidari.releases AS x
        LEFT JOIN LATERAL (SELECT a.id AS audit_id, a.subject_sha256 FROM zidari.audit AS a
                           WHERE a.kind = 'release' AND a.ref = x.id AND a.sha256 = x.sha256
                           ORDER BY a.subject_sha256 IS NULL, a.id DESC LIMIT 1) AS w ON true
        UNION ALL
        SELECT 'recall', x.id, x.sha256, x.recalled_at, zidari.row_sha256(x), w.audit_id,
               w.subject_sha256
        FROM zidari.recalls AS x
        LEFT JOIN LATERAL (SELECT a.id AS audit_id, a.subject_sha256 FROM zidari.audit AS a
                           WHERE a.kind = 'recall' AND a.ref = x.id AND a.sha256 = x.sha256
                           ORDER BY a.subject_sha256 IS NULL, a.id DESC LIMIT 1) AS w ON true
    LOOP
        start_utc := f.at;
        IF f.audit_id IS NULL THEN
            kind := 'inserted';
            what := format('%s %s of image %s has no audit row: it was added by hand, or its '
                           'audit row was removed', f.what_kind, f.id, f.sha256);
            RETURN NEXT;
        ELSIF f.subject_sha256 IS NOT NULL AND f.subject_sha256 <> f.now_sha256 THEN
            kind := 'edited';
            what := format('%s %s of image %s is not the row audit row %s recorded: a column of '
                           'it was changed', f.what_kind, f.id, f.sha256, f.audit_id);
            RETURN NEXT;
        END IF;
    END LOOP;
    FOR f IN
        SELECT a.id, a.kind AS what_kind, a.ref, a.sha256, a.at FROM zidari.audit AS a
        WHERE a.kind = 'release'
          AND NOT EXISTS (SELECT FROM zidari.releases AS x
                          WHERE x.id = a.ref AND x.sha256 = a.sha256)
           OR a.kind = 'recall'
          AND NOT EXISTS (SELECT FROM zidari.recalls AS x
                          WHERE x.id = a.ref AND x.sha256 = a.sha256)
    LOOP
        kind := 'removed';
        start_utc := f.at;
        what := format('%s %s of image %s, in audit row %s, is missing or altered', f.what_kind,
                       f.ref, f.sha256, f.id);
        RETURN NEXT;
    END LOOP;
END
$$;
COMMENT ON FUNCTION zidari.audit_chains() IS
    'The audit''s second half: every chain in order and against its anchor, the audit table''s '
    'chain and head, and every release and recall against its audit row.';

-- The whole audit in one call, for a look with psql.
CREATE FUNCTION zidari.audit_check()
RETURNS TABLE (kind text, chain_id uuid, seq bigint, record_id uuid, start_utc timestamptz,
               what text)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT * FROM zidari.audit_bodies()
    UNION ALL
    SELECT * FROM zidari.audit_chains()
$$;
COMMENT ON FUNCTION zidari.audit_check() IS
    'The whole audit in one call (both halves, one after the other), for a look with psql.';
