#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <map>

#include "cli/internal/backoffice/client.h"

namespace tovra::backoffice {

namespace pb = google::protobuf;

namespace {

// The descriptor library's complaints about one file, each on a line.
class CollectErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element,
                const pb::Message* /*descriptor*/, ErrorLocation /*location*/,
                const std::string& message) override {
    if (!text.empty()) text += "\n";
    text += element.empty() ? fmt::format("{}: {}", filename, message)
                            : fmt::format("{}: {}: {}", filename, element, message);
  }
  std::string text;
};

}  // namespace

base::Result<Descriptors> DescriptorsFromProtos(
    const pb::RepeatedPtrField<pb::FileDescriptorProto>& protos) {
  // A service reports its whole schema, so its files are linked among
  // themselves, apart from the program's own registry.
  Descriptors out{std::make_shared<pb::DescriptorPool>(), {}};
  // Files waiting to be built, by name; null while a file's imports are being
  // built, which is how a cycle shows.
  std::map<std::string, const pb::FileDescriptorProto*> pending;
  std::map<std::string, const pb::FileDescriptor*> built;
  for (const auto& p : protos) pending[p.name()] = &p;

  std::function<base::Result<const pb::FileDescriptor*>(const pb::FileDescriptorProto&)> resolve =
      [&](const pb::FileDescriptorProto& proto) -> base::Result<const pb::FileDescriptor*> {
    if (auto it = built.find(proto.name()); it != built.end()) return it->second;
    pending[proto.name()] = nullptr;
    for (const std::string& dep : proto.dependency()) {
      if (built.contains(dep)) continue;
      auto it = pending.find(dep);
      if (it == pending.end())
        return base::failf("dependency {} of {} not found", dep, proto.name());
      if (!it->second)
        return base::failf("circular dependency detected in {} -> {}", proto.name(), dep);
      TRY(resolve(*it->second));
    }
    pending.erase(proto.name());
    CollectErrors errors;
    const pb::FileDescriptor* file = out.pool->BuildFileCollectingErrors(proto, &errors);
    if (!file) return base::fail(base::Error(errors.text));
    built[proto.name()] = file;
    return file;
  };

  for (const auto& p : protos) out.files.push_back(TRY(resolve(p)));
  return out;
}

}  // namespace tovra::backoffice
