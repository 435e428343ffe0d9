# Version text, build date and commit hash, fixed when the tree is configured.
find_package(Git QUIET)
set(BUSCONV_GIT_SHA "0000000000000000000000000000000000000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND sha MATCHES "^[0-9a-f]+$")
    set(BUSCONV_GIT_SHA "${sha}")
  endif()
endif()
string(TIMESTAMP BUSCONV_BUILD_DATE "%b %d %Y %H:%M:%S")
string(TIMESTAMP yymmdd "%y.%m.%d")
string(SUBSTRING "${BUSCONV_GIT_SHA}" 0 8 sha8)
set(BUSCONV_VERSION "${yymmdd}.${sha8}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
