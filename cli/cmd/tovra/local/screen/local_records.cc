/*
 * Keeps the latest output writes of a child process in a locked circle of slots, and derives a
 * child's display state from its process record. Write fills the slot at next_ and moves on; Lines
 * starts reading at that same index. Closing is final: later writes store nothing and reads come
 * back empty.
 */
#include "cli/cmd/tovra/local/screen/local_records.h"

namespace tovra::cmd {

RingBuffer::RingBuffer(size_t slots) : slots_(slots), filled_(slots, false) {}

size_t RingBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_ || slots_.empty()) return 0;
  slots_[next_].assign(bytes);
  filled_[next_] = true;
  next_ = (next_ + 1) % slots_.size();
  return bytes.size();
}

std::vector<std::string> RingBuffer::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (closed_) return out;
  for (size_t k = 0; k < slots_.size(); ++k) {
    // After 4 writes into 3 slots next_ is 1, so the walk goes 1, 2, 0, oldest to newest. filled_
    // tells a slot never written from one holding an empty write.
    size_t at = (next_ + k) % slots_.size();
    if (filled_[at]) out.push_back(slots_[at]);
  }
  return out;
}

void RingBuffer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A closed buffer has no slots: its memory goes back at once.
  slots_.clear();
  filled_.clear();
  next_ = 0;
}

bool RingBuffer::NonEmpty() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

std::shared_ptr<RingBuffer> NewRingBuffer(size_t slots) {
  return std::make_shared<RingBuffer>(slots);
}

containerStatus::containerStatus(containerType type, std::string name, std::string host,
                                 std::uint16_t port, containerState state, std::string version)
    : ContainerType(type),
      ServiceName(std::move(name)),
      Host(std::move(host)),
      Port(port),
      State(state),
      Version(std::move(version)) {}

containerState serviceCommand::ContainerState() const {
  if (!Command) return stateStarting;
  // One copy, so started and exit belong together.
  process::Record r = Command->record();
  if (!r.started) return stateStarting;
  if (r.exit && r.exit->Exited()) return stateFailed;
  return stateRunning;
}

void forallCommands(const std::vector<serviceCommand>& commands,
                    const std::function<void(const serviceCommand&)>& f) {
  for (const auto& c : commands) f(c);
}

}  // namespace tovra::cmd
