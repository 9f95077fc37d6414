-- The setup's last step: the releases and recalls made before their whole rows were hashed are
-- hashed now, each in an audit row of its own (from this setup on, an edit of any of their
-- columns shows; one with no audit row at all stays without, for the audit to name), and the
-- setup itself goes into the audit table, saying what it did.
DO $finish$
DECLARE
    f record;
    applied text;
    version integer := (SELECT max(m.version) FROM zidari.migrations AS m);
    since timestamptz := (SELECT max(a.at) FROM zidari.audit AS a WHERE a.kind = 'setup');
BEGIN
    FOR f IN
        SELECT 'release'::text AS what_kind, x.id, x.sha256, zidari.row_sha256(x) AS whole
        FROM zidari.releases AS x
        WHERE EXISTS (SELECT FROM zidari.audit AS a
                      WHERE a.kind = 'release' AND a.ref = x.id AND a.sha256 = x.sha256)
          AND NOT EXISTS (SELECT FROM zidari.audit AS a
                          WHERE a.kind = 'release' AND a.ref = x.id
                            AND a.subject_sha256 IS NOT NULL)
        UNION ALL
        SELECT 'recall'::text, x.id, x.sha256, zidari.row_sha256(x)
        FROM zidari.recalls AS x
        WHERE EXISTS (SELECT FROM zidari.audit AS a
                      WHERE a.kind = 'recall' AND a.ref = x.id AND a.sha256 = x.sha256)
          AND NOT EXISTS (SELECT FROM zidari.audit AS a
                          WHERE a.kind = 'recall' AND a.ref = x.id
                            AND a.subject_sha256 IS NOT NULL)
        ORDER BY 1 DESC, 2
    LOOP
        PERFORM zidari.audit_append(f.what_kind, f.sha256, NULL::text, NULL::text, NULL::text,
                                    NULL::text, current_setting('zidari.account', true),
                                    format('%s %s as it stood when whole rows began to be hashed',
                                           f.what_kind, f.id),
                                    f.id, f.whole);
    END LOOP;
    SELECT string_agg(format('%s-%s', lpad(m.version::text, 4, '0'), m.name), ', '
                      ORDER BY m.version)
    INTO applied FROM zidari.migrations AS m
    WHERE m.applied_at IS NOT NULL AND (since IS NULL OR m.applied_at > since);
    PERFORM zidari.audit_append('setup'::text, NULL::text, NULL::text, NULL::text, NULL::text,
        NULL::text, current_setting('zidari.account', true),
        format('schema version %s, %s; %s', version,
               CASE WHEN applied IS NULL THEN 'no migration to apply'
                    ELSE 'migrations applied: ' || applied END,
               coalesce(current_setting('zidari.public_create', true), '')),
        NULL::bigint, NULL::text);
END
$finish$;
RESET ROLE;
