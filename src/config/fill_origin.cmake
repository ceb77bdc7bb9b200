# Copies IN to OUT with @VARN_SERVICE_ORIGIN@ replaced by ORIGIN, byte for
# byte otherwise (configure_file would add a final newline).
file(READ "${IN}" text)
string(REPLACE "@VARN_SERVICE_ORIGIN@" "${ORIGIN}" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
