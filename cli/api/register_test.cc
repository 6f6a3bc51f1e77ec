// A program that decodes a service's descriptor set refers to no annotation schema itself;
// only the start-up registration keeps the schemas in the program. This test binary is such
// a program: it includes no generated header.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/api/schemas.h"

namespace tovra::api {
namespace {

namespace pb = google::protobuf;

TEST(RegisterDataPlaneSchemas, KeepsEverySchemaAndDecodesAnnotationOptions) {
  RegisterDataPlaneSchemas();
  RegisterDataPlaneSchemas();  // a second call changes nothing

  // The files that no other file imports: with them in the pool, their imports are too.
  for (const char* name : {
           "tovra/annotations.proto",
           "tovra/entity.proto",
           "tovra/backoffice/backoffice.proto",
           "tovra/backoffice/component/component_backoffice.proto",
           "tovra/backoffice/registry/registry.proto",
           "tovra/backoffice/registry/runtime_registry.proto",
           "tovra/datamanagement/v1alpha/data_management_admin.proto",
           "tovra/consolegrafanasync/v1alpha/grafana_sync.proto",
       }) {
    EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }

  std::ifstream in(SAMPLE_DESCRIPTOR_SET, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(buf.str()));
  const pb::MethodOptions* options = nullptr;
  for (const auto& f : set.file()) {
    for (const auto& s : f.service()) {
      for (const auto& m : s.method()) {
        if (s.name() == "ShoppingCartService" && m.name() == "AddItem") options = &m.options();
      }
    }
  }
  ASSERT_NE(options, nullptr);

  std::vector<const pb::FieldDescriptor*> fields;
  options->GetReflection()->ListFields(*options, &fields);
  std::vector<std::string> extensions;
  for (const auto* f : fields) {
    if (!f->is_extension()) continue;
    extensions.push_back(f->full_name());
    EXPECT_EQ(f->message_type()->full_name(), "tovra.MethodOptions");
    const auto& value = options->GetReflection()->GetMessage(*options, f);
    EXPECT_EQ(value.GetReflection()->GetUnknownFields(value).field_count(), 0);
  }
  EXPECT_EQ(extensions, std::vector<std::string>{"tovra.method"});
  // Only the service's own option, unknown to this program, is left undecoded.
  const auto& unknown = options->GetReflection()->GetUnknownFields(*options);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 50001);
}

}  // namespace
}  // namespace tovra::api
