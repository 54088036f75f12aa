-- sp_sendPLR: one request to the Pellora daemon per call. Every parameter
-- has the default that makes Pellora apply the settings of this instance;
-- SqlServer, CallingUser, CallingDb and SPID are filled by the extension.
\echo Use "CREATE EXTENSION pellora" to load this file. \quit

CREATE FUNCTION sp_sendPLR(
    recipients text DEFAULT '',
    subject text DEFAULT '',
    message text DEFAULT '',
    query text DEFAULT '',
    attachments text DEFAULT '',
    copy_recipients text DEFAULT '',
    blind_copy_recipients text DEFAULT '',
    queue text DEFAULT '',
    timeout integer DEFAULT -1,
    reply_to text DEFAULT '',
    attach_results boolean DEFAULT false,
    no_output boolean DEFAULT false,
    no_header boolean DEFAULT false,
    width integer DEFAULT -1,
    separator text DEFAULT '',
    echo_error boolean DEFAULT false,
    db_use text DEFAULT '',
    set_user text DEFAULT '',
    from_address text DEFAULT '',
    message_format text DEFAULT '',
    attachment_format text DEFAULT '',
    stylesheet text DEFAULT '',
    call_mode text DEFAULT 'mail',
    pdf_definition text DEFAULT '',
    xls_definition text DEFAULT '',
    doc_definition text DEFAULT '',
    one_per_recipient boolean DEFAULT false,
    zip_attachments boolean DEFAULT false,
    zip_definition text DEFAULT '',
    queue_definition text DEFAULT '',
    content_path text DEFAULT '',
    content_path_definition text DEFAULT '',
    merge_from_query integer DEFAULT 0,
    merge_from_query_definition text DEFAULT '',
    ansi_attachment text DEFAULT '',
    importance integer DEFAULT 1,
    email_when_empty text DEFAULT 'DEFAULT',
    exception_mode text DEFAULT 'DEFAULT'
) RETURNS SETOF text
AS 'MODULE_PATHNAME', 'pellora_sp_sendplr'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

COMMENT ON FUNCTION sp_sendPLR IS 'Sends mail with the results of queries through Pellora; returns its result rows.';

-- Writes this instance's key for the daemon into the key file of the data
-- directory (pellora.api_key_file), readable by the server's account only.
CREATE FUNCTION pellora_set_api_key(key text) RETURNS void
AS 'MODULE_PATHNAME', 'pellora_set_api_key'
LANGUAGE C STRICT VOLATILE PARALLEL UNSAFE;

REVOKE ALL ON FUNCTION pellora_set_api_key(text) FROM PUBLIC;
