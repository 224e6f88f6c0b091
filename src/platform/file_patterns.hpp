// Wildcards in the files to pack. A POSIX shell expands `demo*.wav` before the tool starts;
// cmd.exe passes it as it stands, so on Windows the tool expands it itself, as the shell would.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvisk {

// Whether a name matches a pattern whose `*` stands for any run of characters and `?` for one
// character, as a shell matches a file name: neither matches a leading "." (hidden names are
// matched only by a pattern that begins with "."). Characters are UTF-8 sequences; any other byte
// counts as one.
bool matches_file_pattern(std::string_view name, std::string_view pattern);

// Whether an argument holds a wildcard at all.
bool is_file_pattern(std::string_view argument);

// The arguments, each pattern replaced by the names it matches in its folder, in the shell's
// order (the bytes of their UTF-8, as in the C locale); a pattern that matches nothing stays as
// it stands, and is refused by name when it is opened. Where the shell has expanded them already
// (POSIX), the arguments as they are. Wildcards only in the last part of a name are expanded.
std::vector<std::string> expand_file_patterns(std::span<char* const> arguments);

}  // namespace druvisk
