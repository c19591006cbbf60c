// One error type for the whole system: a message with an optional operating-system code and
// the chain of causes beneath it. Context is added as an error rises ("creating C:\x" over
// "Access is denied"); the chain prints outermost first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace crv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system failure: the step or call that failed and its code (an HRESULT on
  // Windows, errno on Linux). Its display appends "os error: " and the code on a new line.
  static Error os(std::string step, std::int64_t code);

  // The same error wrapped by a context text that names the step that failed.
  [[nodiscard]] Error context(std::string text) const&;
  [[nodiscard]] Error context(std::string text) &&;

  // The error's own text (its plain display): what log lines and pipe replies show.
  [[nodiscard]] std::string text() const;
  // Every text of the chain, outermost first, separated by ": ".
  [[nodiscard]] std::string chain() const;

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::optional<std::int64_t> os_code() const { return os_code_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when it has no cause).
  [[nodiscard]] const Error& root() const;

  // A component error kept alongside the text so that callers can match its variant
  // (for example a capture error that must be told apart from the rest).
  template <typename T>
  [[nodiscard]] static Error with_payload(std::string message, T value) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<Payload<T>>(std::move(value));
    return e;
  }
  // The payload of this error or of the first error in its chain that carries a T.
  template <typename T>
  [[nodiscard]] const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_ && e->payload_->type() == typeid(T)) {
        return &static_cast<const Payload<T>*>(e->payload_.get())->value;
      }
    }
    return nullptr;
  }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
    [[nodiscard]] virtual const std::type_info& type() const = 0;
  };
  template <typename T>
  struct Payload final : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    [[nodiscard]] const std::type_info& type() const override { return typeid(T); }
    T value;
  };

  std::string message_;
  std::optional<std::int64_t> os_code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const PayloadBase> payload_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<...>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result with a context text; a success passes unchanged.
template <typename T>
Result<T> with_context(Result<T> r, std::string_view text) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(text)));
  return r;
}

}  // namespace crv
