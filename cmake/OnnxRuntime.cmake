# ONNX Runtime is fetched into the build tree by scripts/bootstrap (no Debian 12 package exists).
set(PELSO_ORT_DIR "$ENV{PELSO_ORT_DIR}" CACHE PATH "Directory with lib/libonnxruntime.so.1 and include/")
if(NOT PELSO_ORT_DIR)
  set(PELSO_ORT_DIR "${CMAKE_SOURCE_DIR}/build/_deps/onnxruntime" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${PELSO_ORT_DIR}/lib/libonnxruntime.so.1" OR NOT EXISTS "${PELSO_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${PELSO_ORT_DIR}; run scripts/bootstrap first")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${PELSO_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${PELSO_ORT_DIR}/include")
# The headers alone: the library is opened at run time, on the first use of the classifier, so commands
# that never classify do not pay for loading it. The rpath lets the programs find it by its soname.
add_library(onnxruntime::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(onnxruntime::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${PELSO_ORT_DIR}/include"
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${PELSO_ORT_DIR}/lib"
  INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

# pelso_install_run_path(FILE): the installed program (FILE relative to the prefix) finds ONNX Runtime in
# the prefix's lib/pelso instead of the build's directory. The build's run path comes from a link option,
# which CMake leaves alone at install, so it is replaced in place (the new one is shorter).
function(pelso_install_run_path file)
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" NEW_RPATH \"\$ORIGIN/../lib/pelso\")")
endfunction()
