# Writes a C++ source that places the bundle information property list, byte
# for byte, in a section of the executable's own: macOS reads a command-line
# program's Info.plist from __TEXT,__info_plist; ELF builds name it .info_plist.
#   -DOUT=<file.cpp> -DPLIST=<Info.plist>
file(READ "${PLIST}" text)
if(NOT text MATCHES "^<\\?xml version=\"1\\.0\"" OR NOT text MATCHES "<plist version=\"1\\.0\">")
  message(FATAL_ERROR "${PLIST} is not an XML property list of version 1.0")
endif()
file(READ "${PLIST}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${PLIST}.\n"
  "#include <cstdint>\n\n"
  "#if defined(__APPLE__)\n"
  "#define TOLVO_INFO_PLIST_SECTION \"__TEXT,__info_plist\"\n"
  "#else\n"
  "#define TOLVO_INFO_PLIST_SECTION \".info_plist\"\n"
  "#endif\n\n"
  "namespace tolvo::helper::app {\n\n"
  "// Nothing refers to it: the system reads it from the file.\n"
  "[[gnu::used, gnu::section(TOLVO_INFO_PLIST_SECTION)]] extern const std::uint8_t kInfoPlist[] = {\n"
  "    ${bytes}\n};\n\n"
  "}  // namespace tolvo::helper::app\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
