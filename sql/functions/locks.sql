-- The advisory locks' keys, by name: the one place their numbers are written (but for the
-- setup's own, which prepare.sql takes before this function can exist).
CREATE FUNCTION zidari.lock_key(p_name text) RETURNS bigint
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    CASE p_name
        WHEN 'setup' THEN RETURN 7217001;
        WHEN 'months' THEN RETURN 7217002;
        WHEN 'audit' THEN RETURN 7217003;
        ELSE RAISE EXCEPTION 'no advisory lock is named %', p_name;
    END CASE;
END
$$;
COMMENT ON FUNCTION zidari.lock_key(text) IS
    'The key of a named advisory lock: setup (one setup at a time; version-1 programs took it '
    'too), months (a month''s partition made or dropped), audit (the audit table''s chain, '
    'releases and recalls, in order).';
