// Reading a TOML table key by key for the board file: each value checked for its type and range,
// every problem placed at its key's dotted path and line, and every key the format does not have
// reported when the table is done with.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/hex.h"

namespace sim {

namespace board_file_detail {

// Gives the type with its article, ready to follow "got" in a message. The three date and time
// types share the default case.
inline std::string TypeName(const toml::node &node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
  }
}

// Walks one TOML table, remembering which keys were read, so that every key the format does not
// have is reported.
class Reader {
 public:
  // Only a reference to the result is kept, so it must outlive the reader and each Table, whose
  // destructor may still add problems.
  Reader(BoardFileResult &result, std::string file) : result_(result), file_(std::move(file)) {}

  class Table {
   public:
    Table(Reader &reader, const toml::table *table, std::string path)
        : reader_(reader), table_(table), path_(std::move(path)) {}
    // Unknown keys are reported when the table goes out of scope, so every key the format has must
    // be asked for before then, and the problems are complete only afterwards.
    ~Table() { Finish(); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    Table(Table &&other) noexcept
        : reader_(other.reader_), table_(other.table_), path_(std::move(other.path_)), used_(std::move(other.used_)) {
      // The moved-from table must not report in its destructor: its used_ has been moved away, so
      // known keys would come out as unknown. This happens when the vector in Tables grows.
      other.table_ = nullptr;
    }

    bool present() const { return table_ != nullptr; }
    const std::string &path() const { return path_; }
    // The root table has an empty path, so its keys get no leading dot. Key "c" in table "a.b[1]"
    // becomes "a.b[1].c".
    std::string KeyPath(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

    const toml::node *Get(std::string_view key) {
      if (table_ == nullptr) return nullptr;
      // The key counts as known once it is asked for, whether or not it is present or its value
      // turns out usable, so a bad value is not also reported as an unknown key.
      used_.insert(std::string(key));
      const toml::node *node = table_->get(key);
      if (node != nullptr) reader_.Place(KeyPath(key), *node);
      return node;
    }
    // Does not mark the key as used: a key that is only tested here is still reported as unknown.
    bool Has(std::string_view key) const { return table_ != nullptr && table_->contains(key); }

    // Each returns whether the key was there with a usable value; a present key of the wrong type
    // or range is a problem.
    template <class T>
    bool Int(std::string_view key, T &out, uint64_t min, uint64_t max) {
      const toml::node *node = Get(key);
      if (node == nullptr) return false;
      if (!node->is_integer()) return reader_.Wrong(KeyPath(key), *node, "an integer");
      int64_t value = node->as_integer()->get();
      if (value < 0 || uint64_t(value) < min || uint64_t(value) > max) {
        reader_.Error(KeyPath(key), node, std::to_string(value) + " is out of range: " + std::to_string(min) + " (" +
                                              Hex(min) + ") to " + std::to_string(max) + " (" + Hex(max) + ")");
        return false;
      }
      out = static_cast<T>(value);
      return true;
    }
    bool String(std::string_view key, std::string &out) {
      const toml::node *node = Get(key);
      if (node == nullptr) return false;
      if (!node->is_string()) return reader_.Wrong(KeyPath(key), *node, "a string");
      out = node->as_string()->get();
      return true;
    }
    // A file name: an empty one names no file and is refused, never read as the key left out.
    bool Path(std::string_view key, std::string &out) {
      std::string text;
      if (!String(key, text)) return false;
      if (text.empty()) {
        Error(key, "an empty file name names no file; leave the key out for none");
        return false;
      }
      out = std::move(text);
      return true;
    }
    // A text the driver reads as ASCII bytes ended by a NUL and widens byte by byte: a NUL would
    // end it early and a byte past 0x7F would come back as another character.
    bool AsciiText(std::string_view key, std::string &out) {
      std::string text;
      if (!String(key, text)) return false;
      for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c > 0x7F) {
          Error(key, "byte " + std::to_string(i) + " of the text is " + Hex(c) +
                         ": the version data table holds ASCII only (bytes 0x01 to 0x7F), ended by a NUL");
          return false;
        }
      }
      out = std::move(text);
      return true;
    }
    bool Bool(std::string_view key, bool &out) {
      const toml::node *node = Get(key);
      if (node == nullptr) return false;
      if (!node->is_boolean()) return reader_.Wrong(KeyPath(key), *node, "true or false");
      out = node->as_boolean()->get();
      return true;
    }
    bool Bytes(std::string_view key, std::vector<uint8_t> &out) {
      const toml::node *node = Get(key);
      if (node == nullptr) return false;
      if (!node->is_array()) return reader_.Wrong(KeyPath(key), *node, "an array of bytes");
      std::vector<uint8_t> bytes;
      const toml::array &array = *node->as_array();
      for (size_t i = 0; i < array.size(); ++i) {
        const toml::node &item = array[i];
        std::string item_path = KeyPath(key) + "[" + std::to_string(i) + "]";
        if (!item.is_integer() || item.as_integer()->get() < 0 || item.as_integer()->get() > 0xFF) {
          reader_.Error(item_path, &item, "expected a byte (0 to 0xFF), got " + Describe(item));
          return false;
        }
        bytes.push_back(static_cast<uint8_t>(item.as_integer()->get()));
      }
      out = std::move(bytes);
      return true;
    }
    Table Sub(std::string_view key) {
      const toml::node *node = Get(key);
      if (node == nullptr) return Table(reader_, nullptr, KeyPath(key));
      if (!node->is_table()) {
        reader_.Wrong(KeyPath(key), *node, "a table");
        return Table(reader_, nullptr, KeyPath(key));
      }
      return Table(reader_, node->as_table(), KeyPath(key));
    }
    // The tables of an array of tables (or of an array of inline tables).
    std::vector<Table> Tables(std::string_view key) {
      std::vector<Table> tables;
      const toml::node *node = Get(key);
      if (node == nullptr) return tables;
      if (!node->is_array()) {
        reader_.Wrong(KeyPath(key), *node, "an array of tables");
        return tables;
      }
      const toml::array &array = *node->as_array();
      for (size_t i = 0; i < array.size(); ++i) {
        std::string item_path = KeyPath(key) + "[" + std::to_string(i) + "]";
        reader_.Place(item_path, array[i]);
        if (!array[i].is_table()) {
          reader_.Wrong(item_path, array[i], "a table");
          continue;
        }
        tables.emplace_back(reader_, array[i].as_table(), item_path);
      }
      return tables;
    }
    const toml::table *raw() const { return table_; }
    void MarkAllUsed() {
      if (table_ == nullptr) return;
      for (auto &&[key, node] : *table_) used_.insert(std::string(key.str()));
    }
    // About `key` of this table: placed at the key, or at the table when the key is missing.
    void Error(std::string_view key, std::string message) {
      const toml::node *node = table_ != nullptr ? table_->get(key) : nullptr;
      reader_.Error(KeyPath(key), node != nullptr ? node : table_, std::move(message));
    }
    void Error(std::string message) { reader_.Error(path_, table_, std::move(message)); }

   private:
    void Finish() {
      if (table_ == nullptr) return;
      for (auto &&[key, node] : *table_) {
        std::string name(key.str());
        if (used_.count(name) == 0) reader_.Error(KeyPath(name), &node, "unknown key");
      }
      // With the pointer cleared, another call reports nothing twice.
      table_ = nullptr;
    }

    Reader &reader_;
    const toml::table *table_;
    std::string path_;
    std::set<std::string> used_;
  };

  void Place(const std::string &path, const toml::node &node) {
    const toml::source_position &at = node.source().begin;
    result_.positions[path] = {at.line, at.column};
  }
  void Error(const std::string &path, const toml::node *node, std::string message) {
    BoardFileProblem problem{file_, 0, 0, path, std::move(message)};
    if (node != nullptr) {
      problem.line = node->source().begin.line;
      problem.column = node->source().begin.column;
    }
    result_.problems.push_back(std::move(problem));
  }
  bool Wrong(const std::string &path, const toml::node &node, const char *expected) {
    Error(path, &node, std::string("expected ") + expected + ", got " + Describe(node));
    return false;
  }
  // A float as TOML writes it, so that what was given is what is said: -0.0 stays -0.0, 2.0 is not 2.
  static std::string FloatText(double value) {
    if (value != value) return "nan";
    if (value == HUGE_VAL) return "inf";
    if (value == -HUGE_VAL) return "-inf";
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, end);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }
  static std::string Describe(const toml::node &node) {
    std::ostringstream text;
    if (node.is_string())
      text << '"' << node.as_string()->get() << '"';
    else if (node.is_integer())
      text << node.as_integer()->get();
    else if (node.is_boolean())
      text << (node.as_boolean()->get() ? "true" : "false");
    else if (node.is_floating_point())
      text << FloatText(node.as_floating_point()->get());
    else
      text << TypeName(node);
    return text.str();
  }

 private:
  BoardFileResult &result_;
  std::string file_;
};

}  // namespace board_file_detail

}  // namespace sim
