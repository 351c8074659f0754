// Failures are values: one message, optionally wrapping the failure that caused it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// What a failure meant, where a caller must tell them apart. File system: "does not exist" is an
// answer for status queries, everything else is a failure. ZIP reader (as Go's archive/zip has a
// few fixed error values): the archive ends early, breaks the format, uses what this reader does
// not support, or holds content that does not match its own checksum or sizes.
enum class ErrorKind {
  Other,
  NotFound,
  Exists,
  ZipTruncated,
  ZipFormat,
  ZipUnsupported,
  ZipChecksum,
  ZipTooLarge,
  // A verification inflated all that an archive within its size limits can hold, and stops: the
  // entries still unread fail with this, not for anything of their own.
  InflateBudgetSpent,
  // A backup's manifest: absent or of another tool, damaged, or of another format version.
  NotOurBackup,
  ManifestDamaged,
  ManifestVersion,
  // The work was asked to stop (an interrupt, a caller that wants no more): nothing failed, and
  // the one who asked says what it means.
  Stopped,
  // Asked for what no record holds (the digest of the manifest itself): a caller's mistake,
  // returned rather than guessed at.
  NotRecorded,
};

// [[nodiscard]], as Result below: a failure made and then dropped is a failure nobody hears of.
class [[nodiscard]] Error {
public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool notFound() const { return kind_ == ErrorKind::NotFound; }
  // This failure or any failure it wraps is of that kind.
  bool is(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause())
      if (e->kind_ == kind) return true;
    return false;
  }
  // The failure this one wraps, or nullptr. Its message is already embedded in message().
  const Error* cause() const { return cause_.get(); }

  // Builds before + cause.message() + after and keeps the cause attached: the "%w" of the texts.
  static Error wrap(std::string_view before, const Error& cause, std::string_view after = {},
                    ErrorKind kind = ErrorKind::Other);

private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// A value or the failure that prevented it: std::expected, marked [[nodiscard]] as the standard's
// is not, so that a caller who drops a result without looking gets a warning, which the build
// turns into an error. A deliberate discard is written `(void)` with the reason beside it.
template <class T> class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // What and_then, transform and the like return.
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
[[nodiscard]] inline std::unexpected<Error> failWrap(std::string_view before, const Error& cause,
                                                     std::string_view after = {},
                                                     ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error::wrap(before, cause, after, kind));
}
