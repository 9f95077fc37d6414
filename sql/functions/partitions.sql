-- Makes the partition of the month `p_at` falls in, unless it is there: zidari.records_YYYY_MM,
-- bounds in UTC. Rows the default partition holds for that month (put there by hand) move in.
CREATE FUNCTION zidari.month(p_at timestamptz) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    first timestamp := date_trunc('month', p_at AT TIME ZONE 'UTC');
    part text := 'records_' || to_char(first, 'YYYY_MM');
    low text := to_char(first, 'YYYY-MM-DD') || ' 00:00:00+00';
    high text := to_char(first + interval '1 month', 'YYYY-MM-DD') || ' 00:00:00+00';
BEGIN
    IF to_regclass(format('zidari.%I', part)) IS NOT NULL THEN
        RETURN;
    END IF;
    PERFORM pg_advisory_xact_lock(zidari.lock_key('months'));
    IF to_regclass(format('zidari.%I', part)) IS NOT NULL THEN
        RETURN;
    END IF;
    IF EXISTS (SELECT FROM zidari.records_default AS d
               WHERE d.start_utc >= low::timestamptz AND d.start_utc < high::timestamptz) THEN
        EXECUTE format('CREATE TABLE zidari.%I (LIKE zidari.records INCLUDING DEFAULTS)', part);
        EXECUTE format('WITH moved AS (DELETE FROM zidari.records_default WHERE start_utc >= %L '
                       'AND start_utc < %L RETURNING *) INSERT INTO zidari.%I SELECT * FROM moved',
                       low, high, part);
        EXECUTE format('ALTER TABLE zidari.records ATTACH PARTITION zidari.%I FOR VALUES FROM (%L) '
                       'TO (%L)', part, low, high);
    ELSE
        EXECUTE format('CREATE TABLE zidari.%I PARTITION OF zidari.records FOR VALUES FROM (%L) '
                       'TO (%L)', part, low, high);
    END IF;
    -- Whoever calls this (the insert function, or an owner by hand), the month is the owner's.
    EXECUTE format('ALTER TABLE zidari.%I OWNER TO zidari_owner', part);
EXCEPTION WHEN duplicate_table THEN
    NULL; -- made by another transaction meanwhile
END
$$;
COMMENT ON FUNCTION zidari.month(timestamptz) IS
    'Makes the month''s partition of zidari.records that a time falls in, unless it is there.';
