// The records a local run shares between its tasks: the child processes it may
// start, the status lines it shows and registers, port conflicts, and the ring
// buffer that keeps the last output of each child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/process/process.h"

namespace tovra::cmd {

// A fixed number of slots in a circle; each write fills the next slot, so the
// buffer keeps the last `slots` writes. Every operation holds the buffer's lock.
class RingBuffer {
 public:
  explicit RingBuffer(size_t slots);

  // One write is one entry, whatever it holds. Returns the byte count, or 0
  // once the buffer is closed (nothing is stored then).
  size_t Write(std::string_view bytes);
  // The entries, oldest first; empty once closed.
  std::vector<std::string> Lines() const;
  void Close();
  // True while the buffer is open, written or not.
  bool NonEmpty() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> slots_;
  std::vector<bool> filled_;
  size_t next_ = 0;
  bool closed_ = false;
};

std::shared_ptr<RingBuffer> NewRingBuffer(size_t slots);

// Every child of a local run keeps this many output entries.
inline constexpr size_t outputEntries = 500;

enum containerType : int { consoleType = 0, serviceType = 1 };
enum containerState : int { stateStarting = 0, stateRunning = 1, stateFailed = 2 };

// What a local run can register with the local console.
class ServiceInfo {
 public:
  virtual ~ServiceInfo() = default;
  virtual std::string GetHost() const = 0;
  virtual int GetPort() const = 0;
  virtual std::string GetServiceName() const = 0;
};

// One line of the status screen and one registration candidate.
struct containerStatus : ServiceInfo {
  containerStatus() = default;
  containerStatus(containerType type, std::string name, std::string host, std::uint16_t port,
                  containerState state, std::string version = {});

  containerType ContainerType = consoleType;
  std::string ServiceName;
  std::string Host;
  std::uint16_t Port = 0;
  containerState State = stateStarting;
  std::string Version;

  std::string GetHost() const override { return Host; }
  int GetPort() const override { return Port; }
  std::string GetServiceName() const override { return ServiceName; }
};

// One child process a local run may start.
struct serviceCommand {
  std::string Name;
  // Absent when there is nothing to run. Its record (started, exit) is read
  // whole by the tasks that look at the state.
  std::shared_ptr<process::Child> Command;
  std::shared_ptr<RingBuffer> Stdout;
  // Stops the running child and returns once it has ended.
  std::function<void(process::Child&)> Stop;
  std::vector<std::uint16_t> Ports;

  bool IsValid() const { return Command != nullptr; }
  // Starting until started; failed once it exited with any status (0 too);
  // running otherwise, also after it was ended by a signal.
  containerState ContainerState() const;
};

void forallCommands(const std::vector<serviceCommand>& commands,
                    const std::function<void(const serviceCommand&)>& f);

// One port claimed by more than one service, with the names that had claimed it
// when it was recorded, in claim order.
struct Conflict {
  std::uint16_t Port = 0;
  std::vector<std::string> Names;
};

}  // namespace tovra::cmd
