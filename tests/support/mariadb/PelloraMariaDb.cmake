# The throw-away MariaDB server of a test run (mariadb-fixture.sh), as a CTest
# fixture; its tests see PELLORA_TEST_MARIADB_SOCKET. The folder lives below
# /tmp, named after the build tree, so two build trees never share a server.
string(SHA1 _pellora_mdb_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_pellora_mdb_hash}" 0 12 _pellora_mdb_hash)
set(PELLORA_MARIADB_FIXTURE pellora_mariadb)
set(PELLORA_MARIADB_STATE "/tmp/pellora-mdb-${_pellora_mdb_hash}")

get_property(_pellora_mdb_defined GLOBAL PROPERTY PELLORA_MARIADB_FIXTURE_DEFINED)
if(NOT _pellora_mdb_defined)
  set_property(GLOBAL PROPERTY PELLORA_MARIADB_FIXTURE_DEFINED TRUE)
  set(_pellora_mdb_script "${CMAKE_CURRENT_LIST_DIR}/mariadb-fixture.sh")
  add_test(NAME pellora_mariadb_start COMMAND bash "${_pellora_mdb_script}" start "${PELLORA_MARIADB_STATE}")
  add_test(NAME pellora_mariadb_stop COMMAND bash "${_pellora_mdb_script}" stop "${PELLORA_MARIADB_STATE}")
  set_tests_properties(pellora_mariadb_start PROPERTIES
    FIXTURES_SETUP ${PELLORA_MARIADB_FIXTURE} TIMEOUT 120 RESOURCE_LOCK pellora_mariadb_state)
  set_tests_properties(pellora_mariadb_stop PROPERTIES
    FIXTURES_CLEANUP ${PELLORA_MARIADB_FIXTURE} TIMEOUT 60 RESOURCE_LOCK pellora_mariadb_state)
endif()

# Every test that gtest_discover_tests finds in `test_program` gets the
# fixture and the socket's place.
function(pellora_mariadb_attach test_program)
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${test_program}_mariadb.cmake")
  file(WRITE "${_script}"
    "if(${test_program}_TESTS)\n"
    "  set_tests_properties(\${${test_program}_TESTS} PROPERTIES\n"
    "    FIXTURES_REQUIRED ${PELLORA_MARIADB_FIXTURE}\n"
    "    ENVIRONMENT \"PELLORA_TEST_MARIADB_SOCKET=${PELLORA_MARIADB_STATE}/socket\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
