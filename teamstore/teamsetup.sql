-- A team's history in PostgreSQL: what its database needs before recorders connect.
-- Run it connected to the team's database (psql -d DATABASE) as a superuser, or as the
-- database's owner when that role is a member of both roles below.
-- Roles that are not there yet are made without a password: give each one with
-- \password ROLE, or let pg_hba.conf admit them another way (hostssl lines only).
DO $morvane$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = ${WRITER_LITERAL}) THEN
    CREATE ROLE ${WRITER} LOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = ${READER_LITERAL}) THEN
    CREATE ROLE ${READER} LOGIN;
  END IF;
END
$morvane$;
-- The writer makes and fills the tables (the first recorder that connects makes them).
CREATE SCHEMA IF NOT EXISTS morvane AUTHORIZATION ${WRITER};
-- The reader reads them, nothing more.
GRANT USAGE ON SCHEMA morvane TO ${READER};
ALTER DEFAULT PRIVILEGES FOR ROLE ${WRITER} IN SCHEMA morvane GRANT SELECT ON TABLES TO ${READER};
