// Reading and writing records of the object model as JSON.
//
// Writing gives the compact wire form: keys in declared order, empty fields left out where the
// record says so, maps in ascending key order. Reading matches keys exactly and ignores keys
// the record does not have; a missing key leaves its field empty.
//
// The two templates are instantiated for each record type in the file that defines the
// record's fields (see lib/k8s/codec.h), so this header stays light.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace k8s {

struct DecodeOptions {
  // For files written by people: a key that names no field and a key given twice are errors,
  // and a key that matches no field exactly may match one without regard to case.
  bool strict = false;
  // What the lists and maps read from one document may take. A record is held whole however
  // little of it the document fills (a service takes some 3 KB, its text "{}" two bytes), so a
  // list of empty objects within a reply's size would take gigabytes. A list of 20,000
  // services, or 100,000 pods, fits.
  std::size_t maxRecordBytes = std::size_t(64) << 20;
};

template <class T>
std::string toJSON(const T& value);

template <class T>
base::Result<T> fromJSON(std::string_view text, const DecodeOptions& options = {});

}  // namespace k8s
