// Our stub generator: for every schema file, "<file>.tovra.pb.h/.cc" holding
// one client class per service over the grpchelper Connection, so that every
// operation is declared once, in its schema, and runs over either transport.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace protoc_gen_tovra {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  // The stubs only pass messages through, so optional fields need nothing of them.
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace protoc_gen_tovra
