# Writes a header naming the revision of the store's layout steps: a digest of the sources that define
# them, so any change to those steps makes every store run them in full once more. Usage:
#   cmake "-DINPUTS=a.cpp|b.cpp" -DOUTPUT=store_layout_revision.hpp -P StoreLayoutRevision.cmake
string(REPLACE "|" ";" _inputs "${INPUTS}")
set(_digests "")
foreach(_input IN LISTS _inputs)
  file(SHA256 "${_input}" _digest)
  string(APPEND _digests "${_digest}\n")
endforeach()
string(SHA256 _revision "${_digests}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the store's layout steps; do not edit.\n#pragma once\n\n#include <string_view>\n\n"
  "namespace pelso::storage {\n\ninline constexpr std::string_view kStoreLayoutRevision = \"${_revision}\";\n\n"
  "}  // namespace pelso::storage\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
