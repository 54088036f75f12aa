-- Installs sp_sendPLR into the current database of a PostgreSQL server (run
-- as a superuser, as one batch). The extension's files must be installed on
-- that server first: `cmake --install <build> --component postgresql`.
CREATE EXTENSION IF NOT EXISTS pellora;

-- Then, once per server (the names are examples):
--   LOAD 'pellora';                                           -- makes its settings known
--   ALTER SYSTEM SET pellora.url = 'http://127.0.0.1:8625';   -- the daemon
--   ALTER SYSTEM SET pellora.sql_server = 'MYSERVER';         -- its section SQL:MYSERVER
--   SELECT pg_reload_conf();
--   SELECT pellora_set_api_key('<the ApiKey of section SQL:MYSERVER>');
-- pellora_set_api_key writes the key into a file of the data directory that
-- only the server's account can read; no setting shows it. The settings can
-- also be given per database with ALTER DATABASE ... SET. With ForceSetUser,
-- Pellora logs in (Driver=postgresql) as a role that is no superuser but a
-- member of each calling user's role, e.g.
--   CREATE ROLE pellora LOGIN PASSWORD '...'; GRANT clerk TO pellora;
-- Every user may call sp_sendPLR; to restrict it:
--   REVOKE EXECUTE ON FUNCTION sp_sendPLR FROM PUBLIC;
