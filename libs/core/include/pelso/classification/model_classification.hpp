#pragma once

#include <optional>
#include <string>

namespace pelso {

// The local classifier's result for one message.
struct ModelClassification {
    std::string category;
    // Present when the category is the model's own top label; absent when a rule chose it.
    std::optional<double> confidence;
};

}  // namespace pelso
