# Builds the query tests with AddressSanitizer (the whole core library, in a
# build folder of its own) and runs them once with the leak checker.
#   cmake -DSOURCE=<project root> -DSUPPRESSIONS=<lsan.supp> -DBINARY=<build folder> -P run-asan.cmake
set(SANITIZE "-fsanitize=address -fno-omit-frame-pointer")
foreach(step configure build run)
  if(step STREQUAL "configure")
    # The normal build holds the line on warnings; sanitizer builds raise false ones.
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORA_WERROR=OFF
                "-DCMAKE_CXX_FLAGS=-O1 ${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}")
  elseif(step STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build ${BINARY} -j2 --target query_tests)
  else()
    set(ENV{ASAN_OPTIONS} "detect_leaks=1:abort_on_error=0:strict_string_checks=1")
    set(ENV{LSAN_OPTIONS} "suppressions=${SUPPRESSIONS}:print_suppressions=0")
    set(command ${BINARY}/tests/query/query_tests)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "AddressSanitizer run: ${step} failed (${result})")
  endif()
endforeach()
