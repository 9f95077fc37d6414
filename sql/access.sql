-- Who may do what, made afresh on every setup: whatever an earlier setup or a hand granted, no
-- group has more than this, and nobody but zidari_owner may make anything in zidari.
--   zidari_station   a line computer: adds records (zidari.add_record, zidari.add_records),
--                    anchors its chain, asks the interlock (zidari.serial_history) and the
--                    release questions (zidari.release_state), records a "flash again"
--                    (zidari.override) and its lease's events. Reads no row but the schema's
--                    version; changes none.
--                    Reports its fixtures' states (zidari.report_state), is told the open
--                    alarms of its lines (zidari.line_alarms) and acknowledges them
--                    (zidari.acknowledge_alarm).
--   zidari_reader    reports, audits and the floor view: SELECT only.
--   zidari_engineer  a reader who also releases and recalls images, sets a line's watch
--                    (zidari.set_watch) and acknowledges any alarm.
--   zidari_owner     owns everything; the setup and retention. Granted to the role that sets up.

-- Everything in zidari is zidari_owner's: an object of another role's there (which only a
-- superuser could have made) would let that role change what the functions do.
DO $owners$
DECLARE
    found text;
BEGIN
    SELECT string_agg(o.what, ', ') INTO found FROM (
        SELECT format('%s (%s)', c.oid::regclass, c.relowner::regrole) AS what
        FROM pg_class AS c
        WHERE c.relnamespace = 'zidari'::regnamespace AND c.relowner <> 'zidari_owner'::regrole
        UNION ALL
        SELECT format('%s (%s)', p.oid::regprocedure, p.proowner::regrole)
        FROM pg_proc AS p
        WHERE p.pronamespace = 'zidari'::regnamespace AND p.proowner <> 'zidari_owner'::regrole
        UNION ALL
        SELECT format('%s (%s)', t.oid::regtype, t.typowner::regrole)
        FROM pg_type AS t
        WHERE t.typnamespace = 'zidari'::regnamespace AND t.typowner <> 'zidari_owner'::regrole
        UNION ALL
        SELECT format('operator %s (%s)', o.oid::regoperator, o.oprowner::regrole)
        FROM pg_operator AS o
        WHERE o.oprnamespace = 'zidari'::regnamespace AND o.oprowner <> 'zidari_owner'::regrole
    ) AS o;
    IF found IS NOT NULL THEN
        RAISE EXCEPTION 'the schema zidari holds what is not zidari_owner''s: %; nothing was '
            'changed', found USING HINT = 'Look at who made it, and drop it.';
    END IF;
END
$owners$;

REVOKE ALL ON SCHEMA zidari FROM PUBLIC;
GRANT USAGE ON SCHEMA zidari TO zidari_station, zidari_engineer, zidari_reader;
DO $revoke$
DECLARE
    object text;
BEGIN
    FOR object IN SELECT c.oid::regclass::text FROM pg_class AS c
                  WHERE c.relnamespace = 'zidari'::regnamespace
                    AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f') LOOP
        EXECUTE format('REVOKE ALL ON %s FROM PUBLIC, zidari_station, zidari_engineer, '
                       'zidari_reader', object);
    END LOOP;
    FOR object IN SELECT p.oid::regprocedure::text FROM pg_proc AS p
                  WHERE p.pronamespace = 'zidari'::regnamespace LOOP
        EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC, zidari_station, zidari_engineer, '
                       'zidari_reader', object);
    END LOOP;
    FOR object IN SELECT t.oid::regtype::text FROM pg_type AS t
                  WHERE t.typnamespace = 'zidari'::regnamespace AND t.typtype IN ('c', 'd', 'e')
                    AND t.typrelid = 0 LOOP
        EXECUTE format('REVOKE ALL ON TYPE %s FROM PUBLIC', object);
    END LOOP;
END
$revoke$;

GRANT SELECT ON zidari.migrations TO zidari_station, zidari_reader;
GRANT SELECT ON zidari.records, zidari.units, zidari.counts, zidari.unit_periods,
    zidari.releases, zidari.recalls, zidari.audit, zidari.audit_head, zidari.retention,
    zidari.computers, zidari.chains, zidari.anchors, zidari.fixture_states,
    zidari.fixture_state_log, zidari.hourly, zidari.failures, zidari.watch_settings,
    zidari.watches, zidari.alarms TO zidari_reader;
GRANT EXECUTE ON FUNCTION zidari.add_record(text), zidari.add_records(text[]),
    zidari.anchor(uuid, bigint, uuid, text), zidari.serial_history(text),
    zidari.release_state(text, text),
    zidari.override(text, text, text, text, text, text, text),
    zidari.lease_event(text, text, text, text, text, timestamptz),
    zidari.report_state(text, text, text, text, text), zidari.line_alarms(text),
    zidari.acknowledge_alarm(bigint, text, text) TO zidari_station;
GRANT EXECUTE ON FUNCTION zidari.release(text, text, bigint, bigint, text[], text, text, text),
    zidari.recall(text, text, text), zidari.acknowledge_alarm(bigint, text, text),
    zidari.set_watch(text, double precision, double precision, double precision,
                     double precision, double precision, interval, interval, text)
    TO zidari_engineer;
GRANT EXECUTE ON FUNCTION zidari.release_state(text, text), zidari.list_releases(),
    zidari.units_flashed_with(text), zidari.audit_check(), zidari.audit_bodies(),
    zidari.audit_chains(), zidari.e10_class(text), zidari.watch_settings_of(text)
    TO zidari_reader;

-- Version 2's sign for its own programs: readable, as it was.
REVOKE ALL ON public.zidari_schema FROM PUBLIC, zidari_station, zidari_engineer, zidari_reader;
GRANT SELECT ON public.zidari_schema TO zidari_station, zidari_reader;

-- Nobody makes anything in public any more: a function or operator there could stand in for a
-- built-in one in the session of anyone whose search path reaches public (every role's, unless
-- it sets one). The programs and these functions never search it, but other clients of this
-- database may. What could not be revoked (a grant by another role, as a cluster from
-- PostgreSQL 14 and before has it from its superuser) is said in the setup's audit row.
RESET ROLE;
DO $public$
DECLARE
    holder text;
    had text[] := '{}';
    kept text[] := '{}';
    said text[] := '{}';
    creating constant text :=
        'SELECT DISTINCT CASE WHEN x.grantee = 0 THEN ''PUBLIC'' ELSE x.grantee::regrole::text END '
        'FROM pg_namespace AS n, aclexplode(coalesce(n.nspacl, acldefault(''n'', n.nspowner))) '
        'AS x WHERE n.nspname = ''public'' AND x.privilege_type = ''CREATE'' '
        'AND x.grantee <> n.nspowner ORDER BY 1';
BEGIN
    FOR holder IN EXECUTE creating LOOP
        had := had || holder;
        BEGIN
            EXECUTE format('REVOKE CREATE ON SCHEMA public FROM %s', holder);
        EXCEPTION WHEN insufficient_privilege THEN
            NULL;
        END;
    END LOOP;
    FOR holder IN EXECUTE creating LOOP
        kept := kept || holder;
    END LOOP;
    IF cardinality(had) > cardinality(kept) THEN
        said := said || format('CREATE on schema public revoked from %s', array_to_string(
            ARRAY(SELECT h FROM unnest(had) AS h WHERE h <> ALL (kept)), ', '));
    END IF;
    IF cardinality(kept) > 0 THEN
        said := said || format('CREATE on schema public could not be revoked from %s: a '
                               'superuser can (REVOKE CREATE ON SCHEMA public FROM %s)',
                               array_to_string(kept, ', '), array_to_string(kept, ', '));
        RAISE WARNING '%', said[cardinality(said)];
    END IF;
    IF cardinality(had) = 0 THEN
        said := said || 'nobody may create in schema public'::text;
    END IF;
    PERFORM set_config('zidari.public_create', array_to_string(said, '; '), true);
END
$public$;
SET LOCAL ROLE zidari_owner;
