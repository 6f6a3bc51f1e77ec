// Fuzzes the YAML reader, against a shape of every kind and none, in both modes. Any input must
// give JSON or an error, with no crash, sanitizer report or hang and within the memory bound of
// the run; and what it reads as a document of any shape must read back the same once written as
// YAML. The verdict is a line for each mode and shape: the JSON read, or the error.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/yamljson/yamljson.h"
#include "tests/fuzz/verdict.h"

namespace {

using yamljson::Mode;
using yamljson::Shape;
using Kind = Shape::Kind;

const Shape& record() {
  static const Shape shape = Shape::Record({
      {"name", Shape::Of(Kind::string)},
      {"count", Shape::Integer(-2147483648, 2147483647)},
      {"ratio", Shape::Of(Kind::number)},
      {"on", Shape::Of(Kind::boolean)},
      {"tags", Shape::ListOf(Shape::Of(Kind::string))},
      {"labels", Shape::MapOf(Shape::Of(Kind::string))},
      {"items", Shape::ListOf(Shape::Record(
                    {{"key", Shape::Of(Kind::string)}, {"mode", Shape::Integer(0, 511)}}))},
      {"extra", Shape::Of(Kind::any)},
  });
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string verdict;
  for (Mode mode : {Mode::strict, Mode::lenient}) {
    for (const Shape* shape : {&record(), static_cast<const Shape*>(nullptr)}) {
      auto got = yamljson::ToJSON(text, shape ? *shape : Shape{}, mode);
      verdict += mode == Mode::strict ? "strict" : "lenient";
      verdict += shape ? ", a record: " : ", any shape: ";
      verdict += got ? tests::fuzz::Shown(*got) : "error " + tests::fuzz::Shown(got.error().text());
      verdict += "\n";
      if (!got) continue;
      auto doc = nlohmann::json::parse(*got, nullptr, false);
      if (doc.is_discarded()) tests::fuzz::Broken("the JSON read is no JSON");
      if (shape) continue;
      auto yaml = yamljson::ToYAML(*got);
      if (!yaml) tests::fuzz::Broken("what was read is not written: " + yaml.error().text());
      auto back = yamljson::ToJSON(*yaml, Shape{}, Mode::strict);
      if (!back || nlohmann::json::parse(*back) != doc)
        tests::fuzz::Broken("what was written reads back otherwise");
    }
  }
  tests::fuzz::Verdict(verdict);
  return 0;
}
