// Whether the host application's data is encrypted, read from kuv.db.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace hostenv {

// true = encrypted, false = not; a failure means unknown to every caller.
Result<bool> detectEncrypted(const std::string& dataDir, platform::ReadOnlyFileSystem& fs);
// The read-only SQLite URI for a database path.
std::string databaseUri(std::string_view dbPath);

} // namespace hostenv
