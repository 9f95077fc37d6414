-- The floor view's factory page, as one JSON document: every line and fixture it knows (from
-- their reported states and the last day's counts; a line as a whole has fixture ''), with its
-- state, E10 class, silence, units per hour (the last 60 minutes, the hour before pro rata), FPY
-- of this hour and of the line's current shift, unit time over 24 hours and its baseline, and its
-- watch; the factory's last 24 hours; its Pareto of 7 days; the open alarms. Reads a few rows
-- of the counts kept as records arrive, never the records.
WITH now_hour AS (SELECT date_trunc('hour', now()) AS h,
                         extract(epoch FROM now() - date_trunc('hour', now())) / 3600 AS part),
recent AS (
    SELECT x.* FROM zidari.hourly AS x WHERE x.hour >= now() - interval '2 days'),
shifts AS (
    SELECT DISTINCT ON (x.line) x.line, x.shift FROM recent AS x WHERE x.fixture = ''
    ORDER BY x.line, x.hour DESC, x.runs DESC),
places AS (
    SELECT s.line, s.fixture FROM zidari.fixture_states AS s
    UNION SELECT x.line, x.fixture FROM recent AS x WHERE x.hour >= now() - interval '1 day'),
figures AS (
    SELECT p.line, p.fixture,
           round(coalesce(sum(CASE WHEN x.hour = n.h THEN x.runs
                                   WHEN x.hour = n.h - interval '1 hour'
                                   THEN x.runs * (1 - n.part) END), 0)) AS units_per_hour,
           sum(x.first_flashed) FILTER (WHERE x.hour = n.h)::float8
               / nullif(sum(x.first_runs) FILTER (WHERE x.hour = n.h), 0) AS fpy_hour,
           sum(x.first_flashed) FILTER (WHERE x.shift = s.shift)::float8
               / nullif(sum(x.first_runs) FILTER (WHERE x.shift = s.shift), 0) AS fpy_shift,
           sum(x.unit_seconds) FILTER (WHERE x.hour >= n.h - interval '23 hours')
               / nullif(sum(x.timed_units) FILTER (WHERE x.hour >= n.h - interval '23 hours'), 0)
               AS unit_time
    FROM places AS p CROSS JOIN now_hour AS n
    LEFT JOIN shifts AS s ON s.line = p.line
    LEFT JOIN recent AS x ON x.line = p.line AND x.fixture = p.fixture
    GROUP BY p.line, p.fixture)
SELECT json_build_object(
    'at', now(),
    'places', (SELECT coalesce(json_agg(json_build_object(
        'line', f.line, 'fixture', f.fixture, 'shift', sh.shift,
        'computer', st.computer, 'state', st.state, 'e10', zidari.e10_class(st.state),
        'detail', st.detail, 'since', st.since, 'reportedAt', st.reported_at,
        'silent', st.reported_at < now() - ws.silent_after,
        'unitsPerHour', f.units_per_hour, 'fpyHour', f.fpy_hour, 'fpyShift', f.fpy_shift,
        'unitTime', f.unit_time, 'unitTimeBaseline', w.time_mean,
        'cusum', w.s, 'limit', ws.h, 'baseline', w.p0,
        'alarms', (SELECT count(*) FROM zidari.alarms AS a
                   WHERE a.line = f.line AND a.fixture = f.fixture
                     AND a.acknowledged_at IS NULL))
        ORDER BY f.line, f.fixture), '[]'::json)
        FROM figures AS f
        CROSS JOIN LATERAL zidari.watch_settings_of(f.line) AS ws
        LEFT JOIN shifts AS sh ON sh.line = f.line
        LEFT JOIN zidari.fixture_states AS st ON st.line = f.line AND st.fixture = f.fixture
        LEFT JOIN zidari.watches AS w ON w.line = f.line AND w.fixture = f.fixture),
    'hours', (SELECT coalesce(json_agg(json_build_object(
        'hour', g.hour, 'runs', g.runs, 'firstRuns', g.first_runs,
        'firstFlashed', g.first_flashed) ORDER BY g.hour), '[]'::json)
        FROM (SELECT x.hour, sum(x.runs) AS runs, sum(x.first_runs) AS first_runs,
                     sum(x.first_flashed) AS first_flashed
              FROM recent AS x, now_hour AS n
              WHERE x.fixture = '' AND x.hour >= n.h - interval '23 hours'
              GROUP BY x.hour) AS g),
    'pareto', (SELECT coalesce(json_agg(json_build_object(
        'stage', p.stage, 'code', p.code, 'runs', p.runs) ORDER BY p.runs DESC, p.stage, p.code),
        '[]'::json)
        FROM (SELECT x.stage, x.code, sum(x.runs) AS runs FROM zidari.failures AS x
              WHERE x.fixture = '' AND x.day >= (now() AT TIME ZONE 'UTC')::date - 6
              GROUP BY x.stage, x.code ORDER BY 3 DESC LIMIT 12) AS p),
    'alarms', (SELECT coalesce(json_agg(json_build_object(
        'id', a.id, 'kind', a.kind, 'line', a.line, 'fixture', a.fixture,
        'raisedAt', a.raised_at, 'what', a.what, 'timesSaid', a.times_said,
        'saidAt', a.said_at) ORDER BY a.raised_at DESC), '[]'::json)
        FROM zidari.alarms AS a WHERE a.acknowledged_at IS NULL))::text
