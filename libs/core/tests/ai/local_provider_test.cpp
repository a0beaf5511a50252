// The local provider against small programs the tests write: the arguments they receive, large output
// on both pipes, unsuccessful exits, prompts too long for one argument or holding a NUL, the reply and
// time limits, children that outlive the program, and the descriptors the program inherits.

#include "ai/local_command.hpp"
#include "pelso/ai/ai.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pelso;
using namespace pelso::ai;
using testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory, which holds the scripts, the model path, and the
// args, pid and marker files the scripts write.
class LocalProvider : public ::testing::Test {
protected:
    // Writes an executable shell script; it runs with the arguments the provider passes.
    fs::path program(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // owner_all gives the owner read, write and execute permission, which makes the script
        // runnable.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    AiService service(const fs::path& executable, std::vector<std::string> args = {}) {
        // The model path is never created; the provider only passes it on as an argument.
        return AiService(AiConfig{AiProvider{AiProvider::Local{executable, dir_ / "model.gguf", std::move(args)}},
                                  std::nullopt});
    }

    std::string complete(const fs::path& executable, const std::string& instruction, const std::string& context,
                         std::vector<std::string> args = {}) {
        return test::run(service(executable, std::move(args)).complete(instruction, context));
    }

    // The default context "context" keeps the prompt short and free of NUL characters.
    Error complete_error(const fs::path& executable, const std::string& context = "context") {
        try {
            test::run(service(executable).complete("Summarize.", context));
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "the program's reply was accepted";
        return Error("no error");
    }

    // The arguments a program recorded with `printf '%s\0' "$@" > args`.
    std::vector<std::string> recorded_args() {
        std::ifstream in(dir_ / "args", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> out;
        std::string all = ss.str();
        for (std::size_t start = 0; start < all.size();) {
            auto end = all.find('\0', start);
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // Holds the test's files under a "pelso-ai-local" temporary directory.
    test::TempDir dir_{"pelso-ai-local"};
};

}  // namespace

// The context holds shell metacharacters and still arrives as one literal argument, so no shell
// expands it. The reply loses its leading spaces and tab and its trailing newlines.
TEST_F(LocalProvider, PassesModelExtraArgumentsAndThePromptAsOneArgumentAndTrimsTheReply) {
    auto p = program("llm", "printf '%s\\0' \"$@\" > \"$(dirname \"$0\")/args\"\nprintf '  \\tThe summary.\\n\\n'\n");
    std::string context = "From:  <a@example.com>\nSubject: $(rm -rf /) `x` \"q\" *\n\nbody";
    EXPECT_EQ(complete(p, "Summarize.", context), "The summary.");
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-m", (dir_ / "model.gguf").string(), "--prompt",
                                                         "Summarize.\n\n" + context}));

    EXPECT_EQ(complete(p, "Do it.", "", {"--ctx-size", "4096", ""}), "The summary.");
    // The order is "-m", the model, the extra arguments (an empty one kept), then "--prompt" with
    // instruction + "\n\n" + context; an empty context still leaves the "\n\n".
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-m", (dir_ / "model.gguf").string(), "--ctx-size", "4096",
                                                         "", "--prompt", "Do it.\n\n"}));
}

// If only one pipe were drained at a time, the 3 MB written to standard error first would fill its
// pipe and stall the script before any standard output appeared.
TEST_F(LocalProvider, AProgramWritingMuchToBothPipesDoesNotBlock) {
    // Each output is far beyond a pipe's buffer, and standard error is written first.
    auto p = program("noisy", "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
                              "head -c 3000000 /dev/zero | tr '\\0' o\n"
                              "head -c 1000000 /dev/zero | tr '\\0' e >&2\n");
    auto reply = complete(p, "Summarize.", "x");
    // The reply is exactly the 3,000,000 'o' bytes from standard output; none of the standard
    // error text is mixed in.
    EXPECT_EQ(reply.size(), 3000000u);
    EXPECT_EQ(reply.find_first_not_of('o'), std::string::npos);
}

// Standard error becomes the whole message as written, untrimmed and with standard output ignored.
// Invalid UTF-8 is replaced by U+FFFD, and a death by signal is reported the same way as a
// non-zero exit.
TEST_F(LocalProvider, UnsuccessfulExitsFailWithStandardErrorAsWritten) {
    struct Case {
        const char* name;
        const char* body;
        std::string message;
    } cases[] = {
        {"exit 1 with standard error", "echo ignored\nprintf ' model file not found\\n' >&2\nexit 1\n",
         "local AI command failed:  model file not found\n"},
        {"exit 1 without standard error", "echo some output\nexit 1\n", "local AI command failed: "},
        {"exit 3 with invalid UTF-8", "printf 'bad \\377 byte' >&2\nexit 3\n",
         "local AI command failed: bad \xEF\xBF\xBD byte"},
        {"killed by a signal", "printf 'dying' >&2\nkill -9 $$\n", "local AI command failed: dying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = complete_error(program("failing", c.body));
        EXPECT_EQ(e.full_message(), c.message);
        // Every case is a single-link error with no separate cause.
        EXPECT_EQ(e.chain().size(), 1u);
    }
}

TEST_F(LocalProvider, StandardOutputThatIsNotUtf8FailsWithTheDecodingError) {
    // The third byte starts a sequence that '(' does not continue, so the error reports index 2.
    auto e = complete_error(program("binary", "printf 'ok\\303('\n"));
    EXPECT_EQ(e.full_message(), "invalid utf-8 sequence of 1 bytes from index 2");
}

// Start failures give a fixed message with the system's error text as the second and last link. A
// file written without the execute bit, or a directory, gives "Permission denied".
TEST_F(LocalProvider, AProgramThatCannotBeStartedFailsWithTheSystemsError) {
    auto not_executable = dir_ / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    struct Case {
        const char* name;
        fs::path executable;
        std::string cause;
    } cases[] = {
        {"missing", dir_ / "no-such-program", "No such file or directory"},
        {"empty name", "", "No such file or directory"},
        {"not executable", not_executable, "Permission denied"},
        {"a directory", dir_.path(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = complete_error(c.executable);
        EXPECT_EQ(e.message(), "failed to start local AI command");
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(e.chain()[1], c.cause);
    }
}

TEST_F(LocalProvider, ANameWithoutDirectoryIsLookedUpOnThePath) {
    program("pelso-test-llm", "echo \"from path: $1\"\n");
    // The test directory is searched first; "/usr/bin:/bin" is used when PATH is unset.
    std::string path = dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    // The script echoes its first argument, which is the provider's "-m".
    EXPECT_EQ(complete("pelso-test-llm", "Summarize.", ""), "from path: -m");
}

TEST_F(LocalProvider, TheProgramStartsWithDefaultSignalHandlingAndNoBlockedSignals) {
    // As the tool does for itself: a closed pipe must not kill it, but its child should not inherit that.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // exec: grep reads the state it inherited through the shell. Reading the shell's own status from a child
    // races with dash, which blocks every signal around its vfork until the child has started.
    auto p = program("signals", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status\n");
    // Started from this thread, so the mask above is the one the spawn inherits.
    auto output = run_local_command({p.string()}, LocalCommandLimits{std::chrono::seconds(30), kMaxReplyBytes});
    ASSERT_TRUE(output.success) << output.err;
    const std::string& reply = output.out;
    // The signal state is restored before the checks, so a failing EXPECT still leaves it as it
    // was.
    std::signal(SIGPIPE, previous);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Sixteen zero hex digits in SigBlk mean no signal is blocked.
    EXPECT_THAT(reply, HasSubstr("SigBlk:\t0000000000000000"));
    // Skips the 8 characters of "SigIgn:\t" and reads the 16-digit hex mask, in which signal n is
    // bit n-1.
    auto ignored = reply.substr(reply.find("SigIgn:\t") + 8, 16);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST_F(LocalProvider, APromptTooLongForOneArgumentFailsClearlyBeforeStarting) {
    auto p = program("llm", "touch \"$(dirname \"$0\")/started\"\necho fine\n");
    const std::string instruction = "Summarize.";
    // The longest prompt Linux passes as one argument still runs.
    std::string fits(max_argument_bytes() - instruction.size() - 2, 'x');
    EXPECT_EQ(complete(p, instruction, fits), "fine");
    ASSERT_TRUE(fs::exists(dir_ / "started"));
    fs::remove(dir_ / "started");

    // One more byte goes over the limit by one. The error is a budget error, and the missing
    // "started" marker shows the program never ran.
    auto e = complete_error(p, fits + "y");
    EXPECT_EQ(e.full_message(), "the selected messages are too long for the local AI command: its prompt is " +
                                    std::to_string(max_argument_bytes() + 1) +
                                    " bytes, and one command-line argument holds at most " +
                                    std::to_string(max_argument_bytes()));
    EXPECT_TRUE(e.is(ErrorKind::budget));
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

namespace {

// True once no process `pid` runs any more (gone, or a zombie waiting for its parent).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls every 20 ms until the process has ended; false once the limit passes.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Returns 0 when the file is missing or holds no number.
pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

}  // namespace

// exec makes `yes` take over the shell's pid, so the pid file names the process that must be
// killed once its output passes the limit.
TEST_F(LocalProvider, OutputBeyondTheReplyLimitEndsTheProgramAndFails) {
    struct Case {
        const char* name;
        const char* body;
        std::string message;
    } cases[] = {
        {"standard output", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec yes 'a long reply'\n",
         "the local AI command wrote more than 16 MiB to its standard output"},
        {"standard error", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec yes 'warning' >&2\n",
         "the local AI command wrote more than 16 MiB to its standard error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto e = complete_error(program("endless", c.body));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(e.full_message(), c.message);
        EXPECT_TRUE(e.is(ErrorKind::budget));
        EXPECT_TRUE(ends_within(read_pid(dir_ / "pid"), std::chrono::seconds(5)));
    }
}

TEST_F(LocalProvider, AProgramStillRunningAtTheTotalLimitEndsWithItsWholeProcessGroup) {
    // The program and a child of its own both hang; a shortened total limit stands in for 120 s.
    auto p = program("hanging", "sleep 600 &\necho $! > \"$(dirname \"$0\")/child\"\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                                "sleep 600\n");
    // The third limit, 1 s, is the total limit named in the error text below.
    AiService service(AiConfig{AiProvider{AiProvider::Local{p, dir_ / "model.gguf", {}}}, std::nullopt},
                      AiHttpLimits{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(1)});
    auto started = std::chrono::steady_clock::now();
    try {
        test::run(service.complete("Summarize.", "x"));
        ADD_FAILURE() << "the hanging program was answered";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "the local AI command did not finish within 1 s");
        EXPECT_TRUE(e.is(ErrorKind::timeout));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Both the script and its background sleep must end, so the kill reaches the whole process
    // group and not just the direct child.
    EXPECT_TRUE(ends_within(read_pid(dir_ / "pid"), std::chrono::seconds(5)));
    EXPECT_TRUE(ends_within(read_pid(dir_ / "child"), std::chrono::seconds(5)));
}

// The background sleep keeps both pipes open for 600 s, so the reply must be taken when the script
// exits, not when the pipes close.
TEST_F(LocalProvider, TheReplyIsTakenWhenTheProgramExitsThoughAChildKeepsItsOutputOpen) {
    // The child inherits both pipes and outlives the program by far.
    auto p = program("detaching", "sleep 600 &\necho $! > \"$(dirname \"$0\")/child\"\n"
                                  "printf 'part one, '\nprintf 'part two\\n'\nexit 0\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(complete(p, "Summarize.", "x"), "part one, part two");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The child is left to itself, as any program's own children are.
    pid_t child = read_pid(dir_ / "child");
    ASSERT_GT(child, 0);
    // The child is still running after the reply, so the test kills it itself.
    EXPECT_FALSE(ended(child));
    ::kill(child, SIGKILL);
}

TEST_F(LocalProvider, TheProgramInheritsNoDescriptorButItsThreeStandardStreams) {
    // A connected socket without close-on-exec, as another thread of the program might hold one.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    constexpr int kLeaky = 200;
    // dup2 leaves close-on-exec unset on descriptor 200, so it would pass through exec unless the
    // spawn closes it.
    ASSERT_EQ(::dup2(pair[0], kLeaky), kLeaky);
    auto p = program("fds", "for fd in 0 1 2 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done\nexit 0\n");
    auto reply = complete(p, "Summarize.", "x");
    ::close(kLeaky);
    ::close(pair[0]);
    ::close(pair[1]);
    // The script prints "0 1 2 " and trimming removes the trailing space, so 200 must not be open
    // in the script.
    EXPECT_EQ(reply, "0 1 2");
}

TEST_F(LocalProvider, APromptHoldingANulIsRefusedBeforeStarting) {
    auto p = program("llm", "touch \"$(dirname \"$0\")/started\"\necho fine\n");
    // The explicit length 12 keeps the NUL inside the string instead of ending it there.
    auto e = complete_error(p, std::string("before\0after", 12));
    EXPECT_EQ(e.full_message(),
              "the prompt for the local AI command contains a NUL character, which a command-line argument cannot "
              "carry");
    EXPECT_TRUE(e.is(ErrorKind::invalid_input));
    // The error is invalid_input and is raised before the program is started.
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}
