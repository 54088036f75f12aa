-- sp_sendPLR for MariaDB 10.6 and later, which cannot call out over HTTP:
-- the procedure writes each request into the table pellora_outbox of this
-- database, which `pellora serve` reads (Outbox=1 in the SQL section), waits
-- for the answer and returns the result rows as one result set (column
-- Result); a failure is raised with SIGNAL, Pellora's number as its
-- MYSQL_ERRNO, the source in the text.
--
--   CALL sp_sendPLR('{"Recipients": "boss@example.com", "Query": "select 1"}');
--
-- The one argument is a JSON object with the names of the daemon's JSON body
-- (Recipients, Subject, Message, Query, Timeout, ...).
--
-- Run in the database that is to hold it, as a user that may create tables
-- and routines there (or through `pellora setup-db SECTION`):
--   mariadb mydb < sp_sendPLR_outbox_mariadb.sql
-- The procedure is SQL SECURITY DEFINER: callers get EXECUTE on it and no
-- right on the table (other callers' requests hold queries and addresses),
-- and the caller columns are filled here from USER(), DATABASE() and
-- CONNECTION_ID(), never from the caller's text. Then grant
--   GRANT SELECT, UPDATE, DELETE ON mydb.pellora_outbox TO <the section's login>;
--   GRANT EXECUTE ON PROCEDURE mydb.sp_sendPLR TO <each caller>;
--
-- Outside a transaction the request is committed as it is written and the
-- call waits for its answer. Inside one (@@in_transaction, or autocommit
-- off) the request goes when the caller commits, nothing goes on rollback,
-- and the call returns at once with one row saying so.
--
-- Each statement ends with a line ending in //, as the DELIMITER line says;
-- `pellora setup-db` reads it the same way.

DELIMITER //

CREATE TABLE IF NOT EXISTS pellora_outbox (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    arguments LONGTEXT NOT NULL,
    calling_user VARCHAR(400) NOT NULL,
    calling_db VARCHAR(64) NOT NULL,
    spid BIGINT NOT NULL,
    created DATETIME(6) NOT NULL,
    claimed_by VARCHAR(512) NULL,
    lease_until DATETIME(6) NULL,
    attempts INT NOT NULL DEFAULT 0,
    answered DATETIME(6) NULL,
    answer_rows LONGTEXT NULL,
    error_number INT NULL,
    error_source TEXT NULL,
    error_description TEXT NULL,
    KEY request_waiting (answered, id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_bin//

-- Replaced in one step: a caller never finds the procedure missing.
CREATE OR REPLACE DEFINER = CURRENT_USER PROCEDURE sp_sendPLR(IN arguments LONGTEXT)
    MODIFIES SQL DATA
    SQL SECURITY DEFINER
    COMMENT 'Sends mail with the results of queries through Pellora''s outbox; returns its result rows.'
BEGIN
    -- Decided before the INSERT, which itself begins a transaction when autocommit is off.
    DECLARE in_block BOOLEAN DEFAULT @@in_transaction = 1 OR @@autocommit = 0;
    DECLARE request_id BIGINT;
    DECLARE timeout_seconds BIGINT DEFAULT -1;
    DECLARE wait_seconds INT;
    DECLARE give_up DATETIME(6);
    DECLARE answers INT DEFAULT 0;
    DECLARE answer_rows_text LONGTEXT;
    DECLARE answer_number INT;
    DECLARE answer_source TEXT;
    DECLARE answer_description TEXT;
    DECLARE raised_number INT;
    DECLARE raised_text VARCHAR(512);
    DECLARE lock_name VARCHAR(64);

    IF arguments IS NULL OR NOT JSON_VALID(arguments) OR JSON_TYPE(arguments) <> 'OBJECT' THEN
        SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 50903,
            MESSAGE_TEXT = 'The argument of sp_sendPLR must be one JSON object of arguments by name.';
    END IF;

    INSERT INTO pellora_outbox (arguments, calling_user, calling_db, spid, created)
    VALUES (arguments, USER(), DATABASE(), CONNECTION_ID(), UTC_TIMESTAMP(6));
    SET request_id = LAST_INSERT_ID();
    -- The daemon holds this lock while it runs the request (a lock's name is
    -- at most 64 characters, so the database and row are hashed).
    SET lock_name = CONCAT('pellora_outbox.', MD5(CONCAT(DATABASE(), '.', request_id)));

    IF in_block THEN
        SELECT 'The request is sent when the transaction commits' AS Result;
    ELSE
        IF JSON_TYPE(JSON_EXTRACT(arguments, '$.Timeout')) = 'INTEGER' THEN
            SET timeout_seconds = LEAST(GREATEST(JSON_EXTRACT(arguments, '$.Timeout'), -1), 86400);
        END IF;
        -- Without a time-out of its own a request is waited for this long.
        SET wait_seconds = IF(timeout_seconds > 0, timeout_seconds + 30, 600);
        SET give_up = UTC_TIMESTAMP(6) + INTERVAL wait_seconds SECOND;
        wait_for_answer: LOOP
            SELECT COUNT(*), MAX(answer_rows), MAX(error_number), MAX(error_source), MAX(error_description)
              INTO answers, answer_rows_text, answer_number, answer_source, answer_description
              FROM pellora_outbox WHERE id = request_id AND answered IS NOT NULL;
            IF answers > 0 THEN
                -- An answer is removed as it is read.
                DELETE FROM pellora_outbox WHERE id = request_id;
                LEAVE wait_for_answer;
            END IF;
            IF UTC_TIMESTAMP(6) > give_up THEN
                -- Withdrawn unless a daemon has begun it.
                DELETE FROM pellora_outbox WHERE id = request_id AND claimed_by IS NULL;
                SET raised_text = CONCAT('Pellora did not answer the request within ', wait_seconds, ' seconds: ',
                    IF(ROW_COUNT() > 0, 'it was withdrawn and is not sent.',
                       'a Pellora daemon has begun it, it may still be sent.'));
                SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 50951, MESSAGE_TEXT = raised_text;
            END IF;
            -- Waiting on the daemon's lock ends as the answer is written; before
            -- a claim, or once a daemon died, no one holds it.
            IF IS_USED_LOCK(lock_name) IS NULL THEN
                DO SLEEP(0.02);
            ELSEIF GET_LOCK(lock_name, 1) = 1 THEN
                DO RELEASE_LOCK(lock_name);
            END IF;
        END LOOP;

        IF answer_number IS NOT NULL THEN
            -- MYSQL_ERRNO holds 1 to 65535; the text names the number either way.
            SET raised_number = IF(answer_number BETWEEN 1 AND 65535, answer_number, 50000);
            SET raised_text = LEFT(CONCAT(answer_description, ' (Pellora error ', answer_number, ', source: ',
                                          answer_source, '.)'), 512);
            SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = raised_number, MESSAGE_TEXT = raised_text;
        END IF;
        SELECT answer.line AS Result
          FROM JSON_TABLE(answer_rows_text, '$[*]' COLUMNS (n FOR ORDINALITY, line LONGTEXT PATH '$')) AS answer
         ORDER BY answer.n;
    END IF;
END//

DELIMITER ;
