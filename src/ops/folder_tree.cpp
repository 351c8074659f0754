/*
 * Keeps folders in a vector, a Node being the index, and finds a child through a map keyed by
 * parent and name. open() climbs to the nearest cached handle, then opens downward, comparing each
 * folder's device and file id with its entry; make() and firstDisplaced() build on it. nodes_ and
 * children_ change without mu_, so add() must not overlap open().
 */
#include "ops/folder_tree.h"

#include <algorithm>

#include "platform/path.h"

namespace ops {

namespace {
// Enough for the folders that neighbouring files of a manifest or of a listing share, and far
// below any limit on open handles.
constexpr size_t kHandlesAtHand = 64;
} // namespace

FolderTree::FolderTree(platform::FileSystem& fs, platform::Dir root, const platform::FileInfo& rootInfo)
    : fs_(fs), root_(std::make_shared<const platform::Dir>(std::move(root))) {
  // The root must be the first entry, since kRoot is index 0; upward walks stop there and never
  // use its kNone parent.
  nodes_.push_back(Entry{kNone, std::string(), rootInfo.device, rootInfo.fileId});
}

std::string FolderTree::key(Node parent, std::string_view name) {
  // The parent's bytes have a fixed length, so the name needs no separator: different pairs cannot
  // give the same key.
  std::string k(reinterpret_cast<const char*>(&parent), sizeof parent);
  k.append(name);
  return k;
}

FolderTree::Node FolderTree::find(Node parent, std::string_view name) const {
  auto it = children_.find(key(parent, name));
  return it == children_.end() ? kNone : it->second;
}

FolderTree::Node FolderTree::add(Node parent, const std::string& name, const platform::FileInfo& info) {
  const Node n = static_cast<Node>(nodes_.size());
  nodes_.push_back(Entry{parent, name, info.device, info.fileId});
  children_.emplace(key(parent, name), n);
  return n;
}

Result<FolderTree::Node> FolderTree::make(Node parent, const std::string& name) {
  if (Node known = find(parent, name); known != kNone) return known;
  auto at = open(parent);
  if (!at) return fail(at.error());
  if (auto made = fs_.makeDirAt(**at, name); !made) return fail(made.error());
  auto child = fs_.openDirAt(**at, name);
  if (!child) return fail(child.error());
  auto info = fs_.dirInfo(*child);
  if (!info) return fail(info.error());
  // Recorded only once the new folder is open and its identity read, so a failure above adds no
  // node.
  const Node n = add(parent, name, *info);
  // The next level of a chain is made in this one: at hand, each level costs one step.
  std::lock_guard<std::mutex> lock(mu_);
  remember(n, std::make_shared<const platform::Dir>(std::move(*child)));
  return n;
}

void FolderTree::forget(Node n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_.erase(n) > 0) order_.remove(n);
}

void FolderTree::remember(Node n, std::shared_ptr<const platform::Dir> dir) {
  // Queued only when newly cached, so order_ and cached_ hold the same nodes. The earliest queued
  // is dropped first, and a cache hit does not move a node back. A dropped handle stays open while
  // a caller still shares it.
  if (cached_.emplace(n, std::move(dir)).second) order_.push_back(n);
  while (order_.size() > kHandlesAtHand) {
    cached_.erase(order_.front());
    order_.pop_front();
  }
}

Result<std::shared_ptr<const platform::Dir>> FolderTree::open(Node n) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Node> down;
  std::shared_ptr<const platform::Dir> at;
  for (Node a = n;; a = nodes_[a].parent) {
    if (a == kRoot) {
      at = root_;
      break;
    }
    if (auto it = cached_.find(a); it != cached_.end()) {
      at = it->second;
      break;
    }
    down.push_back(a);
  }
  // For a/b/c with only a cached, down holds c, then b; reading it backwards opens b in a, then c
  // in b.
  for (auto it = down.rbegin(); it != down.rend(); ++it) {
    const Entry& e = nodes_[*it];
    auto child = fs_.openDirAt(*at, e.name);
    if (!child) return fail(child.error());
    auto info = fs_.dirInfo(*child);
    if (!info) return fail(info.error());
    if (info->device != e.device || info->fileId != e.fileId)
      return fail(Error("open directory " + child->path() + ": not the folder that was there before"));
    at = std::make_shared<const platform::Dir>(std::move(*child));
  }
  if (!down.empty()) remember(n, at);
  return at;
}

Result<FolderTree::Node> FolderTree::firstDisplaced() {
  auto same = [](const Result<platform::FileInfo>& now, const Entry& e) {
    return now && now->isDir && !now->isLink && now->device == e.device && now->fileId == e.fileId;
  };
  // Looked up by path, since the handle in root_ would still reach the folder after a rename.
  if (auto top = fs_.statEntry(root_->path()); !same(top, nodes_[kRoot])) {
    if (!top && top.error().kind() != ErrorKind::NotFound) return fail(top.error());
    return kRoot;
  }
  // Parents come before their children: a child is checked only once its parent is in place.
  for (Node n = 1; n < nodes_.size(); ++n) {
    auto parent = open(nodes_[n].parent);
    if (!parent) return fail(parent.error());
    auto now = fs_.statAt(**parent, nodes_[n].name);
    // A missing name counts as displaced; any other error leaves the answer unknown and is
    // returned.
    if (!now && now.error().kind() != ErrorKind::NotFound) return fail(now.error());
    if (!same(now, nodes_[n])) return n;
  }
  return kNone;
}

std::string FolderTree::relPath(Node n) const {
  std::vector<Node> up;
  for (Node a = n; a != kRoot; a = nodes_[a].parent) up.push_back(a);
  std::string out;
  for (auto it = up.rbegin(); it != up.rend(); ++it)
    out = out.empty() ? nodes_[*it].name : path::join(out, nodes_[*it].name);
  return out;
}

} // namespace ops
