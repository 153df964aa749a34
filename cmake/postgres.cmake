# The tests that run against PostgreSQL 15 servers of their own, labelled
# postgres: the PostgreSQL store's own tests, the endpoint tests' cases on
# the PostgreSQL store, and the cluster test (label cluster too).
#
# The store and endpoint tests share one server per build directory,
# started by the test postgres_start (scripts/postgres.sh, in
# build*/postgres) and stopped by postgres_stop after them, also when they
# fail. Each test makes a fresh database on it. The cluster test starts
# scripts/cluster.sh, which runs a server of its own. Where PostgreSQL 15 is
# not installed the tests print "PostgreSQL tests skipped: ..." and ctest
# counts them as skipped.

# Redis is measured by the presence benchmark, beside PostgreSQL.
pkg_check_modules(HIREDIS IMPORTED_TARGET hiredis)
if(TARGET presence_bench AND HIREDIS_FOUND)
  target_link_libraries(presence_bench PRIVATE PkgConfig::HIREDIS)
  target_compile_definitions(presence_bench PRIVATE PARLEY_HAVE_HIREDIS)
endif()

if(PARLEY_BUILD_TESTS)
  set(PARLEY_PG_DIR ${CMAKE_CURRENT_BINARY_DIR}/postgres)
  add_test(NAME postgres_start
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/postgres.sh start
                   ${PARLEY_PG_DIR} --fast --skip-missing)
  add_test(NAME postgres_stop
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/postgres.sh stop
                   ${PARLEY_PG_DIR} --remove)
  set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres
                                                 LABELS postgres TIMEOUT 300)
  set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres
                                                LABELS postgres TIMEOUT 120)
  set(PARLEY_PG_TEST_PROPERTIES
    FIXTURES_REQUIRED postgres
    SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped: ")

  foreach(name pg_database_test pg_atomic_test pg_presence_test
               pg_schema_version_test)
    set_tests_properties(${name} PROPERTIES LABELS postgres
      ENVIRONMENT "PARLEY_PG_DIR=${PARLEY_PG_DIR}" ${PARLEY_PG_TEST_PROPERTIES})
  endforeach()

  # The server through PgBouncer in transaction mode, on the shared server.
  set_tests_properties(pgbouncer_test PROPERTIES LABELS "e2e;postgres;pgbouncer"
    ENVIRONMENT "PARLEY_PG_DIR=${PARLEY_PG_DIR}" ${PARLEY_PG_TEST_PROPERTIES})

  # The fixture beside another PostgreSQL: servers of its own.
  set_tests_properties(pg_fixture_test PROPERTIES LABELS "postgres;store"
    SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped: ")

  # The endpoint tests, the store contract and the event streams'
  # differential are instantiated on both
  # stores (SQLite/..., and Postgres/...): each binary runs twice, once per
  # store, the PostgreSQL run under its own name and label.
  file(GLOB PARLEY_CHAT_TEST_FILES CONFIGURE_DEPENDS tests/chat/*_test.cpp)
  foreach(file ${PARLEY_CHAT_TEST_FILES} tests/store/store_contract_test.cpp
               tests/e2e/events_test.cpp)
    get_filename_component(name ${file} NAME_WE)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_FILTER=-Postgres/*")
    add_test(NAME ${name}_postgres COMMAND ${name})
    set_tests_properties(${name}_postgres PROPERTIES LABELS postgres
      TIMEOUT 600
      ENVIRONMENT "GTEST_FILTER=Postgres/*;PARLEY_PG_DIR=${PARLEY_PG_DIR}"
      ${PARLEY_PG_TEST_PROPERTIES})
  endforeach()

  # Three servers on one PostgreSQL behind nginx (scripts/cluster.sh):
  # races, visibility on every server, a server killed, PostgreSQL
  # restarted.
  set_tests_properties(cluster_test PROPERTIES LABELS "cluster;postgres"
    TIMEOUT 600
    ENVIRONMENT "PARLEY_CLUSTER_DIR=${CMAKE_CURRENT_BINARY_DIR}/cluster"
    SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped: ")
endif()
