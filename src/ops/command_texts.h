// What more than one command says or decides the same way.
#pragma once

#include <optional>
#include <string_view>

// ".zip" in any letter case as a file name's extension (the text from its last ".").
bool hasZipExtension(std::string_view name);
// The end of a verification line for a manifest's recorded encryption state.
const char* encryptionSuffix(const std::optional<bool>& encrypted);
