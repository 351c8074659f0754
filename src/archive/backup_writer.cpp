#include "archive/backup_writer.h"

#include <algorithm>
#include <vector>

#include "archive/path_rules.h"
#include "archive/scan.h"
#include "archive/zip/zip_writer.h"
#include "console/format.h"
#include "console/prompt.h"
#include "text/text.h"
#include "io_chunk.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sha256.h"

namespace {

constexpr size_t kArchiveWriteBuffer = zip::kDefaultWriteBuffer;

// The archive file while it is being written: unless kept, it is closed and removed on the way
// out, so no failure leaves a partial archive behind. Removal failures are ignored: the error
// that matters is the one that stopped the backup.
class PartialArchive {
public:
  PartialArchive(platform::FileSystem& fs, std::string path, platform::File file)
      : fs_(fs), path_(std::move(path)), file_(std::move(file)) {}
  ~PartialArchive() {
    if (kept_) return;
    (void)file_.close();
    (void)fs_.removeFile(path_);
  }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;

  platform::File& file() { return file_; }
  void keep() { kept_ = true; }

private:
  platform::FileSystem& fs_;
  std::string path_;
  platform::File file_;
  bool kept_ = false;
};

struct Copied {
  uint64_t bytes = 0;
  std::string sha256;
};

// One pass over the file: each chunk goes into the entry and into the digest together.
// Whatever the file's size was a moment ago, the bytes read are the bytes recorded.
Result<Copied> copyInto(platform::File& src, zip::Writer& zw, std::vector<char>& chunk) {
  platform::Sha256 digest;
  Copied c;
  for (;;) {
    auto got = src.read(chunk.data(), chunk.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    digest.update(chunk.data(), *got);
    if (auto w = zw.write(chunk.data(), *got); !w) return fail(w.error());
    c.bytes += *got;
  }
  c.sha256 = digest.hexDigest();
  return c;
}

} // namespace

Status createBackupZip(const std::string& dataDir, const std::string& zipPath, std::optional<bool> encrypted,
                       Manifest* written, platform::FileSystem& fs) {
  auto scan = scanDataDir(dataDir, fs);
  if (!scan) return fail(scan.error());
  if (scan->Files.empty()) return fail("数据目录中没有可备份的文件");

  // Written under a temporary name in the same folder and renamed only once whole and on stable
  // storage, so an interrupted or killed backup never leaves a real-looking archive behind.
  // Created exclusively: two backups started in the same second get the same name, and the
  // second must fail rather than interleave its bytes into the first one's archive.
  const std::string partialPath = zipPath + kPartialSuffix;
  auto created = fs.openWrite(partialPath, platform::File::Mode::CreateNew);
  if (!created) return failWrap("无法创建备份文件 " + zipPath + ": ", created.error());
  PartialArchive archive(fs, partialPath, std::move(*created));
  zip::FileOutput out(archive.file());
  zip::Writer zw(out, 0, kArchiveWriteBuffer);

  Manifest m;
  m.Version = kManifestVersion;
  m.Tool = kManifestTool;
  m.CreatedAt = formatNow();
  m.Encrypted = encrypted;
  m.SourceDirName = kSourceDirName;
  m.SourceDataDir = dataDir;
  int64_t total = 0;

  std::vector<char> chunk(kIoChunkBytes);
  for (const std::string& rel : scan->Files) {
    const std::string p = path::join(dataDir, rel);
    auto info = fs.statPath(p);
    if (!info) return failWrap("读取文件信息失败 " + text::displayName(rel) + ": ", info.error());
    // A junction the scan listed as a file, or a file replaced by a directory since the scan.
    if (info->isDir) continue;

    auto src = fs.openRead(p);
    if (!src) return failWrap("无法打开文件 " + text::displayName(rel) + ": ", src.error());

    const std::string name = archiveNameOf(rel);
    zip::NewEntry entry{name, zip::SourceFile{info->mtime, info->readOnly}};
    if (auto s = zw.startEntry(entry); !s) return failWrap("写入 zip 条目失败 " + text::displayName(rel) + ": ", s.error());

    auto copied = copyInto(*src, zw, chunk);
    (void)src->close();
    if (!copied) return failWrap("读取文件失败 " + text::displayName(rel) + ": ", copied.error());

    const auto n = static_cast<int64_t>(copied->bytes);
    m.Files.push_back(FileEntry{name, n, std::move(copied->sha256)});
    print("  √ " + text::displayName(name) + " (" + humanSize(n) + ")\n");
    total += n;
  }
  for (const std::string& rel : scan->Dirs) m.Dirs.push_back(archiveNameOf(rel));

  const std::string text = encodeManifest(m);
  if (auto s = zw.startEntry(zip::NewEntry{kManifestName, std::nullopt}); !s) {
    return failWrap("写入 manifest 失败: ", s.error());
  }
  if (auto s = zw.write(text.data(), text.size()); !s) return failWrap("写入 manifest 失败: ", s.error());

  // A backup that a power cut can take away is no backup: the bytes, and on POSIX the folder
  // entry that names them, reach stable storage before success is reported.
  if (auto s = zw.finish(); !s) return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = fs.syncFile(archive.file()); !s) return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  if (auto s = archive.file().close(); !s) return failWrap("关闭备份文件失败: ", s.error());
  if (auto s = fs.renameNoReplace(partialPath, zipPath, platform::RenamePatience::Normal); !s)
    return failWrap("无法创建备份文件 " + zipPath + ": ", s.error());
  archive.keep();
  if (auto s = fs.syncDir(path::parent(zipPath)); !s) {
    // Named but not yet durable: an archive a power cut can take away is not reported as made.
    (void)fs.removeFile(zipPath);
    return failWrap("完成 zip 写入失败（磁盘空间不足？）: ", s.error());
  }

  if (auto info = fs.statPath(zipPath)) {
    print("  备份包大小：" + humanSize(static_cast<int64_t>(info->size)) + "（数据共 " + humanSize(total) + "）\n");
  }
  if (written) *written = std::move(m);
  return {};
}
