-- sp_sendPLR for PostgreSQL without the C extension (managed services): the
-- procedure writes each request into an outbox table that `pellora serve`
-- reads (Outbox=1 in the SQL section), and waits for the answer.
--
-- Run once per database, as a role that may create schemas and roles (or
-- through `pellora setup-db SECTION`). That role owns the table and the
-- functions the procedure calls. Callers get EXECUTE only: they can neither
-- read nor write the table (other callers' requests hold queries and
-- addresses), and the caller
-- columns are filled here from session_user, current_database() and
-- pg_backend_pid(), never from the caller's text. Grant the role
-- pellora_outbox_server to the login of the SQL section.
--
--   CALL sp_sendPLR(recipients => 'boss@example.com', query => 'select 1');
--
-- Outside a transaction block the request is committed at once and the call
-- waits for its answer (the result rows, one line each, or the request's
-- error). Inside one the request goes when the caller commits, and nothing
-- goes on rollback; the call then returns at once.

-- Roles belong to the cluster: another database's setup may be making it at
-- the same moment.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'pellora_outbox_server') THEN
        CREATE ROLE pellora_outbox_server NOLOGIN;
    END IF;
EXCEPTION WHEN duplicate_object OR unique_violation THEN
    NULL;
END $$;

CREATE SCHEMA IF NOT EXISTS pellora_outbox;
REVOKE ALL ON SCHEMA pellora_outbox FROM PUBLIC;
GRANT USAGE ON SCHEMA pellora_outbox TO pellora_outbox_server, PUBLIC;

CREATE TABLE IF NOT EXISTS pellora_outbox.request (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    arguments jsonb NOT NULL,
    calling_user text NOT NULL,
    calling_db text NOT NULL,
    spid integer NOT NULL,
    created timestamptz NOT NULL DEFAULT now(),
    claimed_by text,
    lease_until timestamptz,
    attempts integer NOT NULL DEFAULT 0,
    answered timestamptz,
    answer_rows jsonb,
    error_number integer,
    error_source text,
    error_description text
);
CREATE INDEX IF NOT EXISTS request_waiting ON pellora_outbox.request (id) WHERE answered IS NULL;
REVOKE ALL ON TABLE pellora_outbox.request FROM PUBLIC;
GRANT SELECT, UPDATE, DELETE ON TABLE pellora_outbox.request TO pellora_outbox_server;

-- The caller's side of the table, each a SECURITY DEFINER function: the
-- procedure itself cannot be one, as PostgreSQL lets no SECURITY DEFINER
-- procedure COMMIT. Each touches only the rows of the calling session.
CREATE OR REPLACE FUNCTION pellora_outbox.enqueue(arguments jsonb) RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    request_id bigint;
BEGIN
    IF jsonb_typeof(arguments) IS DISTINCT FROM 'object' THEN
        RAISE EXCEPTION 'the arguments of sp_sendPLR must be one JSON object';
    END IF;
    INSERT INTO pellora_outbox.request (arguments, calling_user, calling_db, spid)
    VALUES (arguments, session_user, current_database(), pg_backend_pid())
    RETURNING id INTO request_id;
    PERFORM pg_notify('pellora_outbox', request_id::text);
    RETURN request_id;
END $$;

-- The answer once there is one, removed as it is read; no row before.
CREATE OR REPLACE FUNCTION pellora_outbox.take_answer(request_id bigint)
RETURNS TABLE (answer_rows jsonb, error_number integer, error_source text, error_description text)
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    DELETE FROM pellora_outbox.request r
     WHERE r.id = request_id AND r.answered IS NOT NULL
       AND r.calling_user = session_user AND r.spid = pg_backend_pid()
    RETURNING r.answer_rows, r.error_number, r.error_source, r.error_description
$$;

-- Withdraws a request no daemon has begun; false when one has.
CREATE OR REPLACE FUNCTION pellora_outbox.withdraw(request_id bigint) RETURNS boolean
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    WITH gone AS (
        DELETE FROM pellora_outbox.request r
         WHERE r.id = request_id AND r.claimed_by IS NULL
           AND r.calling_user = session_user AND r.spid = pg_backend_pid()
        RETURNING 1)
    SELECT EXISTS (SELECT FROM gone)
$$;

-- Waits for a while for the answer. A daemon holds an advisory lock on the
-- request from its claim until the answer is written, so waiting on that
-- lock ends the moment the answer is there. Before the claim, and after a
-- daemon died, no one holds it: a short sleep then.
CREATE OR REPLACE FUNCTION pellora_outbox.wait_for(request_id bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp SET lock_timeout = '1s' AS $$
DECLARE
    lock_class constant integer := hashtext('pellora_outbox');
    lock_object constant integer := (request_id % 2147483648)::integer;
BEGIN
    IF NOT EXISTS (SELECT FROM pellora_outbox.request r
                    WHERE r.id = request_id AND r.claimed_by IS NOT NULL AND r.answered IS NULL
                      AND r.calling_user = session_user AND r.spid = pg_backend_pid()) THEN
        PERFORM pg_sleep(0.002);
    ELSIF pg_try_advisory_xact_lock_shared(lock_class, lock_object) THEN
        PERFORM pg_sleep(0.02);
    ELSE
        BEGIN
            PERFORM pg_advisory_xact_lock_shared(lock_class, lock_object);
        EXCEPTION WHEN lock_not_available THEN
            NULL;  -- the caller looks again and decides whether to go on waiting
        END;
    END IF;
END $$;

REVOKE ALL ON FUNCTION pellora_outbox.enqueue(jsonb), pellora_outbox.take_answer(bigint),
    pellora_outbox.withdraw(bigint), pellora_outbox.wait_for(bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION pellora_outbox.enqueue(jsonb), pellora_outbox.take_answer(bigint),
    pellora_outbox.withdraw(bigint), pellora_outbox.wait_for(bigint) TO PUBLIC;

-- A procedure, not a function: only a procedure CALLed outside a transaction
-- block may COMMIT, and the daemon sees the request only once it is
-- committed. Its one result is the INOUT text `result`, a line per row. It
-- runs with the caller's rights (no SET clause either, which would also
-- forbid COMMIT), so every name in it is qualified.
CREATE OR REPLACE PROCEDURE public.sp_sendPLR(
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
    exception_mode text DEFAULT 'DEFAULT',
    INOUT result text DEFAULT NULL
)
LANGUAGE plpgsql
AS $body$
DECLARE
    request_id bigint;
    in_block boolean := false;
    -- Without a time-out of its own a request is waited for this long.
    wait_limit interval := pg_catalog.make_interval(secs => CASE WHEN timeout > 0 THEN timeout + 30 ELSE 600 END);
    give_up timestamptz;
    answer record;
BEGIN
    request_id := pellora_outbox.enqueue(pg_catalog.jsonb_build_object(
                'Recipients', recipients, 'Subject', subject, 'Message', message, 'Query', query,
                'Attachments', attachments, 'CopyRecipients', copy_recipients,
                'BlindCopyRecipients', blind_copy_recipients, 'Queue', queue, 'Timeout', timeout,
                'ReplyTo', reply_to, 'AttachResults', attach_results, 'NoOutput', no_output,
                'NoHeader', no_header, 'Width', width, 'Separator', separator, 'EchoError', echo_error,
                'DbUse', db_use, 'SetUser', set_user, 'FromAddress', from_address,
                'MessageFormat', message_format, 'AttachmentFormat', attachment_format,
                'Stylesheet', stylesheet, 'CallMode', call_mode, 'PDFDefinition', pdf_definition,
                'XLSDefinition', xls_definition, 'DOCDefinition', doc_definition,
                'OnePerRecipient', one_per_recipient, 'ZipAttachments', zip_attachments,
                'ZipDefinition', zip_definition, 'QueueDefinition', queue_definition,
                'ContentPath', content_path, 'ContentPathDefinition', content_path_definition,
                'MergeFromQuery', merge_from_query, 'MergeFromQueryDefinition', merge_from_query_definition,
                'AnsiAttachment', ansi_attachment, 'Importance', importance,
                'EmailWhenEmpty', email_when_empty, 'ExceptionMode', exception_mode));

    -- COMMIT inside a block with a handler always fails; the text tells why.
    -- Outside a transaction block it is that a subtransaction is active; in
    -- one (or where messages are translated) the request waits for the
    -- caller's commit, which is safe either way.
    BEGIN
        COMMIT;
    EXCEPTION WHEN invalid_transaction_termination THEN
        in_block := SQLERRM <> 'cannot commit while a subtransaction is active';
    END;
    IF in_block THEN
        result := 'The request is sent when the transaction commits';
        RETURN;
    END IF;
    COMMIT;

    give_up := pg_catalog.clock_timestamp() + wait_limit;
    LOOP
        SELECT * INTO answer FROM pellora_outbox.take_answer(request_id);
        EXIT WHEN FOUND;
        IF pg_catalog.clock_timestamp() > give_up THEN
            IF pellora_outbox.withdraw(request_id) THEN
                COMMIT;
                RAISE EXCEPTION 'Pellora did not answer the request within % seconds', pg_catalog.date_part('epoch', wait_limit)
                    USING DETAIL = 'The request was withdrawn and is not sent.';
            END IF;
            RAISE EXCEPTION 'Pellora did not answer the request within % seconds', pg_catalog.date_part('epoch', wait_limit)
                USING DETAIL = 'A Pellora daemon has begun the request: it may still be sent.';
        END IF;
        PERFORM pellora_outbox.wait_for(request_id);
        -- No transaction held open between waits, whose snapshot would keep vacuum back.
        COMMIT;
    END LOOP;
    COMMIT;
    IF answer.error_number IS NOT NULL THEN
        RAISE EXCEPTION USING MESSAGE = answer.error_description,
            DETAIL = pg_catalog.format('Pellora error %s, source: %s.', answer.error_number, answer.error_source);
    END IF;
    SELECT pg_catalog.string_agg(line, E'\n' ORDER BY n) INTO result
      FROM pg_catalog.jsonb_array_elements_text(answer.answer_rows) WITH ORDINALITY AS r(line, n);
END
$body$;

REVOKE ALL ON PROCEDURE public.sp_sendPLR FROM PUBLIC;
GRANT EXECUTE ON PROCEDURE public.sp_sendPLR TO PUBLIC;
COMMENT ON PROCEDURE public.sp_sendPLR IS 'Sends mail with the results of queries through Pellora''s outbox; returns its result rows.';
