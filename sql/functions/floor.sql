-- The floor: fixtures' live states, the counts the floor view reads, and the alarms that watch
-- each fixture and line. Everything the view shows is announced on channel zidari_floor, with
-- a JSON payload that says what changed ({"what": "state" | "record" | "alarm", "line",
-- "fixture"}): the view reads the rows again, it never takes a payload for the truth.

-- The SEMI E10 class of a fixture's state, as MES and OEE tools count a machine's time:
-- productive, standby, engineering, scheduled down, unscheduled down or non-scheduled. NULL for
-- a word that is no state. The one place the states a line computer may report are listed.
CREATE FUNCTION zidari.e10_class(p_state text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp AS $$
    SELECT CASE p_state
        WHEN 'flashing' THEN 'productive'
        WHEN 'reading back' THEN 'productive'
        WHEN 'waiting for a unit' THEN 'standby'
        WHEN 'waiting for a label' THEN 'standby'
        WHEN 'flash again?' THEN 'standby'
        WHEN 'pass' THEN 'standby'
        WHEN 'fail' THEN 'standby'
        WHEN 'take the unit out' THEN 'standby'
        WHEN 'not released' THEN 'engineering'
        WHEN 'not started' THEN 'scheduled down'
        WHEN 'no adapter' THEN 'unscheduled down'
        WHEN 'port will not open' THEN 'unscheduled down'
        WHEN 'fixture check' THEN 'unscheduled down'
        WHEN 'not recorded' THEN 'unscheduled down'
        WHEN 'recalled' THEN 'unscheduled down'
        WHEN 'stopped' THEN 'non-scheduled'
    END
$$;
COMMENT ON FUNCTION zidari.e10_class(text) IS
    'The SEMI E10 class of a fixture''s state (productive, standby, engineering, scheduled down, '
    'unscheduled down, non-scheduled); NULL for a word that is no state.';

-- A line's watch settings, its own where it has them, the factory's defaults otherwise: a
-- doubled failure rate to catch (p1 = 2 p0) at h 3.5 (a doubled rate from 2 % is found in
-- about 350 units, and a false alarm comes once in about 5 900 at the baseline); a unit time
-- watched for a shift of one standard deviation (k 0.5) at h 5 (about 930 units between false
-- alarms, 10 to find it); a line computer silent after 5 minutes; an alarm said again every 15
-- minutes until acknowledged. p0 NULL: the line's own history decides it.
CREATE FUNCTION zidari.watch_settings_of(p_line text)
RETURNS TABLE (p0 double precision, p1 double precision, h double precision,
               time_k double precision, time_h double precision, silent_after interval,
               say_again_after interval)
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT w.p0, w.p1, coalesce(w.h, 3.5), coalesce(w.time_k, 0.5), coalesce(w.time_h, 5),
           coalesce(w.silent_after, interval '5 minutes'),
           coalesce(w.say_again_after, interval '15 minutes')
    FROM (SELECT p_line AS line) AS wanted
    LEFT JOIN zidari.watch_settings AS w ON w.line = wanted.line
$$;
COMMENT ON FUNCTION zidari.watch_settings_of(text) IS
    'A line''s watch settings, the factory''s defaults where it has none of its own.';

-- The baseline failure rate a line's history gives: its first runs' failures over the last 30
-- days, once there are 1 000 of them (NULL before: the watch learns, and raises nothing). Never
-- below 0.1 %, so that a line that never failed still has a rate to compare with.
CREATE FUNCTION zidari.history_baseline(p_line text) RETURNS double precision
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT CASE WHEN sum(x.first_runs) >= 1000
                THEN greatest(0.001, 1 - sum(x.first_flashed)::double precision
                                         / sum(x.first_runs)) END
    FROM zidari.hourly AS x
    WHERE x.line = p_line AND x.fixture = '' AND x.hour >= now() - interval '30 days'
$$;
COMMENT ON FUNCTION zidari.history_baseline(text) IS
    'A line''s baseline failure rate from its last 30 days (1 000 first runs at least).';

-- Raises an alarm for a line or fixture, unless one of its kind is open there (it is then said
-- again with the new figures): in the audit table, and announced.
CREATE FUNCTION zidari.raise_alarm(p_kind text, p_line text, p_fixture text, p_what text,
                                   p_statistic double precision, p_limit double precision,
                                   p_baseline double precision, p_target double precision,
                                   p_units bigint)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    made bigint;
BEGIN
    UPDATE zidari.alarms AS a
    SET said_at = now(), times_said = a.times_said + 1, statistic = p_statistic,
        units = p_units, what = p_what
    WHERE a.kind = p_kind AND a.line = p_line AND a.fixture = p_fixture
      AND a.acknowledged_at IS NULL
    RETURNING a.id INTO made;
    IF NOT FOUND THEN
        INSERT INTO zidari.alarms (kind, line, fixture, raised_at, what, statistic,
                                   decision_limit, baseline, target, units, said_at)
        VALUES (p_kind, p_line, p_fixture, now(), p_what, p_statistic, p_limit, p_baseline,
                p_target, p_units, now())
        RETURNING id INTO made;
    END IF;
    PERFORM zidari.audit_append('alarm'::text, NULL::text, NULL::text, p_line,
                                nullif(p_fixture, ''), NULL::text, NULL::text, p_what, made,
                                NULL::text);
    PERFORM pg_notify('zidari_floor'::text, json_build_object(
        'what', 'alarm', 'line', left(p_line, 200), 'fixture', left(p_fixture, 200))::text);
END
$$;
COMMENT ON FUNCTION zidari.raise_alarm(text, text, text, text, double precision,
                                       double precision, double precision, double precision,
                                       bigint) IS
    'Raises an alarm (or says an open one again with the new figures), in the audit table, '
    'announced on channel zidari_floor.';

-- One unit's verdict into the watch of a line (p_fixture '') or of one of its fixtures: the
-- Bernoulli CUSUM of its failures against the line's baseline, and for a fixture the upper
-- CUSUM of its unit time (a flashed unit's duration) against the baseline its own first 100
-- flashed units set.
CREATE FUNCTION zidari.watch_unit(p_line text, p_fixture text, p_failed boolean,
                                  p_seconds double precision)
RETURNS double precision
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    w zidari.watches;
    conf record;
    baseline double precision;
    target double precision;
    sd double precision;
    delta double precision;
    reached double precision;
BEGIN
    INSERT INTO zidari.watches AS x (line, fixture, updated_at)
    VALUES (p_line, p_fixture, now())
    ON CONFLICT DO NOTHING;
    SELECT * INTO w FROM zidari.watches AS x
    WHERE x.line = p_line AND x.fixture = p_fixture FOR UPDATE;
    SELECT * INTO conf FROM zidari.watch_settings_of(p_line) AS z;
    w.units := w.units + 1;
    w.failures := w.failures + p_failed::integer;
    w.updated_at := now();

    -- The baseline: set for the line, or learnt from its history (looked for every 100 units
    -- while there is none, a look that reads a month of hourly rows).
    IF conf.p0 IS NOT NULL THEN
        baseline := conf.p0;
        w.baseline := 'set';
    ELSIF w.baseline = 'history' THEN
        baseline := w.p0;
    ELSIF w.units % 100 = 1 THEN
        baseline := zidari.history_baseline(p_line);
        w.baseline := CASE WHEN baseline IS NOT NULL THEN 'history' END;
    END IF;
    w.p0 := baseline;
    IF baseline IS NOT NULL THEN
        target := coalesce(conf.p1, least(0.999, 2 * baseline));
        IF target > baseline THEN
            w.s := greatest(0, w.s + CASE WHEN p_failed THEN ln(target / baseline)
                                          ELSE ln((1 - target) / (1 - baseline)) END);
            reached := w.s;
            IF w.s >= conf.h THEN
                PERFORM zidari.raise_alarm(
                    'failures'::text, p_line, p_fixture,
                    format('%s fails more often than its baseline of %s %%: %s of its last %s '
                           'units failed (the CUSUM for %s %% reached %s)',
                           CASE WHEN p_fixture = '' THEN p_line
                                ELSE p_fixture || ' on ' || p_line END,
                           round((100 * baseline)::numeric, 2), w.failures, w.units,
                           round((100 * target)::numeric, 2), round(conf.h::numeric, 2)),
                    w.s, conf.h, baseline, target, w.units);
                w.s := 0;
                w.units := 0;
                w.failures := 0;
            END IF;
        END IF;
    END IF;

    -- A flashed unit's time: Welford's running mean and variance over the first 100, then the
    -- upper CUSUM against them.
    IF p_fixture <> '' AND NOT p_failed AND p_seconds > 0 AND p_seconds < 86400 THEN
        IF w.time_n < 100 THEN
            w.time_n := w.time_n + 1;
            delta := p_seconds - coalesce(w.time_mean, 0);
            w.time_mean := coalesce(w.time_mean, 0) + delta / w.time_n;
            w.time_m2 := coalesce(w.time_m2, 0) + delta * (p_seconds - w.time_mean);
        ELSE
            -- A fixture whose every unit took the same time still has a deviation to count in.
            sd := greatest(sqrt(w.time_m2 / (w.time_n - 1)), 0.01 * w.time_mean, 0.001);
            w.time_s := greatest(0, w.time_s + (p_seconds - w.time_mean) / sd - conf.time_k);
            IF w.time_s >= conf.time_h THEN
                PERFORM zidari.raise_alarm(
                    'unit time'::text, p_line, p_fixture,
                    format('%s on %s takes longer for a unit than its usual %s s (± %s s): the '
                           'last took %s s', p_fixture, p_line,
                           round(w.time_mean::numeric, 1), round(sd::numeric, 1),
                           round(p_seconds::numeric, 1)),
                    w.time_s, conf.time_h, w.time_mean, w.time_mean + 2 * conf.time_k * sd,
                    w.time_n);
                w.time_s := 0;
            END IF;
        END IF;
    END IF;
    UPDATE zidari.watches AS x
    SET p0 = w.p0, baseline = w.baseline, s = w.s, units = w.units, failures = w.failures,
        time_n = w.time_n, time_mean = w.time_mean, time_m2 = w.time_m2, time_s = w.time_s,
        updated_at = w.updated_at
    WHERE x.line = p_line AND x.fixture = p_fixture;
    RETURN reached;
END
$$;
COMMENT ON FUNCTION zidari.watch_unit(text, text, boolean, double precision) IS
    'Takes one unit''s verdict into the CUSUMs of a line or fixture, raising an alarm when one '
    'reaches its limit; the failures'' statistic it reached (NULL while there is no baseline).';

-- A new record, as zidari.add_batch takes it: counted by the hour (the line's row has fixture
-- ''), its failure by day, stage and code, and its verdict watched. Only runs that end in a
-- verdict on the unit count: flashed, or a step failed. A unit's first attempt counts for the
-- first-pass yield and for the watch, so that a bad unit tried again is not the fixture's fault
-- twice over.
CREATE FUNCTION zidari.floor_take(p_start timestamptz, p_attempt integer, p_line text,
                                  p_fixture text, p_shift text, p_outcome text,
                                  p_seconds double precision, p_stage text, p_code text)
RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    failed boolean := p_outcome = 'step failed';
    first boolean := coalesce(p_attempt, 1) <= 1;
    -- A record need not say how long it took (those of the first versions do not).
    timed boolean := coalesce(p_outcome = 'flashed' AND p_seconds > 0 AND p_seconds < 86400,
                              false);
    f text;
    reached double precision;
BEGIN
    IF p_line IS NULL OR p_outcome NOT IN ('flashed', 'step failed') THEN
        RETURN;
    END IF;
    FOREACH f IN ARRAY CASE WHEN coalesce(p_fixture, '') = '' THEN ARRAY['']::text[]
                            ELSE ARRAY['', p_fixture]::text[] END LOOP
        reached := CASE WHEN first THEN zidari.watch_unit(p_line, f, failed, p_seconds) END;
        INSERT INTO zidari.hourly AS x
            (hour, line, fixture, shift, runs, flashed, failed, first_runs, first_flashed,
             unit_seconds, timed_units, cusum, cusum_peak)
        VALUES (date_trunc('hour', p_start), p_line, f, coalesce(p_shift, ''), 1,
                (NOT failed)::integer, failed::integer, first::integer,
                (first AND NOT failed)::integer, CASE WHEN timed THEN p_seconds ELSE 0 END,
                timed::integer, reached, reached)
        ON CONFLICT (hour, line, fixture, shift) DO UPDATE
        SET runs = x.runs + 1, flashed = x.flashed + excluded.flashed,
            failed = x.failed + excluded.failed, first_runs = x.first_runs + excluded.first_runs,
            first_flashed = x.first_flashed + excluded.first_flashed,
            unit_seconds = x.unit_seconds + excluded.unit_seconds,
            timed_units = x.timed_units + excluded.timed_units,
            cusum = coalesce(excluded.cusum, x.cusum),
            cusum_peak = greatest(x.cusum_peak, excluded.cusum_peak);
        IF failed THEN
            INSERT INTO zidari.failures AS x (day, line, fixture, stage, code, runs)
            VALUES ((p_start AT TIME ZONE 'UTC')::date, p_line, f, coalesce(p_stage, ''),
                    coalesce(p_code, ''), 1)
            ON CONFLICT (day, line, fixture, stage, code) DO UPDATE SET runs = x.runs + 1;
        END IF;
    END LOOP;
    PERFORM pg_notify('zidari_floor'::text, json_build_object(
        'what', 'record', 'line', left(p_line, 200),
        'fixture', left(coalesce(p_fixture, ''), 200))::text);
END
$$;
COMMENT ON FUNCTION zidari.floor_take(timestamptz, integer, text, text, text, text,
                                      double precision, text, text) IS
    'Counts a new record for the floor (by hour, its failure by stage and code) and watches its '
    'verdict; announced on channel zidari_floor.';

-- A line computer reports a fixture's state, as it changes and again every minute or so while
-- it stands (the floor shows a fixture silent when no report came for its line's silent_after).
-- A change is kept in the state's history and announced; a report names the line computer,
-- which must send as this role, and a fixture another computer reported within silent_after is
-- that computer's. Each report also says again the alarms nobody acknowledged in their
-- say_again_after, wherever they are: line computers that report keep the alarms alive.
CREATE FUNCTION zidari.report_state(p_computer text, p_line text, p_fixture text,
                                    p_state text, p_detail text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    was zidari.fixture_states;
    existed boolean;
    settings record;
    overdue record;
BEGIN
    IF coalesce(btrim(p_computer), '') = '' OR coalesce(btrim(p_line), '') = ''
       OR coalesce(btrim(p_fixture), '') = '' THEN
        RAISE EXCEPTION 'a state names its computer, its line and its fixture'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF length(p_line) > 200 OR length(p_fixture) > 200 OR length(p_computer) > 200
       OR length(p_detail) > 1000 THEN
        RAISE EXCEPTION 'a state''s names are up to 200 characters, its detail up to 1 000'
            USING ERRCODE = 'string_data_right_truncation';
    END IF;
    IF zidari.e10_class(p_state) IS NULL THEN
        RAISE EXCEPTION 'no fixture state is called %', p_state
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zidari.check_sender(format('the state of %s on %s', p_fixture, p_line), p_computer,
                                NULL::uuid);
    SELECT * INTO settings FROM zidari.watch_settings_of(p_line) AS z;
    SELECT * INTO was FROM zidari.fixture_states AS x
    WHERE x.line = p_line AND x.fixture = p_fixture FOR UPDATE;
    existed := FOUND;
    IF existed AND was.computer <> p_computer AND was.reported_at > now() - settings.silent_after
    THEN
        RAISE EXCEPTION '% on % is reported by the computer %, not by %', p_fixture, p_line,
            was.computer, p_computer USING ERRCODE = '23Z01';
    END IF;
    IF NOT existed THEN
        INSERT INTO zidari.fixture_states (line, fixture, computer, state, detail, since,
                                           reported_at, sender)
        VALUES (p_line, p_fixture, p_computer, p_state, p_detail, now(), now(), session_user);
    ELSE
        UPDATE zidari.fixture_states AS x
        SET computer = p_computer, state = p_state, detail = p_detail,
            since = CASE WHEN x.state = p_state AND x.computer = p_computer THEN x.since
                         ELSE now() END,
            reported_at = now(), sender = session_user
        WHERE x.line = p_line AND x.fixture = p_fixture;
    END IF;
    IF NOT existed OR was.state <> p_state OR was.computer <> p_computer
       OR was.detail IS DISTINCT FROM p_detail THEN
        INSERT INTO zidari.fixture_state_log (line, fixture, computer, state, detail, since,
                                              sender)
        VALUES (p_line, p_fixture, p_computer, p_state, p_detail, now(), session_user);
        PERFORM pg_notify('zidari_floor'::text, json_build_object(
            'what', 'state', 'line', p_line, 'fixture', p_fixture)::text);
    END IF;

    FOR overdue IN
        UPDATE zidari.alarms AS a SET said_at = now(), times_said = a.times_said + 1
        WHERE a.acknowledged_at IS NULL
          AND a.said_at < now() - (SELECT z.say_again_after
                                   FROM zidari.watch_settings_of(a.line) AS z)
        RETURNING a.id, a.line, a.fixture, a.raised_at, a.what
    LOOP
        PERFORM zidari.audit_append('alarm'::text, NULL::text, NULL::text, overdue.line,
                                    nullif(overdue.fixture, ''), NULL::text, NULL::text,
                                    format('not acknowledged since %s: %s',
                                           to_char(overdue.raised_at AT TIME ZONE 'UTC',
                                                   'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
                                           overdue.what),
                                    overdue.id, NULL::text);
        PERFORM pg_notify('zidari_floor'::text, json_build_object(
            'what', 'alarm', 'line', left(overdue.line, 200),
            'fixture', left(overdue.fixture, 200))::text);
    END LOOP;
END
$$;
COMMENT ON FUNCTION zidari.report_state(text, text, text, text, text) IS
    'A line computer reports a fixture''s state (as it changes, and again while it stands); '
    'says again the alarms nobody acknowledged in time. Announced on channel zidari_floor.';

-- A person acknowledges an alarm: who (the login role, and the person's own name), when and
-- why, in the audit table. An engineer may acknowledge any; a line computer's role only the
-- alarms of a line whose fixtures it reports. An alarm is acknowledged once.
CREATE FUNCTION zidari.acknowledge_alarm(p_alarm bigint, p_account text, p_why text)
RETURNS timestamptz
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    a zidari.alarms;
BEGIN
    IF coalesce(btrim(p_account), '') = '' OR coalesce(btrim(p_why), '') = '' THEN
        RAISE EXCEPTION 'an alarm is acknowledged by a person, who says why'
            USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF length(p_account) > 200 OR length(p_why) > 1000 THEN
        RAISE EXCEPTION 'a name is up to 200 characters, a reason up to 1 000'
            USING ERRCODE = 'string_data_right_truncation';
    END IF;
    SELECT * INTO a FROM zidari.alarms AS x WHERE x.id = p_alarm FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'there is no alarm %', p_alarm USING ERRCODE = 'no_data_found';
    END IF;
    IF NOT pg_has_role(session_user, 'zidari_engineer', 'MEMBER')
       AND NOT EXISTS (SELECT FROM zidari.fixture_states AS x
                       WHERE x.line = a.line AND x.sender = session_user) THEN
        RAISE EXCEPTION 'the role % may not acknowledge the alarms of %: it reports none of '
            'its fixtures', session_user, a.line USING ERRCODE = 'insufficient_privilege';
    END IF;
    IF a.acknowledged_at IS NOT NULL THEN
        RAISE EXCEPTION 'alarm % was acknowledged already, at % by % (%)', p_alarm,
            a.acknowledged_at, a.account, a.why
            USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
    UPDATE zidari.alarms AS x
    SET acknowledged_at = now(), acknowledged_by = session_user, account = p_account,
        why = p_why
    WHERE x.id = p_alarm;
    PERFORM zidari.audit_append('acknowledgement'::text, NULL::text, NULL::text, a.line,
                                nullif(a.fixture, ''), NULL::text, p_account, p_why, a.id,
                                NULL::text);
    PERFORM pg_notify('zidari_floor'::text, json_build_object(
        'what', 'alarm', 'line', left(a.line, 200), 'fixture', left(a.fixture, 200))::text);
    RETURN now();
END
$$;
COMMENT ON FUNCTION zidari.acknowledge_alarm(bigint, text, text) IS
    'A person acknowledges an alarm, saying who and why; in the audit table.';

-- An engineer sets a line's watch: the baseline failure rate (NULL: from its history), the
-- rate to catch and the limit (NULL: the defaults), the unit time's k and h, when a silent
-- computer shows, when an unacknowledged alarm is said again. The line's CUSUMs start again.
CREATE FUNCTION zidari.set_watch(p_line text, p_p0 double precision, p_p1 double precision,
                                 p_h double precision, p_time_k double precision,
                                 p_time_h double precision, p_silent_after interval,
                                 p_say_again_after interval, p_account text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF coalesce(btrim(p_line), '') = '' THEN
        RAISE EXCEPTION 'a watch is set for a line' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    INSERT INTO zidari.watch_settings AS w (line, p0, p1, h, time_k, time_h, silent_after,
                                           say_again_after, set_at, set_by, account)
    VALUES (p_line, p_p0, p_p1, p_h, p_time_k, p_time_h, p_silent_after, p_say_again_after,
            now(), session_user, nullif(p_account, ''))
    ON CONFLICT (line) DO UPDATE
    SET p0 = excluded.p0, p1 = excluded.p1, h = excluded.h, time_k = excluded.time_k,
        time_h = excluded.time_h, silent_after = excluded.silent_after,
        say_again_after = excluded.say_again_after, set_at = excluded.set_at,
        set_by = excluded.set_by, account = excluded.account;
    UPDATE zidari.watches AS x
    SET s = 0, units = 0, failures = 0, time_s = 0,
        baseline = CASE WHEN x.baseline = 'set' THEN NULL ELSE x.baseline END
    WHERE x.line = p_line;
END
$$;
COMMENT ON FUNCTION zidari.set_watch(text, double precision, double precision, double precision,
                                     double precision, double precision, interval, interval,
                                     text) IS
    'An engineer sets a line''s watch (NULL: the default, or the baseline from its history); '
    'its CUSUMs start again.';

-- The open alarms of a line, for a line computer that reports its fixtures (its board shows
-- them on their tiles, and a person there acknowledges them). A line computer reads no table;
-- it is told only the alarms of a line whose fixtures its role reports.
CREATE FUNCTION zidari.line_alarms(p_line text)
RETURNS TABLE (id bigint, kind text, fixture text, raised_at timestamptz, what text,
               times_said integer)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT a.id, a.kind, a.fixture, a.raised_at, a.what, a.times_said
    FROM zidari.alarms AS a
    WHERE a.line = p_line AND a.acknowledged_at IS NULL
      AND EXISTS (SELECT FROM zidari.fixture_states AS s
                  WHERE s.line = p_line AND s.sender = session_user)
    ORDER BY a.raised_at, a.id
$$;
COMMENT ON FUNCTION zidari.line_alarms(text) IS
    'The open alarms of a line whose fixtures the calling role reports.';
