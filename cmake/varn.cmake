# varn_module(NAME [RING ring] SOURCES... [DEPS libs...])
# A static library varn_NAME whose headers are included as "NAME/x.hpp" from src/.
# RING names the folder's ring (DEVELOPERS.md, Layout) where tools/check-rings.py
# does not list it; a library of the features ring is one the program links
# (src/app takes every one of them, VARN_FEATURE_LIBRARIES).
function(varn_module name)
  cmake_parse_arguments(M "" "RING" "SOURCES;DEPS" ${ARGN})
  add_library(varn_${name} STATIC ${M_SOURCES})
  target_include_directories(varn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varn_${name} PUBLIC ${M_DEPS})
  if(M_RING STREQUAL "features")
    set_property(GLOBAL APPEND PROPERTY VARN_FEATURE_LIBRARIES varn_${name})
  elseif(M_RING)
    message(FATAL_ERROR "varn_module(${name}): a folder of its own names only the features ring, not ${M_RING}")
  endif()
endfunction()

# A test's own code is compiled without optimisation: what it checks, the
# program's libraries, is built as shipped, and the test sources (mostly
# template-heavy test-framework code) compile about a quarter quicker.
function(varn_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# The fake peers of tests/fakes run on the system's Python. A python3 found
# first on the search path (a version manager's shim) costs seconds per start
# and puts its own folders first on the search path of what it starts.
find_program(VARN_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VARN_TEST_PYTHON python3)

# varn_uses_fakes(TARGET [PUBLIC]): TARGET starts fake peers. It is told
# their folder (VARN_TEST_FAKES_DIR) and the interpreter that runs them
# (VARN_TEST_PYTHON, also their argv[0]: Python finds its library from it).
function(varn_uses_fakes target)
  # ARGC, not ARGV1: a function called from another one sees the caller's
  # ARGV1 when it was given no second argument.
  set(_scope PRIVATE)
  if(ARGC GREATER 1)
    set(_scope ${ARGV1})
  endif()
  target_compile_definitions(${target} ${_scope}
    VARN_TEST_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes"
    VARN_TEST_PYTHON="${VARN_TEST_PYTHON}")
endfunction()

# varn_optimised_test_sources(SOURCES...): test sources that push tens of MiB
# through templates compiled into the test itself (the JSON library's reader,
# string building): at -O0 those run about twice as long, which costs more
# than their quicker compile saves.
function(varn_optimised_test_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O2)
endfunction()

# varn_test(NAME SOURCES... [LIBS libs...] [LABELS labels...] [TIMEOUT s] [COST n] [ENV ...])
# A GoogleTest executable; each test case becomes a ctest test with the labels.
# COST starts the program's tests before those without one: give it to a
# program with a test much longer than most, which started among the last
# would stretch the whole run.
function(varn_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  varn_test_code(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests that drive the X server share one display, its focus and its
  # stacking order: they run one at a time. Taking turns makes them one long
  # chain; started first (COST), it runs beside the rest instead of after it.
  set(_order)
  if("gui" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    set(_order RESOURCE_LOCK x11)
    if(NOT T_COST)
      set(T_COST 55)
    endif()
  endif()
  if(T_COST)
    list(APPEND _order COST ${T_COST})
  endif()
  list(LENGTH T_LABELS _nlabels)
  list(LENGTH T_ENV _nenv)
  if(_nlabels GREATER 1 OR _nenv GREATER 1)
    # gtest_discover_tests flattens its PROPERTIES list, so list-valued
    # properties would be torn apart: list these tests at configure time.
    gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_LIST _tests)
    set_tests_properties(${_tests} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_order})
    if(T_ENV)
      set_tests_properties(${_tests} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  else()
    set(_props LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} ${_order})
    if(T_ENV)
      list(APPEND _props ENVIRONMENT ${T_ENV})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt.
macro(varn_add_present_subdirs)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
