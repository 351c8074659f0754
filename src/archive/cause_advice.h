// What a failure to read a backup means to the person holding it, and what to do: one Chinese
// sentence per kind of cause (ErrorKind), shown before the technical message, which stays for
// support. A new cause of the ZIP reader or the manifest check gets its sentence here by its kind.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace archive {

// The sentence for the first failure in e's chain whose kind has one; empty when none has.
std::string_view causeAdvice(const Error& e);

// The label that puts the technical message after the sentence.
inline constexpr std::string_view kTechnicalCause = "技术原因：";

} // namespace archive
