# The fuzz targets. Each is the file fuzz/NAME.cc of the folder whose code it reads, with its
# seeds (and what its runs found, once mended) in fuzz/seeds/NAME/; it defines
# LLVMFuzzerTestOneInput, which aborts on a finding and gives its verdict of the input
# (tests/fuzz/verdict.h). Every build, the sanitizer build CI runs included, compiles each
# target into a test program of its own, NAME_replay, that replays its seeds through the
# target's checks against their verdicts (tests/fuzz/replay_test.cc); the fuzz build
# (-DTOVRA_FUZZ=1, which scripts/fuzz configures with clang) also links it with libFuzzer as
# NAME.

# http-parser, the oracle of the two HTTP/1.1 readers' targets; only those link it.
find_path(TOVRA_HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(TOVRA_HTTP_PARSER_LIBRARY NAMES libhttp_parser.a http_parser REQUIRED)
add_library(tovra_http_parser INTERFACE)
target_include_directories(tovra_http_parser INTERFACE ${TOVRA_HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(tovra_http_parser INTERFACE ${TOVRA_HTTP_PARSER_LIBRARY})

# tovra_fuzz(NAME DEPS ...): the fuzz target fuzz/NAME.cc of the folder, linked with DEPS.
function(tovra_fuzz name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tovra_test(${name}_replay
    SOURCES fuzz/${name}.cc ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_test.cc
    DEPS ${A_DEPS})
  # Two sources, one the target's own whose file-local names nothing else shares a batch with.
  set_target_properties(${name}_replay PROPERTIES UNITY_BUILD OFF)
  target_compile_definitions(${name}_replay PRIVATE
    "TOVRA_FUZZ_SEEDS=\"${folder}/fuzz/seeds/${name}\"")
  if(TOVRA_FUZZ)
    add_executable(${name} fuzz/${name}.cc)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
endfunction()
