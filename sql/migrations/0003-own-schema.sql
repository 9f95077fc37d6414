-- Version 3: everything moves from public into the schema zidari, where no role but
-- zidari_owner may make anything, and loses its zidari_ prefix there (zidari.records,
-- zidari.releases, ...). The functions of version 2, which ran with public on their search path,
-- are dropped; every setup makes the current ones in zidari.
--
-- New: the login role each line computer sends as (zidari.computers) and each chain's
-- (zidari.chains), from when on, bound from the records already there; each chain's head as
-- its line computer last vouched for it (zidari.anchors), started here from the records there;
-- the audit table's own head (zidari.audit_head); the SHA-256 of the whole release or recall an
-- audit row stands for (audit.subject_sha256); a unit's first attempt in a group of the report
-- (unit_periods.first_attempt, unknown for the units counted before). The column db_role
-- becomes sender.
--
-- public.zidari_schema stays, at version 3, as a sign for programs of version 2 that may still
-- run on a line computer: they say "newer than this program" instead of "no schema", and their
-- setup refuses to make a second schema in public.
BEGIN;
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;
SET LOCAL TimeZone = 'UTC';
SET LOCAL ROLE zidari_owner;

-- Bodies kept as text by an early setup of version 2 become json: a rewrite of every partition,
-- once. A body that is no JSON was edited by hand, and json cannot hold it: the records that hold
-- one are named and nothing is changed, so that the edit is there to be seen.
DO $body$
DECLARE
    r record;
    found text[] := '{}';
BEGIN
    IF (SELECT a.atttypid FROM pg_attribute AS a
        WHERE a.attrelid = 'public.zidari_records'::regclass AND a.attname = 'body')
       = 'text'::regtype
    THEN
        BEGIN
            ALTER TABLE public.zidari_records ALTER COLUMN body TYPE json USING body::json;
        EXCEPTION WHEN data_exception THEN
            FOR r IN SELECT z.record_id, z.chain_id, z.seq, z.body::text AS body
                     FROM public.zidari_records AS z ORDER BY z.start_utc LOOP
                BEGIN
                    PERFORM r.body::json;
                EXCEPTION WHEN data_exception THEN
                    found := found || format('record %s (chain %s, place %s)', r.record_id,
                                             coalesce(r.chain_id::text, 'none'),
                                             coalesce(r.seq::text, 'none'));
                    EXIT WHEN cardinality(found) = 10;
                END;
            END LOOP;
            RAISE EXCEPTION 'bodies that are no JSON, which only an edit by hand makes, cannot '
                'become json: %; nothing was changed', array_to_string(found, ', ');
        END;
    END IF;
END
$body$;

-- Version 2's functions and the type only they used.
DO $functions$
DECLARE
    f regprocedure;
BEGIN
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc AS p
             WHERE p.pronamespace = 'public'::regnamespace AND p.proname LIKE 'zidari\_%'
               AND p.proowner = 'zidari_owner'::regrole LOOP
        EXECUTE format('DROP FUNCTION %s', f);
    END LOOP;
END
$functions$;
DROP TYPE IF EXISTS public.zidari_record_fields;

-- Every table (each month of records included), its indexes and sequences, and the types, into
-- zidari without their prefix.
DO $move$
DECLARE
    t regclass;
    object record;
BEGIN
    FOR t IN SELECT c.oid::regclass FROM pg_class AS c
             WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p')
               AND c.relname LIKE 'zidari\_%' AND c.relname <> 'zidari_schema'
               AND c.relowner = 'zidari_owner'::regrole
             ORDER BY c.relkind DESC, c.relname LOOP
        EXECUTE format('ALTER TABLE %s SET SCHEMA zidari', t);
    END LOOP;
    ALTER TYPE public.zidari_port_fields SET SCHEMA zidari;
    ALTER TYPE public.zidari_image_fields SET SCHEMA zidari;
    ALTER TYPE public.zidari_chain_fields SET SCHEMA zidari;
    ALTER TYPE public.zidari_release_fields SET SCHEMA zidari;
    FOR object IN SELECT c.relname, c.relkind FROM pg_class AS c
                  WHERE c.relnamespace = 'zidari'::regnamespace AND c.relname LIKE 'zidari\_%'
                    AND c.relkind IN ('r', 'p', 'i', 'I', 'S', 'c')
                  ORDER BY c.relname LOOP
        EXECUTE format('ALTER %s zidari.%I RENAME TO %I',
                       CASE WHEN object.relkind IN ('i', 'I') THEN 'INDEX'
                            WHEN object.relkind = 'S' THEN 'SEQUENCE'
                            WHEN object.relkind = 'c' THEN 'TYPE'
                            ELSE 'TABLE' END,
                       object.relname, substr(object.relname, length('zidari_') + 1));
    END LOOP;
END
$move$;

ALTER TABLE zidari.records RENAME COLUMN db_role TO sender;
ALTER TABLE zidari.unit_periods ADD COLUMN first_attempt integer;
ALTER TABLE zidari.audit ADD COLUMN subject_sha256 text;

-- Which login role each line computer, and each chain, sends as, from when on: the role of its
-- earliest record, from the start. A record since from another role is refused; the audit names
-- those from before. The database's owner binds a computer to a new role from a time on
-- (zidari.bind_computer), its chains with it, and its records from before stay its old role's.
CREATE TABLE zidari.computers (
    computer text NOT NULL,
    sender text NOT NULL,
    since timestamptz NOT NULL,
    until timestamptz,
    PRIMARY KEY (computer, since)
);
INSERT INTO zidari.computers (computer, sender, since)
SELECT DISTINCT ON (r.computer) r.computer, r.sender, '-infinity'::timestamptz
FROM zidari.records AS r WHERE r.computer IS NOT NULL AND r.sender IS NOT NULL
ORDER BY r.computer, r.received_utc, r.start_utc, r.record_id;
CREATE TABLE zidari.chains (
    chain_id uuid NOT NULL,
    sender text NOT NULL,
    since timestamptz NOT NULL,
    until timestamptz,
    computer text,
    PRIMARY KEY (chain_id, since)
);
INSERT INTO zidari.chains (chain_id, sender, since, computer)
SELECT DISTINCT ON (r.chain_id) r.chain_id, r.sender, '-infinity'::timestamptz, r.computer
FROM zidari.records AS r WHERE r.chain_id IS NOT NULL AND r.sender IS NOT NULL
ORDER BY r.chain_id, r.seq, r.received_utc, r.record_id;
-- A binding is one of the acts the audit table keeps.
ALTER TABLE zidari.audit DROP CONSTRAINT zidari_audit_kind_check;
ALTER TABLE zidari.audit ADD CONSTRAINT audit_kind_check
    CHECK (kind IN ('setup', 'release', 'recall', 'override', 'retention', 'lease', 'binding'));

-- Each chain's head as last vouched for; the records there now vouch for themselves.
CREATE TABLE zidari.anchors (
    chain_id uuid PRIMARY KEY,
    seq bigint NOT NULL,
    record_id uuid NOT NULL,
    record_sha256 text NOT NULL,
    sender text NOT NULL,
    anchored_at timestamptz NOT NULL
);
INSERT INTO zidari.anchors (chain_id, seq, record_id, record_sha256, sender, anchored_at)
SELECT DISTINCT ON (r.chain_id) r.chain_id, r.seq, r.record_id, r.record_sha256,
       coalesce(r.sender, session_user), now()
FROM zidari.records AS r
WHERE r.chain_id IS NOT NULL AND r.seq IS NOT NULL AND r.record_sha256 IS NOT NULL
ORDER BY r.chain_id, r.seq DESC, r.record_id;

-- The audit table's last row, as its last append left it.
CREATE TABLE zidari.audit_head (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),
    id bigint NOT NULL,
    row_sha256 text NOT NULL
);
INSERT INTO zidari.audit_head (id, row_sha256)
SELECT a.id, a.row_sha256 FROM zidari.audit AS a ORDER BY a.id DESC LIMIT 1;

UPDATE public.zidari_schema SET version = 3;
RESET ROLE;
INSERT INTO zidari.migrations (version, name) VALUES (3, 'own-schema');
COMMIT;
