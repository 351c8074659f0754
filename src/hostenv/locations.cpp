#include "hostenv/locations.h"

#include "disk_names.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace hostenv {

const std::string dataDirOverride = platform::getEnv("KUV_BR_DATA_DIR");

Result<std::string> dataDirPath() {
  return dataDirPath(dataDirOverride);
}

Result<std::string> dataDirPath(const std::string& overrideDir) {
  if (!overrideDir.empty()) return path::clean(overrideDir);
#ifdef _WIN32
  std::string config = platform::getEnv("AppData");
  if (config.empty())
    return failWrap("无法定位用户配置目录（%APPDATA%）: ", Error("%AppData% is not defined"));
#else
  std::string config = platform::getEnv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = platform::getEnv("HOME");
    if (home.empty())
      return failWrap("无法定位用户配置目录（$XDG_CONFIG_HOME, $HOME）: ",
                      Error("neither $XDG_CONFIG_HOME nor $HOME is defined"));
    config = path::join(home, ".config");
  } else if (config.front() != '/') {
    // A relative value would put the data directory, which a restore replaces, wherever the
    // tool happens to be started; the XDG rules say to ignore it, and guessing is worse.
    return failWrap("无法定位用户配置目录（$XDG_CONFIG_HOME, $HOME）: ",
                    Error("path in $XDG_CONFIG_HOME is relative"));
  }
#endif
  return path::join(path::join(config, kHostAppFolder), kHostDataFolder);
}

DataDirState inspectDataDir(const std::string& configured, platform::ReadOnlyFileSystem& fs) {
  using Kind = DataDirState::Kind;
  DataDirState st;
  st.configured = configured;
  st.dataDir = configured;
  st.appDir = path::parent(configured);
  // The entry itself first, then what it leads to: a Windows junction lists as a file but
  // opens as the directory behind it.
  auto unreadable = [&st](Error why) {
    st.kind = Kind::Unreadable;
    st.problem = std::move(why);
    return st;
  };
  auto own = fs.entryKind(configured);
  if (!own) return own.error().notFound() ? st : unreadable(own.error());
  if (*own == platform::EntryKind::Directory) {
    st.kind = Kind::Directory;
    return st;
  }
  auto followed = fs.statPath(configured);
  if (!followed) return unreadable(followed.error());
  if (!followed->isDir) {
    st.kind = Kind::NotADirectory;
    return st;
  }
  auto target = fs.realPath(configured);
  if (!target) return unreadable(target.error());
  st.kind = Kind::LinkToDirectory;
  st.dataDir = *target;
  st.appDir = path::parent(*target);
  return st;
}

std::string linkNotice(const std::string& link, const std::string& target) {
  return "· 数据目录 " + link + " 是指向 " + target +
         " 的链接：将备份和还原链接指向的目录，链接本身保持不变。";
}

Result<std::string> workDir(const std::string& name, platform::FileSystem& fs) {
  std::string p = path::join(kWorkRoot, name);
  // Durably: a backup flushed into a folder whose own entry a power cut takes away is lost too.
  if (auto r = fs.createDirsDurably(p); !r) return failWrap("无法创建目录 " + p + ": ", r.error());
  return p;
}

Result<std::string> timestampName(const std::string& dir, const std::string& base, const std::string& ext,
                                  platform::ReadOnlyFileSystem& fs) {
  const std::string stamp = formatStamp(platform::localNow());
  std::string candidate = path::join(dir, base + "-" + stamp + ext);
  // A name is taken when the archive or its partial file (a backup being written, or one a
  // kill left) is there: the writer creates the partial file exclusively and would fail.
  auto taken = [&fs](const std::string& p) -> Result<bool> {
    for (const std::string& q : {p, partialPathOf(p)}) {
      auto st = fs.entryKind(q);
      if (st) return true;
      if (!st.error().notFound()) return fail(st.error());
    }
    return false;
  };
  for (int64_t counter = 2;; ++counter) {
    auto used = taken(candidate);
    if (!used) return fail(used.error());
    if (!*used) return candidate;
    candidate = path::join(dir, base + "-" + stamp + "-" + std::to_string(counter) + ext);
  }
}

} // namespace hostenv
