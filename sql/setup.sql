-- The factory's records database, made or upgraded by its owner with psql alone:
--
--     psql -v ON_ERROR_STOP=1 -d zidari -f /usr/share/zidari-update/sql/setup.sql
--
-- as the database's owner with CREATEROLE (the README says how to make both), or a superuser.
-- `zidari-release --setup` runs these very files in this very order; this file is the list.
--
--   prepare.sql        the group roles, the schema zidari and its table of migrations
--   migrations/NNNN-*  each applied once, in its own transaction, and recorded in
--                      zidari.migrations with when and by whom; a fresh database runs them all
--                      from the baseline (version 1), so that every database took one path
--   functions/*.sql    every function, made afresh on every setup (in the order of their
--                      names: a function's body is checked when it is first called)
--   access.sql         who may do what, made afresh on every setup
--   comments.sql       what each table, column, role and function is for (\d+, \df+)
--   finish.sql         the setup's row in the audit table
--
-- Every statement runs with a search path that holds nothing a role other than the owner of
-- pg_catalog could have made, so that no function or operator planted in public can stand in
-- for one this setup calls.
\set ON_ERROR_STOP on
\set QUIET on
SET search_path = pg_catalog, pg_temp;
SET client_min_messages = warning;
-- The newest version this setup knows: a database that is newer is left alone.
SELECT pg_catalog.set_config('zidari.setup_version', '4', false) \gset

\ir prepare.sql

SELECT NOT EXISTS (SELECT FROM zidari.migrations WHERE version = 1) AS run \gset
\if :run
\ir migrations/0001-baseline.sql
\endif
SELECT NOT EXISTS (SELECT FROM zidari.migrations WHERE version = 2) AS run \gset
\if :run
\ir migrations/0002-partitioned-records.sql
\endif
SELECT NOT EXISTS (SELECT FROM zidari.migrations WHERE version = 3) AS run \gset
\if :run
\ir migrations/0003-own-schema.sql
\endif
SELECT NOT EXISTS (SELECT FROM zidari.migrations WHERE version = 4) AS run \gset
\if :run
\ir migrations/0004-floor.sql
\endif

BEGIN;
SET LOCAL check_function_bodies = off;
\ir functions/00-drop.sql
\ir functions/audit-table.sql
\ir functions/audit.sql
\ir functions/counts.sql
\ir functions/floor.sql
\ir functions/locks.sql
\ir functions/partitions.sql
\ir functions/reading.sql
\ir functions/records.sql
\ir functions/releases.sql
\ir functions/retention.sql
\ir functions/senders.sql
\ir access.sql
\ir comments.sql
\ir finish.sql
COMMIT;
SELECT pg_catalog.pg_advisory_unlock_all() \gset
\unset QUIET
SELECT a.why AS "set up" FROM zidari.audit AS a WHERE a.kind = 'setup' ORDER BY a.id DESC LIMIT 1;
