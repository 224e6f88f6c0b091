// How a step says it failed, in the whole tool: a value, or a failure with its cause. The cause is
// one of three: the system's error number (told as its text), one of the archive's codes (told as
// "unknown format!(N)"), or a reason in words. failure_text (console.hpp) turns a cause into
// console text.
#pragma once

#include <cstdint>
#include <utility>

namespace druvisk {

struct Failure {
  enum class Cause { SYSTEM, RECORD, REASON };
  Cause cause = Cause::SYSTEM;
  int system_error = 0;          // SYSTEM: the errno
  std::int32_t record_code = 0;  // RECORD: the code, -1 to -5
  const char* reason = nullptr;  // REASON: the text, kept by whoever gave it

  static Failure system(int err) { return Failure{Cause::SYSTEM, err, 0, nullptr}; }
  static Failure record(std::int32_t code) { return Failure{Cause::RECORD, 0, code, nullptr}; }
  static Failure because(const char* text) { return Failure{Cause::REASON, 0, 0, text}; }
};

// A value, or the failure that stands in its place.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), ok_(true) {}
  Result(Failure failure) : failure_(failure) {}

  explicit operator bool() const { return ok_; }
  const T& operator*() const { return value_; }
  T& operator*() { return value_; }
  const T* operator->() const { return &value_; }
  const Failure& failure() const { return failure_; }

 private:
  T value_{};
  Failure failure_{};
  bool ok_ = false;
};

// A step that gives nothing but whether it went through.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(failure), ok_(false) {}

  explicit operator bool() const { return ok_; }
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace druvisk
