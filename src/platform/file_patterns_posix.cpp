#include "platform/file_patterns.hpp"

namespace druvisk {

// The shell has expanded every pattern: a `*` that reaches the tool is part of a name.
std::vector<std::string> expand_file_patterns(std::span<char* const> arguments) {
  return {arguments.begin(), arguments.end()};
}

}  // namespace druvisk
