#include "archive/name_set.h"

#include <algorithm>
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

// A table past this many names says nothing more about letter case: the check gives up
// rather than grow without end (a real data directory has far fewer).
constexpr size_t kMaxFoldedNames = size_t{1} << 20;

} // namespace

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

Status NameSet::checkCase(std::string_view name) {
  if (system_ != NameSystem::Windows) return {};
  if (foldedCount_ >= kMaxFoldedNames) return {};
  if (folded_.empty()) folded_.assign(1024, {0, 0});
  const std::string lower = text::foldCase(name);
  // Every prefix ending at a "/" (and the name itself) in both forms; folding never adds or
  // removes a "/", so the k-th one of each ends the same directory.
  std::vector<std::pair<uint64_t, uint64_t>> prefixes; // (folded, exact), shortest first
  {
    uint64_t he = kFnvOffset, hf = kFnvOffset;
    size_t i = 0, j = 0;
    for (;;) {
      const size_t se = name.find('/', i), sf = lower.find('/', j);
      const size_t ee = se == std::string_view::npos ? name.size() : se;
      const size_t ef = sf == std::string::npos ? lower.size() : sf;
      for (; i < ee; ++i) he = step(he, static_cast<unsigned char>(name[i]));
      for (; j < ef; ++j) hf = step(hf, static_cast<unsigned char>(lower[j]));
      if (ee > 5) prefixes.emplace_back(hf | 1, he); // 0 marks an empty slot
      if (se == std::string_view::npos || sf == std::string::npos) break;
      he = step(he, '/');
      hf = step(hf, '/');
      ++i;
      ++j;
    }
  }
  // From the name up: a directory already in the table brought its parents in with it.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    const auto [fold, exact] = *it;
    size_t mask = folded_.size() - 1, k = static_cast<size_t>(fold) & mask;
    while (folded_[k].first != 0 && folded_[k].first != fold) k = (k + 1) & mask;
    if (folded_[k].first == fold) {
      if (folded_[k].second != exact) return fail("与另一路径仅大小写不同: " + text::displayName(name));
      break;
    }
    folded_[k] = {fold, exact};
    if (++foldedCount_ * 2 > folded_.size()) {
      std::vector<std::pair<uint64_t, uint64_t>> old(folded_.size() * 2, {0, 0});
      old.swap(folded_);
      mask = folded_.size() - 1;
      for (const auto& e : old) {
        if (e.first == 0) continue;
        size_t m = static_cast<size_t>(e.first) & mask;
        while (folded_[m].first != 0) m = (m + 1) & mask;
        folded_[m] = e;
      }
    }
    if (foldedCount_ >= kMaxFoldedNames) break;
  }
  return {};
}

Status NameSet::checkFile(std::string_view name) {
  if (auto r = checkParents(name); !r) return r;
  return checkCase(name);
}

Status NameSet::checkDir(std::string_view name) {
  if (isFile(exactHash(name))) return fail("既是文件又是目录: " + text::displayName(name));
  if (auto r = checkParents(name); !r) return r;
  return checkCase(name);
}

} // namespace archive
