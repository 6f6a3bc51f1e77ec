// Start-up registration of the service and data-plane schemas.
#pragma once

namespace tovra::api {

// Links every service and data-plane schema file into the program, so that the
// files are found in the protocol runtime's generated pool and the component
// annotation options of a descriptor set received at run time decode as typed
// extensions. Without a caller nothing references the annotation schemas and
// the linker drops them from the static library. Adds every linked schema file
// to the pool (RegisterLinkedSchemas).
void RegisterDataPlaneSchemas();

}  // namespace tovra::api
