-- Version 1, as its programs made it: the first line computer to connect made these two tables
-- in public, under its own role, and every line computer wrote its rows straight into them.
-- A fresh database starts here too, so that it takes the one path every database took.
BEGIN;
SET LOCAL search_path = pg_catalog, pg_temp;
SET LOCAL client_min_messages = warning;

CREATE TABLE public.zidari_schema (version integer NOT NULL);
INSERT INTO public.zidari_schema (version) VALUES (1);
CREATE TABLE public.zidari_records (
    record_id uuid PRIMARY KEY,
    start_utc timestamptz NOT NULL,
    duration_s double precision,
    version text,
    com integer,
    device text,
    baud integer,
    image_name text,
    image_size bigint,
    image_sha256 text,
    outcome text NOT NULL,
    result text,
    read_back text,
    block_size integer,
    line text,
    fixture text,
    shift text,
    serial text,
    attempt integer,
    computer text,
    os_user text,
    stage text,
    code text,
    log text,
    received_utc timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX zidari_records_serial ON public.zidari_records (serial, image_sha256);

INSERT INTO zidari.migrations (version, name) VALUES (1, 'baseline');
COMMIT;
