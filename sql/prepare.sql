-- Before the migrations, on every setup: one setup at a time, a database in UTF-8, the group
-- roles, the schema zidari (its owner's alone) and its record of the migrations, which a
-- database made before that record was kept (version 1 or 2) gets filled in from its tables.

-- One setup at a time, until its session ends: the key version-1 programs and version-2 setups
-- took too (zidari.lock_key('setup'), which cannot be called before the schema is there).
DO $lock$ BEGIN PERFORM pg_catalog.pg_advisory_lock(7217001::bigint); END $lock$;

BEGIN;
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;

DO $check$
BEGIN
    IF current_setting('server_encoding') <> 'UTF8' THEN
        RAISE EXCEPTION 'the records database must use the encoding UTF8, not %',
            current_setting('server_encoding')
            USING HINT = 'CREATE DATABASE zidari OWNER ... ENCODING ''UTF8'' TEMPLATE template0';
    END IF;
    IF current_setting('zidari.setup_version', true) IS NULL THEN
        RAISE EXCEPTION 'this file is one step of sql/setup.sql: run that one';
    END IF;
    -- The setup makes and grants the group roles, and owns what it makes: a superuser may, or
    -- the database's owner with CREATEROLE. What is missing is said with how to grant it.
    IF NOT (SELECT r.rolsuper FROM pg_roles AS r WHERE r.rolname = current_user) THEN
        IF NOT pg_has_role(current_user, (SELECT d.datdba FROM pg_database AS d
                                          WHERE d.datname = current_database()), 'MEMBER') THEN
            RAISE EXCEPTION 'the role % may not set up the database %, which it does not own (a '
                'superuser can make it the owner: ALTER DATABASE % OWNER TO %)', current_user,
                current_database(), quote_ident(current_database()), quote_ident(current_user);
        END IF;
        IF NOT (SELECT r.rolcreaterole FROM pg_roles AS r WHERE r.rolname = current_user) THEN
            RAISE EXCEPTION 'the role % may not set up the database: it needs CREATEROLE to make '
                'and grant the group roles (a superuser can give it: ALTER ROLE % CREATEROLE)',
                current_user, quote_ident(current_user);
        END IF;
    END IF;
END
$check$;

-- The group roles, made once for the whole cluster; the DBA grants them to login roles.
DO $roles$
DECLARE
    name text;
BEGIN
    FOREACH name IN ARRAY ARRAY['zidari_owner', 'zidari_station', 'zidari_engineer',
                                'zidari_reader']::text[] LOOP
        IF NOT EXISTS (SELECT FROM pg_roles AS r WHERE r.rolname = name) THEN
            EXECUTE format('CREATE ROLE %I NOLOGIN', name);
        END IF;
    END LOOP;
END
$roles$;
GRANT zidari_owner TO CURRENT_USER;
GRANT zidari_reader TO zidari_engineer;

-- A schema of that name made by anyone else would let its maker change what the functions do:
-- it is refused, not taken over.
DO $schema$
DECLARE
    holder text;
BEGIN
    SELECT n.nspowner::regrole::text INTO holder FROM pg_namespace AS n
    WHERE n.nspname = 'zidari';
    IF holder IS NOT NULL AND holder <> 'zidari_owner' THEN
        RAISE EXCEPTION 'the schema zidari belongs to the role %, not zidari_owner: nothing was '
            'changed', holder
            USING HINT = 'Look at what it holds; drop it, or give it to zidari_owner '
                         '(ALTER SCHEMA zidari OWNER TO zidari_owner), then set up again.';
    END IF;
END
$schema$;
CREATE SCHEMA IF NOT EXISTS zidari AUTHORIZATION zidari_owner;

SET LOCAL ROLE zidari_owner;
CREATE TABLE IF NOT EXISTS zidari.migrations (
    version integer PRIMARY KEY,
    name text NOT NULL,
    applied_at timestamptz DEFAULT now(),
    applied_by text DEFAULT session_user
);
-- A database of version 1 or 2 had no such record: its tables say which it is.
INSERT INTO zidari.migrations (version, name, applied_at, applied_by)
SELECT v.version, v.name, NULL::timestamptz, NULL::text
FROM (VALUES (1, 'baseline'), (2, 'partitioned-records')) AS v (version, name)
WHERE NOT EXISTS (SELECT FROM zidari.migrations)
  AND v.version <= CASE (SELECT c.relkind FROM pg_class AS c
                         WHERE c.oid = to_regclass('public.zidari_records'))
                       WHEN 'r' THEN 1 WHEN 'p' THEN 2 ELSE 0 END;
DO $newer$
DECLARE
    newest integer := (SELECT max(m.version) FROM zidari.migrations AS m);
BEGIN
    IF newest > current_setting('zidari.setup_version')::integer THEN
        RAISE EXCEPTION 'this database''s schema is version %, newer than this setup''s %: set it '
            'up with the newer program', newest, current_setting('zidari.setup_version');
    END IF;
END
$newer$;
RESET ROLE;
COMMIT;
