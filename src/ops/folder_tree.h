// The folders below one folder the tool opened itself (staging, the old data being removed), as
// (parent, name) nodes: its size is the number of folders, whatever their depth. Every folder is
// reached through handles, from its nearest folder whose handle is at hand, one level at a time;
// no link is followed at any level, and each folder opened is proved to be the one recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "platform/fs.h"

namespace ops {

class FolderTree {
public:
  using Node = uint32_t;
  static constexpr Node kRoot = 0;
  static constexpr Node kNone = UINT32_MAX;

  FolderTree(platform::FileSystem& fs, platform::Dir root, const platform::FileInfo& rootInfo);
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // The child folder `name` of `parent` that the tree knows, or kNone.
  Node find(Node parent, std::string_view name) const;
  // Creates the folder `name` in `parent` and records it; one that the tree knows is returned as
  // it is. Anything else already at that name (a folder, a file, a link someone put there)
  // fails. On one thread, while no other thread uses the tree.
  Result<Node> make(Node parent, const std::string& name);
  // Records the existing folder `name` of `parent` with its identity (a walk of what is there).
  Node add(Node parent, const std::string& name, const platform::FileInfo& info);

  // A handle on the folder, from the nearest one at hand; fails when a folder on the way is no
  // longer the one recorded (swapped for a link, or for another folder). Safe on many threads.
  Result<std::shared_ptr<const platform::Dir>> open(Node n);

  // The first folder that is no longer at its name (the root: at the path it was opened at) as
  // the one recorded, or kNone: a link or another folder put in its place. The handles at hand
  // still reach the folders that were made, so what they read proves nothing of what a step by
  // path (a rename of the whole tree) would take.
  Result<Node> firstDisplaced();

  // Closes the handle kept at hand for the folder, if any: on Windows a folder stays in its
  // parent, pending deletion, while a handle on it is open, so its parent could not go.
  void forget(Node n);
  size_t size() const { return nodes_.size(); }
  Node parentOf(Node n) const { return nodes_[n].parent; }
  const std::string& nameOf(Node n) const { return nodes_[n].name; }
  uint64_t deviceOf(Node n) const { return nodes_[n].device; }
  // The folder's path relative to the root, with native separators ("" for the root).
  std::string relPath(Node n) const;
  const platform::Dir& root() const { return *root_; }

private:
  struct Entry {
    Node parent;
    std::string name;
    uint64_t device;
    uint64_t fileId;
  };
  static std::string key(Node parent, std::string_view name);
  void remember(Node n, std::shared_ptr<const platform::Dir> dir); // under mu_

  platform::FileSystem& fs_;
  std::shared_ptr<const platform::Dir> root_;
  std::vector<Entry> nodes_;
  std::unordered_map<std::string, Node> children_;
  std::mutex mu_;
  // The handles at hand besides the root: the most recently opened ones, a bounded number.
  std::unordered_map<Node, std::shared_ptr<const platform::Dir>> cached_;
  std::list<Node> order_;
};

} // namespace ops
