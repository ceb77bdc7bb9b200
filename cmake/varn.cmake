# varn_module(NAME SOURCES... [DEPS libs...])
# A static library varn_NAME whose headers are included as "NAME/x.hpp" from src/.
function(varn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(varn_${name} STATIC ${M_SOURCES})
  target_include_directories(varn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varn_${name} PUBLIC ${M_DEPS})
endfunction()

# varn_test(NAME SOURCES... [LIBS libs...] [LABELS labels...] [PROPERTIES ...])
# A GoogleTest executable; each test case becomes a ctest test with the labels.
function(varn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests that drive the X server share one display, its focus and its
  # stacking order: they run one at a time.
  set(_lock "")
  if("gui" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    set(_lock RESOURCE_LOCK x11)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}" ${_lock})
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
