-- A record comes from the computer it names. Each line computer (by the name its records give)
-- and each chain of records sends as one login role: the role of its first record, or the one
-- its owner binds it to beforehand (INSERT INTO zidari.computers ...). A record, an override, a
-- lease's event or an anchor that names a computer or a chain bound to another role is refused
-- with SQLSTATE 23Z01 (a constraint: sent again, it would be refused again), saying whose it is.

CREATE FUNCTION zidari.check_sender(p_what text, p_computer text, p_chain uuid) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    bound text;
BEGIN
    IF p_computer IS NOT NULL THEN
        INSERT INTO zidari.computers AS k (computer, sender)
        VALUES (p_computer, session_user::text) ON CONFLICT (computer) DO NOTHING;
        SELECT k.sender INTO bound FROM zidari.computers AS k WHERE k.computer = p_computer;
        IF bound <> session_user::text THEN
            RAISE EXCEPTION '% names the computer %, which sends as the role %, not as %',
                p_what, p_computer, bound, session_user
                USING ERRCODE = '23Z01',
                      HINT = 'A line computer sends as its own login role. One that has a new '
                             'role is bound to it by the database''s owner (UPDATE '
                             'zidari.computers SET sender = ... WHERE computer = ...).';
        END IF;
    END IF;
    IF p_chain IS NOT NULL THEN
        INSERT INTO zidari.chains AS c (chain_id, sender)
        VALUES (p_chain, session_user::text) ON CONFLICT (chain_id) DO NOTHING;
        SELECT c.sender INTO bound FROM zidari.chains AS c WHERE c.chain_id = p_chain;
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
