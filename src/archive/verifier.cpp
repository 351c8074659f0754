#include "archive/verifier.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "archive/path_rules.h"
#include "console/format.h"
#include "console/text.h"
#include "platform/sha256.h"

namespace {

constexpr size_t kHashChunk = 256 * 1024;

// Sizes come from the archive and its manifest, so a sum of them may exceed 64 bits; it
// stays at the maximum instead of wrapping round to a small total that would pass.
int64_t addSaturating(int64_t total, int64_t n) {
  return n > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + n;
}
uint64_t addSaturating(uint64_t total, uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
}

// humanSize takes a signed count; a recorded size beyond its range is shown as the largest.
std::string humanSizeU(uint64_t n) {
  return humanSize(n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(n));
}

} // namespace

Result<std::string> readZipEntry(zip::Reader& reader, const zip::Entry& entry) {
  if (entry.uncompressedSize > static_cast<uint64_t>(maxManifestBytes))
    return fail("条目过大 (" + humanSizeU(entry.uncompressedSize) + ")");
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  const size_t limit = static_cast<size_t>(maxManifestBytes) + 1;
  // Grows with what actually arrives; the recorded size is only a claim.
  std::string out(64 * 1024, '\0');
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    auto n = (*stream)->read(out.data() + got, out.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got == limit) return fail("条目超过 " + humanSize(maxManifestBytes) + " 上限");
  out.resize(got);
  return out;
}

Result<std::string> hashZipEntry(zip::Reader& reader, const zip::Entry& entry) {
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  platform::Sha256 sha;
  std::vector<unsigned char> buf(kHashChunk);
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(buf.data(), *n);
  }
  return sha.hexDigest();
}

Result<VerifyResult> verifyZipFile(const std::string& zipPath) {
  auto opened = zip::Reader::open(zipPath);
  if (!opened) return failWrap("无法打开 zip 文件: ", opened.error());
  zip::Reader& reader = **opened;

  const zip::Entry* me = reader.find(kManifestName);
  if (!me) return fail(std::string("包内缺少 ") + kManifestName + "，不是本工具创建的备份");
  if (me->isDirectory()) return fail(std::string(kManifestName) + " 不是文件");
  auto text = readZipEntry(reader, *me);
  if (!text) return failWrap("读取 manifest 失败: ", text.error());
  auto decoded = decodeManifest(*text);
  if (!decoded) return failWrap("manifest 解析失败（文件可能损坏）: ", decoded.error());
  VerifyResult res;
  res.manifest = std::move(*decoded);
  const Manifest& m = res.manifest;
  if (m.Version != kManifestVersion)
    return fail("备份格式版本不兼容（manifest 版本 " + std::to_string(m.Version) + "，本工具支持 " +
                std::to_string(kManifestVersion) + "）");
  if (m.Tool != kManifestTool) return fail("manifest 非本工具生成（tool=" + text::quote(m.Tool) + "）");

  auto& problems = res.problems;
  if (m.Files.empty()) problems.push_back("manifest 未记录任何文件");
  std::vector<bool> safe(m.Files.size());
  for (size_t i = 0; i < m.Files.size(); ++i) {
    auto r = safeZipPath(m.Files[i].Path);
    safe[i] = r.has_value();
    if (!r) problems.push_back("不安全路径: " + r.error().message());
  }
  for (const std::string& d : m.Dirs)
    if (auto r = safeZipPath(d); !r) problems.push_back("不安全目录: " + r.error().message());

  int64_t declaredTotal = 0;
  uint64_t archiveTotal = 0;
  // A file listed twice is examined twice, but its entry's bytes give the same answer both
  // times; remembering it keeps a manifest that repeats one large entry from multiplying the work.
  std::map<const zip::Entry*, Result<std::string>> digests;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    if (!safe[i]) continue;
    const FileEntry& f = m.Files[i];
    if (f.Size < 0) {
      problems.push_back("非法的文件大小: " + f.Path + " (" + std::to_string(f.Size) + ")");
      continue;
    }
    const zip::Entry* e = reader.find(f.Path);
    if (!e) {
      problems.push_back("缺失文件: " + f.Path);
      continue;
    }
    if (e->isDirectory()) {
      problems.push_back("应为文件但包内是目录: " + f.Path);
      continue;
    }
    if (e->uncompressedSize != static_cast<uint64_t>(f.Size))
      problems.push_back("大小不符: " + f.Path + "（manifest " + std::to_string(f.Size) + "，实际 " +
                         std::to_string(e->uncompressedSize) + "）");
    if (f.Size > maxFileBytes) problems.push_back("文件超过单文件上限: " + f.Path + " (" + humanSize(f.Size) + ")");
    if (e->uncompressedSize > static_cast<uint64_t>(maxFileBytes))
      problems.push_back("zip 条目超过单文件上限: " + f.Path + " (" + humanSizeU(e->uncompressedSize) + ")");
    auto it = digests.find(e);
    if (it == digests.end()) it = digests.emplace(e, hashZipEntry(reader, *e)).first;
    declaredTotal = addSaturating(declaredTotal, f.Size);
    archiveTotal = addSaturating(archiveTotal, e->uncompressedSize);
    const Result<std::string>& digest = it->second;
    if (!digest) {
      problems.push_back("读取失败: " + f.Path + " (" + digest.error().message() + ")");
    } else if (!text::equalsIgnoringAsciiCase(*digest, f.SHA256)) {
      problems.push_back("SHA-256 不符: " + f.Path + "\n    manifest: " + f.SHA256 + "\n    实际:    " + *digest);
    }
  }
  if (declaredTotal > maxTotalBytes)
    problems.push_back("总大小 " + humanSize(declaredTotal) + " 超过上限 " + humanSize(maxTotalBytes));
  if (archiveTotal > static_cast<uint64_t>(maxTotalBytes))
    problems.push_back("zip 实际总大小 " + humanSizeU(archiveTotal) + " 超过上限 " + humanSize(maxTotalBytes));

  std::unordered_set<std::string_view> allowed;
  allowed.insert(kManifestName);
  for (const FileEntry& f : m.Files) allowed.insert(f.Path);
  for (const std::string& d : m.Dirs) allowed.insert(d);
  // Central-directory order, each name once, so the same archive always gives the same report.
  std::unordered_set<std::string_view> reported;
  for (const zip::Entry& e : reader.entries()) {
    if (allowed.contains(e.name) || !reported.insert(e.name).second) continue;
    problems.push_back("manifest 未记录的多余条目: " + e.name);
  }
  return res;
}
