# orvo_embed(TARGET NAME NAMESPACE ns BASE dir FILES f1 f2 ...)
# Compiles the files into the static library TARGET as byte arrays, looked up by
# their path relative to BASE through the generated header <NAME.h>:
#   namespace ns { std::optional<std::string_view> EmbeddedFile(std::string_view name);
#                  std::vector<std::string_view> EmbeddedNames(); }   // sorted by name
function(orvo_embed target)
  cmake_parse_arguments(E "" "NAME;NAMESPACE;BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${target})
  set(header ${out_dir}/${E_NAME}.h)
  set(source ${out_dir}/${E_NAME}.cpp)
  file(MAKE_DIRECTORY ${out_dir})
  list(SORT E_FILES)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(f IN LISTS E_FILES)
    file(REAL_PATH ${f} abs BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${E_BASE} ${abs})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(READ ${abs} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "static const unsigned char file${index}[] = {${bytes} 0};\n")
    string(APPEND entries "  {\"${rel}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT "// Generated: files compiled into the program.
#pragma once
#include <optional>
#include <string_view>
#include <vector>
namespace ${E_NAMESPACE} {
std::optional<std::string_view> EmbeddedFile(std::string_view name);
std::vector<std::string_view> EmbeddedNames();
}
")
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated: files compiled into the program.
#include \"${E_NAME}.h\"
#include <algorithm>
#include <utility>
namespace ${E_NAMESPACE} {
namespace {
${arrays}
const std::pair<std::string_view, std::string_view> files[] = {
${entries}  {\"\", std::string_view()}};
constexpr std::size_t count = sizeof(files) / sizeof(files[0]) - 1;
}
std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (std::size_t i = 0; i < count; ++i)
    if (files[i].first == name) return files[i].second;
  return std::nullopt;
}
std::vector<std::string_view> EmbeddedNames() {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(files[i].first);
  return names;
}
}
")
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
