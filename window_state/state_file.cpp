#include "window_state/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/user_folders.h"
#include "support/small_file.h"

namespace quenlo::window_state {
namespace {

using json = nlohmann::json;

enum class Field { Width, Height, X, Y, PrevX, PrevY, Maximized, Visible, Decorated, Fullscreen };
constexpr std::array<std::string_view, 10> kFieldNames = {
    "width",  "height",    "x",       "y",         "prev_x",
    "prev_y", "maximized", "visible", "decorated", "fullscreen"};

std::optional<Field> field_of(std::string_view key) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

bool is_unsigned_field(Field f) { return f == Field::Width || f == Field::Height; }
bool is_bool_field(Field f) { return f >= Field::Maximized; }

// The keys added after the first ten. Earlier versions skip them; this one takes them
// when they have the expected shape and treats them as absent otherwise, so a file of a
// later version that changed them is still read.
enum class Extra { PositionKnown, Monitor };

std::optional<Extra> extra_of(std::string_view key) {
  if (key == "position_known") return Extra::PositionKnown;
  if (key == "monitor") return Extra::Monitor;
  return std::nullopt;
}

// The "monitor" object's members. A member of a known name with a value of the wrong
// type or range answers false; members of other names are skipped.
bool is_monitor_text(std::string_view key) {
  return key == "name" || key == "manufacturer" || key == "model";
}
bool is_monitor_number(std::string_view key) {
  return key == "x" || key == "y" || key == "width" || key == "height" || key == "scale";
}

bool set_monitor_text(MonitorRecord& m, std::string_view key, std::string value) {
  if (key == "name") {
    m.name = std::move(value);
  } else if (key == "manufacturer") {
    m.manufacturer = std::move(value);
  } else if (key == "model") {
    m.model = std::move(value);
  }
  return !is_monitor_number(key);
}

bool set_monitor_number(MonitorRecord& m, std::string_view key, double value) {
  if (!is_monitor_number(key)) return !is_monitor_text(key);
  auto whole = [&](double low, double high) {
    return value >= low && value <= high &&
           value == static_cast<double>(static_cast<int64_t>(value));
  };
  constexpr double kMin32 = std::numeric_limits<int32_t>::min();
  constexpr double kMax32 = std::numeric_limits<int32_t>::max();
  constexpr double kMaxU32 = std::numeric_limits<uint32_t>::max();
  if (key == "x" || key == "y") {
    if (!whole(kMin32, kMax32)) return false;
    (key == "x" ? m.x : m.y) = static_cast<int32_t>(value);
  } else if (key == "width" || key == "height") {
    if (!whole(0, kMaxU32)) return false;
    (key == "width" ? m.width : m.height) = static_cast<uint32_t>(value);
  } else {
    // Scale factors are small positive numbers (1, 1.25, 2...).
    if (!(value > 0 && value <= 64)) return false;
    m.scale = value;
  }
  return true;
}

// Builds the map from the parser's events, checking every rule as the events arrive, so
// a bad file stops at its first fault instead of being read whole first. nlohmann's
// own DOM parser keeps the last of two equal keys without a word, which the file's rules
// forbid; that is why the file is read through events.
class RecordReader {
 public:
  explicit RecordReader(WindowStateMap& out) : m_out(out) {}

  const std::string& error() const { return m_error; }

  bool null() {
    if (expecting_extra()) {
      if (*m_extra == Extra::Monitor) m_record.monitor.reset();  // no monitor known
      return extra_done();
    }
    if (in_monitor())
      return monitor_value(!is_monitor_text(m_monitor_key) && !is_monitor_number(m_monitor_key));
    return scalar("null");
  }
  bool boolean(bool value) {
    if (expecting_extra()) {
      if (*m_extra == Extra::PositionKnown) m_record.position_known = value;
      return extra_done();
    }
    if (in_monitor()) {
      return monitor_value(!is_monitor_text(m_monitor_key) && !is_monitor_number(m_monitor_key));
    }
    if (!expecting_field()) return skip_scalar();
    if (!is_bool_field(*m_field)) return fail("a boolean where a number belongs");
    set_bool(*m_field, value);
    return field_done();
  }
  bool number_integer(json::number_integer_t value) {
    if (expecting_extra()) return extra_done();
    if (in_monitor()) {
      return monitor_value(
          set_monitor_number(m_monitor, m_monitor_key, static_cast<double>(value)));
    }
    if (!expecting_field()) return skip_scalar();
    return set_number(value < 0, static_cast<int64_t>(value), 0);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (expecting_extra()) return extra_done();
    if (in_monitor()) {
      return monitor_value(
          set_monitor_number(m_monitor, m_monitor_key, static_cast<double>(value)));
    }
    if (!expecting_field()) return skip_scalar();
    return set_number(false, 0, static_cast<uint64_t>(value));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    if (expecting_extra()) return extra_done();
    if (in_monitor()) return monitor_value(set_monitor_number(m_monitor, m_monitor_key, value));
    return scalar("a non-integer number");
  }
  bool string(json::string_t& value) {
    if (expecting_extra()) return extra_done();
    if (in_monitor()) {
      return monitor_value(set_monitor_text(m_monitor, m_monitor_key, std::move(value)));
    }
    return scalar("a string");
  }
  bool binary(json::binary_t&) { return fail("binary data"); }

  bool start_object(std::size_t) {
    if (++m_depth > kMaxStateDepth) return fail("nesting too deep");
    if (m_depth == 1) return true;  // the map of labels
    if (m_depth == 2) {             // a record
      m_record = WindowStateRecord{};
      m_seen.reset();
      return true;
    }
    if (m_depth == 3 && m_field) return fail("an object where a value belongs");
    if (m_depth == 3 && m_extra == Extra::Monitor) {
      m_monitor = MonitorRecord{};
      m_monitor_good = true;
      m_monitor_open = true;
      return true;
    }
    if (m_depth == 3) m_extra.reset();  // an object where a later key's value belongs
    if (m_depth == 4) nested_in_monitor();
    return true;  // inside the value of an unknown key
  }

  bool key(json::string_t& name) {
    if (m_depth == 1) {
      m_label = name;
      return true;
    }
    if (m_depth == 3 && m_monitor_open) {
      m_monitor_key = name;
      return true;
    }
    if (m_depth != 2) return true;  // keys inside an unknown key's value are not ours
    m_extra = extra_of(name);
    m_field = field_of(name);
    if (m_field) {
      auto bit = static_cast<size_t>(*m_field);
      if (m_seen.test(bit)) return fail("key \"" + name + "\" occurs twice in \"" + m_label + "\"");
      m_seen.set(bit);
    }
    return true;
  }

  bool end_object() {
    if (m_depth == 2) {
      if (!m_seen.all()) {
        for (size_t i = 0; i < kFieldNames.size(); ++i) {
          if (!m_seen.test(i)) {
            return fail("\"" + m_label + "\" lacks \"" + std::string(kFieldNames[i]) + "\"");
          }
        }
      }
      // A label given twice: the last record wins.
      m_out.insert_or_assign(m_label, m_record);
    }
    if (m_depth == 3 && m_monitor_open) {
      m_monitor_open = false;
      if (m_monitor_good) m_record.monitor = m_monitor;
    }
    --m_depth;
    if (m_depth == 2) {  // the unknown (or later) key's object value has ended
      m_field.reset();
      m_extra.reset();
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (m_depth == 0) return fail("the top level is not an object");
    if (m_depth == 1) return fail("\"" + m_label + "\" is not an object");
    if (m_depth == 2 && m_field) return fail("an array where a value belongs");
    if (++m_depth > kMaxStateDepth) return fail("nesting too deep");
    if (m_depth == 3) m_extra.reset();  // an array where a later key's value belongs
    if (m_depth == 4) nested_in_monitor();
    return true;
  }
  bool end_array() {
    --m_depth;
    if (m_depth == 2) {
      m_field.reset();
      m_extra.reset();
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (m_error.empty()) m_error = "not valid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  bool fail(std::string message) {
    if (m_error.empty()) m_error = std::move(message);
    return false;
  }
  // True when the value now arriving belongs to one of the ten fields of a record.
  bool expecting_field() const { return m_depth == 2 && m_field.has_value(); }
  // True when a scalar now arriving is the value of a later key of a record.
  bool expecting_extra() const { return m_depth == 2 && m_extra.has_value(); }
  bool extra_done() {
    m_extra.reset();
    return true;
  }
  // True when a scalar now arriving is a member of the "monitor" object.
  bool in_monitor() const { return m_depth == 3 && m_monitor_open; }
  // A member of "monitor" of the wrong type or range makes the whole monitor unknown.
  bool monitor_value(bool taken) {
    if (!taken) m_monitor_good = false;
    return true;
  }
  // An object or array opened as the value of a member of "monitor": none of the known
  // members is one.
  void nested_in_monitor() {
    if (m_monitor_open && (is_monitor_text(m_monitor_key) || is_monitor_number(m_monitor_key))) {
      m_monitor_good = false;
    }
  }
  bool field_done() {
    m_field.reset();
    return true;
  }
  bool skip_scalar() {
    if (m_depth == 0) return fail("the top level is not an object");
    if (m_depth == 1) return fail("\"" + m_label + "\" is not an object");
    return true;  // a value of an unknown key, or inside one
  }
  bool scalar(const char* what) {
    if (expecting_field()) {
      return fail(std::string(what) + " for \"" +
                  std::string(kFieldNames[static_cast<size_t>(*m_field)]) + "\" in \"" + m_label +
                  "\"");
    }
    return skip_scalar();
  }

  bool set_number(bool negative, int64_t signed_value, uint64_t unsigned_value) {
    Field f = *m_field;
    std::string name(kFieldNames[static_cast<size_t>(f)]);
    if (is_bool_field(f)) return fail("a number for \"" + name + "\" in \"" + m_label + "\"");
    if (is_unsigned_field(f)) {
      if (negative || unsigned_value > std::numeric_limits<uint32_t>::max()) {
        return fail("\"" + name + "\" out of range in \"" + m_label + "\"");
      }
      (f == Field::Width ? m_record.width : m_record.height) =
          static_cast<uint32_t>(unsigned_value);
      return field_done();
    }
    int64_t v = 0;
    if (negative) {
      v = signed_value;
    } else if (unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      v = static_cast<int64_t>(unsigned_value);
    } else {
      return fail("\"" + name + "\" out of range in \"" + m_label + "\"");
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return fail("\"" + name + "\" out of range in \"" + m_label + "\"");
    }
    auto i = static_cast<int32_t>(v);
    switch (f) {
      case Field::X:
        m_record.x = i;
        break;
      case Field::Y:
        m_record.y = i;
        break;
      case Field::PrevX:
        m_record.prev_x = i;
        break;
      case Field::PrevY:
        m_record.prev_y = i;
        break;
      default:
        break;
    }
    return field_done();
  }

  void set_bool(Field f, bool value) {
    switch (f) {
      case Field::Maximized:
        m_record.maximized = value;
        break;
      case Field::Visible:
        m_record.visible = value;
        break;
      case Field::Decorated:
        m_record.decorated = value;
        break;
      case Field::Fullscreen:
        m_record.fullscreen = value;
        break;
      default:
        break;
    }
  }

  WindowStateMap& m_out;
  std::string m_error;
  int m_depth = 0;
  std::string m_label;
  WindowStateRecord m_record;
  std::bitset<10> m_seen;
  // The field whose value comes next; unset while skipping an unknown key's value.
  std::optional<Field> m_field;
  // The later key whose value comes next.
  std::optional<Extra> m_extra;
  // The "monitor" object being read: open between its braces, good while every member
  // had the expected type (unknown members are skipped).
  MonitorRecord m_monitor;
  std::string m_monitor_key;
  bool m_monitor_open = false;
  bool m_monitor_good = false;
};

std::string json_string(std::string_view text) {
  // Replacing invalid UTF-8 keeps the dump from throwing; labels read from the file are
  // valid already, and the program's own labels are ASCII.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A monitor as a nested object of the pretty layout (members at the third level).
std::string monitor_object(const MonitorRecord& m) {
  std::string scale = json(m.scale).dump();
  const std::pair<const char*, std::string> members[] = {
      {"name", json_string(m.name)},        {"manufacturer", json_string(m.manufacturer)},
      {"model", json_string(m.model)},      {"x", std::to_string(m.x)},
      {"y", std::to_string(m.y)},           {"width", std::to_string(m.width)},
      {"height", std::to_string(m.height)}, {"scale", scale},
  };
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(members); ++i) {
    out += "      \"";
    out += members[i].first;
    out += "\": ";
    out += members[i].second;
    out += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  return out + "    }";
}

tl::unexpected<StateFileError> error(std::string message) {
  return tl::unexpected(StateFileError{std::move(message)});
}

}  // namespace

tl::expected<WindowStateMap, StateFileError> parse_window_state(std::string_view text) {
  if (text.size() > kMaxStateFileSize) return error("the file is too large");
  WindowStateMap map;
  RecordReader reader(map);
  bool ok = false;
  try {
    // strict: anything but white space after the object is an error.
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                         /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return error(std::string("not valid JSON: ") + e.what());
  }
  if (!ok) return error(reader.error().empty() ? "not valid JSON" : reader.error());
  return map;
}

std::string serialize_window_state(const WindowStateMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [label, r] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + json_string(label) + ": {\n";
    auto member = [&out](std::string_view key, const std::string& value, bool last) {
      out += "    \"";
      out += key;
      out += "\": ";
      out += value;
      out += last ? "\n" : ",\n";
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    member("width", std::to_string(r.width), false);
    member("height", std::to_string(r.height), false);
    member("x", std::to_string(r.x), false);
    member("y", std::to_string(r.y), false);
    member("prev_x", std::to_string(r.prev_x), false);
    member("prev_y", std::to_string(r.prev_y), false);
    member("maximized", b(r.maximized), false);
    member("visible", b(r.visible), false);
    member("decorated", b(r.decorated), false);
    member("fullscreen", b(r.fullscreen), false);
    member("position_known", b(r.position_known), false);
    member("monitor", r.monitor ? monitor_object(*r.monitor) : "null", true);
    out += "  }";
  }
  out += "\n}";
  return out;
}

tl::expected<WindowStateMap, StateFileError> read_window_state_file(
    const std::filesystem::path& path) {
  // Only a regular file, not through a link: a FIFO or device at the path would block or
  // never end.
  auto text = support::read_small_file(path, kMaxStateFileSize);
  if (!text) return error(text.error().message);
  return parse_window_state(*text);
}

tl::expected<std::filesystem::path, StateFileError> app_data_directory(
    std::string_view identifier) {
  // The same rule as every other per-user folder of the program.
  const auto data = platform::user_folder(platform::UserFolder::Data);
  if (!data) return error("no home folder is known for this user");
  return *data / identifier;
}

}  // namespace quenlo::window_state
