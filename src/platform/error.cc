// SPDX-License-Identifier: Apache-2.0
#include "platform/error.h"

#include <cstring>

namespace orvane::platform {

// Builds errors as shared, constant nodes, so copying an Error copies a pointer, and wrapping
// makes a new node that holds its causes. An identity enters through the Sentinel constructor, is
// copied by WithErrorLine and is matched by address in Is, which searches the causes as well.
struct Error::Node {
  std::string text;
  const Sentinel* identity = nullptr;
  std::vector<Error> causes;
  std::vector<std::string> lines = {};
};

namespace {
// Allocated on first use and deliberately not freed, so default-constructed errors share one node
// that stays valid during static destruction.
const std::shared_ptr<const Error::Node>& emptyNode() {
  static const auto* node =
      new std::shared_ptr<const Error::Node>(std::make_shared<const Error::Node>());
  return *node;
}
}  // namespace

Error::Error() : node_(emptyNode()) {}

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{sentinel.text, &sentinel, {}})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}}));
}

const std::string& Error::Text() const { return node_->text; }
const Sentinel* Error::Identity() const { return node_->identity; }
const std::vector<Error>& Error::Causes() const { return node_->causes; }

const std::vector<std::string>& Error::Lines() const { return node_->lines; }

// Works on a copy because other Error values may share the node. Identity and causes are copied
// too, so Is answers the same for the result.
Error WithErrorLine(const Error& err, std::string line) {
  Error::Node node = *err.node_;
  node.lines.push_back(std::move(line));
  return Error(std::make_shared<const Error::Node>(std::move(node)));
}

// The new node has no identity and no lines of its own: sentinels and lines of either part are
// reached through Causes.
Error Wrap(const Error& outer, const Error& inner) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{outer.Text() + ": " + inner.Text(), nullptr, {outer, inner}}));
}

bool Is(const Error& err, const Sentinel& target) {
  // Iterative walk: wrapped chains built from outside input can be deep.
  std::vector<const Error*> pending{&err};
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (e->Identity() == &target) {
      return true;
    }
    // The pointers stay valid because `err` keeps the whole tree of nodes alive during the walk.
    for (const Error& cause : e->Causes()) {
      pending.push_back(&cause);
    }
  }
  return false;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error::New(std::move(text));
}

std::string DurationText(std::chrono::milliseconds d) {
  // 120000 ms gives "120s", 1500 ms stays "1500ms" and zero gives "0s".
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

std::string SizeText(size_t bytes) {
  // Zero is a multiple too, so it is excluded to read "0 bytes"; 67108864 gives "64 MiB".
  if (bytes > 0 && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace orvane::platform
