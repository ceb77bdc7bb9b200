# The application shell: start-up, setup, windows, shortcuts, single instance,
# the window commands, and the program itself. Included by src/app's
# CMakeLists.txt; also run as a script (-P) to embed the page scripts.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: write OUT, a C++ file holding the files of SCRIPTS_DIR.
  function(_varn_embed_text var file)
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    set(${var} "${hex}" PARENT_SCOPE)
  endfunction()
  set(body "// Generated from scripts/ at build time.\n#include \"app/setup.hpp\"\n\nnamespace varn::embedded {\nnamespace {\n")
  foreach(pair "head;${SCRIPTS_DIR}/frame-head.js" "tail;${SCRIPTS_DIR}/frame-tail.js" "css;${SCRIPTS_DIR}/desktop.css"
               "bridge;${SCRIPTS_DIR}/bridge.js" "card;${SCRIPTS_DIR}/card.js"
               "worker;${SCRIPTS_DIR}/worker.js" "zorlet;${SCRIPTS_DIR}/zorlet.js")
    list(GET pair 0 name)
    list(GET pair 1 file)
    _varn_embed_text(hex "${file}")
    file(SIZE "${file}" size)
    string(APPEND body "const unsigned char k_${name}_bytes[] = {${hex}0};\nconst char* const k_${name} = reinterpret_cast<const char*>(k_${name}_bytes);\nconstexpr std::size_t k_${name}_size = ${size};\n")
  endforeach()
  string(APPEND body "}  // namespace\n\n")
  string(APPEND body "std::string_view frame_head_template() { return {k_head, k_head_size}; }\n")
  string(APPEND body "std::string_view frame_tail() { return {k_tail, k_tail_size}; }\n")
  string(APPEND body "std::string_view desktop_css() { return {k_css, k_css_size}; }\n")
  string(APPEND body "std::string_view bridge_js() {\n  static const std::string joined = [] {\n    std::string s(k_bridge, k_bridge_size);\n    if (k_card_size) { if (!s.empty()) s += '\\n'; s.append(k_card, k_card_size); }\n    return s;\n  }();\n  return joined;\n}\n")
  string(APPEND body "std::string_view worker_js() { return {k_worker, k_worker_size}; }\n")
  string(APPEND body "std::string_view zorlet_js() { return {k_zorlet, k_zorlet_size}; }\n")
  string(APPEND body "}  // namespace varn::embedded\n")
  file(WRITE "${OUT}.tmp" "${body}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(_varn_scripts_dir ${PROJECT_SOURCE_DIR}/scripts)
set(_varn_scripts frame-head.js frame-tail.js desktop.css bridge.js card.js worker.js zorlet.js)
list(TRANSFORM _varn_scripts PREPEND ${_varn_scripts_dir}/ OUTPUT_VARIABLE _varn_script_files)
set(_varn_embedded ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_scripts.cpp)
add_custom_command(
  OUTPUT ${_varn_embedded}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_varn_embedded} -DSCRIPTS_DIR=${_varn_scripts_dir}
          -P ${CMAKE_CURRENT_LIST_DIR}/startup.cmake
  DEPENDS ${_varn_script_files} ${CMAKE_CURRENT_LIST_DIR}/startup.cmake
  COMMENT "Embedding the page scripts")

# The shell's portable logic (unit-tested without a display) and its GUI glue.
varn_module(shell
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shortcuts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_commands.cpp
    ${_varn_embedded}
  DEPS varn_commands varn_util varn_service_origin varn_platform_instance)

varn_module(shell_gui
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gtk_app.cpp
  DEPS varn_shell varn_wiring varn_config varn_platform_webkit varn_platform_x11)

add_executable(varn-desktop ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(varn-desktop PRIVATE varn_shell_gui)

# The HTTP client's module comes later in the source tree: decide once every
# folder has been read.
function(_varn_shell_late_links)
  if(TARGET varn_net)
    target_link_libraries(varn_shell_gui PUBLIC varn_net)
    target_compile_definitions(varn_shell_gui PRIVATE VARN_HAVE_NET=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _varn_shell_late_links)
