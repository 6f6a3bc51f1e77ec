// The schema files linked into the program, added to the protocol runtime's
// generated pool on request rather than before main.
#pragma once

namespace tovra::api {

// Adds every linked schema file to the generated pool, so that lookups by
// name (a method by its path, a file by its name) find them. A message's own
// descriptor, its reflection and its JSON form need no call: the runtime adds
// the message's file on first use. Cheap after the first call.
//
// The runtime adds a file on the first use of one of its messages with no lock
// that covers the pool's index, so neither this call nor the first uses of two
// files may overlap in two threads. A program whose threads use messages calls
// it before starting them (the test platform as it starts, `local run` and
// `services proxy` before their first thread); one that uses messages from one
// thread only needs it just for lookups by name.
void RegisterLinkedSchemas();

}  // namespace tovra::api
