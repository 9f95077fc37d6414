-- The floor view's page of one line ($2 '') or fixture, as one JSON document: its hours over
-- 7 days (with the control chart's highest CUSUM of each), its days over 8 weeks, its Pareto of
-- 7 days, its states' changes over 7 days, its last 50 alarms, its watch and settings.
WITH wanted AS (SELECT $1::text AS line, $2::text AS fixture),
hours AS (
    SELECT x.hour, sum(x.runs) AS runs, sum(x.first_runs) AS first_runs,
           sum(x.first_flashed) AS first_flashed, sum(x.unit_seconds) AS unit_seconds,
           sum(x.timed_units) AS timed_units, max(x.cusum_peak) AS cusum_peak
    FROM zidari.hourly AS x, wanted AS w
    WHERE x.line = w.line AND x.fixture = w.fixture AND x.hour >= now() - interval '56 days'
    GROUP BY x.hour)
SELECT json_build_object(
    'at', now(), 'line', w.line, 'fixture', w.fixture,
    'hours', (SELECT coalesce(json_agg(json_build_object(
        'hour', h.hour, 'runs', h.runs, 'firstRuns', h.first_runs,
        'firstFlashed', h.first_flashed, 'unitSeconds', h.unit_seconds,
        'timedUnits', h.timed_units, 'cusumPeak', h.cusum_peak) ORDER BY h.hour), '[]'::json)
        FROM hours AS h WHERE h.hour >= now() - interval '7 days'),
    'days', (SELECT coalesce(json_agg(json_build_object(
        'day', d.day, 'runs', d.runs, 'firstRuns', d.first_runs,
        'firstFlashed', d.first_flashed) ORDER BY d.day), '[]'::json)
        FROM (SELECT (h.hour AT TIME ZONE 'UTC')::date AS day, sum(h.runs) AS runs,
                     sum(h.first_runs) AS first_runs, sum(h.first_flashed) AS first_flashed
              FROM hours AS h GROUP BY 1) AS d),
    'pareto', (SELECT coalesce(json_agg(json_build_object(
        'stage', p.stage, 'code', p.code, 'runs', p.runs) ORDER BY p.runs DESC, p.stage, p.code),
        '[]'::json)
        FROM (SELECT x.stage, x.code, sum(x.runs) AS runs FROM zidari.failures AS x
              WHERE x.line = w.line AND x.fixture = w.fixture
                AND x.day >= (now() AT TIME ZONE 'UTC')::date - 6
              GROUP BY x.stage, x.code ORDER BY 3 DESC LIMIT 12) AS p),
    'states', (SELECT coalesce(json_agg(json_build_object(
        'fixture', s.fixture, 'state', s.state, 'e10', zidari.e10_class(s.state),
        'detail', s.detail, 'since', s.since) ORDER BY s.since), '[]'::json)
        FROM (SELECT l.* FROM zidari.fixture_state_log AS l
              WHERE l.line = w.line AND (w.fixture = '' OR l.fixture = w.fixture)
                AND l.since >= now() - interval '7 days'
              ORDER BY l.since DESC LIMIT 500) AS s),
    'alarms', (SELECT coalesce(json_agg(json_build_object(
        'id', a.id, 'kind', a.kind, 'fixture', a.fixture, 'raisedAt', a.raised_at,
        'what', a.what, 'timesSaid', a.times_said, 'acknowledgedAt', a.acknowledged_at,
        'acknowledgedBy', a.account, 'why', a.why) ORDER BY a.raised_at DESC), '[]'::json)
        FROM (SELECT a.* FROM zidari.alarms AS a
              WHERE a.line = w.line AND (w.fixture = '' OR a.fixture = w.fixture)
              ORDER BY a.raised_at DESC LIMIT 50) AS a),
    'watch', (SELECT json_build_object(
        'cusum', x.s, 'units', x.units, 'failures', x.failures, 'baseline', x.p0,
        'baselineFrom', x.baseline, 'timeMean', x.time_mean,
        'timeSd', CASE WHEN x.time_n > 1 THEN sqrt(x.time_m2 / (x.time_n - 1)) END,
        'timeCusum', x.time_s)
        FROM zidari.watches AS x WHERE x.line = w.line AND x.fixture = w.fixture),
    'settings', (SELECT row_to_json(z) FROM zidari.watch_settings_of(w.line) AS z))::text
FROM wanted AS w
