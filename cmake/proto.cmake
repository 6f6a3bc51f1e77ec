# tovra_proto_library(NAME PROTOS <files relative to cli/api> [DEPS <libs>] [STUBS] [GRPC])
#
# Generates the messages of the given schemas into the build tree (include them
# as "tovra/<pkg>/<ver>/<file>.pb.h") and builds them into the static library
# NAME. STUBS adds our own client stubs over the Connection interface, made by
# tools/protoc-gen-tovra ("<file>.tovra.pb.h"). GRPC adds a second library
# NAME_grpc with grpc++'s server and client code, for the test platform only:
# the program itself never links grpc's generated code.
set(TOVRA_PROTO_ROOT ${PROJECT_SOURCE_DIR}/cli/api)
set(TOVRA_PROTO_OUT ${PROJECT_BINARY_DIR}/cli/api)
find_package(Protobuf REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# protoc through a filter of the one warning the schemas are published with (see the script).
set(TOVRA_PROTOC ${PROJECT_SOURCE_DIR}/cmake/protoc.sh $<TARGET_FILE:protobuf::protoc>)

# The schema files' registration in the generated pool, deferred by
# defer_schema.cmake until first use.
add_library(linked_schemas STATIC ${TOVRA_PROTO_ROOT}/linked_schemas.cc)
target_include_directories(linked_schemas PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(linked_schemas PUBLIC protobuf::libprotobuf)

function(tovra_proto_library name)
  cmake_parse_arguments(A "STUBS;GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  set(stub_srcs)
  set(grpc_srcs)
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
    if(A_GRPC)
      set(gout ${TOVRA_PROTO_OUT}/${base}.grpc.pb.cc ${TOVRA_PROTO_OUT}/${base}.grpc.pb.h)
      add_custom_command(
        OUTPUT ${gout}
        COMMAND ${TOVRA_PROTOC} -I${TOVRA_PROTO_ROOT}
                --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
                --grpc_out=${TOVRA_PROTO_OUT} ${abs}
        DEPENDS ${abs} protobuf::protoc
        COMMENT "grpc ${proto}" VERBATIM)
      list(APPEND grpc_srcs ${TOVRA_PROTO_OUT}/${base}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs} ${stub_srcs})
  target_include_directories(${name} PUBLIC ${TOVRA_PROTO_OUT} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf linked_schemas ${A_DEPS})
  if(A_STUBS)
    target_link_libraries(${name} PUBLIC grpchelper)
  endif()
  # Generated code is not ours to lint.
  target_compile_options(${name} PRIVATE -w)
  if(A_GRPC)
    pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
    add_library(${name}_grpc STATIC ${grpc_srcs})
    target_link_libraries(${name}_grpc PUBLIC ${name} PkgConfig::GRPCPP)
    target_compile_options(${name}_grpc PRIVATE -w)
  endif()
endfunction()
