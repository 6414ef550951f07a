/*
 * Tests for common::run_command and common::resolve_program. Each test builds a RunOptions, runs a
 * small real program, and checks the RunResult: whether it started, its exit status or ending
 * signal, timeout and abandon flags, and the captured output. The tests also cover input and
 * output over pipes, programs looked up through PATH or the sandbox root, timeouts and wait hooks
 * that end the whole process group, background runs that leave no zombie, and which descriptors
 * and signal settings the child inherits. process_gone is the shared helper the tests use to
 * confirm that a killed or finished process has really exited.
 */
#include "common/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/sandbox.h"
#include "tests/unit/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

// Only capture_output is set; every other field keeps its default, which the tests below rely on
// for empty standard input and discarded output.
common::RunOptions capture() {
  common::RunOptions o;
  o.capture_output = true;
  return o;
}

using testenv::ScopedEnv;
using testenv::TempDir;

// Polls up to 1000 times, 10 ms apart (about 10 seconds), until kill with signal 0 fails with
// ESRCH or /proc shows the process as a zombie. A zombie counts as gone because it has already
// exited and only waits to be reaped by its parent.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The state letter comes after the last ')', because the command name inside the parentheses
      // may itself hold spaces or ')'. For "123 (sh) Z ...", rfind lands on the ')' and index
      // close + 2 is 'Z'.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Runner, CapturesOutputAndExitStatus) {
  // Standard error goes into the same output string as standard output, in the order written, so
  // the result is "out\nerr\n".
  common::RunResult r = common::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, capture());
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, "out\nerr\n");

  // With default options nothing is captured, so output stays empty even if the program printed
  // something.
  common::RunResult ok = common::run_command({"true"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.output.empty());
}

TEST(Runner, ArgumentsAreNeverInterpretedByAShell) {
  // tricky holds shell metacharacters: if any shell parsed the arguments, the substitution, pipe
  // or redirection would change the output. printf repeats "%s|" once per argument, and the bare
  // "*" comes back unexpanded.
  const std::string tricky = "a b; echo injected $(id) `id` | cat > /dev/null && '\"";
  common::RunResult r = common::run_command({"printf", "%s|", tricky, "*"}, capture());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, tricky + "|*|");
}

TEST(Runner, ReportsTheSignalThatEndedTheChild) {
  // The shell kills itself, so the ending is reported in term_signal rather than status.
  common::RunResult r = common::run_command({"sh", "-c", "kill -TERM $$"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.ok());
}

TEST(Runner, InputGoesToStandardInput) {
  common::RunOptions o = capture();
  o.input = "line one\nline two\n";
  common::RunResult r = common::run_command({"cat"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, o.input);

  // A megabyte each way: input and output must not block each other.
  o.input.assign(1 << 20, 'x');
  // 1 MiB is much larger than a pipe buffer. A runner that wrote all the input before reading any
  // output would deadlock here, with cat blocked on a full output pipe.
  r = common::run_command({"cat"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), o.input.size());
}

TEST(Runner, WithoutInputStandardInputIsEmpty) {
  // No input is set, so cat reads end of file at once and prints nothing.
  common::RunResult r = common::run_command({"cat"}, capture());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(Runner, ChildThatIgnoresItsInputDoesNotRaiseSigpipe) {
  common::RunOptions o;
  o.input.assign(1 << 20, 'y');
  // true exits without reading. The remaining input is then written to a pipe that has no reader,
  // and the test passes only if that write does not kill this process.
  common::RunResult r = common::run_command({"true"}, o);  // we would die of SIGPIPE otherwise
  EXPECT_TRUE(r.ok());
}

TEST(Runner, DiscardedOutputGoesNowhere) {
  // With discard_output the child's stdout is /dev/null.
  common::RunResult r = common::run_command({"sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]"});
  EXPECT_TRUE(r.ok());
  common::RunResult in = common::run_command({"sh", "-c", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"});
  EXPECT_TRUE(in.ok());
}

TEST(Runner, MissingProgramsAreNotStarted) {
  // A bare name that no PATH entry holds is reported as not started with ENOENT, not as a child
  // that exited.
  common::RunResult r = common::run_command({"no-such-program-for-runner-test"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_FALSE(r.ok());

  r = common::run_command({"/no/such/program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);

  // An empty argument list is also not started; its error value is not checked.
  r = common::run_command({});
  EXPECT_FALSE(r.started);
}

TEST(Runner, ExecFailureIsReportedNotMistakenForExitStatus) {
  TempDir tmp;
  // Executable but not a program the kernel can run (no #! line).
  const std::string odd = tmp.write("odd", "echo hi\n", fs::perms::owner_all);
  // The exec error reaches the caller as started == false with errno ENOEXEC, rather than showing
  // up as an exit status of a child.
  common::RunResult r = common::run_command({odd});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOEXEC);

  // Not executable at all.
  const std::string plain = tmp.write("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  r = common::run_command({plain});
  EXPECT_FALSE(r.started);

  common::RunOptions bg;
  bg.background = true;
  // Even in background mode, the exec failure is reported by the call itself.
  r = common::run_command({odd}, bg);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOEXEC);
}

TEST(Runner, AbsoluteNamesGoThroughTheSandboxRoot) {
  TempDir root;
  // The script lives at <root>/nolt/shmem_save, and the absolute name "/nolt/shmem_save" is
  // resolved under APPLIANCE_ROOT.
  root.write("nolt/shmem_save", "#!/bin/sh\necho \"saved $*\"\n", fs::perms::owner_all);
  ScopedEnv env("APPLIANCE_ROOT", root.path());
  common::RunResult r = common::run_command({"/nolt/shmem_save", "2", "0", "3", "wireless_sn"}, capture());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "saved 2 0 3 wireless_sn\n");
  EXPECT_EQ(common::resolve_program("/nolt/shmem_save"), root.path() + "/nolt/shmem_save");
}

TEST(Runner, BareNamesAreFoundThroughPath) {
  TempDir bin;
  bin.write("wget", "#!/bin/sh\necho fake wget\n", fs::perms::owner_all);
  bin.write("notexec/wget", "#!/bin/sh\necho wrong\n", fs::perms::owner_read);
  const char* old = std::getenv("PATH");
  // The first PATH entry holds a wget that is readable but not executable; resolution must skip it
  // and take the executable one in the next entry. /usr/bin:/bin is used when PATH was unset.
  ScopedEnv env("PATH", bin.path() + "/notexec:" + bin.path() + ":" + (old ? old : "/usr/bin:/bin"));
  EXPECT_EQ(common::resolve_program("wget"), bin.path() + "/wget");
  common::RunResult r = common::run_command({"wget", "-q"}, capture());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "fake wget\n");
}

TEST(Runner, TimeoutKillsTheChildAndItsGroup) {
  common::RunOptions o = capture();
  // The timeout is 300 ms against a 30-second sleep, so only the timeout can end this run early.
  o.timeout_ms = 300;
  const auto t0 = std::chrono::steady_clock::now();
  // The shell starts a grandchild, reports its pid and waits for it.
  common::RunResult r = common::run_command({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.ok());
  // Ten seconds is far below the 30-second sleep, which shows the run was ended by the timeout.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // atoi reads the leading decimal pid from text such as "12345\n".
  const pid_t grandchild = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(grandchild, 1) << r.output;
  // The grandchild is gone as well, so the kill reached the process group and not only the shell.
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Runner, QuickChildIsNotTimedOut) {
  common::RunOptions o = capture();
  o.timeout_ms = 10000;
  common::RunResult r = common::run_command({"echo", "fast"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "fast\n");

  common::RunOptions plain;
  // The timeout path is also checked without output capture.
  plain.timeout_ms = 10000;
  EXPECT_TRUE(common::run_command({"true"}, plain).ok());
}

// A single-threaded caller keeps serving a descriptor while its child runs,
// and can give the child up.
TEST(Runner, WaitHookServesADescriptorWhileTheChildRuns) {
  // The writer thread puts one byte in the pipe after 200 ms, while the child sleeps for 600 ms,
  // so the byte arrives while the child is still running.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)!::write(p[1], "x", 1);
  });
  common::RunOptions o = capture();
  o.timeout_ms = 10000;
  o.watch_fd = p[0];
  int served = 0;
  // ready is true when watch_fd is readable. Reading the byte clears that readiness, so it is
  // counted once. Returning true tells the runner to keep waiting.
  o.on_wait = [&](bool ready) {
    if (ready) {
      char c;
      if (::read(p[0], &c, 1) == 1) ++served;
    }
    return true;
  };
  common::RunResult r = common::run_command({"sh", "-c", "sleep 0.6; echo done"}, o);
  writer.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "done\n");
  // Exactly one byte was written, so exactly one serve is expected.
  EXPECT_EQ(served, 1);
  EXPECT_GT(r.pid, 0);

  // Giving up: the child and its group are ended at once.
  common::RunOptions stop = capture();
  stop.timeout_ms = 30000;
  int calls = 0;
  // The hook returns true on its first call and false on its second, so the run is given up at the
  // second wait step.
  stop.on_wait = [&](bool) { return ++calls < 2; };
  const auto t0 = std::chrono::steady_clock::now();
  r = common::run_command({"sh", "-c", "sleep 30 & echo $!; wait"}, stop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The 30-second timeout was never reached, so the run counts as abandoned and not as timed out.
  EXPECT_TRUE(r.abandoned);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  const pid_t grandchild = static_cast<pid_t>(std::atoi(r.output.c_str()));
  // The run may be given up before the shell has printed the grandchild's pid, so that pid is only
  // checked when the output holds one.
  if (grandchild > 1) {
    EXPECT_TRUE(process_gone(grandchild));
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Runner, DescendantHoldingTheOutputOpenDoesNotHoldUsUp) {
  // The backgrounded sleep inherits the output pipe and keeps it open for 30 seconds. The call
  // must return once the shell exits, without waiting for end of file on that pipe.
  common::RunResult r = common::run_command({"sh", "-c", "sleep 30 & echo $!"}, capture());
  ASSERT_TRUE(r.ok());
  const pid_t left = static_cast<pid_t>(std::atoi(r.output.c_str()));
  ASSERT_GT(left, 1);
  ::kill(left, SIGKILL);  // ours to clean up: it was started by this test
}

TEST(Runner, BackgroundReturnsAtOnceAndLeavesNoZombie) {
  TempDir tmp;
  const std::string marker = tmp.path() + "/done";
  common::RunOptions o;
  o.background = true;
  // With sh -c, the word after the script becomes $0 ("sh") and marker becomes $1. The shell
  // writes its own pid into the marker after one second.
  common::RunResult r = common::run_command({"sh", "-c", "sleep 1; echo $$ > \"$1\"", "sh", marker}, o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.ok());
  // Right after the call returns, the shell is still sleeping, so the marker does not exist yet.
  EXPECT_FALSE(fs::exists(marker));  // did not wait for it

  // The file appears when the shell opens it, the pid and its line end a moment later.
  auto marker_line = [&] {
    std::ifstream in(marker);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Polls up to 1500 times at 10 ms (about 15 seconds) until the file is non-empty and ends in a
  // newline. The empty check comes first so back() is never called on an empty string.
  for (int i = 0; i < 1500 && (marker_line().empty() || marker_line().back() != '\n'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  pid_t pid = 0;
  std::ifstream(marker) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  // Nothing is left for this process to reap.
  int status = 0;
  // ECHILD means this process has no children left at all, running or zombie, so the background
  // shell was not left for this process to reap.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Runner, ChildGetsNoOtherDescriptors) {
  // Descriptors 0 to 2 are already taken, so the new one is 3 or higher.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // The shell's test fails if that same descriptor number is open in the child.
  const std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(leaky) + " ]";
  common::RunResult r = common::run_command({"sh", "-c", check});
  ::close(leaky);
  EXPECT_TRUE(r.ok());
}

TEST(Runner, ChildStartsWithDefaultSignals) {
  // The test process ignores SIGTERM. An ignored signal stays ignored across exec, so the child
  // would survive its own kill -TERM and exit 0 unless the runner resets the signal to its
  // default.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old), 0);
  common::RunResult r = common::run_command({"sh", "-c", "kill -TERM $$; exit 0"});
  ::sigaction(SIGTERM, &old, nullptr);
  // The child died of SIGTERM, so its signal disposition was reset to the default.
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(Runner, ManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads each run 15 commands, 90 runs in all. Each input "t:i" is distinct, so output
  // crossed between runs would show up as a mismatch.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        common::RunOptions o = capture();
        o.input = std::to_string(t) + ":" + std::to_string(i);
        o.timeout_ms = 20000;
        common::RunResult r = common::run_command({"cat"}, o);
        if (!r.ok() || r.output != o.input) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
