# The PostgreSQL store: libpq for the core, the tests that run against a
# PostgreSQL 15 server of their own, and the test of the local cluster.
#
# The tests labelled postgres share one server per build directory, started
# by the test postgres_start (scripts/postgres.sh, in build/postgres) and
# stopped by postgres_stop after them, also when they fail. Each test makes
# a fresh database on it. Where PostgreSQL 15 is not installed they are
# skipped, saying so.

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
target_link_libraries(parley_core PUBLIC PkgConfig::LIBPQ)

# Redis is measured by the presence benchmark, beside PostgreSQL.
pkg_check_modules(HIREDIS IMPORTED_TARGET hiredis)
if(TARGET presence_bench)
  if(HIREDIS_FOUND)
    target_link_libraries(presence_bench PRIVATE PkgConfig::HIREDIS)
    target_compile_definitions(presence_bench PRIVATE PARLEY_HAVE_HIREDIS)
  endif()
endif()

if(PARLEY_BUILD_TESTS OR PARLEY_BUILD_BENCH)
  # Starts (or finds) a PostgreSQL server for a test and makes databases on it.
  # Its checks are GoogleTest's, in the benchmark too.
  find_package(GTest REQUIRED)
  add_library(parley_pgtestutil STATIC tests/pg_testutil.cpp)
  target_link_libraries(parley_pgtestutil PUBLIC parley_testutil GTest::gtest)
endif()
if(TARGET presence_bench)
  target_link_libraries(presence_bench PRIVATE parley_pgtestutil)
endif()

if(PARLEY_BUILD_TESTS)
  set(PARLEY_PG_DIR ${CMAKE_CURRENT_BINARY_DIR}/postgres)
  add_test(NAME postgres_start
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/postgres.sh start
                   ${PARLEY_PG_DIR} --fast --skip-missing)
  add_test(NAME postgres_stop
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/postgres.sh stop
                   ${PARLEY_PG_DIR})
  set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres
                                                 LABELS postgres TIMEOUT 120)
  set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres
                                                LABELS postgres TIMEOUT 120)

  file(GLOB PARLEY_PG_TEST_FILES CONFIGURE_DEPENDS tests/store/pg_*_test.cpp)
  foreach(file ${PARLEY_PG_TEST_FILES})
    get_filename_component(name ${file} NAME_WE)
    target_link_libraries(${name} PRIVATE parley_pgtestutil)
    set_tests_properties(${name} PROPERTIES
      LABELS postgres
      FIXTURES_REQUIRED postgres
      ENVIRONMENT "PARLEY_PG_DIR=${PARLEY_PG_DIR}"
      SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped: ")
  endforeach()

  # scripts/cluster.sh end to end: PostgreSQL, three servers and nginx, a
  # few requests through nginx; 77 where PostgreSQL is not installed.
  add_test(NAME cluster_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/cluster.sh --smoke
                   --binary $<TARGET_FILE:parley>
                   --dir ${CMAKE_CURRENT_BINARY_DIR}/cluster)
  set_tests_properties(cluster_test PROPERTIES LABELS "postgres;proxy"
                                               SKIP_RETURN_CODE 77
                                               TIMEOUT 300)
endif()
