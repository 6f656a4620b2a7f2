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

// Builds the map from the parser's events, checking every rule as the events arrive, so
// a bad file stops at its first fault instead of being read whole first. nlohmann's
// own DOM parser keeps the last of two equal keys without a word, which the file's rules
// forbid; that is why the file is read through events.
class RecordReader {
 public:
  explicit RecordReader(WindowStateMap& out) : m_out(out) {}

  const std::string& error() const { return m_error; }

  bool null() { return scalar("null"); }
  bool boolean(bool value) {
    if (!expecting_field()) return skip_scalar();
    if (!is_bool_field(*m_field)) return fail("a boolean where a number belongs");
    set_bool(*m_field, value);
    return field_done();
  }
  bool number_integer(json::number_integer_t value) {
    if (!expecting_field()) return skip_scalar();
    return set_number(value < 0, static_cast<int64_t>(value), 0);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (!expecting_field()) return skip_scalar();
    return set_number(false, 0, static_cast<uint64_t>(value));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar("a non-integer number");
  }
  bool string(json::string_t&) { return scalar("a string"); }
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
    return true;  // inside the value of an unknown key
  }

  bool key(json::string_t& name) {
    if (m_depth == 1) {
      m_label = name;
      return true;
    }
    if (m_depth != 2) return true;  // keys inside an unknown key's value are not ours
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
    --m_depth;
    if (m_depth == 2) m_field.reset();  // the unknown key's object value has ended
    return true;
  }

  bool start_array(std::size_t) {
    if (m_depth == 0) return fail("the top level is not an object");
    if (m_depth == 1) return fail("\"" + m_label + "\" is not an object");
    if (m_depth == 2 && m_field) return fail("an array where a value belongs");
    if (++m_depth > kMaxStateDepth) return fail("nesting too deep");
    return true;
  }
  bool end_array() {
    --m_depth;
    if (m_depth == 2) m_field.reset();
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
};

std::string json_string(std::string_view text) {
  // Replacing invalid UTF-8 keeps the dump from throwing; labels read from the file are
  // valid already, and the program's own labels are ASCII.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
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
    member("fullscreen", b(r.fullscreen), true);
    out += "  }";
  }
  out += "\n}";
  return out;
}

tl::expected<WindowStateMap, StateFileError> read_window_state_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return error("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // Only a regular file: a FIFO or device at the path would block or never end.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return error(path.string() + " is not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxStateFileSize) {
    ::close(fd);
    return error("the file is too large");
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return error("read " + path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxStateFileSize) {
      ::close(fd);
      return error("the file is too large");
    }
  }
  ::close(fd);
  return parse_window_state(text);
}

tl::expected<std::filesystem::path, StateFileError> app_data_directory(
    std::string_view identifier) {
  // The same rule as every other per-user folder of the program.
  const auto data = platform::user_folder(platform::UserFolder::Data);
  if (!data) return error("no home folder is known for this user");
  return *data / identifier;
}

}  // namespace quenlo::window_state
