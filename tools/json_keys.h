// `--json` keeps the same keys on every board: an object carries all of its keys, null where this
// run has no value, so a reader never has to ask whether a key exists.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>

namespace tool {

// `facts` with every key of `keys` it lacks added as null.
inline nlohmann::json Keyed(nlohmann::json facts, std::initializer_list<const char *> keys) {
  for (const char *key : keys)
    if (!facts.contains(key)) facts[key] = nullptr;
  return facts;
}

// Whether `facts` holds a value at `key`.
inline bool Has(const nlohmann::json &facts, const char *key) { return facts.contains(key) && !facts[key].is_null(); }

// A board file's name, null for the built-in board.
inline nlohmann::json BoardFileJson(const std::string &file) {
  return file.empty() ? nlohmann::json(nullptr) : nlohmann::json(file);
}

}  // namespace tool
