/*
 * Runs ReadStringFields on the input and, if it accepts, parses the same text with nlohmann::json
 * and compares field by field, stopping at the first disagreement.
 */
#include "lib/jsonfields/fuzz/entry.h"

#include <array>

#include <nlohmann/json.hpp>

#include "lib/base/depth.h"
#include "lib/jsonfields/jsonfields.h"

namespace jsonfields::fuzzing {

std::string Read(std::string_view input) {
  std::array<Field, 5> fields{Field{"severity"}, Field{"logger"}, Field{"message"},
                              Field{"exception"}, Field{"a"}};
  // Refusing valid JSON is no disagreement: {"a":1} ends here, since a listed key whose last value
  // is not a string makes the reader return false.
  if (!ReadStringFields(input, fields)) return "unsure";
  // What the reader read nests within its own bound, far below the parser's walks' limit.
  if (!base::CheckJSONDepth(input)) return "broken read a text nested too deep";
  // The false turns exceptions off, so a syntax error yields a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(input, nullptr, false);
  if (doc.is_discarded()) return "broken read a text that the parser refuses";
  if (!doc.is_object()) return "broken read a text that is no object: " + doc.dump();
  std::string verdict = "read";
  for (const Field& f : fields) {
    auto it = doc.find(f.key);
    if (!f.present) {
      if (it != doc.end()) return "broken missed \"" + std::string(f.key) + "\"";
      continue;
    }
    if (it == doc.end() || !it->is_string())
      return "broken found \"" + std::string(f.key) + "\" where the parser has none";
    // For a repeated key both sides keep the last value: {"a":"x","a":"y"} must give y.
    if (it->get_ref<const std::string&>() != f.value)
      return "broken \"" + std::string(f.key) + "\" differs: " + nlohmann::json(f.value).dump() +
             " / " + it->dump();
    verdict += " " + std::string(f.key) + "=" + it->dump();
  }
  return verdict;
}

}  // namespace jsonfields::fuzzing
