#pragma once
// Typed reading of JSON text in one pass. nlohmann's SAX events go to slots that know what each
// value must be, so the first problem (syntax, a wrong type, a duplicate or missing member, too
// deep a nesting) ends the reading where it stands, with its line and column.
//
// A slot takes one value. A container value opens a frame, which takes the container's content
// until it closes: an object's members by name, an array's elements in order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnel {

class JsonReader;

class Slot {
 public:
  virtual ~Slot() = default;
  virtual bool scalar(JsonReader& reader, nlohmann::json&& value) = 0;
  // Pushes exactly one frame onto the reader, or fails.
  virtual bool open(JsonReader& reader, bool object) = 0;
};

class Frame {
 public:
  virtual ~Frame() = default;
  // Objects only: the name of the member whose value comes next.
  virtual bool key(JsonReader& reader, std::string&& name) = 0;
  // Where the next value goes.
  virtual Slot& slot() = 0;
  virtual bool close(JsonReader& reader) = 0;
};

// A value's event as read, kept by a frame that cannot interpret it yet.
struct JsonEvent {
  enum class Kind { key, scalar, open_object, open_array, close };
  Kind kind;
  std::size_t offset;
  nlohmann::json value;  // scalar: the value; key: the name as a string
};

class JsonReader {
 public:
  // Arrays and objects nest at most this deep; the top-level value is level 1.
  static constexpr std::size_t kMaxDepth = 127;

  // How far the lexer has read; kept up to date by the iterator it reads through.
  struct Cursor {
    const char* next = nullptr;  // the character the lexer reads next
    bool at_end = false;         // the lexer has asked for a character past the end
  };

  JsonReader(std::string_view text, Slot& root) : text_(text), root_(root) {}

  // Reads the whole text: one value with nothing but white space after it, no byte order mark.
  // Returns the first problem's description followed by " at line {} column {}", if any.
  std::optional<std::string> run();

  // One step from the top-level value to the value being read: a member name or an array element.
  struct PathStep {
    bool in_array = false;
    std::string name;       // object member: its name
    std::size_t index = 0;  // array element: its position, from 0
    std::size_t count = 0;  // array: elements met so far
  };

  // Ends the reading with this description, placed at the value being handled.
  bool fail(std::string description);
  // After a failed run: the description alone, and the member path of the value it concerns (as
  // read, not as replayed).
  const std::string& error_description() const { return error_description_; }
  const std::vector<PathStep>& error_path() const { return error_path_; }
  std::size_t offset() const { return offset_; }
  void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
  // Feeds events that a frame kept back, as if they were being read now.
  bool replay(std::vector<JsonEvent>& events);

  // SAX interface of nlohmann::json.
  bool null();
  bool boolean(bool value);
  bool number_integer(nlohmann::json::number_integer_t value);
  bool number_unsigned(nlohmann::json::number_unsigned_t value);
  bool number_float(nlohmann::json::number_float_t value, const std::string& text);
  bool string(std::string& value);
  bool binary(nlohmann::json::binary_t& value);
  bool start_object(std::size_t size);
  bool end_object();
  bool start_array(std::size_t size);
  bool end_array();
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error);

 private:
  void at_token_end();
  Slot& target();
  bool value(nlohmann::json&& value);
  bool number(nlohmann::json&& value);
  bool open(bool object);
  bool close();
  bool close_frame();
  bool dispatch(JsonEvent& event);
  void enter_value();

  std::string_view text_;
  Slot& root_;
  Cursor cursor_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t depth_ = 0;
  std::size_t offset_ = 0;  // of the last character of the value being handled
  std::optional<std::string> error_;
  std::vector<PathStep> path_;  // one step per open container
  std::string error_description_;
  std::vector<PathStep> error_path_;
};

// Descriptions of unwelcome values: "string \"x\"", "integer `5`", "object", ...
std::string describe(const nlohmann::json& value);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string container_name(bool object);
// "`a`" for one name, "one of `a`, `b`" for more.
std::string expected_names(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Slots for the common shapes.

// Skips any value, the content of containers included.
class SkipSlot final : public Slot {
 public:
  bool scalar(JsonReader&, nlohmann::json&&) override { return true; }
  bool open(JsonReader& reader, bool object) override;
};

// Base of the slots that take only scalars.
class ScalarSlot : public Slot {
 public:
  explicit ScalarSlot(std::string expected) : expected_(std::move(expected)) {}
  bool open(JsonReader& reader, bool object) final {
    return reader.fail(invalid_type(container_name(object), expected_));
  }

 protected:
  bool wrong_type(JsonReader& reader, const nlohmann::json& value) const {
    return reader.fail(invalid_type(describe(value), expected_));
  }
  std::string expected_;
};

// Base of the slots that take only containers.
class ContainerSlot : public Slot {
 public:
  explicit ContainerSlot(std::string expected) : expected_(std::move(expected)) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override {
    return reader.fail(invalid_type(describe(value), expected_));
  }

 protected:
  bool wrong_container(JsonReader& reader, bool object) const {
    return reader.fail(invalid_type(container_name(object), expected_));
  }
  std::string expected_;
};

class BoolSlot final : public ScalarSlot {
 public:
  explicit BoolSlot(bool& target) : ScalarSlot("a boolean"), target_(target) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;

 private:
  bool& target_;
};

class StringSlot final : public ScalarSlot {
 public:
  explicit StringSlot(std::string& target) : ScalarSlot("a string"), target_(target) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;

 private:
  std::string& target_;
};

// A string, or null for none.
class OptionalStringSlot final : public ScalarSlot {
 public:
  explicit OptionalStringSlot(std::optional<std::string>& target)
      : ScalarSlot("a string or null"), target_(target) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;

 private:
  std::optional<std::string>& target_;
};

// An integer from 0 to 4294967295 written without point or exponent.
class Uint32Slot final : public ScalarSlot {
 public:
  explicit Uint32Slot(std::uint32_t& target)
      : ScalarSlot("an integer from 0 to 4294967295"), target_(target) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;

 private:
  std::uint32_t& target_;
};

template <typename E>
struct NamedValue {
  std::string_view name;
  E value;
};

// One of a fixed set of names.
template <typename E, std::size_t N>
class EnumSlot final : public ScalarSlot {
 public:
  // `values` must outlive the slot.
  EnumSlot(E& target, const std::array<NamedValue<E>, N>& values)
      : ScalarSlot(expected_text(values)), target_(target), values_(values) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override {
    if (!value.is_string()) return wrong_type(reader, value);
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& v : values_) {
      if (v.name == name) {
        target_ = v.value;
        return true;
      }
    }
    return reader.fail("unknown variant `" + name + "`, expected " + expected_);
  }

 private:
  static std::string expected_text(const std::array<NamedValue<E>, N>& values) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = values[i].name;
    return expected_names(names);
  }
  E& target_;
  const std::array<NamedValue<E>, N>& values_;
};

class StringListSlot final : public ContainerSlot {
 public:
  explicit StringListSlot(std::vector<std::string>& target)
      : ContainerSlot("an array of strings"), target_(target) {}
  bool open(JsonReader& reader, bool object) override;

 private:
  std::vector<std::string>& target_;
};

// Any value, kept untyped: object members in ascending order of their names, the last of equal
// names winning. Null means none.
class RawSlot final : public Slot {
 public:
  explicit RawSlot(std::optional<nlohmann::json>& target) : target_(target) {}
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;
  bool open(JsonReader& reader, bool object) override;

 private:
  std::optional<nlohmann::json>& target_;
};

// A record: an object with named members, each read by its own slot. Members it does not know
// are skipped; any name given twice is an error.
class RecordFrame final : public Frame {
 public:
  RecordFrame& add(std::string_view name, std::unique_ptr<Slot> slot, bool required = false);
  bool key(JsonReader& reader, std::string&& name) override;
  Slot& slot() override { return *current_; }
  bool close(JsonReader& reader) override;
  // The names of the members it knows, in the order they were added.
  std::vector<std::string_view> names() const;

 private:
  struct Member {
    std::string_view name;
    std::unique_ptr<Slot> slot;
    bool required;
    bool seen;
  };
  std::vector<Member> members_;
  std::unordered_set<std::string> unknown_;
  SkipSlot skip_;
  Slot* current_ = &skip_;
};

// A record, which must be an object.
class RecordSlot final : public ContainerSlot {
 public:
  explicit RecordSlot(std::function<std::unique_ptr<RecordFrame>()> make)
      : ContainerSlot("an object"), make_(std::move(make)) {}
  bool open(JsonReader& reader, bool object) override;

 private:
  std::function<std::unique_ptr<RecordFrame>()> make_;
};

// Keeps every event of the values it is given back, for a frame that can interpret them only
// later (see JsonReader::replay).
class RecorderFrame final : public Frame, public Slot {
 public:
  explicit RecorderFrame(std::vector<JsonEvent>& events) : events_(events) {}
  bool key(JsonReader& reader, std::string&& name) override;
  Slot& slot() override { return *this; }
  bool close(JsonReader& reader) override;
  bool scalar(JsonReader& reader, nlohmann::json&& value) override;
  bool open(JsonReader& reader, bool object) override;

 private:
  std::vector<JsonEvent>& events_;
};

template <typename S, typename... Args>
std::unique_ptr<Slot> make_slot(Args&&... args) {
  return std::make_unique<S>(std::forward<Args>(args)...);
}

template <typename E, std::size_t N>
std::unique_ptr<Slot> make_enum_slot(E& target, const std::array<NamedValue<E>, N>& values) {
  return std::make_unique<EnumSlot<E, N>>(target, values);
}

}  // namespace tarnel
