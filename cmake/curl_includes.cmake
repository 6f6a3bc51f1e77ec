# cmake -DSOURCE_DIR=... -P cmake/curl_includes.cmake
# libcurl is the business of lib/http (and of lib/curlshim, which loads it):
# fails, naming them, when sources anywhere else include its headers.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
     ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.inc ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cpp)
set(found)
foreach(path ${sources})
  if(path MATCHES "^(lib/http|lib/curlshim)/" OR path MATCHES "^build[^/]*/" OR path MATCHES "^\\.")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]curl/")
  if(lines)
    list(APPEND found ${path})
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " names)
  message(FATAL_ERROR "libcurl's headers are included outside lib/http and lib/curlshim "
                      "(go through lib/http instead):\n  ${names}")
endif()
