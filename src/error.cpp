#include "error.h"

Error Error::wrap(std::string_view before, const Error& cause, std::string_view after) {
  std::string text;
  text.reserve(before.size() + cause.message().size() + after.size());
  text.append(before).append(cause.message()).append(after);
  Error e(std::move(text), ErrorKind::Other);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}
