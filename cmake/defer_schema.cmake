# cmake -DFILE=x.pb.cc -P defer_schema.cmake
#
# protoc's C++ code adds each schema file to the runtime's generated pool from
# a static initialiser: every program linking the file parses its whole
# encoded descriptor before main, used or not. That was most of the start-up
# time of the program. Here the initialiser becomes an entry in the
# "tovra_schemas" section instead: the runtime still adds a file by itself on
# the first use of any of its messages, and RegisterLinkedSchemas
# (cli/api/linked_schemas.h) adds them all for the code that looks types up by
# name.
#
# It also gives the two file-level tables that protoc names alike in every file (the
# migration schemas and the default instances) the file's own suffix, as every other
# file-level name of protoc's already has, so that several schema files compile as one
# translation unit (the unity build of cmake/tovra.cmake).
file(READ ${FILE} text)
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner (dynamic_init_dummy_[A-Za-z0-9_]+)\\((&descriptor_table_[A-Za-z0-9_]+)\\);")
if(NOT text MATCHES "${runner}")
  message(FATAL_ERROR "${FILE}: no descriptor registration to defer; has protoc's output changed?")
endif()
string(REGEX REPLACE "${runner}"
  "__attribute__((used, section(\"tovra_schemas\"))) static const ::_pbi::DescriptorTable* const \\1 = \\2;"
  text "${text}")
if(text MATCHES "static const ::_pbi::MigrationSchema schemas\\[\\]")
  if(NOT text MATCHES "const ::_pbi::DescriptorTable descriptor_table_([A-Za-z0-9_]+) = {")
    message(FATAL_ERROR "${FILE}: no descriptor table; has protoc's output changed?")
  endif()
  set(suffix ${CMAKE_MATCH_1})
  set(use "\n    schemas, file_default_instances, TableStruct_")
  string(FIND "${text}" "${use}" at)
  if(at LESS 0 OR NOT text MATCHES "static const ::_pb::Message\\* const file_default_instances\\[\\]")
    message(FATAL_ERROR "${FILE}: the file-level tables are not as expected; has protoc's output changed?")
  endif()
  string(REPLACE "static const ::_pbi::MigrationSchema schemas[]"
    "static const ::_pbi::MigrationSchema schemas_${suffix}[]" text "${text}")
  string(REPLACE "static const ::_pb::Message* const file_default_instances[]"
    "static const ::_pb::Message* const file_default_instances_${suffix}[]" text "${text}")
  string(REPLACE "${use}"
    "\n    schemas_${suffix}, file_default_instances_${suffix}, TableStruct_" text "${text}")
endif()
file(WRITE ${FILE} "${text}")
