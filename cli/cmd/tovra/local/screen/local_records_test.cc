/*
 * Checks the ring buffer on its own, then real shell children whose records drive the displayed
 * state and whose piped output fills such a buffer. The children are run by sh, so the tests need
 * a POSIX system.
 */
#include "cli/cmd/tovra/local/screen/local_records.h"

#include <signal.h>

#include <condition_variable>
#include <string>

#include <gtest/gtest.h>

namespace tovra::cmd {
namespace {

TEST(RingBuffer, KeepsTheLastWritesOldestFirst) {
  RingBuffer fresh(500);
  EXPECT_TRUE(fresh.NonEmpty()) << "open, though nothing was written";
  EXPECT_TRUE(fresh.Lines().empty());

  auto buffer = NewRingBuffer(500);
  // One write more than there are slots, so exactly the first entry, w1, is overwritten.
  for (int i = 1; i <= 501; ++i) {
    std::string entry = "w" + std::to_string(i);
    EXPECT_EQ(buffer->Write(entry), entry.size());
  }
  std::vector<std::string> lines = buffer->Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "w2");
  EXPECT_EQ(lines.back(), "w501");

  // Entries are written chunks, not lines.
  RingBuffer chunks(3);
  // Four writes into three slots push out "a\nb" as a whole. The empty write takes a slot of its
  // own, and line ends inside a write neither split nor join entries.
  chunks.Write("a\nb");
  chunks.Write("");
  chunks.Write("c\n");
  chunks.Write("d");
  EXPECT_EQ(chunks.Lines(), (std::vector<std::string>{"", "c\n", "d"}));

  buffer->Close();
  EXPECT_FALSE(buffer->NonEmpty());
  EXPECT_EQ(buffer->Write("late"), 0u);
  EXPECT_TRUE(buffer->Lines().empty());
}

// Builds a child that is not started yet; the caller starts it. Output is piped only on request,
// since the state tests have no use for it.
serviceCommand commandOf(std::string script, bool piped = false) {
  process::Spec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  if (piped) spec.stdoutTo = process::Output::pipe;
  serviceCommand c;
  c.Name = "svc";
  c.Command = std::make_shared<process::Child>(spec);
  c.Stdout = NewRingBuffer(outputEntries);
  c.Ports = {9000, 8080};
  return c;
}

TEST(ServiceCommand, StateFollowsTheChild) {
  serviceCommand none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.ContainerState(), stateStarting);

  // Any exit status counts as failed; an end by a signal does not.
  struct Case {
    const char* script;
    containerState after;
  };
  for (const Case& c : {Case{"exit 0", stateFailed}, Case{"exit 1", stateFailed},
                        Case{"kill -KILL $$", stateRunning}}) {
    serviceCommand cmd = commandOf(c.script);
    EXPECT_TRUE(cmd.IsValid());
    EXPECT_EQ(cmd.ContainerState(), stateStarting) << c.script;
    ASSERT_TRUE(cmd.Command->Start());
    ASSERT_TRUE(cmd.Command->Wait());
    EXPECT_EQ(cmd.ContainerState(), c.after) << c.script;
  }

  // With exec the sleep replaces the shell, so the signal reaches the sleeping process itself and
  // leaves no orphan behind.
  serviceCommand running = commandOf("exec sleep infinity");
  ASSERT_TRUE(running.Command->Start());
  EXPECT_EQ(running.ContainerState(), stateRunning);
  ASSERT_TRUE(running.Command->Signal(SIGTERM));
  ASSERT_TRUE(running.Command->Wait());
  EXPECT_EQ(running.ContainerState(), stateRunning);
}

TEST(ServiceCommand, OutputFillsItsBuffer) {
  serviceCommand cmd =
      commandOf("i=0; while [ $i -lt 600 ]; do echo line$i; i=$((i+1)); done", true);
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  auto buffer = cmd.Stdout;
  // The buffer is captured as a shared pointer, so it lives as long as the output callback does.
  ASSERT_TRUE(cmd.Command->Start([buffer](std::string_view s) { buffer->Write(s); },
                                 [&] {
                                   // Notifying under the lock keeps the waiting test from going
                                   // on, and destroying cv, before notify_all has returned.
                                   std::lock_guard l(mu);
                                   closed = true;
                                   cv.notify_all();
                                 }));
  ASSERT_TRUE(cmd.Command->Wait());
  std::unique_lock l(mu);
  // The end of the child does not mean its output has been read to the end, so the test also waits
  // for the close callback before it looks at the buffer.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return closed; }));
  std::string all;
  for (const auto& chunk : cmd.Stdout->Lines()) all += chunk;
  // However the pipe cut it, the newest output is whole and last.
  EXPECT_LE(cmd.Stdout->Lines().size(), outputEntries);
  // Each of the last two lines is 7 characters and a line end, 16 in all.
  EXPECT_EQ(all.substr(all.size() - 16), "line598\nline599\n");
}

TEST(ServiceCommand, ForallInListOrder) {
  std::vector<serviceCommand> list(3);
  list[0].Name = "a";
  list[1].Name = "b";
  list[2].Name = "c";
  std::string seen;
  forallCommands(list, [&](const serviceCommand& c) { seen += c.Name; });
  EXPECT_EQ(seen, "abc");
}

}  // namespace
}  // namespace tovra::cmd
