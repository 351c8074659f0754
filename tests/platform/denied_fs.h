// A file system on which every status query is refused, as a folder without permissions refuses
// it to anyone but root (the tests run as root, so a real folder cannot show it).
#pragma once

#include <string>

#include "error.h"
#include "platform/fs.h"

class DeniedFs : public platform::RealFileSystem {
public:
  Result<platform::FileInfo> statPath(const std::string& p) override {
    return fail("stat " + p + ": Permission denied");
  }
  Result<platform::EntryKind> entryKind(const std::string& p) override {
    return fail("lstat " + p + ": Permission denied");
  }
};
