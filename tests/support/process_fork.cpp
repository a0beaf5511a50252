/*
 * Forks count children that all block on one pipe, releases them together by closing it, and
 * collects their exit statuses in fork order.
 */
#include "support/process_fork.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace pelso::test {

std::vector<int> run_in_processes(int count, const std::function<int()>& body) {
    int gate[2];
    if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
    // Flushing before fork keeps buffered stdio output from being written again by each child.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // read returns 0 only once every write end is closed: each child closes its own copy,
            // and the parent closes its copy after the last fork.
            while (::read(gate[0], &byte, 1) > 0) {
            }
            int status = 1;
            try {
                status = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d failed: %s\n", static_cast<int>(::getpid()), e.what());
            }
            std::fflush(nullptr);
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit gives its status, and death by a signal gives 128 plus the signal number.
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return statuses;
}

}  // namespace pelso::test
