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
file(READ ${FILE} text)
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner (dynamic_init_dummy_[A-Za-z0-9_]+)\\((&descriptor_table_[A-Za-z0-9_]+)\\);")
if(NOT text MATCHES "${runner}")
  message(FATAL_ERROR "${FILE}: no descriptor registration to defer; has protoc's output changed?")
endif()
string(REGEX REPLACE "${runner}"
  "__attribute__((used, section(\"tovra_schemas\"))) static const ::_pbi::DescriptorTable* const \\1 = \\2;"
  text "${text}")
file(WRITE ${FILE} "${text}")
