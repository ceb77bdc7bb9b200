# Writes a C++ source holding the automation script's bytes.
# -DOUT=<file.cpp> -DSCRIPT=<script file>
file(READ "${SCRIPT}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(SIZE "${SCRIPT}" size)
set(src "// Generated from the automation script; do not edit.\n#include <cstddef>\n\n")
string(APPEND src "namespace varn::applications::embedded {\n")
string(APPEND src "extern const unsigned char kAtspiScript[] = {${bytes}0};\n")
string(APPEND src "extern const std::size_t kAtspiScriptSize = ${size};\n")
string(APPEND src "}  // namespace varn::applications::embedded\n")
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
