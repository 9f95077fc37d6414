-- The audit table: every release, recall, override, lease, binding, setup and retention, in
-- order. Each row carries the SHA-256 of the row before it, and zidari.audit_head the last row's,
-- so that a row removed (the last ones too) or edited shows; a release's or recall's row also
-- carries the SHA-256 of that whole release or recall row, so that an edit of any of its columns
-- shows.

-- The SHA-256 of a whole row as JSON (times in UTC): a release's or a recall's.
CREATE FUNCTION zidari.row_sha256(p_row anyelement) RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' AS $$
    SELECT encode(sha256(convert_to(row_to_json(p_row)::text, 'UTF8'::name)), 'hex'::text)
$$;
COMMENT ON FUNCTION zidari.row_sha256(anyelement) IS
    'The SHA-256 of a whole row written as JSON with its times in UTC.';

-- An audit row's SHA-256, over every column but its own. subject_sha256 joins it only when it
-- is set, so that the rows written before it was kept keep the SHA-256 they were written with.
CREATE FUNCTION zidari.audit_sha256(a zidari.audit) RETURNS text
LANGUAGE sql STABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp AS $$
    SELECT encode(sha256(convert_to(json_build_array(
        a.id, extract(epoch FROM a.at), a.kind, a.sha256, a.serial, a.line, a.fixture,
        a.computer, a.role, a.account, a.why, a.ref, a.prev_sha256)::text
        || coalesce(a.subject_sha256, ''), 'UTF8'::name)), 'hex'::text)
$$;
COMMENT ON FUNCTION zidari.audit_sha256(zidari.audit) IS
    'The SHA-256 an audit row is written with: of all its columns but row_sha256.';

-- Appends a row to the audit table, chained to the head (the last row written, even if someone
-- has since removed it: the break then shows), and makes it the head. Appends queue on one lock,
-- so that the order of ids is the order of the chain.
CREATE FUNCTION zidari.audit_append(p_kind text, p_sha256 text, p_serial text, p_line text,
                                    p_fixture text, p_computer text, p_account text,
                                    p_why text, p_ref bigint, p_subject_sha256 text)
RETURNS bigint
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    a zidari.audit;
BEGIN
    PERFORM pg_advisory_xact_lock(zidari.lock_key('audit'));
    a.id := nextval(pg_get_serial_sequence('zidari.audit', 'id')::regclass);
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
    a.subject_sha256 := p_subject_sha256;
    SELECT h.row_sha256 INTO a.prev_sha256 FROM zidari.audit_head AS h;
    a.row_sha256 := zidari.audit_sha256(a);
    INSERT INTO zidari.audit SELECT a.*;
    INSERT INTO zidari.audit_head AS h (one, id, row_sha256) VALUES (true, a.id, a.row_sha256)
    ON CONFLICT (one) DO UPDATE SET id = excluded.id, row_sha256 = excluded.row_sha256;
    RETURN a.id;
END
$$;
COMMENT ON FUNCTION zidari.audit_append(text, text, text, text, text, text, text, text, bigint,
                                        text) IS
    'Appends a row to the audit table, chained to the head, as the session''s login role.';
