/*
 * Describes the policy file's JSON schema as frames and slots for JsonReader, reads and checks the
 * network policy, and reports its problems. Record frames bind member names to slots that write
 * into a PolicyFile, NetworkPolicy or a sandbox variant, and a slot that opens an object pushes
 * the frame reading it. The sandbox is a variant tagged by "type", which may follow other members,
 * so SandboxFrame records those members and replays them into the variant's frame once the tag is
 * read. compile_network_policy runs read, check and matcher creation in turn, each failure
 * becoming a NetworkPolicyProblem with a short and a readable text. unknown_members and
 * decision_log_path work on a raw JSON tree, using the frames only for their member names.
 */
#include "policy/policy.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

#include "text/json_reader.hpp"
#include "text/printable.hpp"

namespace tarnel {
namespace {

using nlohmann::json;

// An object whose members are arrays of strings.
class PathMapFrame final : public Frame {
 public:
  explicit PathMapFrame(PathMap& target) : target_(target) {}
  bool key(JsonReader& reader, std::string&& name) override {
    // A repeated member name fails instead of replacing the earlier list.
    const auto [entry, added] = target_.try_emplace(std::move(name));
    if (!added) return reader.fail("duplicate field `" + entry->first + "`");
    // paths_ is rebuilt around the new entry's list, so slot() hands the array that follows to
    // that entry.
    paths_.emplace(entry->second);
    return true;
  }
  Slot& slot() override { return *paths_; }
  bool close(JsonReader&) override { return true; }

 private:
  PathMap& target_;
  std::optional<StringListSlot> paths_;
};

// A path map, or null for none.
class PathMapSlot final : public ContainerSlot {
 public:
  explicit PathMapSlot(std::optional<PathMap>& target)
      : ContainerSlot("an object of arrays of strings, or null"), target_(target) {}
  bool scalar(JsonReader& reader, json&& value) override {
    // null clears the map to none; any other scalar goes to ContainerSlot::scalar.
    if (!value.is_null()) return ContainerSlot::scalar(reader, std::move(value));
    target_.reset();
    return true;
  }
  bool open(JsonReader& reader, bool object) override {
    if (!object) return wrong_container(reader, object);
    // An object replaces any earlier map with an empty one, which the pushed frame fills.
    reader.push(std::make_unique<PathMapFrame>(target_.emplace()));
    return true;
  }

 private:
  std::optional<PathMap>& target_;
};

constexpr std::array<NamedValue<ReadBoundary>, 2> kReadBoundaries = {{
    {"system", ReadBoundary::system},
    {"workspace", ReadBoundary::workspace},
}};
constexpr std::array<NamedValue<DefaultAction>, 2> kDefaultActions = {{
    {"allow", DefaultAction::allow},
    {"deny", DefaultAction::deny},
}};
constexpr std::array<NamedValue<LogFormat>, 1> kLogFormats = {{{"jsonl", LogFormat::jsonl}}};
// Their order is relied on: Tag and unknown_members pick a variant by index 0, 1 or 2.
constexpr std::array<std::string_view, 3> kSandboxTypes = {"insecure_none", "workspace_readwrite",
                                                           "workspace_readonly"};

std::unique_ptr<RecordFrame> workspace_frame(WorkspaceReadwrite& w) {
  auto frame = std::make_unique<RecordFrame>();
  // The read-write record adds additionalReadwritePaths, disableTmpWrite and blockGitWrites to the
  // read-only one's members.
  frame->add("cwd", make_slot<StringSlot>(w.cwd), true)
      .add("readBoundary", make_enum_slot(w.read_boundary, kReadBoundaries))
      .add("hardcodedReadPaths", make_slot<StringListSlot>(w.hardcoded_read_paths))
      .add("additionalReadwritePaths", make_slot<StringListSlot>(w.additional_readwrite_paths))
      .add("additionalReadonlyPaths", make_slot<PathMapSlot>(w.additional_readonly_paths))
      .add("networkAccess", make_slot<BoolSlot>(w.network_access))
      .add("disableTmpWrite", make_slot<BoolSlot>(w.disable_tmp_write))
      .add("blockGitWrites", make_slot<BoolSlot>(w.block_git_writes))
      .add("ignoreMapping", make_slot<PathMapSlot>(w.ignore_mapping));
  return frame;
}

std::unique_ptr<RecordFrame> workspace_frame(WorkspaceReadonly& w) {
  auto frame = std::make_unique<RecordFrame>();
  frame->add("cwd", make_slot<StringSlot>(w.cwd), true)
      .add("readBoundary", make_enum_slot(w.read_boundary, kReadBoundaries))
      .add("hardcodedReadPaths", make_slot<StringListSlot>(w.hardcoded_read_paths))
      .add("additionalReadonlyPaths", make_slot<PathMapSlot>(w.additional_readonly_paths))
      .add("networkAccess", make_slot<BoolSlot>(w.network_access))
      .add("ignoreMapping", make_slot<PathMapSlot>(w.ignore_mapping));
  return frame;
}

// The sandbox policy, tagged by its "type" member wherever that stands. Members before the tag
// are kept back and read once the tag names the variant.
class SandboxFrame final : public Frame {
 public:
  explicit SandboxFrame(SandboxPolicy& target) : target_(target), tag_(*this) {}

  bool key(JsonReader& reader, std::string&& name) override {
    if (name == "type") {
      // A second "type" fails, even while the first one's value is still pending.
      if (variant_ || reading_tag_) return reader.fail("duplicate field `type`");
      // The key only flags that the next value goes to tag_.
      reading_tag_ = true;
      return true;
    }
    // Once the variant is known, its record checks every name, including those replayed.
    if (variant_) return variant_->key(reader, std::move(name));
    // Before the tag, names_ is the only duplicate check, and the member and its value are
    // recorded into pending_ through recorder_.
    if (!names_.insert(name).second) return reader.fail("duplicate field `" + name + "`");
    return recorder_.key(reader, std::move(name));
  }
  Slot& slot() override {
    if (reading_tag_) return tag_;
    if (variant_) return variant_->slot();
    return recorder_.slot();
  }
  bool close(JsonReader& reader) override {
    // An object without "type" fails at its end, whatever its other members.
    if (!variant_) return reader.fail("missing field `type`");
    return variant_->close(reader);
  }

 private:
  class Tag final : public ScalarSlot {
   public:
    explicit Tag(SandboxFrame& frame) : ScalarSlot(expected_names(kSandboxTypes)), frame_(frame) {}
    bool scalar(JsonReader& reader, json&& value) override {
      // Cleared first, so slot() stops returning the tag whatever the value turns out to be.
      frame_.reading_tag_ = false;
      if (!value.is_string()) return wrong_type(reader, value);
      const auto& name = value.get_ref<const std::string&>();
      if (name == kSandboxTypes[0]) {
        frame_.target_ = InsecureNone{};
        // insecure_none gets a record with no members.
        frame_.variant_ = std::make_unique<RecordFrame>();
      } else if (name == kSandboxTypes[1]) {
        frame_.variant_ = workspace_frame(frame_.target_.emplace<WorkspaceReadwrite>());
      } else if (name == kSandboxTypes[2]) {
        frame_.variant_ = workspace_frame(frame_.target_.emplace<WorkspaceReadonly>());
      } else {
        return reader.fail("unknown variant `" + name + "`, expected " + expected_);
      }
      // Replayed members reach key() again, which now forwards them to variant_.
      return reader.replay(frame_.pending_);
    }

   private:
    SandboxFrame& frame_;
  };

  SandboxPolicy& target_;
  Tag tag_;
  // True only between the "type" key and its value.
  bool reading_tag_ = false;
  std::unordered_set<std::string> names_;  // read before the tag
  std::unique_ptr<RecordFrame> variant_;   // once the tag has been read
  std::vector<JsonEvent> pending_;         // members read before the tag
  // recorder_ writes into pending_, so pending_ must stay declared above it to be constructed
  // first.
  RecorderFrame recorder_{pending_};
};

class SandboxSlot final : public ContainerSlot {
 public:
  explicit SandboxSlot(SandboxPolicy& target) : ContainerSlot("an object"), target_(target) {}
  bool open(JsonReader& reader, bool object) override {
    if (!object) return wrong_container(reader, object);
    reader.push(std::make_unique<SandboxFrame>(target_));
    return true;
  }

 private:
  SandboxPolicy& target_;
};

std::unique_ptr<RecordFrame> policy_file_frame(PolicyFile& p) {
  auto frame = std::make_unique<RecordFrame>();
  frame->add("sandbox", make_slot<SandboxSlot>(p.sandbox), true)
      .add("networkPolicy", make_slot<RawSlot>(p.network_policy))
      .add("networkPolicyStrict", make_slot<BoolSlot>(p.network_policy_strict));
  return frame;
}

std::unique_ptr<RecordFrame> logging_frame(LoggingConfig& l) {
  auto frame = std::make_unique<RecordFrame>();
  frame->add("decisionLogPath", make_slot<OptionalStringSlot>(l.decision_log_path))
      .add("logFormat", make_enum_slot(l.log_format, kLogFormats));
  return frame;
}

std::unique_ptr<RecordFrame> network_policy_frame(NetworkPolicy& n) {
  auto frame = std::make_unique<RecordFrame>();
  frame->add("version", make_slot<Uint32Slot>(n.version))
      .add("default", make_enum_slot(n.default_action, kDefaultActions))
      .add("allow", make_slot<StringListSlot>(n.allow))
      .add("deny", make_slot<StringListSlot>(n.deny))
      .add("logging", make_slot<RecordSlot>([&l = n.logging] { return logging_frame(l); }));
  return frame;
}

// Stops at the first bad entry, reporting its list, zero-based index and text; otherwise gives the
// normalized texts in entry order.
tl::expected<std::vector<std::string>, NetworkPolicyProblem> normalized(
    std::string_view list, const std::vector<std::string>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto pattern = parse_pattern(entries[i]);
    if (!pattern) {
      NetworkPolicyProblem problem;
      problem.kind = NetworkPolicyProblem::Kind::entry;
      problem.list = std::string(list);
      problem.index = i;
      problem.entry = entries[i];
      problem.pattern = std::move(pattern.error());
      return tl::unexpected(std::move(problem));
    }
    texts.push_back(std::move(pattern->text));
  }
  return texts;
}

// "allow entry 2" for an element of a list, "member "logging.logFormat"" elsewhere; empty for the
// policy itself.
std::string place_text(const std::vector<JsonReader::PathStep>& path) {
  // Example: a list name then array index 2 gives "allow entry 3", numbers being one-based; steps
  // logging, logFormat give "member " and the quoted "logging.logFormat".
  if (path.size() == 2 && !path[0].in_array && path[1].in_array) {
    return printable(path[0].name) + " entry " + std::to_string(path[1].index + 1);
  }
  std::string names;
  for (const auto& step : path) {
    if (!names.empty()) names += '.';
    names += step.in_array ? "[" + std::to_string(step.index + 1) + "]" : step.name;
  }
  return names.empty() ? names : "member " + quoted_text(names);
}

}  // namespace

tl::expected<PolicyFile, std::string> read_policy_file(std::string_view text) {
  PolicyFile policy;
  RecordSlot root([&policy] { return policy_file_frame(policy); });
  // Any reader failure comes back as its error text.
  if (auto error = JsonReader(text, root).run()) return tl::unexpected(std::move(*error));
  return policy;
}

std::optional<std::string> decision_log_path(std::string_view text) {
  std::optional<json> value;
  RawSlot root(value);
  // Works on the raw tree, so a file the schema rejects can still yield a path. A missing or
  // non-object step, or a value that is not a string, yields none.
  if (JsonReader(text, root).run() || !value || !value->is_object()) return std::nullopt;
  const json* node = &*value;
  for (const char* name : {"networkPolicy", "logging", "decisionLogPath"}) {
    if (!node->is_object()) return std::nullopt;
    const auto member = node->find(name);
    if (member == node->end()) return std::nullopt;
    node = &*member;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

std::optional<std::string> network_policy_json(const PolicyFile& policy) {
  if (!policy.network_policy) return std::nullopt;
  // Indent -1 gives compact output, false keeps non-ASCII unescaped, and replace substitutes
  // invalid UTF-8 instead of throwing.
  return policy.network_policy->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string NetworkPolicyProblem::display() const {
  switch (kind) {
    case Kind::parse:
      // position is the rest of the reader's error text after the description.
      return "policy parse error (" + description + position + ")";
    case Kind::version:
      return "policy validation error (unsupported policy version " + std::to_string(version) + ")";
    case Kind::entry:
      return "policy validation error (" + list + " invalid: " + pattern.display() + ")";
    case Kind::other:
      break;
  }
  return description;
}

std::string NetworkPolicyProblem::readable() const {
  std::string text = "invalid network policy: ";
  switch (kind) {
    case Kind::parse: {
      const std::string place = place_text(path);
      if (!place.empty()) text += place + ": ";
      return text + printable(description);
    }
    case Kind::version:
      return text + "\"version\" is " + std::to_string(version) + "; only version 1 is known";
    case Kind::entry:
      // The zero-based index is shown one-based.
      return text + list + " entry " + std::to_string(index + 1) + " " + quoted_text(entry) + ": " +
             pattern.message;
    case Kind::other:
      break;
  }
  return text + printable(description);
}

tl::expected<NetworkPolicy, NetworkPolicyProblem> read_network_policy(std::string_view text) {
  NetworkPolicy policy;
  RecordSlot root([&policy] { return network_policy_frame(policy); });
  JsonReader reader(text, root);
  if (auto error = reader.run()) {
    NetworkPolicyProblem problem;
    problem.kind = NetworkPolicyProblem::Kind::parse;
    problem.description = reader.error_description();
    // The reader's error text starts with the description; the rest is kept as position.
    problem.position = error->substr(problem.description.size());
    problem.path = reader.error_path();
    return tl::unexpected(std::move(problem));
  }
  return policy;
}

tl::expected<NetworkPolicy, NetworkPolicyProblem> check_network_policy(NetworkPolicy policy) {
  if (policy.version != 1) {
    NetworkPolicyProblem problem;
    problem.kind = NetworkPolicyProblem::Kind::version;
    problem.version = policy.version;
    return tl::unexpected(std::move(problem));
  }
  // Deny is checked before allow, so a bad deny entry is reported first; on success both lists
  // hold normalized texts.
  auto deny = normalized("deny", policy.deny);
  if (!deny) return tl::unexpected(std::move(deny.error()));
  auto allow = normalized("allow", policy.allow);
  if (!allow) return tl::unexpected(std::move(allow.error()));
  policy.deny = std::move(*deny);
  policy.allow = std::move(*allow);
  return policy;
}

tl::expected<NetworkPolicy, std::string> parse_network_policy(std::string_view text) {
  auto policy = read_network_policy(text);
  // The string form is the short display text.
  if (!policy) return tl::unexpected(policy.error().display());
  return std::move(*policy);
}

tl::expected<NetworkPolicy, std::string> validate_network_policy(NetworkPolicy policy) {
  auto checked = check_network_policy(std::move(policy));
  if (!checked) return tl::unexpected(checked.error().display());
  return std::move(*checked);
}

tl::expected<CompiledNetworkPolicy, NetworkPolicyProblem> compile_network_policy(
    std::string_view text) {
  auto written = read_network_policy(text);
  if (!written) return tl::unexpected(std::move(written.error()));
  // check takes a copy, so written keeps the entries as given.
  auto validated = check_network_policy(*written);
  if (!validated) return tl::unexpected(std::move(validated.error()));
  // Built from the entries as written, as the proxy child builds it: a normalized text does not
  // always read back as its pattern.
  auto matcher =
      NetworkPolicyMatcher::create(written->deny, written->allow, validated->default_action);
  if (!matcher) {
    NetworkPolicyProblem problem;
    // Only the matcher's display text is kept, in description.
    problem.description = matcher.error().display();
    return tl::unexpected(std::move(problem));
  }
  return CompiledNetworkPolicy{std::move(*written), std::move(*validated), std::move(*matcher)};
}

std::vector<UnknownMember> unknown_members(std::string_view text) {
  std::vector<UnknownMember> unknown;
  std::optional<json> value;
  RawSlot root(value);
  // Unparsable text reports no unknown members.
  if (JsonReader(text, root).run() || !value) return unknown;
  const auto check = [&unknown](const json& object, const std::string& record,
                                const RecordFrame& frame) {
    // A non-object is skipped; each name missing from the frame's names is reported with the
    // record label and the known names.
    if (!object.is_object()) return;
    const auto known = frame.names();
    for (const auto& [name, member] : object.items()) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        unknown.push_back({record, name, known});
      }
    }
  };
  PolicyFile file;
  // The frame is built over a throwaway object only for its names.
  check(*value, "the policy file", *policy_file_frame(file));
  if (const auto sandbox = value->find("sandbox");
      sandbox != value->end() && sandbox->is_object()) {
    const auto type = sandbox->find("type");
    const std::string name =
        type != sandbox->end() && type->is_string() ? type->get<std::string>() : std::string();
    const std::string record = "the " + quoted_text(name) + " sandbox";
    WorkspaceReadwrite readwrite;
    WorkspaceReadonly readonly;
    std::unique_ptr<RecordFrame> frame;
    // A missing or unknown type picks no frame, and the sandbox's members are left unchecked.
    if (name == kSandboxTypes[0]) frame = std::make_unique<RecordFrame>();
    if (name == kSandboxTypes[1]) frame = workspace_frame(readwrite);
    if (name == kSandboxTypes[2]) frame = workspace_frame(readonly);
    if (frame) {
      // The variant records do not list "type", which SandboxFrame handles itself, so it is added
      // here to keep it from being reported.
      frame->add("type", make_slot<SkipSlot>());
      check(*sandbox, record, *frame);
    }
  }
  if (const auto network = value->find("networkPolicy");
      network != value->end() && network->is_object()) {
    NetworkPolicy policy;
    check(*network, "the network policy", *network_policy_frame(policy));
    // Logging is checked only when present, and check skips it when it is not an object.
    if (const auto logging = network->find("logging"); logging != network->end()) {
      check(*logging, "the network policy's \"logging\"", *logging_frame(policy.logging));
    }
  }
  return unknown;
}

bool network_access(const SandboxPolicy& sandbox) {
  if (const auto* w = std::get_if<WorkspaceReadwrite>(&sandbox)) return w->network_access;
  if (const auto* r = std::get_if<WorkspaceReadonly>(&sandbox)) return r->network_access;
  // Any variant other than the two workspace ones, such as insecure_none, reports network access.
  return true;
}

}  // namespace tarnel
