-- Every function of the schema goes, and the files after this one make the current ones: what
-- is in zidari is exactly what these files say, whatever an earlier setup made or named.
-- Functions are looked up by their name when they run, so nothing that calls one breaks.
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;
DO $drop$
DECLARE
    f regprocedure;
BEGIN
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc AS p
             WHERE p.pronamespace = 'zidari'::regnamespace LOOP
        EXECUTE format('DROP FUNCTION %s', f);
    END LOOP;
END
$drop$;
SET LOCAL ROLE zidari_owner;
