-- sp_sendPLR for SQL Server 2025 and Azure SQL: posts each request to the
-- Pellora daemon with sp_invoke_external_rest_endpoint and returns the result
-- rows as one result set; a failure becomes RAISERROR with its description.
--
-- Before the first call (once per server and database):
--   EXEC sp_configure 'external rest endpoint enabled', 1; RECONFIGURE;
--   CREATE MASTER KEY ENCRYPTION BY PASSWORD = '<a strong password>';  -- if the database has none
--   CREATE DATABASE SCOPED CREDENTIAL [https://127.0.0.1:8625]
--     WITH IDENTITY = 'HTTPEndpointHeaders',
--     SECRET = '{"Authorization":"Bearer <the ApiKey of this instance''s SQL: section>"}';
-- The key stays in that credential, never in this procedure's text. The
-- daemon must listen with TLS (ApiCertificate, ApiCertificateKey) on the port
-- named here, with a certificate this server trusts: the procedure calls
-- https only. Change the address below and in the credential's name together.
--
-- PelloraConfig turns the first CREATE below into ALTER when the procedure
-- exists (so no comment above it may hold those two words side by side), and
-- comments out the block between the sqlstart and sqlend lines when
-- temporary tables are allowed. The whole script is one batch.
CREATE PROCEDURE sp_sendPLR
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

--sqlstart
    -- Pellora runs the query on a connection of its own, which cannot see
    -- this session's temporary tables.
    IF @query LIKE N'%#%'
    BEGIN
        RAISERROR(N'Queries passed to sp_sendPLR cannot use temporary tables.', 16, 1);
        RETURN 1;
    END
--sqlend

    DECLARE @payload nvarchar(max) = (
        SELECT @recipients AS Recipients, @subject AS Subject, @message AS Message,
               @@SERVERNAME AS SqlServer, @copy_recipients AS CopyRecipients,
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
               USER_NAME() AS CallingUser, DB_NAME() AS CallingDb, @@SPID AS SPID,
               @content_path AS ContentPath, @content_path_definition AS ContentPathDefinition,
               @merge_from_query AS MergeFromQuery, @merge_from_query_definition AS MergeFromQueryDefinition,
               @ansi_attachment AS AnsiAttachment, @importance AS Importance,
               @email_when_empty AS EmailWhenEmpty, @exception_mode AS ExceptionMode
        FOR JSON PATH, WITHOUT_ARRAY_WRAPPER);

    DECLARE @status int, @response nvarchar(max);
    EXEC @status = sp_invoke_external_rest_endpoint
        @url = N'https://127.0.0.1:8625/message/sendmailmssql',
        @method = 'POST',
        @payload = @payload,
        @credential = [https://127.0.0.1:8625],
        @response = @response OUTPUT;

    -- The daemon answers {"rows": [...]} or, with a non-2xx status,
    -- {"error": {"number", "source", "description", "details"}}.
    IF @status <> 0
    BEGIN
        DECLARE @description nvarchar(2047) =
            COALESCE(JSON_VALUE(@response, '$.result.error.description'),
                     N'Pellora answered with HTTP status ' + CAST(@status AS nvarchar(10)) + N'.');
        RAISERROR(N'%s', 16, 1, @description);
        RETURN 1;
    END

    SELECT [value] AS Result FROM OPENJSON(@response, '$.result.rows');
    RETURN 0;
END
