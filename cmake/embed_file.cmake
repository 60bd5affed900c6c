# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -P embed_file.cmake
# Writes a C++ source whose status_page_html() returns the bytes of INPUT.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "#include \"views/status_board.hpp\"\n\n"
  "namespace wardline::server {\n"
  "namespace {\n"
  "constexpr char kPage[${_size} + 1] = {\n    ${_bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "std::string_view status_page_html() { return {kPage, ${_size}}; }\n\n"
  "}  // namespace wardline::server\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
