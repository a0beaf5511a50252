#pragma once

#include <functional>
#include <vector>

namespace pelso::test {

// Forks `count` children that start `body` together (released at once after all are forked) and
// returns their exit statuses; a child whose body throws prints the error and exits with 1.
std::vector<int> run_in_processes(int count, const std::function<int()>& body);

}  // namespace pelso::test
