# The query subsystem's sources, shared by the core library and the separate
# AddressSanitizer build of the query tests.
set(PELLORA_QUERY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GridDispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetaData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MSSQL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OdbcClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PgClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PgOdbcForms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RowSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqlClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqlDialect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqliteClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextEncoding.cpp
)
