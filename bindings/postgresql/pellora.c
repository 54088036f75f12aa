/*
 * pellora: sp_sendPLR for PostgreSQL. Each call posts one request, as JSON, to
 * the Pellora daemon with this instance's key and returns the result rows; a
 * failure of the request becomes an ERROR carrying its description.
 *
 * The key lives in a file of the data directory, readable by the server's
 * account only: a value in postgresql.conf would be readable by every user
 * through SHOW in any session that has not loaded this library yet.
 */
#include "postgres.h"

#include "access/tupdesc.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "common/jsonapi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/json.h"
#include "utils/tuplestore.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Offers two SQL functions: one sends a request to the daemon over HTTP and returns its rows, the
   other stores the key that such requests carry. A request is checked for temporary tables, turned
   into JSON, posted through libcurl, and its answer parsed into a Reply that becomes either an
   ERROR or a set of rows. Errors leave a function by a jump, so what libcurl and malloc hold sits
   in an Exchange that CallPellora releases on both ways out, while palloc'd memory goes with its
   memory context. The static settings are registered by _PG_init and read at each call. */
PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(pellora_sp_sendplr);
PG_FUNCTION_INFO_V1(pellora_set_api_key);

void _PG_init(void);

/* Settings; all only superusers may change, so no user can send the key elsewhere. */
static char *pellora_url = NULL;
static char *pellora_unix_socket = NULL;
static char *pellora_sql_server = NULL;
static char *pellora_api_key_file = NULL;
static char *pellora_ca_file = NULL;
static bool pellora_allow_temp_tables = false;

#define PELLORA_MAX_KEY 1024
#define PELLORA_MIN_KEY 16
/* Bounds the buffer of OnAnswerData, terminator included. */
#define PELLORA_MAX_ANSWER (64 * 1024 * 1024)
/* The longest single wait in RunExchange before it looks for a cancel again. */
#define PELLORA_POLL_MILLISECONDS 100

/* The arguments a caller gives, in the order of the SQL function's parameters. */
typedef enum ArgumentKind
{
	/* The kind decides how AppendArgument decodes the Datum, so it has to agree with the SQL type
	   of the parameter. */
	ARGUMENT_TEXT,
	ARGUMENT_BOOLEAN,
	/* Arrives as a 32-bit integer and is checked against the 16-bit range before it is sent. */
	ARGUMENT_INT16
} ArgumentKind;

typedef struct Argument
{
	/* Also the member's name in the JSON request. */
	const char *name;
	ArgumentKind kind;
} Argument;

/* The index of an entry is the position of the SQL parameter. An entry out of place would have a
   Datum decoded as the wrong kind, for instance an integer taken for a pointer to text.
   RefuseTemporaryTables also relies on Query being at index 3. */
static const Argument arguments[] = {
	{"Recipients", ARGUMENT_TEXT},
	{"Subject", ARGUMENT_TEXT},
	{"Message", ARGUMENT_TEXT},
	{"Query", ARGUMENT_TEXT},
	{"Attachments", ARGUMENT_TEXT},
	{"CopyRecipients", ARGUMENT_TEXT},
	{"BlindCopyRecipients", ARGUMENT_TEXT},
	{"Queue", ARGUMENT_TEXT},
	{"Timeout", ARGUMENT_INT16},
	{"ReplyTo", ARGUMENT_TEXT},
	{"AttachResults", ARGUMENT_BOOLEAN},
	{"NoOutput", ARGUMENT_BOOLEAN},
	{"NoHeader", ARGUMENT_BOOLEAN},
	{"Width", ARGUMENT_INT16},
	{"Separator", ARGUMENT_TEXT},
	{"EchoError", ARGUMENT_BOOLEAN},
	{"DbUse", ARGUMENT_TEXT},
	{"SetUser", ARGUMENT_TEXT},
	{"FromAddress", ARGUMENT_TEXT},
	{"MessageFormat", ARGUMENT_TEXT},
	{"AttachmentFormat", ARGUMENT_TEXT},
	{"Stylesheet", ARGUMENT_TEXT},
	{"CallMode", ARGUMENT_TEXT},
	{"PDFDefinition", ARGUMENT_TEXT},
	{"XLSDefinition", ARGUMENT_TEXT},
	{"DOCDefinition", ARGUMENT_TEXT},
	{"OnePerRecipient", ARGUMENT_BOOLEAN},
	{"ZipAttachments", ARGUMENT_BOOLEAN},
	{"ZipDefinition", ARGUMENT_TEXT},
	{"QueueDefinition", ARGUMENT_TEXT},
	{"ContentPath", ARGUMENT_TEXT},
	{"ContentPathDefinition", ARGUMENT_TEXT},
	{"MergeFromQuery", ARGUMENT_INT16},
	{"MergeFromQueryDefinition", ARGUMENT_TEXT},
	{"AnsiAttachment", ARGUMENT_TEXT},
	{"Importance", ARGUMENT_INT16},
	{"EmailWhenEmpty", ARGUMENT_TEXT},
	{"ExceptionMode", ARGUMENT_TEXT},
};

#define ARGUMENT_COUNT ((int) (sizeof(arguments) / sizeof(arguments[0])))

void
_PG_init(void)
{
	DefineCustomStringVariable("pellora.url",
							   "Address of the Pellora daemon (http:// or https://).",
							   NULL, &pellora_url, "http://127.0.0.1:8625",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("pellora.unix_socket",
							   "Unix socket of the Pellora daemon; when set, it is used instead of the address's host and port.",
							   NULL, &pellora_unix_socket, "",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("pellora.sql_server",
							   "Name of this instance in Pellora's settings (section SQL:<name>); empty: cluster_name, else the host name.",
							   NULL, &pellora_sql_server, "",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("pellora.api_key_file",
							   "File holding this instance's key for the Pellora daemon, relative to the data directory.",
							   NULL, &pellora_api_key_file, "pellora_api.key",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("pellora.ca_file",
							   "Certificates that an https daemon's certificate must chain to; empty: the system's.",
							   NULL, &pellora_ca_file, "",
							   PGC_SUSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("pellora.allow_temp_tables",
							 "Lets a query passed to sp_sendPLR name this session's temporary tables; usually set per database.",
							 NULL, &pellora_allow_temp_tables, false,
							 PGC_SUSET, 0, NULL, NULL, NULL);
	/* Has to follow the definitions above: from here on, names under "pellora." that were not
	   defined are refused, so a misspelt setting does not pass unnoticed. */
	MarkGUCPrefixReserved("pellora");
	/* Done once as the library loads, before any request creates a libcurl handle. */
	curl_global_init(CURL_GLOBAL_DEFAULT);
}

/* The instance name Pellora knows this server by. */
static const char *
SqlServerName(void)
{
	const char *cluster;
	char	   *host;

	if (pellora_sql_server && pellora_sql_server[0])
		return pellora_sql_server;
	/* With the second argument true, an unknown setting gives NULL instead of an error, which is
	   why the result is tested for NULL as well as for being empty. */
	cluster = GetConfigOption("cluster_name", true, false);
	if (cluster && cluster[0])
		return cluster;
	/* The buffer is zeroed and gethostname is given one byte less than its size, so the name is
	   terminated even if it was cut short. */
	host = palloc0(256);
	if (gethostname(host, 255) != 0 || !host[0])
		ereport(ERROR, (errmsg("pellora.sql_server is not set and the host name cannot be read")));
	return host;
}

/* A key goes into an HTTP header: printable ASCII without blanks only. */
static bool
IsValidKey(const char *key, size_t length)
{
	size_t		i;

	/* Both limits are allowed lengths: 16 and 1024 characters pass, 15 and 1025 do not. */
	if (length < PELLORA_MIN_KEY || length > PELLORA_MAX_KEY)
		return false;
	/* The range shuts out line breaks, which would end the header early. Bytes above 0x7f fail
	   whether char is signed or not: they are either negative, and so below 0x21, or above 0x7e. */
	for (i = 0; i < length; i++)
		if (key[i] < 0x21 || key[i] > 0x7e)
			return false;
	return true;
}

/* Returns the key in palloc'd memory, or raises an error; it does not return NULL. A relative path
   works because a server process runs with the data directory as its working directory. */
static char *
ReadApiKey(void)
{
	const char *path = pellora_api_key_file;
	/* Room for the longest key, one byte more that read may deliver, and a terminator that stays
	   zero. */
	char	   *key = palloc0(PELLORA_MAX_KEY + 2);
	struct stat status;
	ssize_t		length;
	int			fd;

	fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);
	if (fd < 0)
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open the Pellora key file \"%s\": %m", path),
				 errhint("A superuser sets the key with SELECT pellora_set_api_key('...').")));
	/* The open descriptor is examined rather than the path, so the mode belongs to the very file
	   that is read next. Mode 0600 passes, while 0640 or 0604 is refused. */
	if (fstat(fd, &status) != 0 || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
	{
		CloseTransientFile(fd);
		ereport(ERROR,
				(errcode(ERRCODE_CONFIG_FILE_ERROR),
				 errmsg("the Pellora key file \"%s\" must be readable by the server's account only", path)));
	}
	/* Reading one byte beyond the limit leaves room for the newline after a key of 1024
	   characters, and lets a run of 1025 characters show up as too long instead of being cut to a
	   valid length. */
	length = read(fd, key, PELLORA_MAX_KEY + 1);
	CloseTransientFile(fd);
	/* Drops the newline that pellora_set_api_key writes, and line ends or blanks left by an
	   editor. A failed read gives -1, skips this loop and is caught by the test below. */
	while (length > 0 && (key[length - 1] == '\n' || key[length - 1] == '\r' || key[length - 1] == ' '))
		key[--length] = '\0';
	if (length < 0 || !IsValidKey(key, (size_t) length))
		ereport(ERROR,
				(errcode(ERRCODE_CONFIG_FILE_ERROR),
				 errmsg("the Pellora key file \"%s\" does not hold a key", path),
				 errhint("A key is %d to %d printable characters without blanks.", PELLORA_MIN_KEY, PELLORA_MAX_KEY)));
	return key;
}

/* Stores the key given as its argument. The caller's rights and the key's form are both checked
   before any file is touched, so a refused call leaves the present key in place. */
Datum
pellora_set_api_key(PG_FUNCTION_ARGS)
{
	char	   *key = text_to_cstring(PG_GETARG_TEXT_PP(0));
	const char *path = pellora_api_key_file;
	/* The same directory as the key file, so that the rename stays within one file system. */
	char	   *temporary = psprintf("%s.tmp", path);
	size_t		length = strlen(key);
	int			fd;

	if (!superuser())
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("only a superuser may set the Pellora key")));
	if (!IsValidKey(key, length))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("a Pellora key is %d to %d printable characters without blanks", PELLORA_MIN_KEY,
						PELLORA_MAX_KEY)));
	/* Written beside the file and renamed over it: a reader sees the old key or the new one. */
	fd = OpenTransientFilePerm(temporary, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY, S_IRUSR | S_IWUSR);
	if (fd < 0)
		ereport(ERROR, (errcode_for_file_access(), errmsg("could not create \"%s\": %m", temporary)));
	/* The data is flushed before the rename, so that the final name does not come to stand for
	   contents that have not reached the disk. */
	if (write(fd, key, length) != (ssize_t) length || write(fd, "\n", 1) != 1 || pg_fsync(fd) != 0)
	{
		/* CloseTransientFile and unlink may change errno, and %m in the message reads it. */
		int			saved = errno;

		CloseTransientFile(fd);
		unlink(temporary);
		errno = saved;
		ereport(ERROR, (errcode_for_file_access(), errmsg("could not write \"%s\": %m", temporary)));
	}
	CloseTransientFile(fd);
	/* With level ERROR a failed rename raises the error itself, so the return value needs no test. */
	durable_rename(temporary, path, ERROR);
	PG_RETURN_VOID();
}

/* Appends "name": value to a JSON object under construction, text in UTF-8. */
static void
AppendName(StringInfo json, const char *name)
{
	/* A length of 1 means that only the opening brace is there, so the first member gets no comma
	   before it. */
	if (json->len > 1)
		appendStringInfoChar(json, ',');
	escape_json(json, name);
	appendStringInfoChar(json, ':');
}

/* The value must not be NULL, as its length is taken. escape_json adds the surrounding quotes as
   well as the escapes. */
static void
AppendText(StringInfo json, const char *name, const char *value)
{
	AppendName(json, name);
	escape_json(json, pg_server_to_any(value, strlen(value), PG_UTF8));
}

/* Appends one argument as a member of the JSON object. The caller has already ruled out NULL,
   since a null Datum cannot be decoded. */
static void
AppendArgument(StringInfo json, const Argument *argument, Datum value)
{
	int32		number;

	switch (argument->kind)
	{
		case ARGUMENT_TEXT:
			AppendText(json, argument->name, TextDatumGetCString(value));
			break;
		case ARGUMENT_BOOLEAN:
			AppendName(json, argument->name);
			appendStringInfoString(json, DatumGetBool(value) ? "true" : "false");
			break;
		case ARGUMENT_INT16:
			number = DatumGetInt32(value);
			/* A value outside the range is refused instead of being cut: Timeout 32767 is sent,
			   40000 raises the error. */
			if (number < PG_INT16_MIN || number > PG_INT16_MAX)
				ereport(ERROR,
						(errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
						 errmsg("%s must be from %d to %d", argument->name, PG_INT16_MIN, PG_INT16_MAX)));
			AppendName(json, argument->name);
			appendStringInfo(json, "%d", number);
			break;
	}
}

/* The request: the caller's arguments that are not NULL, and what the extension knows itself. */
static char *
RequestBody(FunctionCallInfo fcinfo)
{
	StringInfoData json;
	int			i;

	initStringInfo(&json);
	appendStringInfoChar(&json, '{');
	/* Stops at the shorter of the table and the actual parameter list. A call with only Recipients
	   'a' and AttachResults true yields {"Recipients":"a","AttachResults":true, followed by the
	   members added below. */
	for (i = 0; i < ARGUMENT_COUNT && i < PG_NARGS(); i++)
		if (!PG_ARGISNULL(i))
			AppendArgument(&json, &arguments[i], PG_GETARG_DATUM(i));
	AppendText(&json, "SqlServer", SqlServerName());
	/* The caller outside any SECURITY DEFINER function: inside one, GetUserId() is its owner. */
	AppendText(&json, "CallingUser", GetUserNameFromId(GetOuterUserId(), false));
	AppendText(&json, "CallingDb", get_database_name(MyDatabaseId));
	AppendName(&json, "SPID");
	appendStringInfo(&json, "%d", MyProcPid);
	appendStringInfoChar(&json, '}');
	return json.data;
}

/* The daemon's answer, gathered in malloc'd memory: palloc could throw inside libcurl. */
typedef struct Answer
{
	char	   *data;
	/* Counts the received bytes without the terminator, while capacity includes room for it. */
	size_t		length;
	size_t		capacity;
} Answer;

/* Called by libcurl for each piece of the answer as it arrives. Any return value other than the
   number of bytes offered makes libcurl abort the transfer, which RunExchange then reports as an
   error. */
static size_t
OnAnswerData(char *data, size_t size, size_t count, void *user)
{
	Answer	   *answer = (Answer *) user;
	size_t		bytes = size * count;

	if (answer->length + bytes + 1 > answer->capacity)
	{
		/* Doubling keeps the number of reallocations low, and the other term covers the first
		   piece and large ones. Two pieces of 1000 bytes give capacities of 1001 and then 2002. */
		size_t		capacity = Max(answer->capacity * 2, answer->length + bytes + 1);
		char	   *grown;

		if (capacity > PELLORA_MAX_ANSWER)
			return 0;
		/* Held in a separate pointer because a failed realloc leaves the old block alive, and
		   CallPellora still has to free it through answer->data. */
		grown = realloc(answer->data, capacity);
		if (!grown)
			return 0;
		answer->data = grown;
		answer->capacity = capacity;
	}
	memcpy(answer->data + answer->length, data, bytes);
	answer->length += bytes;
	answer->data[answer->length] = '\0';
	return bytes;
}

/* Everything one HTTP exchange holds, released whether it ends or is interrupted. */
typedef struct Exchange
{
	CURLM	   *multi;
	CURL	   *easy;
	struct curl_slist *headers;
	/* Not freed by ReleaseExchange; CallPellora does that after the reply has been parsed. */
	Answer		answer;
	/* libcurl writes its message here during the transfer, so the buffer has to live as long as
	   the easy handle. */
	char		error[CURL_ERROR_SIZE];
} Exchange;

/* Copes with an exchange that was only partly set up, since PrepareExchange can fail between its
   steps. The easy handle leaves the multi handle before either is cleaned up, and the header list
   goes last because the easy handle refers to it. Clearing the pointers makes a second call
   harmless. */
static void
ReleaseExchange(Exchange *exchange)
{
	if (exchange->multi && exchange->easy)
		curl_multi_remove_handle(exchange->multi, exchange->easy);
	if (exchange->easy)
		curl_easy_cleanup(exchange->easy);
	if (exchange->multi)
		curl_multi_cleanup(exchange->multi);
	if (exchange->headers)
		curl_slist_free_all(exchange->headers);
	exchange->easy = NULL;
	exchange->multi = NULL;
	exchange->headers = NULL;
}

/* Fills a zeroed Exchange and attaches the request, but sends nothing; the transfer starts with
   the first curl_multi_perform in RunExchange. */
static void
PrepareExchange(Exchange *exchange, const char *url, const char *key, const char *body)
{
	char	   *authorization = psprintf("Authorization: Bearer %s", key);

	exchange->easy = curl_easy_init();
	exchange->multi = curl_multi_init();
	if (!exchange->easy || !exchange->multi)
		ereport(ERROR, (errmsg("could not start an HTTP request to Pellora")));
	exchange->headers = curl_slist_append(NULL, "Content-Type: application/json");
	exchange->headers = curl_slist_append(exchange->headers, authorization);
	/* curl_slist_append has made its own copy of the header, so this buffer is not needed any
	   more. */
	memset(authorization, 0, strlen(authorization));
	curl_easy_setopt(exchange->easy, CURLOPT_URL, url);
	curl_easy_setopt(exchange->easy, CURLOPT_PROTOCOLS_STR, "http,https");
	/* The server's own timers use signals; libcurl must not. */
	curl_easy_setopt(exchange->easy, CURLOPT_NOSIGNAL, 1L);
	/* Limits connecting only. No limit is set for the whole request, so a long query can run until
	   it finishes or the wait in RunExchange is interrupted. */
	curl_easy_setopt(exchange->easy, CURLOPT_CONNECTTIMEOUT, 10L);
	curl_easy_setopt(exchange->easy, CURLOPT_HTTPHEADER, exchange->headers);
	/* libcurl keeps this pointer without copying the text, so body must stay valid until the
	   exchange is over. */
	curl_easy_setopt(exchange->easy, CURLOPT_POSTFIELDS, body);
	curl_easy_setopt(exchange->easy, CURLOPT_POSTFIELDSIZE, (long) strlen(body));
	curl_easy_setopt(exchange->easy, CURLOPT_WRITEFUNCTION, OnAnswerData);
	curl_easy_setopt(exchange->easy, CURLOPT_WRITEDATA, &exchange->answer);
	curl_easy_setopt(exchange->easy, CURLOPT_ERRORBUFFER, exchange->error);
	/* The address still supplies the scheme, the path and the Host header. */
	if (pellora_unix_socket && pellora_unix_socket[0])
		curl_easy_setopt(exchange->easy, CURLOPT_UNIX_SOCKET_PATH, pellora_unix_socket);
	if (pellora_ca_file && pellora_ca_file[0])
		curl_easy_setopt(exchange->easy, CURLOPT_CAINFO, pellora_ca_file);
	curl_multi_add_handle(exchange->multi, exchange->easy);
}

/* Runs the exchange in short slices, so that a cancel or a statement time-out ends the wait. */
static long
RunExchange(Exchange *exchange, const char *url)
{
	/* Starts at 1 so that the loop runs at least once; curl_multi_perform then sets it to the
	   number of unfinished transfers. */
	int			running = 1;
	int			queued;
	CURLMsg    *message;
	CURLcode	result = CURLE_OK;
	long		status = 0;

	while (running)
	{
		if (curl_multi_perform(exchange->multi, &running) != CURLM_OK)
			break;
		/* Sleeps until there is activity or the slice is over. A finished transfer skips the
		   sleep. */
		if (running)
			curl_multi_poll(exchange->multi, NULL, 0, PELLORA_POLL_MILLISECONDS, NULL);
		/* A cancel leaves this function by a jump to the PG_FINALLY block of CallPellora, which
		   releases the handles. */
		CHECK_FOR_INTERRUPTS();
	}
	while ((message = curl_multi_info_read(exchange->multi, &queued)) != NULL)
		if (message->msg == CURLMSG_DONE)
			result = message->data.result;
	/* Covers failures of the transfer only. An HTTP error status still counts as CURLE_OK here, so
	   the daemon's error text reaches ParseReply. */
	if (result != CURLE_OK)
		ereport(ERROR,
				(errcode(ERRCODE_CONNECTION_FAILURE),
				 errmsg("could not reach Pellora at %s: %s", url,
						exchange->error[0] ? exchange->error : curl_easy_strerror(result))));
	curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
	return status;
}

/* What the daemon answered: {"rows": [...]} or {"error": {...}}. */
typedef struct Reply
{
	/* Open objects and arrays: 1 inside the outer object, 2 inside the "rows" array or the "error"
	   object. */
	int			depth;
	char	   *field;
	char	   *errorField;
	List	   *rows;
	/* Kept as the text of the JSON token, as it is only printed. */
	char	   *number;
	char	   *source;
	char	   *description;
} Reply;

static void
ReplyNest(void *state)
{
	((Reply *) state)->depth++;
}

static void
ReplyUnnest(void *state)
{
	((Reply *) state)->depth--;
}

/* Remembers the latest member name at the two levels that matter. For {"error":{"number":5}} field
   becomes "error" at depth 1 and errorField "number" at depth 2, so ReplyScalar files the token 5
   under number. */
static void
ReplyField(void *state, char *name, bool isnull)
{
	Reply	   *reply = (Reply *) state;

	(void) isnull;
	if (reply->depth == 1)
		reply->field = name;
	else if (reply->depth == 2)
		reply->errorField = name;
}

static void
ReplyScalar(void *state, char *token, JsonTokenType type)
{
	Reply	   *reply = (Reply *) state;

	/* Values directly in the outer object, or nested deeper than the rows or the error's members,
	   are ignored. */
	if (reply->depth != 2 || !reply->field)
		return;
	/* Only strings count as rows; numbers, booleans and nulls in the array are passed over. */
	if (strcmp(reply->field, "rows") == 0 && type == JSON_TOKEN_STRING)
		reply->rows = lappend(reply->rows, token);
	else if (strcmp(reply->field, "error") == 0 && reply->errorField)
	{
		if (strcmp(reply->errorField, "number") == 0)
			reply->number = token;
		else if (strcmp(reply->errorField, "source") == 0)
			reply->source = token;
		else if (strcmp(reply->errorField, "description") == 0)
			reply->description = token;
	}
}

static Reply *
ParseReply(Answer *answer, long status)
{
	Reply	   *reply = palloc0(sizeof(Reply));
	JsonSemAction actions = {0};
	JsonLexContext *lexer;

	actions.semstate = reply;
	actions.object_start = ReplyNest;
	actions.object_end = ReplyUnnest;
	actions.array_start = ReplyNest;
	actions.array_end = ReplyUnnest;
	actions.object_field_start = ReplyField;
	actions.scalar = ReplyScalar;
	/* The last argument asks the lexer for unescaped strings, which the callbacks need as their
	   tokens. An exchange without any data has a NULL buffer, and the empty string put in its
	   place fails to parse. */
	lexer = makeJsonLexContextCstringLen(answer->data ? answer->data : pstrdup(""), (int) answer->length, PG_UTF8,
										 true);
	/* Status and content have to agree: 2xx without a description, or another status with one. 200
	   with a description and 500 without one are both refused, so the caller can tell success from
	   failure by the description alone. */
	if (pg_parse_json(lexer, &actions) != JSON_SUCCESS || (status / 100 == 2) == (reply->description != NULL))
		ereport(ERROR,
				(errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				 errmsg("Pellora answered with HTTP status %ld and no result it could read", status)));
	return reply;
}

static Reply *
CallPellora(const char *body)
{
	const char *url = psprintf("%s/message/sendmailmssql", pellora_url);
	/* Read before libcurl holds anything, so an error about the key file needs no cleanup. */
	char	   *key = ReadApiKey();
	/* Zeroed, so that ReleaseExchange can tell which parts have been created. */
	Exchange   *exchange = palloc0(sizeof(Exchange));
	/* The pointer itself is volatile because it is set inside the PG_TRY block, which is built on
	   sigsetjmp, and read after it. */
	Reply	   *volatile reply = NULL;

	PG_TRY();
	{
		long		status;

		PrepareExchange(exchange, url, key, body);
		memset(key, 0, strlen(key));
		status = RunExchange(exchange, url);
		reply = ParseReply(&exchange->answer, status);
	}
	/* Runs after success and after an error alike; PG_END_TRY then raises a pending error again. */
	PG_FINALLY();
	{
		ReleaseExchange(exchange);
		/* The reply holds palloc'd copies of its tokens, so it outlives this buffer. Without any
		   received data the pointer is NULL, which free accepts. */
		free(exchange->answer.data);
	}
	PG_END_TRY();
	return reply;
}

/* The rows as a materialised set of text, converted to the database's encoding. */
static void
ReturnRows(FunctionCallInfo fcinfo, List *rows)
{
	ReturnSetInfo *result = (ReturnSetInfo *) fcinfo->resultinfo;
	MemoryContext previous;
	TupleDesc	description;
	Tuplestorestate *store;
	ListCell   *cell;

	if (!result || !IsA(result, ReturnSetInfo) || !(result->allowedModes & SFRM_Materialize))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("sp_sendPLR must be called where a set of rows is accepted")));
	/* The executor reads the rows after this function has returned, so the store and its
	   description are created in memory that lasts for the whole query. */
	previous = MemoryContextSwitchTo(result->econtext->ecxt_per_query_memory);
	description = CreateTemplateTupleDesc(1);
	TupleDescInitEntry(description, (AttrNumber) 1, "sp_sendplr", TEXTOID, -1, 0);
	/* Rows beyond work_mem are spilled to a temporary file. */
	store = tuplestore_begin_heap(result->allowedModes & SFRM_Materialize_Random, false, work_mem);
	MemoryContextSwitchTo(previous);
	foreach(cell, rows)
	{
		const char *row = lfirst(cell);
		Datum		value = CStringGetTextDatum(pg_any_to_server(row, strlen(row), PG_UTF8));
		bool		isnull = false;

		/* Copies the values into the store. An empty list skips the loop and gives a set without
		   rows. */
		tuplestore_putvalues(store, description, &value, &isnull);
	}
	result->returnMode = SFRM_Materialize;
	result->setResult = store;
	result->setDesc = description;
}

/*
 * True when the query names one of this session's temporary tables (by its
 * name, any case) or the temporary schema itself: a plain text test, as
 * SQL Server's procedure looks for "#".
 */
static bool
NamesTemporaryTable(text *query)
{
	Oid			types[1] = {TEXTOID};
	Datum		values[1] = {PointerGetDatum(query)};
	bool		found = false;
	bool		isnull = false;

	if (SPI_connect() != SPI_OK_CONNECT)
		ereport(ERROR, (errmsg("could not look for temporary tables in the query")));
	/* The caller's query is passed as the parameter $1, so it is searched as text and not
	   executed. Names match anywhere in it: with a temporary table called id, a query that
	   mentions width is refused too. A session without a temporary schema matches no table. */
	if (SPI_execute_with_args("SELECT strpos(lower($1), 'pg_temp') > 0 OR EXISTS ("
							  "SELECT 1 FROM pg_catalog.pg_class"
							  " WHERE relnamespace = pg_catalog.pg_my_temp_schema()"
							  " AND strpos(lower($1), lower(relname)) > 0)",
							  1, types, values, NULL, true, 1) != SPI_OK_SELECT || SPI_processed != 1)
		ereport(ERROR, (errmsg("could not look for temporary tables in the query")));
	/* Read before SPI_finish, which frees the result table; a bool is passed by value and survives
	   it. */
	found = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull)) && !isnull;
	SPI_finish();
	return found;
}

/* Pellora runs the query on a connection of its own, which cannot see this session's temporary tables. */
static void
RefuseTemporaryTables(FunctionCallInfo fcinfo)
{
	/* The position of Query in the arguments table, counted from 0. */
	const int	query = 3;

	if (pellora_allow_temp_tables || PG_NARGS() <= query || PG_ARGISNULL(query))
		return;
	if (NamesTemporaryTable(PG_GETARG_TEXT_PP(query)))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("Queries passed to sp_sendPLR cannot use temporary tables."),
				 errhint("A superuser allows them with ALTER DATABASE ... SET pellora.allow_temp_tables = on.")));
}

/* The check for temporary tables comes first, so a refused query is not sent. A failure reported
   by the daemon is raised only after CallPellora has released the connection. */
Datum
pellora_sp_sendplr(PG_FUNCTION_ARGS)
{
	Reply	   *reply;

	RefuseTemporaryTables(fcinfo);
	reply = CallPellora(RequestBody(fcinfo));

	/* The daemon's text goes through "%s", so percent signs in it are not taken for format codes. */
	if (reply->description)
		ereport(ERROR,
				(errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
				 errmsg("%s", pg_any_to_server(reply->description, strlen(reply->description), PG_UTF8)),
				 errdetail("Pellora error %s, source: %s.", reply->number ? reply->number : "?",
						   reply->source ? reply->source : "?")));
	ReturnRows(fcinfo, reply->rows);
	/* The rows travel through the ReturnSetInfo that ReturnRows filled, so the return value itself
	   carries nothing. */
	return (Datum) 0;
}
