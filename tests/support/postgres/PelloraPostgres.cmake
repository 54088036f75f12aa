# The throw-away PostgreSQL cluster as a CTest fixture. Included by the
# function pellora_requires_postgres (tests/CMakeLists.txt); defines the
# fixture once and the environment its tests see:
#   PELLORA_TEST_PG_HOST    socket folder of the server (libpq's host form)
#   PELLORA_TEST_PG_PORT    port number (names the socket; no TCP listener)
#   PELLORA_TEST_PG_USER    superuser, trusted on the socket
#   PELLORA_TEST_PG_DRIVER  name of the registered ODBC driver
#   ODBCSYSINI              private unixODBC folder holding that registration
# The folder lives below /tmp, named after the build tree, so that socket
# paths stay short and two build trees never share a server.

string(SHA1 _pellora_pg_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_pellora_pg_hash}" 0 12 _pellora_pg_hash)
set(PELLORA_POSTGRES_FIXTURE pellora_postgres)
set(PELLORA_POSTGRES_STATE "/tmp/pellora-pg-${_pellora_pg_hash}")
set(PELLORA_POSTGRES_PORT 5432)
set(PELLORA_POSTGRES_DRIVER "PostgreSQL Unicode")
set(PELLORA_POSTGRES_ENVIRONMENT
  "PELLORA_TEST_PG_HOST=${PELLORA_POSTGRES_STATE}"
  "PELLORA_TEST_PG_PORT=${PELLORA_POSTGRES_PORT}"
  "PELLORA_TEST_PG_USER=postgres"
  "PELLORA_TEST_PG_DRIVER=${PELLORA_POSTGRES_DRIVER}"
  "ODBCSYSINI=${PELLORA_POSTGRES_STATE}/odbc")

get_property(_pellora_pg_defined GLOBAL PROPERTY PELLORA_POSTGRES_FIXTURE_DEFINED)
if(NOT _pellora_pg_defined)
  set_property(GLOBAL PROPERTY PELLORA_POSTGRES_FIXTURE_DEFINED TRUE)
  set(_pellora_pg_script "${CMAKE_CURRENT_LIST_DIR}/pg-fixture.sh")
  add_test(NAME pellora_postgres_start
    COMMAND bash "${_pellora_pg_script}" start "${PELLORA_POSTGRES_STATE}" "${PELLORA_POSTGRES_PORT}"
            "${PELLORA_POSTGRES_DRIVER}")
  add_test(NAME pellora_postgres_stop
    COMMAND bash "${_pellora_pg_script}" stop "${PELLORA_POSTGRES_STATE}" "${PELLORA_POSTGRES_PORT}"
            "${PELLORA_POSTGRES_DRIVER}")
  set_tests_properties(pellora_postgres_start PROPERTIES
    FIXTURES_SETUP ${PELLORA_POSTGRES_FIXTURE} TIMEOUT 180 RESOURCE_LOCK pellora_postgres_state)
  set_tests_properties(pellora_postgres_stop PROPERTIES
    FIXTURES_CLEANUP ${PELLORA_POSTGRES_FIXTURE} TIMEOUT 120 RESOURCE_LOCK pellora_postgres_state)
endif()

# Gives every test that gtest_discover_tests finds in `test_program` the
# fixture and the environment. The tests are only known when CTest runs, so
# this is a CTest script read after the discovery script of the program.
function(pellora_postgres_attach test_program)
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${test_program}_postgres.cmake")
  file(WRITE "${_script}"
    "if(${test_program}_TESTS)\n"
    "  set_tests_properties(\${${test_program}_TESTS} PROPERTIES\n"
    "    FIXTURES_REQUIRED ${PELLORA_POSTGRES_FIXTURE}\n"
    "    ENVIRONMENT \"${PELLORA_POSTGRES_ENVIRONMENT}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
