/*
 * Drives nlohmann's SAX parser over the text and passes each event to typed destinations,
 * reporting the first problem with its line, column and path. Every event goes through JsonReader.
 * The top-level value goes to the root slot, and a slot that accepts a container pushes a frame
 * onto a stack. That frame picks the slot for each key or element, and its close runs on the
 * matching bracket. RecordFrame matches members by name, RawFrame copies a subtree into a json
 * value, and RecorderFrame stores events with their offsets so that replay can feed them to slots
 * later. offset_, depth_ and path_ are updated before an event is handed on, so a failure reports
 * where that event was read.
 */
#include "text/json_reader.hpp"

#include <algorithm>
#include <iterator>

namespace tarnel {
namespace {

using nlohmann::json;

// nlohmann's SAX events carry no position, so the lexer reads through this iterator, which
// records how far it has got; each event then lies just behind that point.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* position, JsonReader::Cursor* cursor)
      : position_(position), cursor_(cursor) {}

  reference operator*() const { return *position_; }
  // After each step, cursor_->next points one past the last character the lexer has taken;
  // at_token_end depends on this.
  TrackingIterator& operator++() {
    cursor_->next = ++position_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // The lexer compares its position with the end before every character it reads.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    const bool equal = a.position_ == b.position_;
    // Once set, at_end stays true for the run (run resets it); number() uses it to tell that the
    // lexer found no character after the number.
    if (equal) a.cursor_->at_end = true;
    return equal;
  }

 private:
  const char* position_;
  JsonReader::Cursor* cursor_;
};

// " at line {} column {}" for the character at `offset` (at most the end of the text). Both count
// from 1; a column counts characters, not bytes.
std::string position_text(std::string_view text, std::size_t offset) {
  // Clamped so that a position at the end reports the column after the last character.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's exception text without its "[json.exception...] parse error at ...:" prefix (the
// reader places the problem itself) and without its echo of the token read so far, which can be
// as long as the document and hold any bytes.
std::string reader_description(std::string_view what) {
  // Drops the bracketed exception id and the space after it.
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  // Everything from the echo on is dropped, so only a recognised expected-token suffix comes back.
  constexpr std::string_view kLastRead = "; last read: '";
  const auto echo = what.find(kLastRead);
  if (echo == std::string_view::npos) return std::string(what);
  // What the parser expected, when it says so, follows the echo: one of its token names.
  static constexpr std::array<std::string_view, 15> kTokenNames = {"true literal",
                                                                   "false literal",
                                                                   "null literal",
                                                                   "string literal",
                                                                   "number literal",
                                                                   "'['",
                                                                   "'{'",
                                                                   "']'",
                                                                   "'}'",
                                                                   "':'",
                                                                   "','",
                                                                   "<parse error>",
                                                                   "end of input",
                                                                   "'[', '{', or a literal",
                                                                   "unknown token"};
  std::string description(what.substr(0, echo));
  for (const auto name : kTokenNames) {
    const std::string suffix = "'; expected " + std::string(name);
    // The size test keeps a suffix from being matched inside the "; last read: '" marker itself.
    if (what.size() >= echo + kLastRead.size() + suffix.size() && what.ends_with(suffix)) {
      description += "; expected ";
      description += name;
      break;
    }
  }
  return description;
}

// Accepts any members and elements and keeps nothing; nested containers are skipped through skip_.
class SkipFrame final : public Frame {
 public:
  bool key(JsonReader&, std::string&&) override { return true; }
  Slot& slot() override { return skip_; }
  bool close(JsonReader&) override { return true; }

 private:
  SkipSlot skip_;
};

// Appends each array element to the target; StringListSlot clears the target first.
class StringListFrame final : public Frame {
 public:
  explicit StringListFrame(std::vector<std::string>& target) : element_(target) {}
  // StringListSlot opens this frame only for arrays, so a key here means the input is not the
  // expected list.
  bool key(JsonReader& reader, std::string&&) override { return reader.fail("unexpected member"); }
  Slot& slot() override { return element_; }
  bool close(JsonReader&) override { return true; }

 private:
  class Element final : public ScalarSlot {
   public:
    // "a string" is the expected text that wrong_type reports.
    explicit Element(std::vector<std::string>& target) : ScalarSlot("a string"), target_(target) {}
    bool scalar(JsonReader& reader, json&& value) override {
      if (!value.is_string()) return wrong_type(reader, value);
      target_.push_back(std::move(value.get_ref<std::string&>()));
      return true;
    }

   private:
    std::vector<std::string>& target_;
  };
  Element element_;
};

// Mirrors a container into `node_`; the key event stores name_, and the value that follows is put
// under that name.
class RawFrame final : public Frame {
 public:
  explicit RawFrame(json& node) : node_(node), element_(*this) {}
  bool key(JsonReader&, std::string&& name) override {
    name_ = std::move(name);
    return true;
  }
  Slot& slot() override { return element_; }
  bool close(JsonReader&) override { return true; }

 private:
  json& put(json&& value) {
    // In an object a repeated key replaces the earlier value. In an array the reference to back()
    // stays valid, because a nested frame is closed before its parent appends anything else.
    if (node_.is_object()) return node_[name_] = std::move(value);
    node_.push_back(std::move(value));
    return node_.back();
  }
  class Element final : public Slot {
   public:
    explicit Element(RawFrame& frame) : frame_(frame) {}
    bool scalar(JsonReader&, json&& value) override {
      frame_.put(std::move(value));
      return true;
    }
    bool open(JsonReader& reader, bool object) override {
      // The new container is inserted first, and a child RawFrame then fills it in place.
      reader.push(std::make_unique<RawFrame>(frame_.put(object ? json::object() : json::array())));
      return true;
    }

   private:
    RawFrame& frame_;
  };
  json& node_;
  std::string name_;
  Element element_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonReader

std::optional<std::string> JsonReader::run() {
  if (text_.starts_with("\xEF\xBB\xBF")) {
    offset_ = 0;
    fail("byte order mark not allowed");
    return error_;
  }
  cursor_ = Cursor{text_.data(), false};
  const TrackingIterator first(text_.data(), &cursor_);
  const TrackingIterator last(text_.data() + text_.size(), &cursor_);
  // Not strict: the text after the value is checked below, because nlohmann takes a NUL for the
  // end of its input.
  if (!json::sax_parse(first, last, this, json::input_format_t::json, false)) {
    if (!error_) fail("unexpected input");
    return error_;
  }
  const auto rest = text_.find_first_not_of(" \t\n\r", std::min(offset_ + 1, text_.size()));
  if (rest != std::string_view::npos) {
    offset_ = rest;
    fail("trailing characters");
  }
  return error_;
}

bool JsonReader::fail(std::string description) {
  // Only the first failure matters, because returning false stops the parser. error_description_
  // keeps the bare text and error_path_ the path at the failure.
  error_ = description + position_text(text_, offset_);
  error_description_ = std::move(description);
  error_path_ = path_;
  return false;
}

// Each event gets back the offset where it was read, so an error during replay points there. The
// reader's own offset is restored afterwards.
bool JsonReader::replay(std::vector<JsonEvent>& events) {
  const auto now = offset_;
  for (auto& event : events) {
    offset_ = event.offset;
    if (!dispatch(event)) return false;
  }
  offset_ = now;
  return true;
}

bool JsonReader::null() {
  return value(json(nullptr));
}
bool JsonReader::boolean(bool v) {
  return value(json(v));
}
bool JsonReader::number_integer(json::number_integer_t v) {
  // Only "-0" arrives here without being negative. It stays a signed zero, a floating point
  // value, so that it is not taken for the unsigned 0 it was not written as.
  return number(v == 0 ? json(-0.0) : json(v));
}
bool JsonReader::number_unsigned(json::number_unsigned_t v) {
  return number(json(v));
}
bool JsonReader::number_float(json::number_float_t v, const std::string&) {
  return number(json(v));
}
bool JsonReader::string(std::string& v) {
  return value(json(std::move(v)));
}
bool JsonReader::binary(json::binary_t&) {
  return fail("unexpected binary value");
}
bool JsonReader::start_object(std::size_t) {
  return open(true);
}
bool JsonReader::end_object() {
  return close();
}
bool JsonReader::start_array(std::size_t) {
  return open(false);
}
bool JsonReader::end_array() {
  return close();
}
bool JsonReader::key(std::string& name) {
  at_token_end();
  // Naming the current member here lets an error inside its value report the member in the path.
  if (!path_.empty()) path_.back().name = name;
  return frames_.back()->key(*this, std::move(name));
}
bool JsonReader::parse_error(std::size_t position, const std::string&,
                             const nlohmann::detail::exception& error) {
  // `position` counts the characters read, the offending one included.
  offset_ = position == 0 ? 0 : position - 1;
  return fail(reader_description(error.what()));
}

// Strings, literals and brackets end at the last character the lexer has read.
void JsonReader::at_token_end() {
  // For "[true]" the lexer has taken "[true", so next is 5 and the literal ends at offset 4.
  offset_ = static_cast<std::size_t>(cursor_.next - text_.data()) - 1;
}

Slot& JsonReader::target() {
  // With no frame open, the value is the document itself and goes to root_.
  return frames_.empty() ? root_ : frames_.back()->slot();
}

// The value about to be read is the next element when its container is an array.
void JsonReader::enter_value() {
  // In ["a","b"], the second string gets index 1; count holds the number of elements seen so far.
  if (!path_.empty() && path_.back().in_array) path_.back().index = path_.back().count++;
}

bool JsonReader::value(json&& v) {
  at_token_end();
  enter_value();
  return target().scalar(*this, std::move(v));
}

// The lexer reads one character past a number, unless the number ends the text.
bool JsonReader::number(json&& v) {
  at_token_end();
  // In "[12]" the lexer has also read the "]" (offset 3), so the number ends at 2. In "12" the end
  // stops it, and offset 1 stays.
  if (!cursor_.at_end) --offset_;
  enter_value();
  return target().scalar(*this, std::move(v));
}

bool JsonReader::open(bool object) {
  at_token_end();
  enter_value();
  // The depth is checked before the slot sees the container, so a too-deep document fails at its
  // opening bracket.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  if (!target().open(*this, object)) return false;
  // The path entry is added only after the slot accepted the container, so a rejected container is
  // reported at its parent's path.
  path_.push_back({!object, {}, 0, 0});
  return true;
}

bool JsonReader::close() {
  at_token_end();
  const bool closed = close_frame();  // a record's check of its members still stands inside it
  if (closed && !path_.empty()) path_.pop_back();
  return closed;
}

bool JsonReader::close_frame() {
  // The frame is moved off the stack first, so it stays alive during its own close and the stack
  // already shows its parent.
  const auto frame = std::move(frames_.back());
  frames_.pop_back();
  --depth_;
  return frame->close(*this);
}

// Replayed events skip at_token_end, enter_value and the path, so path_ stays as it was when
// replay was called.
bool JsonReader::dispatch(JsonEvent& event) {
  switch (event.kind) {
    case JsonEvent::Kind::key:
      // A key is only recorded inside an object, whose frame the preceding open event has pushed.
      return frames_.back()->key(*this, std::move(event.value.get_ref<std::string&>()));
    case JsonEvent::Kind::scalar:
      return target().scalar(*this, std::move(event.value));
    case JsonEvent::Kind::open_object:
    case JsonEvent::Kind::open_array:
      ++depth_;  // checked when it was read
      return target().open(*this, event.kind == JsonEvent::Kind::open_object);
    case JsonEvent::Kind::close:
      return close_frame();
  }
  return fail("unexpected event");
}

// ---------------------------------------------------------------------------------------------
// Descriptions

std::string describe(const json& value) {
  // Builds the "found" half of type errors. For 7 it gives "integer `7`".
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // Replacing invalid UTF-8 keeps dump from throwing on string bytes that are not UTF-8.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::object:
      return "object";
    // Anything else, arrays among them, reads "array".
    default:
      return "array";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string container_name(bool object) {
  return object ? "object" : "array";
}

std::string expected_names(std::span<const std::string_view> names) {
  // One name gives "`a`"; three give "one of `a`, `b`, `c`".
  std::string text = names.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Slots

bool SkipSlot::open(JsonReader& reader, bool) {
  // A container in a skipped place is read through and dropped by its own SkipFrame.
  reader.push(std::make_unique<SkipFrame>());
  return true;
}

bool BoolSlot::scalar(JsonReader& reader, json&& value) {
  if (!value.is_boolean()) return wrong_type(reader, value);
  target_ = value.get<bool>();
  return true;
}

bool StringSlot::scalar(JsonReader& reader, json&& value) {
  if (!value.is_string()) return wrong_type(reader, value);
  target_ = std::move(value.get_ref<std::string&>());
  return true;
}

bool OptionalStringSlot::scalar(JsonReader& reader, json&& value) {
  if (value.is_null()) {
    target_.reset();
  } else if (value.is_string()) {
    target_ = std::move(value.get_ref<std::string&>());
  } else {
    return wrong_type(reader, value);
  }
  return true;
}

bool Uint32Slot::scalar(JsonReader& reader, json&& value) {
  // nlohmann counts unsigned numbers as integers too. So 5000000000 and -1 both fail with "invalid
  // value", while 1.5 and -0 (held as -0.0) fail with "invalid type".
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) {
    target_ = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return true;
  }
  if (value.is_number_integer()) {
    return reader.fail("invalid value: " + describe(value) + ", expected " + expected_);
  }
  return wrong_type(reader, value);
}

bool StringListSlot::open(JsonReader& reader, bool object) {
  if (object) return wrong_container(reader, object);
  // Clearing first means a list holds only the elements of its last occurrence.
  target_.clear();
  reader.push(std::make_unique<StringListFrame>(target_));
  return true;
}

bool RawSlot::scalar(JsonReader&, json&& value) {
  if (value.is_null()) {
    target_.reset();
  } else {
    target_ = std::move(value);
  }
  return true;
}

bool RawSlot::open(JsonReader& reader, bool object) {
  // A container replaces any earlier value, and a RawFrame fills it. A null resets the optional,
  // so null and an absent member read alike.
  target_ = object ? json::object() : json::array();
  reader.push(std::make_unique<RawFrame>(*target_));
  return true;
}

RecordFrame& RecordFrame::add(std::string_view name, std::unique_ptr<Slot> slot, bool required) {
  members_.push_back({name, std::move(slot), required, false});
  return *this;
}

bool RecordFrame::key(JsonReader& reader, std::string&& name) {
  // Values of unknown members go to skip_ and are discarded.
  current_ = &skip_;
  const auto member = std::find_if(members_.begin(), members_.end(),
                                   [&](const Member& m) { return m.name == name; });
  if (member != members_.end()) {
    if (member->seen) return reader.fail("duplicate field `" + name + "`");
    member->seen = true;
    current_ = member->slot.get();
  } else if (unknown_.contains(name)) {
    return reader.fail("duplicate field `" + name + "`");
  } else {
    unknown_.insert(std::move(name));
  }
  return true;
}

bool RecordFrame::close(JsonReader& reader) {
  for (const auto& member : members_) {
    // Checked at the closing brace, so the error points there and names the first missing member
    // in the order they were added.
    if (member.required && !member.seen) {
      return reader.fail("missing field `" + std::string(member.name) + "`");
    }
  }
  return true;
}

std::vector<std::string_view> RecordFrame::names() const {
  std::vector<std::string_view> names;
  // Names come back in the order add was called.
  for (const auto& member : members_) names.push_back(member.name);
  return names;
}

bool RecordSlot::open(JsonReader& reader, bool object) {
  if (!object) return wrong_container(reader, object);
  reader.push(make_());
  return true;
}

bool RecorderFrame::key(JsonReader& reader, std::string&& name) {
  // Each event is stored with the offset where it was read, so replay can report errors at that
  // place.
  events_.push_back({JsonEvent::Kind::key, reader.offset(), json(std::move(name))});
  return true;
}

bool RecorderFrame::close(JsonReader& reader) {
  events_.push_back({JsonEvent::Kind::close, reader.offset(), json()});
  return true;
}

bool RecorderFrame::scalar(JsonReader& reader, json&& value) {
  events_.push_back({JsonEvent::Kind::scalar, reader.offset(), std::move(value)});
  return true;
}

bool RecorderFrame::open(JsonReader& reader, bool object) {
  const auto kind = object ? JsonEvent::Kind::open_object : JsonEvent::Kind::open_array;
  events_.push_back({kind, reader.offset(), json()});
  // The nested frame shares events_, so a whole subtree ends up as one flat sequence with matching
  // open and close events.
  reader.push(std::make_unique<RecorderFrame>(events_));
  return true;
}

}  // namespace tarnel
