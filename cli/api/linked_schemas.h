// The schema files linked into the program, added to the protocol runtime's
// generated pool on request rather than before main.
#pragma once

namespace tovra::api {

// Adds every linked schema file to the generated pool, so that lookups by
// name (a method by its path, a file by its name) find them. A message's own
// descriptor, its reflection and its JSON form need no call: the runtime adds
// the message's file on first use. Cheap after the first call.
//
// The first call must not overlap a first use of a message in another thread:
// the runtime adds files on first use under a lock of its own that this call
// cannot take. Call it before starting threads that use messages (the test
// platform does so as it starts), or from the one thread that uses them (the
// program prints from its main thread only).
void RegisterLinkedSchemas();

}  // namespace tovra::api
