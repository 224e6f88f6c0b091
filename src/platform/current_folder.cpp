/*
 * Reads and sets the process-wide current folder, with failures returned as codes, not thrown.
 */
#include "platform/current_folder.hpp"

namespace druvisk {

// On failure kept.path is left empty.
std::error_code keep_current_folder(KeptFolder& kept) {
  std::error_code error;
  kept.path = std::filesystem::current_path(error);
  return error;
}

std::error_code return_to_folder(const KeptFolder& kept) {
  std::error_code error;
  std::filesystem::current_path(kept.path, error);
  return error;
}

}  // namespace druvisk
