// unixODBC's driver manager, loaded when the first ODBC connection opens or
// the data sources are listed: a request on SQLite or libpq never maps it,
// nor the drivers' loader it pulls in.
#pragma once

#include "common/SharedLibrary.h"

#include <sql.h>
#include <sqlext.h>

namespace pellora {

// The functions Pellora calls, named as the library names them.
struct LibOdbc {
    // Stays the first member: default initialisers run in declaration order, and each pointer
    // below is looked up through this library, so moving it down would use it before it is built.
    SharedLibrary library{"libodbc.so.2"};
    // The type comes from the ODBC header's own declaration, so a call through the member is
    // checked like a direct one. The leading :: is needed because the member hides the global
    // function of the same name. The quoted name is not checked by the compiler and must match the
    // function in decltype.
    decltype(&::SQLAllocHandle) SQLAllocHandle = library.Symbol<decltype(::SQLAllocHandle)>("SQLAllocHandle");
    decltype(&::SQLBindCol) SQLBindCol = library.Symbol<decltype(::SQLBindCol)>("SQLBindCol");
    decltype(&::SQLBindParameter) SQLBindParameter = library.Symbol<decltype(::SQLBindParameter)>("SQLBindParameter");
    // The names ending in W take SQLWCHAR text, so a caller converts its strings before the call
    // and gets text back in the same form.
    decltype(&::SQLColAttributeW) SQLColAttributeW = library.Symbol<decltype(::SQLColAttributeW)>("SQLColAttributeW");
    decltype(&::SQLDataSources) SQLDataSources = library.Symbol<decltype(::SQLDataSources)>("SQLDataSources");
    decltype(&::SQLDescribeColW) SQLDescribeColW = library.Symbol<decltype(::SQLDescribeColW)>("SQLDescribeColW");
    // Comes before SQLFreeHandle on a connection handle; ODBC refuses to free one that is still
    // connected.
    decltype(&::SQLDisconnect) SQLDisconnect = library.Symbol<decltype(::SQLDisconnect)>("SQLDisconnect");
    decltype(&::SQLDriverConnectW) SQLDriverConnectW = library.Symbol<decltype(::SQLDriverConnectW)>("SQLDriverConnectW");
    decltype(&::SQLEndTran) SQLEndTran = library.Symbol<decltype(::SQLEndTran)>("SQLEndTran");
    decltype(&::SQLExecDirectW) SQLExecDirectW = library.Symbol<decltype(::SQLExecDirectW)>("SQLExecDirectW");
    decltype(&::SQLFetch) SQLFetch = library.Symbol<decltype(::SQLFetch)>("SQLFetch");
    decltype(&::SQLFreeHandle) SQLFreeHandle = library.Symbol<decltype(::SQLFreeHandle)>("SQLFreeHandle");
    decltype(&::SQLFreeStmt) SQLFreeStmt = library.Symbol<decltype(::SQLFreeStmt)>("SQLFreeStmt");
    decltype(&::SQLGetData) SQLGetData = library.Symbol<decltype(::SQLGetData)>("SQLGetData");
    decltype(&::SQLGetDiagRecW) SQLGetDiagRecW = library.Symbol<decltype(::SQLGetDiagRecW)>("SQLGetDiagRecW");
    decltype(&::SQLGetInfoW) SQLGetInfoW = library.Symbol<decltype(::SQLGetInfoW)>("SQLGetInfoW");
    decltype(&::SQLGetStmtAttr) SQLGetStmtAttr = library.Symbol<decltype(::SQLGetStmtAttr)>("SQLGetStmtAttr");
    // Answers SQL_NO_DATA after the last result, which ends a loop over a batch.
    decltype(&::SQLMoreResults) SQLMoreResults = library.Symbol<decltype(::SQLMoreResults)>("SQLMoreResults");
    decltype(&::SQLNumResultCols) SQLNumResultCols = library.Symbol<decltype(::SQLNumResultCols)>("SQLNumResultCols");
    decltype(&::SQLRowCount) SQLRowCount = library.Symbol<decltype(::SQLRowCount)>("SQLRowCount");
    decltype(&::SQLSetConnectAttrW) SQLSetConnectAttrW = library.Symbol<decltype(::SQLSetConnectAttrW)>("SQLSetConnectAttrW");
    decltype(&::SQLSetEnvAttr) SQLSetEnvAttr = library.Symbol<decltype(::SQLSetEnvAttr)>("SQLSetEnvAttr");
    decltype(&::SQLSetPos) SQLSetPos = library.Symbol<decltype(::SQLSetPos)>("SQLSetPos");
    // Looked up apart from the W name on the next line: the library exports two functions, and
    // each pointer reaches just the one it names.
    decltype(&::SQLSetStmtAttr) SQLSetStmtAttr = library.Symbol<decltype(::SQLSetStmtAttr)>("SQLSetStmtAttr");
    decltype(&::SQLSetStmtAttrW) SQLSetStmtAttrW = library.Symbol<decltype(::SQLSetStmtAttrW)>("SQLSetStmtAttrW");
};

// The library, loaded once; raises std::runtime_error naming it when it
// cannot be.
const LibOdbc& Odbc();

}  // namespace pellora
