/*
 * Serves the generator as a protoc plugin, request on stdin, response on stdout.
 */
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-tovra/generator.h"

int main(int argc, char* argv[]) {
  protoc_gen_tovra::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
