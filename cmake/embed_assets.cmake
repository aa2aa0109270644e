# Writes OUTPUT, a C++ source that holds the page's files as byte arrays and
# the table page_asset_at looks them up in (FUNCTION, when another page's:
# the ward's view's).  ASSETS is a list of PATH|KIND|FILE entries, KIND html,
# javascript or css.
if(NOT FUNCTION)
  set(FUNCTION page_asset_at)
endif()
set(body "// Made by cmake/embed_assets.cmake from the page's files: do not edit.\n")
string(APPEND body "#include \"monitor/page_assets.h\"\n\n#include <cstring>\n\nnamespace {\n")
set(table "")
set(n 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 kind)
  set(type "text/${kind}; charset=utf-8")
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char asset_${n}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", asset_${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "const page_asset assets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "const page_asset *${FUNCTION}(const char *path) {\n"
  "  for (const page_asset &a : assets) {\n"
  "    if (strcmp(a.path, path) == 0) return &a;\n"
  "  }\n  return nullptr;\n}\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
