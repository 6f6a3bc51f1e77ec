// The end of a process that may still have threads at work.
#pragma once

namespace base {

// Ends the process with `status` once what it wrote to the standard streams
// (and to C's) is out. No exit handler and no static destructor runs: they
// would free what the threads still running may use. In a build under the
// sanitizers the leak check, which would have run at exit, runs first.
[[noreturn]] void EndProcess(int status);

// The standard streams take nothing more: a writer waits on one that nobody
// reads. EndProcess then ends without flushing them, which would wait too.
void AbandonStandardStreams();

}  // namespace base
