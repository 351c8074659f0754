#include "archive/backup_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

#include <regex>

#include "archive/writer_test_support.h"
#include "archive/zip/deflate_pool.h"
#include "disk_names.h"
#include "ops/console_reporters.h"
#include "platform/fs.h"
#include "text/size_text.h"

using namespace archive;

namespace {
// The real file system, for the calls that take one.
platform::RealFileSystem realFs;
} // namespace

namespace {

using namespace writer_test;

const std::string kLinkNotice = "！提示：数据目录中存在符号链接，已跳过（应用数据不应包含链接）\n";
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The real file system, with a hook that changes the data directory at one exact step of the
// writer (after the scan), and injected failures of the steps a test cannot break for real.
class HookedFs : public platform::RealFileSystem {
public:
  std::function<void(const std::string& step, const std::string& path)> hook;
  std::string failStatOf;
  bool failSyncDir = false;
  bool failFileSync = false;
  // The file whose reads the hook hears, as "read 1", "read 2"..., each once it has returned.
  std::string readsOf;
  // Opens swapTo in place of swapOf: /proc/self/mem for a source file whose first read fails,
  // /dev/full for an archive whose every write fails. The archive itself is still created, so
  // its removal is seen.
  std::string swapOf, swapTo;

  Result<platform::FileInfo> statPath(const std::string& p) override {
    if (p == failStatOf) return fail("stat " + p + ": Input/output error");
    if (hook) hook("before stat", p);
    auto r = platform::RealFileSystem::statPath(p);
    if (hook) hook("after stat", p);
    return r;
  }
  Result<platform::File> openRead(const std::string& p) override {
    if (p == swapOf) return platform::RealFileSystem::openRead(swapTo);
    auto r = platform::RealFileSystem::openRead(p);
    if (r && p == readsOf) readHandle_ = r->nativeHandle();
    if (hook) hook("after open", p);
    return r;
  }
  Result<size_t> read(platform::File& f, void* buf, size_t n) override {
    auto r = platform::RealFileSystem::read(f, buf, n);
    if (hook && f.nativeHandle() == readHandle_) hook("read " + std::to_string(++reads_), readsOf);
    return r;
  }
  Result<platform::File> openWrite(const std::string& p, platform::File::Mode mode) override {
    if (p == swapOf) {
      if (auto created = platform::RealFileSystem::openWrite(p, mode); !created) return created;
      return platform::RealFileSystem::openWrite(swapTo, platform::File::Mode::Truncate);
    }
    auto r = platform::RealFileSystem::openWrite(p, mode);
    if (hook) hook("after open", p);
    return r;
  }
  Status syncFile(platform::File& f) override {
    if (failFileSync) return fail("fsync: Input/output error");
    return platform::RealFileSystem::syncFile(f);
  }
  Status syncDir(const std::string& p) override {
    if (failSyncDir) return fail("fsync " + p + ": Input/output error");
    return platform::RealFileSystem::syncDir(p);
  }

private:
  // Set and read on whichever threads read the files.
  std::atomic<intptr_t> readHandle_{-1};
  std::atomic<int> reads_{0};
};

struct BackupRun {
  Status status;
  std::string out;
  Manifest written;
};

BackupRun backup(const std::string& dataDir, const std::string& zip,
                 std::optional<bool> encrypted = std::nullopt, platform::FileSystem& fs = realFs) {
  BackupRun r;
  // The console's reporter, one per run as in the backup command (it says each notice once per
  // run): these tests hold the writer to the lines the command prints.
  ops::ConsoleBackupReporter consoleReporter;
  testing::internal::CaptureStdout();
  r.status =
      createBackupZip({.dataDir = dataDir, .zipPath = zip, .encrypted = encrypted, .written = &r.written}, fs,
                      consoleReporter);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

std::string messageOf(const Status& s) {
  return s ? "success" : s.error().message();
}

// Incompressible bytes.
std::string noiseOf(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

TEST(CreateBackupZip, WritesTheArchiveLayoutFieldByField) {
  TempDir t;
  const fs::path data = t.path() / "data";
  writeFile(data / "kuv.db", std::string(10240, 'k'));
  writeFile(data / "中文名.txt", "你好");
  writeFile(data / "~lock", "");
  writeFile(data / "sub" / "readonly.bin", std::string(100, '\x01'));
  writeFile(data / kLogFolder / "app.log", "left out");
  writeFile(data / "kuv.db.77.tmp", "left out");
  fs::create_directories(data / "emptydir");
  fs::create_symlink("kuv.db", data / "link");
  const int64_t mtimes[] = {1700000001, 1600000000, 1500000000, 1400000000};
  const char* files[] = {"kuv.db", "sub/readonly.bin", "~lock", "中文名.txt"}; // byte order
  for (size_t i = 0; i < 4; ++i) setMtime(data / files[i], mtimes[i]);
  fs::permissions(data / "sub" / "readonly.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const std::string zip = t.str("backup.zip");
  BackupRun r = backup(data.string(), zip, true);
  ASSERT_TRUE(r.status) << messageOf(r.status);

  const std::string progress = kLinkNotice + "  √ data/kuv.db (10.00 KB)\n" +
                               "  √ data/sub/readonly.bin (100 B)\n" + "  √ data/~lock (0 B)\n" +
                               "  √ data/中文名.txt (6 B)\n";
  const std::string closing =
      "  备份包大小：" + text::humanSize(static_cast<int64_t>(fs::file_size(zip))) + "（数据共 10.10 KB）\n";
  EXPECT_EQ(r.out, progress + closing);

  auto d = inspectZip(zip);
  EXPECT_EQ(problemsOf(d), "");
  ASSERT_EQ(d["entries"].Size(), 5u);
  for (rapidjson::SizeType i = 0; i < 4; ++i) {
    const auto& e = d["entries"][i];
    const std::string name = std::string("data/") + files[i];
    EXPECT_EQ(e["name"].GetString(), name);
    const bool utf8 = i >= 2;
    const bool readOnly = i == 1;
    for (const char* h : {"local", "cd"}) {
      EXPECT_EQ(e[h]["needed"].GetInt(), 20) << name << " " << h;
      EXPECT_EQ(e[h]["flags"].GetInt(), utf8 ? 0x808 : 0x008) << name << " " << h;
      EXPECT_EQ(e[h]["method"].GetInt(), 8) << name << " " << h;
      ASSERT_EQ(e[h]["extras"].Size(), 1u) << name << " " << h;
      EXPECT_EQ(e[h]["extras"][0]["id"].GetInt(), 0x5455);
      const auto ts = static_cast<uint32_t>(mtimes[i]);
      char want[16];
      std::snprintf(want, sizeof want, "01%02x%02x%02x%02x", ts & 0xFF, (ts >> 8) & 0xFF, (ts >> 16) & 0xFF,
                    ts >> 24);
      EXPECT_EQ(e[h]["extras"][0]["data"].GetString(), std::string(want)) << name << " " << h;
    }
    EXPECT_EQ(e["local"]["crc"].GetUint(), 0u);
    EXPECT_EQ(e["local"]["csize"].GetUint(), 0u);
    EXPECT_EQ(e["local"]["usize"].GetUint(), 0u);
    EXPECT_EQ(e["dd"]["sig"].GetUint(), 0x08074b50u);
    EXPECT_EQ(e["cd"]["madeBy"].GetInt(), 3 << 8 | 20) << name;
    EXPECT_EQ(e["cd"]["external"].GetUint(), readOnly ? (0100444u << 16 | 1u) : 0100666u << 16) << name;
    EXPECT_EQ(e["cd"]["internal"].GetInt(), 0);
    EXPECT_EQ(e["cd"]["diskStart"].GetInt(), 0);
    EXPECT_EQ(e["cd"]["commentLen"].GetInt(), 0);
    // What the manifest says is what an independent reader gets out of the entry.
    EXPECT_EQ(r.written.Files[i].Path, name);
    EXPECT_EQ(r.written.Files[i].Size, e["usize"].GetInt64());
    EXPECT_EQ(r.written.Files[i].SHA256, e["sha256"].GetString());
  }
  EXPECT_EQ(r.written.Files[2].SHA256, kEmptySha);

  const auto& m = d["entries"][4];
  EXPECT_EQ(m["name"].GetString(), std::string("manifest.json"));
  for (const char* h : {"local", "cd"}) {
    EXPECT_EQ(m[h]["needed"].GetInt(), 20);
    EXPECT_EQ(m[h]["flags"].GetInt(), 0x008);
    EXPECT_EQ(m[h]["method"].GetInt(), 8);
    EXPECT_EQ(m[h]["time"].GetInt(), 0);
    EXPECT_EQ(m[h]["date"].GetInt(), 0);
    EXPECT_EQ(m[h]["extras"].Size(), 0u);
  }
  EXPECT_EQ(m["cd"]["madeBy"].GetInt(), 20);
  EXPECT_EQ(m["cd"]["external"].GetUint(), 0u);
  EXPECT_EQ(m["dd"]["sig"].GetUint(), 0x08074b50u);

  EXPECT_TRUE(d["zip64eocd"].IsNull());
  EXPECT_EQ(d["eocd"]["entries"].GetInt(), 5);
  EXPECT_EQ(d["eocd"]["commentLen"].GetInt(), 0);

  // The stored manifest is the record handed back, as text.
  EXPECT_EQ(d["manifest"].GetString(), encodeManifest(r.written));
  EXPECT_EQ(r.written.Version, 1);
  EXPECT_EQ(r.written.Tool, "kuv-backup");
  EXPECT_EQ(r.written.Encrypted, std::optional<bool>(true));
  EXPECT_EQ(r.written.SourceDirName, "kuv-desktop");
  EXPECT_EQ(r.written.SourceDataDir, data.string());
  EXPECT_TRUE(std::regex_match(r.written.CreatedAt, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(r.written.Dirs, (std::vector<std::string>{"data/emptydir", "data/sub"}));

  expectIndependentReadersAccept(zip);
}

// Small incompressible files, each its own entry on the small-file path, whose entries (local
// header, stored Deflate blocks, and a data descriptor for all but the last) come to exactly
// 1 MiB, the backup's write buffer; and the lines their backup prints.
void fillTheWriteBuffer(const fs::path& data) {
  for (int i = 0; i < 16; ++i) writeFile(data / ("a" + std::to_string(10 + i) + ".bin"), noiseOf(62000));
  writeFile(data / "a26.bin", noiseOf(55368));
}
const std::string fillingTheWriteBuffer = [] {
  std::string out;
  for (int i = 0; i < 16; ++i) out += "  √ data/a" + std::to_string(10 + i) + ".bin (60.55 KB)\n";
  return out + "  √ data/a26.bin (54.07 KB)\n";
}();

TEST(CreateBackupZip, FailsWithTheStepsMessageAndLeavesNoArchive) {
  const struct {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& zip, HookedFs& hfs)> setup;
    std::string message; // "{zip}" stands for the archive path; the message starts with this text
    std::string out;     // what was printed before the failure
    bool zipRemains;     // a file that was there before and must be left untouched
  } cases[] = {
      {"nothing to back up",
       [](const fs::path& d, const fs::path&, HookedFs&) {
         writeFile(d / kLogFolder / "a.log", "x");
         writeFile(d / "kuv.db.1.tmp", "x");
         fs::create_symlink("nowhere", d / "link");
       },
       "数据目录中没有可备份的文件", kLinkNotice, false},
      {"data directory that is itself a link",
       [](const fs::path& d, const fs::path&, HookedFs&) {
         writeFile(d.parent_path() / "real" / "a.txt", "x");
         fs::remove(d);
         fs::create_directory_symlink(d.parent_path() / "real", d);
       },
       "数据目录中没有可备份的文件", "", false},
      {"scan fails", [](const fs::path& d, const fs::path&, HookedFs&) { fs::remove(d); },
       "遍历数据目录失败: lstat ", "", false},
      {"archive name taken by another backup",
       [](const fs::path& d, const fs::path& zip, HookedFs&) {
         writeFile(d / "a.txt", "x");
         writeFile(zip, "the other backup");
       },
       // Written whole under the temporary name; the rename that never replaces refuses.
       "无法创建备份文件 {zip}: rename {zip}.partial -> {zip}: File exists", "  √ data/a.txt (1 B)\n", true},
      {"a backup that was cut off before left its temporary file",
       [](const fs::path& d, const fs::path& zip, HookedFs&) {
         writeFile(d / "a.txt", "x");
         writeFile(zip.string() + ".partial", "another run's partial archive");
       },
       "无法创建备份文件 {zip}: open {zip}.partial: File exists", "", false},
      {"archive folder missing",
       [](const fs::path& d, const fs::path& zip, HookedFs&) {
         writeFile(d / "a.txt", "x");
         fs::remove(zip.parent_path());
       },
       "无法创建备份文件 {zip}: open {zip}.partial: No such file", "", false},
      {"file deleted after the scan",
       [](const fs::path& d, const fs::path&, HookedFs& hfs) {
         writeFile(d / "a.txt", "x");
         writeFile(d / "sub" / "b.txt", "y");
         hfs.hook = [d](const std::string& step, const std::string& p) {
           if (step == "before stat" && p == (d / "sub" / "b.txt").string()) fs::remove(p);
         };
       },
       "读取文件信息失败 sub/b.txt: stat ", "  √ data/a.txt (1 B)\n", false},
      {"reading a file fails",
       [](const fs::path& d, const fs::path&, HookedFs& hfs) {
         writeFile(d / "a.txt", "x");
         writeFile(d / "b.txt", "y");
         writeFile(d / "c.txt", "z");
         hfs.swapOf = (d / "b.txt").string();
         hfs.swapTo = "/proc/self/mem";
       },
       "读取文件失败 b.txt: read: Input/output error", "  √ data/a.txt (1 B)\n", false},
      // Compressed data goes to the archive as it comes; a failed write names the archive: the
      // user's file was read, the archive could not be written.
      {"writing a file's data fails",
       [](const fs::path& d, const fs::path& zip, HookedFs& hfs) {
         writeFile(d / "a.bin", noiseOf(2 << 20));
         hfs.swapOf = zip.string() + ".partial";
         hfs.swapTo = "/dev/full";
       },
       "写入备份文件 {zip} 失败: write: No space left on device", "", false},
      // The small files' local headers and data (stored Deflate blocks) fill the 1 MiB write buffer
      // exactly (fillingTheWriteBuffer), so the first write to the archive happens when the next
      // entry completes the last of them: that failure too names the archive.
      {"the previous entry cannot be completed",
       [](const fs::path& d, const fs::path& zip, HookedFs& hfs) {
         fillTheWriteBuffer(d);
         writeFile(d / "b.txt", "y");
         hfs.swapOf = zip.string() + ".partial";
         hfs.swapTo = "/dev/full";
       },
       "写入备份文件 {zip} 失败: write: No space left on device", fillingTheWriteBuffer, false},
      {"the last data entry cannot be completed when the manifest starts",
       [](const fs::path& d, const fs::path& zip, HookedFs& hfs) {
         fillTheWriteBuffer(d);
         hfs.swapOf = zip.string() + ".partial";
         hfs.swapTo = "/dev/full";
       },
       "写入 manifest 失败: write: No space left on device", fillingTheWriteBuffer, false},
      {"the archive cannot be flushed",
       [](const fs::path& d, const fs::path&, HookedFs& hfs) {
         writeFile(d / "a.txt", "x");
         hfs.failFileSync = true;
       },
       "完成 zip 写入失败（磁盘空间不足？）: fsync: Input/output error", "  √ data/a.txt (1 B)\n", false},
      {"folder flush fails",
       [](const fs::path& d, const fs::path&, HookedFs& hfs) {
         writeFile(d / "a.txt", "x");
         hfs.failSyncDir = true;
       },
       "完成 zip 写入失败（磁盘空间不足？）: fsync ", "  √ data/a.txt (1 B)\n", false},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path data = t.path() / "data";
    const fs::path zip = t.path() / "out" / "backup.zip";
    fs::create_directories(data);
    fs::create_directories(zip.parent_path());
    HookedFs hfs;
    c.setup(data, zip, hfs);
    BackupRun r = backup(data.string(), zip.string(), std::nullopt, hfs);
    const std::string want = std::regex_replace(c.message, std::regex(R"(\{zip\})"), zip.string());
    EXPECT_TRUE(messageOf(r.status).starts_with(want)) << c.what << ": " << messageOf(r.status);
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find("c.txt"), std::string::npos) << c.what << ": nothing after the failure is stored";
    // Only a file that was there before may remain: this run's temporary file never does.
    const std::string partial = zip.string() + ".partial";
    if (std::string(c.what).starts_with("a backup that was cut off")) {
      EXPECT_EQ(readFile(partial), "another run's partial archive") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(partial)) << c.what;
    }
    if (c.zipRemains) {
      EXPECT_EQ(readFile(zip), "the other backup") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(zip)) << c.what;
    }
  }
}

// Files may change between the scan and their turn: the archive holds what was actually read.
TEST(CreateBackupZip, StoresWhatItReadsWhenFilesChangeDuringTheBackup) {
  TempDir t;
  const fs::path data = t.path() / "data";
  writeFile(data / "a-now-a-dir", "was a file");
  writeFile(data / "b-grows", std::string(1000, 'g'));
  writeFile(data / "c-shrinks", std::string(1000, 's'));
  writeFile(data / "d-empty", "");
  HookedFs hfs;
  hfs.hook = [&](const std::string& step, const std::string& p) {
    if (step == "before stat" && p == (data / "a-now-a-dir").string()) {
      fs::remove(p);
      fs::create_directory(p);
    }
    // Grows after it was opened; shrinks after its size was read.
    if (step == "after open" && p == (data / "b-grows").string()) {
      std::ofstream(p, std::ios::app | std::ios::binary) << std::string(5000, 'G');
    }
    if (step == "after stat" && p == (data / "c-shrinks").string()) fs::resize_file(p, 10);
  };
  const std::string zip = t.str("backup.zip");
  BackupRun r = backup(data.string(), zip, false, hfs);
  ASSERT_TRUE(r.status) << messageOf(r.status);
  EXPECT_TRUE(r.out.starts_with(
      "  √ data/b-grows (5.86 KB)\n  √ data/c-shrinks (10 B)\n  √ data/d-empty (0 B)\n  备份包大小："))
      << r.out;
  EXPECT_NE(r.out.find("（数据共 5.87 KB）\n"), std::string::npos) << r.out;

  auto d = inspectZip(zip);
  EXPECT_EQ(problemsOf(d), "");
  ASSERT_EQ(d["entries"].Size(), 4u);
  ASSERT_EQ(r.written.Files.size(), 3u);
  const int64_t sizes[] = {6000, 10, 0};
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    EXPECT_EQ(r.written.Files[i].Size, sizes[i]);
    EXPECT_EQ(d["entries"][i]["usize"].GetInt64(), sizes[i]);
    EXPECT_EQ(r.written.Files[i].SHA256, d["entries"][i]["sha256"].GetString());
  }
  EXPECT_TRUE(r.written.Dirs.empty()) << "a directory that appeared after the scan is not listed";
  expectIndependentReadersAccept(zip);
}

// A file written to while it is being read is stored as read, and the closing lines name it,
// and no other file. Rewritten in place it keeps its size: only its new modification time shows
// the change. Small files are read whole (on a worker when there are workers), large ones block
// by block on the reading thread: the rule holds on both paths.
TEST(CreateBackupZip, NamesAFileThatChangedWhileItWasRead) {
  const struct {
    const char* what;
    size_t size;
    int afterRead; // the change comes right after this read of the file returns
    bool rewrite;  // in place: other bytes, the same size, another time; else appended to
  } cases[] = {
      {"a large file that grows", 40 * zip::kDeflateBlockSize, 3, false},
      {"a large file rewritten in place", 5 * zip::kDeflateBlockSize + 100, 2, true},
      {"a small file that grows", 5000, 1, false},
      {"a small file rewritten in place", 5000, 1, true},
  };
  const std::string warning = "）\n！文件 changes.bin 在备份读取期间发生了变化：备份中的副本可能不一致。\n"
                              "  建议关闭所有可能写入数据目录的程序后重做备份。\n";
  for (const auto& c : cases) {
    for (unsigned workers : {0u, 2u}) {
      const std::string what = std::string(c.what) + ", " + std::to_string(workers) + " workers";
      TempDir t;
      const fs::path data = t.path() / "data";
      writeFile(data / "a.txt", "steady");
      writeFile(data / "changes.bin", noiseOf(c.size));
      setMtime(data / "changes.bin", 1700000000);
      HookedFs hfs;
      hfs.readsOf = (data / "changes.bin").string();
      hfs.hook = [&c](const std::string& step, const std::string& p) {
        if (step != "read " + std::to_string(c.afterRead)) return;
        if (!c.rewrite) {
          std::ofstream(p, std::ios::app | std::ios::binary) << "appended";
          return;
        }
        std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << std::string(c.size, 'r');
        struct timeval tv[2] = {{1700000100, 0}, {1700000100, 0}};
        (void)::utimes(p.c_str(), tv); // the write gave it the clock's time already
      };
      const std::string zip = t.str("backup.zip");
      ops::ConsoleBackupReporter reporter;
      testing::internal::CaptureStdout();
      Status st =
          createBackupZip({.dataDir = data.string(), .zipPath = zip, .workers = workers}, hfs, reporter);
      const std::string out = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(st) << what << ": " << messageOf(st);
      if (c.rewrite) ASSERT_EQ(fs::file_size(data / "changes.bin"), c.size) << what;
      EXPECT_NE(out.find(warning), std::string::npos) << what << ": " << out;
      EXPECT_EQ(out.find("a.txt 在备份"), std::string::npos) << what << ": " << out;
      EXPECT_EQ(problemsOf(inspectZip(zip)), "") << what;
    }
  }
}

// Sockets and FIFOs hold no data: skipped with one notice, never opened (a FIFO would block).
TEST(CreateBackupZip, SkipsSocketsAndFifosWithANotice) {
  TempDir t;
  const fs::path data = t.path() / "data";
  writeFile(data / "kuv.db", "db");
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0644), 0);
  const int sock = boundSocket(data / "s.sock");
  ASSERT_GE(sock, 0);
  BackupRun r = backup(data.string(), t.str("backup.zip"));
  ::close(sock);
  ASSERT_TRUE(r.status) << messageOf(r.status);
  EXPECT_TRUE(r.out.starts_with(
      "！提示：数据目录中存在特殊文件（套接字、管道或设备），已跳过\n  （应用数据不应包含这类文件）\n"
      "  √ data/kuv.db (2 B)\n"))
      << r.out;
  ASSERT_EQ(r.written.Files.size(), 1u);
  EXPECT_EQ(r.written.Files[0].Path, "data/kuv.db");
}

TEST(CreateBackupZip, SucceedsWithoutTheClosingLineWhenTheArchiveSizeCannotBeRead) {
  TempDir t;
  writeFile(t.path() / "data" / "a.txt", "x");
  HookedFs hfs;
  hfs.failStatOf = t.str("backup.zip");
  BackupRun r = backup(t.str("data"), t.str("backup.zip"), std::nullopt, hfs);
  ASSERT_TRUE(r.status) << messageOf(r.status);
  EXPECT_EQ(r.out, "  √ data/a.txt (1 B)\n");
  EXPECT_EQ(problemsOf(inspectZip(t.str("backup.zip"))), "");
}

TEST(CreateBackupZip, UnreadableFileOrFolderFailsTheBackup) {
  TempDir t;
  const fs::path data = t.path() / "data";
  writeFile(data / "a.txt", "x");
  writeFile(data / "secret", "x");
  fs::permissions(data / "secret", fs::perms::none);
  fs::create_directories(t.path() / "out");
  fs::permissions(t.path() / "out", fs::perms::all);
  const std::string zip = t.str("out/backup.zip");
  const std::string fileCase =
      runWherePermissionsBind([&] { return messageOf(backup(data.string(), zip).status); });
  EXPECT_TRUE(fileCase.starts_with("无法打开文件 secret: open ")) << fileCase;
  EXPECT_NE(fileCase.find("Permission denied"), std::string::npos) << fileCase;
  EXPECT_FALSE(fs::exists(zip));

  fs::remove(data / "secret");
  writeFile(data / "locked" / "x", "x");
  fs::permissions(data / "locked", fs::perms::none);
  const std::string dirCase =
      runWherePermissionsBind([&] { return messageOf(backup(data.string(), zip).status); });
  fs::permissions(data / "locked", fs::perms::owner_all);
  EXPECT_TRUE(dirCase.starts_with("遍历数据目录失败: ")) << dirCase;
  EXPECT_FALSE(fs::exists(zip));
}

// A file system of a few hundred KiB, so the disk really fills up: while a file is copied, and
// while the central directory is written at the end.
class CreateBackupZipDiskFull : public testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    mnt_ = tmp_.path() / "small";
    fs::create_directories(mnt_);
  }
  void TearDown() override {
    if (mounted_) ::umount(mnt_.c_str());
  }
  void mountWithSize(uint64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }

  TempDir tmp_;
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(CreateBackupZipDiskFull, WhileCopyingAFile) {
  const fs::path data = tmp_.path() / "data";
  std::string noise(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  writeFile(data / "a.txt", "x");
  writeFile(data / "noise.bin", noise);
  mountWithSize(256 * 1024);
  const std::string zip = (mnt_ / "backup.zip").string();
  BackupRun r = backup(data.string(), zip);
  EXPECT_EQ(messageOf(r.status), "写入备份文件 " + zip + " 失败: write: No space left on device");
  EXPECT_EQ(r.out, "  √ data/a.txt (1 B)\n");
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(CreateBackupZipDiskFull, WhileFinishingTheArchive) {
  // Many files with long names: a central directory of about 300 KiB behind small entries.
  const fs::path data = tmp_.path() / "data";
  for (int i = 0; i < 1500; ++i) writeFile(data / (std::to_string(10000 + i) + std::string(140, 'n')), "");
  const std::string probe = tmp_.str("probe.zip");
  ASSERT_TRUE(backup(data.string(), probe).status);
  auto d = inspectZip(probe, true);
  const uint64_t cdOffset = d["eocd"]["cdOffset"].GetUint64();
  const uint64_t total = fs::file_size(probe);
  // Room for everything before the central directory, with a page to spare, but not for all of it.
  const uint64_t room = (cdOffset + 4095) / 4096 * 4096 + 4096;
  ASSERT_LT(room + 8192, total);
  mountWithSize(room);
  const std::string zip = (mnt_ / "backup.zip").string();
  BackupRun r = backup(data.string(), zip);
  EXPECT_EQ(messageOf(r.status), "完成 zip 写入失败（磁盘空间不足？）: write: No space left on device");
  EXPECT_FALSE(fs::exists(zip));
}

TEST(CreateBackupZip, SlowStoresAFileOver4GiBWithZip64) {
  TempDir t;
  const fs::path data = t.path() / "data";
  const uint64_t size = (uint64_t{1} << 32) + 1;
  writeFile(data / "big.bin", "");
  fs::resize_file(data / "big.bin", size); // sparse: zeros that cost no disk
  const std::string zip = t.str("backup.zip");
  BackupRun r = backup(data.string(), zip);
  ASSERT_TRUE(r.status) << messageOf(r.status);
  EXPECT_TRUE(r.out.starts_with("  √ data/big.bin (4.00 GB)\n")) << r.out;
  ASSERT_EQ(r.written.Files.size(), 1u);
  EXPECT_EQ(r.written.Files[0].Size, static_cast<int64_t>(size));
  // SHA-256 of 4294967297 zero bytes, from sha256sum.
  EXPECT_EQ(r.written.Files[0].SHA256, "fbb82f7b353676bb562eb82157fcf0ea42c36492ca13ee56dbf82c08b6802c5c");

  // Python's reading of the archive beside the other readers': each reads all 4 GiB.
  auto inspected = std::async(std::launch::async, [&zip] { return inspectZip(zip, true); });
  expectIndependentReadersAccept(zip, SevenZip::HeadersWarningAllowed);
  const rapidjson::Document d = inspected.get();
  EXPECT_EQ(problemsOf(d), "");
  const auto& e = d["entries"][0];
  EXPECT_EQ(e["usize"].GetUint64(), size);
  EXPECT_EQ(e["local"]["needed"].GetInt(), 20);
  EXPECT_EQ(e["cd"]["needed"].GetInt(), 45);
  EXPECT_EQ(e["cd"]["usize"].GetUint(), 0xFFFFFFFFu);
  EXPECT_EQ(e["cd"]["csize"].GetUint(), 0xFFFFFFFFu);
  EXPECT_EQ(e["cd"]["offset"].GetUint(), 0u) << "an offset below 4 GiB stays in its own field";
  const auto& extras = e["cd"]["extras"];
  ASSERT_EQ(extras.Size(), 2u);
  EXPECT_EQ(extras[0]["id"].GetInt(), 0x5455);
  EXPECT_EQ(extras[1]["id"].GetInt(), 1);
  EXPECT_EQ(std::string(extras[1]["data"].GetString()).size(), 48u); // three 8-byte values
  EXPECT_EQ(d["entries"][1]["cd"]["needed"].GetInt(), 20) << "the manifest needs no ZIP64";
  EXPECT_TRUE(d["zip64eocd"].IsNull()) << "two entries, small directory: no ZIP64 end records";
}

} // namespace
