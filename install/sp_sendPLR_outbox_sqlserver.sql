-- sp_sendPLR for SQL Server 2016 and later (Windows or Linux), which cannot
-- call out over HTTP: the procedure writes each request into an outbox table
-- that `pellora serve` reads (Outbox=1 in the SQL section), waits for the
-- answer and returns the result rows as one result set; a failure is raised
-- with its number, and its source in the text.
--
-- Run with sqlcmd or Management Studio as a member of db_owner of the
-- database (the batches are separated by GO lines). The procedure and the
-- table belong to dbo, so a caller with EXECUTE reaches the table through
-- the procedure alone (ownership chaining) and can neither read nor write
-- it: other callers' requests hold queries and addresses. The caller columns
-- are filled here from USER_NAME(), DB_NAME() and @@SPID, never from the
-- caller's text. Add the login of the SQL section to the role
-- pellora_outbox_server.
--
-- Outside a transaction the request is committed as it is written and the
-- call waits for its answer. Inside one (@@TRANCOUNT above 0) the request
-- goes when the caller commits, nothing goes on rollback, and the call
-- returns at once with one row saying so.

IF SCHEMA_ID(N'pellora_outbox') IS NULL
    EXEC(N'CREATE SCHEMA pellora_outbox AUTHORIZATION dbo');
GO

IF OBJECT_ID(N'pellora_outbox.request', N'U') IS NULL
    CREATE TABLE pellora_outbox.request (
        id bigint IDENTITY(1, 1) PRIMARY KEY,
        arguments nvarchar(max) NOT NULL CHECK (ISJSON(arguments) = 1),
        calling_user sysname NOT NULL,
        calling_db sysname NOT NULL,
        spid int NOT NULL,
        created datetime2 NOT NULL DEFAULT SYSUTCDATETIME(),
        claimed_by nvarchar(512) NULL,
        lease_until datetime2 NULL,
        attempts int NOT NULL DEFAULT 0,
        answered datetime2 NULL,
        answer_rows nvarchar(max) NULL,
        error_number int NULL,
        error_source nvarchar(4000) NULL,
        error_description nvarchar(max) NULL);
GO

IF DATABASE_PRINCIPAL_ID(N'pellora_outbox_server') IS NULL
    CREATE ROLE pellora_outbox_server AUTHORIZATION dbo;
GRANT SELECT, UPDATE, DELETE ON pellora_outbox.request TO pellora_outbox_server;
GO

CREATE OR ALTER PROCEDURE dbo.sp_sendPLR
    @recipients nvarchar(4000) = N'',
    @subject nvarchar(4000) = N'',
    @message nvarchar(max) = N'',
    @query nvarchar(max) = N'',
    @attachments nvarchar(4000) = N'',
    @copy_recipients nvarchar(4000) = N'',
    @blind_copy_recipients nvarchar(4000) = N'',
    @queue nvarchar(256) = N'',
    @Timeout smallint = -1,
    @reply_to nvarchar(4000) = N'',
    @attach_results bit = 0,
    @no_output bit = 0,
    @no_header bit = 0,
    @width smallint = -1,
    @separator nvarchar(16) = N'',
    @echo_error bit = 0,
    @db_use nvarchar(256) = N'',
    @set_user nvarchar(256) = N'',
    @from_address nvarchar(4000) = N'',
    @message_format nvarchar(16) = N'',
    @attachment_format nvarchar(16) = N'',
    @stylesheet nvarchar(256) = N'',
    @call_mode nvarchar(32) = N'mail',
    @pdf_definition nvarchar(4000) = N'',
    @xls_definition nvarchar(4000) = N'',
    @doc_definition nvarchar(4000) = N'',
    @one_per_recipient bit = 0,
    @zip_attachments bit = 0,
    @zip_definition nvarchar(4000) = N'',
    @queue_definition nvarchar(4000) = N'',
    @content_path nvarchar(4000) = N'',
    @content_path_definition nvarchar(4000) = N'',
    @merge_from_query smallint = 0,
    @merge_from_query_definition nvarchar(4000) = N'',
    @ansi_attachment nvarchar(16) = N'',
    @importance smallint = 1,
    @email_when_empty nvarchar(16) = N'DEFAULT',
    @exception_mode nvarchar(16) = N'DEFAULT'
AS
BEGIN
    SET NOCOUNT ON;

    DECLARE @arguments nvarchar(max) = (
        SELECT @recipients AS Recipients, @subject AS Subject, @message AS Message,
               @copy_recipients AS CopyRecipients,
               @blind_copy_recipients AS BlindCopyRecipients, @reply_to AS ReplyTo, @query AS Query,
               @attachments AS Attachments, @attach_results AS AttachResults,
               @no_output AS NoOutput, @no_header AS NoHeader, @width AS Width,
               @separator AS Separator, @echo_error AS EchoError, @db_use AS DbUse,
               @set_user AS SetUser, @Timeout AS Timeout, @from_address AS FromAddress,
               @message_format AS MessageFormat, @attachment_format AS AttachmentFormat,
               @stylesheet AS Stylesheet, @call_mode AS CallMode, @pdf_definition AS PDFDefinition,
               @xls_definition AS XLSDefinition, @doc_definition AS DOCDefinition,
               @one_per_recipient AS OnePerRecipient, @zip_attachments AS ZipAttachments,
               @zip_definition AS ZipDefinition, @queue AS Queue, @queue_definition AS QueueDefinition,
               @content_path AS ContentPath, @content_path_definition AS ContentPathDefinition,
               @merge_from_query AS MergeFromQuery, @merge_from_query_definition AS MergeFromQueryDefinition,
               @ansi_attachment AS AnsiAttachment, @importance AS Importance,
               @email_when_empty AS EmailWhenEmpty, @exception_mode AS ExceptionMode
        FOR JSON PATH, WITHOUT_ARRAY_WRAPPER, INCLUDE_NULL_VALUES);

    DECLARE @created TABLE (id bigint);
    INSERT INTO pellora_outbox.request (arguments, calling_user, calling_db, spid)
        OUTPUT inserted.id INTO @created
        VALUES (@arguments, USER_NAME(), DB_NAME(), @@SPID);
    DECLARE @id bigint = (SELECT id FROM @created);

    IF @@TRANCOUNT > 0
    BEGIN
        SELECT N'The request is sent when the transaction commits' AS Result;
        RETURN 0;
    END

    -- Without a time-out of its own a request is waited for this long.
    DECLARE @waitSeconds int = CASE WHEN @Timeout > 0 THEN @Timeout + 30 ELSE 600 END;
    DECLARE @giveUp datetime2 = DATEADD(second, @waitSeconds, SYSUTCDATETIME());
    DECLARE @withdrawn int = 0;
    DECLARE @answer TABLE (answer_rows nvarchar(max), error_number int, error_source nvarchar(4000),
                           error_description nvarchar(max));
    WHILE 1 = 1
    BEGIN
        -- An answer is removed as it is read.
        DELETE FROM pellora_outbox.request
            OUTPUT deleted.answer_rows, deleted.error_number, deleted.error_source, deleted.error_description
            INTO @answer
            WHERE id = @id AND answered IS NOT NULL;
        IF @@ROWCOUNT > 0 BREAK;
        IF SYSUTCDATETIME() > @giveUp
        BEGIN
            -- Withdrawn unless a daemon has begun it.
            DELETE FROM pellora_outbox.request WHERE id = @id AND claimed_by IS NULL;
            SELECT @withdrawn = @@ROWCOUNT;
            DECLARE @late nvarchar(2047) = N'Pellora did not answer the request within ' +
                CAST(@waitSeconds AS nvarchar(10)) + N' seconds: ' +
                CASE WHEN @withdrawn > 0 THEN N'it was withdrawn and is not sent.'
                     ELSE N'a Pellora daemon has begun it, it may still be sent.' END;
            RAISERROR(N'%s', 16, 1, @late);
            RETURN 1;
        END
        WAITFOR DELAY '00:00:00.020';
    END

    DECLARE @number int, @source nvarchar(4000), @description nvarchar(max), @rows nvarchar(max);
    SELECT @number = error_number, @source = error_source, @description = error_description, @rows = answer_rows
        FROM @answer;
    IF @number IS NOT NULL
    BEGIN
        DECLARE @text nvarchar(2047) = LEFT(@description + N' (Pellora error ' + CAST(@number AS nvarchar(10)) +
                                            N', source: ' + @source + N'.)', 2047);
        -- THROW keeps Pellora's own number, which is above 50000.
        IF @number >= 50000
            THROW @number, @text, 1;
        RAISERROR(N'%s', 16, 1, @text);
        RETURN 1;
    END

    SELECT [value] AS Result FROM OPENJSON(@rows) ORDER BY CAST([key] AS int);
    RETURN 0;
END
GO

GRANT EXECUTE ON dbo.sp_sendPLR TO public;
GO
