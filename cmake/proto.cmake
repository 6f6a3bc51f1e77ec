# tovra_proto_library(NAME PROTOS <files relative to cli/api> [DEPS <libs>] [STUBS])
#
# Generates the messages of the given schemas into the build tree (include them
# as "tovra/<pkg>/<ver>/<file>.pb.h") and builds them into the static library
# NAME. STUBS adds our own client stubs over the Connection interface, made by
# tools/protoc-gen-tovra ("<file>.tovra.pb.h"). grpc++'s own generated code is not
# made: the program calls through its stubs and the test platform serves every
# method generically.
set(TOVRA_PROTO_ROOT ${PROJECT_SOURCE_DIR}/cli/api)
set(TOVRA_PROTO_OUT ${PROJECT_BINARY_DIR}/cli/api)
find_package(Protobuf REQUIRED)
# protoc through a filter of the one warning the schemas are published with (see the script).
set(TOVRA_PROTOC ${PROJECT_SOURCE_DIR}/cmake/protoc.sh $<TARGET_FILE:protobuf::protoc>)

# The schema files' registration in the generated pool, deferred by
# defer_schema.cmake until first use.
add_library(linked_schemas STATIC ${TOVRA_PROTO_ROOT}/linked_schemas.cc)
target_include_directories(linked_schemas PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(linked_schemas PUBLIC protobuf::libprotobuf)

function(tovra_proto_library name)
  cmake_parse_arguments(A "STUBS" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  set(stub_srcs)
  foreach(proto ${A_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(abs ${TOVRA_PROTO_ROOT}/${proto})
    set(out ${TOVRA_PROTO_OUT}/${base}.pb.cc ${TOVRA_PROTO_OUT}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVRA_PROTO_OUT}
      COMMAND ${TOVRA_PROTOC} -I${TOVRA_PROTO_ROOT} --cpp_out=${TOVRA_PROTO_OUT} ${abs}
      COMMAND ${CMAKE_COMMAND} -DFILE=${TOVRA_PROTO_OUT}/${base}.pb.cc
              -P ${PROJECT_SOURCE_DIR}/cmake/defer_schema.cmake
      DEPENDS ${abs} protobuf::protoc ${PROJECT_SOURCE_DIR}/cmake/defer_schema.cmake
      COMMENT "protoc ${proto}" VERBATIM)
    list(APPEND srcs ${TOVRA_PROTO_OUT}/${base}.pb.cc)
    if(A_STUBS)
      set(sout ${TOVRA_PROTO_OUT}/${base}.tovra.pb.cc ${TOVRA_PROTO_OUT}/${base}.tovra.pb.h)
      add_custom_command(
        OUTPUT ${sout}
        COMMAND ${TOVRA_PROTOC} -I${TOVRA_PROTO_ROOT}
                --plugin=protoc-gen-tovra=$<TARGET_FILE:protoc-gen-tovra>
                --tovra_out=${TOVRA_PROTO_OUT} ${abs}
        DEPENDS ${abs} protobuf::protoc protoc-gen-tovra
        COMMENT "stubs ${proto}" VERBATIM)
      list(APPEND stub_srcs ${TOVRA_PROTO_OUT}/${base}.tovra.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs} ${stub_srcs})
  # protoc's files and the stubs share their batches as our sources do: most of a schema
  # file's time is the protobuf and gRPC headers, which a batch parses once.
  tovra_unity(${name})
  target_include_directories(${name} PUBLIC ${TOVRA_PROTO_OUT} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf linked_schemas ${A_DEPS})
  if(A_STUBS)
    target_link_libraries(${name} PUBLIC grpchelper)
  endif()
  # Generated code is not ours to lint.
  target_compile_options(${name} PRIVATE -w)
endfunction()
