#include "archive/name_set.h"

#include <algorithm>
#include <random>
#include <string>

#include "disk_names.h"
#include "text/text.h"

namespace archive {

namespace {

// FNV-1a, 64 bits: the hash of every prefix of a name comes out on the way through it. Two
// names of one hash are taken as one name; that can only turn an archive away, never let one
// through.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t step(uint64_t h, unsigned char c) {
  return (h ^ c) * kFnvPrime;
}

// The directories above a name, by the end of each within it ("data" excluded: it is the data
// directory itself).
template <typename F> void forEachParent(std::string_view name, F&& f) {
  for (size_t slash = name.find('/', kArchiveDataPrefix.size()); slash != std::string_view::npos;
       slash = name.find('/', slash + 1))
    f(slash);
}

// The finisher of SplitMix64: every bit of the result depends on every bit of h, so the low
// bits index the table evenly however the names were chosen.
uint64_t mix(uint64_t h) {
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

uint64_t drawSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

constexpr size_t kFirstSlots = 1024;

} // namespace

NameSet::NameSet(NameSystem system, size_t maxCaseNames, size_t maxFolders)
    : system_(system), maxCaseNames_(maxCaseNames), seed_(drawSeed()), maxFolders_(maxFolders) {}

uint64_t NameSet::exactHash(std::string_view s) {
  uint64_t h = kFnvOffset;
  for (unsigned char c : s) h = step(h, c);
  return h;
}

void NameSet::sealFiles() {
  std::sort(files_.begin(), files_.end());
  files_.erase(std::unique(files_.begin(), files_.end()), files_.end());
  files_.shrink_to_fit();
}

bool NameSet::isFile(uint64_t hash) const {
  return std::binary_search(files_.begin(), files_.end(), hash);
}

Status NameSet::checkParents(std::string_view name) {
  uint64_t h = kFnvOffset;
  size_t done = 0;
  Status found;
  forEachParent(name, [&](size_t slash) {
    for (; done < slash; ++done) h = step(h, static_cast<unsigned char>(name[done]));
    if (found && isFile(h))
      found = fail("上级路径是文件: " + text::displayName(name.substr(0, slash)) + "，" +
                   text::displayName(name));
  });
  return found;
}

void NameSet::grow() {
  std::vector<uint64_t> keys(foldKeys_.empty() ? kFirstSlots : foldKeys_.size() * 2, 0);
  std::vector<uint32_t> marks(keys.size(), 0);
  const size_t mask = keys.size() - 1;
  for (size_t i = 0; i < foldKeys_.size(); ++i) {
    if (foldKeys_[i] == 0) continue;
    size_t k = static_cast<size_t>(foldKeys_[i]) & mask;
    while (keys[k] != 0) k = (k + 1) & mask;
    keys[k] = foldKeys_[i];
    marks[k] = exactMarks_[i];
  }
  foldKeys_.swap(keys);
  exactMarks_.swap(marks);
}

Status NameSet::countFolders(std::string_view name, bool isDir) {
  if (foldersFull_) return {};
  // The seeded hash of each folder the name implies ("data/" excluded), shortest first.
  folderScratch_.clear();
  uint64_t h = kFnvOffset ^ seed_;
  size_t done = 0;
  auto keep = [&](size_t end) {
    for (; done < end; ++done) h = step(h, static_cast<unsigned char>(name[done]));
    const uint64_t key = mix(h);
    folderScratch_.push_back(key == 0 ? 1 : key);
  };
  forEachParent(name, keep);
  if (isDir && name.size() > kArchiveDataPrefix.size()) keep(name.size());
  // From the deepest up: a folder counted before brought the folders above it in with it.
  for (auto it = folderScratch_.rbegin(); it != folderScratch_.rend(); ++it) {
    if (!folderKeys_.empty()) {
      const size_t mask = folderKeys_.size() - 1;
      size_t k = static_cast<size_t>(*it) & mask;
      while (folderKeys_[k] != 0 && folderKeys_[k] != *it) k = (k + 1) & mask;
      if (folderKeys_[k] == *it) break;
    }
    if (folderCount_ >= maxFolders_) {
      foldersFull_ = true;
      full_ = true; // refused: the letter-case table holds what it has, and adds no more
      return fail("还原要建立的目录超过 " + std::to_string(maxFolders_) +
                  " 个（各级上级目录都计在内）: " + text::displayName(name));
    }
    if ((folderCount_ + 1) * 4 > folderKeys_.size() * 3) {
      std::vector<uint64_t> keys(folderKeys_.empty() ? kFirstSlots : folderKeys_.size() * 2, 0);
      const size_t mask = keys.size() - 1;
      for (uint64_t key : folderKeys_) {
        if (key == 0) continue;
        size_t k = static_cast<size_t>(key) & mask;
        while (keys[k] != 0) k = (k + 1) & mask;
        keys[k] = key;
      }
      folderKeys_.swap(keys);
    }
    const size_t mask = folderKeys_.size() - 1;
    size_t k = static_cast<size_t>(*it) & mask;
    while (folderKeys_[k] != 0) k = (k + 1) & mask;
    folderKeys_[k] = *it;
    ++folderCount_;
  }
  return {};
}

Status NameSet::checkCase(std::string_view name) {
  if (system_ != NameSystem::Windows) return {};
  const std::string folded = text::foldCase(name);
  // Every prefix ending at a "/" (and the name itself) in both forms; folding never adds or
  // removes a "/", so the k-th one of each ends the same directory.
  prefixes_.clear(); // (folded, exact), shortest first
  {
    const uint64_t basis = kFnvOffset ^ seed_;
    uint64_t he = basis, hf = basis;
    size_t i = 0, j = 0;
    for (;;) {
      const size_t se = name.find('/', i), sf = folded.find('/', j);
      const size_t ee = se == std::string_view::npos ? name.size() : se;
      const size_t ef = sf == std::string::npos ? folded.size() : sf;
      for (; i < ee; ++i) he = step(he, static_cast<unsigned char>(name[i]));
      for (; j < ef; ++j) hf = step(hf, static_cast<unsigned char>(folded[j]));
      if (ee > 5) {
        const uint64_t key = mix(hf);
        prefixes_.emplace_back(key == 0 ? 1 : key, static_cast<uint32_t>(mix(he ^ kFnvPrime)));
      }
      if (se == std::string_view::npos || sf == std::string::npos) break;
      he = step(he, '/');
      hf = step(hf, '/');
      ++i;
      ++j;
    }
  }
  // From the name up: a directory already in the table brought its parents in with it.
  for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it) {
    const auto [key, mark] = *it;
    if (!foldKeys_.empty()) {
      const size_t mask = foldKeys_.size() - 1;
      size_t k = static_cast<size_t>(key) & mask;
      while (foldKeys_[k] != 0 && foldKeys_[k] != key) k = (k + 1) & mask;
      if (foldKeys_[k] == key) {
        if (exactMarks_[k] != mark) return fail("与另一路径仅大小写不同: " + text::displayName(name));
        break;
      }
    }
    if (full_) continue; // refused already: the names held are still compared, none is added
    if (foldedCount_ >= maxCaseNames_) {
      full_ = true;
      return fail("文件与目录超过 " + std::to_string(maxCaseNames_) +
                  " 个，无法核对大小写: " + text::displayName(name));
    }
    if ((foldedCount_ + 1) * 4 > foldKeys_.size() * 3) grow();
    const size_t mask = foldKeys_.size() - 1;
    size_t k = static_cast<size_t>(key) & mask;
    while (foldKeys_[k] != 0) k = (k + 1) & mask;
    foldKeys_[k] = key;
    exactMarks_[k] = mark;
    ++foldedCount_;
  }
  return {};
}

Status NameSet::checkFile(std::string_view name) {
  if (auto r = checkParents(name); !r) return r;
  if (auto r = countFolders(name, false); !r) return r;
  return checkCase(name);
}

Status NameSet::checkDir(std::string_view name) {
  if (isFile(exactHash(name))) return fail("既是文件又是目录: " + text::displayName(name));
  if (auto r = checkParents(name); !r) return r;
  if (auto r = countFolders(name, true); !r) return r;
  return checkCase(name);
}

} // namespace archive
