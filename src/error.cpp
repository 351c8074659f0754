/*
 * Wraps one failure in another, keeping a copy of it as the cause.
 */
#include "error.h"

// The cause's kind is not inherited, but is() still finds it.
Error Error::wrap(std::string_view before, const Error& cause, std::string_view after, ErrorKind kind) {
  std::string text;
  text.reserve(before.size() + cause.message().size() + after.size());
  text.append(before).append(cause.message()).append(after);
  Error e(std::move(text), kind);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}
