# GoogleTest and the way our tests are registered with CTest.
#
# Natively GoogleTest comes from Debian's libgtest-dev. For Windows it is
# built with mingw-w64 from the source that Debian's googletest package
# installs, and every test program runs under Wine.

include(CheckImports)  # qz_check_imports(target [ALLOW dll...]): see cmake/CheckImports.cmake

if(CMAKE_CROSSCOMPILING)
  set(QZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QZ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  add_test(NAME wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh ${QZ_WINEPREFIX})
  add_test(NAME wine_server_stop COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh --stop ${QZ_WINEPREFIX})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
endif()

# qz_test_properties(test...): what every test needs besides its command.
# Windows: the Wine prefix, made once before the first test. All Windows tests
# share one Wine prefix, and so one "Local\" namespace, and the plug-ins use
# fixed section names: they run one at a time.
function(qz_test_properties)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${ARGN} PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      RESOURCE_LOCK wine_local_namespace
      ENVIRONMENT "QZ_WINEPREFIX=${QZ_WINEPREFIX}")
  endif()
endfunction()

# qz_add_gtest(name SOURCES files... [LIBS libs...]): one test program.
# Natively each test case is its own CTest test; under Wine the whole program
# is one test (starting Wine per case would cost more than the cases).
function(qz_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qz_warnings(${name})
  target_link_libraries(${name} PRIVATE qz_test_main ${ARG_LIBS} GTest::gtest)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    qz_test_properties(${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
