#include "hostenv/locations.h"

#include "console/format.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/path.h"

const std::string dataDirOverride = platform::getEnv("KUV_BR_DATA_DIR");

Result<std::string> dataDirPath() { return dataDirPath(dataDirOverride); }
Result<DataDirs> resolveDataDir() { return resolveDataDir(dataDirOverride); }

Result<std::string> dataDirPath(const std::string& overrideDir) {
  if (!overrideDir.empty()) return path::clean(overrideDir);
#ifdef _WIN32
  std::string config = platform::getEnv("AppData");
  if (config.empty()) return failWrap("无法定位用户配置目录（%APPDATA%）: ", Error("%AppData% is not defined"));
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
  return path::join(path::join(config, "kuv-desktop"), "data");
}

Result<DataDirs> resolveDataDir(const std::string& overrideDir) {
  auto dir = dataDirPath(overrideDir);
  if (!dir) return fail(dir.error());
  DataDirs out{*dir, path::parent(*dir)};
  auto st = platform::statPath(out.dataDir);
  if (!st) return fail("未找到数据目录 " + out.dataDir + "\n程序可能从未运行过或未安装，请先启动一次澄川看板");
  if (!st->isDir) return fail(out.dataDir + " 不是目录");
  if (!platform::statPath(path::join(out.dataDir, "kuv.db")))
    return fail("数据目录 " + out.dataDir + " 中没有 kuv.db（核心数据库缺失），无法备份");
  return out;
}

Result<std::string> workDir(const std::string& name) {
  std::string p = path::join(kWorkRoot, name);
  if (auto r = platform::createDirs(p); !r) return failWrap("无法创建目录 " + p + ": ", r.error());
  return p;
}

Result<std::string> timestampName(const std::string& dir, const std::string& base, const std::string& ext) {
  const std::string stamp = formatStamp(platform::localNow());
  std::string candidate = path::join(dir, base + "-" + stamp + ext);
  for (int64_t counter = 2;; ++counter) {
    auto st = platform::statPath(candidate);
    if (!st) {
      if (st.error().notFound()) return candidate;
      return fail(st.error());
    }
    candidate = path::join(dir, base + "-" + stamp + "-" + std::to_string(counter) + ext);
  }
}
