-- Releases and recalls: which image a line may flash. Rows are only ever added (the grants see to
-- it); an image's release is its latest row, and a recall is for good. Each release and recall
-- is a row of the audit table with the SHA-256 of its whole row.

-- Releases an image for `p_lines` (NULL: every line). An image released already keeps its lines
-- unless told: `p_how` is 'new' (the lines must be the ones it is released for already; a new
-- note is kept), 'add' (these lines join them) or 'replace' (these lines instead). Returns the
-- release made, and the one it replaced, if any. An image once recalled stays recalled.
CREATE FUNCTION zidari.release(p_sha256 text, p_name text, p_size bigint, p_part_id bigint,
                               p_lines text[], p_how text, p_account text, p_note text)
RETURNS TABLE (release_id bigint, lines_now text[], replaced boolean, replaced_lines text[],
               replaced_at timestamptz, replaced_by text, replaced_account text,
               replaced_note text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    recall zidari.recalls;
    before zidari.releases;
    made zidari.releases;
    wanted text[];
BEGIN
    PERFORM pg_advisory_xact_lock(zidari.lock_key('audit'));
    SELECT * INTO recall FROM zidari.recalls AS c WHERE c.sha256 = p_sha256;
    IF FOUND THEN
        RAISE EXCEPTION 'image % was recalled at % by % (%): a recalled image is not released again',
            p_sha256, recall.recalled_at, recall.recalled_by, recall.reason
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    IF p_how IS NULL OR p_how NOT IN ('new', 'add', 'replace') THEN
        RAISE EXCEPTION 'a release is new, adds lines or replaces them, not %', p_how
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF EXISTS (SELECT FROM unnest(p_lines) AS l WHERE coalesce(btrim(l), '') = '') THEN
        RAISE EXCEPTION 'a line released for has an empty name'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    -- Each line once, in the order given.
    wanted := CASE WHEN p_lines IS NOT NULL THEN
                  ARRAY(SELECT u.l FROM unnest(p_lines) WITH ORDINALITY AS u (l, n)
                        GROUP BY u.l ORDER BY min(u.n)) END;
    SELECT * INTO before FROM zidari.releases AS x WHERE x.sha256 = p_sha256
    ORDER BY x.released_at DESC, x.id DESC LIMIT 1;
    IF FOUND THEN
        IF p_how = 'add' THEN
            wanted := CASE WHEN before.lines IS NULL OR wanted IS NULL THEN NULL
                           ELSE before.lines || ARRAY(SELECT u.l FROM unnest(wanted) AS u (l)
                                                      WHERE u.l <> ALL (before.lines)) END;
        ELSIF p_how = 'new'
              AND ((before.lines IS NULL) <> (wanted IS NULL)
                   OR ARRAY(SELECT DISTINCT u.l FROM unnest(before.lines) AS u (l) ORDER BY 1)
                      <> ARRAY(SELECT DISTINCT u.l FROM unnest(wanted) AS u (l) ORDER BY 1))
        THEN
            RAISE EXCEPTION 'image % is released already for %, since % by %: say whether the '
                'lines given join those or replace them', p_sha256,
                coalesce(array_to_json(before.lines)::text, 'every line'), before.released_at,
                before.released_by USING ERRCODE = 'object_not_in_prerequisite_state';
        END IF;
    END IF;
    INSERT INTO zidari.releases (sha256, name, size, part_id, lines, released_by, account,
                                 released_at, note)
    VALUES (p_sha256, p_name, p_size, p_part_id, wanted, session_user::text,
            nullif(p_account, ''), now(), p_note)
    RETURNING * INTO made;
    PERFORM zidari.audit_append('release'::text, p_sha256, NULL::text,
                                array_to_json(made.lines)::text, NULL::text, NULL::text,
                                p_account, p_note, made.id, zidari.row_sha256(made));
    RETURN QUERY SELECT made.id, made.lines, before.id IS NOT NULL, before.lines,
                        before.released_at, before.released_by, before.account, before.note;
END
$$;
COMMENT ON FUNCTION zidari.release(text, text, bigint, bigint, text[], text, text, text) IS
    'An engineer releases an image for some lines (NULL: every line); an image released before '
    'gets other lines only when told whether they join its lines or replace them.';

-- Recalls an image by its SHA-256, or by the first 8 or more hex digits of a released one's;
-- every listener on channel zidari_recall hears its SHA-256. The full SHA-256 is returned. An
-- image never released, whole or by its digits, is refused: there is nothing to recall, and a
-- typing error would otherwise leave the image meant released.
CREATE FUNCTION zidari.recall(p_image text, p_account text, p_reason text)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    wanted text := lower(btrim(coalesce(p_image, '')));
    matches text[];
    image text;
    earlier zidari.recalls;
    made zidari.recalls;
BEGIN
    PERFORM pg_advisory_xact_lock(zidari.lock_key('audit'));
    IF wanted !~ '^[0-9a-f]{8,64}$' THEN
        RAISE EXCEPTION 'an image is recalled by its SHA-256, or by 8 or more of its first hex digits'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF coalesce(btrim(p_reason), '') = '' THEN
        RAISE EXCEPTION 'a recall says why' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    SELECT array_agg(DISTINCT x.sha256) INTO matches FROM zidari.releases AS x
    WHERE starts_with(x.sha256, wanted);
    IF matches IS NULL AND length(wanted) = 64 THEN
        RAISE EXCEPTION 'no image with the SHA-256 % was ever released: there is nothing to recall',
            wanted USING ERRCODE = 'no_data_found';
    ELSIF matches IS NULL THEN
        RAISE EXCEPTION 'no released image''s SHA-256 begins with %', wanted
            USING ERRCODE = 'no_data_found';
    ELSIF cardinality(matches) > 1 THEN
        RAISE EXCEPTION '% released images'' SHA-256 begin with %: give more of its digits',
            cardinality(matches), wanted USING ERRCODE = 'too_many_rows';
    END IF;
    image := matches[1];
    SELECT * INTO earlier FROM zidari.recalls AS c WHERE c.sha256 = image;
    IF FOUND THEN
        RAISE EXCEPTION 'image % was recalled already, at % by % (%)', image,
            earlier.recalled_at, earlier.recalled_by, earlier.reason
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    INSERT INTO zidari.recalls (sha256, recalled_at, recalled_by, account, reason)
    VALUES (image, now(), session_user::text, nullif(p_account, ''), p_reason)
    RETURNING * INTO made;
    PERFORM zidari.audit_append('recall'::text, image, NULL::text, NULL::text, NULL::text,
                                NULL::text, p_account, p_reason, made.id,
                                zidari.row_sha256(made));
    PERFORM pg_notify('zidari_recall'::text, image);
    RETURN image;
END
$$;
COMMENT ON FUNCTION zidari.recall(text, text, text) IS
    'An engineer recalls a released image, for good, by its SHA-256 or 8 or more of its first '
    'digits; announced on channel zidari_recall.';

-- Whether an image may be flashed on a line: its latest release, and its recall if any.
CREATE FUNCTION zidari.release_state(p_sha256 text, p_line text)
RETURNS TABLE (released boolean, for_line boolean, name text, lines text[],
               released_at timestamptz, released_by text, released_account text, note text,
               recalled boolean, recalled_at timestamptz, recalled_by text,
               recalled_account text, reason text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT r.id IS NOT NULL, r.id IS NOT NULL AND (r.lines IS NULL OR p_line = ANY (r.lines)),
           r.name, r.lines, r.released_at, r.released_by, r.account, r.note,
           c.id IS NOT NULL, c.recalled_at, c.recalled_by, c.account, c.reason
    FROM (SELECT lower(p_sha256) AS sha256) AS wanted
    LEFT JOIN LATERAL (SELECT * FROM zidari.releases AS x WHERE x.sha256 = wanted.sha256
                       ORDER BY x.released_at DESC, x.id DESC LIMIT 1) AS r ON true
    LEFT JOIN zidari.recalls AS c ON c.sha256 = wanted.sha256
$$;
COMMENT ON FUNCTION zidari.release_state(text, text) IS
    'Whether an image may be flashed on a line: its latest release and its recall, if any.';

-- Every released image with its latest release and its recall, newest first.
CREATE FUNCTION zidari.list_releases()
RETURNS TABLE (sha256 text, name text, size bigint, part_id bigint, lines text[],
               released_at timestamptz, released_by text, released_account text, note text,
               recalled_at timestamptz, recalled_by text, recalled_account text, reason text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT * FROM (
        SELECT DISTINCT ON (r.sha256) r.sha256, r.name, r.size, r.part_id, r.lines,
               r.released_at, r.released_by, r.account AS released_account, r.note,
               c.recalled_at, c.recalled_by, c.account AS recalled_account, c.reason
        FROM zidari.releases AS r LEFT JOIN zidari.recalls AS c ON c.sha256 = r.sha256
        ORDER BY r.sha256, r.released_at DESC, r.id DESC) AS latest
    ORDER BY latest.released_at DESC, latest.sha256
$$;
COMMENT ON FUNCTION zidari.list_releases() IS
    'Every released image with its latest release and its recall, newest first.';

-- A "flash again" answered yes: who, where and why, in the audit table.
CREATE FUNCTION zidari.override(p_sha256 text, p_serial text, p_line text, p_fixture text,
                                p_computer text, p_account text, p_why text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF coalesce(btrim(p_why), '') = '' THEN
        RAISE EXCEPTION 'an override says why' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zidari.check_sender('the override'::text, p_computer, NULL::uuid);
    RETURN zidari.audit_append('override'::text, lower(p_sha256), p_serial, p_line, p_fixture,
                               p_computer, p_account, p_why, NULL::bigint, NULL::text);
END
$$;
COMMENT ON FUNCTION zidari.override(text, text, text, text, text, text, text) IS
    'A line computer puts a "flash again" answered yes into the audit table.';

-- A line computer's lease on a release: used while the database could not confirm it, or ended.
-- Sent from the line computer's spool once the database is back; `p_at` is when it happened.
CREATE FUNCTION zidari.lease_event(p_sha256 text, p_line text, p_computer text,
                                   p_account text, p_what text, p_at timestamptz)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' AS $$
BEGIN
    IF coalesce(btrim(p_what), '') = '' OR p_at IS NULL THEN
        RAISE EXCEPTION 'a lease event says what happened and when'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zidari.check_sender('the lease''s event'::text, p_computer, NULL::uuid);
    RETURN zidari.audit_append('lease'::text, lower(p_sha256), NULL::text, p_line, NULL::text,
                               p_computer, p_account,
                               p_what || ' at ' || to_char(p_at, 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
                               NULL::bigint, NULL::text);
END
$$;
COMMENT ON FUNCTION zidari.lease_event(text, text, text, text, text, timestamptz) IS
    'A line computer puts the first use or the end of its lease on a release into the audit '
    'table.';
