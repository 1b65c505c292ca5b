-- Sample database "demo": plain tables, quoted mixed-case names and values
-- that break naive code (tabs, newlines, backslashes, NULLs, UTF-8).
CREATE TABLE public.customers (
    id integer PRIMARY KEY,
    name text NOT NULL,
    city text
);
INSERT INTO public.customers
SELECT g, 'customer ' || g, CASE WHEN g % 7 = 0 THEN NULL ELSE 'city ' || (g % 13) END
FROM generate_series(1, 200) AS g;

CREATE TABLE public.orders (
    id bigint PRIMARY KEY,
    customer_id integer REFERENCES public.customers (id),
    amount numeric(12, 2),
    placed timestamp without time zone
);
INSERT INTO public.orders
SELECT g, 1 + g % 200, (g * 3.17)::numeric(12, 2), timestamp '2024-01-01 00:00:00' + g * interval '37 minutes'
FROM generate_series(1, 1000) AS g;

CREATE SCHEMA "Sales";
CREATE TABLE "Sales"."Order Items" (
    "Id" integer,
    "Note" text,
    "Data" bytea
);
INSERT INTO "Sales"."Order Items" VALUES
    (1, E'tab\there', '\x00ff10'),
    (2, E'new\nline', NULL),
    (3, E'back\\slash \\N not null', '\x5c'),
    (4, NULL, NULL),
    (5, 'UTF-8: Grüße, привет, 日本語, 🙂', '\xdeadbeef'),
    (6, E'carriage\rreturn', ''),
    (7, '', '\x'),
    (8, E'\\.', '\x2e');

CREATE TABLE "Sales".region (code char(2), label varchar(40));
INSERT INTO "Sales".region VALUES ('nw', 'North-West'), ('se', E'South\tEast');

CREATE SCHEMA archive;
CREATE TABLE archive."MixedCase" ("Key" text PRIMARY KEY, "Value" jsonb);
INSERT INTO archive."MixedCase" VALUES
    ('a', '{"x": 1}'), ('B', '{"quote": "\"", "nl": "\n"}'), ('ключ', '[1, 2, null]');

CREATE TABLE archive.events (id serial PRIMARY KEY, happened date, tags text[]);
INSERT INTO archive.events (happened, tags)
SELECT date '2023-01-01' + g, ARRAY['t' || g, NULL, E'x\ty']
FROM generate_series(1, 50) AS g;
