#include "archive/verifier.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include "archive/cause_advice.h"
#include "archive/entry_digests.h"
#include "archive/name_set.h"
#include "archive/path_rules.h"
#include "text/size_text.h"
#include "text/text.h"

namespace archive {

namespace {

// Sizes come from the archive and its manifest, so a sum of them may exceed 64 bits; it
// stays at the maximum instead of wrapping round to a small total that would pass.
int64_t addSaturating(int64_t total, int64_t n) {
  return n > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + n;
}
uint64_t addSaturating(uint64_t total, uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
}

// humanSize takes a signed count; a recorded size beyond its range is still shown as itself
// (in its largest unit), never as a smaller number that would look like a real one.
std::string humanSizeU(uint64_t n) {
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return text::humanSize(static_cast<int64_t>(n));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / static_cast<double>(uint64_t{1} << 30));
  return buf;
}

// The problem list in its fixed order of sections. A manifest may repeat one fault millions of
// times; each kind is listed kProblemsShownPerKind times, and the rest of it is counted in one
// line at the end of its section, so the list stays readable and its memory small.
class ProblemList {
public:
  enum Section {
    Structure,
    NoFiles,
    UnsafeFiles,
    UnsafeDirs,
    Unrestorable,
    FileChecks,
    Totals,
    Extras,
    kSections
  };

  void add(Section s, const char* kind, std::string line) {
    Kind& k = kinds_[s][kind];
    if (k.shown < kProblemsShownPerKind) {
      ++k.shown;
      lines_[s].push_back(cut(std::move(line)));
    } else {
      if (k.omitted++ == 0) omittedOrder_[s].push_back(kind);
    }
    any_ = true;
  }
  bool any() const { return any_; }

  std::vector<std::string> finish() {
    std::vector<std::string> out;
    for (int s = 0; s < kSections; ++s) {
      for (std::string& l : lines_[s]) out.push_back(std::move(l));
      for (const char* kind : omittedOrder_[s])
        out.push_back("另有 " + std::to_string(kinds_[s][kind].omitted) + " 个同类问题未列出（" + kind +
                      "）");
    }
    return out;
  }

private:
  // However long the names in it, a problem takes at most kMaxProblemLineBytes (then "…").
  static std::string cut(std::string line) {
    if (line.size() <= kMaxProblemLineBytes) return line;
    size_t at = kMaxProblemLineBytes;
    while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
    line.resize(at);
    line += "\u2026";
    line.shrink_to_fit();
    return line;
  }

  struct Kind {
    size_t shown = 0;
    uint64_t omitted = 0;
  };
  std::map<std::string_view, Kind> kinds_[kSections];
  std::vector<std::string> lines_[kSections];
  std::vector<const char*> omittedOrder_[kSections];
  bool any_ = false;
};

// Where the last "files" and "dirs" members begin (a later member replaces an earlier one) and
// how many files that last one lists.
class CountingSink : public ManifestSink {
public:
  uint64_t filesResets = 0, dirsResets = 0, files = 0;
  void resetFiles() override {
    ++filesResets;
    files = 0;
  }
  void resetDirs() override { ++dirsResets; }
  void file(FileEntry&&) override { ++files; }
  void dir(std::string&&) override {}
  void overlongFile(std::string_view, uint64_t) override { ++files; }
  void overlongDir(std::string_view, uint64_t) override {}
};

// The problem text of a manifest name too long to be decoded: its start, escaped, and its length.
std::string overlongText(std::string_view head, uint64_t length) {
  return "路径过长: " + text::displayName(head) + "…（共 " + std::to_string(length) + " 字节）";
}

// The entry whose content the content pass hashes for a listed file, if any: none for a name a
// restore would refuse, a negative size or no entry of that name. ContentCheck words a problem at
// each of the checks this skips.
std::optional<size_t> entryToHash(const FileEntry& f, const ArchiveView& archive) {
  if (!restorableZipPath(f.Path) || f.Size < 0) return std::nullopt;
  const auto at = archive.find(f.Path);
  if (!at || archive.isDirectory(*at)) return std::nullopt;
  return at;
}

// First pass, with the counting: the entries the content pass will hash, each once, in the order
// it will ask for them, so they can be hashed ahead of it. Only the last "files" member counts:
// a member that begins replaces what the one before it planned.
class DigestPlan : public CountingSink {
public:
  explicit DigestPlan(const ArchiveView& archive)
      : repeated(archive.count()), archive_(archive), planned_(archive.count()) {}
  void resetFiles() override {
    CountingSink::resetFiles();
    for (size_t e : order) planned_[e] = false;
    for (size_t e : repeatedList_) repeated[e] = false;
    order.clear();
    repeatedList_.clear();
  }
  void file(FileEntry&& f) override {
    if (auto e = entryToHash(f, archive_)) {
      if (planned_[*e]) {
        if (!repeated[*e]) repeatedList_.push_back(*e);
        repeated[*e] = true;
      } else {
        planned_[*e] = true;
        order.push_back(*e);
      }
    }
    CountingSink::file(std::move(f));
  }

  std::vector<size_t> order;
  std::vector<bool> repeated; // listed more than once: its digest is kept after the first

private:
  const ArchiveView& archive_;
  std::vector<bool> planned_;
  std::vector<size_t> repeatedList_;
};

// What follows the name in a read failure's problem: the sentence for its cause and the
// technical message on lines of their own (a cause is often long), or the message alone.
std::string readFailureTail(const Error& e) {
  const std::string_view advice = causeAdvice(e);
  if (advice.empty()) return " (" + e.message() + ")";
  return "\n    " + std::string(advice) + "\n    " + std::string(kTechnicalCause) + e.message();
}

// Second pass: every rule of the problem list, one manifest element at a time, so memory grows
// with the archive's entries and never with the number of elements the manifest lists.
class ContentCheck : public ManifestSink {
public:
  ContentCheck(ArchiveView& archive, const CountingSink& counted, std::vector<bool> repeated,
               VerifyResult& out, NameSet& names, const RestorePlace& place)
      : archive_(archive), counted_(counted), out_(out), names_(names), place_(place),
        referenced_(archive.count()), hashed_(archive.count()), repeated_(std::move(repeated)) {}

  void resetFiles() override { ++filesResets_; }
  void resetDirs() override { ++dirsResets_; }

  void file(FileEntry&& f) override {
    if (filesResets_ != counted_.filesResets) return; // replaced by a later "files" member
    const auto at = archive_.find(f.Path);
    if (at) referenced_[*at] = true;
    if (auto r = restorableZipPath(f.Path); !r) {
      problems_.add(ProblemList::UnsafeFiles, "不安全路径", "不安全路径: " + r.error().message());
      return;
    }
    if (auto r = fitsRestorePlace(f.Path, place_); !r)
      problems_.add(ProblemList::Unrestorable, "无法还原的路径", "无法还原的路径: " + r.error().message());
    else if (at && !archive_.isDirectory(*at) && f.Size >= 0)
      if (auto n = names_.checkFile(f.Path); !n)
        problems_.add(ProblemList::Unrestorable, "无法还原的路径", "无法还原的路径: " + n.error().message());
    // Worded only for a problem line: most files have none.
    auto shown = [&f] { return text::displayName(f.Path); };
    if (f.Size < 0) {
      problems_.add(ProblemList::FileChecks, "非法的文件大小",
                    "非法的文件大小: " + shown() + " (" + std::to_string(f.Size) + ")");
      return;
    }
    if (!at) {
      problems_.add(ProblemList::FileChecks, "缺失文件", "缺失文件: " + shown());
      return;
    }
    const size_t e = *at;
    if (archive_.isDirectory(e)) {
      problems_.add(ProblemList::FileChecks, "应为文件但包内是目录", "应为文件但包内是目录: " + shown());
      return;
    }
    const uint64_t size = archive_.sizeAt(e);
    if (size != static_cast<uint64_t>(f.Size))
      problems_.add(ProblemList::FileChecks, "大小不符",
                    "大小不符: " + shown() + "（manifest " + std::to_string(f.Size) + "，实际 " +
                        std::to_string(size) + "）");
    if (f.Size > maxFileBytes)
      problems_.add(ProblemList::FileChecks, "文件超过单文件上限",
                    "文件超过单文件上限: " + shown() + " (" + text::humanSize(f.Size) + ")");
    if (size > static_cast<uint64_t>(maxFileBytes))
      problems_.add(ProblemList::FileChecks, "zip 条目超过单文件上限",
                    "zip 条目超过单文件上限: " + shown() + " (" + humanSizeU(size) + ")");
    declaredTotal_ = addSaturating(declaredTotal_, f.Size);
    archiveTotal_ = addSaturating(archiveTotal_, size);
    // An entry another reader would read differently has its own line (finish) and can't be read.
    if (!archive_.structureProblem(e).empty()) return;
    // An entry listed many times is read once: its bytes give the same answer every time.
    // Only then is its outcome kept (the digest, or the failure) for its later listings.
    std::string digestNow;
    if (!hashed_[e]) {
      hashed_[e] = true;
      if (overBudget_) return; // the work already stopped: no more hashing, no more lines
      auto d = archive_.digestAt(e);
      if (!d && d.error().kind() == ErrorKind::InflateBudgetSpent) {
        overBudget_ = true;
        problems_.add(ProblemList::Totals, "已解压",
                      "已解压的数据超过 " + text::humanSize(maxTotalBytes) +
                          " 上限，校验就此中止，其余文件未读取");
        return;
      }
      if (d && d->size() == 64) {
        digestNow = std::move(*d);
        if (repeated_[e]) std::copy(digestNow.begin(), digestNow.end(), digests_[e].begin());
      } else {
        const std::string why = d ? std::string(" (bad digest)") : readFailureTail(d.error());
        problems_.add(ProblemList::FileChecks, "读取失败", "读取失败: " + shown() + why);
        if (repeated_[e]) failures_.emplace(e, why);
        return;
      }
    } else {
      if (overBudget_ && !digests_.contains(e) && !failures_.contains(e)) return;
      if (auto failed = failures_.find(e); failed != failures_.end()) {
        problems_.add(ProblemList::FileChecks, "读取失败", "读取失败: " + shown() + failed->second);
        return;
      }
      auto kept = digests_.find(e);
      if (kept == digests_.end()) return;
      digestNow.assign(kept->second.data(), 64);
    }
    const std::string_view digest(digestNow);
    if (!text::equalsIgnoringAsciiCase(digest, f.SHA256)) {
      problems_.add(ProblemList::FileChecks, "SHA-256 不符",
                    "SHA-256 不符: " + shown() + "\n    manifest: " + text::displayName(f.SHA256) +
                        "\n    实际:    " + std::string(digest));
      return;
    }
  }

  void dir(std::string&& d) override {
    if (dirsResets_ != counted_.dirsResets) return;
    if (auto at = archive_.find(d)) referenced_[*at] = true;
    if (auto r = restorableZipPath(d); !r) {
      problems_.add(ProblemList::UnsafeDirs, "不安全目录", "不安全目录: " + r.error().message());
      return;
    }
    if (auto r = fitsRestorePlace(d, place_); !r) {
      problems_.add(ProblemList::Unrestorable, "无法还原的目录", "无法还原的目录: " + r.error().message());
      return;
    }
    if (auto n = names_.checkDir(d); !n) {
      problems_.add(ProblemList::Unrestorable, "无法还原的目录", "无法还原的目录: " + n.error().message());
      return;
    }
  }

  void overlongFile(std::string_view head, uint64_t length) override {
    if (filesResets_ != counted_.filesResets) return;
    problems_.add(ProblemList::UnsafeFiles, "不安全路径", "不安全路径: " + overlongText(head, length));
  }
  void overlongDir(std::string_view head, uint64_t length) override {
    if (dirsResets_ != counted_.dirsResets) return;
    problems_.add(ProblemList::UnsafeDirs, "不安全目录", "不安全目录: " + overlongText(head, length));
  }

  void finish() {
    if (counted_.files == 0)
      problems_.add(ProblemList::NoFiles, "manifest 未记录任何文件", "manifest 未记录任何文件");
    if (declaredTotal_ > maxTotalBytes)
      problems_.add(ProblemList::Totals, "总大小",
                    "总大小 " + text::humanSize(declaredTotal_) + " 超过上限 " +
                        text::humanSize(maxTotalBytes));
    if (archiveTotal_ > static_cast<uint64_t>(maxTotalBytes))
      problems_.add(ProblemList::Totals, "zip 实际总大小",
                    "zip 实际总大小 " + humanSizeU(archiveTotal_) + " 超过上限 " +
                        text::humanSize(maxTotalBytes));
    // Central-directory order, each name once, so the same archive always gives the same report.
    for (size_t i = 0; i < archive_.count(); ++i) {
      const size_t found = archive_.find(archive_.nameAt(i)).value_or(i);
      if (found != i && archive_.structureProblem(i) == archive_.structureProblem(found))
        continue; // one line a name
      if (std::string line = archive_.structureProblem(i); !line.empty())
        problems_.add(ProblemList::Structure, "条目结构", std::move(line));
    }
    if (auto manifest = archive_.find(kManifestName)) referenced_[*manifest] = true;
    std::vector<bool> reported(archive_.count());
    for (size_t i = 0; i < archive_.count(); ++i) {
      const size_t found = archive_.find(archive_.nameAt(i)).value_or(i);
      if (referenced_[found] || reported[found]) continue;
      reported[found] = true;
      problems_.add(ProblemList::Extras, "manifest 未记录的多余条目",
                    "manifest 未记录的多余条目: " + text::displayName(archive_.nameAt(i)));
    }
    out_.problems = problems_.finish();
  }

private:
  ArchiveView& archive_;
  const CountingSink& counted_;
  VerifyResult& out_;
  NameSet& names_;
  const RestorePlace place_;
  ProblemList problems_;
  uint64_t filesResets_ = 0, dirsResets_ = 0;
  int64_t declaredTotal_ = 0;
  uint64_t archiveTotal_ = 0;
  std::vector<bool> referenced_; // named by a file or a directory of the manifest
  std::vector<bool> hashed_;
  // Outcomes of the entries listed more than once, kept for their later listings.
  const std::vector<bool> repeated_;
  std::unordered_map<size_t, std::array<char, 64>> digests_;
  std::unordered_map<size_t, std::string> failures_;
  bool overBudget_ = false; // the inflated bytes passed kMaxInflatedBytes: nothing more is hashed
};

// Third pass, over an archive that passed: the lists a restore takes, each file once however
// often it is listed (every listed file then has an entry, read and matched).
class KeptLists : public ManifestSink {
public:
  KeptLists(const ArchiveView& archive, const CountingSink& counted, Manifest& out)
      : archive_(archive), counted_(counted), out_(out), returned_(archive.count()) {
    out_.Files.reserve(static_cast<size_t>(std::min<uint64_t>(counted.files, archive.count())));
  }
  void resetFiles() override { ++filesResets_; }
  void resetDirs() override { ++dirsResets_; }
  void file(FileEntry&& f) override {
    if (filesResets_ != counted_.filesResets) return;
    const auto at = archive_.find(f.Path);
    if (!at || returned_[*at]) return;
    returned_[*at] = true;
    out_.Files.push_back(std::move(f));
  }
  void dir(std::string&& d) override {
    if (dirsResets_ == counted_.dirsResets) out_.Dirs.push_back(std::move(d));
  }

private:
  const ArchiveView& archive_;
  const CountingSink& counted_;
  Manifest& out_;
  std::vector<bool> returned_;
  uint64_t filesResets_ = 0, dirsResets_ = 0;
};

std::string structureLine(const zip::Entry& e) {
  using zip::Conflict;
  const std::string shown = text::displayName(e.name);
  switch (e.conflict) {
  case Conflict::None: return {};
  case Conflict::DuplicateName: return "包内有同名条目: " + shown;
  case Conflict::LocalName: return "本地文件头与中央目录不符（文件名）: " + shown;
  case Conflict::LocalFlags: return "本地文件头与中央目录不符（标志位）: " + shown;
  case Conflict::LocalMethod: return "本地文件头与中央目录不符（压缩方法）: " + shown;
  case Conflict::LocalCrc: return "本地文件头与中央目录不符（CRC-32）: " + shown;
  case Conflict::LocalSizes: return "本地文件头与中央目录不符（大小）: " + shown;
  case Conflict::DirectoryContent: return "目录条目带有数据: " + shown;
  }
  return {};
}

class ZipView : public ArchiveView {
public:
  ZipView(zip::Reader& reader, unsigned hashWorkers, ProgressReporter& progress)
      : reader_(reader), hashWorkers_(hashWorkers), progress_(progress) {}
  size_t count() const override { return reader_.entries().size(); }
  std::string_view nameAt(size_t i) const override { return reader_.entries()[i].name; }
  std::optional<size_t> find(std::string_view name) const override {
    const zip::Entry* e = reader_.find(name);
    if (!e) return std::nullopt;
    return static_cast<size_t>(e - reader_.entries().data());
  }
  bool isDirectory(size_t i) const override { return reader_.entries()[i].isDirectory(); }
  std::string structureProblem(size_t i) const override { return structureLine(reader_.entries()[i]); }
  uint64_t sizeAt(size_t i) const override { return reader_.entries()[i].uncompressedSize; }
  void expectDigests(std::vector<size_t> order) override {
    digests_.emplace(reader_, std::move(order), hashWorkers_, progress_);
  }
  Result<std::string> digestAt(size_t i) override {
    if (digests_) return digests_->take(i);
    return hashZipEntry(reader_, reader_.entries()[i]);
  }

private:
  zip::Reader& reader_;
  const unsigned hashWorkers_;
  ProgressReporter& progress_;
  std::optional<EntryDigests> digests_; // joins its workers before the reader closes
};

// The archive createBackupZip wrote, as its reader will see it: the data entries in order and
// the manifest last; a later entry of one name hides an earlier one.
class WrittenView : public ArchiveView {
public:
  // The name index is the positions sorted by name (4 bytes an entry): a tree of names would
  // cost more than the written manifest's own list, on top of it, at the backup's peak.
  explicit WrittenView(const Manifest& m) : files_(m.Files), byName_(m.Files.size() + 1) {
    for (size_t i = 0; i < byName_.size(); ++i) byName_[i] = static_cast<uint32_t>(i);
    // Ties in written order, so the last of one name is the last of its run.
    std::sort(byName_.begin(), byName_.end(), [this](uint32_t a, uint32_t b) {
      const int c = nameAt(a).compare(nameAt(b));
      return c < 0 || (c == 0 && a < b);
    });
  }
  // The reader marks every entry of a name borne twice.
  std::string structureProblem(size_t i) const override {
    const auto [first, last] = sameName(nameAt(i));
    return last - first > 1 ? "包内有同名条目: " + text::displayName(nameAt(i)) : std::string();
  }
  size_t count() const override { return files_.size() + 1; }
  std::string_view nameAt(size_t i) const override {
    return i < files_.size() ? std::string_view(files_[i].Path) : std::string_view(kManifestName);
  }
  std::optional<size_t> find(std::string_view name) const override {
    const auto [first, last] = sameName(name);
    if (first == last) return std::nullopt;
    return *(last - 1); // the last of one name written
  }
  bool isDirectory(size_t) const override { return false; }
  uint64_t sizeAt(size_t i) const override {
    return i < files_.size() ? static_cast<uint64_t>(files_[i].Size) : 0;
  }
  Result<std::string> digestAt(size_t i) override {
    if (i < files_.size()) return files_[i].SHA256;
    return fail("the manifest records no digest of itself", ErrorKind::NotRecorded);
  }

private:
  std::pair<std::vector<uint32_t>::const_iterator, std::vector<uint32_t>::const_iterator>
  sameName(std::string_view name) const {
    struct ByName {
      const WrittenView& v;
      bool operator()(uint32_t a, std::string_view b) const { return v.nameAt(a) < b; }
      bool operator()(std::string_view a, uint32_t b) const { return a < v.nameAt(b); }
    };
    return std::equal_range(byName_.begin(), byName_.end(), name, ByName{*this});
  }

  const std::vector<FileEntry>& files_;
  std::vector<uint32_t> byName_;
};

std::string tooLargeEntry(uint64_t size) {
  return "条目过大 (" + humanSizeU(size) + ")";
}
constexpr const char* kManifestReadFailed = "读取 manifest 失败: ";

} // namespace

Result<std::string> readZipEntry(zip::Reader& reader, const zip::Entry& entry) {
  if (entry.uncompressedSize > static_cast<uint64_t>(maxManifestBytes))
    return fail(tooLargeEntry(entry.uncompressedSize), ErrorKind::ZipTooLarge);
  auto stream = reader.openEntry(entry);
  if (!stream) return fail(stream.error());
  const size_t limit = static_cast<size_t>(maxManifestBytes) + 1;
  // Room for the recorded size (bounded above), left unwritten: the recorded size is only a
  // claim, and memory not written to costs nothing. An honest manifest so lands in one buffer,
  // never copied nor freed part way: freeing large buffers one after the other (64 KiB, then
  // twice that, up to maxManifestBytes) would teach the C library's allocator to keep that much memory
  // in every hashing thread for the rest of the verification.
  auto room = [](char*, size_t n) { return n; };
  std::string out;
  out.resize_and_overwrite(
      std::min(limit, std::max<size_t>(64 * 1024, static_cast<size_t>(entry.uncompressedSize) + 1)), room);
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize_and_overwrite(std::min(limit, out.size() * 2), room);
    auto n = (*stream)->read(out.data() + got, out.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got == limit)
    return fail("条目超过 " + text::humanSize(maxManifestBytes) + " 上限", ErrorKind::ZipTooLarge);
  out.resize(got);
  if (out.capacity() - got > got / 8) out.shrink_to_fit();
  return out;
}

Result<std::string> hashZipEntry(zip::Reader& reader, const zip::Entry& entry) {
  return hashEntryContent(reader, entry, [](size_t) { return true; }, false);
}

Result<VerifyResult> examineArchive(std::string_view manifestText, ArchiveView& archive, KeepLists keep,
                                    const RestorePlace& place) {
  DigestPlan plan(archive);
  auto decoded = decodeManifest(manifestText, plan);
  if (!decoded)
    return failWrap("manifest 解析失败（文件可能损坏）: ", decoded.error(), {}, ErrorKind::ManifestDamaged);
  VerifyResult res;
  res.manifest = std::move(*decoded);
  const Manifest& m = res.manifest;
  if (m.Version != kManifestVersion)
    return fail("备份格式版本不兼容（manifest 版本 " + std::to_string(m.Version) + "，本工具支持 " +
                    std::to_string(kManifestVersion) + "）",
                ErrorKind::ManifestVersion);
  if (m.Tool != kManifestTool)
    return fail("manifest 非本工具生成（tool=" + text::quote(m.Tool) + "）", ErrorKind::NotOurBackup);
  res.listedFiles = plan.files;

  // Every file the restore would write, known before any name is checked against the others.
  NameSet names;
  for (size_t e : plan.order) names.addFile(archive.nameAt(e));
  names.sealFiles();
  archive.expectDigests(std::move(plan.order));
  const CountingSink& counted = plan;
  {
    // The lists a restore takes are not kept here: held beside everything the checks hold, they
    // would set the peak of the largest archives. A third pass collects them once it passed.
    ContentCheck check(archive, counted, std::move(plan.repeated), res, names, place);
    // Decoding is a function of the text alone (a sink cannot stop it), so this pass succeeds as
    // the first did; were it ever to fail, its lists would be partial, so it is not ignored.
    if (auto again = decodeManifest(manifestText, check); !again)
      return failWrap("manifest 解析失败（文件可能损坏）: ", again.error(), {}, ErrorKind::ManifestDamaged);
    check.finish();
  }
  if (keep == KeepLists::No || !res.problems.empty()) return res;
  KeptLists lists(archive, counted, res.manifest);
  if (auto third = decodeManifest(manifestText, lists); !third)
    return failWrap("manifest 解析失败（文件可能损坏）: ", third.error(), {}, ErrorKind::ManifestDamaged);
  return res;
}

Result<VerifyResult> verifyZipFile(const std::string& zipPath, platform::ReadOnlyFileSystem& fs,
                                   const RestorePlace& place, ProgressReporter& progress) {
  return verifyZipFile(zipPath, fs, place, progress, defaultHashWorkers());
}

Result<VerifyResult> verifyZipFile(const std::string& zipPath, platform::ReadOnlyFileSystem& fs,
                                   const RestorePlace& place, ProgressReporter& progress,
                                   unsigned hashWorkers) {
  auto opened = zip::Reader::open(zipPath, fs);
  if (!opened) return failWrap("无法打开 zip 文件: ", opened.error());
  return verifyOpenedZip(**opened, place, hashWorkers, progress);
}

Result<VerifyResult> verifyOpenedZip(zip::Reader& reader, const RestorePlace& place, unsigned hashWorkers,
                                     ProgressReporter& progress) {
  const zip::Entry* me = reader.find(kManifestName);
  if (!me)
    return fail(std::string("包内缺少 ") + kManifestName + "，不是本工具创建的备份", ErrorKind::NotOurBackup);
  if (me->isDirectory()) return fail(std::string(kManifestName) + " 不是文件", ErrorKind::NotOurBackup);
  auto text = readZipEntry(reader, *me);
  if (!text) return failWrap(kManifestReadFailed, text.error());
  ZipView view(reader, hashWorkers, progress);
  return examineArchive(*text, view, KeepLists::Yes, place);
}

std::vector<std::string> problemsOfWrittenArchive(const Manifest& written, const RestorePlace& place) {
  // A data directory of some hundred thousand files lists more than a reader takes in: the
  // archive is whole, yet no verification or restore would read its manifest.
  const std::string text = encodeManifest(written);
  if (text.size() > static_cast<size_t>(maxManifestBytes))
    return {kManifestReadFailed + tooLargeEntry(text.size())};

  WrittenView view(written);
  // Only the problems are wanted: the lists a restore would take are not kept (they would double
  // the written manifest's memory at the backup's peak).
  auto res = examineArchive(text, view, KeepLists::No, place);
  if (!res) return {res.error().message()};
  return std::move(res->problems);
}

} // namespace archive
