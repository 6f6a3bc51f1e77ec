# How the program links the libraries it stands on. Start-up time is the first
# thing users notice of a command-line tool, and resolving the symbols of
# protobuf, grpc and abseil as shared libraries costs more than everything the
# program itself does before `--help` prints. So the C++ libraries are linked
# from their static archives, and libcurl (with the two dozen libraries behind
# it) is loaded on the first HTTP request by lib/curlshim.
#
# The targets are defined here under the names the packages' own find modules
# use, before any folder asks for them; those modules then keep these.
option(TOVRA_STATIC_DEPS "link protobuf, grpc, abseil, re2 and yaml-cpp statically" ON)

set(_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

# The libraries of pkg-config module `module` as PkgConfig::<prefix>, each from
# its static archive where one is installed.
function(tovra_static_pkg prefix module)
  execute_process(COMMAND pkg-config --static --libs-only-l ${module}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND pkg-config --cflags-only-I ${module}
                  OUTPUT_VARIABLE incs OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(libs)
  foreach(f ${flags})
    string(REGEX REPLACE "^-l" "" name "${f}")
    # OpenSSL stays shared here; the program alone links its archives
    # (cli/cmd/tovra), so that test binaries do not each copy it in.
    if(EXISTS ${_libdir}/lib${name}.a AND NOT name MATCHES "^(ssl|crypto)$")
      list(APPEND libs ${_libdir}/lib${name}.a)
    else()
      list(APPEND libs ${f})
    endif()
  endforeach()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs};Threads::Threads")
  if(incs)
    string(REGEX REPLACE "-I" "" incs "${incs}")
    separate_arguments(incs UNIX_COMMAND "${incs}")
    set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${incs}")
  endif()
endfunction()

find_package(Threads REQUIRED)

# grpc++ and re2 are asked for here once, for every folder: each of pkg-config's answers about
# grpc++ walks the hundred modules of abseil behind it, and the eighteen questions that
# pkg_check_modules asks of it took most of a configure's time (some 45 s on a loaded core).
if(TOVRA_STATIC_DEPS)
  tovra_static_pkg(GRPCPP grpc++)
  tovra_static_pkg(RE2 re2)
  set(Protobuf_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
  add_library(yaml-cpp STATIC IMPORTED GLOBAL)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${_libdir}/libyaml-cpp.a)
else()
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
endif()

# libcurl's headers with our lazy loader in place of the library.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(CURL::libcurl INTERFACE IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CURL_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES curlshim)
