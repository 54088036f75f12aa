// The PostgreSQL client library, loaded when the first PostgreSQL connection
// opens (Driver=postgresql): installations on the embedded default never map
// it, nor the TLS, Kerberos and LDAP libraries it pulls in.
#pragma once

#include "common/SharedLibrary.h"
#include "server/query/ConnectionString.h"

#include <libpq-fe.h>

namespace pellora {

// The functions Pellora calls, named as the library names them.
struct LibPq {
    // Declared before the pointers because members are initialised in this order and each lookup
    // below goes through it.
    SharedLibrary library{"libpq.so.5"};
    // Works on the object from PQgetCancel, not on the connection, so another thread may cancel a
    // running query; PQfreeCancel releases that object.
    decltype(&::PQcancel) PQcancel = library.Symbol<decltype(::PQcancel)>("PQcancel");
    // The caller frees each PGresult with this, also one that reports an error; closing the
    // connection does not free it.
    decltype(&::PQclear) PQclear = library.Symbol<decltype(::PQclear)>("PQclear");
    decltype(&::PQconninfoFree) PQconninfoFree = library.Symbol<decltype(::PQconninfoFree)>("PQconninfoFree");
    // Its array goes back through PQconninfoFree and its error text through PQfreemem.
    decltype(&::PQconninfoParse) PQconninfoParse = library.Symbol<decltype(::PQconninfoParse)>("PQconninfoParse");
    decltype(&::PQconsumeInput) PQconsumeInput = library.Symbol<decltype(::PQconsumeInput)>("PQconsumeInput");
    // The count comes as text, and as an empty string for a command that has none.
    decltype(&::PQcmdTuples) PQcmdTuples = library.Symbol<decltype(::PQcmdTuples)>("PQcmdTuples");
    decltype(&::PQcmdStatus) PQcmdStatus = library.Symbol<decltype(::PQcmdStatus)>("PQcmdStatus");
    // Gives a connection object also when the login fails, so PQstatus tells success and PQfinish
    // is due either way.
    decltype(&::PQconnectdbParams) PQconnectdbParams = library.Symbol<decltype(::PQconnectdbParams)>("PQconnectdbParams");
    // The pipeline functions came later than the libpq.so.5 name, so an older library under that
    // name lacks them.
    decltype(&::PQenterPipelineMode) PQenterPipelineMode = library.Symbol<decltype(::PQenterPipelineMode)>("PQenterPipelineMode");
    decltype(&::PQdb) PQdb = library.Symbol<decltype(::PQdb)>("PQdb");
    // The text belongs to the connection and changes with later calls, so it is copied if it must
    // last.
    decltype(&::PQerrorMessage) PQerrorMessage = library.Symbol<decltype(::PQerrorMessage)>("PQerrorMessage");
    decltype(&::PQexec) PQexec = library.Symbol<decltype(::PQexec)>("PQexec");
    decltype(&::PQexecParams) PQexecParams = library.Symbol<decltype(::PQexecParams)>("PQexecParams");
    decltype(&::PQexitPipelineMode) PQexitPipelineMode = library.Symbol<decltype(::PQexitPipelineMode)>("PQexitPipelineMode");
    decltype(&::PQfinish) PQfinish = library.Symbol<decltype(::PQfinish)>("PQfinish");
    decltype(&::PQflush) PQflush = library.Symbol<decltype(::PQflush)>("PQflush");
    decltype(&::PQfmod) PQfmod = library.Symbol<decltype(::PQfmod)>("PQfmod");
    decltype(&::PQfname) PQfname = library.Symbol<decltype(::PQfname)>("PQfname");
    decltype(&::PQfreeCancel) PQfreeCancel = library.Symbol<decltype(::PQfreeCancel)>("PQfreeCancel");
    decltype(&::PQfreemem) PQfreemem = library.Symbol<decltype(::PQfreemem)>("PQfreemem");
    // Zero when a result column is computed rather than taken straight from a table column;
    // PQftablecol then gives zero as well.
    decltype(&::PQftable) PQftable = library.Symbol<decltype(::PQftable)>("PQftable");
    decltype(&::PQftablecol) PQftablecol = library.Symbol<decltype(::PQftablecol)>("PQftablecol");
    decltype(&::PQftype) PQftype = library.Symbol<decltype(::PQftype)>("PQftype");
    decltype(&::PQgetCancel) PQgetCancel = library.Symbol<decltype(::PQgetCancel)>("PQgetCancel");
    // A row's buffer is the caller's to free with PQfreemem; -1 marks the end of the copy and -2
    // an error.
    decltype(&::PQgetCopyData) PQgetCopyData = library.Symbol<decltype(::PQgetCopyData)>("PQgetCopyData");
    // Needed beside PQgetvalue, which gives an empty string for a null as well as for empty text.
    decltype(&::PQgetisnull) PQgetisnull = library.Symbol<decltype(::PQgetisnull)>("PQgetisnull");
    decltype(&::PQgetlength) PQgetlength = library.Symbol<decltype(::PQgetlength)>("PQgetlength");
    // Called until it gives null, since outside pipeline mode libpq takes no new command before
    // that.
    decltype(&::PQgetResult) PQgetResult = library.Symbol<decltype(::PQgetResult)>("PQgetResult");
    decltype(&::PQgetvalue) PQgetvalue = library.Symbol<decltype(::PQgetvalue)>("PQgetvalue");
    decltype(&::PQnfields) PQnfields = library.Symbol<decltype(::PQnfields)>("PQnfields");
    decltype(&::PQnotifies) PQnotifies = library.Symbol<decltype(::PQnotifies)>("PQnotifies");
    decltype(&::PQntuples) PQntuples = library.Symbol<decltype(::PQntuples)>("PQntuples");
    decltype(&::PQpipelineSync) PQpipelineSync = library.Symbol<decltype(::PQpipelineSync)>("PQpipelineSync");
    decltype(&::PQputCopyEnd) PQputCopyEnd = library.Symbol<decltype(::PQputCopyEnd)>("PQputCopyEnd");
    decltype(&::PQresultErrorField) PQresultErrorField = library.Symbol<decltype(::PQresultErrorField)>("PQresultErrorField");
    decltype(&::PQresultErrorMessage) PQresultErrorMessage = library.Symbol<decltype(::PQresultErrorMessage)>("PQresultErrorMessage");
    decltype(&::PQresultStatus) PQresultStatus = library.Symbol<decltype(::PQresultStatus)>("PQresultStatus");
    decltype(&::PQsendFlushRequest) PQsendFlushRequest = library.Symbol<decltype(::PQsendFlushRequest)>("PQsendFlushRequest");
    decltype(&::PQsendQuery) PQsendQuery = library.Symbol<decltype(::PQsendQuery)>("PQsendQuery");
    decltype(&::PQsendQueryParams) PQsendQueryParams = library.Symbol<decltype(::PQsendQueryParams)>("PQsendQueryParams");
    // Without a processor of its own, a session's notices go to stderr.
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = library.Symbol<decltype(::PQsetNoticeProcessor)>("PQsetNoticeProcessor");
    // Takes effect only right after a query is sent, before its first PQgetResult.
    decltype(&::PQsetSingleRowMode) PQsetSingleRowMode = library.Symbol<decltype(::PQsetSingleRowMode)>("PQsetSingleRowMode");
    decltype(&::PQsocket) PQsocket = library.Symbol<decltype(::PQsocket)>("PQsocket");
    decltype(&::PQstatus) PQstatus = library.Symbol<decltype(::PQstatus)>("PQstatus");
    decltype(&::PQtransactionStatus) PQtransactionStatus = library.Symbol<decltype(::PQtransactionStatus)>("PQtransactionStatus");
};

// The library, loaded once; raises std::runtime_error when it cannot be.
const LibPq& Pq();

// A session opened with `keys` as libpq's keywords, their values (a password
// among them) wiped once libpq has copied them; null only when out of memory.
PGconn* ConnectWithKeywords(ConnectionKeys& keys);

}  // namespace pellora
