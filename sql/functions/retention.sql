-- Drops every month of records that ends on or before `p_before` (never the current month), and
-- keeps for each chain what was dropped of it (zidari.retention) and an audit row. The counts and
-- the interlock's table stay. Returns the number of months dropped. The database's owner's.
CREATE FUNCTION zidari.drop_months_before(p_before date, p_account text)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp SET TimeZone = 'UTC' AS $$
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
    PERFORM pg_advisory_xact_lock(zidari.lock_key('months'));
    FOR part IN
        SELECT c.relname, regexp_match(c.relname, '^records_(\d{4})_(\d{2})$') AS ym
        FROM pg_inherits AS i JOIN pg_class AS c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'zidari.records'::regclass
          AND c.relname ~ '^records_\d{4}_\d{2}$'
        ORDER BY c.relname
    LOOP
        first := make_date(part.ym[1]::integer, part.ym[2]::integer, 1);
        -- A month goes only when all of it is before the day given.
        CONTINUE WHEN first + interval '1 month' > p_before;
        EXECUTE format(
            'INSERT INTO zidari.retention (month, chain_id, first_seq, last_seq, records, '
            'last_sha256, start_seq, dropped_at) SELECT %L, chain_id, min(seq), max(seq), '
            'count(*), (array_agg(record_sha256 ORDER BY seq DESC))[1], '
            'min(seq) FILTER (WHERE prev_sha256 IS NULL), now() '
            'FROM zidari.%I WHERE chain_id IS NOT NULL AND seq IS NOT NULL GROUP BY chain_id',
            first, part.relname);
        EXECUTE format('SELECT count(*) FROM zidari.%I', part.relname) INTO n;
        EXECUTE format('DROP TABLE zidari.%I', part.relname);
        dropped := dropped || to_char(first, 'YYYY-MM');
        records := records + n;
    END LOOP;
    IF cardinality(dropped) > 0 THEN
        PERFORM zidari.audit_append('retention'::text, NULL::text, NULL::text, NULL::text,
            NULL::text, NULL::text, p_account,
            format('dropped the months before %s: %s (%s records)', p_before,
                   array_to_string(dropped, ', '), records), NULL::bigint, NULL::text);
    END IF;
    RETURN cardinality(dropped);
END
$$;
COMMENT ON FUNCTION zidari.drop_months_before(date, text) IS
    'The owner drops every whole month of records that ended on or before a day; what each '
    'chain lost is kept for the audit, and the drop is in the audit table.';
