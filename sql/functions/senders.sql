-- A record comes from the computer it names. Each line computer (by the name its records give)
-- and each chain of records sends as one login role: the role of its first record, or the one
-- its owner binds it to (zidari.bind_computer), from a time on. A record, an override, a lease's
-- event or an anchor that names a computer or a chain bound to another role now is refused with
-- SQLSTATE 23Z01 (a constraint: sent again, it would be refused again), saying whose it is.

CREATE FUNCTION zidari.check_sender(p_what text, p_computer text, p_chain uuid) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    bound text;
BEGIN
    IF p_computer IS NOT NULL THEN
        -- A computer never bound is bound to this role from the start.
        INSERT INTO zidari.computers AS k (computer, sender, since)
        SELECT p_computer, session_user::text, '-infinity'::timestamptz
        WHERE NOT EXISTS (SELECT FROM zidari.computers AS k WHERE k.computer = p_computer)
        ON CONFLICT DO NOTHING;
        SELECT k.sender INTO bound FROM zidari.computers AS k
        WHERE k.computer = p_computer AND k.until IS NULL;
        IF bound <> session_user::text THEN
            RAISE EXCEPTION '% names the computer %, which sends as the role %, not as %',
                p_what, p_computer, bound, session_user
                USING ERRCODE = '23Z01',
                      HINT = 'A line computer sends as its own login role. One that has a new '
                             'role is bound to it by the database''s owner: SELECT '
                             'zidari.bind_computer(computer, role).';
        END IF;
    END IF;
    IF p_chain IS NOT NULL THEN
        INSERT INTO zidari.chains AS c (chain_id, sender, since, computer)
        SELECT p_chain, session_user::text, '-infinity'::timestamptz, p_computer
        WHERE NOT EXISTS (SELECT FROM zidari.chains AS c WHERE c.chain_id = p_chain)
        ON CONFLICT DO NOTHING;
        SELECT c.sender INTO bound FROM zidari.chains AS c
        WHERE c.chain_id = p_chain AND c.until IS NULL;
        IF bound <> session_user::text THEN
            RAISE EXCEPTION '% continues the chain %, whose records come from the role %, not '
                'from %', p_what, p_chain, bound, session_user
                USING ERRCODE = '23Z01',
                      HINT = 'A chain of records belongs to the line computer that began it.';
        END IF;
    END IF;
END
$$;
COMMENT ON FUNCTION zidari.check_sender(text, text, uuid) IS
    'Binds an unbound computer and chain to the session''s login role; refuses (SQLSTATE '
    '23Z01) what names one bound to another role.';

-- The owner binds a line computer, and every chain it began, to a login role from now on (a
-- computer that was given a new role), or before its first record. Its records from before
-- stay those of the role it had then. In the audit table; the number of chains bound with it.
-- The role is named as it is spelled (as session_user gives it, as a certificate's common name
-- has it), not as an SQL identifier: 'Line-9' is the role "Line-9", 'LINE7' is no line7.
CREATE FUNCTION zidari.bind_computer(p_computer text, p_role text) RETURNS integer
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    chains integer;
    login boolean := (SELECT r.rolcanlogin FROM pg_catalog.pg_roles AS r
                      WHERE r.rolname = p_role);
BEGIN
    IF coalesce(btrim(p_computer), '') = '' OR login IS NULL THEN
        RAISE EXCEPTION 'a computer is bound by its name to a login role that exists, not % to %',
            p_computer, p_role USING ERRCODE = 'invalid_parameter_value',
            HINT = 'The role is named as it is spelled, without quotes: its rolname in pg_roles.';
    ELSIF NOT login THEN
        -- No session is ever that role's: the computer could send nothing.
        RAISE EXCEPTION 'the role % cannot log in: a computer bound to it could send nothing',
            p_role USING ERRCODE = 'invalid_parameter_value';
    END IF;
    UPDATE zidari.computers AS k SET until = now()
    WHERE k.computer = p_computer AND k.until IS NULL;
    INSERT INTO zidari.computers (computer, sender, since) VALUES (p_computer, p_role, now());
    UPDATE zidari.chains AS c SET until = now() WHERE c.computer = p_computer AND c.until IS NULL;
    GET DIAGNOSTICS chains = ROW_COUNT;
    INSERT INTO zidari.chains (chain_id, sender, since, computer)
    SELECT DISTINCT c.chain_id, p_role, now(), p_computer FROM zidari.chains AS c
    WHERE c.computer = p_computer;
    PERFORM zidari.audit_append('binding'::text, NULL::text, NULL::text, NULL::text, NULL::text,
                                p_computer, current_setting('zidari.account', true),
                                format('the computer %s sends as the role %s from now on, and '
                                       '%s chain(s) of it', p_computer, p_role, chains),
                                NULL::bigint, NULL::text);
    RETURN chains;
END
$$;
COMMENT ON FUNCTION zidari.bind_computer(text, text) IS
    'The owner binds a line computer and its chains to a login role from now on; in the audit '
    'table.';
