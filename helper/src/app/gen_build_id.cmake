# Writes the build's time stamp as a C++ constant; run on every build. CMake's
# TIMESTAMP honours SOURCE_DATE_EPOCH, so reproducible builds get a fixed id.
string(TIMESTAMP build_id "%Y%m%dT%H%M%SZ" UTC)
file(WRITE "${OUT}.tmp"
  "// Generated at build time.\n"
  "#include \"helper/src/app/build_info.h\"\n"
  "namespace tolvo::helper::app {\n"
  "const char kBuildId[] = \"${build_id}\";\n"
  "}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
