# The Windows build (configured with cmake/mingw-w64.cmake into build/windows)
# and its tests under Wine, seen from both trees:
# - in the Windows tree: the libraries the host's packages cannot give, and a
#   varn_test that builds each test program and lists it for Wine, one ctest
#   test per program (every Wine start costs a second or more);
# - in the Linux tree: those tests, when VARN_WINDOWS_BUILD_DIR names a built
#   Windows tree, so that one ctest run counts them with the rest.

set(VARN_WINDOWS_TESTS_FILE windows-tests.cmake)

if(WIN32)
  # The nlohmann headers sit in /usr/include among the host's own headers,
  # which must not shadow mingw's: an include folder holding only them.
  set(_json_include ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_json_include})
  file(CREATE_LINK /usr/include/nlohmann ${_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_json_include})

  if(VARN_BUILD_TESTS)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # GoogleTest from Debian's sources, built with this toolchain; it
    # names its targets GTest::gtest, GTest::gmock and GTest::gtest_main.
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()

  # Each test program is one ctest test run by tools/wine-run.sh inside a
  # Wine prefix of its own that the "windows.prefix" fixture makes and
  # removes. The prefix lives in the temporary folder, named after this
  # tree, so two trees never share one.
  string(SHA256 _tree_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_tree_hash}" 0 12 _tree_hash)
  set(VARN_WINEPREFIX "/tmp/varn-wine-${_tree_hash}")
  set(_runner ${PROJECT_SOURCE_DIR}/tools/wine-run.sh)
  set_property(GLOBAL PROPERTY VARN_WINDOWS_TESTS "")

  # FAKES: the program starts fake peers (tests/fakes) through the launcher
  # that runs it (tests/windows/fake_launcher.py, support/launched_fake.hpp).
  function(varn_test name)
    cmake_parse_arguments(T "FAKES" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 600)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/windows/posix_compat.hpp)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(_fakes)
    if(T_FAKES)
      target_link_libraries(${name} PRIVATE ws2_32)
      varn_uses_fakes(${name})
      set(_fakes FAKES)
    endif()
    varn_windows_test(${name} TIMEOUT ${T_TIMEOUT} ${_fakes} COMMAND $<TARGET_FILE:${name}>)
  endfunction()

  # varn_windows_test(NAME [TIMEOUT s] [FAKES] COMMAND program args...)
  function(varn_windows_test name)
    cmake_parse_arguments(T "FAKES" "TIMEOUT" "COMMAND" ${ARGN})
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 600)
    endif()
    list(JOIN T_COMMAND "\" \"" _command)
    set(_start "\"${_runner}\"")
    if(T_FAKES)
      if(NOT VARN_SERVICE_CERT OR NOT VARN_SERVICE_KEY)
        message(FATAL_ERROR "windows.${name} needs the fakes: configure with VARN_SERVICE_CERT (./run windows does)")
      endif()
      set(_start "\"${VARN_TEST_PYTHON}\" \"${PROJECT_SOURCE_DIR}/tests/windows/fake_launcher.py\" --cert \"${VARN_SERVICE_CERT}\" --key \"${VARN_SERVICE_KEY}\" -- \"${_runner}\"")
    endif()
    string(CONCAT _entry
      "add_test(windows.${name} ${_start} \"${_command}\")\n"
      "set_tests_properties(windows.${name} PROPERTIES LABELS windows TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED wine ENVIRONMENT \"WINEPREFIX=${VARN_WINEPREFIX}\")\n")
    set_property(GLOBAL APPEND_STRING PROPERTY VARN_WINDOWS_TESTS "${_entry}")
  endfunction()

  # Called at the end of the top-level file, once every folder has listed its
  # tests.
  function(varn_windows_write_tests)
    get_property(_tests GLOBAL PROPERTY VARN_WINDOWS_TESTS)
    string(CONCAT _content
      "add_test(windows.prefix.setup \"${_runner}\" --init)\n"
      "set_tests_properties(windows.prefix.setup PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_SETUP wine ENVIRONMENT \"WINEPREFIX=${VARN_WINEPREFIX}\")\n"
      "add_test(windows.prefix.cleanup \"${_runner}\" --remove)\n"
      "set_tests_properties(windows.prefix.cleanup PROPERTIES LABELS windows TIMEOUT 120 FIXTURES_CLEANUP wine ENVIRONMENT \"WINEPREFIX=${VARN_WINEPREFIX}\")\n"
      "${_tests}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${VARN_WINDOWS_TESTS_FILE} CONTENT "${_content}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
      ${CMAKE_BINARY_DIR}/${VARN_WINDOWS_TESTS_FILE})
  endfunction()
else()
  set(VARN_WINDOWS_BUILD_DIR "" CACHE PATH "A built Windows tree whose tests (under Wine) this tree's ctest runs too")
  if(VARN_WINDOWS_BUILD_DIR)
    # Read when ctest runs: the Windows tree may be configured after this one.
    set(_list ${VARN_WINDOWS_BUILD_DIR}/${VARN_WINDOWS_TESTS_FILE})
    file(WRITE ${CMAKE_BINARY_DIR}/windows-tests-include.cmake
      "if(EXISTS \"${_list}\")\n  include(\"${_list}\")\nendif()\n")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
      ${CMAKE_BINARY_DIR}/windows-tests-include.cmake)
  endif()
endif()
